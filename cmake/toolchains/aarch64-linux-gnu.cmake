# Cross build for 64-bit ARM Linux with Debian's cross compiler, against the
# arm64 development packages installed through multiarch
# (dpkg --add-architecture arm64; apt-get install libavformat-dev:arm64 ...).
# Programs and tests run under qemu-user (scripts/test-arm64.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KORVEX_TRIPLE aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${KORVEX_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KORVEX_TRIPLE}-g++)

# The target's libraries sit in the multiarch folders of the build machine's
# own root; headers shared by all architectures are in /usr/include.
set(CMAKE_LIBRARY_ARCHITECTURE ${KORVEX_TRIPLE})
set(CMAKE_FIND_ROOT_PATH /usr/${KORVEX_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Never pick up an x86-64 library from /usr/lib.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
    /usr/lib/x86_64-linux-gnu/cmake)

# pkg-config reads only the arm64 .pc files (and the architecture-free ones).
set(PKG_CONFIG_EXECUTABLE ${KORVEX_TRIPLE}-pkg-config CACHE FILEPATH "")
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KORVEX_TRIPLE}/pkgconfig:/usr/share/pkgconfig)

# Test programs, and gtest_discover_tests listing them, run through qemu.
# -L / makes it load the arm64 loader and C library installed through
# multiarch (libc6:arm64, /lib/ld-linux-aarch64.so.1); the cross
# toolchain's copy under /usr/${KORVEX_TRIPLE} hangs in pthread_create
# under qemu-user 7.2.
find_program(KORVEX_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVEX_QEMU} -L / CACHE STRING "")

# GCC notes on every function returning a std::pair of floats that GCC 10.1
# changed how ARM64 passes it; nothing here links code built before that.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
