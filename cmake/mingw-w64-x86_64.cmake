# 64-bit Windows.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KIVGEN_TRIPLE x86_64-w64-mingw32)
set(KIVGEN_WINE wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
