/*
 * Assembles GraphQL text at run time, along with the variables, search filters and page sizes that
 * go with it. The query builders emit only an operation with fragment spreads such as
 * ...OrderFields; the text is complete once with_fragments has appended the definitions those
 * spreads name. Requests for several pages or objects number their aliases and variables from 0,
 * so values must be supplied under the same numbers. Nothing here sends a request or keeps state
 * between calls.
 */
#include "service/sync/shopify/query.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "service/utc/rfc3339.hpp"

namespace harbrook::sync::shopify {
namespace {

using nlohmann::json;

// with_fragments cuts this text at each line that starts with "fragment ", so every definition
// must begin that way with one space after its name. The cost constants count the objects selected
// here and must change with them.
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

// The declarations of the order variables.
constexpr std::string_view kOrderVariables =
    "$lineItems: Int!, $fulfillments: Int!, $fulfillmentLineItems: Int!, $returns: Int!";

}  // namespace

// The keys are the names in kOrderVariables without the dollar sign; the two must stay in step.
json order_variables() {
    return json{{"lineItems", kLineItems},
                {"fulfillments", kFulfillments},
                {"fulfillmentLineItems", kFulfillmentLineItems},
                {"returns", kReturns}};
}

// `count` must be at least 1, since GraphQL has no empty selection set. Doubled braces in the
// format strings come out as single ones.
std::string pages_query(const Selection& selection, std::size_t count) {
    std::vector<std::string> variables;
    if (selection.nested_lists)
        variables.emplace_back(kOrderVariables);
    std::string fields;
    for (std::size_t i = 0; i < count; ++i) {
        variables.push_back(
            fmt::format("$first{0}: Int!, $after{0}: String, $query{0}: String", i));
        // Oldest update first: the sync moves its cursor, and restarts a deep query, from the last
        // updatedAt on a page.
        fields += fmt::format(
            "  page{0}: orders(first: $first{0}, after: $after{0}, query: $query{0}, "
            "sortKey: UPDATED_AT) {{\n"
            "    pageInfo {{ hasNextPage endCursor }} nodes {{ ...{1} }}\n  }}\n",
            i, selection.fragment);
    }
    return fmt::format("query {}({}) {{\n{}}}", selection.operation, fmt::join(variables, ", "),
                       fields);
}

std::string by_id_query() {
    return fmt::format(
        "query OrdersById($ids: [ID!]!, {}) {{\n"
        "  nodes(ids: $ids) {{ ... on Order {{ ...OrderFields }} }}\n}}",
        kOrderVariables);
}

std::string follow_up_query(const FollowUp& follow_up, std::size_t count) {
    // FulfillmentFields has a nested list of its own whose size is a variable, so a follow-up that
    // spreads it must declare that variable too.
    const bool fulfillments = follow_up.items.find("...FulfillmentFields") != std::string::npos;
    std::vector<std::string> variables;
    std::string fields;
    for (std::size_t i = 0; i < count; ++i) {
        variables.push_back(
            fmt::format("$id{0}: ID!, $first{0}: Int!{1}", i,
                        follow_up.paged ? fmt::format(", $after{}: String", i) : std::string()));
        // For line items the first object gives c0: order(id: $id0) { lineItems(first: $first0,
        // after: $after0) { pageInfo { hasNextPage endCursor } nodes { ...LineItemFields } } }; an
        // unpaged list drops the after argument, pageInfo and the nodes wrapper.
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

std::string with_fragments(std::string_view operation) {
    std::string text(operation);
    // Searches the text as grown so far, so a spread inside an appended fragment counts as a use.
    const auto add = [&](std::string_view name) {
        if (text.find(fmt::format("...{}", name)) == std::string::npos)
            return;
        const auto start = kFragments.find(fmt::format("fragment {} ", name));
        const auto end = kFragments.find("\nfragment ", start + 1);
        // The + 1 keeps the line break that ends the fragment; the last one runs to the end of the
        // text.
        text += kFragments.substr(start, end == std::string_view::npos ? end : end - start + 1);
    };
    add("OrderStampFields");
    add("OrderFields");  // before the fragments it uses
    add("LineItemFields");
    add("FulfillmentFields");
    add("ReturnFields");
    return text;
}

std::expected<std::optional<std::string>, std::string> search_text(const OrderQuery& query) {
    std::string filter;
    if (query.updated_since) {
        if (!utc::parse_rfc3339(*query.updated_since))
            return std::unexpected(
                fmt::format("{:?} is not an RFC 3339 time", *query.updated_since));
        filter = fmt::format("updated_at:>='{}'", *query.updated_since);
    }
    if (query.open_returns_only) {
        // A space joins two search terms as AND; the parentheses keep the OR within the return
        // statuses.
        filter += fmt::format("{}(return_status:return_requested OR return_status:in_progress)",
                              filter.empty() ? "" : " ");
    }
    if (filter.empty())
        return std::nullopt;
    return filter;
}

// `most` must be at least 1 for the clamp. Two full-order queries at 19 each would cost 1980;
// taking one at a time from the largest ends at 9 and 10, costing 992.
std::vector<int> shared_page_sizes(std::span<const OrderQuery> queries, double item_cost,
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
        // When the largest is 1 all are, and the loop ends whatever the total.
        if (*largest == 1)
            break;
        --*largest;
    }
    return sizes;
}

double order_query_cost_per_order() {
    return kOrderCost;
}

int max_orders_per_query() {
    return kMaxPageSize;
}

// nodes(ids:) has no connection overhead to subtract: 1000 / 52 rounds down to 19.
int max_orders_by_id_per_query() {
    return kMaxOrdersById;
}

}  // namespace harbrook::sync::shopify
