// Product and serial-unit records.
#include "service/db/sqlite/products.hpp"

#include "service/db/sqlite/row_checks.hpp"
#include "service/db/sqlite/statement_result.hpp"
#include "service/db/sqlite/unit_rows.hpp"

namespace harbrook::db::sqlite {
namespace {

// REPLACE deletes the conflicting row before it inserts, so a column of products not named here
// falls back to its default. is_serializable is the literal 1 and is not part of ProductRow.
constexpr std::string_view kUpsertProduct =
    "INSERT OR REPLACE INTO products (product_id, name, image_url, shopify_product_url, "
    "is_serializable, github_issue_number) VALUES (?1, ?2, ?3, ?4, 1, ?5)";
constexpr std::string_view kSelectProducts =
    "SELECT product_id, name, image_url, shopify_product_url, github_issue_number "
    "FROM products ORDER BY name";
constexpr std::string_view kSelectProduct =
    "SELECT product_id, name, image_url, shopify_product_url, github_issue_number "
    "FROM products WHERE product_id = ?1";

// COALESCE takes its first argument that is not NULL, so the stored value comes before the given
// one. The two columns are decided separately: a stored card c1 with a NULL time, given c2 and t2,
// ends as c1 with t2. state and github_issue_number are used only when the row is new. The
// conflict target needs a unique key over exactly this pair of columns.
constexpr std::string_view kUpsertUnit =
    "INSERT INTO serial_instances (serial_id, product_id, state, assigned_card_id, assigned_at, "
    "github_issue_number) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(serial_id, product_id) DO UPDATE SET "
    "assigned_card_id = COALESCE(serial_instances.assigned_card_id, excluded.assigned_card_id), "
    "assigned_at = COALESCE(serial_instances.assigned_at, excluded.assigned_at)";
constexpr std::string_view kSelectUnitsByProduct =
    "SELECT serial_id, product_id, state, assigned_card_id, assigned_at, github_issue_number "
    "FROM serial_instances WHERE product_id = ?1 ORDER BY serial_id";
// serial_id is only half of the key, so units of two products can match. There is no ORDER BY,
// which leaves the choice of the first row to SQLite.
constexpr std::string_view kSelectUnit =
    "SELECT serial_id, product_id, state, assigned_card_id, assigned_at, github_issue_number "
    "FROM serial_instances WHERE serial_id = ?1";
// The serial is ?4, after the values, so update_unit_state binds it last although it is that
// method's first parameter.
constexpr std::string_view kUpdateUnitState =
    "UPDATE serial_instances SET state = ?1, assigned_card_id = ?2, assigned_at = ?3 "
    "WHERE serial_id = ?4";
constexpr std::string_view kSelectUnitsByCard =
    "SELECT serial_id, product_id, state, assigned_card_id, assigned_at, github_issue_number "
    "FROM serial_instances WHERE assigned_card_id = ?1";
constexpr std::string_view kSetUnitIssueNumber =
    "UPDATE serial_instances SET github_issue_number = ?1 WHERE serial_id = ?2";

// Reads by position, so the SELECTs that use it must keep this column order. Braced initialisation
// runs left to right, and finish gives the row or the error met while reading it. Product id and
// name are read as required text, the other three may be NULL.
std::expected<ProductRow, StoreError> map_product(const Row& row) {
    ColumnReader read(row);
    return read.finish(ProductRow{read.text(0), read.text(1), read.optional_text(2),
                                  read.optional_text(3), read.optional_int64(4)});
}

}  // namespace

// Lies outside the unnamed namespace so that other source files can link to it. The three unit
// SELECTs above and the check below list their six columns in this order, and a new column has to
// be added to all of them and here together.
std::expected<SerialUnitRow, StoreError> map_unit(const Row& row) {
    ColumnReader read(row);
    return read.finish(SerialUnitRow{read.text(0), read.text(1), read.text(2),
                                     read.optional_text(3), read.optional_text(4),
                                     read.optional_int64(5)});
}

// Runs the mappers of the ordinary reads over both tables, so a row is judged by the same rules
// that a later read applies. rowid comes last in each SELECT, which keeps the positions the
// mappers use unchanged.
std::expected<void, StoreError> check_product_rows(Connection& connection,
                                                   const RowFaultReport& report) {
    if (auto checked = check_rows(connection,
                                  "SELECT product_id, name, image_url, shopify_product_url, "
                                  "github_issue_number, rowid FROM products",
                                  "products", 0, "product_id", map_product, report);
        !checked) {
        // An error from the first check ends the whole check, and serial_instances is then not
        // looked at.
        return checked;
    }
    return check_rows(connection,
                      "SELECT serial_id, product_id, state, assigned_card_id, assigned_at, "
                      "github_issue_number, rowid FROM serial_instances",
                      "serial_instances", 0, "serial_id", map_unit, report);
}

std::expected<void, StoreError> ProductRecords::upsert_product(const ProductRow& product) {
    // Arguments bind in the order ?1 to ?5. An empty optional is stored as NULL, which is how a
    // missing image or issue number clears the old one.
    return discard_count(connection_.execute(kUpsertProduct, product.product_id, product.name,
                                             product.image_url, product.shopify_product_url,
                                             product.github_issue_number));
}

std::expected<std::vector<ProductRow>, StoreError> ProductRecords::read_all_products() {
    return connection_.query_all(kSelectProducts, map_product);
}

std::expected<std::optional<ProductRow>, StoreError> ProductRecords::read_product_by_id(
    const std::string& product_id) {
    // absent_if_no_row turns the lack of a row into an empty optional, so callers can tell an
    // unknown product from a failed read.
    return absent_if_no_row(connection_.query_one(kSelectProduct, map_product, product_id));
}

std::expected<void, StoreError> ProductRecords::upsert_unit(const SerialUnitRow& unit) {
    return discard_count(connection_.execute(kUpsertUnit, unit.serial_id, unit.product_id,
                                             unit.state, unit.assigned_card_id, unit.assigned_at,
                                             unit.github_issue_number));
}

std::expected<std::vector<SerialUnitRow>, StoreError> ProductRecords::read_units_by_product(
    const std::string& product_id) {
    return connection_.query_all(kSelectUnitsByProduct, map_unit, product_id);
}

std::expected<std::optional<SerialUnitRow>, StoreError> ProductRecords::read_unit_by_id(
    const std::string& serial_id) {
    return absent_if_no_row(connection_.query_one(kSelectUnit, map_unit, serial_id));
}

std::expected<void, StoreError> ProductRecords::update_unit_state(
    const std::string& serial_id, const std::string& state,
    const std::optional<std::string>& assigned_card_id,
    const std::optional<std::string>& assigned_at) {
    // The count of changed rows is dropped, so a serial that matches no unit still gives success.
    // A caller that must know whether the unit exists has to read it first.
    return discard_count(
        connection_.execute(kUpdateUnitState, state, assigned_card_id, assigned_at, serial_id));
}

std::expected<std::vector<SerialUnitRow>, StoreError> ProductRecords::read_units_by_card(
    const std::string& card_id) {
    return connection_.query_all(kSelectUnitsByCard, map_unit, card_id);
}

std::expected<void, StoreError> ProductRecords::set_unit_issue_number(const std::string& serial_id,
                                                                      std::int64_t number) {
    // Not tied to a product: if two products share the serial, both units get the number. As with
    // the state, an unknown serial is no error.
    return discard_count(connection_.execute(kSetUnitIssueNumber, number, serial_id));
}

}  // namespace harbrook::db::sqlite
