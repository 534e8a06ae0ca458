// Product and serial-unit records.
#include "service/db/sqlite/record_operations.hpp"
#include "service/db/sqlite/statement_result.hpp"
#include "service/db/sqlite/store.hpp"

namespace harbrook::db::sqlite {
namespace {

constexpr std::string_view kUpsertProduct =
    "INSERT OR REPLACE INTO products (product_id, name, image_url, shopify_product_url, "
    "is_serializable, github_issue_number) VALUES (?1, ?2, ?3, ?4, 1, ?5)";
constexpr std::string_view kSelectProducts =
    "SELECT product_id, name, image_url, shopify_product_url, github_issue_number "
    "FROM products ORDER BY name";
constexpr std::string_view kSelectProduct =
    "SELECT product_id, name, image_url, shopify_product_url, github_issue_number "
    "FROM products WHERE product_id = ?1";

constexpr std::string_view kUpsertUnit =
    "INSERT INTO serial_instances (serial_id, product_id, state, assigned_card_id, assigned_at, "
    "github_issue_number) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(serial_id, product_id) DO UPDATE SET "
    "assigned_card_id = COALESCE(serial_instances.assigned_card_id, excluded.assigned_card_id), "
    "assigned_at = COALESCE(serial_instances.assigned_at, excluded.assigned_at)";
constexpr std::string_view kSelectUnitsByProduct =
    "SELECT serial_id, product_id, state, assigned_card_id, assigned_at, github_issue_number "
    "FROM serial_instances WHERE product_id = ?1 ORDER BY serial_id";
constexpr std::string_view kSelectUnit =
    "SELECT serial_id, product_id, state, assigned_card_id, assigned_at, github_issue_number "
    "FROM serial_instances WHERE serial_id = ?1";
constexpr std::string_view kUpdateUnitState =
    "UPDATE serial_instances SET state = ?1, assigned_card_id = ?2, assigned_at = ?3 "
    "WHERE serial_id = ?4";
constexpr std::string_view kSelectUnitsByCard =
    "SELECT serial_id, product_id, state, assigned_card_id, assigned_at, github_issue_number "
    "FROM serial_instances WHERE assigned_card_id = ?1";
constexpr std::string_view kSetUnitIssueNumber =
    "UPDATE serial_instances SET github_issue_number = ?1 WHERE serial_id = ?2";

std::expected<ProductRow, StoreError> map_product(const Row& row) {
    ColumnReader read(row);
    return read.finish(ProductRow{read.text(0), read.text(1), read.optional_text(2),
                                  read.optional_text(3), read.optional_int64(4)});
}

std::expected<SerialUnitRow, StoreError> map_unit(const Row& row) {
    ColumnReader read(row);
    return read.finish(SerialUnitRow{read.text(0), read.text(1), read.text(2),
                                     read.optional_text(3), read.optional_text(4),
                                     read.optional_int64(5)});
}

}  // namespace

namespace record_ops {

std::expected<void, StoreError> check_product_rows(Connection& connection,
                                                   const RowFaultReport& report) {
    if (auto checked = check_rows(connection,
                                  "SELECT product_id, name, image_url, shopify_product_url, "
                                  "github_issue_number, rowid FROM products",
                                  "products", 0, "product_id", map_product, report);
        !checked) {
        return checked;
    }
    return check_rows(connection,
                      "SELECT serial_id, product_id, state, assigned_card_id, assigned_at, "
                      "github_issue_number, rowid FROM serial_instances",
                      "serial_instances", 0, "serial_id", map_unit, report);
}

std::expected<void, StoreError> upsert_product(Connection& connection, const ProductRow& product) {
    return discard_count(connection.execute(kUpsertProduct, product.product_id, product.name,
                                            product.image_url, product.shopify_product_url,
                                            product.github_issue_number));
}

std::expected<std::vector<ProductRow>, StoreError> read_all_products(Connection& connection) {
    return connection.query_all(kSelectProducts, map_product);
}

std::expected<std::optional<ProductRow>, StoreError> read_product_by_id(
    Connection& connection, const std::string& product_id) {
    return absent_if_no_row(connection.query_one(kSelectProduct, map_product, product_id));
}

std::expected<void, StoreError> upsert_unit(Connection& connection, const SerialUnitRow& unit) {
    return discard_count(connection.execute(kUpsertUnit, unit.serial_id, unit.product_id,
                                            unit.state, unit.assigned_card_id, unit.assigned_at,
                                            unit.github_issue_number));
}

std::expected<std::vector<SerialUnitRow>, StoreError> read_units_by_product(
    Connection& connection, const std::string& product_id) {
    return connection.query_all(kSelectUnitsByProduct, map_unit, product_id);
}

std::expected<std::optional<SerialUnitRow>, StoreError> read_unit_by_id(
    Connection& connection, const std::string& serial_id) {
    return absent_if_no_row(connection.query_one(kSelectUnit, map_unit, serial_id));
}

std::expected<void, StoreError> update_unit_state(
    Connection& connection, const std::string& serial_id, const std::string& state,
    const std::optional<std::string>& assigned_card_id,
    const std::optional<std::string>& assigned_at) {
    return discard_count(
        connection.execute(kUpdateUnitState, state, assigned_card_id, assigned_at, serial_id));
}

std::expected<std::vector<SerialUnitRow>, StoreError> read_units_by_card(
    Connection& connection, const std::string& card_id) {
    return connection.query_all(kSelectUnitsByCard, map_unit, card_id);
}

std::expected<void, StoreError> set_unit_issue_number(Connection& connection,
                                                      const std::string& serial_id,
                                                      std::int64_t number) {
    return discard_count(connection.execute(kSetUnitIssueNumber, number, serial_id));
}

}  // namespace record_ops

std::expected<void, StoreError> SqliteStore::upsert_product(const ProductRow& product) const {
    return with_connection([&](Connection& c) { return record_ops::upsert_product(c, product); });
}

std::expected<std::vector<ProductRow>, StoreError> SqliteStore::read_all_products() const {
    return with_connection([&](Connection& c) { return record_ops::read_all_products(c); });
}

std::expected<std::optional<ProductRow>, StoreError> SqliteStore::read_product_by_id(
    const std::string& product_id) const {
    return with_connection(
        [&](Connection& c) { return record_ops::read_product_by_id(c, product_id); });
}

std::expected<void, StoreError> SqliteStore::upsert_unit(const SerialUnitRow& unit) const {
    return with_connection([&](Connection& c) { return record_ops::upsert_unit(c, unit); });
}

std::expected<std::vector<SerialUnitRow>, StoreError> SqliteStore::read_units_by_product(
    const std::string& product_id) const {
    return with_connection(
        [&](Connection& c) { return record_ops::read_units_by_product(c, product_id); });
}

std::expected<std::optional<SerialUnitRow>, StoreError> SqliteStore::read_unit_by_id(
    const std::string& serial_id) const {
    return with_connection(
        [&](Connection& c) { return record_ops::read_unit_by_id(c, serial_id); });
}

std::expected<void, StoreError> SqliteStore::update_unit_state(
    const std::string& serial_id, const std::string& state,
    const std::optional<std::string>& assigned_card_id,
    const std::optional<std::string>& assigned_at) const {
    return with_connection([&](Connection& c) {
        return record_ops::update_unit_state(c, serial_id, state, assigned_card_id, assigned_at);
    });
}

std::expected<std::vector<SerialUnitRow>, StoreError> SqliteStore::read_units_by_card(
    const std::string& card_id) const {
    return with_connection(
        [&](Connection& c) { return record_ops::read_units_by_card(c, card_id); });
}

std::expected<void, StoreError> SqliteStore::set_unit_issue_number(const std::string& serial_id,
                                                                   std::int64_t number) const {
    return with_connection(
        [&](Connection& c) { return record_ops::set_unit_issue_number(c, serial_id, number); });
}

std::expected<void, StoreError> StoreBatch::upsert_product(const ProductRow& product) {
    return record_ops::upsert_product(connection_, product);
}

std::expected<std::vector<ProductRow>, StoreError> StoreBatch::read_all_products() {
    return record_ops::read_all_products(connection_);
}

std::expected<std::optional<ProductRow>, StoreError> StoreBatch::read_product_by_id(
    const std::string& product_id) {
    return record_ops::read_product_by_id(connection_, product_id);
}

std::expected<void, StoreError> StoreBatch::upsert_unit(const SerialUnitRow& unit) {
    return record_ops::upsert_unit(connection_, unit);
}

std::expected<std::vector<SerialUnitRow>, StoreError> StoreBatch::read_units_by_product(
    const std::string& product_id) {
    return record_ops::read_units_by_product(connection_, product_id);
}

std::expected<std::optional<SerialUnitRow>, StoreError> StoreBatch::read_unit_by_id(
    const std::string& serial_id) {
    return record_ops::read_unit_by_id(connection_, serial_id);
}

std::expected<void, StoreError> StoreBatch::update_unit_state(
    const std::string& serial_id, const std::string& state,
    const std::optional<std::string>& assigned_card_id,
    const std::optional<std::string>& assigned_at) {
    return record_ops::update_unit_state(connection_, serial_id, state, assigned_card_id,
                                         assigned_at);
}

std::expected<std::vector<SerialUnitRow>, StoreError> StoreBatch::read_units_by_card(
    const std::string& card_id) {
    return record_ops::read_units_by_card(connection_, card_id);
}

std::expected<void, StoreError> StoreBatch::set_unit_issue_number(const std::string& serial_id,
                                                                  std::int64_t number) {
    return record_ops::set_unit_issue_number(connection_, serial_id, number);
}

}  // namespace harbrook::db::sqlite
