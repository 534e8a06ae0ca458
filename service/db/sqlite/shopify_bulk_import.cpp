// The store's side of a shop's first import through a Shopify bulk
// operation: one row per shop (shopify_bulk_import, app migration V006).
#include "service/db/sqlite/shopify_bulk_import.hpp"

#include "service/db/sqlite/statement_result.hpp"

namespace harbrook::db::sqlite {
namespace {

constexpr std::string_view kSelectBulk =
    "SELECT shop, operation_id, started_at, status, file_position, follow_ups, created_from, "
    "created_before, ranges_left FROM shopify_bulk_import WHERE shop = ?1";
// The conflict branch assigns all eight columns besides the key, so nothing of the previous row
// survives. A null created_from or created_before therefore clears the stored bound, and a range
// open at one end doesn't inherit the limit of the range before it.
constexpr std::string_view kWriteBulk =
    "INSERT INTO shopify_bulk_import (shop, operation_id, started_at, status, file_position, "
    "follow_ups, created_from, created_before, ranges_left) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT (shop) DO UPDATE SET "
    "operation_id = excluded.operation_id, started_at = excluded.started_at, "
    "status = excluded.status, file_position = excluded.file_position, "
    "follow_ups = excluded.follow_ups, created_from = excluded.created_from, "
    "created_before = excluded.created_before, ranges_left = excluded.ranges_left";

// Column indexes follow the select list of kSelectBulk, and the values fill ShopifyBulkRow in its
// member order, so the query, this reader and the struct must change together. Columns 6 and 7,
// the range bounds, are the two read as optional.
std::expected<ShopifyBulkRow, StoreError> bulk_row(const Row& row) {
    ColumnReader read(row);
    return read.finish(ShopifyBulkRow{read.text(0), read.text(1), read.text(2), read.text(3),
                                      read.int64(4), read.text(5), read.optional_text(6),
                                      read.optional_text(7), read.text(8)});
}

}  // namespace

std::expected<std::optional<ShopifyBulkRow>, StoreError>
ShopifyBulkImportRecords::read_shopify_bulk(const std::string& shop) {
    return absent_if_no_row(connection_.query_one(kSelectBulk, bulk_row, shop));
}

std::expected<void, StoreError> ShopifyBulkImportRecords::write_shopify_bulk(
    const ShopifyBulkRow& row) {
    // The arguments bind by position, ?1 to ?9, in the order of kWriteBulk's column list. Swapping
    // two text fields here would still compile and store them under each other's columns.
    return discard_count(connection_.execute(
        kWriteBulk, row.shop, row.operation_id, row.started_at, row.status, row.file_position,
        row.follow_ups, row.created_from, row.created_before, row.ranges_left));
}

}  // namespace harbrook::db::sqlite
