// ShopifyClient: the orders query of Shopify's GraphQL Admin API, one page
// at a time, paced by Shopify's cost bucket. One implementation over the
// platform's HTTP transport behind make_shopify_client.
//
// An instance is not thread-safe: one thread uses it at a time; another
// thread may only set the abort flag (ClientOptions::abort). The token is
// wiped from every buffer the client made of it when the client ends.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/sync/shopify/options.hpp"
#include "service/sync/shopify/order.hpp"

namespace harbrook::sync::shopify {

enum class ShopifyErrorKind {
    invalid_options,  // the shop, base URL or version is not acceptable; no request made
    transport,        // connection refused or reset, DNS, TLS, timeout (after retries)
    unauthorized,     // 401
    forbidden,        // 403: the token lacks a scope (read_orders, read_returns, ...)
    not_found,        // 404: no such shop or API version
    server,           // 5xx after retries
    graphql,          // 200 with errors other than THROTTLED
    bad_response,     // not the JSON expected, or larger than allowed
    aborted,
};

struct ShopifyError {
    ShopifyErrorKind kind = ShopifyErrorKind::transport;
    int status = 0;
    std::string message;  // fixed templates plus server text with the token removed

    friend bool operator==(const ShopifyError&, const ShopifyError&) = default;
};

[[nodiscard]] std::string_view to_string(ShopifyErrorKind kind);
[[nodiscard]] std::string to_string(const ShopifyError& error);

// The bucket as the last answer reported it (extensions.cost).
struct BucketStatus {
    double maximum_available = 0;
    double currently_available = 0;
    double restore_rate = 0;  // points per second
    double requested_query_cost = 0;
    double actual_query_cost = 0;
};

// An order's light fields: what moves when anything the sync shows of it
// changes, and costs one point an order to list. A pass lists these first
// and reads in full only the orders whose stamp differs from the one stored
// when it last read them.
struct OrderStamp {
    std::string id;                  // GraphQL id
    std::string updated_at;          // RFC 3339 UTC as Shopify sent it
    std::string return_status;       // returnStatus: "NO_RETURN", "RETURN_REQUESTED", ...
    std::string fulfillment_status;  // displayFulfillmentStatus: "UNFULFILLED", ...

    friend bool operator==(const OrderStamp&, const OrderStamp&) = default;
};

// The stamp as the store keeps it: two stamps are equal exactly when their
// texts are.
[[nodiscard]] std::string to_text(const OrderStamp& stamp);

struct OrderQuery {
    // Orders with updatedAt >= this (RFC 3339 UTC); absent: every order.
    std::optional<std::string> updated_since;
    // Only orders with a return in progress (returns do not always move
    // updatedAt): Shopify's return_status filter.
    bool open_returns_only = false;
    std::optional<std::string> after;  // the previous page's end cursor
    int page_size = 50;                // at most 250, and fewer when the cost requires
};

// What one order costs in the orders query (requestedQueryCost per order)
// and, from it, the most orders one query may ask for under Shopify's
// single-query maximum of 1,000 points.
[[nodiscard]] double order_query_cost_per_order();
[[nodiscard]] int max_orders_per_query();

// A page of the orders query listing stamps only.
struct StampPage {
    std::vector<OrderStamp> orders;  // sorted by updatedAt, then id
    bool has_next_page = false;
    std::optional<std::string> end_cursor;
    BucketStatus bucket;
    int page_size = 0;  // stamps asked for, capped so one request stays payable
    int requests = 0;   // HTTP requests this page took (retries included)
    int throttled_answers = 0;
};

// Orders read in full by id, each complete, with the stamp each showed in
// the same answer.
struct OrderBatch {
    std::vector<Order> orders;       // in the order of the ids; ids naming no order left out
    std::vector<OrderStamp> stamps;  // one per order, same order
    BucketStatus bucket;
    int requests = 0;  // HTTP requests the batch took (follow-ups and retries included)
    int throttled_answers = 0;
};

// The most orders one request reads in full by id under Shopify's
// single-query maximum.
[[nodiscard]] int max_orders_by_id_per_query();

struct OrderPage {
    std::vector<Order> orders;  // sorted by updatedAt, then id
    bool has_next_page = false;
    std::optional<std::string> end_cursor;
    BucketStatus bucket;
    int page_size = 0;          // orders asked for: the query's, capped so one query stays payable
    int requests = 0;           // HTTP requests this page took (line-item pages, retries)
    int throttled_answers = 0;  // of those, answered THROTTLED
};

class ShopifyClient {
  public:
    virtual ~ShopifyClient() = default;
    // One page of orders, each complete (follow-up queries fetch what did
    // not fit in the page's own query). Waits for the bucket as needed.
    // Shopify refuses to page past 25,000 objects of one query (`graphql`):
    // the caller restarts from the last updatedAt it holds well before that.
    // `end_cursor` is that of the last order read, even on the last page.
    [[nodiscard]] virtual std::expected<OrderPage, ShopifyError> orders(
        const OrderQuery& query) = 0;
    // One page of the query's stamps (the light fields alone), with the
    // paging of `orders`; a page holds up to 250.
    [[nodiscard]] virtual std::expected<StampPage, ShopifyError> stamps(
        const OrderQuery& query) = 0;
    // The first pages of stamps of two queries; one request where the client
    // can join them (a pass over an up-to-date shop then costs one request),
    // else one after the other.
    [[nodiscard]] virtual std::expected<std::pair<StampPage, StampPage>, ShopifyError>
    stamps_together(const OrderQuery& first, const OrderQuery& second);
    // The orders of `ids` read in full, each complete, in as few requests as
    // their cost allows (follow-ups for several orders share a request).
    [[nodiscard]] virtual std::expected<OrderBatch, ShopifyError> orders_by_id(
        std::span<const std::string> ids) = 0;
    // Hook for the bulk operation (bulk_operation.cpp): one GraphQL document
    // with its variables (a JSON object's text), paced, retried and checked
    // as every other call; gives the answer's `data` as JSON text. A client
    // that cannot send arbitrary documents refuses (`invalid_options`).
    [[nodiscard]] virtual std::expected<std::string, ShopifyError> run_document(
        std::string_view operation, std::string_view document, std::string_view variables,
        double cost);
    // The version Shopify answered with when it differs from the one asked
    // for (X-Shopify-API-Version: a retired version falls forward).
    [[nodiscard]] virtual std::optional<std::string> answered_api_version() const = 0;
};

[[nodiscard]] std::expected<std::unique_ptr<ShopifyClient>, ShopifyError> make_shopify_client(
    ClientOptions options);

}  // namespace harbrook::sync::shopify
