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

# SQLite: the system's, or the shipped program's own build, a static library
# in a prefix that scripts/sqlite-amalgamation fills (SQLite 3.46.1 with the
# options the README lists): HARBROOK_SQLITE_PREFIX names that prefix (the
# sqlite346 presets); the Windows build always takes its own prefix's.
set(HARBROOK_SQLITE_PREFIX "" CACHE PATH
  "Prefix of a static SQLite built by scripts/sqlite-amalgamation; empty: the system's")
set(HARBROOK_SQLITE_EXPECTED_VERSION "" CACHE STRING
  "The SQLite version HARBROOK_SQLITE_PREFIX must hold; empty: any")
set(harbrook_sqlite_prefix "${HARBROOK_SQLITE_PREFIX}")
if(WIN32 AND CMAKE_CROSSCOMPILING)
  set(harbrook_sqlite_prefix "${HARBROOK_WINDOWS_DEPS_PREFIX}")
elseif(harbrook_sqlite_prefix)
  if(NOT EXISTS "${harbrook_sqlite_prefix}/lib/pkgconfig/sqlite3.pc")
    message(FATAL_ERROR
      "HARBROOK_SQLITE_PREFIX (${harbrook_sqlite_prefix}) holds no SQLite: run "
      "scripts/sqlite-amalgamation first.")
  endif()
  set(harbrook_pkg_config_path "$ENV{PKG_CONFIG_PATH}")
  set(ENV{PKG_CONFIG_PATH} "${harbrook_sqlite_prefix}/lib/pkgconfig:${harbrook_pkg_config_path}")
endif()
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
if(harbrook_sqlite_prefix)
  pkg_get_variable(harbrook_sqlite_options sqlite3 compile_options)
  if(DEFINED harbrook_pkg_config_path)
    set(ENV{PKG_CONFIG_PATH} "${harbrook_pkg_config_path}")
  endif()
  # The prefix's static library, never a library of the same name elsewhere.
  file(REAL_PATH "${harbrook_sqlite_prefix}/lib/libsqlite3.a" harbrook_sqlite_library)
  file(REAL_PATH "${SQLITE3_LINK_LIBRARIES}" harbrook_sqlite_linked)
  if(NOT harbrook_sqlite_linked STREQUAL harbrook_sqlite_library)
    message(FATAL_ERROR
      "SQLite should come from ${harbrook_sqlite_prefix}/lib/libsqlite3.a, but pkg-config "
      "gave ${SQLITE3_LINK_LIBRARIES}.")
  endif()
  if(HARBROOK_SQLITE_EXPECTED_VERSION AND
     NOT SQLITE3_VERSION VERSION_EQUAL HARBROOK_SQLITE_EXPECTED_VERSION)
    message(FATAL_ERROR
      "${harbrook_sqlite_prefix} holds SQLite ${SQLITE3_VERSION}, not "
      "${HARBROOK_SQLITE_EXPECTED_VERSION}: run scripts/sqlite-amalgamation again.")
  endif()
  if(harbrook_sqlite_options STREQUAL "")
    message(FATAL_ERROR
      "${harbrook_sqlite_prefix}/lib/pkgconfig/sqlite3.pc names no compile_options: run "
      "scripts/sqlite-amalgamation again.")
  endif()
  # pkg-config gives the options as a list.
  list(JOIN harbrook_sqlite_options " " harbrook_sqlite_option_text)
  message(STATUS "SQLite ${SQLITE3_VERSION} (static, ${harbrook_sqlite_prefix}: "
    "${harbrook_sqlite_option_text})")
else()
  set(harbrook_sqlite_options "")
  message(STATUS "SQLite ${SQLITE3_VERSION} (system)")
endif()
# Everything the store relies on (RETURNING-free upserts with excluded, ALTER
# TABLE ADD COLUMN with defaults, extended error codes) exists since 3.35.
if(SQLITE3_VERSION VERSION_LESS 3.35.0)
  message(FATAL_ERROR
    "SQLite ${SQLITE3_VERSION} is too old: Harbrook needs SQLite 3.35 or newer "
    "(install libsqlite3-dev from Debian 12 or later).")
endif()
# What the configure step found, for the code that checks the build links it:
# generated/sqlite_build.hpp in the build tree.
list(LENGTH harbrook_sqlite_options harbrook_sqlite_option_count)
list(JOIN harbrook_sqlite_options "\", \"" harbrook_sqlite_option_list)
if(harbrook_sqlite_option_count GREATER 0)
  set(harbrook_sqlite_option_list "\"${harbrook_sqlite_option_list}\"")
endif()
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/generated/sqlite_build.hpp" @ONLY CONTENT [=[
// The SQLite the configure step found: its version, and for a build of
// scripts/sqlite-amalgamation the compile-time options it was built with (as
// sqlite3_compileoption_used() names them); none for the system's.
#pragma once

#include <array>
#include <string_view>

namespace harbrook::sqlite_build {
inline constexpr std::string_view kVersion = "@SQLITE3_VERSION@";
inline constexpr std::array<std::string_view, @harbrook_sqlite_option_count@> kCompileOptions{
    @harbrook_sqlite_option_list@};
}  // namespace harbrook::sqlite_build
]=])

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

# ---- The web app (harbrook serve) ------------------------------------------
# Boost.Beast and Asio, header-only from Debian's libboost-dev (the Windows
# build takes the copy scripts/windows-deps puts in its prefix). Only
# service/web/server.cpp includes them.
find_path(HARBROOK_BOOST_INCLUDE_DIR boost/beast.hpp REQUIRED)
add_library(harbrook::beast INTERFACE IMPORTED)
set_target_properties(harbrook::beast PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${HARBROOK_BOOST_INCLUDE_DIR}")
if(WIN32)
  # Asio needs Windows 10's socket interface and its two libraries.
  set_property(TARGET harbrook::beast PROPERTY INTERFACE_COMPILE_DEFINITIONS _WIN32_WINNT=0x0A00)
  set_property(TARGET harbrook::beast PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
endif()
