# SPDX-License-Identifier: BSD-3-Clause
# Toolchain for the Windows build: a cross-build with mingw-w64 for 64-bit Windows, run under Wine.
# Usage: cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TL_MINGW_PREFIX x86_64-w64-mingw32)
# The posix thread model gives the C++ library its mutexes; the thread library is linked in
# statically, like libgcc and libstdc++, so a program needs only ml32i2.dll and system DLLs.
find_program(CMAKE_C_COMPILER NAMES ${TL_MINGW_PREFIX}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${TL_MINGW_PREFIX}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${TL_MINGW_PREFIX}-windres REQUIRED)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_FIND_ROOT_PATH /usr/${TL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The build runs nothing it makes: the checks run under Wine from scripts/stages/windows.sh, with a
# prefix of their own, so no configure step may start Wine in the user's home.
