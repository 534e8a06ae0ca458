// The plain records that the store writes and reads: cards with their notes,
// products and their serial units. Reads hand back copies owned by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// A kind of hardware that is shipped.
struct ProductRow {
    std::string product_id;
    std::string name;
    std::optional<std::string> image_url;
    std::optional<std::string> shopify_product_url;
    std::optional<std::int64_t> github_issue_number;

    friend bool operator==(const ProductRow&, const ProductRow&) = default;
};

// One physical unit of a product, keyed by (serial_id, product_id).
struct SerialUnitRow {
    std::string serial_id;
    std::string product_id;
    std::string state;  // "Available", "Assigned", "Return Created", ...
    std::optional<std::string> assigned_card_id;
    std::optional<std::string> assigned_at;
    std::optional<std::int64_t> github_issue_number;

    friend bool operator==(const SerialUnitRow&, const SerialUnitRow&) = default;
};

}  // namespace harbrook::db::sqlite
