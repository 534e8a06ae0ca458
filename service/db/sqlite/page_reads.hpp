// The reads behind the web app's recipient and product pages: what a
// recipient is sent and holds, and how a product's units stand. Each read is
// one statement over the connection (the caller holds the store's lock);
// rows are plain values owned by the caller. The recipient reads use the
// app's schema (V007's name, V010's indexes): open_in_memory lacks them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "service/db/sqlite/connection.hpp"

namespace harbrook::db::sqlite {

// The fields of a recipient that the project sync owns and the team only
// reads. product_names is stored as the GitHub project's text.
struct RecipientExtras {
    std::optional<std::string> purpose;
    std::optional<std::string> vision_rx_od;
    std::optional<std::string> vision_rx_os;
    std::optional<std::string> product_names;

    friend bool operator==(const RecipientExtras&, const RecipientExtras&) = default;
};

// One card (order) of a recipient.
struct RecipientCard {
    std::string card_id;
    std::optional<std::string> order_name;
    std::optional<std::string> shipment_status;
    std::optional<std::string> shipment_date;

    friend bool operator==(const RecipientCard&, const RecipientCard&) = default;
};

// A note on one of a recipient's cards.
struct RecipientNote {
    std::string card_id;
    std::optional<std::string> order_name;
    std::string date;
    std::string content;
    std::optional<std::string> author;

    friend bool operator==(const RecipientNote&, const RecipientNote&) = default;
};

// A product with how many of its units stand in each state.
struct ProductCounts {
    std::string product_id;
    std::string name;
    std::vector<std::pair<std::string, std::int64_t>> states;  // by state text

    friend bool operator==(const ProductCounts&, const ProductCounts&) = default;
};

// A unit as its product's page lists it: who holds it, if anyone.
struct HeldUnit {
    std::string serial_id;
    std::string state;
    std::optional<std::string> card_id;
    std::optional<std::string> order_name;
    std::optional<std::string> recipient;  // the recipient's name, else the card's
    std::optional<std::int64_t> issue_number;

    friend bool operator==(const HeldUnit&, const HeldUnit&) = default;
};

// The recipient's project fields; absent when there is no such recipient.
[[nodiscard]] std::expected<std::optional<RecipientExtras>, StoreError> read_recipient_extras(
    Connection& connection, const std::string& recipient_id);
// Every card linked to the recipient, newest shipment date first.
[[nodiscard]] std::expected<std::vector<RecipientCard>, StoreError> read_recipient_cards(
    Connection& connection, const std::string& recipient_id);
// Every unit held by one of the recipient's cards, by serial (a unit
// returned to the shelf holds no card and drops out).
[[nodiscard]] std::expected<std::vector<HeldUnit>, StoreError> read_recipient_units(
    Connection& connection, const std::string& recipient_id);
// The notes of every card of the recipient, newest first.
[[nodiscard]] std::expected<std::vector<RecipientNote>, StoreError> read_recipient_notes(
    Connection& connection, const std::string& recipient_id);
// Every product by name, with its units counted by state.
[[nodiscard]] std::expected<std::vector<ProductCounts>, StoreError> read_product_counts(
    Connection& connection);
// The product's units by serial, each with its holder.
[[nodiscard]] std::expected<std::vector<HeldUnit>, StoreError> read_product_units(
    Connection& connection, const std::string& product_id);

}  // namespace harbrook::db::sqlite
