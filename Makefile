# The two commands of a fresh machine:
#   make run    boots the simulated handheld on its embedded default
#   make test   installs what is missing, builds and runs the whole suite
PRESET ?= default
# Parallel jobs of the build and the test run: every core unless told, e.g. make test JOBS=2.
JOBS ?= $(shell nproc)
PACKAGES := cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev binutils-mingw-w64-i686 libsndfile1-dev libao-dev libsamplerate0-dev libspeexdsp-dev libsoxr-dev
# devsim serve and plot: the HTTP server and JSON libraries, gnuplot for the plots, and
# Node.js with Debian's chromium for the front panel's browser tests.
PACKAGES += libcpp-httplib-dev nlohmann-json3-dev gnuplot-nox nodejs chromium
# devsim's command line: CLI11, header only.
PACKAGES += libcli11-dev
# The timeline tests read the board's waveform back with GTKWave's vcd2fst.
PACKAGES += gtkwave
# The soak's Slurm test: a single-node Slurm with munge, started by the test itself.
PACKAGES += slurm-wlm munge
# The front panel's npm packages (its charting library, built into devsim, and the
# browser tests' automation library), installed from the lock file.
PANEL_NPM := tools/devsim/panel
# The armel preset: the cross compiler, qemu-user to run its programs, and Debian's armel
# libraries unpacked into ARMEL_SYSROOT (cmake/armel/sysroot.sh says why not installed).
ifeq ($(PRESET),armel)
PACKAGES += g++-arm-linux-gnueabi qemu-user
endif
# The fuzz preset: clang with its libFuzzer runtime.
ifeq ($(PRESET),fuzz)
PACKAGES += clang libclang-rt-14-dev
endif
ARMEL_SYSROOT := build/armel-sysroot
DEVSIM := build/$(PRESET)/bin/devsim

.PHONY: run test deps build configure bench fuzz fuzz-merge clean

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
	@if [ ! -f $(PANEL_NPM)/node_modules/.package-lock.json ] || \
	    [ $(PANEL_NPM)/package-lock.json -nt $(PANEL_NPM)/node_modules/.package-lock.json ]; then \
	  if command -v npm >/dev/null; then \
	    echo "installing the front panel's npm packages"; \
	    (cd $(PANEL_NPM) && npm ci --no-audit --no-fund --loglevel=error); \
	  else \
	    echo "npm is missing: devsim serve's page is built without its chart, and its browser tests skip"; \
	  fi; \
	fi

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

# Every skipped test is listed with the reason it gave (a GoogleTest skip, or a script's
# "skipped: REASON" line).
test: build
	ctest --preset $(PRESET) -j $(JOBS)
	@awk '/^[0-9]+\/[0-9]+ Testing: / { name = $$3 } /^\[ RUN      \]/ { name = $$4 } \
	  /: Skipped$$/ { getline reason; print "skipped " name ": " reason } \
	  /^skipped: / { print "skipped " name ": " substr($$0, 10) }' \
	  build/$(PRESET)/Testing/Temporary/LastTest.log

run: build
	$(DEVSIM) run

# Every benchmark in turn; one that fails stops the run with its status.
bench: build
	@for b in build/$(PRESET)/bin/bench_*; do [ -x "$$b" ] || continue; "$$b" || exit 1; done

# Each fuzz target in turn for SECONDS seconds, in libFuzzer's fork mode on FUZZ_JOBS
# processes (JOBS, every core, by default), on a copy of its seed folder (fuzz/NAME_corpus) in
# build/fuzz/corpus, which keeps what the runs found for the next run. A finding (a crash,
# a time-out, running out of memory) stops the run with the target's report; its input
# lands in build/fuzz/findings.
SECONDS ?= 60
FUZZ_JOBS ?= $(JOBS)
FUZZ_TARGETS = regfile trace resource pic_link battery_ioctl wave wave_booted play_input
fuzz:
	$(MAKE) --no-print-directory build PRESET=fuzz
	@mkdir -p build/fuzz/findings
	@for t in $(FUZZ_TARGETS); do \
	  bin=build/fuzz/bin/$${t}_fuzz; [ -x $$bin ] || { echo "$$t: not built"; continue; }; \
	  mkdir -p build/fuzz/corpus/$$t && cp -n fuzz/$${t}_corpus/* build/fuzz/corpus/$$t/; \
	  echo "== $${t}_fuzz for $(SECONDS) s on $(FUZZ_JOBS) processes"; \
	  $$bin -fork=$(FUZZ_JOBS) -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0 \
	    -max_total_time=$(SECONDS) -timeout=10 \
	    -artifact_prefix=build/fuzz/findings/$${t}- build/fuzz/corpus/$$t \
	    > build/fuzz/$$t.log 2>&1 || { tail -60 build/fuzz/$$t.log; exit 1; }; \
	  last=$$(grep '^#[0-9]*: cov: ' build/fuzz/$$t.log | tail -1); \
	  runs=$$(echo "$$last" | sed -n 's/^#\([0-9]*\):.*/\1/p'); \
	  cov=$$(echo "$$last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p'); \
	  echo "$${t}_fuzz: $${runs:-0} executions, cov: $${cov:-0} edges, corpus $$(ls build/fuzz/corpus/$$t | wc -l) inputs"; \
	done

# Corpora brought back from other machines merged into the tree's seed folders with
# libFuzzer's merge, which copies in only the inputs that add coverage. Each of DIRS holds a
# folder for each target, as build/fuzz/corpus does (NAME, or NAME_corpus as fuzz/ does):
#   make fuzz-merge DIRS="nightly/host1/corpus nightly/host2/corpus"
fuzz-merge:
	@[ -n "$(DIRS)" ] || { echo 'usage: make fuzz-merge DIRS="DIR ..." (each DIR a folder for each target, as build/fuzz/corpus)'; exit 2; }
	@for d in $(DIRS); do [ -d "$$d" ] || { echo "fuzz-merge: $$d is not a folder"; exit 2; }; done
	$(MAKE) --no-print-directory build PRESET=fuzz
	@for t in $(FUZZ_TARGETS); do \
	  bin=build/fuzz/bin/$${t}_fuzz; [ -x $$bin ] || { echo "$$t: not built"; continue; }; \
	  inputs=""; \
	  for d in $(DIRS); do \
	    for c in $$d/$$t $$d/$${t}_corpus; do [ -d $$c ] && inputs="$$inputs $$c"; done; \
	  done; \
	  [ -n "$$inputs" ] || { echo "$$t: no corpus in $(DIRS)"; continue; }; \
	  before=$$(ls fuzz/$${t}_corpus | wc -l); \
	  $$bin -merge=1 -timeout=10 fuzz/$${t}_corpus $$inputs > build/fuzz/$$t-merge.log 2>&1 || \
	    { tail -40 build/fuzz/$$t-merge.log; exit 1; }; \
	  echo "$$t: $$(( $$(ls fuzz/$${t}_corpus | wc -l) - before )) inputs that add coverage, now $$(ls fuzz/$${t}_corpus | wc -l) in fuzz/$${t}_corpus"; \
	done

clean:
	rm -rf build
