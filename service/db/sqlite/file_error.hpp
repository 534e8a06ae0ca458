// FileError: why a store's database file (or a backup's target) could not be
// opened or written. Plain value; safe to copy between threads. Every message
// names the path and the cause; none holds a record's contents.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "service/db/sqlite/error.hpp"
#include "service/db/sqlite/migration.hpp"

namespace harbrook::db::sqlite {

enum class FileErrorKind {
    missing_file,         // no such file, and creating it was not asked for
    missing_folder,       // the folder that should hold the file does not exist
    is_directory,         // the path names a folder
    not_a_file,           // the path names a pipe, a device or a socket
    permission_denied,    // the file or its folder may not be read or written as asked
    not_a_database,       // not an SQLite database: text, random bytes, a truncated header
    corrupt,              // an SQLite database whose pages are damaged or cut short
    foreign_application,  // an SQLite database of another application
    newer_schema,         // its history holds a migration this build does not know
    needs_migration,      // an older store, and a read-only open may not migrate it
    migration_failed,     // the migrations refused the file or failed (see `migration`)
    busy,                 // other connections held the file longer than the busy timeout
    io_failure,           // any other failure of the file system or of SQLite
};

struct FileError {
    FileErrorKind kind = FileErrorKind::io_failure;
    std::filesystem::path path;
    // The cause in words, e.g. "the file is not an SQLite database".
    std::string cause;
    // The SQLite failure behind the error, when there was one.
    std::optional<StoreError> store_error;
    // newer_schema, migration_failed: the runner's own error.
    std::optional<MigrationError> migration;
    // needs_migration: the newest version recorded, and the newest this
    // build would apply.
    std::optional<std::pair<std::int32_t, std::int32_t>> versions;

    friend bool operator==(const FileError&, const FileError&) = default;
};

[[nodiscard]] std::string_view to_string(FileErrorKind kind);
// One line for people: "cannot open the store file /x/y.db: <cause>".
[[nodiscard]] std::string to_string(const FileError& error);
[[nodiscard]] std::string diagnostic(const FileError& error);

// The failure of opening a store. open_in_memory: opening the database or
// switching on foreign keys failed (StoreError), or the migrations did
// (MigrationError). open_file: always a FileError, naming the path.
struct OpenError {
    std::variant<StoreError, MigrationError, FileError> cause;
};
[[nodiscard]] std::string to_string(const OpenError& error);
[[nodiscard]] std::string diagnostic(const OpenError& error);

// A path as UTF-8 text, the form SQLite takes file names in on every platform.
[[nodiscard]] std::string utf8_path(const std::filesystem::path& path);

}  // namespace harbrook::db::sqlite
