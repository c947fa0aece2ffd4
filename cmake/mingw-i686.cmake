# Cross-build for 32-bit Windows with mingw-w64.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
#
# The compiler is the win32 thread model variant (the package's default):
# threads, locks and events come from the platform layer's Win32 calls, not
# from std::thread. The runtime is linked statically so that the programs
# run without the mingw DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(VARENTA_MINGW_TRIPLE i686-w64-mingw32)
find_program(VARENTA_MINGW_CXX NAMES ${VARENTA_MINGW_TRIPLE}-g++-win32 ${VARENTA_MINGW_TRIPLE}-g++ REQUIRED)
find_program(VARENTA_MINGW_CC NAMES ${VARENTA_MINGW_TRIPLE}-gcc-win32 ${VARENTA_MINGW_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VARENTA_MINGW_CXX})
if(VARENTA_MINGW_CC)
  set(CMAKE_C_COMPILER ${VARENTA_MINGW_CC})
endif()
set(CMAKE_RC_COMPILER ${VARENTA_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VARENTA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# With Wine at hand, ctest in the build directory runs the test programs
# through it (tests/wine/run-wine-tests.sh sets up the prefix and server).
find_program(VARENTA_WINE NAMES wine)
if(VARENTA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VARENTA_WINE})
endif()
