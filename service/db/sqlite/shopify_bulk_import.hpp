// A shop's first import through Shopify bulk operations, as the store keeps
// it: one row per shop naming the operation underway, how far its file is
// written and the orders to read again in full afterwards
// (service/sync/shopify/bulk_import.hpp runs the import).
//
// The row is in a table of the app's own schema (app_migrations.hpp, V006):
// a store from open_in_memory lacks it. ShopifyBulkImportRecords holds the
// operations, run through Records (records.hpp) under the store's lock or
// inside its batch, so that a page's cards and the row commit together.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/error.hpp"

namespace harbrook::db::sqlite {

// `status`: "running" once the operation is started (written before
// anything else), "importing" once its file is being written, "done" when
// the paced sync has taken over. `follow_ups` is a JSON list of order ids.
// A shop too large for one operation is imported by ranges of createdAt:
// `created_from`/`created_before` bound the current operation (absent:
// open), `ranges_left` is a JSON list of the ranges to run after it, each
// [from, before or null].
struct ShopifyBulkRow {
    std::string shop;
    std::string operation_id;
    std::string started_at;  // the import's first operation's createdAt, RFC 3339 UTC
    std::string status;
    std::int64_t file_position = 0;  // bytes of the current file whose orders are committed
    std::string follow_ups = "[]";
    std::optional<std::string> created_from;
    std::optional<std::string> created_before;
    std::string ranges_left = "[]";

    friend bool operator==(const ShopifyBulkRow&, const ShopifyBulkRow&) = default;
};

class ShopifyBulkImportRecords {
  public:
    // The shop's row; absent before its first bulk import started.
    [[nodiscard]] std::expected<std::optional<ShopifyBulkRow>, StoreError> read_shopify_bulk(
        const std::string& shop);
    // Replaces the shop's row whole.
    [[nodiscard]] std::expected<void, StoreError> write_shopify_bulk(const ShopifyBulkRow& row);

  protected:
    explicit ShopifyBulkImportRecords(Connection& connection) : connection_(connection) {}

  private:
    Connection& connection_;
};

}  // namespace harbrook::db::sqlite
