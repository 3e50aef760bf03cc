# The device's build: 32-bit little-endian ARMv5TE, Debian's arm-linux-gnueabi cross
# compiler, libraries from Debian's armel architecture unpacked into a sysroot beside the
# build folders (make deps PRESET=armel fills it), and every test program run under
# qemu-arm with the cross C library's loader.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv5te)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_C_FLAGS_INIT "-march=armv5te")
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te")
# The unpacked libraries are found through the programs' run path. As DT_RPATH (not the
# newer DT_RUNPATH, which serves only a program's own libraries) it also serves the
# libraries those load: libsndfile's codec libraries lie beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--disable-new-dtags")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--disable-new-dtags")
# The multiarch folder name of Debian's armel libraries (usr/lib/arm-linux-gnueabi).
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)

# The C library and libstdc++ of the cross compiler.
set(CE_ARMEL_CROSS_ROOT /usr/arm-linux-gnueabi)
set(CE_ARMEL_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../../build/armel-sysroot" CACHE PATH
    "Debian armel libraries (SQLite, GoogleTest, Google Benchmark), unpacked")
get_filename_component(CE_ARMEL_SYSROOT "${CE_ARMEL_SYSROOT}" ABSOLUTE)
if(NOT EXISTS "${CE_ARMEL_SYSROOT}/.complete")
  message(FATAL_ERROR "No armel libraries in ${CE_ARMEL_SYSROOT}: run make deps PRESET=armel")
endif()

set(CMAKE_FIND_ROOT_PATH "${CE_ARMEL_SYSROOT}" "${CE_ARMEL_CROSS_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(CE_QEMU_ARM qemu-arm REQUIRED)
# -L makes the programs' loader and C library the cross compiler's; the unpacked
# libraries are found through the programs' run path. A death test's child cannot start
# the test program again without the emulator, so GoogleTest forks it instead.
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CE_QEMU_ARM};-L;${CE_ARMEL_CROSS_ROOT};-E;GTEST_DEATH_TEST_STYLE=fast")

# pkg-config must look only at the armel libraries, never at the host's .pc files (a host
# library found that way would be linked into an ARM program).
set(ENV{PKG_CONFIG_LIBDIR}
    "${CE_ARMEL_SYSROOT}/usr/lib/arm-linux-gnueabi/pkgconfig:${CE_ARMEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CE_ARMEL_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")
