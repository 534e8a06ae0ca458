# Third-party libraries come from the system (Debian packages installed by
# scripts/install-deps); nothing is vendored.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)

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
