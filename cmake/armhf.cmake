# 32-bit ARM with hardware floating point, as on 32-bit Raspberry Pi systems.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KIVGEN_TRIPLE arm-linux-gnueabihf)
set(KIVGEN_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
