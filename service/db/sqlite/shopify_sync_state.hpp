// The Shopify sync's durable state per shop: how far the sync has read the
// shop's orders, when a pass last reached the end and what it last read in
// full of each order (its stamp), and the lookup of a customer's recipient (an order's card:
// cards.hpp; the lease that keeps two syncs of one shop from running at once: lease.hpp).
//
// The state is in tables of the app's own schema (app_migrations.hpp): a
// store from open_in_memory lacks them. The rows are plain values;
// ShopifySyncRecords holds the operations, run through Records (records.hpp)
// under the store's lock or inside its batch.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/error.hpp"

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

class ShopifySyncRecords {
  public:
    // The recipient whose shopify_customer_id is either form of the
    // customer's id (the numeric text or the GraphQL id); the least
    // recipient_id if several match; absent when none does.
    [[nodiscard]] std::expected<std::optional<std::string>, StoreError>
    find_recipient_by_shopify_customer(const std::string& legacy_id, const std::string& graphql_id);
    // The shop's row; absent before its first committed page.
    [[nodiscard]] std::expected<std::optional<ShopifySyncRow>, StoreError> read_shopify_sync(
        const std::string& shop);
    // Every shop's row, ordered by shop.
    [[nodiscard]] std::expected<std::vector<ShopifySyncRow>, StoreError> read_all_shopify_syncs();
    // Replaces the shop's row whole.
    [[nodiscard]] std::expected<void, StoreError> write_shopify_sync(const ShopifySyncRow& row);
    // The stamp (the light fields as the sync stores them) last written for
    // each of `order_ids` of the shop, by order id; orders without one are
    // left out. One read snapshot for all of them.
    [[nodiscard]] std::expected<std::map<std::string, std::string>, StoreError>
    read_shopify_order_stamps(const std::string& shop, const std::vector<std::string>& order_ids);
    // Records what the sync read in full of one order (its stamp), replacing
    // the one before.
    [[nodiscard]] std::expected<void, StoreError> write_shopify_order_stamp(
        const std::string& shop, const std::string& order_id, const std::string& stamp);

  protected:
    explicit ShopifySyncRecords(Connection& connection) : connection_(connection) {}

  private:
    Connection& connection_;
};

}  // namespace harbrook::db::sqlite
