// A fake Shopify for tests: the orders query of the GraphQL Admin API (the
// shapes the client sends, recognised by operation name; the orders query,
// in full or by stamp, may hold several aliased pages of the connection, a
// follow-up several aliased objects; orders by id through nodes(ids:)), sorted by (updatedAt,
// id) with cursor pagination, its cost bucket and THROTTLED answers, API
// version fall-forward and scripted faults; bulk operations (fake_bulk.hpp). On 127.0.0.1 with an
// ephemeral port; the destructor stops it.
//
// The bucket works as Shopify's: a query is admitted when the bucket holds
// its requested cost (what its `first` arguments could return) and charged
// its actual cost (what the answer holds), both reported in
// extensions.cost.
//
// Threads: the server answers on threads of its own; every public member may
// be called from any thread (one lock guards the fake's state).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/sync/shopify/client.hpp"
#include "service/sync/shopify/order.hpp"
#include "testing/fake_shopify/fake_bulk.hpp"

namespace harbrook::testing {

enum class ShopifyFault {
    too_many,          // 429 with Retry-After: 2
    bad_gateway_html,  // 502 with an HTML body
    delay,             // answers only after FakeShopifyOptions::delay (or at stop)
    cut_body,          // closes the connection part-way through the body
    unauthorized,      // 401
    forbidden,         // 403, a missing access scope
    throttled,         // 200 with a THROTTLED error, whatever the bucket holds
};

struct FakeShopifyOptions {
    std::string token = "shpat_fake0123456789";  // the one access token accepted
    // Versions older than this are retired: answered with this one (and the
    // header says so). Newer ones than `newest_version` are unknown (404).
    std::string oldest_version = "2025-10";
    std::string newest_version = "2026-10";
    // The cost bucket; off: every query is paid for.
    bool bucket = true;
    double bucket_size = 1000;
    double restore_rate = 50;  // points per second
    double max_query_cost = 1000;
    // Shopify's limit on deep pagination: a page reaching past this many
    // objects of one query is refused.
    std::size_t max_paginated_objects = 25'000;
    // Seconds on a monotonic clock for the bucket and the request log; the
    // steady clock when empty. A test shares it with the client's sleep.
    std::function<double()> now;
    std::chrono::milliseconds delay{5000};  // for ShopifyFault::delay
    bool echo_token = false;                // error bodies quote the token header
};

struct FakeShopifyRequest {
    double time = 0;            // FakeShopifyOptions::now at arrival
    std::string api_version;    // from the path
    std::string operation;      // operationName of the body
    std::string variables;      // the variables object, as JSON text
    int status = 0;             // HTTP status answered
    bool throttled = false;     // answered THROTTLED (200 or 429)
    double requested_cost = 0;  // as reported in extensions.cost
    double actual_cost = 0;     // likewise; what the bucket was charged (0 when refused)
    double available = 0;       // currentlyAvailable as reported, after this request
    std::string token;          // the X-Shopify-Access-Token header
    std::string body;           // as sent, for replaying the same requests
};

class FakeShopify {
  public:
    explicit FakeShopify(FakeShopifyOptions options = {});
    ~FakeShopify();
    FakeShopify(const FakeShopify&) = delete;
    FakeShopify& operator=(const FakeShopify&) = delete;

    [[nodiscard]] bool running() const;
    // "http://127.0.0.1:PORT".
    [[nodiscard]] std::string base_url() const;

    // Adds the order, or replaces the one with its id.
    void put_order(sync::shopify::Order order);
    void put_orders(std::vector<sync::shopify::Order> orders);
    void remove_order(const std::string& id);
    [[nodiscard]] std::vector<sync::shopify::Order> orders() const;  // in (updatedAt, id) order

    // The next GraphQL request gets `fault` instead of its answer; faults
    // queue in order.
    void push_fault(ShopifyFault fault);
    // From now on a request fails at random with this probability, with a
    // 502, a cut body, a 429 or a THROTTLED answer in turn. Seeded.
    void set_random_faults(double probability, std::uint32_t seed);
    // Runs `change` on the order list (under the fake's lock) right after the
    // next page of the orders query is answered: an order changed between
    // two pages.
    void after_next_page(std::function<void(std::vector<sync::shopify::Order>&)> change);

    // Another app of the shop spends `points` from the same bucket.
    void spend(double points);

    // The bulk operations (fake_bulk.hpp), under the fake's lock: to script
    // them and to read what they served.
    void with_bulk(const std::function<void(FakeBulk&)>& use);

    [[nodiscard]] std::vector<FakeShopifyRequest> requests() const;
    void clear_requests();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The stamp Shopify shows of `order`: its returnStatus from its returns'
// statuses, its displayFulfillmentStatus from whether a fulfilment is live.
[[nodiscard]] sync::shopify::OrderStamp order_stamp(const sync::shopify::Order& order);

// An order with `line_items` line items (each with its own product) and
// `fulfilments` fulfilments, updated at `updated_at`: a fixture for tests
// and benchmarks. Ids are derived from `number`.
[[nodiscard]] sync::shopify::Order sample_order(std::int64_t number, std::string updated_at,
                                                int line_items = 1, int fulfilments = 0);

}  // namespace harbrook::testing
