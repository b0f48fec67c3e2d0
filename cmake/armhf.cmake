# 32-bit ARM with hardware floating point, as on 32-bit Raspberry Pi systems.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KIVGEN_TRIPLE arm-linux-gnueabihf)
set(KIVGEN_QEMU qemu-arm)
set(KIVGEN_DEBIAN_ARCHITECTURE armhf)
# "arm" would not tell hard-float from soft-float.
set(KIVGEN_PACKAGE_PROCESSOR armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
