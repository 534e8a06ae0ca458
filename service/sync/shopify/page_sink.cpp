#include "service/sync/shopify/page_sink.hpp"

#include <map>

namespace harbrook::sync::shopify {
namespace {

using db::sqlite::CardRow;
using db::sqlite::ProductRow;
using db::sqlite::Records;
using db::sqlite::ShopifySyncRow;
using StoreError = PageSink::StoreError;

class DryRunSink final : public PageSink {
  public:
    explicit DryRunSink(const db::sqlite::SqliteStore& store) : store_(store) {}

    std::expected<std::optional<CardRow>, StoreError> find_card_by_shopify_order_id(
        const std::string& order_id) override {
        if (auto it = cards_.find(order_id); it != cards_.end())
            return it->second;
        return store_.call(&Records::find_card_by_shopify_order_id, order_id);
    }
    std::expected<std::optional<std::string>, StoreError> find_recipient_by_shopify_customer(
        const std::string& legacy_id, const std::string& graphql_id) override {
        return store_.call(&Records::find_recipient_by_shopify_customer, legacy_id, graphql_id);
    }
    std::expected<std::optional<ProductRow>, StoreError> read_product_by_id(
        const std::string& product_id) override {
        if (auto it = products_.find(product_id); it != products_.end())
            return it->second;
        return store_.read_product_by_id(product_id);
    }
    std::expected<void, StoreError> upsert_card(const CardRow& card) override {
        cards_.insert_or_assign(card.shopify_order_id.value_or(""), card);
        return {};
    }
    std::expected<void, StoreError> upsert_product(const ProductRow& product) override {
        products_.insert_or_assign(product.product_id, product);
        return {};
    }
    std::expected<void, StoreError> enqueue_pending_edit(const std::string&, const std::string&,
                                                         const std::string&,
                                                         const std::string&) override {
        return {};
    }
    std::expected<void, StoreError> write_shopify_sync(const ShopifySyncRow&) override {
        return {};
    }
    std::expected<std::map<std::string, std::string>, StoreError> read_shopify_order_stamps(
        const std::string& shop, const std::vector<std::string>& order_ids) override {
        auto stamps = store_.call(&Records::read_shopify_order_stamps, shop, order_ids);
        if (!stamps)
            return stamps;
        for (const auto& id : order_ids) {
            if (auto it = stamps_.find(id); it != stamps_.end())
                (*stamps)[id] = it->second;
        }
        return stamps;
    }
    std::expected<void, StoreError> write_shopify_order_stamp(const std::string&,
                                                              const std::string& order_id,
                                                              const std::string& stamp) override {
        stamps_.insert_or_assign(order_id, stamp);
        return {};
    }

  private:
    const db::sqlite::SqliteStore& store_;
    std::map<std::string, CardRow> cards_;  // by shopify_order_id
    std::map<std::string, ProductRow> products_;
    std::map<std::string, std::string> stamps_;  // by order id
};

}  // namespace

std::unique_ptr<PageSink> make_dry_run_sink(const db::sqlite::SqliteStore& store) {
    return std::make_unique<DryRunSink>(store);
}

}  // namespace harbrook::sync::shopify
