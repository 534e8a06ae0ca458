// Products (the kinds of hardware that are shipped) and their serial units.
// The rows are plain values (reads hand back copies owned by the caller);
// ProductRecords holds the operations on them, run through Records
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

// The product and unit operations; each is one statement.
class ProductRecords {
  public:
    // Replaces the product whole (an absent issue number clears the stored one).
    [[nodiscard]] std::expected<void, StoreError> upsert_product(const ProductRow& product);
    // Every product ordered by name (byte-wise).
    [[nodiscard]] std::expected<std::vector<ProductRow>, StoreError> read_all_products();
    [[nodiscard]] std::expected<std::optional<ProductRow>, StoreError> read_product_by_id(
        const std::string& product_id);
    // Inserts a unit; for a stored (serial_id, product_id) only fills an
    // assignment column that is still NULL: the first assignment wins, and
    // state and issue number stay as stored.
    [[nodiscard]] std::expected<void, StoreError> upsert_unit(const SerialUnitRow& unit);
    // The product's units ordered by serial_id.
    [[nodiscard]] std::expected<std::vector<SerialUnitRow>, StoreError> read_units_by_product(
        const std::string& product_id);
    // The first unit with that serial, whatever its product.
    [[nodiscard]] std::expected<std::optional<SerialUnitRow>, StoreError> read_unit_by_id(
        const std::string& serial_id);
    // Sets state, card and time of every unit with that serial (absent
    // clears); product and issue number are untouched.
    [[nodiscard]] std::expected<void, StoreError> update_unit_state(
        const std::string& serial_id, const std::string& state,
        const std::optional<std::string>& assigned_card_id,
        const std::optional<std::string>& assigned_at);
    // The units assigned to the card, in no particular order.
    [[nodiscard]] std::expected<std::vector<SerialUnitRow>, StoreError> read_units_by_card(
        const std::string& card_id);
    // Sets the issue number of every unit with that serial.
    [[nodiscard]] std::expected<void, StoreError> set_unit_issue_number(
        const std::string& serial_id, std::int64_t number);

  protected:
    explicit ProductRecords(Connection& connection) : connection_(connection) {}

  private:
    Connection& connection_;
};

}  // namespace harbrook::db::sqlite
