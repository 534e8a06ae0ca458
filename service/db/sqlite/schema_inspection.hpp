// What an operator's program shows of a database file's schema: each
// migration list's recorded history and what `migrate` (open_file) would
// still apply, read without writing anything, also from a file that no
// store may open because its history is not this build's. Opens and closes
// its own read-only connection on the caller's thread.
#pragma once

#include <expected>
#include <filesystem>
#include <variant>
#include <vector>

#include "service/db/sqlite/error.hpp"
#include "service/db/sqlite/migration.hpp"
#include "service/db/sqlite/store.hpp"
#include "service/db/sqlite/summary.hpp"

namespace harbrook::db::sqlite {

// One migration list of a file.
struct MigrationListState {
    SchemaList list = SchemaList::core;
    std::vector<SchemaHistoryRow> history;  // as stored, ordered by version
    // The embedded migrations the history lacks, in order, or the error the
    // runner gives for a history it refuses (a newer file, a changed
    // migration, or SQLite's failure while reading it, in `cause`).
    std::expected<std::vector<MigrationRecord>, MigrationError> pending;
};

// Why no schema was read: open_file refused the file for what it is (it is
// missing, another application's, damaged), or SQLite failed while reading.
using SchemaReadError = std::variant<OpenError, StoreError>;

// Both lists of the existing file at `path`, the core's then the product's,
// read in one snapshot through one read-only open that leaves nothing
// beside the file. A file whose history this build refuses, or which needs
// migrating, is read all the same (its application id was checked first):
// a refused history shows as its list's `pending` error.
[[nodiscard]] std::expected<std::vector<MigrationListState>, SchemaReadError> read_file_schema(
    const std::filesystem::path& path);

}  // namespace harbrook::db::sqlite
