/*
 * Runs an HTTP server inside the test process that answers GraphQL requests from orders held in
 * memory. A request enters State::handle, which logs it under the lock; serve then checks path,
 * version, token and body, prices the query, applies a fault or throttling if due, and builds the
 * data. QueryText reads the query's text both for pricing and for finding its root fields and
 * arguments. Handlers and the test's own calls share State and its one mutex. Orders must stay
 * sorted, because a page is found by searching for its cursor's key.
 */
#include "testing/fake_shopify/fake_shopify.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "testing/fake_server/fake_server.hpp"

namespace harbrook::testing {
namespace {

using nlohmann::json;
using sync::shopify::Order;

// ---- A query's cost, from its text -----------------------------------------
// Shopify's rule: an object costs 1, a connection (or list) costs 2 plus its
// items, scalars are free. The requested cost counts the items `first` asks
// for; the actual cost, charged once the query has run, counts the items the
// answer holds (an object asked for costs its 1 even when it is null).
// Enough of GraphQL to read the client's queries: fields, aliases,
// arguments, selection sets, named fragments and inline fragments.

struct Token {
    // A value is a quoted string with its quotes kept; numbers, enum values and variables are all
    // names, told apart later by arguments().
    enum Kind { name, punct, value } kind;
    std::string text;
};

// Commas are dropped like white space, so an argument list becomes a plain run of name, colon,
// value. A variable such as $first stays one token with its dollar sign, by which arguments()
// knows it.
std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
            ++i;
        } else if (c == '"') {
            const std::size_t end = text.find('"', i + 1);
            tokens.push_back({Token::value, std::string(text.substr(i, end - i + 1))});
            // A string that is never closed takes the rest of the text, so the loop still ends.
            i = end == std::string_view::npos ? text.size() : end + 1;
        } else if (text.substr(i, 3) == "...") {
            tokens.push_back({Token::punct, "..."});
            i += 3;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$') {
            std::size_t end = i + 1;
            while (end < text.size() &&
                   (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
                ++end;
            tokens.push_back({Token::name, std::string(text.substr(i, end - i))});
            i = end;
        } else {
            tokens.push_back({Token::punct, std::string(1, c)});
            ++i;
        }
    }
    return tokens;
}

// A field of the operation's own selection set, its arguments resolved.
struct RootField {
    // Two root fields of the same name, such as two pages of orders, are kept apart in the answer
    // by this key.
    std::string key;   // the alias, else the name: where the answer holds it
    std::string name;  // "orders", "order", ...
    json arguments = json::object();
    // Those of the first field of its selection, when that has any (the list
    // a follow-up asks for: first, after).
    json inner_arguments = json::object();
};

// Holds the query as tokens and walks them by index, with no tree built. The constructor notes
// where each fragment's and the operation's selection set opens; each public method then starts
// from there with a cursor of its own, so calls do not disturb one another. The variables are
// borrowed and must outlive the object.
class QueryText {
  public:
    QueryText(std::string_view query, const json& variables)
        : tokens_(tokenize(query)), variables_(variables) {
        // Fragments first: a spread may come before its definition.
        for (std::size_t i = 0; i + 3 < tokens_.size(); ++i) {
            // The tokens run fragment, name, on, type, brace, so the brace lies four past the
            // keyword. Afterwards the index is set to the closing brace, and the loop's own step
            // moves past it.
            if (tokens_[i].text == "fragment" && tokens_[i + 2].text == "on") {
                std::size_t at = i + 4;  // the '{'
                fragments_[tokens_[i + 1].text] = at;
                skip_braces(at);
                i = at - 1;
            }
        }
        for (std::size_t i = 0; i < tokens_.size(); ++i) {
            // The first query keyword marks the operation; what follows it up to the brace is its
            // name and its variable list. The list is skipped as a whole, so that a brace in a
            // default value is not taken for the selection set. A text without the keyword leaves
            // operation_ absent.
            if (tokens_[i].text == "query") {
                std::size_t at = i + 1;
                while (at < tokens_.size() && tokens_[at].text != "{") {
                    if (tokens_[at].text == "(")
                        skip_parens(at);
                    else
                        ++at;
                }
                if (at < tokens_.size())
                    operation_ = at;
                break;
            }
        }
    }

    // The requested cost, or absent when the text cannot be read.
    std::optional<double> requested_cost() const {
        // Absent here becomes the parse error that serve answers with.
        if (!operation_)
            return std::nullopt;
        std::size_t at = *operation_;
        return selection_cost(at, nullptr).cost;
    }

    // The actual cost of `data`, the answer to this query.
    double actual_cost(const json& data) const {
        if (!operation_)
            return 0;
        // A copy, because selection_cost moves the cursor it is given while operation_ must keep
        // pointing at the opening brace.
        std::size_t at = *operation_;
        return selection_cost(at, &data).cost;
    }

    // Lists the fields directly under the operation, stepping over their selections. For a:
    // orders(first: 5) { nodes { id } } it gives the key a, the name orders and the argument first
    // = 5.
    std::vector<RootField> root_fields() const {
        std::vector<RootField> fields;
        if (!operation_)
            return fields;
        std::size_t at = *operation_ + 1;
        while (at < tokens_.size() && tokens_[at].text != "}") {
            RootField field;
            field.key = field.name = tokens_[at++].text;
            // A colon right after the first word makes that word the alias and the next one the
            // real name.
            if (at + 1 < tokens_.size() && tokens_[at].text == ":") {
                field.name = tokens_[at + 1].text;
                at += 2;
            }
            if (at < tokens_.size() && tokens_[at].text == "(") {
                const std::size_t open = at;
                skip_parens(at);
                field.arguments = arguments(open, at);
            }
            if (at < tokens_.size() && tokens_[at].text == "{") {
                // The cursor is at the brace, so the first inner field's name is one further and
                // its parenthesis two. In order(id: $id) { lineItems(first: 5) { ... } } this
                // finds first = 5; a first field without arguments leaves the object empty.
                if (const std::size_t open = at + 2;
                    open < tokens_.size() && tokens_[open].text == "(") {
                    std::size_t close = open;
                    skip_parens(close);
                    field.inner_arguments = arguments(open, close);
                }
                skip_braces(at);
            }
            fields.push_back(std::move(field));
        }
        return fields;
    }

  private:
    // Must be called with the cursor on the opening parenthesis: the body runs once before depth
    // is tested, and a start elsewhere would stop after one token. The cursor ends just past the
    // matching close, or at the end of the tokens.
    void skip_parens(std::size_t& at) const {
        int depth = 0;
        do {
            if (tokens_[at].text == "(")
                ++depth;
            else if (tokens_[at].text == ")")
                --depth;
            ++at;
        } while (at < tokens_.size() && depth > 0);
    }

    // The same walk as skip_parens, with the same demand on where the cursor starts.
    void skip_braces(std::size_t& at) const {
        int depth = 0;
        do {
            if (tokens_[at].text == "{")
                ++depth;
            else if (tokens_[at].text == "}")
                --depth;
            ++at;
        } while (at < tokens_.size() && depth > 0);
    }

    // The arguments between the parentheses at `open` and before `end`:
    // variables resolved, strings unquoted, numbers read, enum values as text.
    json arguments(std::size_t open, std::size_t end) const {
        json out = json::object();
        // Each argument is three tokens: name, colon, value. For (first: 50 after: $cursor) the
        // values are read at the third and sixth tokens after the parenthesis. Literal lists and
        // objects do not fit this stride, so they have to come in as variables.
        for (std::size_t at = open + 1; at + 2 < end; at += 3) {
            const std::string& value = tokens_[at + 2].text;
            json& slot = out[tokens_[at].text];
            if (value.starts_with('$')) {
                const auto found = variables_.find(value.substr(1));
                // A variable the request did not send becomes null, which the readers of these
                // arguments treat like an absent one.
                slot = found != variables_.end() ? *found : json(nullptr);
            } else if (tokens_[at + 2].kind == Token::value) {
                slot = value.substr(1, value.size() - 2);
            } else if (double number = 0;
                       std::from_chars(value.data(), value.data() + value.size(), number).ec ==
                       std::errc()) {
                // Stored as an integer because the paging code accepts a page size only when
                // is_number_integer holds.
                slot = static_cast<std::int64_t>(number);
            } else {
                slot = value == "null" ? json(nullptr) : json(value);
            }
        }
        return out;
    }

    // What a selection set reports to the field around it: its cost, and whether it listed nodes
    // or edges, which tells a connection from a plain list.
    struct Selection {
        double cost = 0;
        bool has_nodes = false;  // a connection's selection: its items are its `nodes`
    };

    // The selection set opening at `at` ('{'); leaves `at` past it. Over
    // `data` (the answer's object for this set) when given: the actual cost;
    // else the requested one.
    Selection selection_cost(std::size_t& at, const json* data) const {
        // Take orders(first: 50) { nodes { id lineItems(first: 5) { nodes { title } } } }.
        // Requested: lineItems is 2 + 5 * 1 = 7, an order 1 + 7 = 8, the whole 2 + 50 * 8 = 402.
        // Actual, for one order with two line items: lineItems is 2 + 2 = 4, the order 5, the
        // whole 2 + 5 = 7.
        Selection selection;
        ++at;
        while (at < tokens_.size() && tokens_[at].text != "}") {
            if (tokens_[at].text == "...") {
                ++at;
                if (tokens_[at].text == "on") {  // an inline fragment: the same object
                    // Steps over the keyword and the type to the brace. The fragment's fields
                    // belong to the object already being read, so the same data is passed on and
                    // no extra 1 is charged.
                    at += 2;
                    selection.cost += selection_cost(at, data).cost;
                } else {
                    const auto found = fragments_.find(tokens_[at].text);
                    ++at;
                    if (found != fragments_.end()) {
                        // A copy of the stored position: the recursion reads the fragment
                        // elsewhere in the tokens, while the outer cursor stays just after the
                        // spread.
                        std::size_t inner = found->second;
                        const Selection spread = selection_cost(inner, data);
                        selection.cost += spread.cost;
                        // The nodes of a connection may be listed through a fragment, and the
                        // field around it must still be priced as a connection.
                        selection.has_nodes = selection.has_nodes || spread.has_nodes;
                    }
                }
                continue;
            }
            // The key finds the value in the answer, while the real name decides how the field is
            // priced; with an alias they differ.
            const std::string key = tokens_[at].text;
            std::string field = key;
            ++at;
            if (at + 1 < tokens_.size() && tokens_[at].text == ":") {  // an alias
                field = tokens_[at + 1].text;
                at += 2;
            }
            // Minus one means that no first was given. Zero is a real page size and still costs
            // the 2 of a connection.
            double first = -1;
            double ids = 1;  // nodes(ids:) costs each id's selection
            if (at < tokens_.size() && tokens_[at].text == "(") {
                const std::size_t open = at;
                skip_parens(at);
                const json given = arguments(open, at);
                if (const auto found = given.find("first");
                    found != given.end() && found->is_number())
                    first = found->get<double>();
                if (const auto found = given.find("ids"); found != given.end() && found->is_array())
                    ids = static_cast<double>(found->size());
            }
            // A field without a selection set is free, whatever its arguments.
            if (at >= tokens_.size() || tokens_[at].text != "{")
                continue;  // a scalar
            const std::size_t open = at;
            skip_braces(at);
            // Skipped after the cursor has passed its braces, so page information adds nothing to
            // either cost.
            if (field == "pageInfo")
                continue;
            // Reads the same selection set again from its opening brace, once for the requested
            // cost or once for each value in the answer, without moving the outer cursor.
            const auto inner = [&](const json* value) {
                std::size_t from = open;
                return selection_cost(from, value);
            };
            const bool items = field == "nodes" || field == "edges";
            if (data == nullptr) {
                const Selection set = inner(nullptr);
                if (items) {
                    selection.has_nodes = true;
                    // This is the price of one item, which the enclosing field multiplies by its
                    // first. At the root, nodes(ids: $ids) { id } with three ids has no such field
                    // and costs 3 * (1 + 0) = 3.
                    selection.cost += ids * (1 + set.cost);
                } else if (first >= 0) {
                    // A connection's items are counted by its `nodes`; a list's are its own.
                    selection.cost += 2 + first * (set.has_nodes ? set.cost : 1 + set.cost);
                } else {
                    selection.cost += 1 + set.cost;
                }
                continue;
            }
            // Stays null when the answer lacks the key or holds null there, so nothing beneath
            // that field is charged.
            const json* value = nullptr;
            if (data->is_object()) {
                const auto found = data->find(key);
                if (found != data->end() && !found->is_null())
                    value = &*found;
            }
            // A null item, such as an unknown id's place in nodes, still costs its 1.
            const auto each = [&](const json& list) {
                double total = 0;
                for (const json& item : list)
                    total += 1 + inner(&item).cost;
                return total;
            };
            if (items) {
                selection.has_nodes = true;
                // The items were already counted with their 1 in each(), so the connection around
                // them adds its 2 and nothing more.
                if (value != nullptr && value->is_array())
                    selection.cost += each(*value);
            } else if (first >= 0) {
                selection.cost += 2;
                if (value != nullptr)
                    selection.cost += value->is_array() ? each(*value) : inner(value).cost;
            } else {
                selection.cost += 1 + (value != nullptr ? inner(value).cost : 0);
            }
        }
        // Steps past the closing brace, as callers that share this cursor expect.
        ++at;
        return selection;
    }

    std::vector<Token> tokens_;
    const json& variables_;
    std::map<std::string, std::size_t> fragments_;
    std::optional<std::size_t> operation_;  // the '{' of the operation's selection set
};

// ---- Orders as the API shows them ---------------------------------------------

json optional_text(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

// Shopify sorts by updatedAt, then by the numeric id.
std::pair<std::string, std::int64_t> sort_key(const Order& order) {
    // Compared as a number because as text 10 would come before 9. An id that does not start with
    // digits leaves the 0.
    std::int64_t number = 0;
    std::from_chars(order.legacy_id.data(), order.legacy_id.data() + order.legacy_id.size(),
                    number);
    return {order.updated_at, number};
}

// The cursor holds the sort key itself rather than a position, for example order:T|5000001 for an
// order updated at T. Paging can therefore go on after that place even if the order has since
// moved or been removed.
std::string order_cursor(const Order& order) {
    const auto [at, number] = sort_key(order);
    return fmt::format("order:{}|{}", at, number);
}

// The reverse of order_cursor, splitting at the first bar. A missing prefix, a missing bar or a
// tail that is not a number gives nothing, which orders_page reports as an invalid cursor.
std::optional<std::pair<std::string, std::int64_t>> parse_order_cursor(std::string_view text) {
    if (!text.starts_with("order:"))
        return std::nullopt;
    text.remove_prefix(6);
    const auto bar = text.find('|');
    if (bar == std::string_view::npos)
        return std::nullopt;
    std::int64_t number = 0;
    const auto tail = text.substr(bar + 1);
    if (std::from_chars(tail.data(), tail.data() + tail.size(), number).ec != std::errc())
        return std::nullopt;
    return std::pair{std::string(text.substr(0, bar)), number};
}

// One page of a nested connection over `count` items; cursors are positions.
struct Slice {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool has_next = false;
};

// With 12 items, first = 5 and after = at:4, the page begins at 5, ends before 10 and has a next
// one. Without an after it begins at 0; without an integer first it is empty.
Slice slice_of(std::size_t count, const json& first, const json& after) {
    Slice slice;
    if (after.is_string()) {
        const std::string text = after.get<std::string>();
        std::size_t position = 0;
        if (text.starts_with("at:"))
            std::from_chars(text.data() + 3, text.data() + text.size(), position);
        // The cursor names the last item already seen, hence the plus one. The clamp makes a
        // cursor at or past the end give an empty page instead of an index out of range.
        slice.begin = std::min(position + 1, count);
    }
    const std::size_t wanted = first.is_number_integer() ? first.get<std::size_t>() : 0;
    slice.end = std::min(count, slice.begin + wanted);
    slice.has_next = slice.end < count;
    return slice;
}

// Serves any indexable list: slice_of picks the range and map renders each item. The end cursor is
// the position of the last item given, or null on an empty page, so handing it back as after
// continues with the next item.
template <class Items, class Map>
json connection_json(const Items& items, const json& first, const json& after, Map&& map) {
    const Slice slice = slice_of(items.size(), first, after);
    json nodes = json::array();
    for (std::size_t i = slice.begin; i < slice.end; ++i)
        nodes.push_back(map(items[i]));
    return json{{"pageInfo",
                 {{"hasNextPage", slice.has_next},
                  {"endCursor", slice.end > slice.begin ? json(fmt::format("at:{}", slice.end - 1))
                                                        : json(nullptr)}}},
                {"nodes", nodes}};
}

json line_item_json(const sync::shopify::OrderLineItem& item) {
    json product = nullptr;
    if (item.product) {
        product =
            json{{"id", item.product->id},
                 {"title", item.product->title},
                 {"onlineStoreUrl", optional_text(item.product->online_store_url)},
                 {"featuredImage", item.product->image_url ? json{{"url", *item.product->image_url}}
                                                           : json(nullptr)}};
    }
    return json{{"title", item.title}, {"quantity", item.quantity}, {"product", product}};
}

json fulfillment_line_items_json(const sync::shopify::OrderFulfillment& fulfillment,
                                 const json& first, const json& after) {
    return connection_json(fulfillment.product_ids, first, after, [](const std::string& id) {
        return json{{"lineItem", {{"product", {{"id", id}}}}}};
    });
}

// The fulfillment's products start at their first page here, since after is null; later pages come
// through the FulfillmentLineItems follow-up.
json fulfillment_json(const sync::shopify::OrderFulfillment& fulfillment,
                      const json& line_items_first) {
    return json{{"id", fulfillment.id},
                {"status", fulfillment.status},
                {"displayStatus", optional_text(fulfillment.display_status)},
                {"createdAt", fulfillment.created_at},
                {"inTransitAt", optional_text(fulfillment.in_transit_at)},
                {"deliveredAt", optional_text(fulfillment.delivered_at)},
                {"fulfillmentLineItems",
                 fulfillment_line_items_json(fulfillment, line_items_first, nullptr)}};
}

// A return gets exactly one reverse fulfillment order. Its list of deliveries holds one fixed
// tracking number when the flag is set and is empty otherwise.
json return_json(const sync::shopify::OrderReturn& item) {
    json deliveries = json::array();
    if (item.reverse_delivery_has_tracking) {
        deliveries.push_back(
            json{{"deliverable", {{"tracking", {{"number", "RT0001"}, {"url", nullptr}}}}}});
    }
    return json{{"status", item.status},
                {"reverseFulfillmentOrders",
                 {{"nodes", json::array({json{{"reverseDeliveries", {{"nodes", deliveries}}}}})}}}};
}

// A plain list, cut at first, with no page information to say that more exist. The order's
// fulfillmentsCount gives the full number.
json fulfillments_json(const Order& order, const json& first, const json& line_items_first) {
    json out = json::array();
    const std::size_t wanted = first.is_number_integer() ? first.get<std::size_t>() : 0;
    for (std::size_t i = 0; i < order.fulfillments.size() && i < wanted; ++i)
        out.push_back(fulfillment_json(order.fulfillments[i], line_items_first));
    return out;
}

// An order's stamp: all that the light read (OrderStamps) selects, and no
// more, so that a client reading a member it did not ask for fails here as
// on Shopify.
json order_stamp_json(const Order& order) {
    const auto stamp = order_stamp(order);
    return json{{"id", order.id},
                {"updatedAt", order.updated_at},
                {"returnStatus", stamp.return_status},
                {"displayFulfillmentStatus", stamp.fulfillment_status}};
}

// The page sizes of the nested lists are taken from the request's variables by fixed names:
// lineItems, fulfillments, fulfillmentLineItems and returns. A query that writes them as literals
// or names them otherwise gets those lists empty. The answer holds all these members, whichever of
// them the query selected.
json order_json(const Order& order, const json& vars) {
    const auto stamp = order_stamp(order);
    return json{
        {"id", order.id},
        {"legacyResourceId", order.legacy_id},
        {"name", order.name},
        {"updatedAt", order.updated_at},
        {"returnStatus", stamp.return_status},
        {"displayFulfillmentStatus", stamp.fulfillment_status},
        {"fulfillmentsCount", {{"count", order.fulfillments.size()}}},
        {"createdAt", optional_text(order.created_at)},
        {"cancelledAt", optional_text(order.cancelled_at)},
        {"email", optional_text(order.email)},
        {"customer", order.customer ? json{{"id", order.customer->id},
                                           {"displayName", order.customer->display_name}}
                                    : json(nullptr)},
        {"shippingAddress",
         order.shipping_name ? json{{"name", *order.shipping_name}} : json(nullptr)},
        {"lineItems", connection_json(order.line_items, vars.value("lineItems", json()), nullptr,
                                      line_item_json)},
        {"fulfillments", fulfillments_json(order, vars.value("fulfillments", json()),
                                           vars.value("fulfillmentLineItems", json()))},
        {"returns",
         connection_json(order.returns, vars.value("returns", json()), nullptr, return_json)},
    };
}

// The filter of the orders query: `updated_at:>='T'` and `return_status:X`
// terms (the latter OR-ed).
struct Filter {
    std::optional<std::string> updated_since;
    std::vector<std::string> return_statuses;  // the return's own statuses matched
    // Turned false by a return status outside the two known ones, so that orders_page refuses the
    // query instead of returning orders the filter did not mean.
    bool readable = true;
};

// Searches the text for the two known terms and passes over the rest, with no parsing of AND, OR
// or parentheses. If the time term appears twice, the last one counts.
Filter parse_filter(std::string_view text) {
    Filter filter;
    std::size_t at = 0;
    while ((at = text.find("updated_at:>=", at)) != std::string_view::npos) {
        // The length of the term just found, so that the cursor stands on the value or its opening
        // quote. A quoted value ends at the next quote, a bare one at a space or a closing
        // parenthesis.
        at += 13;
        const bool quoted = at < text.size() && text[at] == '\'';
        const std::size_t start = quoted ? at + 1 : at;
        const std::size_t end = text.find_first_of(quoted ? "'" : " )", start);
        filter.updated_since = std::string(text.substr(start, end - start));
        at = end == std::string_view::npos ? text.size() : end;
    }
    at = 0;
    while ((at = text.find("return_status:", at)) != std::string_view::npos) {
        at += 14;
        const std::size_t end = text.find_first_of(" )", at);
        const std::string_view value = text.substr(at, end - at);
        // Translates the filter's words into the statuses stored on a return, in line with
        // order_stamp: REQUESTED is shown as RETURN_REQUESTED and OPEN as IN_PROGRESS.
        if (value == "return_requested")
            filter.return_statuses.push_back("REQUESTED");
        else if (value == "in_progress")
            filter.return_statuses.push_back("OPEN");
        else
            filter.readable = false;
        at = end == std::string_view::npos ? text.size() : end;
    }
    return filter;
}

// Both conditions must hold, while one matching return is enough for the second. The time bound
// includes its own instant and is compared as text, so both sides need the same timestamp format.
bool matches(const Order& order, const Filter& filter) {
    if (filter.updated_since && order.updated_at < *filter.updated_since)
        return false;
    if (filter.return_statuses.empty())
        return true;
    return std::ranges::any_of(order.returns, [&](const sync::shopify::OrderReturn& item) {
        return std::ranges::find(filter.return_statuses, item.status) !=
               filter.return_statuses.end();
    });
}

// A fault's name in the record of its exchange (the contract suite's).
std::string_view fault_name(ShopifyFault fault) {
    switch (fault) {
        case ShopifyFault::too_many:
            return "too_many";
        case ShopifyFault::bad_gateway_html:
            return "bad_gateway_html";
        case ShopifyFault::delay:
            return "delay";
        case ShopifyFault::cut_body:
            return "cut_body";
        case ShopifyFault::unauthorized:
            return "unauthorized";
        case ShopifyFault::forbidden:
            return "forbidden";
        case ShopifyFault::throttled:
            return "throttled";
    }
    return "unknown";
}

// Gives the array that stands under errors. An empty code leaves out the extensions member
// altogether.
json graphql_error(std::string_view message, std::string_view code) {
    json error{{"message", message}};
    if (!code.empty())
        error["extensions"] = json{{"code", code}};
    return json::array({error});
}

}  // namespace

// All that the server's threads and the test share. Methods here other than handle expect the
// mutex to be held already; it is not recursive, so they must not lock it again. The mutex is
// declared before the server because the server keeps a reference to it.
struct FakeShopify::State {
    explicit State(FakeShopifyOptions o) : options(std::move(o)), available(options.bucket_size) {}

    FakeShopifyOptions options;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    mutable std::mutex mutex;
    FakeServer server{mutex, "shopify"};
    std::vector<Order> orders;                                     // guarded; kept sorted
    double fault_rate = 0;                                         // guarded by mutex
    std::mt19937 random;                                           // guarded by mutex
    std::deque<ShopifyFault> faults;                               // guarded by mutex
    std::deque<std::function<void(std::vector<Order>&)>> changes;  // guarded by mutex
    std::vector<FakeShopifyRequest> requests;                      // guarded by mutex
    // Tells handle that the log was cleared while its answer was held back, when its saved index
    // would no longer point at its own entry.
    std::uint64_t requests_epoch = 0;                              // guarded; counts clear_requests
    FakeBulk bulk;                                                 // guarded by mutex
    // The points left in the bucket, which starts full.
    double available;                                              // guarded by mutex
    std::optional<double> last_restore;                            // guarded by mutex

    // A test may supply its own clock, which makes the refilling of the bucket predictable;
    // otherwise these are seconds since this object was made.
    double now() const {
        if (options.now)
            return options.now();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }

    // Must give the same order as sort_key, since orders_page does a binary search on that key.
    // Run it after each change that adds an order or alters its time.
    void sort_orders() {
        const auto number = [](const Order& order) {
            std::int64_t value = 0;
            std::from_chars(order.legacy_id.data(), order.legacy_id.data() + order.legacy_id.size(),
                            value);
            return value;
        };
        std::ranges::sort(orders, [&](const Order& a, const Order& b) {
            if (a.updated_at != b.updated_at)
                return a.updated_at < b.updated_at;
            return number(a) < number(b);
        });
    }

    // Adds the points earned since the last call, up to the bucket's size. With 100 points left
    // and a rate of 50, two seconds later there are 200. The first call just notes the time, and a
    // clock that went back adds nothing.
    void restore(double at) {
        if (last_restore)
            available =
                std::min(options.bucket_size,
                         available + std::max(0.0, at - *last_restore) * options.restore_rate);
        last_restore = at;
    }

    // An actual cost is passed for a query that ran; refusals pass none, shown as null. The
    // available points are read as they stand, so a charge has to be made before this call.
    json cost_json(double requested, std::optional<double> actual) const {
        return json{{"requestedQueryCost", requested},
                    {"actualQueryCost", actual ? json(*actual) : json(nullptr)},
                    {"throttleStatus",
                     {{"maximumAvailable", options.bucket_size},
                      {"currentlyAvailable", available},
                      {"restoreRate", options.restore_rate}}}};
    }

    void answer(httplib::Response& res, int status, const json& body) {
        res.status = status;
        res.set_content(body.dump(), "application/json");
    }

    // One page of the orders connection the arguments ask for, each order
    // in full or (`stamps`) its stamp.
    std::expected<json, std::string> orders_page(const json& arguments, const json& vars,
                                                 bool stamps) const {
        const auto text = arguments.find("query");
        const Filter filter = parse_filter(
            text != arguments.end() && text->is_string() ? text->get<std::string>() : "");
        if (!filter.readable)
            return std::unexpected(std::string("Invalid search query"));
        // Pointers into orders keep the sorted order and avoid copies; they hold because the lock
        // is kept and nothing changes the vector during the call.
        std::vector<const Order*> chosen;
        for (const Order& order : orders) {
            if (matches(order, filter))
                chosen.push_back(&order);
        }
        std::size_t begin = 0;
        if (const auto after = arguments.find("after");
            after != arguments.end() && after->is_string()) {
            const auto key = parse_order_cursor(after->get<std::string>());
            if (!key)
                return std::unexpected(std::string("Invalid cursor"));
            // The first order whose key is greater than the cursor's. An order updated since an
            // earlier page has a new key and may therefore show up again further on.
            begin = static_cast<std::size_t>(
                std::ranges::upper_bound(chosen, *key, {},
                                         [](const Order* o) { return sort_key(*o); }) -
                chosen.begin());
        }
        const auto given = arguments.find("first");
        const std::size_t first =
            given != arguments.end() && given->is_number_integer() ? given->get<std::size_t>() : 0;
        if (first > 250)
            return std::unexpected(std::string("first must be at most 250"));
        // The first page is exempt; later ones may not reach past the limit. With a limit of 500,
        // starting at 400 and asking for 250 is refused, even if fewer orders are left.
        if (begin + first > options.max_paginated_objects && begin > 0) {
            return std::unexpected(
                fmt::format("Pagination beyond {} objects is not supported; narrow the query",
                            options.max_paginated_objects));
        }
        const std::size_t end = std::min(chosen.size(), begin + first);
        json nodes = json::array();
        for (std::size_t i = begin; i < end; ++i)
            nodes.push_back(stamps ? order_stamp_json(*chosen[i]) : order_json(*chosen[i], vars));
        // Whether there is more is judged within the filtered orders, not within all of them. An
        // empty page has a null cursor.
        return json{
            {"pageInfo",
             {{"hasNextPage", end < chosen.size()},
              {"endCursor", end > begin ? json(order_cursor(*chosen[end - 1])) : json(nullptr)}}},
            {"nodes", nodes}};
    }

    // One object's part of a follow-up: the list `inner` asks for.
    std::expected<json, std::string> follow_up_data(const std::string& operation,
                                                    const std::string& id, const json& inner,
                                                    const json& vars) const {
        // The paging comes from the first field inside the object's selection, which root_fields
        // has set aside. An object that is not found gives null data, while an operation of
        // unknown name gives an error.
        const json first = inner.value("first", json());
        const json after = inner.value("after", json());
        // The id is that of a fulfillment, not of an order, so the fulfillments of all orders are
        // searched.
        if (operation == "FulfillmentLineItems") {
            for (const Order& order : orders) {
                for (const auto& fulfillment : order.fulfillments) {
                    if (fulfillment.id == id) {
                        return json{{"fulfillmentLineItems",
                                     fulfillment_line_items_json(fulfillment, first, after)}};
                    }
                }
            }
            return json(nullptr);
        }
        const auto order = std::ranges::find(orders, id, &Order::id);
        if (order == orders.end())
            return json(nullptr);
        if (operation == "OrderLineItems")
            return json{
                {"lineItems", connection_json(order->line_items, first, after, line_item_json)}};
        if (operation == "OrderFulfillments") {
            return json{
                {"fulfillments",
                 fulfillments_json(*order, first, vars.value("fulfillmentLineItems", json()))}};
        }
        if (operation == "OrderReturns")
            return json{{"returns", connection_json(order->returns, first, after, return_json)}};
        return std::unexpected(fmt::format("Unknown operation {}", operation));
    }

    // Data for one operation, or an error text. The orders query may ask
    // for several pages of the connection at once, each under its alias,
    // and a follow-up for several objects, each under its alias.
    std::expected<json, std::string> data_for(const std::string& operation, const QueryText& query,
                                              const json& vars, bool& page_of_orders) {
        // The nodes follow the order of the ids asked for, with null in the place of an unknown
        // one, so the client can match them by position.
        if (operation == "OrdersById") {
            const auto fields = query.root_fields();
            if (fields.size() != 1 || fields.front().name != "nodes" ||
                !fields.front().arguments.value("ids", json()).is_array())
                return std::unexpected(std::string("OrdersById asks for nodes(ids:)"));
            json nodes = json::array();
            for (const json& id : fields.front().arguments["ids"]) {
                const auto order = std::ranges::find(orders, id.get<std::string>(), &Order::id);
                nodes.push_back(order == orders.end() ? json(nullptr) : order_json(*order, vars));
            }
            return json{{"nodes", nodes}};
        }
        if (operation == "Orders" || operation == "OrderStamps") {
            // Tells serve that this was a read of the order list, after which a change queued by
            // after_next_page may run. OrdersById and the follow-ups leave it false.
            page_of_orders = true;
            json data = json::object();
            for (const RootField& field : query.root_fields()) {
                if (field.name != "orders")
                    return std::unexpected(fmt::format("Field {:?} is not served", field.name));
                auto page = orders_page(field.arguments, vars, operation == "OrderStamps");
                if (!page)
                    return std::unexpected(std::move(page.error()));
                // Each alias is a page with its own filter and cursor. One failing page fails the
                // whole answer.
                data[field.key] = std::move(*page);
            }
            if (data.empty())
                return std::unexpected(std::string("The query asks for no orders"));
            return data;
        }
        json data = json::object();
        for (const RootField& field : query.root_fields()) {
            auto one = follow_up_data(operation, field.arguments.value("id", std::string()),
                                      field.inner_arguments, vars);
            if (!one)
                return std::unexpected(std::move(one.error()));
            data[field.key] = std::move(*one);
        }
        if (data.empty())
            return std::unexpected(std::string("The query asks for nothing"));
        return data;
    }

    // Answers with `fault`. Called with the lock held; releases it to wait.
    void apply_fault(ShopifyFault fault, httplib::Response& res, FakeShopifyRequest& record,
                     std::unique_lock<std::mutex>& lock, double requested) {
        // Marked before the answer is built, so that the record of the exchange carries the
        // fault's name.
        server.mark_fault(res, fault_name(fault));
        switch (fault) {
            case ShopifyFault::too_many:
                record.throttled = true;
                res.set_header("Retry-After", "2");
                return answer(res, 429,
                              json{{"errors",
                                    "Exceeded 2 calls per second for api client. "
                                    "Reduce request rates to resume uninterrupted "
                                    "service."}});
            case ShopifyFault::bad_gateway_html:
                res.status = 502;
                res.set_content("<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html");
                return;
            case ShopifyFault::delay:
                // The lock is released during the wait, so other requests and the test's own calls
                // can run and change the state. It is held again on return, and the answer then
                // carries null data.
                server.hold_back(lock, options.delay);
                return answer(res, 200, json{{"data", nullptr}});
            case ShopifyFault::cut_body:
                res.status = 200;
                // Announces 1000 bytes but writes the 18 of the opening fragment before giving up,
                // so the client sees a body shorter than its declared length.
                res.set_content_provider(1000, "application/json",
                                         [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                             sink.write("{\"data\":{\"orders\":", 18);
                                             return false;  // closes the connection mid-body
                                         });
                return;
            case ShopifyFault::unauthorized:
                return answer(res, 401,
                              json{{"errors",
                                    "[API] Invalid API key or access token "
                                    "(unrecognized login or wrong password)"}});
            case ShopifyFault::forbidden:
                return answer(res, 403,
                              json{{"errors",
                                    "[API] This action requires merchant approval for "
                                    "read_orders scope." +
                                        (options.echo_token ? " (you sent " + record.token + ")"
                                                            : std::string())}});
            case ShopifyFault::throttled:
                record.throttled = true;
                return answer(res, 200,
                              json{{"errors", graphql_error("Throttled", "THROTTLED")},
                                   {"extensions", {{"cost", cost_json(requested, std::nullopt)}}}});
        }
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        // Held for the whole request, except while a delay fault waits, so requests are answered
        // one at a time from a steady state.
        std::unique_lock lock(mutex);
        FakeShopifyRequest record;
        record.time = now();
        record.token = req.get_header_value("X-Shopify-Access-Token");
        // Parsing without exceptions turns bad JSON into a value that is not an object. The
        // request is then still logged, and serve answers it with 400.
        const json body = json::parse(req.body, nullptr, false);
        const json vars =
            body.is_object() && body.contains("variables") && body["variables"].is_object()
                ? body["variables"]
                : json::object();
        record.operation = body.is_object() ? body.value("operationName", std::string()) : "";
        record.variables = vars.dump();
        record.body = req.body;
        // Logged on arrival, so that an answer held back is seen; completed after.
        requests.push_back(record);
        // An index, not a reference: while an answer is held back, other requests may append to
        // the log and move its storage.
        const std::size_t index = requests.size() - 1;
        const std::uint64_t epoch = requests_epoch;
        try {
            serve(req, res, record, body, vars, lock);
        } catch (const std::exception& e) {
            // A fault of the fake itself: said plainly, so that a test shows it.
            fmt::print(stderr, "fake shopify: {}\n", e.what());
            answer(res, 500, json{{"errors", fmt::format("fake shopify: {}", e.what())}});
        }
        record.status = res.status;
        record.available = available;
        // If the log was cleared in the meantime, the entry is gone and this record is dropped
        // rather than written over another request's.
        if (epoch == requests_epoch)
            requests[index] = std::move(record);
    }

    void serve(const httplib::Request& req, httplib::Response& res, FakeShopifyRequest& record,
               const json& body, const json& vars, std::unique_lock<std::mutex>& lock) {
        // /admin/api/VERSION/graphql.json
        const std::string& path = req.path;
        constexpr std::string_view kPrefix = "/admin/api/";
        constexpr std::string_view kSuffix = "/graphql.json";
        // The length test demands at least one character of version between the prefix and the
        // suffix.
        if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix) ||
            path.size() <= kPrefix.size() + kSuffix.size())
            return answer(res, 404, json{{"errors", "Not Found"}});
        record.api_version =
            path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
        std::string answered = record.api_version;
        // Versions are compared as text. One newer than the newest is not found, while one older
        // than the oldest is answered as the oldest, and the header below tells the client which
        // was used. The word unstable is exempt from both tests.
        if (answered != "unstable") {
            if (answered > options.newest_version)
                return answer(res, 404, json{{"errors", "Not Found"}});
            if (answered < options.oldest_version)
                answered = options.oldest_version;
        }
        res.set_header("X-Shopify-API-Version", answered);
        if (record.token != options.token) {
            std::string message =
                "[API] Invalid API key or access token (unrecognized login or wrong password)";
            if (options.echo_token)
                message += " (you sent " + record.token + ")";
            return answer(res, 401, json{{"errors", message}});
        }
        if (!body.is_object() || !body.contains("query") || !body["query"].is_string())
            return answer(res, 400, json{{"errors", "Bad Request"}});

        // The bulk operation's two documents: served apart from the cost
        // model of the orders query (a mutation costs 10, the poll 1).
        if (record.operation == "BulkOrders" || record.operation == "BulkOperation" ||
            record.operation == "OldestOrder") {
            // Faults queued by a test hit these operations too, but random faults, the bucket and
            // the cost limit do not. The 10 passed on shows up as the requested cost if the fault
            // is a throttling.
            if (!faults.empty()) {
                const ShopifyFault fault = faults.front();
                faults.pop_front();
                return apply_fault(fault, res, record, lock, 10);
            }
            const std::string base = fmt::format("http://127.0.0.1:{}", server.port());
            const std::string data =
                record.operation == "BulkOrders"
                    ? bulk.run(orders, base, vars.value("query", std::string()))
                : record.operation == "OldestOrder"
                    ? bulk.oldest(orders)
                    : bulk.poll(vars.value("id", std::string()), base);
            // FakeBulk returns its data as text, parsed again here so that it nests as an object
            // and not as a quoted string.
            return answer(res, 200, json{{"data", json::parse(data)}});
        }
        const QueryText query(body["query"].get<std::string>(), vars);
        const auto cost = query.requested_cost();
        if (!cost)
            return answer(res, 200, json{{"errors", graphql_error("Parse error", "")}});
        record.requested_cost = *cost;
        const double at = now();
        // The refill comes before anything reports or tests the available points, so that time
        // passed since the last query counts.
        restore(at);
        if (fault_rate > 0 && std::uniform_real_distribution<double>(0, 1)(random) < fault_rate) {
            constexpr ShopifyFault kRandom[] = {ShopifyFault::bad_gateway_html,
                                                ShopifyFault::cut_body, ShopifyFault::too_many,
                                                ShopifyFault::throttled};
            // Goes to the front, so it hits this very request, and a fault the test has queued
            // waits for a later one.
            faults.push_front(kRandom[std::uniform_int_distribution<std::size_t>(0, 3)(random)]);
        }
        if (!faults.empty()) {
            const ShopifyFault fault = faults.front();
            faults.pop_front();
            return apply_fault(fault, res, record, lock, *cost);
        }
        if (*cost > options.max_query_cost) {
            return answer(
                res, 200,
                json{{"errors", graphql_error(fmt::format("Query cost is {}, which exceeds the "
                                                          "single query max cost limit ({}).",
                                                          *cost, options.max_query_cost),
                                              "MAX_COST_EXCEEDED")},
                     {"extensions", {{"cost", cost_json(*cost, std::nullopt)}}}});
        }
        // The test is on the requested cost though the charge is the actual one. With 100 points
        // left, a query asking for 402 is refused even if it would have used 7, and the 100
        // remain.
        if (options.bucket && *cost > available) {
            record.throttled = true;
            return answer(res, 200,
                          json{{"errors", graphql_error("Throttled", "THROTTLED")},
                               {"extensions", {{"cost", cost_json(*cost, std::nullopt)}}}});
        }
        bool page_of_orders = false;
        auto data = data_for(record.operation, query, vars, page_of_orders);
        if (!data) {
            return answer(res, 200,
                          json{{"errors", graphql_error(data.error(), "")},
                               {"extensions", {{"cost", cost_json(*cost, std::nullopt)}}}});
        }
        // Keeps the charge from exceeding what the test against the bucket allowed for.
        const double actual = std::min(*cost, query.actual_cost(*data));
        record.actual_cost = actual;
        // Charged before the answer is written, so the points reported there are those left after
        // this query. A requested 80 that used 7 takes 100 down to 93.
        if (options.bucket)
            available -= actual;
        answer(res, 200,
               json{{"data", *data}, {"extensions", {{"cost", cost_json(*cost, actual)}}}});
        // The page has already been written to the response, so the change is first seen by the
        // next one. One change runs for each such answer, and the sort follows since it may have
        // altered update times.
        if (page_of_orders && !changes.empty()) {
            changes.front()(orders);
            changes.pop_front();
            sort_orders();
        }
    }
};

// Sets up the routes and starts listening as the last step, since the server needs its routes
// before it answers. The handlers keep a reference to the state, which lives on the heap until the
// destructor has stopped the server.
FakeShopify::FakeShopify(FakeShopifyOptions options)
    : state_(std::make_unique<State>(std::move(options))) {
    auto& s = *state_;
    auto server = std::make_unique<httplib::Server>();
    // A client keeps its connection for many requests, as with Shopify; the
    // library's default of five would time connection setup, not answers.
    server->set_keep_alive_max_count(100'000);
    const auto handler = [&s](const httplib::Request& req, httplib::Response& res) {
        s.handle(req, res);
    };
    // The bulk files: no credential is needed, and the headers that came
    // are kept for tests to check.
    server->Get("/bulk/.*", [&s](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(s.mutex);
        auto file = s.bulk.serve(FakeBulkFileRequest{req.path,
                                                     req.get_header_value("X-Shopify-Access-Token"),
                                                     req.get_header_value("Authorization")});
        if (!file) {
            res.status = 404;
            return;
        }
        res.status = 200;
        res.set_content(std::move(*file), "application/jsonl");
    });
    // Routes are tried in the order they were added, so these catch-alls must come after the one
    // for the bulk files. Both lead to handle, where an unknown path gets its 404.
    server->Post(".*", handler);
    server->Get(".*", handler);
    s.server.start(std::move(server));
}

FakeShopify::~FakeShopify() {
    // Stops the threads before any of the state is destroyed. Left to the members' own
    // destruction, the orders and the log would go before the server that still uses them.
    state_->server.stop();
}

bool FakeShopify::running() const {
    return state_->server.running();
}

// Of use once running() is true; a server that did not start has no valid port.
std::string FakeShopify::base_url() const {
    return fmt::format("http://127.0.0.1:{}", state_->server.port());
}

void FakeShopify::put_order(Order order) {
    std::lock_guard lock(state_->mutex);
    auto& orders = state_->orders;
    // An order with a known id is replaced whole, not merged. The sort is needed in both cases,
    // since a replacement may carry another update time.
    if (auto found = std::ranges::find(orders, order.id, &Order::id); found != orders.end())
        *found = std::move(order);
    else
        orders.push_back(std::move(order));
    state_->sort_orders();
}

// Takes the lock once and sorts once at the end, so a request sees either none or all of the new
// orders. If an id appears twice in the list, the later order stays.
void FakeShopify::put_orders(std::vector<Order> orders) {
    std::lock_guard lock(state_->mutex);
    for (auto& order : orders) {
        auto& stored = state_->orders;
        if (auto found = std::ranges::find(stored, order.id, &Order::id); found != stored.end())
            *found = std::move(order);
        else
            stored.push_back(std::move(order));
    }
    state_->sort_orders();
}

void FakeShopify::remove_order(const std::string& id) {
    std::lock_guard lock(state_->mutex);
    // Removal keeps the others in their order, so no sort is needed.
    std::erase_if(state_->orders, [&](const Order& order) { return order.id == id; });
}

std::vector<Order> FakeShopify::orders() const {
    std::lock_guard lock(state_->mutex);
    return state_->orders;
}

// Faults are used up first in, first out, one for each request that gets past the checks on path,
// version, token and body.
void FakeShopify::push_fault(ShopifyFault fault) {
    std::lock_guard lock(state_->mutex);
    state_->faults.push_back(fault);
}

// The same seed and the same run of requests give the same faults. A probability of 0 turns them
// off, and the queued ones are left alone.
void FakeShopify::set_random_faults(double probability, std::uint32_t seed) {
    std::lock_guard lock(state_->mutex);
    state_->fault_rate = probability;
    state_->random.seed(seed);
}

// The change runs later on a server thread with the lock held, so it must not call back into this
// object, which would lock the same mutex again. It need not keep the orders sorted.
void FakeShopify::after_next_page(std::function<void(std::vector<Order>&)> change) {
    std::lock_guard lock(state_->mutex);
    state_->changes.push_back(std::move(change));
}

void FakeShopify::spend(double points) {
    std::lock_guard lock(state_->mutex);
    // Credits the time passed so far before taking points away; otherwise the next refill would
    // add that time after the spending. The balance stops at 0.
    state_->restore(state_->now());
    state_->available = std::max(0.0, state_->available - points);
}

// The function runs under the lock, so it must not call this object's other methods, and it should
// not keep the reference for later use.
void FakeShopify::with_bulk(const std::function<void(FakeBulk&)>& use) {
    std::lock_guard lock(state_->mutex);
    use(state_->bulk);
}

std::vector<FakeShopifyRequest> FakeShopify::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

void FakeShopify::clear_requests() {
    std::lock_guard lock(state_->mutex);
    state_->requests.clear();
    // Lets a request that is still being held back notice that its entry has gone.
    ++state_->requests_epoch;
}

// Derives one status from all the returns, the most pressing first: requested, then open, then
// closed. One open and one closed return give IN_PROGRESS; no returns, or just other statuses,
// give NO_RETURN.
sync::shopify::OrderStamp order_stamp(const Order& order) {
    const auto has_return = [&](std::string_view status) {
        return std::ranges::any_of(order.returns,
                                   [&](const auto& item) { return item.status == status; });
    };
    const std::string return_status = has_return("REQUESTED") ? "RETURN_REQUESTED"
                                      : has_return("OPEN")    ? "IN_PROGRESS"
                                      : has_return("CLOSED")  ? "RETURNED"
                                                              : "NO_RETURN";
    // One fulfillment that is not cancelled is enough, whatever it contains, so partly sent orders
    // show as FULFILLED. An order without any is UNFULFILLED.
    const bool sent = std::ranges::any_of(order.fulfillments, [](const auto& fulfillment) {
        return fulfillment.status != "CANCELLED";
    });
    return {order.id, order.updated_at, return_status, sent ? "FULFILLED" : "UNFULFILLED"};
}

// Everything follows from the number, so tests can predict it: number 1 gives the legacy id
// 5000001, the name #1001 and the customer 7000001.
Order sample_order(std::int64_t number, std::string updated_at, int line_items, int fulfilments) {
    Order order;
    order.legacy_id = std::to_string(5'000'000 + number);
    order.id = "gid://shopify/Order/" + order.legacy_id;
    order.name = fmt::format("#{}", 1000 + number);
    order.updated_at = std::move(updated_at);
    order.created_at = order.updated_at;  // Shopify's createdAt is never null
    order.email = fmt::format("buyer{}@example.com", number);
    order.customer =
        sync::shopify::OrderCustomer{fmt::format("gid://shopify/Customer/{}", 7'000'000 + number),
                                     fmt::format("Buyer {}", number)};
    order.shipping_name = fmt::format("Buyer {}", number);
    for (int i = 0; i < line_items; ++i) {
        // Product ids depend on the position alone, so different orders share products. Quantities
        // run 1, 2, 3 and start again at 1.
        const std::string product = fmt::format("gid://shopify/Product/{}", 900 + i);
        order.line_items.push_back(sync::shopify::OrderLineItem{
            fmt::format("Unit model {}", i), 1 + i % 3,
            sync::shopify::OrderProduct{product, fmt::format("Unit model {}", i),
                                        fmt::format("https://shop.example/products/m{}", i),
                                        fmt::format("https://cdn.example/m{}.png", i)}});
    }
    for (int f = 0; f < fulfilments; ++f) {
        sync::shopify::OrderFulfillment fulfillment;
        // Each order has room for ten ids: order 1 uses 8000010 to 8000019, and an eleventh
        // fulfillment would share its id with the first of order 2.
        fulfillment.id = fmt::format("gid://shopify/Fulfillment/{}", 8'000'000 + number * 10 + f);
        fulfillment.status = "SUCCESS";
        fulfillment.display_status = "IN_TRANSIT";
        fulfillment.created_at = order.updated_at;
        fulfillment.in_transit_at = order.updated_at;
        // Each fulfillment lists the products of all line items, so two fulfillments name the same
        // products twice. Reading through item.product is sound because the loop above gave each
        // item one.
        for (const auto& item : order.line_items)
            fulfillment.product_ids.push_back(item.product->id);
        order.fulfillments.push_back(std::move(fulfillment));
    }
    return order;
}

}  // namespace harbrook::testing
