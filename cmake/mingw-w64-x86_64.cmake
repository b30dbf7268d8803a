# Cross toolchain for Windows x64: MinGW-w64 with the posix thread model.
#
#   cmake -S . -B build/windows \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DCORVELLIUM_WINDOWS_DEPS="$(scripts/windows-deps)"

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Prefix made by scripts/windows-deps (SQLite, libsodium, GoogleTest, cpp-httplib).
set(CORVELLIUM_WINDOWS_DEPS "$ENV{CORVELLIUM_WINDOWS_DEPS}"
    CACHE PATH "Prefix of the MinGW-built dependencies (output of scripts/windows-deps)")

# Libraries, headers and packages come only from the MinGW sysroot and the
# dependency prefix, never from the host; programs (tools) come from the host.
set(mingw_sysroot /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH "${mingw_sysroot}")
set(ENV{PKG_CONFIG_LIBDIR} "${mingw_sysroot}/lib/pkgconfig")
if(CORVELLIUM_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH "${CORVELLIUM_WINDOWS_DEPS}")
  if(NOT CORVELLIUM_WINDOWS_DEPS IN_LIST CMAKE_PREFIX_PATH)
    list(APPEND CMAKE_PREFIX_PATH "${CORVELLIUM_WINDOWS_DEPS}")
  endif()
  set(ENV{PKG_CONFIG_LIBDIR} "${CORVELLIUM_WINDOWS_DEPS}/lib/pkgconfig:$ENV{PKG_CONFIG_LIBDIR}")
endif()
unset(ENV{PKG_CONFIG_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Link libgcc, libstdc++ and winpthread statically: the .exe needs no MinGW DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
