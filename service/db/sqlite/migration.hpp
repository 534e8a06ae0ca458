// The schema-migration runner: applies the embedded migrations that a
// database has not yet recorded, each together with its row in the schema
// history table, and refuses databases whose history disagrees with the
// embedded list. Runs on the caller's thread on a connection that no one else
// uses meanwhile.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/embedded_migrations.hpp"
#include "service/db/sqlite/error.hpp"
#include "service/db/sqlite/migration_name.hpp"
#include "service/utc/rfc3339.hpp"

namespace harbrook::db::sqlite {

// The schema history table, one row per applied migration.
inline constexpr std::string_view kHistoryTable = "harbrook_schema_history";

// A migration as embedded (sql present) or as read back from the history.
struct MigrationRecord {
    MigrationPrefix prefix = MigrationPrefix::versioned;
    std::int32_t version = 0;
    std::string name;  // the part after "__"
    std::optional<std::string> sql;
    std::uint64_t checksum = 0;
    std::optional<utc::UtcTime> applied_on;

    // Equal when version, name and checksum agree.
    friend bool operator==(const MigrationRecord& a, const MigrationRecord& b) {
        return a.version == b.version && a.name == b.name && a.checksum == b.checksum;
    }
};

// "V1__initial_schema": prefix, version in decimal without leading zeros,
// "__", name. The runner's messages name migrations in this form.
[[nodiscard]] std::string display(const MigrationRecord& migration);

// SipHash-1-3 (zero key) over the name and 0xFF, the version as 4 bytes
// little-endian, the SQL text and 0xFF.
[[nodiscard]] std::uint64_t migration_checksum(std::string_view name, std::int32_t version,
                                               std::string_view sql);

// Each kind has one fixed message; {} is a migration in display form.
enum class MigrationErrorKind {
    // "migration name must be in the format V{number}__{name}" (the braces
    // are part of the text)
    invalid_name,
    // "migration version must be a valid integer"
    invalid_version,
    // "migration {} is repeated, migration versions must be unique"
    repeated_version,
    // "applied migration {} is different than filesystem one {}": the
    // recorded row, then this build's migration of the same version
    divergent_version,
    // "migration {} is missing from the filesystem"
    missing_version,
    // "`{}`, `{}`": what the runner was doing ("error asserting migrations
    // table", "error getting applied migrations", "error applying update"),
    // then the SQLite error, or why a history row could not be read
    database_failure,
};

// Besides the fixed message, the error carries what the message names, so
// that a program can say it in its own words without reading the text.
struct MigrationError {
    MigrationErrorKind kind = MigrationErrorKind::database_failure;
    std::string message;  // the kind's fixed text, complete
    // repeated_version, missing_version: the migration named.
    // divergent_version: the recorded row.
    std::optional<MigrationRecord> migration;
    // divergent_version: this build's migration of the same version.
    std::optional<MigrationRecord> embedded;
    std::string context;                   // database_failure: what the runner was doing
    std::optional<StoreError> cause;       // database_failure from a statement
    std::vector<MigrationRecord> applied;  // committed by this run before it failed

    friend bool operator==(const MigrationError&, const MigrationError&) = default;
};

[[nodiscard]] std::string to_string(const MigrationError& error);
[[nodiscard]] std::string diagnostic(const MigrationError& error);

// Parses a "V{number}__{name}" migration and computes its checksum.
[[nodiscard]] std::expected<MigrationRecord, MigrationError> parse_migration(
    const EmbeddedMigration& migration);

// Brings the database up to the newest of `migrations`: each one not yet
// recorded is applied in a transaction of its own together with its history
// row, so a migration is either applied and recorded or not at all. Gives the
// migrations applied by this run, in order (empty when already current).
// On failure, migrations committed before the failing one stay applied and
// are listed in the error. Called inside a transaction of the caller's (as
// open_file does, holding the write lock from reading the history to the
// last migration), every step runs in a savepoint instead and the caller
// commits. Each ordered list keeps its own history table (`history_table`,
// a fixed name: the core's kHistoryTable, or the app's kAppHistoryTable).
[[nodiscard]] std::expected<std::vector<MigrationRecord>, MigrationError> run_migrations(
    Connection& connection, std::span<const EmbeddedMigration> migrations,
    std::string_view history_table = kHistoryTable);

// The same with the twelve embedded migrations.
[[nodiscard]] std::expected<std::vector<MigrationRecord>, MigrationError> run_migrations(
    Connection& connection);

// What run_migrations would apply, read without writing anything (no
// history table is created): the embedded migrations the history lacks, in
// order, or the error the runner would give for a history it refuses.
[[nodiscard]] std::expected<std::vector<MigrationRecord>, MigrationError> pending_migrations(
    Connection& connection, std::span<const EmbeddedMigration> migrations,
    std::string_view history_table = kHistoryTable);
[[nodiscard]] std::expected<std::vector<MigrationRecord>, MigrationError> pending_migrations(
    Connection& connection);

}  // namespace harbrook::db::sqlite
