/*
 * Brings a database's schema up to an ordered list of migrations and records what ran in a history
 * table. The list is parsed and sorted, the history read back, and choose() compares the two,
 * either refusing the database or naming what is still to be applied. run_migrations then applies
 * each choice with its history row in one step, while pending_migrations stops after the choice
 * and writes nothing. Both go through the same checks, so they refuse the same histories. Steps
 * run through in_step, which fits them into a transaction the caller may already hold.
 */
#include "service/db/sqlite/migration.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "service/db/sqlite/siphash.hpp"

namespace harbrook::db::sqlite {
namespace {

// The history table's name is one of the fixed names of migration.hpp or
// app_migrations.hpp, never text from outside.
std::string create_history(std::string_view table) {
    // SQL parameters cannot stand for a table name, so it is formatted into the text. The checksum
    // is kept as text: an unsigned 64-bit value can exceed SQLite's signed 64-bit integers.
    return fmt::format(
        "CREATE TABLE IF NOT EXISTS {} (version INT4 PRIMARY KEY, name VARCHAR(255), "
        "applied_on VARCHAR(255), checksum VARCHAR(255))",
        table);
}
std::string select_history(std::string_view table) {
    // choose() takes the last row as the highest recorded version, so it depends on this order.
    return fmt::format("SELECT version, name, applied_on, checksum FROM {} ORDER BY version ASC",
                       table);
}
std::string insert_history(std::string_view table) {
    return fmt::format(
        "INSERT INTO {} (version, name, applied_on, checksum) VALUES (?1, ?2, ?3, ?4)", table);
}

// The errors of each kind, their fixed message built from what they carry.
MigrationError refusal(MigrationErrorKind kind, std::string message,
                       std::optional<MigrationRecord> migration = std::nullopt,
                       std::optional<MigrationRecord> embedded = std::nullopt) {
    // A refusal comes before the first migration is applied, so the applied list stays empty, and
    // it has no failed statement behind it, so context and cause do too.
    return MigrationError{
        kind, std::move(message), std::move(migration), std::move(embedded), {}, std::nullopt, {}};
}

MigrationError repeated(const MigrationRecord& migration) {
    return refusal(MigrationErrorKind::repeated_version,
                   fmt::format("migration {} is repeated, migration versions must be unique",
                               display(migration)),
                   migration);
}

MigrationError divergent(const MigrationRecord& row, const MigrationRecord& embedded) {
    return refusal(MigrationErrorKind::divergent_version,
                   fmt::format("applied migration {} is different than filesystem one {}",
                               display(row), display(embedded)),
                   row, embedded);
}

MigrationError missing(const MigrationRecord& migration) {
    return refusal(MigrationErrorKind::missing_version,
                   fmt::format("migration {} is missing from the filesystem", display(migration)),
                   migration);
}

// `what` is the SQLite error's text, or why a history row cannot be read.
MigrationError database_failure(std::string_view context, std::string_view what,
                                std::optional<StoreError> cause,
                                std::vector<MigrationRecord> applied) {
    return MigrationError{MigrationErrorKind::database_failure,
                          fmt::format("`{}`, `{}`", context, what),
                          std::nullopt,
                          std::nullopt,
                          std::string(context),
                          std::move(cause),
                          std::move(applied)};
}

MigrationError statement_failure(std::string_view context, StoreError cause,
                                 std::vector<MigrationRecord> applied = {}) {
    // The text is made before `cause` is moved into the error, and is held here because
    // database_failure takes it as a view.
    const std::string what = to_string(cause);
    return database_failure(context, what, std::move(cause), std::move(applied));
}

MigrationError unreadable_history(std::int32_t version, std::string_view column,
                                  std::string_view what) {
    return database_failure(
        "error getting applied migrations",
        fmt::format("history row for version {} has an unreadable {}: {}", version, column, what),
        std::nullopt, {});
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it cannot use, so the end check is what refuses
    // "12x"; a sign, a leading space or 18446744073709551616, one past the range, fails through
    // `ec`.
    if (text.empty() || ec != std::errc{} || ptr != end)
        return std::nullopt;
    return value;
}

// Runs one step of the runner all-or-nothing: in a transaction of its own,
// or, when the caller already holds a transaction for the whole run (and
// with it the database's write lock), in a savepoint inside it.
template <class Work>
std::expected<void, StoreError> in_step(Connection& connection, Work&& work) {
    // SQLite does not nest BEGIN, so a transaction already open calls for a savepoint.
    if (connection.in_transaction())
        return in_savepoint(connection, work);
    auto transaction = Transaction::begin(connection);
    if (!transaction)
        return std::unexpected(std::move(transaction.error()));
    if (auto done = work(); !done)
        return done;
    return transaction->commit();
}

std::expected<std::vector<MigrationRecord>, MigrationError> read_history(Connection& connection,
                                                                         std::string_view table) {
    constexpr std::string_view context = "error getting applied migrations";
    struct RawRow {
        std::int32_t version;
        std::string name, applied_on, checksum;
    };
    // Filled only when the step succeeds, so `read` must be checked before this is dereferenced.
    // Rows are copied out raw because the step can report just a StoreError; a malformed date or
    // checksum needs a MigrationError and is judged afterwards.
    std::optional<std::vector<RawRow>> rows;
    auto read = in_step(connection, [&]() -> std::expected<void, StoreError> {
        auto statement = connection.prepare(select_history(table));
        if (!statement)
            return std::unexpected(std::move(statement.error()));
        auto selected = statement->query_all([](const Row& row) {
            ColumnReader read(row);
            return read.finish(RawRow{read.int32(0), read.text(1), read.text(2), read.text(3)});
        });
        if (!selected)
            return std::unexpected(std::move(selected.error()));
        rows = std::move(*selected);
        return {};
    });
    if (!read)
        return std::unexpected(statement_failure(context, read.error()));

    std::vector<MigrationRecord> applied;
    applied.reserve(rows->size());
    for (RawRow& raw : *rows) {
        auto applied_on = utc::parse_rfc3339(raw.applied_on);
        if (!applied_on) {
            return std::unexpected(
                unreadable_history(raw.version, "applied_on", "not RFC 3339 date-time text"));
        }
        auto checksum = parse_decimal_u64(raw.checksum);
        if (!checksum) {
            return std::unexpected(unreadable_history(raw.version, "checksum",
                                                      "not an unsigned 64-bit decimal number"));
        }
        // The table stores neither prefix nor SQL, so a row reads back as versioned and without
        // SQL, whatever it was applied as. Comparisons with embedded migrations therefore leave
        // both out.
        applied.push_back(MigrationRecord{MigrationPrefix::versioned, raw.version,
                                          std::move(raw.name), std::nullopt, *checksum,
                                          *applied_on});
    }
    return applied;
}

std::expected<void, StoreError> apply_one(Connection& connection, std::string_view table,
                                          const MigrationRecord& migration,
                                          const std::string& stamp) {
    // The migration and its history row succeed or fail together: if the insert fails, for
    // instance because the version is already a key in the table, the schema change is undone as
    // well.
    return in_step(connection, [&]() -> std::expected<void, StoreError> {
        // Needs `sql` to be present, which holds for records from parse_migration but not for
        // those from read_history.
        if (auto done = connection.batch(*migration.sql); !done)
            return done;
        auto insert = connection.prepare(insert_history(table));
        if (!insert)
            return std::unexpected(std::move(insert.error()));
        auto inserted = insert->execute(migration.version, migration.name, stamp,
                                        std::to_string(migration.checksum));
        if (!inserted)
            return std::unexpected(std::move(inserted.error()));
        return {};
    });
}

std::expected<std::vector<MigrationRecord>, MigrationError> parse_in_order(
    std::span<const EmbeddedMigration> migrations) {
    std::vector<MigrationRecord> embedded;
    embedded.reserve(migrations.size());
    for (const EmbeddedMigration& migration : migrations) {
        auto parsed = parse_migration(migration);
        if (!parsed)
            return std::unexpected(std::move(parsed.error()));
        embedded.push_back(std::move(*parsed));
    }
    // choose() and the apply loop rely on ascending versions; entries given as 3, 1, 2 run as 1,
    // 2, 3. Being stable, the sort keeps equal versions in list order.
    std::ranges::stable_sort(embedded, {}, &MigrationRecord::version);
    return embedded;
}

// The embedded migrations the history lacks, in the order they apply, after
// checking that every recorded migration is still embedded, unchanged.
std::expected<std::vector<const MigrationRecord*>, MigrationError> choose(
    const std::vector<MigrationRecord>& embedded, const std::vector<MigrationRecord>& applied) {
    // A migration this build does not know says the most (a newer program
    // wrote the file), so it is named before any that differs.
    for (const MigrationRecord& row : applied) {
        if (std::ranges::find(embedded, row.version, &MigrationRecord::version) == embedded.end())
            return std::unexpected(missing(row));
    }
    for (const MigrationRecord& row : applied) {
        // The loop above found every recorded version, so `same` is never end() here. An edit to
        // the SQL of an applied migration shows up as a different checksum.
        auto same = std::ranges::find(embedded, row.version, &MigrationRecord::version);
        if (same->name != row.name || same->checksum != row.checksum)
            return std::unexpected(divergent(row, *same));
    }
    // An empty history gives -1, which lets a migration of version 0 pass the test below.
    const std::int64_t current = applied.empty() ? -1 : applied.back().version;
    std::vector<const MigrationRecord*> chosen;
    for (const MigrationRecord& migration : embedded) {
        if (std::ranges::find(applied, migration.version, &MigrationRecord::version) !=
            applied.end()) {
            continue;
        }
        // Compares version, name and checksum, so an unrecorded entry listed twice is refused
        // before either copy runs.
        if (std::ranges::any_of(chosen, [&](const auto* c) { return *c == migration; }))
            return std::unexpected(repeated(migration));
        // A versioned migration may not slip in behind the history. With V1 and V3 recorded and V1
        // to V4 embedded, current is 3 and V2 is refused as missing; without V2 in the list, V4
        // would be chosen. An unversioned migration numbered 2 would be accepted.
        if (migration.prefix == MigrationPrefix::versioned && migration.version <= current)
            return std::unexpected(missing(migration));
        chosen.push_back(&migration);
    }
    return chosen;
}

}  // namespace

std::string display(const MigrationRecord& migration) {
    return fmt::format("{}{}__{}", migration.prefix == MigrationPrefix::versioned ? 'V' : 'U',
                       migration.version, migration.name);
}

std::uint64_t migration_checksum(std::string_view name, std::int32_t version,
                                 std::string_view sql) {
    // The result is compared with checksums stored in existing databases, so a change to the bytes
    // fed here, or to their order, makes those databases be refused as divergent. The byte 0xFF
    // cannot occur in UTF-8, so it marks where each text ends.
    SipHasher13 hasher;
    hasher.write(name);
    hasher.write_byte(0xff);
    // Taking the bytes by shift fixes their order whatever the machine's own: version 258 is
    // written as 02 01 00 00.
    const auto bits = static_cast<std::uint32_t>(version);
    for (int shift = 0; shift < 32; shift += 8) {
        hasher.write_byte(static_cast<std::uint8_t>(bits >> shift));
    }
    hasher.write(sql);
    hasher.write_byte(0xff);
    return hasher.finish();
}

std::string to_string(const MigrationError& error) {
    return error.message;
}

std::string diagnostic(const MigrationError& error) {
    return fmt::format("MigrationError({:?})", error.message);
}

std::expected<MigrationRecord, MigrationError> parse_migration(const EmbeddedMigration& migration) {
    auto parsed = parse_migration_name(migration.name);
    if (!parsed) {
        return std::unexpected(
            parsed.error() == MigrationNameError::invalid_name
                ? refusal(MigrationErrorKind::invalid_name,
                          "migration name must be in the format V{number}__{name}")
                : refusal(MigrationErrorKind::invalid_version,
                          "migration version must be a valid integer"));
    }
    // The name and SQL are copied, so the record does not depend on the embedded text. The name is
    // only the word run after "__": "V1__initial_schema.sql" gives "initial_schema", and the
    // checksum covers that rather than the full text.
    return MigrationRecord{parsed->prefix,
                           parsed->version,
                           std::string(parsed->name),
                           std::string(migration.sql),
                           migration_checksum(parsed->name, parsed->version, migration.sql),
                           std::nullopt};
}

std::expected<std::vector<MigrationRecord>, MigrationError> run_migrations(
    Connection& connection, std::span<const EmbeddedMigration> migrations,
    std::string_view history_table) {
    // 1. The embedded list, parsed and in ascending version order.
    auto embedded = parse_in_order(migrations);
    // A malformed list is reported before the database is touched.
    if (!embedded)
        return std::unexpected(std::move(embedded.error()));

    // 2. The history table.
    if (auto done =
            in_step(connection, [&] { return connection.batch(create_history(history_table)); });
        !done) {
        return std::unexpected(statement_failure("error asserting migrations table", done.error()));
    }

    // 3. What the database has recorded.
    auto applied = read_history(connection, history_table);
    if (!applied)
        return std::unexpected(std::move(applied.error()));

    // 4 to 6. Check the history and choose what to apply.
    auto chosen = choose(*embedded, *applied);
    if (!chosen)
        return std::unexpected(std::move(chosen.error()));
    if (chosen->empty())
        return std::vector<MigrationRecord>{};

    // 7. Stamp everything before anything runs.
    std::vector<MigrationRecord> run;
    std::vector<std::string> stamps;
    run.reserve(chosen->size());
    stamps.reserve(chosen->size());
    // The record's time and the stored text come from the same clock reading. Should formatting
    // fail, the fallback is still RFC 3339 text, which read_history needs to accept the row next
    // time.
    for (const MigrationRecord* migration : *chosen) {
        const utc::UtcTime now = utc::utc_now();
        run.push_back(*migration);
        run.back().applied_on = now;
        stamps.push_back(utc::format_rfc3339(now).value_or("1970-01-01T00:00:00Z"));
    }

    // 8 and 9. Apply each migration with its history row, all or nothing.
    for (std::size_t i = 0; i < run.size(); ++i) {
        if (auto done = apply_one(connection, history_table, run[i], stamps[i]); !done) {
            // The loop stops at the first failure. If the third of four fails, i is 2 and the
            // error lists the first two, while the fourth is never tried.
            std::vector<MigrationRecord> committed(run.begin(),
                                                   run.begin() + static_cast<std::ptrdiff_t>(i));
            return std::unexpected(
                statement_failure("error applying update", done.error(), std::move(committed)));
        }
    }
    return run;
}

std::expected<std::vector<MigrationRecord>, MigrationError> run_migrations(Connection& connection) {
    return run_migrations(connection, kEmbeddedMigrations);
}

std::expected<std::vector<MigrationRecord>, MigrationError> pending_migrations(
    Connection& connection, std::span<const EmbeddedMigration> migrations,
    std::string_view history_table) {
    auto embedded = parse_in_order(migrations);
    if (!embedded)
        return std::unexpected(std::move(embedded.error()));
    std::vector<MigrationRecord> applied;
    // Selecting from a history table that does not exist would fail, and creating it would be a
    // write, so its presence is looked up first. A count of 0 leaves `applied` empty, as for a
    // database with no recorded migrations.
    auto tables = connection.query_one(
        "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = ?1",
        [](const Row& row) { return row.int64(0); }, history_table);
    if (!tables)
        return std::unexpected(
            statement_failure("error getting applied migrations", tables.error()));
    if (*tables > 0) {
        auto read = read_history(connection, history_table);
        if (!read)
            return std::unexpected(std::move(read.error()));
        applied = std::move(*read);
    }
    auto chosen = choose(*embedded, applied);
    if (!chosen)
        return std::unexpected(std::move(chosen.error()));
    // `chosen` points into the local `embedded`, so the records are copied out before it goes
    // away. They carry SQL but no applied_on.
    std::vector<MigrationRecord> pending;
    pending.reserve(chosen->size());
    for (const MigrationRecord* migration : *chosen)
        pending.push_back(*migration);
    return pending;
}

std::expected<std::vector<MigrationRecord>, MigrationError> pending_migrations(
    Connection& connection) {
    return pending_migrations(connection, kEmbeddedMigrations);
}

}  // namespace harbrook::db::sqlite
