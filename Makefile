# The two commands of a fresh machine:
#   make run    boots the simulated handheld on its embedded default
#   make test   installs what is missing, builds and runs the whole suite
PRESET ?= default
PACKAGES := cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev binutils-mingw-w64-i686 libsndfile1-dev libao-dev libsamplerate0-dev libspeexdsp-dev libsoxr-dev
# The armel preset: the cross compiler, qemu-user to run its programs, and Debian's armel
# libraries unpacked into ARMEL_SYSROOT (cmake/armel/sysroot.sh says why not installed).
ifeq ($(PRESET),armel)
PACKAGES += g++-arm-linux-gnueabi qemu-user
endif
ARMEL_SYSROOT := build/armel-sysroot
DEVSIM := build/$(PRESET)/bin/devsim

.PHONY: run test deps build configure bench clean

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq $$missing; \
	  else \
	    echo "missing packages; run as root:"; echo "  apt-get install -y$$missing"; exit 1; \
	  fi; \
	fi
ifeq ($(PRESET),armel)
	@cmake/armel/sysroot.sh $(ARMEL_SYSROOT)
endif

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $$(nproc)

# Every skipped test is listed with the reason it gave.
test: build
	ctest --preset $(PRESET) -j $$(nproc)
	@awk '/^\[ RUN      \]/ { name = $$4 } /: Skipped$$/ { getline reason; print "skipped " name ": " reason }' \
	  build/$(PRESET)/Testing/Temporary/LastTest.log

run: build
	$(DEVSIM) run

bench: build
	@for b in build/$(PRESET)/bin/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build
