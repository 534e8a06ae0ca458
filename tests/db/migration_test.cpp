// The schema that the twelve migrations build, the migration runner with its
// history table and refusals, the migration checksum and the RFC 3339 time
// text of the history.
#include "service/db/sqlite/migration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/embedded_migrations.hpp"
#include "service/db/sqlite/siphash.hpp"
#include "service/db/sqlite/store.hpp"
#include "service/utc/rfc3339.hpp"
#include "tests/db/store_fixture.hpp"

namespace harbrook::db::sqlite {
namespace {

using namespace testing_support;
using namespace std::chrono;

std::span<const EmbeddedMigration> first_migrations(std::size_t count) {
    return std::span(kEmbeddedMigrations).first(count);
}

std::vector<std::string> displays(const std::vector<MigrationRecord>& migrations) {
    std::vector<std::string> out;
    for (const MigrationRecord& migration : migrations)
        out.push_back(display(migration));
    return out;
}

std::vector<std::int32_t> versions(const std::vector<MigrationRecord>& migrations) {
    std::vector<std::int32_t> out;
    for (const MigrationRecord& migration : migrations)
        out.push_back(migration.version);
    return out;
}

std::vector<std::int32_t> version_range(std::int32_t first, std::int32_t last) {
    std::vector<std::int32_t> out;
    for (std::int32_t v = first; v <= last; ++v)
        out.push_back(v);
    return out;
}

std::vector<std::string> history_versions(Connection& connection) {
    return texts(connection,
                 "SELECT CAST(version AS TEXT) FROM harbrook_schema_history ORDER BY version");
}

// Everything the database holds as schema, for before/after comparisons.
std::vector<std::string> schema_of(Connection& connection) {
    return texts(connection,
                 "SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master "
                 "ORDER BY name");
}

bool has_column(Connection& connection, std::string_view table, std::string_view column) {
    return integer(connection, "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2", table,
                   column) == 1;
}

std::int64_t seconds_of(sys_days day) {
    return duration_cast<seconds>(day.time_since_epoch()).count();
}

// --- The schema after every migration ---------------------------------------------

struct ColumnInfo {
    std::string name;
    std::string type;
    bool not_null = false;
    std::optional<std::string> default_value;
    int primary_key = 0;  // position within the primary key, 0 when not part of it

    friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};

void PrintTo(const ColumnInfo& c, std::ostream* out) {
    *out << c.name << ' ' << c.type << (c.not_null ? " NOT NULL" : "")
         << (c.default_value ? " DEFAULT " + *c.default_value : "") << " pk=" << c.primary_key;
}

ColumnInfo col(std::string name, std::string type) {
    return {std::move(name), std::move(type), false, std::nullopt, 0};
}
ColumnInfo required(std::string name, std::string type,
                    std::optional<std::string> default_value = std::nullopt) {
    return {std::move(name), std::move(type), true, std::move(default_value), 0};
}
ColumnInfo key(ColumnInfo column, int position = 1) {
    column.primary_key = position;
    return column;
}
ColumnInfo with_default(ColumnInfo column, std::string value) {
    column.default_value = std::move(value);
    return column;
}

struct TableCase {
    std::string name;
    std::vector<ColumnInfo> columns;
    std::vector<std::string> foreign_keys;  // "column -> table(column) ON DELETE action"
};

void PrintTo(const TableCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<ColumnInfo> columns_of(Connection& connection, const std::string& table) {
    return ok(connection.query_all(
                  "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) "
                  "ORDER BY cid",
                  [](const Row& row) {
                      ColumnReader read(row);
                      return read.finish(ColumnInfo{read.text(0), read.text(1), read.flag(2),
                                                    read.optional_text(3), read.int32(4)});
                  },
                  table),
              "table_info");
}

std::vector<std::string> foreign_keys_of(Connection& connection, const std::string& table) {
    auto keys = texts(connection,
                      "SELECT \"from\" || ' -> ' || \"table\" || '(' || \"to\" || ') ON DELETE ' "
                      "|| on_delete FROM pragma_foreign_key_list(?1)",
                      table);
    std::ranges::sort(keys);
    return keys;
}

class SchemaAfterMigrations : public testing::TestWithParam<TableCase> {};

TEST_P(SchemaAfterMigrations, TableHasExactlyTheListedColumnsAndKeys) {
    const TableCase& table = GetParam();
    const SqliteStore store = open_store();
    store.with_connection([&](Connection& connection) {
        EXPECT_EQ(columns_of(connection, table.name), table.columns);
        EXPECT_EQ(foreign_keys_of(connection, table.name), table.foreign_keys);
        return 0;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Store, SchemaAfterMigrations,
    testing::Values(
        TableCase{"recipients",
                  {key(col("recipient_id", "TEXT")), col("github_item_id", "TEXT"),
                   col("shopify_customer_id", "TEXT"), col("discord_username", "TEXT"),
                   col("discord_user_id", "TEXT"), required("version", "INTEGER", "1"),
                   col("purpose", "TEXT"), col("purpose_color", "TEXT"),
                   col("vision_rx_od", "TEXT"), col("vision_rx_os", "TEXT"),
                   col("product_names", "TEXT"), col("product_shopify_urls", "TEXT"),
                   col("avatar_hash", "TEXT"), col("avatar_gh_sha", "TEXT")},
                  {}},
        TableCase{
            "cards",
            {key(col("card_id", "TEXT")), col("recipient_id", "TEXT"),
             col("shopify_order_id", "TEXT"), col("shopify_customer_id", "TEXT"),
             col("recipient_name", "TEXT"), col("email", "TEXT"), col("shipment_status", "TEXT"),
             col("shipment_status_date", "TEXT"), required("partial_data", "INTEGER", "0"),
             required("is_unassigned", "INTEGER", "0"), col("unassigned_customer_name", "TEXT"),
             col("last_updated_at", "INTEGER"),
             with_default(col("product_refs_json", "TEXT"), "'[]'"),
             col("github_issue_number", "INTEGER"), col("shopify_order_name", "TEXT")},
            {"recipient_id -> recipients(recipient_id) ON DELETE NO ACTION"}},
        TableCase{"card_product_names",
                  {key(col("id", "INTEGER")), required("card_id", "TEXT"),
                   required("position", "INTEGER"), required("name", "TEXT")},
                  {"card_id -> cards(card_id) ON DELETE CASCADE"}},
        TableCase{
            "notes",
            {key(col("id", "INTEGER")), required("card_id", "TEXT"), required("note_date", "TEXT"),
             required("content", "TEXT"), col("synced_at", "TEXT"), col("author", "TEXT")},
            {"card_id -> cards(card_id) ON DELETE CASCADE"}},
        TableCase{
            "products",
            {key(col("product_id", "TEXT")), required("name", "TEXT"), col("image_url", "TEXT"),
             col("shopify_product_url", "TEXT"), required("is_serializable", "INTEGER", "0"),
             col("github_issue_id", "TEXT"), col("github_issue_number", "INTEGER")},
            {}},
        TableCase{"serial_instances",
                  {key(required("serial_id", "TEXT"), 1), key(required("product_id", "TEXT"), 2),
                   required("state", "TEXT", "'Created'"), col("assigned_card_id", "TEXT"),
                   col("assigned_at", "TEXT"), col("github_issue_number", "INTEGER")},
                  {"assigned_card_id -> cards(card_id) ON DELETE NO ACTION",
                   "product_id -> products(product_id) ON DELETE NO ACTION"}},
        TableCase{"archive_records",
                  {key(col("card_id", "TEXT")), required("archive_state", "INTEGER", "0"),
                   col("archived_at", "TEXT")},
                  {"card_id -> cards(card_id) ON DELETE NO ACTION"}},
        TableCase{"pending_edits",
                  {key(col("id", "INTEGER")), required("entity_type", "TEXT"),
                   required("entity_id", "TEXT"), required("edit_type", "TEXT"),
                   required("payload", "TEXT"), required("created_at", "TEXT"),
                   required("retry_count", "INTEGER", "0"), col("last_attempted_at", "TEXT")},
                  {}},
        TableCase{"harbrook_schema_history",
                  {key(col("version", "INT4")), col("name", "VARCHAR(255)"),
                   col("applied_on", "VARCHAR(255)"), col("checksum", "VARCHAR(255)")},
                  {}}),
    case_name<TableCase>);

TEST(SchemaAfterMigrations, HoldsExactlyTheEightTablesTheHistoryAndTheSequenceTable) {
    const SqliteStore store = open_store();
    EXPECT_EQ(
        texts(store, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
        (std::vector<std::string>{"archive_records", "card_product_names", "cards",
                                  "harbrook_schema_history", "notes", "pending_edits", "products",
                                  "recipients", "serial_instances", "sqlite_sequence"}));
    // The three surrogate keys count up and are never reused.
    EXPECT_EQ(texts(store,
                    "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                    "sql LIKE '%AUTOINCREMENT%' ORDER BY name"),
              (std::vector<std::string>{"card_product_names", "notes", "pending_edits"}));
}

TEST(SchemaAfterMigrations, AccessPathIndexesExistBesideTheRecordedSchema) {
    const SqliteStore store = open_store();
    EXPECT_EQ(texts(store,
                    "SELECT name || ' ON ' || tbl_name FROM sqlite_master WHERE type = 'index' "
                    "AND sql IS NOT NULL ORDER BY name"),
              (std::vector<std::string>{"harbrook_card_product_names_by_card ON card_product_names",
                                        "harbrook_notes_by_card ON notes",
                                        "harbrook_pending_edits_by_entity ON pending_edits",
                                        "harbrook_pending_edits_by_retry_count ON pending_edits",
                                        "harbrook_units_by_card ON serial_instances",
                                        "harbrook_units_by_product ON serial_instances"}));
    EXPECT_EQ(integer(store, "SELECT COUNT(*) FROM harbrook_schema_history"), 12);
}

// --- The history table --------------------------------------------------------------

TEST(SchemaHistory, RecordsTheTwelveMigrationsWithChecksumsAndStamps) {
    const utc::UtcTime before = utc::utc_now();
    const SqliteStore store = open_store();
    const utc::UtcTime after = utc::utc_now();
    struct HistoryRow {
        std::int64_t version;
        std::string name, applied_on, checksum;
    };
    const auto rows = store.with_connection([](Connection& connection) {
        return ok(connection.query_all(
                      "SELECT version, name, applied_on, checksum FROM harbrook_schema_history "
                      "ORDER BY version",
                      [](const Row& row) {
                          ColumnReader read(row);
                          return read.finish(
                              HistoryRow{read.int64(0), read.text(1), read.text(2), read.text(3)});
                      }),
                  "history");
    });
    const std::vector<std::string> names = {
        "initial_schema",        "add_recipient_columns",  "add_avatar_hash",
        "products_schema_fix",   "card_product_refs",      "card_issue_and_note_sync",
        "serial_state_rename",   "shipment_status_rename", "return_underway_rename",
        "return_created_rename", "add_shopify_order_name", "notes_author"};
    ASSERT_EQ(rows.size(), 12u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const HistoryRow& row = rows[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.version, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(row.name, names[i]);
        ASSERT_FALSE(row.checksum.empty());
        EXPECT_TRUE(std::ranges::all_of(row.checksum, [](char c) { return c >= '0' && c <= '9'; }))
            << row.checksum;
        const EmbeddedMigration& embedded = kEmbeddedMigrations[i];
        EXPECT_EQ(row.checksum, std::to_string(migration_checksum(
                                    names[i], static_cast<std::int32_t>(i + 1), embedded.sql)));
        ASSERT_TRUE(row.applied_on.ends_with('Z')) << row.applied_on;
        const auto stamp = utc::parse_rfc3339(row.applied_on);
        ASSERT_TRUE(stamp) << row.applied_on;
        EXPECT_LE((utc::UtcTime{before.seconds, 0}), *stamp);
        EXPECT_LE(*stamp, after);
        EXPECT_EQ(utc::format_rfc3339(*stamp), row.applied_on) << "the stamp is in canonical form";
    }
}

TEST(RunMigrations, ASecondRunOnTheSameConnectionAppliesNothing) {
    const SqliteStore store = open_store();
    const auto again =
        store.with_connection([](Connection& connection) { return run_migrations(connection); });
    ASSERT_TRUE(again) << diagnostic(again.error());
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(integer(store, "SELECT COUNT(*) FROM harbrook_schema_history"), 12);
}

TEST(RunMigrations, AFreshRunReturnsEveryMigrationInOrderWithItsStamp) {
    Connection connection = open_connection();
    const auto applied = ok(run_migrations(connection), "run");
    EXPECT_EQ(versions(applied), version_range(1, 12));
    for (const MigrationRecord& migration : applied) {
        EXPECT_TRUE(migration.applied_on.has_value()) << display(migration);
        EXPECT_TRUE(migration.sql.has_value()) << display(migration);
    }
    EXPECT_EQ(displays(applied).front(), "V1__initial_schema");
    EXPECT_EQ(displays(applied).back(), "V12__notes_author");
    EXPECT_FALSE(connection.in_transaction());
}

TEST(RunMigrations, AnAppendedMigrationIsAppliedAloneOnTopOfTheTwelve) {
    Connection connection = open_connection();
    ok(run_migrations(connection), "first run");
    std::vector<EmbeddedMigration> extended(kEmbeddedMigrations.begin(), kEmbeddedMigrations.end());
    extended.push_back({"V013__archive_note",
                        "-- a later change\nALTER TABLE archive_records "
                        "ADD COLUMN note TEXT;\n"});
    const auto applied = ok(run_migrations(connection, extended), "second run");
    EXPECT_EQ(displays(applied), std::vector<std::string>{"V13__archive_note"});
    EXPECT_TRUE(has_column(connection, "archive_records", "note"));
    EXPECT_EQ(history_versions(connection).size(), 13u);
}

// --- Refusals: a history that disagrees with the embedded list --------------------

struct HistoryCase {
    std::string name;
    std::size_t first_run;  // migrations applied before tampering
    std::string tamper;     // SQL run on the history afterwards
    std::size_t second_run;
    MigrationErrorKind kind;
    std::string message;
    // What the error carries beside its text: the migration it names and,
    // for a divergent one, this build's migration of that version.
    std::vector<std::string> named;
};

// The migrations an error carries, in display form.
std::vector<std::string> named_by(const MigrationError& error) {
    std::vector<std::string> out;
    for (const auto& migration : {error.migration, error.embedded}) {
        if (migration)
            out.push_back(display(*migration));
    }
    return out;
}

void PrintTo(const HistoryCase& c, std::ostream* out) {
    *out << c.name;
}

class DisagreeingHistory : public testing::TestWithParam<HistoryCase> {};

TEST_P(DisagreeingHistory, StopsTheRunBeforeAnythingIsApplied) {
    const HistoryCase& c = GetParam();
    Connection connection = open_connection();
    ok(run_migrations(connection, first_migrations(c.first_run)), "first run");
    ok(connection.batch(c.tamper), "tamper");
    const auto schema_before = schema_of(connection);
    const auto history_before = history_versions(connection);

    const auto result = run_migrations(connection, first_migrations(c.second_run));
    ASSERT_FALSE(result) << "applied " << testing::PrintToString(displays(*result));
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(named_by(result.error()), c.named);
    EXPECT_TRUE(result.error().applied.empty());
    EXPECT_EQ(schema_of(connection), schema_before);
    EXPECT_EQ(history_versions(connection), history_before);
    EXPECT_FALSE(connection.in_transaction());
}

INSTANTIATE_TEST_SUITE_P(
    RunMigrations, DisagreeingHistory,
    testing::Values(
        HistoryCase{"DivergentChecksum",
                    4,
                    "UPDATE harbrook_schema_history SET checksum = '12345' WHERE version = 3",
                    12,
                    MigrationErrorKind::divergent_version,
                    "applied migration V3__add_avatar_hash is different than filesystem one "
                    "V3__add_avatar_hash",
                    {"V3__add_avatar_hash", "V3__add_avatar_hash"}},
        HistoryCase{"DivergentName",
                    4,
                    "UPDATE harbrook_schema_history SET name = 'avatars' WHERE version = 3",
                    12,
                    MigrationErrorKind::divergent_version,
                    "applied migration V3__avatars is different than filesystem one "
                    "V3__add_avatar_hash",
                    {"V3__avatars", "V3__add_avatar_hash"}},
        HistoryCase{"MissingOlderThanTheNewest",
                    12,
                    "DELETE FROM harbrook_schema_history WHERE version = 5",
                    12,
                    MigrationErrorKind::missing_version,
                    "migration V5__card_product_refs is missing from the filesystem",
                    {"V5__card_product_refs"}},
        HistoryCase{"AppliedButNoLongerEmbedded",
                    12,
                    "SELECT 1",
                    11,
                    MigrationErrorKind::missing_version,
                    "migration V12__notes_author is missing from the filesystem",
                    {"V12__notes_author"}}),
    case_name<HistoryCase>);

struct UnreadableCase {
    std::string name;
    std::string tamper;
};

void PrintTo(const UnreadableCase& c, std::ostream* out) {
    *out << c.name;
}

class UnreadableHistoryRow : public testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableHistoryRow, StopsTheRunWithADatabaseFailure) {
    Connection connection = open_connection();
    ok(run_migrations(connection, first_migrations(4)), "first run");
    ok(connection.batch(GetParam().tamper), "tamper");
    const auto schema_before = schema_of(connection);

    const auto result = run_migrations(connection);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, MigrationErrorKind::database_failure);
    EXPECT_TRUE(result.error().message.starts_with("`error getting applied migrations`"))
        << result.error().message;
    EXPECT_TRUE(result.error().applied.empty());
    EXPECT_EQ(schema_of(connection), schema_before);
    EXPECT_FALSE(has_column(connection, "cards", "product_refs_json"));
    EXPECT_FALSE(connection.in_transaction());
}

INSTANTIATE_TEST_SUITE_P(
    RunMigrations, UnreadableHistoryRow,
    testing::Values(
        UnreadableCase{"GarbageAppliedOn",
                       "UPDATE harbrook_schema_history SET applied_on = 'yesterday' "
                       "WHERE version = 2"},
        UnreadableCase{"AppliedOnWithoutZone",
                       "UPDATE harbrook_schema_history SET applied_on = '2026-04-07T00:00:00' "
                       "WHERE version = 2"},
        UnreadableCase{"NullAppliedOn",
                       "UPDATE harbrook_schema_history SET applied_on = NULL WHERE version = 2"},
        UnreadableCase{"NonNumericChecksum",
                       "UPDATE harbrook_schema_history SET checksum = 'abc' WHERE version = 2"},
        UnreadableCase{"NegativeChecksum",
                       "UPDATE harbrook_schema_history SET checksum = '-5' WHERE version = 2"},
        UnreadableCase{"ChecksumBeyondSixtyFourBits",
                       "UPDATE harbrook_schema_history SET checksum = '18446744073709551616' "
                       "WHERE version = 2"},
        UnreadableCase{"ChecksumWithABlank",
                       "UPDATE harbrook_schema_history SET checksum = ' ' || checksum "
                       "WHERE version = 2"},
        UnreadableCase{"EmptyChecksum",
                       "UPDATE harbrook_schema_history SET checksum = '' WHERE version = 2"},
        UnreadableCase{"VersionBeyondThirtyTwoBits",
                       "INSERT INTO harbrook_schema_history VALUES (4294967296, 'x', "
                       "'2026-04-07T00:00:00Z', '1')"}),
    case_name<UnreadableCase>);

// --- Failures of the database: what the runner was doing, then why -------------------

struct DatabaseFailureCase {
    std::string name;
    std::size_t first_run;  // migrations applied before the fault
    std::string fault;      // SQL run afterwards
    std::string context;
    std::string message;
};

void PrintTo(const DatabaseFailureCase& c, std::ostream* out) {
    *out << c.name;
}

class DatabaseFailure : public testing::TestWithParam<DatabaseFailureCase> {};

TEST_P(DatabaseFailure, NamesTheStepAndTheCause) {
    const DatabaseFailureCase& c = GetParam();
    Connection connection = open_connection();
    ok(run_migrations(connection, first_migrations(c.first_run)), "first run");
    ok(connection.batch(c.fault), "fault");
    const auto result = run_migrations(connection);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, MigrationErrorKind::database_failure);
    EXPECT_EQ(result.error().context, c.context);
    EXPECT_EQ(result.error().message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    RunMigrations, DatabaseFailure,
    testing::Values(
        DatabaseFailureCase{"HistoryTableCannotBeCreated", 0,
                            "DROP TABLE harbrook_schema_history; PRAGMA query_only = 1",
                            "error asserting migrations table",
                            "`error asserting migrations table`, `sqlite failure (code 8, "
                            "extended 8): attempt to write a readonly database`"},
        DatabaseFailureCase{"HistoryTableLacksColumns", 0,
                            "DROP TABLE harbrook_schema_history; CREATE TABLE "
                            "harbrook_schema_history (version INT4 PRIMARY KEY)",
                            "error getting applied migrations",
                            "`error getting applied migrations`, `sqlite failure (code 1, "
                            "extended 1): no such column: name`"},
        DatabaseFailureCase{"HistoryRowUnreadable", 4,
                            "UPDATE harbrook_schema_history SET applied_on = 'yesterday' "
                            "WHERE version = 2",
                            "error getting applied migrations",
                            "`error getting applied migrations`, `history row for version 2 has "
                            "an unreadable applied_on: not RFC 3339 date-time text`"},
        DatabaseFailureCase{"UpdateFails", 2,
                            "CREATE TEMP TRIGGER refuse_v5 BEFORE INSERT ON "
                            "harbrook_schema_history WHEN NEW.version = 5 "
                            "BEGIN SELECT RAISE(ABORT, 'boom'); END;",
                            "error applying update",
                            "`error applying update`, `sqlite failure (code 19, extended 1811): "
                            "boom`"}),
    case_name<DatabaseFailureCase>);

// Stamps another program may have written: valid RFC 3339 that the runner
// itself never writes. The database opens and the rows keep their text.
TEST(RunMigrations, ReadsLeapSecondsAndLongFractionsInTheHistory) {
    Connection connection = open_connection();
    ok(run_migrations(connection, first_migrations(4)), "first run");
    ok(connection.batch("UPDATE harbrook_schema_history SET applied_on = "
                        "'2016-12-31T23:59:60.5Z' WHERE version = 2;"
                        "UPDATE harbrook_schema_history SET applied_on = "
                        "'2026-04-07T10:00:00.123456789012+02:00' WHERE version = 3"),
       "tamper");

    const auto applied = run_migrations(connection);
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(applied->size(), kEmbeddedMigrations.size() - 4);
    EXPECT_EQ(texts(connection,
                    "SELECT applied_on FROM harbrook_schema_history WHERE version IN (2, 3) "
                    "ORDER BY version"),
              (std::vector<std::string>{"2016-12-31T23:59:60.5Z",
                                        "2026-04-07T10:00:00.123456789012+02:00"}));
}

TEST(RunMigrations, RefusesAMigrationListedTwice) {
    Connection connection = open_connection();
    const std::vector<EmbeddedMigration> list = {kEmbeddedMigrations[0], kEmbeddedMigrations[1],
                                                 kEmbeddedMigrations[0]};
    const auto result = run_migrations(connection, list);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, MigrationErrorKind::repeated_version);
    EXPECT_EQ(result.error().message,
              "migration V1__initial_schema is repeated, migration versions must be unique");
    EXPECT_EQ(named_by(result.error()), std::vector<std::string>{"V1__initial_schema"});
    EXPECT_TRUE(result.error().applied.empty());
    EXPECT_EQ(texts(connection, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"),
              std::vector<std::string>{"harbrook_schema_history"});
    EXPECT_EQ(integer(connection, "SELECT COUNT(*) FROM harbrook_schema_history"), 0);
}

// --- Migration names -----------------------------------------------------------------

struct NameCase {
    std::string name;
    std::string text;
    std::expected<std::string, MigrationErrorKind> expected;  // the display form
};

void PrintTo(const NameCase& c, std::ostream* out) {
    *out << c.name;
}

std::string message_of(MigrationErrorKind kind) {
    return kind == MigrationErrorKind::invalid_name
               ? "migration name must be in the format V{number}__{name}"
               : "migration version must be a valid integer";
}

class MigrationNameParsing : public testing::TestWithParam<NameCase> {};

TEST_P(MigrationNameParsing, ReadsPrefixVersionAndNameOrRefuses) {
    const NameCase& c = GetParam();
    const auto parsed = parse_migration(EmbeddedMigration{c.text, "SELECT 1;"});
    if (c.expected) {
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(display(*parsed), *c.expected);
    } else {
        ASSERT_FALSE(parsed) << display(*parsed);
        EXPECT_EQ(parsed.error().kind, c.expected.error());
        EXPECT_EQ(parsed.error().message, message_of(c.expected.error()));
    }
}

using Refused = std::unexpected<MigrationErrorKind>;
constexpr auto kInvalidName = MigrationErrorKind::invalid_name;
constexpr auto kInvalidVersion = MigrationErrorKind::invalid_version;

INSTANTIATE_TEST_SUITE_P(
    Migration, MigrationNameParsing,
    testing::Values(
        NameCase{"LeadingZeros", "V001__initial_schema", "V1__initial_schema"},
        NameCase{"Unversioned", "U7__seed", "U7__seed"},
        NameCase{"LargestVersion", "V2147483647__max", "V2147483647__max"},
        NameCase{"TextAfterTheWordRunIsIgnored", "V2__name-with-dash", "V2__name"},
        NameCase{"UnicodeWordCharacters", "V3__café_ünïcode", "V3__café_ünïcode"},
        NameCase{"BarIsNoPrefix", "|1__x", Refused(kInvalidName)},
        NameCase{"UnknownPrefix", "X1__x", Refused(kInvalidName)},
        NameCase{"LowerCasePrefix", "v1__x", Refused(kInvalidName)},
        NameCase{"NoVersion", "V__x", Refused(kInvalidName)},
        NameCase{"SingleUnderscore", "V1_x", Refused(kInvalidName)},
        NameCase{"NoName", "V1__", Refused(kInvalidName)},
        NameCase{"NameStartsWithPunctuation", "V1__-x", Refused(kInvalidName)},
        NameCase{"DotWithoutFraction", "V1.__x", Refused(kInvalidName)},
        NameCase{"Empty", "", Refused(kInvalidName)},
        NameCase{"LeadingBlank", " V1__x", Refused(kInvalidName)},
        NameCase{"DottedVersion", "V1.5__x", Refused(kInvalidVersion)},
        NameCase{"VersionBeyondThirtyTwoBits", "V99999999999__x", Refused(kInvalidVersion)},
        NameCase{"VersionJustBeyondThirtyTwoBits", "V2147483648__x", Refused(kInvalidVersion)},
        NameCase{"DigitsBeyondAscii", "V\u0661__x", Refused(kInvalidVersion)}),
    case_name<NameCase>);

TEST(RunMigrations, RefusesAMalformedNameBeforeApplyingAnything) {
    Connection connection = open_connection();
    const std::vector<EmbeddedMigration> list = {kEmbeddedMigrations[0],
                                                 {"V1.5__half", "CREATE TABLE half (x);"}};
    const auto result = run_migrations(connection, list);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, MigrationErrorKind::invalid_version);
    EXPECT_EQ(texts(connection,
                    "SELECT name FROM sqlite_master WHERE name NOT IN ('harbrook_schema_history')"),
              std::vector<std::string>{});
}

// --- Each migration commits together with its history row -------------------------------

TEST(RunMigrations, AFailedHistoryRowRollsBackItsMigration) {
    Connection connection = open_connection();
    ok(run_migrations(connection, first_migrations(2)), "first two");
    ok(connection.batch("CREATE TEMP TRIGGER refuse_v5 BEFORE INSERT ON harbrook_schema_history "
                        "WHEN NEW.version = 5 BEGIN SELECT RAISE(ABORT, 'boom'); END;"),
       "trigger");

    const auto failed = run_migrations(connection);
    ASSERT_FALSE(failed);
    const MigrationError& error = failed.error();
    EXPECT_EQ(error.kind, MigrationErrorKind::database_failure);
    EXPECT_TRUE(error.message.starts_with("`error applying update`")) << error.message;
    EXPECT_NE(error.message.find("boom"), std::string::npos) << error.message;
    ASSERT_TRUE(error.cause.has_value());
    EXPECT_EQ(error.cause->kind, StoreErrorKind::sqlite_failure);
    EXPECT_EQ(error.cause->message, "boom");
    EXPECT_EQ(displays(error.applied),
              (std::vector<std::string>{"V3__add_avatar_hash", "V4__products_schema_fix"}));
    EXPECT_FALSE(has_column(connection, "cards", "product_refs_json"))
        << "V5's change stayed without its history row";
    EXPECT_TRUE(has_column(connection, "products", "github_issue_number"));
    EXPECT_EQ(history_versions(connection), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_FALSE(connection.in_transaction());

    ok(connection.batch("DROP TRIGGER refuse_v5;"), "drop trigger");
    const auto resumed = ok(run_migrations(connection), "rerun");
    EXPECT_EQ(versions(resumed), version_range(5, 12));
    EXPECT_TRUE(has_column(connection, "cards", "product_refs_json"));
    EXPECT_EQ(history_versions(connection).size(), 12u);
}

TEST(RunMigrations, AFailingStatementRollsBackTheWholeMigration) {
    Connection connection = open_connection();
    const std::vector<EmbeddedMigration> list = {
        {"V1__first", "CREATE TABLE first (x);"},
        {"V2__half_done",
         "-- fails on its second statement\n"
         "CREATE TABLE second (x);\nINSERT INTO nowhere VALUES (1);\n"},
        {"V3__after", "CREATE TABLE third (x);"}};
    const auto failed = run_migrations(connection, list);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, MigrationErrorKind::database_failure);
    EXPECT_TRUE(failed.error().message.starts_with("`error applying update`"))
        << failed.error().message;
    EXPECT_EQ(displays(failed.error().applied), std::vector<std::string>{"V1__first"});
    EXPECT_EQ(
        texts(connection, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
        (std::vector<std::string>{"first", "harbrook_schema_history"}));
    EXPECT_EQ(history_versions(connection), std::vector<std::string>{"1"});
}

// --- Data renames applied to rows that existed before them ------------------------------

TEST(RunMigrations, RenamesOldStatusesAndStatesOfExistingRows) {
    Connection connection = open_connection();
    ok(run_migrations(connection, first_migrations(4)), "up to V004");
    ok(connection.batch(R"sql(
        INSERT INTO products (product_id, name) VALUES ('P', 'Product');
        INSERT INTO serial_instances (serial_id, product_id, state) VALUES
            ('created', 'P', 'Created'),
            ('return-initiated', 'P', 'Return Initiated'),
            ('return-in-transit', 'P', 'Return In Transit'),
            ('assigned', 'P', 'Assigned'),
            ('lower-case', 'P', 'created');
        INSERT INTO serial_instances (serial_id, product_id) VALUES ('defaulted', 'P');
        INSERT INTO cards (card_id, shipment_status) VALUES
            ('not-shipped', 'Not Shipped'),
            ('unfulfilled', 'Unfulfilled'),
            ('label-created', 'Label Created'),
            ('shipped', 'Shipped'),
            ('return-initiated', 'Return Initiated'),
            ('return-in-transit', 'Return In Transit'),
            ('delivered', 'Delivered'),
            ('lower-case', 'shipped'),
            ('no-status', NULL);
    )sql"),
       "old rows");
    ok(run_migrations(connection), "the rest");

    struct Expect {
        std::string id;
        std::string value;
    };
    const std::vector<Expect> units = {{"assigned", "Assigned"},
                                       {"created", "Available"},
                                       {"defaulted", "Available"},
                                       {"lower-case", "created"},
                                       {"return-in-transit", "Return Underway"},
                                       {"return-initiated", "Return Created"}};
    const auto unit_states = texts(
        connection, "SELECT serial_id || '=' || state FROM serial_instances ORDER BY serial_id");
    ASSERT_EQ(unit_states.size(), units.size());
    for (std::size_t i = 0; i < units.size(); ++i)
        EXPECT_EQ(unit_states[i], units[i].id + "=" + units[i].value);

    const std::vector<Expect> cards = {{"delivered", "Delivered"},
                                       {"label-created", "Packing"},
                                       {"lower-case", "shipped"},
                                       {"no-status", "<null>"},
                                       {"not-shipped", "Preparing"},
                                       {"return-in-transit", "Return Underway"},
                                       {"return-initiated", "Return Underway"},
                                       {"shipped", "Packing"},
                                       {"unfulfilled", "Preparing"}};
    const auto card_statuses = texts(
        connection,
        "SELECT card_id || '=' || COALESCE(shipment_status, '<null>') FROM cards ORDER BY card_id");
    ASSERT_EQ(card_statuses.size(), cards.size());
    for (std::size_t i = 0; i < cards.size(); ++i)
        EXPECT_EQ(card_statuses[i], cards[i].id + "=" + cards[i].value);

    // Rows that existed before V005 take the column's default.
    EXPECT_EQ(texts(connection, "SELECT DISTINCT product_refs_json FROM cards"),
              std::vector<std::string>{"[]"});
}

// --- The checksum ------------------------------------------------------------------------

TEST(MigrationChecksum, MatchesTheWorkedExample) {
    EXPECT_EQ(migration_checksum("abc", 1, "abc"), 1033195595279406474ULL);
    // Only the name part after "__" and the numeric version enter the checksum.
    EXPECT_EQ(ok(parse_migration({"V1__abc", "abc"}), "parse").checksum, 1033195595279406474ULL);
    EXPECT_EQ(ok(parse_migration({"V0001__abc.sql", "abc"}), "parse").checksum,
              1033195595279406474ULL);
    EXPECT_NE(migration_checksum("abc", 2, "abc"), 1033195595279406474ULL);
    EXPECT_NE(migration_checksum("abc", 1, "abc "), 1033195595279406474ULL);
    // The 0xFF separator keeps name and SQL apart.
    EXPECT_NE(migration_checksum("ab", 1, "cabc"), migration_checksum("abc", 1, "abc"));
}

TEST(SipHasher13, HashIsIndependentOfHowTheInputIsSplit) {
    std::string input;
    for (int i = 0; i < 70; ++i)
        input.push_back(static_cast<char>(i * 37 + 11));
    for (std::size_t length : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                               std::size_t{16}, std::size_t{70}}) {
        const std::string_view message = std::string_view(input).substr(0, length);
        SipHasher13 whole;
        whole.write(message);
        const std::uint64_t expected = whole.finish();
        EXPECT_EQ(whole.finish(), expected) << "finish leaves the hasher unchanged";

        SipHasher13 bytes;
        for (char c : message)
            bytes.write_byte(static_cast<std::uint8_t>(c));
        EXPECT_EQ(bytes.finish(), expected) << "byte by byte, length " << length;

        for (std::size_t a = 0; a <= length; ++a) {
            for (std::size_t b = a; b <= length; b += 3) {
                SipHasher13 split;
                split.write(message.substr(0, a));
                (void)split.finish();
                split.write(message.substr(a, b - a));
                split.write(message.substr(b));
                EXPECT_EQ(split.finish(), expected)
                    << "length " << length << " split at " << a << " and " << b;
            }
        }
    }
    SipHasher13 keyed(1, 2);
    keyed.write(input);
    SipHasher13 unkeyed;
    unkeyed.write(input);
    EXPECT_NE(keyed.finish(), unkeyed.finish());
}

// --- RFC 3339 -------------------------------------------------------------------------

struct FormatCase {
    std::string name;
    utc::UtcTime time;
    std::optional<std::string> text;
};

void PrintTo(const FormatCase& c, std::ostream* out) {
    *out << c.name;
}

class Rfc3339Format : public testing::TestWithParam<FormatCase> {};

TEST_P(Rfc3339Format, WritesUtcTextAndReadsItBack) {
    const FormatCase& c = GetParam();
    EXPECT_EQ(utc::format_rfc3339(c.time), c.text);
    if (c.text) {
        EXPECT_EQ(utc::parse_rfc3339(*c.text), c.time);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rfc3339, Rfc3339Format,
    testing::Values(
        FormatCase{"Epoch", {0, 0}, "1970-01-01T00:00:00Z"},
        FormatCase{"HalfSecond", {0, 500'000'000}, "1970-01-01T00:00:00.5Z"},
        FormatCase{"TrailingZerosTrimmed", {0, 120'000'000}, "1970-01-01T00:00:00.12Z"},
        FormatCase{"OneNanosecond", {0, 1}, "1970-01-01T00:00:00.000000001Z"},
        FormatCase{"AllNineDigits", {59, 999'999'999}, "1970-01-01T00:00:59.999999999Z"},
        FormatCase{"BeforeTheEpoch", {-1, 0}, "1969-12-31T23:59:59Z"},
        FormatCase{"LeapDay",
                   {seconds_of(sys_days{2000y / February / 29}) + 3661, 0},
                   "2000-02-29T01:01:01Z"},
        FormatCase{"LastInstantOfYear9999",
                   {seconds_of(sys_days{year{10000} / January / 1}) - 1, 999'999'999},
                   "9999-12-31T23:59:59.999999999Z"},
        FormatCase{"FirstInstantOfYear0",
                   {seconds_of(sys_days{year{0} / January / 1}), 0},
                   "0000-01-01T00:00:00Z"},
        FormatCase{"Year10000IsNotWritable",
                   {seconds_of(sys_days{year{10000} / January / 1}), 0},
                   std::nullopt},
        FormatCase{"BeforeYear0IsNotWritable",
                   {seconds_of(sys_days{year{0} / January / 1}) - 1, 0},
                   std::nullopt},
        FormatCase{"NanosecondsBeyondASecond", {0, 1'000'000'000}, std::nullopt},
        FormatCase{"SmallestInstant", {std::numeric_limits<std::int64_t>::min(), 0}, std::nullopt},
        FormatCase{"LargestInstant", {std::numeric_limits<std::int64_t>::max(), 0}, std::nullopt}),
    case_name<FormatCase>);

struct ParseCase {
    std::string name;
    std::string text;
    std::optional<utc::UtcTime> time;
};

void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << c.name;
}

class Rfc3339Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Rfc3339Parse, ReadsStrictlyOrRefuses) {
    EXPECT_EQ(utc::parse_rfc3339(GetParam().text), GetParam().time);
}

const std::int64_t kLeapDay2024 = seconds_of(sys_days{2024y / February / 29});
const utc::UtcTime kLastNanosecondOf2016{seconds_of(sys_days{2017y / January / 1}) - 1,
                                         999'999'999};

INSTANTIATE_TEST_SUITE_P(
    Rfc3339, Rfc3339Parse,
    testing::Values(
        ParseCase{"LowerCaseSeparatorAndZone", "1970-01-01t00:00:01z", utc::UtcTime{1, 0}},
        ParseCase{"PositiveOffsetFolded", "1970-01-01T01:30:00+01:30", utc::UtcTime{0, 0}},
        ParseCase{"NegativeOffsetFolded", "1969-12-31T19:00:00-05:00", utc::UtcTime{0, 0}},
        ParseCase{"NegativeZeroOffset", "1970-01-01T00:00:00-00:00", utc::UtcTime{0, 0}},
        ParseCase{"OffsetCrossesADay", "2024-03-01T00:30:00+01:00",
                  utc::UtcTime{kLeapDay2024 + 23 * 3600 + 30 * 60, 0}},
        ParseCase{"OneFractionDigit", "1970-01-01T00:00:00.5Z", utc::UtcTime{0, 500'000'000}},
        ParseCase{"NineFractionDigits", "1970-01-01T00:00:00.123456789Z",
                  utc::UtcTime{0, 123'456'789}},
        ParseCase{"LeapDayOfALeapYear", "2024-02-29T00:00:00Z", utc::UtcTime{kLeapDay2024, 0}},
        ParseCase{"Empty", "", std::nullopt},
        ParseCase{"LeadingBlank", " 1970-01-01T00:00:00Z", std::nullopt},
        ParseCase{"TrailingBlank", "1970-01-01T00:00:00Z ", std::nullopt},
        ParseCase{"TrailingNewline", "1970-01-01T00:00:00Z\n", std::nullopt},
        ParseCase{"MissingZone", "1970-01-01T00:00:00", std::nullopt},
        ParseCase{"SpaceSeparator", "1970-01-01 00:00:00Z", std::nullopt},
        // Digits past the ninth are dropped, not rounded.
        ParseCase{"TenFractionDigits", "1970-01-01T00:00:00.0000000001Z", utc::UtcTime{0, 0}},
        ParseCase{"ManyFractionDigits", "1970-01-01T00:00:00.12345678999999999999Z",
                  utc::UtcTime{0, 123'456'789}},
        // A leap second reads as the last nanosecond of the second before
        // it, whatever its fraction and offset.
        ParseCase{"LeapSecond", "2016-12-31T23:59:60Z", kLastNanosecondOf2016},
        ParseCase{"LeapSecondWithFraction", "2016-12-31T23:59:60.5Z", kLastNanosecondOf2016},
        ParseCase{"LeapSecondEastOfUtc", "2017-01-01T08:59:60+09:00", kLastNanosecondOf2016},
        ParseCase{"LeapSecondWestOfUtc", "2016-12-31T18:29:60.25-05:30", kLastNanosecondOf2016},
        ParseCase{"LeapSecondAtTheEndOfJune", "2015-06-30T23:59:60Z",
                  utc::UtcTime{seconds_of(sys_days{2015y / July / 1}) - 1, 999'999'999}},
        ParseCase{"LeapSecondInsideADay", "2016-12-31T12:00:60Z", std::nullopt},
        ParseCase{"LeapSecondBeforeTheLastDay", "2016-12-30T23:59:60Z", std::nullopt},
        ParseCase{"LeapSecondAtLocalMidnightOnly", "2016-12-31T23:59:60+01:00", std::nullopt},
        ParseCase{"Second61", "2016-12-31T23:59:61Z", std::nullopt},
        ParseCase{"EmptyFraction", "1970-01-01T00:00:00.Z", std::nullopt},
        ParseCase{"MonthThirteen", "2024-13-01T00:00:00Z", std::nullopt},
        ParseCase{"MonthZero", "2024-00-01T00:00:00Z", std::nullopt},
        ParseCase{"DayZero", "2024-01-00T00:00:00Z", std::nullopt},
        ParseCase{"February30", "2024-02-30T00:00:00Z", std::nullopt},
        ParseCase{"LeapDayOfACommonYear", "2023-02-29T00:00:00Z", std::nullopt},
        ParseCase{"LeapDayOfACentury", "1900-02-29T00:00:00Z", std::nullopt},
        ParseCase{"April31", "2024-04-31T00:00:00Z", std::nullopt},
        ParseCase{"Hour24", "2024-01-01T24:00:00Z", std::nullopt},
        ParseCase{"Minute60", "2024-01-01T00:60:00Z", std::nullopt},
        ParseCase{"OffsetWithoutColon", "1970-01-01T00:00:00+0100", std::nullopt},
        ParseCase{"OffsetHour24", "1970-01-01T00:00:00+24:00", std::nullopt},
        ParseCase{"TwoDigitYear", "70-01-01T00:00:00Z", std::nullopt},
        ParseCase{"OneDigitMonth", "1970-1-01T00:00:00Z", std::nullopt},
        ParseCase{"SignedYear", "+1970-01-01T00:00:00Z", std::nullopt}),
    case_name<ParseCase>);

}  // namespace
}  // namespace harbrook::db::sqlite
