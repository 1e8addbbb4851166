# Cross-builds klammerer.exe for 64-bit Windows with Debian's MinGW-w64:
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#   cmake --build build-windows
#
# The -posix compilers, because std::thread needs the winpthreads model.
# Everything is linked statically, so klammerer.exe and the test programs
# need no MinGW DLL beside them, only Windows' own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KLAMMERER_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KLAMMERER_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KLAMMERER_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KLAMMERER_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KLAMMERER_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The test programs run under Wine, at build time too (gtest_discover_tests
# lists the tests then). The script picks the Wine prefix; see it for where.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine.sh)
