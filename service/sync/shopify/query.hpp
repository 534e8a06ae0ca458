// The Shopify client's GraphQL documents and what each costs: the orders
// query (in full or its stamps, several searches' pages in one request),
// orders by id, and the follow-ups that read the rest of an order's lists.
// The cost model follows Shopify's rule for requested cost, and its
// static_asserts fail the build when a query could pass Shopify's
// single-query maximum. Internal to the client; pure; thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/sync/shopify/client.hpp"

namespace harbrook::sync::shopify {

// How many of each nested list the orders query asks for with every order.
// Each multiplies the requested cost of every order on the page, and so
// divides the orders a page may hold; an order with more is completed by
// follow-up queries. The team's orders hold one or two units, go out in one
// fulfilment and rarely come back: these cover them with one to spare. (The
// fulfilments are a plain list without a cursor, so a full list may have
// more: two are asked for to see one whole.) That is 52 points an order and
// 19 orders a page. The actual cost, which the bucket charges and which sets
// the steady pace, counts only what is returned either way.
inline constexpr int kLineItems = 3;
inline constexpr int kFulfillments = 2;
inline constexpr int kFulfillmentLineItems = 3;
inline constexpr int kReturns = 1;
// Follow-up queries ask for more at once: each concerns one order. An
// order's fulfilments are asked for as many as it has (fulfillmentsCount),
// up to this many.
inline constexpr int kMoreLineItems = 100;
inline constexpr int kMoreFulfillments = 50;
inline constexpr int kMoreReturns = 50;

// Shopify's cost rule: an object costs 1, a connection or list asked for
// with `first: N` costs 2 + N items; scalars are free.
constexpr double connection_cost(int first, double item) {
    return 2 + first * item;
}
inline constexpr double kLineItemCost = 1 + 1 + 1;             // line item, product, image
inline constexpr double kFulfillmentLineItemCost = 1 + 1 + 1;  // its line item, product
inline constexpr double kFulfillmentCost =
    1 + connection_cost(kFulfillmentLineItems, kFulfillmentLineItemCost);
// A return, its first reverse fulfilment order, that one's first reverse
// delivery with its deliverable and tracking.
inline constexpr double kReturnCost = 1 + connection_cost(1, 1 + connection_cost(1, 1 + 1 + 1));
inline constexpr double kOrderCost = 1 + 1 + 1 + 1  // order, customer, shipping address, count
                                     + connection_cost(kLineItems, kLineItemCost) +
                                     connection_cost(kFulfillments, kFulfillmentCost) +
                                     connection_cost(kReturns, kReturnCost);
inline constexpr double kMaxQueryCost = 1000;
inline constexpr int kMaxPageSize =
    std::min(250, static_cast<int>((kMaxQueryCost - 2) / kOrderCost));
static_assert(kMaxPageSize >= 1);
// nodes(ids:) costs each id's selection; Shopify takes up to 250 ids.
inline constexpr int kMaxOrdersById = std::min(250, static_cast<int>(kMaxQueryCost / kOrderCost));
static_assert(kMaxOrdersById >= 1);
// A stamp is the order object with scalars only: one point. Two pages of
// the most a connection serves fit one request, so a pass's first request
// lists 250 orders of each query.
inline constexpr double kStampCost = 1;
inline constexpr int kMaxStampPageSize = 250;
static_assert(2 * connection_cost(kMaxStampPageSize, kStampCost) <= kMaxQueryCost);

// A follow-up query: from objects (`root`, by id) the rest of one of their
// lists (`field`), up to `first` at a time; what differs between the
// follow-ups. One request asks it of several objects, each under its alias.
struct FollowUp {
    std::string_view operation;
    const char* root;        // "order" or "fulfillment"
    const char* field;       // the list followed
    std::string_view items;  // the selection of one item
    int first;               // the most one object's call asks for
    double item_cost;
    // A connection is paged by its cursor; a plain list (an order's
    // fulfilments) has no cursor, and one query asks for all it may.
    bool paged = true;

    // What one object's call costs when it asks for `count` items.
    constexpr double cost(int count) const { return 1 + connection_cost(count, item_cost); }
};

inline constexpr FollowUp kMoreLineItemsQuery{"OrderLineItems",    "order",        "lineItems",
                                              "...LineItemFields", kMoreLineItems, kLineItemCost};
inline constexpr FollowUp kMoreFulfillmentsQuery{
    "OrderFulfillments", "order",          "fulfillments", "...FulfillmentFields",
    kMoreFulfillments,   kFulfillmentCost, false};
inline constexpr FollowUp kMoreFulfillmentLineItemsQuery{
    "FulfillmentLineItems",        "fulfillment",  "fulfillmentLineItems",
    "lineItem { product { id } }", kMoreLineItems, kFulfillmentLineItemCost};
inline constexpr FollowUp kMoreReturnsQuery{"OrderReturns",    "order",      "returns",
                                            "...ReturnFields", kMoreReturns, kReturnCost};
static_assert(std::ranges::all_of(std::array{kMoreLineItemsQuery, kMoreFulfillmentsQuery,
                                             kMoreFulfillmentLineItemsQuery, kMoreReturnsQuery},
                                  [](const FollowUp& follow_up) {
                                      return follow_up.cost(follow_up.first) < kMaxQueryCost;
                                  }));

// What one page of the orders connection selects of each order: the order
// in full, or its stamp.
struct Selection {
    std::string_view operation;
    std::string_view fragment;
    bool nested_lists;  // the order's lists take the order variables
    double item_cost;
    int most;  // the page size a connection serves at the most
};
inline constexpr Selection kFullOrders{"Orders", "OrderFields", true, kOrderCost, kMaxPageSize};
inline constexpr Selection kStamps{"OrderStamps", "OrderStampFields", false, kStampCost,
                                   kMaxStampPageSize};

// The variables of the order selection's nested lists (their `first`s),
// which every query reading orders in full takes.
[[nodiscard]] nlohmann::json order_variables();

// The orders query over `count` pages of the orders connection, each under
// its alias ("page0", ...) with its own first, after and search text: the
// pages of several searches in one request.
[[nodiscard]] std::string pages_query(const Selection& selection, std::size_t count);

// Orders by id, in full: Shopify's nodes(ids:), which costs each id's
// selection.
[[nodiscard]] std::string by_id_query();

// A follow-up's text for `count` objects, each under its alias ("c0", ...)
// with its own id, first and after. Only the variables it uses are
// declared: GraphQL refuses the others.
[[nodiscard]] std::string follow_up_query(const FollowUp& follow_up, std::size_t count);

// `operation` with the fragments it uses appended (GraphQL refuses unused
// ones).
[[nodiscard]] std::string with_fragments(std::string_view operation);

// The query's search text (absent: every order), or why it has none: only
// a real instant may be quoted into it.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> search_text(
    const OrderQuery& query);

// The page size of each query when their pages share one request: each its
// own, at most `most`, the largest shrunk until the whole stays under the
// single-query maximum.
[[nodiscard]] std::vector<int> shared_page_sizes(std::span<const OrderQuery> queries,
                                                 double item_cost, int most);

}  // namespace harbrook::sync::shopify
