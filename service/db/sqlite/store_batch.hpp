// StoreBatch: the store's record operations inside one write transaction,
// handed to the work of SqliteStore::write_batch. It lives only for that call
// and on that thread; the store's lock is held throughout, so the work must
// not call the store itself (that would wait for ever on the lock).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/error.hpp"
#include "service/db/sqlite/records.hpp"
#include "service/db/sqlite/shopify_sync_state.hpp"

namespace harbrook::db::sqlite {

class SqliteStore;

// Each operation does exactly what the SqliteStore method of the same name
// does, on the batch's transaction: a write of several statements is still
// all-or-nothing on its own, and reads see the batch's earlier writes.
class StoreBatch {
  public:
    StoreBatch(const StoreBatch&) = delete;
    StoreBatch& operator=(const StoreBatch&) = delete;

    [[nodiscard]] std::expected<void, StoreError> upsert_card(const CardRow& card);
    [[nodiscard]] std::expected<std::vector<CardRow>, StoreError> read_all_cards();
    [[nodiscard]] std::expected<void, StoreError> set_card_issue_number(const std::string& card_id,
                                                                        std::int64_t number);
    [[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> read_card_issue_number(
        const std::string& card_id);

    [[nodiscard]] std::expected<void, StoreError> upsert_product(const ProductRow& product);
    [[nodiscard]] std::expected<std::vector<ProductRow>, StoreError> read_all_products();
    [[nodiscard]] std::expected<std::optional<ProductRow>, StoreError> read_product_by_id(
        const std::string& product_id);
    [[nodiscard]] std::expected<void, StoreError> upsert_unit(const SerialUnitRow& unit);
    [[nodiscard]] std::expected<std::vector<SerialUnitRow>, StoreError> read_units_by_product(
        const std::string& product_id);
    [[nodiscard]] std::expected<std::optional<SerialUnitRow>, StoreError> read_unit_by_id(
        const std::string& serial_id);
    [[nodiscard]] std::expected<void, StoreError> update_unit_state(
        const std::string& serial_id, const std::string& state,
        const std::optional<std::string>& assigned_card_id,
        const std::optional<std::string>& assigned_at);
    [[nodiscard]] std::expected<std::vector<SerialUnitRow>, StoreError> read_units_by_card(
        const std::string& card_id);
    [[nodiscard]] std::expected<void, StoreError> set_unit_issue_number(
        const std::string& serial_id, std::int64_t number);

    [[nodiscard]] std::expected<void, StoreError> enqueue_pending_edit(
        const std::string& entity_type, const std::string& entity_id, const std::string& edit_type,
        const std::string& payload);
    [[nodiscard]] std::expected<std::int64_t, StoreError> count_active_pending_edits();
    [[nodiscard]] std::expected<bool, StoreError> has_pending_edits_for_entity(
        const std::string& entity_type, const std::string& entity_id);

    // The Shopify sync's reads and its cursor, inside the page's transaction.
    [[nodiscard]] std::expected<std::optional<CardRow>, StoreError> find_card_by_shopify_order_id(
        const std::string& order_id);
    [[nodiscard]] std::expected<std::optional<std::string>, StoreError>
    find_recipient_by_shopify_customer(const std::string& legacy_id, const std::string& graphql_id);
    [[nodiscard]] std::expected<std::optional<ShopifySyncRow>, StoreError> read_shopify_sync(
        const std::string& shop);
    // Replaces the shop's row whole.
    [[nodiscard]] std::expected<void, StoreError> write_shopify_sync(const ShopifySyncRow& row);
    // Records what the sync read in full of one order (its stamp), replacing
    // the one before.
    [[nodiscard]] std::expected<void, StoreError> write_shopify_order_stamp(
        const std::string& shop, const std::string& order_id, const std::string& stamp);

    // The shop's bulk import row, replaced whole (shopify_bulk_import.cpp).
    [[nodiscard]] std::expected<void, StoreError> write_shopify_bulk(const ShopifyBulkRow& row);

  private:
    friend class SqliteStore;
    explicit StoreBatch(Connection& connection) : connection_(connection) {}
    Connection& connection_;
};

}  // namespace harbrook::db::sqlite
