# The Windows build's third-party libraries, from the prefix that
# scripts/windows-deps builds (HALVIRVPN_WINDOWS_DEPS, checked by the
# toolchain file). Each one gets the target name the Linux build knows it by,
# as a static library that brings the Windows libraries it needs, so nothing
# above this file links differently on Windows.

# Windows 10 and later, the wide-character API, and <windows.h> without its
# rarely used parts or its min and max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

# halvirvpn_windows_library(<target> <name> [DEFINES <macro>...] [LINK <library>...])
# imports lib<name>.a from the prefix. DEFINES are what its headers need to
# declare a static library's symbols rather than a DLL's.
function(halvirvpn_windows_library target name)
  cmake_parse_arguments(ARG "" "" "DEFINES;LINK" ${ARGN})
  set(file ${HALVIRVPN_WINDOWS_DEPS}/lib/lib${name}.a)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing: run scripts/windows-deps and pass the prefix it prints")
  endif()
  add_library(${target} STATIC IMPORTED)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${file}
    INTERFACE_INCLUDE_DIRECTORIES ${HALVIRVPN_WINDOWS_DEPS}/include
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${ARG_LINK}")
endfunction()

find_package(ZLIB REQUIRED)  # the mingw sysroot's, static (see the toolchain file)
halvirvpn_windows_library(OpenSSL::Crypto crypto LINK ws2_32 gdi32 crypt32)
halvirvpn_windows_library(OpenSSL::SSL ssl LINK OpenSSL::Crypto)
halvirvpn_windows_library(PkgConfig::CURL curl DEFINES CURL_STATICLIB
  LINK OpenSSL::SSL ZLIB::ZLIB ws2_32 winmm advapi32 crypt32 bcrypt)
halvirvpn_windows_library(halvirvpn_sodium sodium DEFINES SODIUM_STATIC LINK advapi32)
halvirvpn_windows_library(PkgConfig::LIBZIP zip DEFINES ZIP_STATIC LINK ZLIB::ZLIB advapi32 bcrypt)
halvirvpn_windows_library(PkgConfig::URIPARSER uriparser DEFINES URI_STATIC_BUILD)
find_package(fmt REQUIRED)
add_library(halvirvpn_fmt INTERFACE)
target_link_libraries(halvirvpn_fmt INTERFACE fmt::fmt)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)
