# Cross-compiles for Windows with Debian's MinGW-w64 toolchain
# KIVGEN_TRIPLE; CTest runs the results under the wine launcher KIVGEN_WINE
# (wine64 runs only 64-bit programs, wine only 32-bit ones). Each
# processor's toolchain file sets those two and CMAKE_SYSTEM_PROCESSOR, then
# includes this one.
set(CMAKE_SYSTEM_NAME Windows)

# The POSIX thread model: GoogleTest needs std::mutex, which the win32
# model of this GCC lacks.
set(CMAKE_C_COMPILER ${KIVGEN_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KIVGEN_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KIVGEN_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KIVGEN_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A static runtime, so that the programs run without the toolchain's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Only the tests need wine; CMakeLists.txt asks for it when they are built.
set(KIVGEN_EMULATOR_NAMES "${KIVGEN_WINE} and wineserver, Debian: wine64 or wine32:i386")
find_program(KIVGEN_WINE_PROGRAM NAMES ${KIVGEN_WINE} PATHS /usr/lib/wine)
find_program(KIVGEN_WINESERVER NAMES wineserver PATHS /usr/lib/wine)
# The programs run in a wine prefix of the build tree, with the settings
# that with_wine.sh sets and explains. The tests' fixture starts the
# server and its first program (tests/wine_server.cmake).
if(KIVGEN_WINE_PROGRAM AND KIVGEN_WINESERVER)
  set(KIVGEN_WITH_WINE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/with_wine.sh)
  set(KIVGEN_WITH_WINE sh ${KIVGEN_WITH_WINE_SCRIPT} ${CMAKE_BINARY_DIR})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KIVGEN_WITH_WINE} ${KIVGEN_WINE_PROGRAM})
endif()
