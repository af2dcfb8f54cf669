# Cross-compiling for 64-bit Windows on Debian, with mingw-w64's POSIX threads
# flavour of g++ (its C++ threads stand on winpthreads; the win32 flavour of
# g++ 12 has no std::thread). The packages: g++-mingw-w64-x86-64-posix, and
# wine and wine64 to run what it builds (scripts/install-deps windows).
#   cmake --preset windows        (CMakePresets.json)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELMORA_MINGW_TARGET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELMORA_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELMORA_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${VELMORA_MINGW_TARGET}-windres)

# Headers and libraries come from the target's tree only; programs run on the
# build machine. Packages are looked for in both, so that a consumer finds
# an install tree of this library through CMAKE_PREFIX_PATH as it would
# natively (rerooted under the target's tree it would not be found).
set(CMAKE_FIND_ROOT_PATH /usr/${VELMORA_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Every program links the C and C++ runtimes and winpthreads statically: the
# .exe then needs no DLL beside it, under Wine (no WINEPATH into the
# compiler's directories) and when copied to a Windows machine alike.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# ctest, add_test and gtest's discovery run the programs through Wine.
find_program(VELMORA_WINE NAMES wine)
if(VELMORA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMORA_WINE})
endif()
