/*
 * Turns parsed JSON answers into orders, stamps, bucket reports and error text. The order and
 * stamp readers share one AnswerReader: a member of the wrong type records a fault and yields an
 * empty value, so decoding runs on to the end and the caller must check fault() before it uses the
 * result. What an order's first answer did not hold goes into OrderRemainder as cursors and
 * counts, from which the follow-up queries are built. The functions that take no reader work on
 * the JSON directly and report absence by an empty result, without a fault.
 */
#include "service/sync/shopify/decode.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace harbrook::sync::shopify {
namespace {

using nlohmann::json;

// A missing or non-numeric value gives nullopt and no fault, since the cost report comes beside
// the data and an answer can be read without it.
std::optional<double> number_of(const json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_number())
        return std::nullopt;
    return found->get<double>();
}

// The cursor goes out through `more` rather than into the remainder, because only the caller knows
// the index the fulfilment will have in the order's list. `more` stays empty when the line items
// fit in one page.
OrderFulfillment fulfillment_of(AnswerReader& read, const json& node,
                                std::optional<std::string>& more) {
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

}  // namespace

const json* AnswerReader::object(const json& parent, const char* name) {
    const json* value = member(parent, name);
    if (value == nullptr || value->is_null())
        return nullptr;
    if (!value->is_object())
        fail(name, "not an object");
    // Null also follows a fault, so callers need one check for absent, null and mistyped alike.
    return value->is_object() ? value : nullptr;
}

// Absent and null are faults here, unlike in optional_text. The empty text returned then only lets
// decoding go on; it is no value from the answer.
std::string AnswerReader::text(const json& parent, const char* name) {
    const json* value = member(parent, name);
    if (value == nullptr || !value->is_string()) {
        fail(name, "not a string");
        return {};
    }
    return value->get<std::string>();
}

std::optional<std::string> AnswerReader::optional_text(const json& parent, const char* name) {
    const json* value = member(parent, name);
    if (value == nullptr || value->is_null())
        return std::nullopt;
    if (!value->is_string()) {
        fail(name, "not a string");
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::int64_t AnswerReader::integer(const json& parent, const char* name) {
    const json* value = member(parent, name);
    // A number written with a fraction, such as 2.0, is parsed as floating point and so is a fault
    // too.
    if (value == nullptr || !value->is_number_integer()) {
        fail(name, "not an integer");
        return 0;
    }
    return value->get<std::int64_t>();
}

const json& AnswerReader::nodes(const json& connection) {
    // The function returns a reference, so the empty list has to outlive the call; being static
    // and const, it can be shared by all callers.
    static const json kEmpty = json::array();
    const auto found = connection.find("nodes");
    if (found == connection.end() || !found->is_array()) {
        fail("nodes", "not a list");
        return kEmpty;
    }
    return *found;
}

std::optional<std::string> AnswerReader::next_page(const json& connection) {
    const json* info = object(connection, "pageInfo");
    if (info == nullptr)
        return std::nullopt;
    const json* more = member(*info, "hasNextPage");
    if (more == nullptr || !more->is_boolean() || !more->get<bool>())
        return std::nullopt;
    auto cursor = optional_text(*info, "endCursor");
    // Without the cursor the next page cannot be asked for, and returning nullopt alone would look
    // like the last page and cut the list short unnoticed.
    if (!cursor)
        fail("endCursor", "absent on a page with a next page");
    return cursor;
}

// An absent member is not a fault at this level: each caller decides whether it may be missing.
// The pointer leads into `parent`, so it is valid only while the answer's JSON lives unchanged.
const json* AnswerReader::member(const json& parent, const char* name) {
    if (!parent.is_object()) {
        fail(name, "its parent is not an object");
        return nullptr;
    }
    const auto found = parent.find(name);
    return found == parent.end() ? nullptr : &*found;
}

void AnswerReader::fail(std::string_view name, std::string_view why) {
    // Later faults are dropped.
    if (!fault_)
        fault_ = fmt::format("{}: \"{}\" {}", where_, name, why);
}

OrderLineItem line_item_of(AnswerReader& read, const json& node) {
    OrderLineItem item;
    item.title = read.text(node, "title");
    item.quantity = read.integer(node, "quantity");
    // A null product leaves item.product empty, while the line item itself is kept with its title
    // and quantity.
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

void add_fulfillment_products(AnswerReader& read, const json& connection,
                              std::vector<std::string>& product_ids) {
    // Ids are appended as they come: a product on two line items appears twice, and a second page
    // adds to what the first one left.
    for (const json& node : read.nodes(connection)) {
        const json* line_item = read.object(node, "lineItem");
        const json* product = line_item ? read.object(*line_item, "product") : nullptr;
        if (product != nullptr)
            product_ids.push_back(read.text(*product, "id"));
    }
}

// Walks reverse orders, then their deliveries, then each delivery's tracking. One delivery with a
// number or a URL is enough to set the flag, and nothing in the walk clears it again.
OrderReturn return_of(AnswerReader& read, const json& node) {
    OrderReturn item;
    item.status = read.text(node, "status");
    if (const json* orders = read.object(node, "reverseFulfillmentOrders")) {
        for (const json& reverse_order : read.nodes(*orders)) {
            const json* deliveries = read.object(reverse_order, "reverseDeliveries");
            // A reverse order without deliveries says nothing about tracking; the others may still
            // have it.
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

void read_fulfillments(AnswerReader& read, const json& list, Order& order, OrderRemainder& left) {
    // Both lists are emptied together because the indexes in the remainder point into
    // order.fulfillments; keeping either from an earlier read would duplicate fulfilments or pair
    // a cursor with the wrong one.
    order.fulfillments.clear();
    left.fulfillment_line_items.clear();
    if (!list.is_array())
        return;
    for (const json& node : list) {
        std::optional<std::string> more;
        order.fulfillments.push_back(fulfillment_of(read, node, more));
        // The fulfilment was pushed just above, so its index is the size less one: the second of
        // the list is recorded as 1.
        if (more)
            left.fulfillment_line_items.push_back({order.fulfillments.size() - 1, *more});
    }
}

// Fields read with text() must be there, those read with optional_text() may be absent or null.
// Each nested connection fills its list from the first page and leaves its cursor in `left`;
// `left` should come in fresh, as a connection that is absent does not reset its part.
Order order_of(AnswerReader& read, const json& node, OrderRemainder& left) {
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
        // -1 marks an absent count, which a real count of zero must not be mistaken for.
        const auto total = count ? read.integer(*count, "count") : std::int64_t{-1};
        const auto held = static_cast<std::int64_t>(order.fulfillments.size());
        // With a count of 12 and 10 held there are more, and with 3 and 3 there are none. With no
        // count, holding kFulfillments or more is taken as a sign of more.
        left.more_fulfillments = total >= 0 ? total > held : held >= kFulfillments;
        // Without a count this is false, as -1 is never above `held`, and fulfillments_wanted
        // keeps its default. Taking the minimum before the cast keeps a huge count from
        // overflowing int.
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

OrderStamp stamp_of(AnswerReader& read, const json& node) {
    // The values are matched to OrderStamp's members by position, and all are strings, so
    // reordering the struct would swap them without a compile error.
    return OrderStamp{read.text(node, "id"), read.text(node, "updatedAt"),
                      read.text(node, "returnStatus"), read.text(node, "displayFulfillmentStatus")};
}

// Unlike next_page, this does not look at hasNextPage, and a missing cursor is no fault.
std::optional<std::string> last_cursor(const json& connection) {
    const auto info = connection.find("pageInfo");
    if (info == connection.end() || !info->is_object())
        return std::nullopt;
    const auto cursor = info->find("endCursor");
    return cursor != info->end() && cursor->is_string() ? std::optional(cursor->get<std::string>())
                                                        : std::nullopt;
}

std::optional<BucketStatus> bucket_of(const json& answer) {
    const auto extensions = answer.find("extensions");
    if (extensions == answer.end() || !extensions->is_object())
        return std::nullopt;
    const auto cost = extensions->find("cost");
    if (cost == extensions->end() || !cost->is_object())
        return std::nullopt;
    const auto status = cost->find("throttleStatus");
    if (status == cost->end() || !status->is_object())
        return std::nullopt;
    const auto maximum = number_of(*status, "maximumAvailable");
    const auto available = number_of(*status, "currentlyAvailable");
    const auto rate = number_of(*status, "restoreRate");
    // A wait cannot be worked out from part of the status, so one missing number discards the
    // report. The two query costs below may be missing: they become 0, which
    // CostBucket::wait_after_throttled takes as not reported.
    if (!maximum || !available || !rate)
        return std::nullopt;
    return BucketStatus{*maximum, *available, *rate,
                        number_of(*cost, "requestedQueryCost").value_or(0),
                        number_of(*cost, "actualQueryCost").value_or(0)};
}

bool is_throttled(const json& errors) {
    if (!errors.is_array())
        return false;
    // One THROTTLED entry among several errors is enough. The type checks come first because
    // value() throws on anything but an object.
    return std::ranges::any_of(errors, [](const json& error) {
        if (!error.is_object())
            return false;
        const auto extensions = error.find("extensions");
        return extensions != error.end() && extensions->is_object() &&
               extensions->value("code", std::string()) == "THROTTLED";
    });
}

std::string error_words(const json& answer) {
    if (!answer.is_object())
        return {};
    const auto errors = answer.find("errors");
    if (errors == answer.end())
        return {};
    std::string text;
    if (errors->is_string()) {
        text = errors->get<std::string>();
    } else if (errors->is_array()) {
        // Entries without a text message are skipped and leave no stray separator: messages "a"
        // and "b" around such an entry give "a; b".
        for (const json& error : *errors) {
            if (error.is_object() && error.contains("message") && error["message"].is_string())
                text += (text.empty() ? "" : "; ") + error["message"].get<std::string>();
        }
    }
    return text;
}

}  // namespace harbrook::sync::shopify
