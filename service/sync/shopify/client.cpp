// The Shopify GraphQL Admin client: the orders query, its light form (the
// stamps), orders read by id, and the follow-ups (an order's further line
// items, fulfilments and returns, a fulfilment's further line items, several
// objects' in one request), the mapping of the answers onto Order, and the
// pacing by Shopify's cost bucket.
#include "service/sync/shopify/client.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <deque>
#include <nlohmann/json.hpp>
#include <span>
#include <thread>

#include "service/net/http/base_url.hpp"
#include "service/net/http/retry_after.hpp"
#include "service/net/http/transport.hpp"
#include "service/security/redact.hpp"
#include "service/security/secure_wipe.hpp"
#include "service/utc/rfc3339.hpp"
#include "service/version.hpp"

namespace harbrook::sync::shopify {
namespace {

using nlohmann::json;
namespace http = net::http;
using security::redact;
using Clock = std::chrono::steady_clock;

// How many of each nested list the orders query asks for with every order.
// Each multiplies the requested cost of every order on the page, and so
// divides the orders a page may hold; an order with more is completed by
// follow-up queries. The team's orders hold one or two units, go out in one
// fulfilment and rarely come back: these cover them with one to spare. (The
// fulfilments are a plain list without a cursor, so a full list may have
// more: two are asked for to see one whole.) That is 51 points an order and
// 19 orders a page, where 5, 3, 5 and 2 cost 96 and gave 10. The actual
// cost, which the bucket charges and which sets the steady pace, counts
// only what is returned either way.
constexpr int kLineItems = 3;
constexpr int kFulfillments = 2;
constexpr int kFulfillmentLineItems = 3;
constexpr int kReturns = 1;
// Follow-up queries ask for more at once: each concerns one order. An
// order's fulfilments are asked for as many as it has (fulfillmentsCount),
// up to this many.
constexpr int kMoreLineItems = 100;
constexpr int kMoreFulfillments = 50;
constexpr int kMoreReturns = 50;

// Shopify's cost rule: an object costs 1, a connection or list asked for
// with `first: N` costs 2 + N items; scalars are free.
constexpr double connection_cost(int first, double item) {
    return 2 + first * item;
}
constexpr double kLineItemCost = 1 + 1 + 1;             // line item, product, image
constexpr double kFulfillmentLineItemCost = 1 + 1 + 1;  // its line item, product
constexpr double kFulfillmentCost =
    1 + connection_cost(kFulfillmentLineItems, kFulfillmentLineItemCost);
// A return, its first reverse fulfilment order, that one's first reverse
// delivery with its deliverable and tracking.
constexpr double kReturnCost = 1 + connection_cost(1, 1 + connection_cost(1, 1 + 1 + 1));
constexpr double kOrderCost = 1 + 1 + 1 + 1  // order, customer, shipping address, count
                              + connection_cost(kLineItems, kLineItemCost) +
                              connection_cost(kFulfillments, kFulfillmentCost) +
                              connection_cost(kReturns, kReturnCost);
constexpr double kMaxQueryCost = 1000;
constexpr int kMaxPageSize = std::min(250, static_cast<int>((kMaxQueryCost - 2) / kOrderCost));
static_assert(kMaxPageSize >= 1);
// nodes(ids:) costs each id's selection; Shopify takes up to 250 ids.
constexpr int kMaxOrdersById = std::min(250, static_cast<int>(kMaxQueryCost / kOrderCost));
static_assert(kMaxOrdersById >= 1);
// A stamp is the order object with scalars only: one point. Two pages of
// the most a connection serves fit one request, so a pass's first request
// lists 250 orders of each query.
constexpr double kStampCost = 1;
constexpr int kMaxStampPageSize = 250;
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

constexpr FollowUp kMoreLineItemsQuery{"OrderLineItems",    "order",        "lineItems",
                                       "...LineItemFields", kMoreLineItems, kLineItemCost};
constexpr FollowUp kMoreFulfillmentsQuery{
    "OrderFulfillments", "order",          "fulfillments", "...FulfillmentFields",
    kMoreFulfillments,   kFulfillmentCost, false};
constexpr FollowUp kMoreFulfillmentLineItemsQuery{
    "FulfillmentLineItems",        "fulfillment",  "fulfillmentLineItems",
    "lineItem { product { id } }", kMoreLineItems, kFulfillmentLineItemCost};
constexpr FollowUp kMoreReturnsQuery{"OrderReturns",    "order",      "returns",
                                     "...ReturnFields", kMoreReturns, kReturnCost};
static_assert(std::ranges::all_of(std::array{kMoreLineItemsQuery, kMoreFulfillmentsQuery,
                                             kMoreFulfillmentLineItemsQuery, kMoreReturnsQuery},
                                  [](const FollowUp& follow_up) {
                                      return follow_up.cost(follow_up.first) < kMaxQueryCost;
                                  }));

// Past this many THROTTLED answers in a row the bucket is not behaving as
// reported; the call fails rather than waiting for ever.
constexpr int kMaxThrottledInARow = 50;
constexpr std::size_t kServerMessageLimit = 400;
// A margin on each computed wait, so that rounding on either side never
// makes a request arrive a moment before the bucket can pay for it.
constexpr std::chrono::milliseconds kWaitMargin{20};

constexpr std::string_view kFragments = R"(
fragment OrderStampFields on Order { id updatedAt returnStatus displayFulfillmentStatus }
fragment OrderFields on Order {
  id legacyResourceId name createdAt updatedAt cancelledAt email
  returnStatus displayFulfillmentStatus fulfillmentsCount { count }
  customer { id displayName }
  shippingAddress { name }
  lineItems(first: $lineItems) { pageInfo { hasNextPage endCursor } nodes { ...LineItemFields } }
  fulfillments(first: $fulfillments) { ...FulfillmentFields }
  returns(first: $returns) { pageInfo { hasNextPage endCursor } nodes { ...ReturnFields } }
}
fragment LineItemFields on LineItem {
  title quantity
  product { id title onlineStoreUrl featuredImage { url } }
}
fragment FulfillmentFields on Fulfillment {
  id status displayStatus createdAt inTransitAt deliveredAt
  fulfillmentLineItems(first: $fulfillmentLineItems) {
    pageInfo { hasNextPage endCursor }
    nodes { lineItem { product { id } } }
  }
}
fragment ReturnFields on Return {
  status
  reverseFulfillmentOrders(first: 1) {
    nodes { reverseDeliveries(first: 1) {
      nodes { deliverable { ... on ReverseDeliveryShippingDeliverable { tracking { number url } } } }
    } }
  }
}
)";

// The variables of the order selection's nested lists, declared by every
// query that reads orders in full.
constexpr std::string_view kOrderVariables =
    "$lineItems: Int!, $fulfillments: Int!, $fulfillmentLineItems: Int!, $returns: Int!";

json order_variables() {
    return json{{"lineItems", kLineItems},
                {"fulfillments", kFulfillments},
                {"fulfillmentLineItems", kFulfillmentLineItems},
                {"returns", kReturns}};
}

// What one page of the orders connection selects of each order: the order
// in full, or its stamp.
struct Selection {
    std::string_view operation;
    std::string_view fragment;
    bool nested_lists;  // the order's lists take the kOrderVariables
};
constexpr Selection kFullOrders{"Orders", "OrderFields", true};
constexpr Selection kStamps{"OrderStamps", "OrderStampFields", false};

// The orders query over `count` pages of the orders connection, each under
// its alias ("page0", ...) with its own first, after and search text: the
// pages of several searches in one request.
std::string pages_query(const Selection& selection, std::size_t count) {
    std::vector<std::string> variables;
    if (selection.nested_lists)
        variables.emplace_back(kOrderVariables);
    std::string fields;
    for (std::size_t i = 0; i < count; ++i) {
        variables.push_back(
            fmt::format("$first{0}: Int!, $after{0}: String, $query{0}: String", i));
        fields += fmt::format(
            "  page{0}: orders(first: $first{0}, after: $after{0}, query: $query{0}, "
            "sortKey: UPDATED_AT) {{\n"
            "    pageInfo {{ hasNextPage endCursor }} nodes {{ ...{1} }}\n  }}\n",
            i, selection.fragment);
    }
    return fmt::format("query {}({}) {{\n{}}}", selection.operation, fmt::join(variables, ", "),
                       fields);
}

// Orders by id, in full: Shopify's nodes(ids:), which costs each id's
// selection.
std::string by_id_query() {
    return fmt::format(
        "query OrdersById($ids: [ID!]!, {}) {{\n"
        "  nodes(ids: $ids) {{ ... on Order {{ ...OrderFields }} }}\n}}",
        kOrderVariables);
}

// A follow-up's text for `count` objects, each under its alias ("c0", ...)
// with its own id, first and after. Only the variables it uses are
// declared: GraphQL refuses the others.
std::string follow_up_text(const FollowUp& follow_up, std::size_t count) {
    const bool fulfillments = follow_up.items.find("...FulfillmentFields") != std::string::npos;
    std::vector<std::string> variables;
    std::string fields;
    for (std::size_t i = 0; i < count; ++i) {
        variables.push_back(
            fmt::format("$id{0}: ID!, $first{0}: Int!{1}", i,
                        follow_up.paged ? fmt::format(", $after{}: String", i) : std::string()));
        fields +=
            fmt::format("  c{0}: {1}(id: $id{0}) {{ {2}(first: $first{0}{3}) {{ {4}{5}{6} }} }}\n",
                        i, follow_up.root, follow_up.field,
                        follow_up.paged ? fmt::format(", after: $after{}", i) : std::string(),
                        follow_up.paged ? "pageInfo { hasNextPage endCursor } nodes { " : "",
                        follow_up.items, follow_up.paged ? " }" : "");
    }
    if (fulfillments)
        variables.emplace_back("$fulfillmentLineItems: Int!");
    return fmt::format("query {}({}) {{\n{}}}", follow_up.operation, fmt::join(variables, ", "),
                       fields);
}

// The fragments a query's text uses, appended to it (GraphQL refuses unused
// ones).
std::string query_text(std::string_view operation) {
    std::string text(operation);
    const auto add = [&](std::string_view name) {
        if (text.find(fmt::format("...{}", name)) == std::string::npos)
            return;
        const auto start = kFragments.find(fmt::format("fragment {} ", name));
        const auto end = kFragments.find("\nfragment ", start + 1);
        text += kFragments.substr(start, end == std::string_view::npos ? end : end - start + 1);
    };
    add("OrderStampFields");
    add("OrderFields");  // before the fragments it uses
    add("LineItemFields");
    add("FulfillmentFields");
    add("ReturnFields");
    return text;
}

// At most kServerMessageLimit bytes, cut before a UTF-8 character that would
// not fit whole.
std::string clip(std::string text) {
    if (text.size() <= kServerMessageLimit)
        return text;
    std::size_t end = kServerMessageLimit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text + "...";
}

bool is_valid_shop(std::string_view shop) {
    constexpr std::string_view kSuffix = ".myshopify.com";
    if (!shop.ends_with(kSuffix))
        return false;
    const std::string_view name = shop.substr(0, shop.size() - kSuffix.size());
    return !name.empty() && name.front() != '-' && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool is_valid_version(std::string_view version) {
    if (version == "unstable")
        return true;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return version.size() == 7 && digit(version[0]) && digit(version[1]) && digit(version[2]) &&
           digit(version[3]) && version[4] == '-' &&
           ((version[5] == '0' && version[6] >= '1' && version[6] <= '9') ||
            (version[5] == '1' && version[6] >= '0' && version[6] <= '2'));
}

// Why the token cannot be sent, never quoting it: one line of visible ASCII,
// so that it can never add to or end a request header.
std::optional<std::string_view> token_fault(std::string_view token) {
    if (token.empty())
        return "the access token is empty";
    if (!std::ranges::all_of(token, [](char c) { return c > ' ' && c <= '~'; }))
        return "the access token holds a character that is not visible ASCII";
    return std::nullopt;
}

ShopifyError error_of(ShopifyErrorKind kind, int status, std::string message) {
    return ShopifyError{kind, status, std::move(message)};
}

// Reads the members of an answer's objects, keeping the first fault.
class Reader {
  public:
    explicit Reader(std::string where) : where_(std::move(where)) {}

    const json* object(const json& parent, const char* name) {
        const json* value = member(parent, name);
        if (value == nullptr || value->is_null())
            return nullptr;
        if (!value->is_object())
            fail(name, "not an object");
        return value->is_object() ? value : nullptr;
    }
    std::string text(const json& parent, const char* name) {
        const json* value = member(parent, name);
        if (value == nullptr || !value->is_string()) {
            fail(name, "not a string");
            return {};
        }
        return value->get<std::string>();
    }
    std::optional<std::string> optional_text(const json& parent, const char* name) {
        const json* value = member(parent, name);
        if (value == nullptr || value->is_null())
            return std::nullopt;
        if (!value->is_string()) {
            fail(name, "not a string");
            return std::nullopt;
        }
        return value->get<std::string>();
    }
    std::int64_t integer(const json& parent, const char* name) {
        const json* value = member(parent, name);
        if (value == nullptr || !value->is_number_integer()) {
            fail(name, "not an integer");
            return 0;
        }
        return value->get<std::int64_t>();
    }
    // The nodes of a connection (an empty list when absent or null).
    const json& nodes(const json& connection) {
        static const json kEmpty = json::array();
        const auto found = connection.find("nodes");
        if (found == connection.end() || !found->is_array()) {
            fail("nodes", "not a list");
            return kEmpty;
        }
        return *found;
    }
    // The end cursor when the connection has a next page.
    std::optional<std::string> next_page(const json& connection) {
        const json* info = object(connection, "pageInfo");
        if (info == nullptr)
            return std::nullopt;
        const json* more = member(*info, "hasNextPage");
        if (more == nullptr || !more->is_boolean() || !more->get<bool>())
            return std::nullopt;
        auto cursor = optional_text(*info, "endCursor");
        if (!cursor)
            fail("endCursor", "absent on a page with a next page");
        return cursor;
    }
    const std::optional<std::string>& fault() const { return fault_; }

  private:
    const json* member(const json& parent, const char* name) {
        if (!parent.is_object()) {
            fail(name, "its parent is not an object");
            return nullptr;
        }
        const auto found = parent.find(name);
        return found == parent.end() ? nullptr : &*found;
    }
    void fail(std::string_view name, std::string_view why) {
        if (!fault_)
            fault_ = fmt::format("{}: \"{}\" {}", where_, name, why);
    }

    std::string where_;
    std::optional<std::string> fault_;
};

OrderLineItem line_item_of(Reader& read, const json& node) {
    OrderLineItem item;
    item.title = read.text(node, "title");
    item.quantity = read.integer(node, "quantity");
    if (const json* product = read.object(node, "product")) {
        OrderProduct out;
        out.id = read.text(*product, "id");
        out.title = read.text(*product, "title");
        out.online_store_url = read.optional_text(*product, "onlineStoreUrl");
        if (const json* image = read.object(*product, "featuredImage"))
            out.image_url = read.optional_text(*image, "url");
        item.product = std::move(out);
    }
    return item;
}

// A fulfilment's line items' product ids; deleted products are left out.
void add_fulfillment_products(Reader& read, const json& connection,
                              std::vector<std::string>& product_ids) {
    for (const json& node : read.nodes(connection)) {
        const json* line_item = read.object(node, "lineItem");
        const json* product = line_item ? read.object(*line_item, "product") : nullptr;
        if (product != nullptr)
            product_ids.push_back(read.text(*product, "id"));
    }
}

struct Continued {
    std::size_t index = 0;  // in the order's list
    std::string cursor;
};

OrderFulfillment fulfillment_of(Reader& read, const json& node, std::optional<std::string>& more) {
    OrderFulfillment fulfillment;
    fulfillment.id = read.text(node, "id");
    fulfillment.status = read.text(node, "status");
    fulfillment.display_status = read.optional_text(node, "displayStatus");
    fulfillment.created_at = read.text(node, "createdAt");
    fulfillment.in_transit_at = read.optional_text(node, "inTransitAt");
    fulfillment.delivered_at = read.optional_text(node, "deliveredAt");
    if (const json* items = read.object(node, "fulfillmentLineItems")) {
        add_fulfillment_products(read, *items, fulfillment.product_ids);
        more = read.next_page(*items);
    }
    return fulfillment;
}

OrderReturn return_of(Reader& read, const json& node) {
    OrderReturn item;
    item.status = read.text(node, "status");
    if (const json* orders = read.object(node, "reverseFulfillmentOrders")) {
        for (const json& reverse_order : read.nodes(*orders)) {
            const json* deliveries = read.object(reverse_order, "reverseDeliveries");
            if (deliveries == nullptr)
                continue;
            for (const json& delivery : read.nodes(*deliveries)) {
                const json* deliverable = read.object(delivery, "deliverable");
                const json* tracking =
                    deliverable ? read.object(*deliverable, "tracking") : nullptr;
                if (tracking != nullptr && (read.optional_text(*tracking, "number") ||
                                            read.optional_text(*tracking, "url")))
                    item.reverse_delivery_has_tracking = true;
            }
        }
    }
    return item;
}

// What of an order the first answer left for follow-up queries.
struct Unfinished {
    std::optional<std::string> line_items_after;
    bool more_fulfillments = false;
    int fulfillments_wanted = kMoreFulfillments;  // what the follow-up asks for
    std::vector<Continued> fulfillment_line_items;
    std::optional<std::string> returns_after;
};

void read_fulfillments(Reader& read, const json& list, Order& order, Unfinished& left) {
    order.fulfillments.clear();
    left.fulfillment_line_items.clear();
    if (!list.is_array())
        return;
    for (const json& node : list) {
        std::optional<std::string> more;
        order.fulfillments.push_back(fulfillment_of(read, node, more));
        if (more)
            left.fulfillment_line_items.push_back({order.fulfillments.size() - 1, *more});
    }
}

Order order_of(Reader& read, const json& node, Unfinished& left) {
    Order order;
    order.id = read.text(node, "id");
    order.legacy_id = read.text(node, "legacyResourceId");
    order.name = read.text(node, "name");
    order.updated_at = read.text(node, "updatedAt");
    order.created_at = read.optional_text(node, "createdAt");
    order.cancelled_at = read.optional_text(node, "cancelledAt");
    order.email = read.optional_text(node, "email");
    if (const json* customer = read.object(node, "customer"))
        order.customer =
            OrderCustomer{read.text(*customer, "id"), read.text(*customer, "displayName")};
    if (const json* address = read.object(node, "shippingAddress"))
        order.shipping_name = read.optional_text(*address, "name");
    if (const json* items = read.object(node, "lineItems")) {
        for (const json& item : read.nodes(*items))
            order.line_items.push_back(line_item_of(read, item));
        left.line_items_after = read.next_page(*items);
    }
    if (const auto found = node.find("fulfillments"); found != node.end()) {
        read_fulfillments(read, *found, order, left);
        // The list has no cursor: the count says whether it holds them all.
        // Without one, a full list may have more.
        const json* count = read.object(node, "fulfillmentsCount");
        const auto total = count ? read.integer(*count, "count") : std::int64_t{-1};
        const auto held = static_cast<std::int64_t>(order.fulfillments.size());
        left.more_fulfillments = total >= 0 ? total > held : held >= kFulfillments;
        if (total > held)
            left.fulfillments_wanted =
                static_cast<int>(std::min<std::int64_t>(total, kMoreFulfillments));
    }
    if (const json* returns = read.object(node, "returns")) {
        for (const json& item : read.nodes(*returns))
            order.returns.push_back(return_of(read, item));
        left.returns_after = read.next_page(*returns);
    }
    return order;
}

OrderStamp stamp_of(Reader& read, const json& node) {
    return OrderStamp{read.text(node, "id"), read.text(node, "updatedAt"),
                      read.text(node, "returnStatus"), read.text(node, "displayFulfillmentStatus")};
}

// A call of a follow-up for one object, from `after` (absent: from the
// list's start); `take` reads the answer's list, and may queue more calls.
struct FollowUpCall {
    const FollowUp* follow_up;
    std::string id;
    std::optional<std::string> after;
    int first;
    std::function<void(Reader&, const json&)> take;
};
using FollowUpQueue = std::deque<FollowUpCall>;

// The calls for the fulfilments' further line items.
void queue_fulfillment_line_items(FollowUpQueue& queue, Order& order, const Unfinished& left) {
    for (const auto& [index, cursor] : left.fulfillment_line_items) {
        OrderFulfillment& fulfillment = order.fulfillments[index];
        queue.push_back({&kMoreFulfillmentLineItemsQuery, fulfillment.id, cursor, kMoreLineItems,
                         [&fulfillment](Reader& read, const json& items) {
                             add_fulfillment_products(read, items, fulfillment.product_ids);
                         }});
    }
}

// The calls that complete `order`: what the first answer left out of it.
// The order and `left` stay in place until the queue is empty.
void queue_follow_ups(FollowUpQueue& queue, Order& order, Unfinished& left) {
    if (left.line_items_after) {
        queue.push_back({&kMoreLineItemsQuery, order.id, left.line_items_after, kMoreLineItems,
                         [&order](Reader& read, const json& items) {
                             for (const json& item : read.nodes(items))
                                 order.line_items.push_back(line_item_of(read, item));
                         }});
    }
    if (left.more_fulfillments) {
        // The whole list again, and then its fulfilments' further line items.
        queue.push_back({&kMoreFulfillmentsQuery, order.id, std::nullopt, left.fulfillments_wanted,
                         [&order, &left, &queue](Reader& read, const json& list) {
                             read_fulfillments(read, list, order, left);
                             queue_fulfillment_line_items(queue, order, left);
                         }});
    } else {
        queue_fulfillment_line_items(queue, order, left);
    }
    if (left.returns_after) {
        queue.push_back({&kMoreReturnsQuery, order.id, left.returns_after, kMoreReturns,
                         [&order](Reader& read, const json& returns) {
                             for (const json& item : read.nodes(returns))
                                 order.returns.push_back(return_of(read, item));
                         }});
    }
}

// Takes from the queue the calls of one request: those of the first call's
// follow-up, as many as stay under the single-query maximum together.
std::vector<FollowUpCall> next_request(FollowUpQueue& queue, double& cost) {
    const FollowUp* follow_up = queue.front().follow_up;
    std::vector<FollowUpCall> calls;
    cost = 0;
    for (auto it = queue.begin(); it != queue.end();) {
        const double one = follow_up->cost(it->first);
        if (it->follow_up != follow_up || (!calls.empty() && cost + one > kMaxQueryCost)) {
            ++it;
            continue;
        }
        cost += one;
        calls.push_back(std::move(*it));
        it = queue.erase(it);
    }
    return calls;
}

std::optional<double> number_of(const json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_number())
        return std::nullopt;
    return found->get<double>();
}

std::chrono::milliseconds seconds_to_wait(double seconds) {
    return std::chrono::milliseconds(
               static_cast<std::int64_t>(std::ceil(std::clamp(seconds, 0.0, 3600.0) * 1000))) +
           kWaitMargin;
}

class GraphQLClient final : public ShopifyClient {
  public:
    GraphQLClient(std::unique_ptr<http::Transport> transport, std::string url,
                  ClientOptions options)
        : transport_(std::move(transport)), url_(std::move(url)), options_(std::move(options)) {}
    ~GraphQLClient() override { security::secure_wipe(options_.token); }
    GraphQLClient(const GraphQLClient&) = delete;
    GraphQLClient& operator=(const GraphQLClient&) = delete;

    std::expected<OrderPage, ShopifyError> orders(const OrderQuery& query) override {
        std::vector<Unfinished> unfinished;
        auto pages = fetch_pages<OrderPage>(kFullOrders, std::span(&query, 1), unfinished);
        if (!pages)
            return std::unexpected(std::move(pages.error()));
        OrderPage& page = pages->front();
        auto done = complete(page, page.orders, unfinished);
        if (!done)
            return std::unexpected(std::move(done.error()));
        page.bucket = bucket_;
        return std::move(page);
    }

    std::expected<StampPage, ShopifyError> stamps(const OrderQuery& query) override {
        std::vector<Unfinished> none;
        auto pages = fetch_pages<StampPage>(kStamps, std::span(&query, 1), none);
        if (!pages)
            return std::unexpected(std::move(pages.error()));
        return std::move(pages->front());
    }

    std::expected<std::pair<StampPage, StampPage>, ShopifyError> stamps_together(
        const OrderQuery& first, const OrderQuery& second) override {
        const std::array queries{first, second};
        std::vector<Unfinished> none;
        auto pages = fetch_pages<StampPage>(kStamps, queries, none);
        if (!pages)
            return std::unexpected(std::move(pages.error()));
        return std::pair{std::move((*pages)[0]), std::move((*pages)[1])};
    }

    std::expected<OrderBatch, ShopifyError> orders_by_id(
        std::span<const std::string> ids) override {
        OrderBatch batch;
        std::vector<Unfinished> unfinished;
        for (std::size_t from = 0; from < ids.size(); from += kMaxOrdersById) {
            const auto chunk =
                ids.subspan(from, std::min<std::size_t>(kMaxOrdersById, ids.size() - from));
            json variables = order_variables();
            variables["ids"] = json(std::vector<std::string>(chunk.begin(), chunk.end()));
            auto data = execute(batch, "OrdersById", by_id_query(), variables,
                                static_cast<double>(chunk.size()) * kOrderCost);
            if (!data)
                return std::unexpected(std::move(data.error()));
            Reader read("the orders read by id");
            const auto nodes = data->find("nodes");
            if (nodes == data->end() || !nodes->is_array() || nodes->size() != chunk.size())
                return std::unexpected(bad_response("the orders read by id: no list of nodes"));
            for (const json& node : *nodes) {
                if (node.is_null())
                    continue;  // no longer in the shop
                batch.stamps.push_back(stamp_of(read, node));
                batch.orders.push_back(order_of(read, node, unfinished.emplace_back()));
            }
            if (read.fault())
                return std::unexpected(bad_response(*read.fault()));
        }
        auto done = complete(batch, batch.orders, unfinished);
        if (!done)
            return std::unexpected(std::move(done.error()));
        batch.bucket = bucket_;
        return batch;
    }

    std::optional<std::string> answered_api_version() const override { return answered_version_; }

    std::expected<std::string, ShopifyError> run_document(std::string_view operation,
                                                          std::string_view document,
                                                          std::string_view variables,
                                                          double cost) override {
        const json parsed = json::parse(variables, nullptr, false);
        if (!parsed.is_object())
            return std::unexpected(
                error_of(ShopifyErrorKind::invalid_options, 0,
                         fmt::format("{}: variables are not an object", operation)));
        struct {
            int requests = 0;
            int throttled_answers = 0;
        } tally;
        auto data = execute(tally, operation, document, parsed, cost);
        if (!data)
            return std::unexpected(std::move(data.error()));
        return data->dump();
    }

  private:
    // Its search text (absent: every order), checked: only a real instant
    // may be quoted into it.
    static std::expected<std::optional<std::string>, ShopifyError> search_text(
        const OrderQuery& query) {
        std::string filter;
        if (query.updated_since) {
            if (!utc::parse_rfc3339(*query.updated_since)) {
                return std::unexpected(
                    error_of(ShopifyErrorKind::invalid_options, 0,
                             fmt::format("{:?} is not an RFC 3339 time", *query.updated_since)));
            }
            filter = fmt::format("updated_at:>='{}'", *query.updated_since);
        }
        if (query.open_returns_only) {
            filter += fmt::format("{}(return_status:return_requested OR return_status:in_progress)",
                                  filter.empty() ? "" : " ");
        }
        if (filter.empty())
            return std::nullopt;
        return filter;
    }

    // The queries share one request's cost: each asks for its page size,
    // the largest shrunk until the whole stays under the single-query
    // maximum.
    static std::vector<int> page_sizes(std::span<const OrderQuery> queries, double item_cost,
                                       int most) {
        std::vector<int> sizes;
        for (const auto& query : queries)
            sizes.push_back(std::clamp(query.page_size, 1, most));
        const auto cost = [&] {
            double total = 0;
            for (const int size : sizes)
                total += connection_cost(size, item_cost);
            return total;
        };
        while (cost() > kMaxQueryCost) {
            const auto largest = std::ranges::max_element(sizes);
            if (*largest == 1)
                break;
            --*largest;
        }
        return sizes;
    }

    // One page of each query, in one request, counted on the first page.
    // Orders in full are left for `complete`, what each lacks in
    // `unfinished`.
    template <class Page>
    std::expected<std::vector<Page>, ShopifyError> fetch_pages(
        const Selection& selection, std::span<const OrderQuery> queries,
        std::vector<Unfinished>& unfinished) {
        std::vector<Page> pages(queries.size());
        const double item_cost = selection.nested_lists ? kOrderCost : kStampCost;
        const int most = selection.nested_lists ? kMaxPageSize : kMaxStampPageSize;
        const std::vector<int> sizes = page_sizes(queries, item_cost, most);
        json variables = selection.nested_lists ? order_variables() : json::object();
        double cost = 0;
        for (std::size_t i = 0; i < queries.size(); ++i) {
            auto filter = search_text(queries[i]);
            if (!filter)
                return std::unexpected(std::move(filter.error()));
            pages[i].page_size = sizes[i];
            cost += connection_cost(sizes[i], item_cost);
            variables[fmt::format("first{}", i)] = sizes[i];
            variables[fmt::format("after{}", i)] =
                queries[i].after ? json(*queries[i].after) : json(nullptr);
            variables[fmt::format("query{}", i)] = *filter ? json(**filter) : json(nullptr);
        }
        auto data = execute(pages.front(), selection.operation,
                            pages_query(selection, queries.size()), variables, cost);
        if (!data)
            return std::unexpected(std::move(data.error()));

        for (std::size_t i = 0; i < queries.size(); ++i) {
            Reader read("the orders page");
            const std::string alias = fmt::format("page{}", i);
            const json* orders = read.object(*data, alias.c_str());
            if (orders == nullptr)
                return std::unexpected(
                    bad_response(fmt::format("the orders page has no \"{}\"", alias)));
            for (const json& node : read.nodes(*orders)) {
                if constexpr (std::is_same_v<Page, OrderPage>)
                    pages[i].orders.push_back(order_of(read, node, unfinished.emplace_back()));
                else
                    pages[i].orders.push_back(stamp_of(read, node));
            }
            const auto cursor = read.next_page(*orders);
            if (read.fault())
                return std::unexpected(bad_response(*read.fault()));
            pages[i].has_next_page = cursor.has_value();
            pages[i].end_cursor = last_cursor(*orders);
            pages[i].bucket = bucket_;
        }
        return pages;
    }

    // The end cursor of a last page, so that the caller can resume after it.
    static std::optional<std::string> last_cursor(const json& orders) {
        const auto info = orders.find("pageInfo");
        if (info == orders.end() || !info->is_object())
            return std::nullopt;
        const auto cursor = info->find("endCursor");
        return cursor != info->end() && cursor->is_string()
                   ? std::optional(cursor->get<std::string>())
                   : std::nullopt;
    }

    // Completes `orders` (what `left` says each lacks) with follow-up
    // queries, several objects' calls in one request; counted on `tally`.
    template <class Tally>
    std::expected<void, ShopifyError> complete(Tally& tally, std::vector<Order>& orders,
                                               std::vector<Unfinished>& left) {
        FollowUpQueue queue;
        for (std::size_t i = 0; i < orders.size(); ++i)
            queue_follow_ups(queue, orders[i], left[i]);
        while (!queue.empty()) {
            double cost = 0;
            std::vector<FollowUpCall> calls = next_request(queue, cost);
            const FollowUp& follow_up = *calls.front().follow_up;
            json variables = json::object();
            for (std::size_t i = 0; i < calls.size(); ++i) {
                variables[fmt::format("id{}", i)] = calls[i].id;
                variables[fmt::format("first{}", i)] = calls[i].first;
                if (follow_up.paged)
                    variables[fmt::format("after{}", i)] =
                        calls[i].after ? json(*calls[i].after) : json(nullptr);
            }
            const std::string text = follow_up_text(follow_up, calls.size());
            if (text.find("$fulfillmentLineItems") != std::string::npos)
                variables["fulfillmentLineItems"] = kFulfillmentLineItems;
            auto data = execute(tally, follow_up.operation, text, variables, cost);
            if (!data)
                return std::unexpected(std::move(data.error()));
            for (std::size_t i = 0; i < calls.size(); ++i) {
                if (auto taken = take_answer(*data, i, std::move(calls[i]), queue); !taken)
                    return taken;
            }
        }
        return {};
    }

    // Reads one call's part of a follow-up's answer; queues the call again
    // from its list's next page when there is one.
    std::expected<void, ShopifyError> take_answer(const json& data, std::size_t index,
                                                  FollowUpCall call, FollowUpQueue& queue) {
        const FollowUp& follow_up = *call.follow_up;
        const std::string where = fmt::format("{} {}", follow_up.root, call.id);
        Reader read(where);
        const json* found = read.object(data, fmt::format("c{}", index).c_str());
        const json* items = nullptr;
        if (found != nullptr && found->contains(follow_up.field))
            items = &(*found)[follow_up.field];
        if (items == nullptr || !(follow_up.paged ? items->is_object() : items->is_array()))
            return std::unexpected(bad_response(fmt::format("{}: no {}", where, follow_up.field)));
        call.take(read, *items);
        call.after = follow_up.paged ? read.next_page(*items) : std::nullopt;
        if (read.fault())
            return std::unexpected(bad_response(*read.fault()));
        if (call.after)
            queue.push_back(std::move(call));
        return {};
    }

    Clock::time_point now() const { return options_.now ? options_.now() : Clock::now(); }

    bool aborted() const {
        return options_.abort != nullptr && options_.abort->load(std::memory_order_relaxed);
    }

    void sleep(std::chrono::milliseconds duration) {
        if (options_.sleep) {
            options_.sleep(duration);
            return;
        }
        const auto until = Clock::now() + duration;
        while (!aborted()) {
            const auto left = until - Clock::now();
            if (left <= Clock::duration::zero())
                return;
            std::this_thread::sleep_for(
                std::min<Clock::duration>(left, std::chrono::milliseconds(100)));
        }
    }

    // Waits until the bucket, as last reported and restored since, can pay
    // `cost`.
    void pace(double cost) {
        if (!bucket_known_ || bucket_.restore_rate <= 0)
            return;
        const double elapsed = std::chrono::duration<double>(now() - bucket_at_).count();
        const double available =
            std::min(bucket_.maximum_available,
                     bucket_.currently_available + std::max(0.0, elapsed) * bucket_.restore_rate);
        // A query dearer than the whole bucket waits for a full one; Shopify
        // then answers whether it can pay.
        const double needed = std::min(cost, bucket_.maximum_available);
        if (needed > available)
            sleep(seconds_to_wait((needed - available) / bucket_.restore_rate));
    }

    void note_cost(const json& body) {
        const auto extensions = body.find("extensions");
        if (extensions == body.end() || !extensions->is_object())
            return;
        const auto cost = extensions->find("cost");
        if (cost == extensions->end() || !cost->is_object())
            return;
        const auto status = cost->find("throttleStatus");
        if (status == cost->end() || !status->is_object())
            return;
        const auto maximum = number_of(*status, "maximumAvailable");
        const auto available = number_of(*status, "currentlyAvailable");
        const auto rate = number_of(*status, "restoreRate");
        if (!maximum || !available || !rate)
            return;
        bucket_ = BucketStatus{*maximum, *available, *rate,
                               number_of(*cost, "requestedQueryCost").value_or(0),
                               number_of(*cost, "actualQueryCost").value_or(0)};
        bucket_known_ = true;
        bucket_at_ = now();
    }

    ShopifyError bad_response(std::string why) const {
        return error_of(
            ShopifyErrorKind::bad_response, 0,
            redact(fmt::format("shopify sent an unexpected answer: {}", why), options_.token));
    }

    // One GraphQL operation until it is answered with data: throttling
    // waited out, 5xx, time-outs and cut bodies retried with back-off.
    // Counted on `page` (any of the page and batch types).
    template <class Page>
    std::expected<json, ShopifyError> execute(Page& page, std::string_view operation,
                                              std::string_view query, const json& variables,
                                              double cost) {
        const std::string body = json{
            {"operationName", operation},
            {"query", query_text(query)},
            {"variables", variables}}.dump();
        int retries = 0;
        int throttled_in_a_row = 0;
        std::optional<ShopifyError> last;
        for (;;) {
            if (aborted())
                return std::unexpected(
                    error_of(ShopifyErrorKind::aborted, 0, fmt::format("{} aborted", operation)));
            // A failure to retry, after its back-off; the last one when spent.
            const auto retry = [&](ShopifyError error) -> bool {
                last = std::move(error);
                if (retries >= options_.max_retries)
                    return false;
                ++retries;
                sleep(std::chrono::milliseconds(500) * (1 << std::min(retries, 6)));
                return true;
            };
            const auto throttled = [&](std::chrono::milliseconds wait) -> bool {
                ++page.throttled_answers;
                if (++throttled_in_a_row > kMaxThrottledInARow)
                    return false;
                sleep(wait);
                return true;
            };
            pace(cost);
            ++page.requests;
            auto response = send(body);
            if (!response) {
                if (response.error().kind == ShopifyErrorKind::transport &&
                    retry(std::move(response.error())))
                    continue;
                return std::unexpected(last ? std::move(*last) : std::move(response.error()));
            }
            if (const auto version = response->header("x-shopify-api-version");
                version && *version != options_.api_version)
                answered_version_ = std::string(*version);
            const int status = response->status;
            const json answer = json::parse(response->body, nullptr, false);
            if (answer.is_object())
                note_cost(answer);
            const std::string what = fmt::format("{} answered {}", operation, status);
            if (status == 429) {
                // Seconds or an HTTP date; Shopify also writes seconds as "2.0".
                double seconds = 1;
                if (const auto after = http::retry_after_seconds(*response))
                    seconds = static_cast<double>(*after);
                else if (const auto text = response->header("retry-after"))
                    std::from_chars(text->data(), text->data() + text->size(), seconds);
                if (throttled(seconds_to_wait(seconds)))
                    continue;
                return std::unexpected(
                    error_of(ShopifyErrorKind::server, status, what + ": still throttled"));
            }
            if (status == 401)
                return std::unexpected(error_of(ShopifyErrorKind::unauthorized, status,
                                                what + ": the access token was not accepted"));
            if (status == 403)
                return std::unexpected(error_of(
                    ShopifyErrorKind::forbidden, status,
                    what + ": the access token lacks a scope (read_orders, read_returns, ...)" +
                        server_text(answer)));
            if (status == 404)
                return std::unexpected(error_of(ShopifyErrorKind::not_found, status,
                                                what + ": no such shop or API version"));
            if (status >= 500) {
                if (retry(error_of(ShopifyErrorKind::server, status, what)))
                    continue;
                return std::unexpected(std::move(*last));
            }
            if (status != 200)
                return std::unexpected(
                    error_of(ShopifyErrorKind::bad_response, status, what + server_text(answer)));
            if (!answer.is_object()) {
                // A body cut short: the answer may be whole the next time.
                if (retry(bad_response(fmt::format("{}: the body is not JSON", operation))))
                    continue;
                return std::unexpected(std::move(*last));
            }
            if (const auto errors = answer.find("errors");
                errors != answer.end() && !errors->empty()) {
                if (is_throttled(*errors)) {
                    const double wanted =
                        bucket_.requested_query_cost > 0 ? bucket_.requested_query_cost : cost;
                    const double rate = bucket_.restore_rate > 0 ? bucket_.restore_rate : 50;
                    if (throttled(seconds_to_wait((wanted - bucket_.currently_available) / rate)))
                        continue;
                    return std::unexpected(
                        error_of(ShopifyErrorKind::graphql, status, what + ": still throttled"));
                }
                return std::unexpected(
                    error_of(ShopifyErrorKind::graphql, status,
                             fmt::format("{}: {}", operation, server_text(answer))));
            }
            throttled_in_a_row = 0;
            const auto data = answer.find("data");
            if (data == answer.end() || !data->is_object())
                return std::unexpected(
                    bad_response(fmt::format("{}: the answer has no data", operation)));
            return *data;
        }
    }

    static bool is_throttled(const json& errors) {
        if (!errors.is_array())
            return false;
        return std::ranges::any_of(errors, [](const json& error) {
            if (!error.is_object())
                return false;
            const auto extensions = error.find("extensions");
            return extensions != error.end() && extensions->is_object() &&
                   extensions->value("code", std::string()) == "THROTTLED";
        });
    }

    // Shopify's own words from an error answer ("errors" as a text or as a
    // list of objects with a message), the token removed.
    std::string server_text(const json& answer) const {
        if (!answer.is_object())
            return {};
        const auto errors = answer.find("errors");
        if (errors == answer.end())
            return {};
        std::string text;
        if (errors->is_string()) {
            text = errors->get<std::string>();
        } else if (errors->is_array()) {
            for (const json& error : *errors) {
                if (error.is_object() && error.contains("message") && error["message"].is_string())
                    text += (text.empty() ? "" : "; ") + error["message"].get<std::string>();
            }
        }
        if (text.empty())
            return {};
        return fmt::format(": {:?}", clip(redact(std::move(text), options_.token)));
    }

    std::expected<http::Response, ShopifyError> send(const std::string& body) {
        http::Request request;
        request.method = "POST";
        request.url = url_;
        request.headers = {
            {"Content-Type", "application/json"},
            {"Accept", "application/json"},
            {"User-Agent", fmt::format("harbrook/{}", kVersion)},
            {"X-Shopify-Access-Token", options_.token},
        };
        request.body = body;
        auto response = transport_->send(request);
        for (auto& header : request.headers)
            security::secure_wipe(header.second);
        if (response)
            return std::move(*response);
        const auto& failure = response.error();
        switch (failure.kind) {
            case http::TransportFailure::aborted:
                return std::unexpected(error_of(ShopifyErrorKind::aborted, 0, "aborted"));
            case http::TransportFailure::too_large:
                return std::unexpected(bad_response(fmt::format(
                    "the answer is larger than {} bytes", options_.max_response_bytes)));
            case http::TransportFailure::tls:
                // Verification failures do not heal by retrying.
                return std::unexpected(error_of(
                    ShopifyErrorKind::bad_response, 0,
                    redact(fmt::format("TLS verification or handshake failed: {}", failure.detail),
                           options_.token)));
            default:
                return std::unexpected(error_of(
                    ShopifyErrorKind::transport, 0,
                    redact(fmt::format("request failed: {}", failure.detail), options_.token)));
        }
    }

    std::unique_ptr<http::Transport> transport_;
    std::string url_;
    ClientOptions options_;
    BucketStatus bucket_;
    bool bucket_known_ = false;
    Clock::time_point bucket_at_;
    std::optional<std::string> answered_version_;
};

}  // namespace

std::expected<std::pair<StampPage, StampPage>, ShopifyError> ShopifyClient::stamps_together(
    const OrderQuery& first, const OrderQuery& second) {
    auto one = stamps(first);
    if (!one)
        return std::unexpected(std::move(one.error()));
    auto two = stamps(second);
    if (!two)
        return std::unexpected(std::move(two.error()));
    return std::pair{std::move(*one), std::move(*two)};
}

std::expected<std::string, ShopifyError> ShopifyClient::run_document(std::string_view operation,
                                                                     std::string_view,
                                                                     std::string_view, double) {
    return std::unexpected(
        error_of(ShopifyErrorKind::invalid_options, 0,
                 fmt::format("{}: this client sends no other documents", operation)));
}

std::string to_text(const OrderStamp& stamp) {
    return fmt::format("{}|{}|{}", stamp.updated_at, stamp.return_status, stamp.fulfillment_status);
}

int max_orders_by_id_per_query() {
    return kMaxOrdersById;
}

double order_query_cost_per_order() {
    return kOrderCost;
}

int max_orders_per_query() {
    return kMaxPageSize;
}

std::string_view to_string(ShopifyErrorKind kind) {
    switch (kind) {
        case ShopifyErrorKind::invalid_options:
            return "invalid options";
        case ShopifyErrorKind::transport:
            return "transport failure";
        case ShopifyErrorKind::unauthorized:
            return "bad credentials";
        case ShopifyErrorKind::forbidden:
            return "forbidden";
        case ShopifyErrorKind::not_found:
            return "not found";
        case ShopifyErrorKind::server:
            return "server error";
        case ShopifyErrorKind::graphql:
            return "query refused";
        case ShopifyErrorKind::bad_response:
            return "bad response";
        case ShopifyErrorKind::aborted:
            return "aborted";
    }
    return "unknown";
}

std::string to_string(const ShopifyError& error) {
    return fmt::format("shopify {}: {}", to_string(error.kind), error.message);
}

std::expected<std::unique_ptr<ShopifyClient>, ShopifyError> make_shopify_client(
    ClientOptions options) {
    struct Wiped {
        std::string& token;
        ~Wiped() { security::secure_wipe(token); }
    } const wiped{options.token};
    const auto invalid = [](std::string message) {
        return std::unexpected(error_of(ShopifyErrorKind::invalid_options, 0, std::move(message)));
    };
    if (!is_valid_shop(options.shop))
        return invalid(
            fmt::format("shop {:?} is not NAME.myshopify.com (lower-case letters, "
                        "digits and '-')",
                        redact(options.shop, options.token)));
    if (!is_valid_version(options.api_version))
        return invalid(fmt::format("API version {:?} is not YYYY-MM or \"unstable\"",
                                   redact(options.api_version, options.token)));
    if (const auto fault = token_fault(options.token))
        return invalid(std::string(*fault));
    const std::string given =
        options.base_url.empty() ? "https://" + options.shop : options.base_url;
    const auto base = net::http::normalise_base_url(given);
    if (!base)
        return invalid(
            fmt::format("base URL {:?} is not https (http is accepted on a loopback address only)",
                        redact(given, options.token)));
    if (options.max_retries < 0)
        options.max_retries = 0;

    http::TransportOptions transport_options;
    transport_options.ca_bundle_path = options.ca_bundle_path;
    transport_options.connect_timeout = options.connect_timeout;
    transport_options.request_timeout = options.request_timeout;
    transport_options.max_response_bytes = options.max_response_bytes;
    transport_options.abort = options.abort;
    auto transport = http::make_platform_transport(transport_options);
    if (!transport)
        return invalid(redact(std::move(transport.error()), options.token));
    std::string url = fmt::format("{}/admin/api/{}/graphql.json", *base, options.api_version);
    return std::make_unique<GraphQLClient>(std::move(*transport), std::move(url),
                                           std::move(options));
}

}  // namespace harbrook::sync::shopify
