// The read-only views that an operator's program shows of a store: counts
// over the whole file, one line per card, and the schema history compared
// with the migrations this build embeds. Plain values; SummaryRecords holds
// the reads, run through Records (records.hpp) under the store's lock; the
// comparison is a pure function, safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/embedded_migrations.hpp"
#include "service/db/sqlite/error.hpp"

namespace harbrook::db::sqlite {

// How many records share one value (a shipment status, a unit state).
struct CountOf {
    std::optional<std::string> value;  // absent: the column is NULL
    std::int64_t count = 0;

    friend bool operator==(const CountOf&, const CountOf&) = default;
};

struct StoreCounts {
    std::vector<CountOf> cards_by_status;  // ordered by status, NULL first
    std::int64_t products = 0;
    std::vector<CountOf> units_by_state;  // ordered by state
    std::int64_t active_edits = 0;        // retry_count below 15
    std::int64_t dormant_edits = 0;

    friend bool operator==(const StoreCounts&, const StoreCounts&) = default;
};

// One card as a list shows it.
struct CardListRow {
    std::string card_id;
    std::optional<std::string> shopify_order_name;
    std::optional<std::string> recipient_name;
    std::optional<std::string> shipment_status;
    std::optional<std::int64_t> github_issue_number;
    std::int64_t product_count = 0;
    std::int64_t note_count = 0;

    friend bool operator==(const CardListRow&, const CardListRow&) = default;
};

// A row of the schema history table as stored, texts unparsed.
struct SchemaHistoryRow {
    std::int32_t version = 0;
    std::string name;
    std::optional<std::string> applied_on;
    std::optional<std::string> checksum;

    friend bool operator==(const SchemaHistoryRow&, const SchemaHistoryRow&) = default;
};

// How a recorded migration stands against this build's embedded list.
enum class ChecksumState {
    matches,  // the same version, name and checksum are embedded
    differs,  // the version is embedded with another name or checksum
    unknown,  // this build embeds no migration of that version
};

struct SchemaHistoryEntry {
    SchemaHistoryRow row;
    ChecksumState state = ChecksumState::unknown;

    friend bool operator==(const SchemaHistoryEntry&, const SchemaHistoryEntry&) = default;
};

// "matches", "differs", "unknown".
[[nodiscard]] std::string_view to_string(ChecksumState state);

// The two ordered migration lists of a file: the core's twelve and the
// app's own (app_migrations.hpp), each with its history table.
enum class SchemaList { core, app };
[[nodiscard]] std::span<const EmbeddedMigration> migrations_of(SchemaList list);
[[nodiscard]] std::string_view history_table_of(SchemaList list);

// The schema history rows of `list` as stored, ordered by version; empty
// when the database has no such history table. Over a bare connection, for files that no
// store may open because their history is not this build's; the caller
// serialises use of the connection.
[[nodiscard]] std::expected<std::vector<SchemaHistoryRow>, StoreError> read_schema_history(
    Connection& connection, SchemaList list = SchemaList::core);

// Each row with its state against the embedded migrations, in row order. A
// checksum that is not the decimal text of the embedded one differs.
[[nodiscard]] std::vector<SchemaHistoryEntry> compare_with_embedded(
    const std::vector<SchemaHistoryRow>& rows, SchemaList list = SchemaList::core);

// Reads only; each returns its result or the StoreError of the first
// statement that failed.
class SummaryRecords {
  public:
    // Cards by shipment status, the number of products, units by state, and
    // the active and dormant edits, from one snapshot.
    [[nodiscard]] std::expected<StoreCounts, StoreError> read_counts();
    // One row per card, ordered by card_id.
    [[nodiscard]] std::expected<std::vector<CardListRow>, StoreError> list_cards();
    // The same rows handed to `visit` one at a time and kept by no one, so
    // memory stays flat in the number of cards. `visit` must not throw; the
    // walk stops at the first failed read, and rows already visited stay
    // visited.
    [[nodiscard]] std::expected<void, StoreError> visit_card_list(
        const std::function<void(const CardListRow&)>& visit);
    // The schema history rows of `list` as stored (see the free function).
    [[nodiscard]] std::expected<std::vector<SchemaHistoryRow>, StoreError> read_schema_history(
        SchemaList list);

  protected:
    explicit SummaryRecords(Connection& connection) : connection_(connection) {}

  private:
    Connection& connection_;
};

}  // namespace harbrook::db::sqlite
