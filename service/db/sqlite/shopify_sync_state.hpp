// The Shopify sync's durable state per shop: how far the sync has read the
// shop's orders and when a pass last reached the end (the lease that keeps
// two syncs of one shop from running at once: lease.hpp). Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace harbrook::db::sqlite {

// One shop's progress. The cursor is the (updatedAt, order id) of the last
// order written; both are set together or neither.
struct ShopifySyncRow {
    std::string shop;  // "NAME.myshopify.com"
    std::optional<std::string> cursor_updated_at;
    std::optional<std::string> cursor_order_id;
    std::optional<std::string> last_good_sync_at;  // RFC 3339 UTC

    friend bool operator==(const ShopifySyncRow&, const ShopifySyncRow&) = default;
};

// A shop's first import through a bulk operation (shopify_bulk_import).
// `status`: "running" once the operation is started (written before
// anything else), "importing" once its file is being written, "done" when
// the paced sync has taken over. `follow_ups` is a JSON list of order ids.
struct ShopifyBulkRow {
    std::string shop;
    std::string operation_id;
    std::string started_at;  // the operation's createdAt, RFC 3339 UTC
    std::string status;
    std::int64_t file_position = 0;  // bytes of the file whose orders are committed
    std::string follow_ups = "[]";

    friend bool operator==(const ShopifyBulkRow&, const ShopifyBulkRow&) = default;
};

}  // namespace harbrook::db::sqlite
