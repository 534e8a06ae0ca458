// The store's side of the Shopify sync: finding an order's card and a
// customer's recipient, the cursor per shop and the stamp per order (the
// lease per shop is in lease.cpp).
#include "service/db/sqlite/record_operations.hpp"
#include "service/db/sqlite/statement_result.hpp"
#include "service/db/sqlite/store.hpp"

namespace harbrook::db::sqlite {
namespace {

constexpr std::string_view kSelectCardByOrder =
    "SELECT card_id FROM cards WHERE shopify_order_id = ?1 ORDER BY card_id LIMIT 1";
constexpr std::string_view kSelectRecipientByCustomer =
    "SELECT recipient_id FROM recipients WHERE shopify_customer_id IN (?1, ?2) "
    "ORDER BY recipient_id LIMIT 1";
constexpr std::string_view kSelectSync =
    "SELECT shop, cursor_updated_at, cursor_order_id, last_good_sync_at FROM shopify_sync";
constexpr std::string_view kSelectOneSync =
    "SELECT shop, cursor_updated_at, cursor_order_id, last_good_sync_at FROM shopify_sync "
    "WHERE shop = ?1";
constexpr std::string_view kWriteSync =
    "INSERT INTO shopify_sync (shop, cursor_updated_at, cursor_order_id, last_good_sync_at) "
    "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (shop) DO UPDATE SET "
    "cursor_updated_at = excluded.cursor_updated_at, cursor_order_id = excluded.cursor_order_id, "
    "last_good_sync_at = excluded.last_good_sync_at";
constexpr std::string_view kSelectStamp =
    "SELECT stamp FROM shopify_sync_orders WHERE shop = ?1 AND order_id = ?2";
constexpr std::string_view kWriteStamp =
    "INSERT INTO shopify_sync_orders (shop, order_id, stamp) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (shop, order_id) DO UPDATE SET stamp = excluded.stamp";

std::expected<ShopifySyncRow, StoreError> sync_row(const Row& row) {
    ColumnReader read(row);
    return read.finish(ShopifySyncRow{read.text(0), read.optional_text(1), read.optional_text(2),
                                      read.optional_text(3)});
}

std::expected<std::optional<CardRow>, StoreError> find_card(Connection& connection,
                                                            const std::string& order_id) {
    auto card_id = absent_if_no_row(connection.query_one(
        kSelectCardByOrder, [](const Row& row) { return row.text(0); }, order_id));
    if (!card_id)
        return std::unexpected(std::move(card_id.error()));
    if (!*card_id)
        return std::nullopt;
    return record_ops::load_card(connection, **card_id);
}

std::expected<std::optional<std::string>, StoreError> find_recipient(
    Connection& connection, const std::string& legacy_id, const std::string& graphql_id) {
    return absent_if_no_row(connection.query_one(
        kSelectRecipientByCustomer, [](const Row& row) { return row.text(0); }, legacy_id,
        graphql_id));
}

std::expected<std::optional<ShopifySyncRow>, StoreError> read_sync(Connection& connection,
                                                                   const std::string& shop) {
    return absent_if_no_row(connection.query_one(kSelectOneSync, sync_row, shop));
}

}  // namespace

std::expected<std::optional<CardRow>, StoreError> SqliteStore::find_card_by_shopify_order_id(
    const std::string& order_id) const {
    return with_connection([&](Connection& c) {
        // One snapshot for the lookup and the card's rows.
        return in_savepoint(c, [&] { return find_card(c, order_id); });
    });
}

std::expected<std::optional<std::string>, StoreError>
SqliteStore::find_recipient_by_shopify_customer(const std::string& legacy_id,
                                                const std::string& graphql_id) const {
    return with_connection([&](Connection& c) { return find_recipient(c, legacy_id, graphql_id); });
}

std::expected<std::optional<ShopifySyncRow>, StoreError> SqliteStore::read_shopify_sync(
    const std::string& shop) const {
    return with_connection([&](Connection& c) { return read_sync(c, shop); });
}

std::expected<std::vector<ShopifySyncRow>, StoreError> SqliteStore::read_all_shopify_syncs() const {
    return with_connection([&](Connection& c) {
        return c.query_all(std::string(kSelectSync) + " ORDER BY shop", sync_row);
    });
}

std::expected<std::map<std::string, std::string>, StoreError>
SqliteStore::read_shopify_order_stamps(const std::string& shop,
                                       const std::vector<std::string>& order_ids) const {
    return with_connection([&](Connection& c) {
        return in_savepoint(
            c, [&]() -> std::expected<std::map<std::string, std::string>, StoreError> {
                std::map<std::string, std::string> stamps;
                for (const auto& id : order_ids) {
                    auto stamp = absent_if_no_row(c.query_one(
                        kSelectStamp, [](const Row& row) { return row.text(0); }, shop, id));
                    if (!stamp)
                        return std::unexpected(std::move(stamp.error()));
                    if (*stamp)
                        stamps.emplace(id, std::move(**stamp));
                }
                return stamps;
            });
    });
}

std::expected<std::optional<CardRow>, StoreError> StoreBatch::find_card_by_shopify_order_id(
    const std::string& order_id) {
    return find_card(connection_, order_id);
}

std::expected<std::optional<std::string>, StoreError>
StoreBatch::find_recipient_by_shopify_customer(const std::string& legacy_id,
                                               const std::string& graphql_id) {
    return find_recipient(connection_, legacy_id, graphql_id);
}

std::expected<std::optional<ShopifySyncRow>, StoreError> StoreBatch::read_shopify_sync(
    const std::string& shop) {
    return read_sync(connection_, shop);
}

std::expected<void, StoreError> StoreBatch::write_shopify_sync(const ShopifySyncRow& row) {
    return discard_count(connection_.execute(kWriteSync, row.shop, row.cursor_updated_at,
                                             row.cursor_order_id, row.last_good_sync_at));
}

std::expected<void, StoreError> StoreBatch::write_shopify_order_stamp(const std::string& shop,
                                                                      const std::string& order_id,
                                                                      const std::string& stamp) {
    return discard_count(connection_.execute(kWriteStamp, shop, order_id, stamp));
}

}  // namespace harbrook::db::sqlite
