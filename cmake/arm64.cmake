# 64-bit ARM.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KIVGEN_TRIPLE aarch64-linux-gnu)
set(KIVGEN_QEMU qemu-aarch64)
set(KIVGEN_DEBIAN_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
