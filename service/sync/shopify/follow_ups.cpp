/*
 * Fetches the parts of orders that did not fit in their first answer. queue_follow_ups turns an
 * order's remainder into calls, next_request takes calls of one kind that fit one query,
 * follow_up_variables fills in that query's variables, and read_follow_up hands each result to its
 * call and queues the call again while pages remain. The calls hold references to the orders,
 * remainders and queue, so these must stay in place until the queue is empty.
 */
#include "service/sync/shopify/follow_ups.hpp"

#include <fmt/format.h>

namespace harbrook::sync::shopify {
namespace {

using nlohmann::json;

// The calls for the fulfilments' further line items.
void queue_fulfillment_line_items(FollowUpQueue& queue, Order& order, const OrderRemainder& left) {
    for (const auto& [index, cursor] : left.fulfillment_line_items) {
        // The call keeps a reference to this element, so order.fulfillments must not grow or be
        // replaced while the call is pending.
        OrderFulfillment& fulfillment = order.fulfillments[index];
        queue.push_back({&kMoreFulfillmentLineItemsQuery, fulfillment.id, cursor, kMoreLineItems,
                         [&fulfillment](AnswerReader& read, const json& items) {
                             add_fulfillment_products(read, items, fulfillment.product_ids);
                         }});
    }
}

}  // namespace

void queue_follow_ups(FollowUpQueue& queue, Order& order, OrderRemainder& left) {
    if (left.line_items_after) {
        queue.push_back({&kMoreLineItemsQuery, order.id, left.line_items_after, kMoreLineItems,
                         [&order](AnswerReader& read, const json& items) {
                             for (const json& item : read.nodes(items))
                                 order.line_items.push_back(line_item_of(read, item));
                         }});
    }
    // The line items' cursors already in `left` are not queued in this case: rereading the list
    // replaces the fulfilments they refer to, so the calls are built only after it.
    if (left.more_fulfillments) {
        // The whole list again, and then its fulfilments' further line items.
        queue.push_back({&kMoreFulfillmentsQuery, order.id, std::nullopt, left.fulfillments_wanted,
                         [&order, &left, &queue](AnswerReader& read, const json& list) {
                             read_fulfillments(read, list, order, left);
                             queue_fulfillment_line_items(queue, order, left);
                         }});
    } else {
        queue_fulfillment_line_items(queue, order, left);
    }
    if (left.returns_after) {
        queue.push_back({&kMoreReturnsQuery, order.id, left.returns_after, kMoreReturns,
                         [&order](AnswerReader& read, const json& returns) {
                             for (const json& item : read.nodes(returns))
                                 order.returns.push_back(return_of(read, item));
                         }});
    }
}

// The queue must not be empty. Calls of another kind, or too costly to join, stay in their order
// for a later request. If the limit were 1,000 and three calls cost 400 each, two would go out
// with `cost` at 800 and the third would wait.
std::vector<FollowUpCall> next_request(FollowUpQueue& queue, double& cost) {
    const FollowUp* follow_up = queue.front().follow_up;
    std::vector<FollowUpCall> calls;
    cost = 0;
    for (auto it = queue.begin(); it != queue.end();) {
        const double one = follow_up->cost(it->first);
        // The first call is taken whatever it costs; otherwise one above the limit would never
        // leave the queue and the caller would make no progress.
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

json follow_up_variables(const std::vector<FollowUpCall>& calls) {
    const FollowUp& follow_up = *calls.front().follow_up;
    json variables = json::object();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // The number ties a call to its answer: variables id0, first0 and after0 belong to the
        // result that read_follow_up looks up as c0, so the calls must keep their order in
        // between.
        variables[fmt::format("id{}", i)] = calls[i].id;
        variables[fmt::format("first{}", i)] = calls[i].first;
        if (follow_up.paged)
            variables[fmt::format("after{}", i)] =
                calls[i].after ? json(*calls[i].after) : json(nullptr);
    }
    // This variable is shared by the whole query and is added only when the items' text uses the
    // fragment.
    if (follow_up.items.find("...FulfillmentFields") != std::string_view::npos)
        variables["fulfillmentLineItems"] = kFulfillmentLineItems;
    return variables;
}

// Returns the fault's text, or nullopt on success. `call` is taken by value because read_items may
// itself push to the queue.
std::optional<std::string> read_follow_up(const json& data, std::size_t index, FollowUpCall call,
                                          FollowUpQueue& queue) {
    const FollowUp& follow_up = *call.follow_up;
    const std::string where = fmt::format("{} {}", follow_up.root, call.id);
    AnswerReader read(where);
    const json* found = read.object(data, fmt::format("c{}", index).c_str());
    const json* items = nullptr;
    if (found != nullptr && found->contains(follow_up.field))
        items = &(*found)[follow_up.field];
    if (items == nullptr || !(follow_up.paged ? items->is_object() : items->is_array()))
        return fmt::format("{}: no {}", where, follow_up.field);
    call.read_items(read, *items);
    call.after = follow_up.paged ? read.next_page(*items) : std::nullopt;
    // Checked before queueing, so a faulty answer leads to no further page; items read before the
    // fault stay in the order.
    if (read.fault())
        return read.fault();
    if (call.after)
        queue.push_back(std::move(call));
    return std::nullopt;
}

}  // namespace harbrook::sync::shopify
