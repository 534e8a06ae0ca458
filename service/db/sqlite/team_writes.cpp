// The team's row writes: one statement each, checked by the actions that
// use them (service/work/team_actions.cpp).
#include "service/db/sqlite/team_writes.hpp"

#include "service/db/sqlite/statement_result.hpp"
#include "service/db/sqlite/unit_rows.hpp"

namespace harbrook::db::sqlite {
namespace {

// Each method runs one prepared statement with its values bound as parameters, and either maps the
// returned rows or reduces the change count to what the caller needs. An action reads a card's
// stamp first and passes its version back to set_card_recipient, which writes only if the card has
// not changed in between. The other updates carry no such check. Units are addressed by serial and
// product together, since one serial may occur under several products.
constexpr std::string_view kSelectStamp =
    "SELECT version, shopify_order_name, recipient_id, product_refs_json FROM cards "
    "WHERE card_id = ?1";
constexpr std::string_view kSetRefs = "UPDATE cards SET product_refs_json = ?2 WHERE card_id = ?1";
// Both columns come from ?2, so they cannot disagree: NULL stores is_unassigned as 1, an id stores
// 0. If two callers both read version 4, the first update raises it to 5 and the second, still
// expecting 4, matches no row.
constexpr std::string_view kSetRecipient =
    "UPDATE cards SET recipient_id = ?2, is_unassigned = (?2 IS NULL) "
    "WHERE card_id = ?1 AND version = ?3";
// RETURNING hands back the new id from the insert itself, so no second query is needed.
constexpr std::string_view kAppendNote =
    "INSERT INTO notes (card_id, note_date, content, author) VALUES (?1, ?2, ?3, ?4) "
    "RETURNING id";
constexpr std::string_view kSelectBySerial =
    "SELECT serial_id, product_id, state, assigned_card_id, assigned_at, github_issue_number "
    "FROM serial_instances WHERE serial_id = ?1 ORDER BY product_id";
constexpr std::string_view kSetHolding =
    "UPDATE serial_instances SET state = ?3, assigned_card_id = ?4, assigned_at = ?5 "
    "WHERE serial_id = ?1 AND product_id = ?2";
// A plain INSERT with no conflict clause, so an existing unit is never overwritten.
constexpr std::string_view kInsertUnit =
    "INSERT INTO serial_instances (serial_id, product_id, state, assigned_card_id, assigned_at, "
    "github_issue_number) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

std::expected<CardStamp, StoreError> map_stamp(const Row& row) {
    ColumnReader read(row);
    CardStamp stamp;
    stamp.version = read.int64(0);
    stamp.shopify_order_name = read.optional_text(1);
    stamp.recipient_id = read.optional_text(2);
    // A NULL column reads as an empty JSON array, the same as the field's default; other text is
    // passed on unparsed.
    stamp.product_refs_json = read.optional_text(3).value_or("[]");
    return read.finish(std::move(stamp));
}

}  // namespace

std::expected<std::optional<CardStamp>, StoreError> TeamWriteRecords::read_card_stamp(
    const std::string& card_id) {
    // A card that does not exist is a normal answer here, an empty optional, and not an error.
    return absent_if_no_row(connection_.query_one(kSelectStamp, map_stamp, card_id));
}

std::expected<void, StoreError> TeamWriteRecords::set_card_refs(const std::string& card_id,
                                                                const std::string& refs_json) {
    // The change count is dropped, so an unknown card_id also succeeds, having written nothing.
    return discard_count(connection_.execute(kSetRefs, card_id, refs_json));
}

std::expected<bool, StoreError> TeamWriteRecords::set_card_recipient(
    const std::string& card_id, const std::optional<std::string>& recipient_id,
    std::int64_t expected_version) {
    auto changed = connection_.execute(kSetRecipient, card_id, recipient_id, expected_version);
    if (!changed)
        return std::unexpected(std::move(changed.error()));
    // False means that no row matched: the version has moved on or there is no such card. The
    // caller can tell which by reading the stamp again.
    return *changed > 0;
}

std::expected<std::int64_t, StoreError> TeamWriteRecords::append_note(const std::string& card_id,
                                                                      const std::string& note_date,
                                                                      const std::string& content,
                                                                      const std::string& author) {
    return connection_.query_one(
        kAppendNote,
        [](const Row& row) {
            ColumnReader read(row);
            return read.finish(read.int64(0));
        },
        card_id, note_date, content, author);
}

std::expected<std::vector<SerialUnitRow>, StoreError> TeamWriteRecords::read_units_by_serial(
    const std::string& serial_id) {
    // An unknown serial gives an empty vector.
    return connection_.query_all(kSelectBySerial, map_unit, serial_id);
}

std::expected<void, StoreError> TeamWriteRecords::set_unit_holding(
    const std::string& serial_id, const std::string& product_id, const std::string& state,
    const std::optional<std::string>& assigned_card_id,
    const std::optional<std::string>& assigned_at) {
    // The serial and product only select the row; state, card and time are all replaced, so the
    // caller must pass even those it wants to keep.
    return discard_count(connection_.execute(kSetHolding, serial_id, product_id, state,
                                             assigned_card_id, assigned_at));
}

std::expected<void, StoreError> TeamWriteRecords::insert_unit(const SerialUnitRow& unit) {
    return discard_count(connection_.execute(kInsertUnit, unit.serial_id, unit.product_id,
                                             unit.state, unit.assigned_card_id, unit.assigned_at,
                                             unit.github_issue_number));
}

}  // namespace harbrook::db::sqlite
