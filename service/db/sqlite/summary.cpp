// Read-only views over a whole store for the operator's program: counts,
// the card list and the schema history.
#include "service/db/sqlite/summary.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "service/db/sqlite/app_migrations.hpp"
#include "service/db/sqlite/edit_kinds.hpp"
#include "service/db/sqlite/migration.hpp"
#include "service/db/sqlite/statement_result.hpp"

namespace harbrook::db::sqlite {
namespace {

// Fixed SELECTs over the store are turned into plain values by small row mappers that read columns
// by position, so a change to a query's column order must be made in its mapper too. The counts
// come from several statements run in one snapshot, while the card list is one statement streamed
// row by row, which list_cards merely collects. Schema history is read as stored, and its
// comparison with the embedded migrations is a separate step in memory that needs no connection.
constexpr std::string_view kCardsByStatus =
    "SELECT shipment_status, COUNT(*) FROM cards GROUP BY shipment_status "
    "ORDER BY shipment_status";
constexpr std::string_view kCountProducts = "SELECT COUNT(*) FROM products";
constexpr std::string_view kUnitsByState =
    "SELECT state, COUNT(*) FROM serial_instances GROUP BY state ORDER BY state";
// A comparison yields 1 or 0 in SQLite, so each SUM counts the rows that pass it. SUM over an
// empty table is NULL, which COALESCE turns into 0. With ?1 = 15, retry counts of 0, 14 and 15
// give 2 active and 1 dormant.
constexpr std::string_view kCountEdits =
    "SELECT COALESCE(SUM(retry_count < ?1), 0), COALESCE(SUM(retry_count >= ?1), 0) "
    "FROM pending_edits";
// The two counts are subqueries rather than joins: joining both tables would pair every name with
// every note, so a card with 2 names and 3 notes would count 6 of each. A card with neither still
// gets its row, with zeros.
constexpr std::string_view kListCards =
    "SELECT c.card_id, c.shopify_order_name, c.recipient_name, c.shipment_status, "
    "c.github_issue_number, "
    "(SELECT COUNT(*) FROM card_product_names p WHERE p.card_id = c.card_id), "
    "(SELECT COUNT(*) FROM notes n WHERE n.card_id = c.card_id) "
    "FROM cards c ORDER BY c.card_id";
constexpr std::string_view kHistoryExists =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1";
// The table is one of the two fixed history names, never outside text.
std::string read_history_sql(std::string_view table) {
    // SQLite cannot bind a table name as a parameter, so it is formatted into the text.
    return fmt::format("SELECT version, name, applied_on, checksum FROM {} ORDER BY version",
                       table);
}

// GROUP BY puts all NULLs in one group, which is kept here with an absent value, so the groups
// still add up to the whole table.
std::expected<CountOf, StoreError> map_count_of(const Row& row) {
    ColumnReader read(row);
    return read.finish(CountOf{read.optional_text(0), read.int64(1)});
}

std::expected<std::int64_t, StoreError> map_single_count(const Row& row) {
    return row.int64(0);
}

}  // namespace

std::string_view to_string(ChecksumState state) {
    switch (state) {
        case ChecksumState::matches:
            return "matches";
        case ChecksumState::differs:
            return "differs";
        case ChecksumState::unknown:
            return "unknown";
    }
    return "unknown";
}

// Works from the recorded rows only: an embedded migration that has no row in `rows` produces no
// entry.
std::vector<SchemaHistoryEntry> compare_with_embedded(const std::vector<SchemaHistoryRow>& rows,
                                                      SchemaList list) {
    std::vector<MigrationRecord> embedded;
    for (const EmbeddedMigration& migration : migrations_of(list)) {
        // The embedded list is fixed and parses; a failure would leave that
        // version unknown, which is what an operator should then see.
        if (auto parsed = parse_migration(migration))
            embedded.push_back(std::move(*parsed));
    }
    std::vector<SchemaHistoryEntry> entries;
    entries.reserve(rows.size());
    for (const SchemaHistoryRow& row : rows) {
        auto same = std::ranges::find(embedded, row.version, &MigrationRecord::version);
        ChecksumState state = ChecksumState::unknown;
        if (same != embedded.end()) {
            // Checksums are compared as text, so "0123" does not equal an embedded 123. An absent
            // checksum equals no string and therefore gives `differs`.
            const bool equal =
                same->name == row.name && row.checksum == std::to_string(same->checksum);
            state = equal ? ChecksumState::matches : ChecksumState::differs;
        }
        entries.push_back(SchemaHistoryEntry{row, state});
    }
    return entries;
}

std::expected<StoreCounts, StoreError> SummaryRecords::read_counts() {
    Connection& connection = connection_;
    // One snapshot for every count, so that they agree with each other.
    return in_snapshot(connection, [&]() -> std::expected<StoreCounts, StoreError> {
        // Filled query by query; the first failure returns its error, so a half-filled value never
        // reaches the caller.
        StoreCounts counts;
        auto statuses = connection.query_all(kCardsByStatus, map_count_of);
        if (!statuses)
            return std::unexpected(std::move(statuses.error()));
        counts.cards_by_status = std::move(*statuses);
        auto products = connection.query_one(kCountProducts, map_single_count);
        if (!products)
            return std::unexpected(std::move(products.error()));
        counts.products = *products;
        auto states = connection.query_all(kUnitsByState, map_count_of);
        if (!states)
            return std::unexpected(std::move(states.error()));
        counts.units_by_state = std::move(*states);
        // The threshold is bound once and used by both sums, so an edit cannot be counted as
        // active and dormant at once.
        auto edits = connection.query_one(
            kCountEdits,
            [](const Row& row) {
                ColumnReader read(row);
                return read.finish(std::pair{read.int64(0), read.int64(1)});
            },
            kDormantRetryCount);
        if (!edits)
            return std::unexpected(std::move(edits.error()));
        counts.active_edits = edits->first;
        counts.dormant_edits = edits->second;
        return counts;
    });
}

std::expected<std::vector<CardListRow>, StoreError> SummaryRecords::list_cards() {
    std::vector<CardListRow> cards;
    // The visitor must copy, because the row it is handed is overwritten by the next one. If the
    // walk fails, the cards gathered so far are dropped and only the error is returned.
    auto listed = visit_card_list([&](const CardListRow& card) { cards.push_back(card); });
    if (!listed)
        return std::unexpected(std::move(listed.error()));
    return cards;
}

std::expected<void, StoreError> SummaryRecords::visit_card_list(
    const std::function<void(const CardListRow&)>& visit) {
    // Every field is assigned for each row, so nothing of the previous card shows through; a NULL
    // column resets its optional.
    CardListRow card;  // one row's buffers, reused for the next
    return connection_.for_each(kListCards, [&](const Row& row) {
        ColumnReader read(row);
        card.card_id = read.text(0);
        card.shopify_order_name = read.optional_text(1);
        card.recipient_name = read.optional_text(2);
        card.shipment_status = read.optional_text(3);
        card.github_issue_number = read.optional_int64(4);
        card.product_count = read.int64(5);
        card.note_count = read.int64(6);
        // The status covers all the column reads above, so a card is visited only when its whole
        // row was read. Returning a failed status ends the walk.
        auto status = read.finish();
        if (status)
            visit(card);
        return status;
    });
}

// Must choose by the same rule as history_table_of, or one list's rows would be compared with the
// other list's migrations.
std::span<const EmbeddedMigration> migrations_of(SchemaList list) {
    if (list == SchemaList::app)
        return kAppMigrations;
    return kEmbeddedMigrations;
}

std::string_view history_table_of(SchemaList list) {
    return list == SchemaList::app ? kAppHistoryTable : kHistoryTable;
}

std::expected<std::vector<SchemaHistoryRow>, StoreError> read_schema_history(Connection& connection,
                                                                             SchemaList list) {
    // Asked first because a SELECT from a missing table is an error in SQLite, whereas a database
    // without this history should read as empty.
    auto tables = connection.query_one(kHistoryExists, map_single_count, history_table_of(list));
    if (!tables)
        return std::unexpected(std::move(tables.error()));
    if (*tables == 0)
        return std::vector<SchemaHistoryRow>{};
    return connection.query_all(read_history_sql(history_table_of(list)), [](const Row& row) {
        ColumnReader read(row);
        return read.finish(SchemaHistoryRow{read.int32(0), read.text(1), read.optional_text(2),
                                            read.optional_text(3)});
    });
}

std::expected<std::vector<SchemaHistoryRow>, StoreError> SummaryRecords::read_schema_history(
    SchemaList list) {
    // The qualification is needed: inside the class the bare name finds this member, which hides
    // the free function.
    return sqlite::read_schema_history(connection_, list);
}

}  // namespace harbrook::db::sqlite
