// Where a Shopify pass writes a page of orders: the reads that decide what
// changed (the orders' stamps, an order's card, a customer's recipient, a
// product) and the writes of what did (cards, products, their queued edits,
// the orders' stamps, the shop's cursor). RecordsSink writes into the store through the Records of
// the page's write_batch, so the page commits whole or not at all; the dry run's sink reads the
// store and keeps its writes to itself, so a dry run's later orders see its earlier ones and
// nothing is written.
//
// A sink belongs to the pass that made it and runs on that pass's thread.
// RecordsSink borrows the batch's Records and must not outlive the batch;
// the dry run's sink borrows the store, and each of its reads takes the
// store's lock on its own.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/db/sqlite/store.hpp"

namespace harbrook::sync::shopify {

class PageSink {
  public:
    using StoreError = db::sqlite::StoreError;

    virtual ~PageSink() = default;

    // Each does what the Records operation of the same name does
    // (cards.hpp, products.hpp, edit_queue.hpp, shopify_sync_state.hpp), as
    // far as the pass can tell.
    [[nodiscard]] virtual std::expected<std::optional<db::sqlite::CardRow>, StoreError>
    find_card_by_shopify_order_id(const std::string& order_id) = 0;
    [[nodiscard]] virtual std::expected<std::optional<std::string>, StoreError>
    find_recipient_by_shopify_customer(const std::string& legacy_id,
                                       const std::string& graphql_id) = 0;
    [[nodiscard]] virtual std::expected<std::optional<db::sqlite::ProductRow>, StoreError>
    read_product_by_id(const std::string& product_id) = 0;
    [[nodiscard]] virtual std::expected<void, StoreError> upsert_card(
        const db::sqlite::CardRow& card) = 0;
    [[nodiscard]] virtual std::expected<void, StoreError> upsert_product(
        const db::sqlite::ProductRow& product) = 0;
    [[nodiscard]] virtual std::expected<void, StoreError> enqueue_pending_edit(
        const std::string& entity_type, const std::string& entity_id, const std::string& edit_type,
        const std::string& payload) = 0;
    [[nodiscard]] virtual std::expected<void, StoreError> write_shopify_sync(
        const db::sqlite::ShopifySyncRow& row) = 0;
    [[nodiscard]] virtual std::expected<std::map<std::string, std::string>, StoreError>
    read_shopify_order_stamps(const std::string& shop,
                              const std::vector<std::string>& order_ids) = 0;
    [[nodiscard]] virtual std::expected<void, StoreError> write_shopify_order_stamp(
        const std::string& shop, const std::string& order_id, const std::string& stamp) = 0;
};

// The store itself, inside a page's write_batch.
class RecordsSink final : public PageSink {
  public:
    explicit RecordsSink(db::sqlite::Records& records) : records_(records) {}

    std::expected<std::optional<db::sqlite::CardRow>, StoreError> find_card_by_shopify_order_id(
        const std::string& order_id) override {
        return records_.find_card_by_shopify_order_id(order_id);
    }
    std::expected<std::optional<std::string>, StoreError> find_recipient_by_shopify_customer(
        const std::string& legacy_id, const std::string& graphql_id) override {
        return records_.find_recipient_by_shopify_customer(legacy_id, graphql_id);
    }
    std::expected<std::optional<db::sqlite::ProductRow>, StoreError> read_product_by_id(
        const std::string& product_id) override {
        return records_.read_product_by_id(product_id);
    }
    std::expected<void, StoreError> upsert_card(const db::sqlite::CardRow& card) override {
        return records_.upsert_card(card);
    }
    std::expected<void, StoreError> upsert_product(const db::sqlite::ProductRow& product) override {
        return records_.upsert_product(product);
    }
    std::expected<void, StoreError> enqueue_pending_edit(const std::string& entity_type,
                                                         const std::string& entity_id,
                                                         const std::string& edit_type,
                                                         const std::string& payload) override {
        return records_.enqueue_pending_edit(entity_type, entity_id, edit_type, payload);
    }
    std::expected<void, StoreError> write_shopify_sync(
        const db::sqlite::ShopifySyncRow& row) override {
        return records_.write_shopify_sync(row);
    }
    std::expected<std::map<std::string, std::string>, StoreError> read_shopify_order_stamps(
        const std::string& shop, const std::vector<std::string>& order_ids) override {
        return records_.read_shopify_order_stamps(shop, order_ids);
    }
    std::expected<void, StoreError> write_shopify_order_stamp(const std::string& shop,
                                                              const std::string& order_id,
                                                              const std::string& stamp) override {
        return records_.write_shopify_order_stamp(shop, order_id, stamp);
    }

  private:
    db::sqlite::Records& records_;
};

// A dry run's view of the store: reads go to `store`, writes are kept in the
// sink (cards by Shopify order id, products and stamps by id) and nothing is
// written.
[[nodiscard]] std::unique_ptr<PageSink> make_dry_run_sink(const db::sqlite::SqliteStore& store);

}  // namespace harbrook::sync::shopify
