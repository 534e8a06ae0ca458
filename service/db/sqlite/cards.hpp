// Cards: one Shopify order as the service tracks it, with its product names
// and notes. The rows are plain values (reads hand back copies owned by the
// caller); CardRecords holds the operations on them, run through Records
// (records.hpp) under the store's lock or inside its batch.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/error.hpp"

namespace harbrook::db::sqlite {

// A note on a card. The store knows a card's note by (note_date, content).
struct CardNoteRow {
    std::string note_date;
    std::string content;
    std::optional<std::string> author;  // read back, never written by the store

    friend bool operator==(const CardNoteRow&, const CardNoteRow&) = default;
};

// One Shopify order as the service tracks it.
struct CardRow {
    std::string card_id;
    std::optional<std::string> recipient_id;  // must name a stored recipient
    std::optional<std::string> shopify_order_id;
    std::optional<std::string> shopify_order_name;
    std::optional<std::string> shopify_customer_id;
    std::optional<std::string> recipient_name;
    std::optional<std::string> email;
    std::optional<std::string> shipment_status;
    std::optional<std::string> shipment_status_date;
    bool partial_data = false;
    bool is_unassigned = false;
    std::optional<std::string> unassigned_customer_name;
    std::optional<std::int64_t> last_updated_at;
    // JSON array of {"product_id","serial_id"} objects, kept byte for byte.
    std::string product_refs_json = "[]";
    // Read back; written only by set_card_issue_number.
    std::optional<std::int64_t> github_issue_number;
    std::vector<std::string> product_names;  // in list order
    std::vector<CardNoteRow> notes;          // read back newest first

    friend bool operator==(const CardRow&, const CardRow&) = default;
};

// The card operations. A write of several statements runs in a savepoint:
// it completes or leaves the database as it was. A read of several queries
// reads one snapshot (inside a batch, the batch's transaction).
class CardRecords {
  public:
    // Saves a card with its product names and notes. The card row is updated
    // in place (its issue number is kept; the record's is ignored); product
    // names are rewritten in list order; notes are diffed by (note_date,
    // content), so an unchanged note keeps its row, author and sync time.
    [[nodiscard]] std::expected<void, StoreError> upsert_card(const CardRow& card);
    // Every card ordered by card_id, each with its product names (by
    // position) and notes (newest first).
    [[nodiscard]] std::expected<std::vector<CardRow>, StoreError> read_all_cards();
    // One card by its key, built by the same code as read_all_cards builds
    // each card; absent when there is no such card. Reads that card's rows
    // only, so another card's damaged row cannot fail it.
    [[nodiscard]] std::expected<std::optional<CardRow>, StoreError> load_card(
        const std::string& card_id);
    // The card whose shopify_order_id is `order_id` (the one with the least
    // card_id if several claim it), read as load_card reads it; absent when
    // none does.
    [[nodiscard]] std::expected<std::optional<CardRow>, StoreError> find_card_by_shopify_order_id(
        const std::string& order_id);
    // Sets the card's GitHub issue number; no such card changes nothing.
    [[nodiscard]] std::expected<void, StoreError> set_card_issue_number(const std::string& card_id,
                                                                        std::int64_t number);
    // The card's issue number; absent when the card or its number is absent.
    [[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> read_card_issue_number(
        const std::string& card_id);

  protected:
    explicit CardRecords(Connection& connection) : connection_(connection) {}

  private:
    Connection& connection_;
};

}  // namespace harbrook::db::sqlite
