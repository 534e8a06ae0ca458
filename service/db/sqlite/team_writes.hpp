// The row-level writes behind the team's actions (service/work/): a card's
// version, unit refs and recipient, a note appended with its author, units
// read and written by (serial, product). Each is one statement; the checks
// that make an action valid, and the edits it queues, are the action's.
// TeamWriteRecords is run through Records (records.hpp) under the store's
// lock or inside its batch.
//
// cards.version lives in the app's schema (V007, app_migrations.hpp): a
// trigger raises it on every update of a card row, whoever writes it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/error.hpp"
#include "service/db/sqlite/products.hpp"

namespace harbrook::db::sqlite {

// What the team's actions read of a card besides CardRow.
struct CardStamp {
    std::int64_t version = 1;
    std::optional<std::string> shopify_order_name;
    std::optional<std::string> recipient_id;
    std::string product_refs_json = "[]";

    friend bool operator==(const CardStamp&, const CardStamp&) = default;
};

class TeamWriteRecords {
  public:
    // The card's version and the fields the actions change; absent when
    // there is no such card.
    [[nodiscard]] std::expected<std::optional<CardStamp>, StoreError> read_card_stamp(
        const std::string& card_id);
    // Sets the card's product_refs_json as given (the trigger raises its
    // version).
    [[nodiscard]] std::expected<void, StoreError> set_card_refs(const std::string& card_id,
                                                                const std::string& refs_json);
    // Sets the card's recipient (absent unlinks) and is_unassigned with it,
    // when the card's version is `expected_version`; whether it did.
    [[nodiscard]] std::expected<bool, StoreError> set_card_recipient(
        const std::string& card_id, const std::optional<std::string>& recipient_id,
        std::int64_t expected_version);
    // Appends a note (synced_at NULL, so the flusher posts it); its row id.
    [[nodiscard]] std::expected<std::int64_t, StoreError> append_note(const std::string& card_id,
                                                                      const std::string& note_date,
                                                                      const std::string& content,
                                                                      const std::string& author);
    // Every unit with that serial, ordered by product_id.
    [[nodiscard]] std::expected<std::vector<SerialUnitRow>, StoreError> read_units_by_serial(
        const std::string& serial_id);
    // Sets state, card and time of the one unit (serial_id, product_id);
    // absent card and time clear them.
    [[nodiscard]] std::expected<void, StoreError> set_unit_holding(
        const std::string& serial_id, const std::string& product_id, const std::string& state,
        const std::optional<std::string>& assigned_card_id,
        const std::optional<std::string>& assigned_at);
    // Inserts a new unit; a stored (serial_id, product_id) fails
    // (sqlite_failure, constraint).
    [[nodiscard]] std::expected<void, StoreError> insert_unit(const SerialUnitRow& unit);

  protected:
    explicit TeamWriteRecords(Connection& connection) : connection_(connection) {}

  private:
    Connection& connection_;
};

}  // namespace harbrook::db::sqlite
