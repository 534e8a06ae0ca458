// The store's side of the Shopify sync: a customer's recipient, the cursor
// per shop and the stamp per order.
#include "service/db/sqlite/shopify_sync_state.hpp"

#include "service/db/sqlite/statement_result.hpp"

namespace harbrook::db::sqlite {
namespace {

// One query tries both forms of the id. The ORDER BY makes the choice among several matching
// recipients repeatable, and LIMIT 1 keeps the result to the single row that the caller reads.
constexpr std::string_view kSelectRecipientByCustomer =
    "SELECT recipient_id FROM recipients WHERE shopify_customer_id IN (?1, ?2) "
    "ORDER BY recipient_id LIMIT 1";
constexpr std::string_view kSelectSync =
    "SELECT shop, cursor_updated_at, cursor_order_id, last_good_sync_at FROM shopify_sync";
constexpr std::string_view kSelectOneSync =
    "SELECT shop, cursor_updated_at, cursor_order_id, last_good_sync_at FROM shopify_sync "
    "WHERE shop = ?1";
// An empty optional in the row overwrites the stored column with NULL, so a caller that wants to
// keep the old cursor or last good time must pass it again.
constexpr std::string_view kWriteSync =
    "INSERT INTO shopify_sync (shop, cursor_updated_at, cursor_order_id, last_good_sync_at) "
    "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (shop) DO UPDATE SET "
    "cursor_updated_at = excluded.cursor_updated_at, cursor_order_id = excluded.cursor_order_id, "
    "last_good_sync_at = excluded.last_good_sync_at";
constexpr std::string_view kSelectStamp =
    "SELECT stamp FROM shopify_sync_orders WHERE shop = ?1 AND order_id = ?2";
// The conflict key is the pair (shop, order_id): the same order id under two shops keeps two
// separate stamps.
constexpr std::string_view kWriteStamp =
    "INSERT INTO shopify_sync_orders (shop, order_id, stamp) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (shop, order_id) DO UPDATE SET stamp = excluded.stamp";

// Serves both kSelectSync and kSelectOneSync, whose select lists must stay in the same order for
// these indexes to hold.
std::expected<ShopifySyncRow, StoreError> sync_row(const Row& row) {
    ColumnReader read(row);
    return read.finish(ShopifySyncRow{read.text(0), read.optional_text(1), read.optional_text(2),
                                      read.optional_text(3)});
}

}  // namespace

std::expected<std::optional<std::string>, StoreError>
ShopifySyncRecords::find_recipient_by_shopify_customer(const std::string& legacy_id,
                                                       const std::string& graphql_id) {
    return absent_if_no_row(connection_.query_one(
        kSelectRecipientByCustomer, [](const Row& row) { return row.text(0); }, legacy_id,
        graphql_id));
}

std::expected<std::optional<ShopifySyncRow>, StoreError> ShopifySyncRecords::read_shopify_sync(
    const std::string& shop) {
    return absent_if_no_row(connection_.query_one(kSelectOneSync, sync_row, shop));
}

std::expected<std::vector<ShopifySyncRow>, StoreError>
ShopifySyncRecords::read_all_shopify_syncs() {
    return connection_.query_all(std::string(kSelectSync) + " ORDER BY shop", sync_row);
}

std::expected<void, StoreError> ShopifySyncRecords::write_shopify_sync(const ShopifySyncRow& row) {
    return discard_count(connection_.execute(kWriteSync, row.shop, row.cursor_updated_at,
                                             row.cursor_order_id, row.last_good_sync_at));
}

std::expected<std::map<std::string, std::string>, StoreError>
ShopifySyncRecords::read_shopify_order_stamps(const std::string& shop,
                                              const std::vector<std::string>& order_ids) {
    // Each id is a query of its own, so the snapshot is what makes the stamps belong to one
    // committed state. Called inside a batch, the loop reads through that transaction and sees
    // stamps the batch has already written.
    return in_snapshot(
        connection_, [&]() -> std::expected<std::map<std::string, std::string>, StoreError> {
            std::map<std::string, std::string> stamps;
            for (const auto& id : order_ids) {
                auto stamp = absent_if_no_row(connection_.query_one(
                    kSelectStamp, [](const Row& row) { return row.text(0); }, shop, id));
                // A real failure abandons the stamps gathered so far, so the caller gets either
                // the complete map or an error.
                if (!stamp)
                    return std::unexpected(std::move(stamp.error()));
                // The outer check was for failure and this one is for absence. For the ids 1, 2, 1
                // with a stamp stored only for 1, the map ends with one entry: 2 is skipped, and
                // the second emplace of 1 changes nothing.
                if (*stamp)
                    stamps.emplace(id, std::move(**stamp));
            }
            return stamps;
        });
}

std::expected<void, StoreError> ShopifySyncRecords::write_shopify_order_stamp(
    const std::string& shop, const std::string& order_id, const std::string& stamp) {
    return discard_count(connection_.execute(kWriteStamp, shop, order_id, stamp));
}

}  // namespace harbrook::db::sqlite
