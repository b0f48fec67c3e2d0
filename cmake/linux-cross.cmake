# Cross-compiles for Linux on another processor with Debian's cross
# toolchain KIVGEN_TRIPLE; CTest runs the results under the qemu-user
# emulator KIVGEN_QEMU with the target's libraries. Each processor's
# toolchain file sets those two and CMAKE_SYSTEM_PROCESSOR, then includes
# this one; KIVGEN_DEBIAN_ARCHITECTURE, where it sets it, is the Debian
# architecture whose .deb the build makes, KIVGEN_PACKAGE_PROCESSOR the
# processor that the tarball's name gives, if not CMAKE_SYSTEM_PROCESSOR,
# and KIVGEN_MULTIARCH the folder of the target's libraries, if not
# KIVGEN_TRIPLE.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${KIVGEN_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KIVGEN_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${KIVGEN_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Only the tests need qemu-user; CMakeLists.txt asks for it when they are
# built.
set(KIVGEN_EMULATOR_NAMES "${KIVGEN_QEMU}, Debian: qemu-user")
find_program(KIVGEN_QEMU_PROGRAM ${KIVGEN_QEMU})
# -U LD_PRELOAD: a host library preloaded into the emulator, as faketime
# does, is not for the target's loader.
# Where the target's own C library is installed (dpkg --add-architecture,
# as for its .deb), the programs run on it and its loader, which qemu-user
# finds at their usual paths. The cross toolchain's copy (-L) would then
# load that library's files too, listed in the host's /etc/ld.so.cache, and
# mix two builds of the C library, which crashes or hangs.
if(NOT KIVGEN_MULTIARCH)
  set(KIVGEN_MULTIARCH ${KIVGEN_TRIPLE})
endif()
if(EXISTS /usr/lib/${KIVGEN_MULTIARCH}/libc.so.6)
  set(KIVGEN_QEMU_ROOT "")
else()
  set(KIVGEN_QEMU_ROOT -L /usr/${KIVGEN_TRIPLE})
endif()
if(KIVGEN_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KIVGEN_QEMU_PROGRAM} ${KIVGEN_QEMU_ROOT} -U LD_PRELOAD)
endif()
