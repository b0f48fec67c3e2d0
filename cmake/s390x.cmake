# IBM Z, big-endian. No Debian package: see CONTRIBUTING.md.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(KIVGEN_TRIPLE s390x-linux-gnu)
set(KIVGEN_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
