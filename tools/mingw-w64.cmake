# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (POSIX thread model: std::thread and
# std::jthread). tools/windows.sh passes MIRANTEL_WINDOWS_PREFIX, the folder of the static
# libraries it built; test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(mingw_host x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${mingw_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_host}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_host}-windres)

# Checked by try_compile projects too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MIRANTEL_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_host} ${MIRANTEL_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(MIRANTEL_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${MIRANTEL_WINDOWS_PREFIX}/lib/pkgconfig:${MIRANTEL_WINDOWS_PREFIX}/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  # The prefix the libraries' pkg-config files were built with may have moved since.
  set(PKG_CONFIG_ARGN "--define-variable=prefix=${MIRANTEL_WINDOWS_PREFIX}")
  set(OPENSSL_ROOT_DIR ${MIRANTEL_WINDOWS_PREFIX})
  set(OPENSSL_USE_STATIC_LIBS ON)
endif()

# One self-contained .exe: no libstdc++, libgcc or winpthread DLL to ship or to find under Wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
