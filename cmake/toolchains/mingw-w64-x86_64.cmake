# Cross-builds for x86-64 Windows with Debian's MinGW-w64 compilers in their
# POSIX-threads flavour (package g++-mingw-w64-x86-64-posix), linked
# statically so that each .exe runs alone, without MinGW's DLLs beside it.
#
# HARBROOK_WINDOWS_DEPS_PREFIX names the folder into which scripts/windows-deps
# builds SQLite and utf8proc for Windows and copies {fmt}'s headers; it is
# searched before MinGW's own sysroot. Host headers and libraries are never
# searched.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_harbrook_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_harbrook_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_harbrook_mingw}-g++-posix)
set(CMAKE_AR ${_harbrook_mingw}-gcc-ar-posix CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${_harbrook_mingw}-gcc-ranlib-posix CACHE FILEPATH "Ranlib")

# Carry the prefix into try_compile projects, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HARBROOK_WINDOWS_DEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_harbrook_mingw})
if(HARBROOK_WINDOWS_DEPS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${HARBROOK_WINDOWS_DEPS_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: libgcc, libstdc++ and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
