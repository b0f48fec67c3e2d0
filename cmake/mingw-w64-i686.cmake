# 32-bit Windows.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(KIVGEN_TRIPLE i686-w64-mingw32)
set(KIVGEN_WINE wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
