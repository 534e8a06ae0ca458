// The Shopify sync's durable state per shop: how far the sync has read the
// shop's orders and when a pass last reached the end (the lease that keeps
// two syncs of one shop from running at once: lease.hpp). Plain values.
#pragma once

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

}  // namespace harbrook::db::sqlite
