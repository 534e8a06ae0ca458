// How `harbrook` commands open the database file. Only `migrate` creates a
// file; every other command on a missing file fails with no_database, and a
// file that is not a Harbrook database (or not this build's) with
// bad_database. Used on the main thread.
#pragma once

#include <expected>
#include <vector>

#include "cli/context.hpp"
#include "service/db/sqlite/store.hpp"

namespace harbrook::cli {

// Opens the existing file, upgraded to this build's schema and ready for
// reads and writes.
[[nodiscard]] std::expected<db::sqlite::SqliteStore, CliError> open_database(
    const Context& context);

// Opens the existing file for reading only, as it is: no migration runs, so
// a file whose history this build does not know can still be looked at.
[[nodiscard]] std::expected<db::sqlite::SqliteStore, CliError> inspect_database(
    const Context& context);

struct Migrated {
    db::sqlite::SqliteStore store;
    bool created = false;                                   // the file did not exist
    std::vector<db::sqlite::SchemaHistoryRow> applied;      // by this run, in order
};

// Creates the file (and, for the default path, its folder) when missing and
// applies the migrations it lacks.
[[nodiscard]] std::expected<Migrated, CliError> migrate_database(const Context& context);

// The CliError for a failed store operation: "database error in {file}: ...".
[[nodiscard]] CliError store_failure(const Context& context, const db::sqlite::StoreError& error);

}  // namespace harbrook::cli
