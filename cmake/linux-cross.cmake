# Cross-compiles for Linux on another processor with Debian's cross
# toolchain KIVGEN_TRIPLE; CTest runs the results under the qemu-user
# emulator KIVGEN_QEMU with the target's libraries. Each processor's
# toolchain file sets those two and CMAKE_SYSTEM_PROCESSOR, then includes
# this one.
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
if(KIVGEN_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KIVGEN_QEMU_PROGRAM} -L /usr/${KIVGEN_TRIPLE} -U LD_PRELOAD)
endif()
