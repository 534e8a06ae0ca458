# Third-party libraries come from the system (Debian packages installed by
# scripts/install-deps); nothing is vendored.
#
# The Windows cross-build (cmake/toolchains/mingw-w64-x86_64.cmake) instead
# takes them from HARBROOK_WINDOWS_DEPS_PREFIX, where scripts/windows-deps
# builds SQLite and utf8proc from Debian's source packages, with pkg-config
# files of their own, and copies {fmt}'s headers for header-only use.
if(WIN32 AND CMAKE_CROSSCOMPILING)
  if(NOT HARBROOK_WINDOWS_DEPS_PREFIX OR NOT EXISTS "${HARBROOK_WINDOWS_DEPS_PREFIX}/lib/pkgconfig")
    message(FATAL_ERROR
      "The Windows build needs HARBROOK_WINDOWS_DEPS_PREFIX set to the folder "
      "that scripts/windows-deps fills (the windows preset sets it); run "
      "scripts/windows-check or scripts/windows-deps first.")
  endif()
  # Only the prefix's pkg-config files, never the host's.
  set(ENV{PKG_CONFIG_LIBDIR} "${HARBROOK_WINDOWS_DEPS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
if(WIN32 AND CMAKE_CROSSCOMPILING)
  find_path(HARBROOK_FMT_INCLUDE_DIR fmt/format.h REQUIRED)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${HARBROOK_FMT_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
else()
  find_package(fmt REQUIRED)
endif()

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
# Everything the store relies on (RETURNING-free upserts with excluded, ALTER
# TABLE ADD COLUMN with defaults, extended error codes) exists since 3.35.
if(SQLITE3_VERSION VERSION_LESS 3.35.0)
  message(FATAL_ERROR
    "SQLite ${SQLITE3_VERSION} is too old: Harbrook needs SQLite 3.35 or newer "
    "(install libsqlite3-dev from Debian 12 or later).")
endif()
message(STATUS "SQLite ${SQLITE3_VERSION}")

pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

# ---- Edit delivery: the GitHub client and its fake server -----------------
# nlohmann-json is header-only on both platforms (the Windows build takes the
# copy scripts/windows-deps puts in its prefix). libcurl and cpp-httplib
# (with OpenSSL, for the TLS tests) serve the Linux build only: on Windows the
# client uses WinHTTP, part of the system.
find_path(HARBROOK_NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp REQUIRED)
add_library(harbrook::nlohmann_json INTERFACE IMPORTED)
set_target_properties(harbrook::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${HARBROOK_NLOHMANN_JSON_INCLUDE_DIR}")
if(NOT WIN32)
  pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
  # Debian builds cpp-httplib as a shared library with OpenSSL, zlib and
  # brotli support (its pkg-config file carries the defines that match).
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  find_package(OpenSSL REQUIRED)
  add_library(harbrook::httplib INTERFACE IMPORTED)
  set_target_properties(harbrook::httplib PROPERTIES
    INTERFACE_LINK_LIBRARIES "PkgConfig::CPP_HTTPLIB;OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads")
endif()
