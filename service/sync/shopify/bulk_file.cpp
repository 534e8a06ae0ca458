/*
 * Turns the pieces of a bulk file into whole lines, the lines into orders with their children, and
 * the orders into pages handed to the sink. feed() joins the pieces and tracks byte positions,
 * line() parses and files each object, and give_page() hands over the page and starts an empty
 * one. The open page and its index of order ids are reset together, while the fulfilment table
 * outlives pages so that a late child still finds its order. Pieces go to feed() in file order and
 * finish() comes once after them; after an error the reading is not to be continued.
 */
#include "service/sync/shopify/bulk_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace harbrook::sync::shopify {
namespace {

using nlohmann::json;

// Absent, null and non-string members all give nullopt, so the caller decides whether that means
// an empty text, an empty field or a refused line.
std::optional<std::string> text_of(const json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// The pointer leads into `object` and is good only as long as that JSON value is.
const json* object_of(const json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_object() ? &*found : nullptr;
}

bool is_a(std::string_view id, std::string_view type) {
    return id.starts_with("gid://shopify/") && id.substr(14).starts_with(type) &&
           id.size() > 14 + type.size() && id[14 + type.size()] == '/';
}

// The shapes of the lines, as the bulk query asks for them; a member that
// is absent or of another type leaves the field empty, and a missing id or
// updatedAt refuses the line.
std::optional<Order> order_of(const json& node, OrderStamp& stamp) {
    Order order;
    const auto id = text_of(node, "id");
    const auto legacy = text_of(node, "legacyResourceId");
    const auto updated = text_of(node, "updatedAt");
    // `stamp` is left untouched on this path; it is filled only when an order is returned.
    if (!id || !legacy || !updated)
        return std::nullopt;
    order.id = *id;
    order.legacy_id = *legacy;
    order.name = text_of(node, "name").value_or("");
    order.updated_at = *updated;
    order.created_at = text_of(node, "createdAt");
    order.cancelled_at = text_of(node, "cancelledAt");
    order.email = text_of(node, "email");
    // A null or absent customer leaves the field unset, while a customer object without an id
    // still gives one with empty texts.
    if (const json* customer = object_of(node, "customer"))
        order.customer = OrderCustomer{text_of(*customer, "id").value_or(""),
                                       text_of(*customer, "displayName").value_or("")};
    if (const json* address = object_of(node, "shippingAddress"))
        order.shipping_name = text_of(*address, "name");
    // The fulfilments come inside the order's own line, but their `product_ids` stay empty here:
    // line() adds them from later child lines.
    if (const auto list = node.find("fulfillments"); list != node.end() && list->is_array()) {
        for (const json& item : *list) {
            OrderFulfillment fulfillment;
            fulfillment.id = text_of(item, "id").value_or("");
            fulfillment.status = text_of(item, "status").value_or("");
            fulfillment.display_status = text_of(item, "displayStatus");
            fulfillment.created_at = text_of(item, "createdAt").value_or("");
            fulfillment.in_transit_at = text_of(item, "inTransitAt");
            fulfillment.delivered_at = text_of(item, "deliveredAt");
            order.fulfillments.push_back(std::move(fulfillment));
        }
    }
    stamp = OrderStamp{order.id, order.updated_at, text_of(node, "returnStatus").value_or(""),
                       text_of(node, "displayFulfillmentStatus").value_or("")};
    return order;
}

OrderLineItem line_item_of(const json& node) {
    OrderLineItem item;
    item.title = text_of(node, "title").value_or("");
    // Only a JSON integer is taken: 2 is, but 2.0 or "2" leaves the quantity at its default.
    if (const auto quantity = node.find("quantity");
        quantity != node.end() && quantity->is_number_integer())
        item.quantity = quantity->get<std::int64_t>();
    if (const json* product = object_of(node, "product")) {
        OrderProduct out;
        out.id = text_of(*product, "id").value_or("");
        out.title = text_of(*product, "title").value_or("");
        out.online_store_url = text_of(*product, "onlineStoreUrl");
        if (const json* image = object_of(*product, "featuredImage"))
            out.image_url = text_of(*image, "url");
        item.product = std::move(out);
    }
    return item;
}

}  // namespace

// A page size of 0 is raised to 1, so a page given because it is full holds at least one order.
BulkFileReader::BulkFileReader(std::int64_t resume_at, std::size_t page_size, PageSink on_page)
    : page_size_(std::max<std::size_t>(1, page_size)),
      on_page_(std::move(on_page)),
      resume_at_(resume_at) {}

// Fed "ab" and then "c\nd", the first call only stores "ab"; the second reads the line "abc" at
// position 0, moves the position to 4 and keeps "d" for the next piece.
std::expected<void, std::string> BulkFileReader::feed(std::string_view piece) {
    while (!piece.empty()) {
        const auto newline = piece.find('\n');
        if (newline == std::string_view::npos) {
            partial_.append(piece);
            return {};
        }
        std::string_view text = piece.substr(0, newline);
        if (!partial_.empty()) {
            partial_.append(text);
            text = partial_;
        }
        const std::int64_t at = position_;
        // The 1 is the newline, which `text` leaves out. A carriage return stays in `text` and so
        // is counted too; positions must match the file's bytes for a resume to land on a line's
        // start.
        position_ += static_cast<std::int64_t>(text.size() + 1);
        auto done = line(text, at);
        // Cleared only after line() returns, because `text` may be a view into `partial_`.
        partial_.clear();
        if (!done)
            return done;
        piece.remove_prefix(newline + 1);
    }
    return {};
}

std::expected<void, std::string> BulkFileReader::finish() {
    if (!partial_.empty()) {
        const std::string text = std::move(partial_);
        partial_.clear();
        const std::int64_t at = position_;
        // No newline is added here, as the last line had none; the position is now the number of
        // bytes fed.
        position_ += static_cast<std::int64_t>(text.size());
        if (auto done = line(text, at); !done)
            return done;
    }
    return give_page(position_);
}

std::expected<void, std::string> BulkFileReader::line(std::string_view text, std::int64_t at) {
    // Blank lines are skipped, including those of a file with CRLF endings; the caller has already
    // counted their bytes.
    if (text.empty() || text == "\r")
        return {};
    const auto refuse = [&](std::string_view why) {
        return std::unexpected(fmt::format("the bulk file at byte {}: {}", at, why));
    };
    // `at` is where the line starts, so with a resume position of 500 a line at 480 is only
    // scanned and the one at 500 is read in full.
    if (at < resume_at_) {
        // Written by an earlier run: only its orders' fulfilments matter.
        if (text.find("\"__parentId\"") != std::string_view::npos)
            return {};
        // Parsing without exceptions gives a discarded value for bad JSON, which is not an object:
        // such a line is passed over here, whereas past the resume position it stops the reading.
        const json node = json::parse(text, nullptr, false);
        const auto id = node.is_object() ? text_of(node, "id") : std::nullopt;
        const auto list = node.is_object() ? node.find("fulfillments") : node.end();
        if (id && list != node.end() && list->is_array()) {
            for (const json& item : *list)
                remember_fulfillment(text_of(item, "id").value_or(""), *id);
        }
        return {};
    }
    const json node = json::parse(text, nullptr, false);
    if (!node.is_object())
        return refuse("not a JSON object");
    const auto id = text_of(node, "id");
    const auto parent = text_of(node, "__parentId");
    if (!parent) {
        if (!id || !is_a(*id, "Order"))
            return refuse("a line without a parent that is not an order");
        // A page is whole once the next order begins.
        if (page_.orders.size() >= page_size_) {
            // Given before this order is parsed, so the page ends where the order starts. With a
            // page size of 2 and orders at 0, 100 and 200, the third gives a page ending at 200
            // and then becomes index 0 of the next.
            if (auto given = give_page(at); !given)
                return given;
        }
        OrderStamp stamp;
        auto order = order_of(node, stamp);
        if (!order)
            return refuse("an order without its id, legacyResourceId or updatedAt");
        for (const auto& fulfillment : order->fulfillments)
            remember_fulfillment(fulfillment.id, order->id);
        // The size before the push is the index the order is about to get, and the id has to be
        // read before the order is moved away.
        open_.emplace(order->id, page_.orders.size());
        page_.orders.push_back(std::move(*order));
        page_.stamps.push_back(std::move(stamp));
        return {};
    }
    // The order the child belongs to: its parent, or its parent fulfilment's.
    std::string order_id = *parent;
    if (is_a(*parent, "Fulfillment")) {
        // The table reaches back beyond the open page, so a fulfilment whose order has already
        // gone out still leads to an order id, and the child becomes a follow-up instead of an
        // error.
        const auto found = fulfillments_.find(*parent);
        if (found == fulfillments_.end())
            return refuse(fmt::format("a child of fulfilment {} not among the last {}", *parent,
                                      kRecentFulfillments));
        order_id = found->second;
    }
    // `open_` knows only the orders of the current page. A parent id that never appeared as an
    // order also ends up in `follow_ups`.
    const auto open = open_.find(order_id);
    if (open == open_.end()) {
        // Its order went out with an earlier page: read again in full.
        if (std::ranges::find(page_.follow_ups, order_id) == page_.follow_ups.end())
            page_.follow_ups.push_back(order_id);
        return {};
    }
    Order& order = page_.orders[open->second];
    if (is_a(*parent, "Fulfillment")) {
        const json* item = object_of(node, "lineItem");
        const json* product = item ? object_of(*item, "product") : nullptr;
        // A fulfilment line whose line item has no product adds nothing and is not an error.
        if (product != nullptr) {
            const auto fulfillment =
                std::ranges::find(order.fulfillments, *parent, &OrderFulfillment::id);
            if (fulfillment != order.fulfillments.end())
                fulfillment->product_ids.push_back(text_of(*product, "id").value_or(""));
        }
    } else if (id && is_a(*id, "LineItem")) {
        order.line_items.push_back(line_item_of(node));
    } else if (id && is_a(*id, "Return")) {
        // The status kept here is what give_page() looks at to find open returns.
        order.returns.push_back(OrderReturn{text_of(node, "status").value_or(""), false});
    } else {
        return refuse("a child of an order that is neither a line item nor a return");
    }
    return {};
}

std::expected<void, std::string> BulkFileReader::give_page(std::int64_t end_position) {
    // An open return's reverse deliveries were not asked for: its order is
    // read again in full.
    for (const auto& order : page_.orders) {
        const bool open_return = std::ranges::any_of(
            order.returns, [](const OrderReturn& r) { return r.status == "OPEN"; });
        // The order may already be named, because a child line that came before it puts its id
        // there; each id is to be listed once.
        if (open_return && std::ranges::find(page_.follow_ups, order.id) == page_.follow_ups.end())
            page_.follow_ups.push_back(order.id);
    }
    page_.end_position = end_position;
    // The sink gets the page by mutable reference and may take its contents, since the page is
    // replaced right after. That happens even when the sink fails; the error then goes up through
    // line() or finish() and ends the reading.
    auto given = on_page_(page_);
    page_ = BulkPage{};
    // The indices in `open_` point into the page just replaced, so they have to go with it.
    open_.clear();
    return given;
}

void BulkFileReader::remember_fulfillment(const std::string& fulfillment_id,
                                          const std::string& order_id) {
    // A known id gets its new order but keeps its place in the queue. Queued twice, its first
    // removal would erase an entry that the second still stands for.
    if (!fulfillments_.insert_or_assign(fulfillment_id, order_id).second)
        return;
    fulfillment_order_.push_back(fulfillment_id);
    // The map and the queue hold the same ids, so dropping the oldest from both caps them at
    // kRecentFulfillments: the 10,001st distinct id pushes out the first.
    if (fulfillment_order_.size() > kRecentFulfillments) {
        fulfillments_.erase(fulfillment_order_.front());
        fulfillment_order_.pop_front();
    }
}

}  // namespace harbrook::sync::shopify
