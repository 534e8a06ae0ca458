// How `harbrook` commands open the database file. Only `migrate` creates a
// file; every other command on a missing file fails with no_database, and a
// file that is not a Harbrook database, or not one this build can use, with
// bad_database. Used on the main thread.
#pragma once

#include <expected>
#include <vector>

#include "cli/context.hpp"
#include "service/db/sqlite/schema_inspection.hpp"
#include "service/db/sqlite/store.hpp"

namespace harbrook::cli {

// The existing file, upgraded to this build's schema, for reads and writes.
[[nodiscard]] std::expected<db::sqlite::SqliteStore, CliError> open_database(
    const Context& context);

// The existing file opened for reading only, for a command that only looks:
// nothing is written, no lock is waited for behind a writer and no file is
// left beside it. A store that needs migrating is refused (bad_database,
// naming the versions and the way out).
[[nodiscard]] std::expected<db::sqlite::SqliteStore, CliError> open_database_read_only(
    const Context& context);

// The same, also for a store that needs migrating, read as it is: for the
// commands that keep or check the file whatever its schema (backup, check).
// A file written by a newer Harbrook is still refused.
[[nodiscard]] std::expected<db::sqlite::SqliteStore, CliError> open_database_any_schema(
    const Context& context);

// Both migration lists (the core's, then the app's) of the existing
// file, read without writing anything (db::sqlite::read_file_schema), also
// when no store may open the file because its history is not this build's
// (a newer Harbrook, a changed migration) or it is not migrated yet.
[[nodiscard]] std::expected<std::vector<db::sqlite::MigrationListState>, CliError>
read_schema_of_file(const Context& context);

// Why `migrate` would refuse a list's history (MigrationListState::pending),
// in the operator's words: bad_database naming the migrations, or SQLite's
// failure while reading it.
[[nodiscard]] CliError migration_refusal(const Context& context,
                                         const db::sqlite::MigrationError& error);

struct Migrated {
    db::sqlite::SqliteStore store;
    bool created = false;                                  // this run made the file
    std::vector<db::sqlite::MigrationRecord> applied;      // core migrations applied by this run
    std::vector<db::sqlite::MigrationRecord> applied_app;  // then the app's
};

// Creates the file (and, for the default path, its folder) when missing and
// applies the migrations it lacks.
[[nodiscard]] std::expected<Migrated, CliError> migrate_database(const Context& context);

// The CliError of a failed store operation, naming the file and saying what
// happened in plain words; SQLite's codes only with --verbose.
[[nodiscard]] CliError store_failure(const Context& context, const db::sqlite::StoreError& error);
// The CliError of a file that could not be opened or written, the same way.
[[nodiscard]] CliError file_failure(const Context& context, const db::sqlite::FileError& error);

}  // namespace harbrook::cli
