# Cross-builds the Windows program (x86-64) with Debian's mingw-w64 compiler,
# posix-threads flavour (std::thread needs it). Third-party libraries come
# from the prefix that scripts/windows-deps builds, given as
# -DHALVIRVPN_WINDOWS_DEPS=$(scripts/windows-deps --print-prefix) or in the
# environment variable of that name. Test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HALVIRVPN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HALVIRVPN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HALVIRVPN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HALVIRVPN_MINGW_TRIPLE}-windres)

if(NOT HALVIRVPN_WINDOWS_DEPS)
  set(HALVIRVPN_WINDOWS_DEPS "$ENV{HALVIRVPN_WINDOWS_DEPS}")
endif()
if(NOT IS_DIRECTORY "${HALVIRVPN_WINDOWS_DEPS}")
  message(FATAL_ERROR
    "The Windows build needs the libraries that scripts/windows-deps builds: pass "
    "-DHALVIRVPN_WINDOWS_DEPS=$(scripts/windows-deps --print-prefix) "
    "(found: \"${HALVIRVPN_WINDOWS_DEPS}\")")
endif()
set(HALVIRVPN_WINDOWS_DEPS "${HALVIRVPN_WINDOWS_DEPS}" CACHE PATH "prefix built by scripts/windows-deps")
# try_compile projects read this file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HALVIRVPN_WINDOWS_DEPS)

# Tools run on this machine; libraries, headers and packages come only from
# the mingw sysroot and the dependency prefix.
set(CMAKE_FIND_ROOT_PATH /usr/${HALVIRVPN_MINGW_TRIPLE} "${HALVIRVPN_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ZLIB_USE_STATIC_LIBS ON)

# Every program is one self-contained .exe: the C and C++ runtimes and
# winpthread are linked in, so nothing needs to sit beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run")
