/*
 * Imitates bulk exports in memory: run picks the orders whose creation time lies in the query's
 * range and renders them to JSON Lines at once, poll steps the operation through its scripted
 * statuses, and serve hands out the stored text by number. Orders changed after the start do not
 * alter the file. Operations stay in a vector in starting order, and that position links an
 * operation's id, the file URL poll gives and the number serve reads back.
 */
#include "testing/fake_shopify/fake_bulk.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "testing/fake_shopify/fake_shopify.hpp"

namespace harbrook::testing {
namespace {

using nlohmann::json;
using sync::shopify::Order;

json text_or_null(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

// Fulfillments sit inside the order's own line as an array, while line items, returns and the
// fulfillments' products become lines of their own in child_lines. The two statuses are not
// stored; order_stamp works them out.
json order_line(const Order& order) {
    const auto stamp = order_stamp(order);
    json fulfillments = json::array();
    for (const auto& f : order.fulfillments) {
        fulfillments.push_back(json{{"id", f.id},
                                    {"status", f.status},
                                    {"displayStatus", text_or_null(f.display_status)},
                                    {"createdAt", f.created_at},
                                    {"inTransitAt", text_or_null(f.in_transit_at)},
                                    {"deliveredAt", text_or_null(f.delivered_at)}});
    }
    return json{
        {"id", order.id},
        {"legacyResourceId", order.legacy_id},
        {"name", order.name},
        {"createdAt", text_or_null(order.created_at)},
        {"updatedAt", order.updated_at},
        {"cancelledAt", text_or_null(order.cancelled_at)},
        {"email", text_or_null(order.email)},
        {"returnStatus", stamp.return_status},
        {"displayFulfillmentStatus", stamp.fulfillment_status},
        {"customer", order.customer ? json{{"id", order.customer->id},
                                           {"displayName", order.customer->display_name}}
                                    : json(nullptr)},
        {"shippingAddress",
         order.shipping_name ? json{{"name", *order.shipping_name}} : json(nullptr)},
        {"fulfillments", fulfillments},
    };
}

// The order's children, each naming its parent.
std::vector<json> child_lines(const Order& order) {
    std::vector<json> lines;
    // One counter runs through all three kinds of children, so no suffix repeats within an order.
    // Order 5000001 with two line items, one return and no fulfillments gets ids ending in
    // 5000001000, 5000001001 and 5000001002.
    std::size_t n = 0;
    for (const auto& item : order.line_items) {
        json product = nullptr;
        if (item.product) {
            product = json{
                {"id", item.product->id},
                {"title", item.product->title},
                {"onlineStoreUrl", text_or_null(item.product->online_store_url)},
                {"featuredImage", item.product->image_url ? json{{"url", *item.product->image_url}}
                                                          : json(nullptr)}};
        }
        lines.push_back(
            json{{"id", fmt::format("gid://shopify/LineItem/{}{:03}", order.legacy_id, n++)},
                 {"title", item.title},
                 {"quantity", item.quantity},
                 {"product", product},
                 {"__parentId", order.id}});
    }
    // The parent here is the fulfillment, which has no line of its own: a reader must look for its
    // id in the array inside the order's line.
    for (const auto& f : order.fulfillments) {
        for (const auto& product : f.product_ids) {
            lines.push_back(json{{"id", fmt::format("gid://shopify/FulfillmentLineItem/{}{:03}",
                                                    order.legacy_id, n++)},
                                 {"lineItem", {{"product", {{"id", product}}}}},
                                 {"__parentId", f.id}});
        }
    }
    for (const auto& r : order.returns) {
        lines.push_back(
            json{{"id", fmt::format("gid://shopify/Return/{}{:03}", order.legacy_id, n++)},
                 {"status", r.status},
                 {"__parentId", order.id}});
    }
    return lines;
}

}  // namespace

// For orders A and B the result is A, A's children, B, B's children; interleaved, it is A, B, A's
// children, B's children, the last ones written after the loop. No orders give an empty text and a
// count of 0.
std::string bulk_jsonl(const std::vector<Order>& orders, bool interleaved, std::int64_t* objects) {
    std::string file;
    std::int64_t count = 0;
    const auto write = [&](const json& line) {
        file += line.dump();
        file += '\n';
        ++count;
    };
    std::vector<json> held;  // the previous order's children, when interleaved
    for (const Order& order : orders) {
        write(order_line(order));
        for (const json& line : held)
            write(line);
        held = child_lines(order);
        if (!interleaved) {
            for (const json& line : held)
                write(line);
            held.clear();
        }
    }
    for (const json& line : held)
        write(line);
    if (objects != nullptr)
        *objects = count;
    return file;
}

std::optional<std::string> FakeBulk::file(int number) const {
    // Numbers start at 1, so the 0 that serve passes for a path it could not read ends here too.
    if (number < 1 || number > started())
        return std::nullopt;
    return operations_[static_cast<std::size_t>(number - 1)].file;
}

namespace {

// The value of `created_at:OP'X'` in a bulk query's filter; "" when absent.
std::string filter_value(const std::string& query, std::string_view op) {
    // The opening quote is part of the key, which keeps a search for < from matching <=.
    const std::string key = fmt::format("created_at:{}'", op);
    const auto at = query.find(key);
    if (at == std::string::npos)
        return {};
    const auto from = at + key.size();
    return query.substr(from, query.find('\'', from) - from);
}

}  // namespace

std::string FakeBulk::oldest(const std::vector<Order>& orders) const {
    json nodes = json::array();
    std::optional<std::string> least;
    for (const auto& order : orders) {
        // Timestamps are compared as text, which is right while they share one format and time
        // zone. Orders without a creation time are passed over; if none has one, the node list
        // stays empty.
        if (order.created_at && (!least || *order.created_at < *least))
            least = order.created_at;
    }
    if (least)
        nodes.push_back(json{{"createdAt", *least}});
    return json{{"orders", {{"nodes", nodes}}}}.dump();
}

std::vector<std::pair<std::string, std::string>> FakeBulk::ranges() const {
    std::vector<std::pair<std::string, std::string>> all;
    for (const auto& operation : operations_)
        all.emplace_back(operation.created_from, operation.created_before);
    return all;
}

std::string FakeBulk::run(const std::vector<Order>& all, const std::string&,
                          const std::string& query) {
    // A refusal returns before a script is taken or an operation recorded, so the next list still
    // belongs to the next run that is accepted.
    if (refuse_next) {
        json answer{{"bulkOperationRunQuery",
                     {{"bulkOperation", nullptr},
                      {"userErrors", json::array({json{{"field", json::array({"query"})},
                                                       {"message", *refuse_next},
                                                       {"code", "OPERATION_IN_PROGRESS"}}})}}}};
        refuse_next.reset();
        return answer.dump();
    }
    Operation operation;
    operation.id = fmt::format("gid://shopify/BulkOperation/{}", 100 + operations_.size() + 1);
    operation.created_from = filter_value(query, ">=");
    operation.created_before = filter_value(query, "<");
    std::vector<Order> orders;
    for (const auto& order : all) {
        // The lower end is included and the upper one excluded, so adjoining ranges share no
        // order. An order without a creation time counts as empty text, which passes an upper
        // bound but fails a lower one.
        const std::string created = order.created_at.value_or("");
        if ((operation.created_from.empty() || created >= operation.created_from) &&
            (operation.created_before.empty() || created < operation.created_before))
            orders.push_back(order);
    }
    if (!scripts.empty()) {
        operation.steps = std::move(scripts.front());
        scripts.pop_front();
    }
    // poll indexes the steps by their size minus one, so the list must not be empty.
    if (operation.steps.empty())
        operation.steps.push_back(FakeBulkStep{});
    // Comes after the script was taken, so an operation that times out still uses up its list. The
    // orders counted are those left by the range.
    if (timeout_over && orders.size() > *timeout_over)
        operation.steps = {FakeBulkStep{"FAILED", "TIMEOUT", false}};
    operation.file = bulk_jsonl(orders, interleaved, &operation.objects);
    const std::string id = operation.id;
    operations_.push_back(std::move(operation));
    return json{{"bulkOperationRunQuery",
                 {{"bulkOperation",
                   {{"id", id},
                    {"status", "CREATED"},
                    {"errorCode", nullptr},
                    {"objectCount", "0"},
                    {"fileSize", nullptr},
                    {"url", nullptr},
                    {"partialDataUrl", nullptr},
                    {"createdAt", created_at},
                    {"completedAt", nullptr}}},
                  {"userErrors", json::array()}}}}
        .dump();
}

std::string FakeBulk::poll(const std::string& id, const std::string& base_url) {
    for (std::size_t i = 0; i < operations_.size(); ++i) {
        Operation& operation = operations_[i];
        if (operation.id != id)
            continue;
        // Each poll moves one step on and then stays at the last: with two steps, four polls
        // report steps 1, 2, 2 and 2.
        const FakeBulkStep& step =
            operation.steps[std::min(operation.polls, operation.steps.size() - 1)];
        ++operation.polls;
        const std::string url = fmt::format("{}/bulk/{}.jsonl", base_url, i + 1);
        const bool completed = step.status == "COMPLETED";
        // An export that found no orders has an empty file, and then even a completed operation
        // reports a null url and size.
        const bool has_file = !operation.file.empty();
        // A status other than COMPLETED reports half the objects, rounded down: 7 show as 3.
        const std::int64_t objects = completed ? operation.objects : operation.objects / 2;
        return json{
            {"bulkOperation",
             {{"id", operation.id},
              {"status", step.status},
              {"errorCode", text_or_null(step.error_code)},
              {"objectCount", std::to_string(objects)},
              {"fileSize",
               completed && has_file ? json(std::to_string(operation.file.size())) : json(nullptr)},
              {"url", completed && has_file ? json(url) : json(nullptr)},
              {"partialDataUrl", step.partial_data ? json(url) : json(nullptr)},
              {"createdAt", created_at},
              {"completedAt", completed ? json(created_at) : json(nullptr)}}}}
            .dump();
    }
    return json{{"bulkOperation", nullptr}}.dump();
}

std::optional<std::string> FakeBulk::serve(FakeBulkFileRequest request) {
    int number = 0;
    // A path of another form leaves the number at 0, for which there is no file. The path must be
    // read before the request is moved into the log, where it is kept even when nothing is served.
    std::sscanf(request.path.c_str(), "/bulk/%d.jsonl", &number);
    file_requests_.push_back(std::move(request));
    return file(number);
}

}  // namespace harbrook::testing
