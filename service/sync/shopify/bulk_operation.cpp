/*
 * Starts Shopify bulk operations, reads one back by its id and finds the createdAt of the shop's
 * oldest order, each by sending a GraphQL document through ShopifyClient::run_document and reading
 * the JSON text it returns. Starting and polling select the same fields, so operation_of turns
 * either answer into a BulkOperation. A caller builds the query with bulk_orders_query, passes it
 * to start_bulk_operation and keeps the returned id for read_bulk_operation. Client failures pass
 * through unchanged, while an answer of an unexpected shape becomes a bad_response error. No state
 * is kept between calls.
 */
#include "service/sync/shopify/bulk_operation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

#include "service/utc/rfc3339.hpp"

namespace harbrook::sync::shopify {
namespace {

using nlohmann::json;

// to_string and parse_bulk_status both search this table, so the two directions cannot disagree. A
// new BulkStatus needs a row here and a larger array size; without the row it prints as UNKNOWN
// and operation_of refuses an answer that carries it.
constexpr std::array<std::pair<BulkStatus, std::string_view>, 7> kStatusTexts = {{
    {BulkStatus::created, "CREATED"},
    {BulkStatus::running, "RUNNING"},
    {BulkStatus::completed, "COMPLETED"},
    {BulkStatus::canceling, "CANCELING"},
    {BulkStatus::canceled, "CANCELED"},
    {BulkStatus::failed, "FAILED"},
    {BulkStatus::expired, "EXPIRED"},
}};

// The inner query travels as the $query variable instead of being spliced into this text, so its
// quotes and line breaks need no GraphQL escaping. Keep the selected fields equal to those of
// kPollDocument, since operation_of reads both answers.
constexpr std::string_view kRunDocument =
    "mutation BulkOrders($query: String!) {\n"
    "  bulkOperationRunQuery(query: $query) {\n"
    "    bulkOperation { id status errorCode objectCount fileSize url partialDataUrl createdAt "
    "completedAt }\n"
    "    userErrors { field message code }\n"
    "  }\n"
    "}";
constexpr std::string_view kPollDocument =
    "query BulkOperation($id: ID!) {\n"
    "  bulkOperation(id: $id) { id status errorCode objectCount fileSize url partialDataUrl "
    "createdAt completedAt }\n"
    "}";
// The shop's oldest order, where a range of createdAt that covers every
// order starts.
constexpr std::string_view kOldestOrderDocument =
    "query OldestOrder {\n"
    "  orders(first: 1, sortKey: CREATED_AT) { nodes { createdAt } }\n"
    "}";

// Shopify's cost of the two calls: a mutation costs 10, an object 1.
constexpr double kRunCost = 10;
constexpr double kPollCost = 1;
constexpr double kOldestOrderCost = 3;  // the connection 2, its one node 1

// The bulk query's connections and their nesting, held to Shopify's rules
// for bulk queries at build time.
struct BulkConnection {
    std::string_view name;
    int level;  // 1: the orders; 2: a connection inside an order
};
// Kept by hand: nothing ties this list to the text in bulk_orders_query, so a connection added
// there must be added here too for the assertions below to see it.
constexpr std::array<BulkConnection, 4> kBulkConnections = {{
    {"orders", 1},
    {"lineItems", 2},
    {"fulfillmentLineItems", 2},  // inside the order's fulfilments, a plain list
    {"returns", 2},
}};
static_assert(kBulkConnections.size() <= 5, "a bulk query has at most five connections");
static_assert(std::ranges::all_of(kBulkConnections,
                                  [](const BulkConnection& c) { return c.level <= 2; }),
              "a bulk query nests connections two levels deep at most");

// The status is 0 because the HTTP exchange succeeded and only the content was unusable.
ShopifyError bad_answer(std::string why) {
    return ShopifyError{ShopifyErrorKind::bad_response, 0,
                        fmt::format("shopify sent an unexpected answer: {}", why)};
}

// An absent field, a null, a value of another type and an `object` that is no JSON object all give
// nullopt, so callers cannot tell these cases apart.
std::optional<std::string> text_of(const json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// Shopify writes UnsignedInt64 as a string; either form is taken.
std::optional<std::int64_t> count_of(const json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    if (found->is_number_integer())
        return found->get<std::int64_t>();
    if (found->is_string()) {
        const auto& text = found->get_ref<const std::string&>();
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The number must take up the whole string: "120" gives 120, while "120x", an empty string
        // and a value beyond int64 fall through to nullopt.
        if (ec == std::errc() && end == text.data() + text.size())
            return value;
    }
    return std::nullopt;
}

// Strict about id, status and createdAt, without which an operation cannot be followed, and
// lenient about the rest. A missing or mistyped optional field leaves its member empty and does
// not fail the read.
std::expected<BulkOperation, ShopifyError> operation_of(const json& node) {
    if (!node.is_object())
        return std::unexpected(bad_answer("the bulk operation is not an object"));
    BulkOperation operation;
    const auto id = text_of(node, "id");
    const auto status = text_of(node, "status");
    // A missing status and one with no row in kStatusTexts both end as nullopt here, and so in the
    // same error below.
    const auto parsed = status ? parse_bulk_status(*status) : std::nullopt;
    const auto created = text_of(node, "createdAt");
    if (!id || !parsed || !created || !utc::parse_rfc3339(*created))
        return std::unexpected(bad_answer("the bulk operation lacks its id, status or createdAt"));
    operation.id = *id;
    operation.status = *parsed;
    // The parse above only checks the time; Shopify's own text is what is stored.
    operation.created_at = *created;
    operation.error_code = text_of(node, "errorCode");
    // An absent count reads as 0, whereas fileSize below stays absent, so "no file yet" differs
    // from an empty file.
    operation.object_count = count_of(node, "objectCount").value_or(0);
    operation.file_size = count_of(node, "fileSize");
    operation.url = text_of(node, "url");
    operation.partial_data_url = text_of(node, "partialDataUrl");
    return operation;
}

}  // namespace

std::string_view to_string(BulkStatus status) {
    for (const auto& [value, text] : kStatusTexts) {
        if (value == status)
            return text;
    }
    return "UNKNOWN";
}

// The match is exact and case-sensitive: "RUNNING" is found, "running" is not.
std::optional<BulkStatus> parse_bulk_status(std::string_view text) {
    for (const auto& [value, name] : kStatusTexts) {
        if (name == text)
            return value;
    }
    return std::nullopt;
}

// The lower bound is inclusive and the upper one exclusive, so two ranges that share a boundary
// neither overlap nor leave a gap. With neither bound the orders connection gets no query argument
// at all.
std::string bulk_orders_query(const std::optional<std::string>& created_from,
                              const std::optional<std::string>& created_before) {
    std::string filter;
    if (created_from)
        filter = fmt::format("created_at:>='{}'", *created_from);
    // The space joins the two terms, and Shopify's search reads that as AND:
    // created_at:>='2024-01-01T00:00:00Z' created_at:<'2024-02-01T00:00:00Z' selects January. In
    // the text below, doubled braces are fmt's escape for one brace, and json(filter).dump()
    // supplies the quoted, escaped string literal.
    if (created_before)
        filter += fmt::format("{}created_at:<'{}'", filter.empty() ? "" : " ", *created_before);
    // Every connection without `first`; each node with its id, so that its
    // children's lines can name it (__parentId).
    return fmt::format(
        "{{\n"
        "  orders(sortKey: UPDATED_AT{}) {{\n"
        "    edges {{ node {{\n"
        "      id legacyResourceId name createdAt updatedAt cancelledAt email\n"
        "      returnStatus displayFulfillmentStatus\n"
        "      customer {{ id displayName }}\n"
        "      shippingAddress {{ name }}\n"
        "      fulfillments {{\n"
        "        id status displayStatus createdAt inTransitAt deliveredAt\n"
        "        fulfillmentLineItems {{ edges {{ node {{ id lineItem {{ product {{ id }} }} }} }} "
        "}}\n"
        "      }}\n"
        "      lineItems {{ edges {{ node {{\n"
        "        id title quantity\n"
        "        product {{ id title onlineStoreUrl featuredImage {{ url }} }}\n"
        "      }} }} }}\n"
        "      returns {{ edges {{ node {{ id status }} }} }}\n"
        "    }} }}\n"
        "  }}\n"
        "}}",
        filter.empty() ? std::string() : fmt::format(", query: {}", json(filter).dump()));
}

// Three outcomes: the created operation, a BulkRefused when Shopify answered but declined, or an
// error when the call failed or its answer made no sense. A refusal is a value, so callers have to
// check which alternative they hold.
std::expected<std::variant<BulkOperation, BulkRefused>, ShopifyError> start_bulk_operation(
    ShopifyClient& client, std::string_view query) {
    auto data = client.run_document("BulkOrders", kRunDocument,
                                    json{{"query", std::string(query)}}.dump(), kRunCost);
    if (!data)
        return std::unexpected(std::move(data.error()));
    // With exceptions off, unparsable text gives a discarded value, which is not an object and so
    // fails the checks below.
    const json answer = json::parse(*data, nullptr, false);
    const auto run = answer.is_object() ? answer.find("bulkOperationRunQuery") : answer.end();
    if (!answer.is_object() || run == answer.end() || !run->is_object())
        return std::unexpected(bad_answer("bulkOperationRunQuery: no answer"));
    // Looked at before bulkOperation, so that a refusal is not reported as a missing operation.
    if (const auto errors = run->find("userErrors");
        errors != run->end() && errors->is_array() && !errors->empty()) {
        BulkRefused refused;
        for (const json& error : *errors) {
            if (!error.is_object())
                continue;
            refused.messages.push_back(text_of(error, "message").value_or("(no message)"));
            // Keeps the code of the first error that has one, so an earlier error without a code
            // does not block a later one.
            if (!refused.code)
                refused.code = text_of(error, "code");
        }
        return refused;
    }
    const auto operation = run->find("bulkOperation");
    if (operation == run->end() || operation->is_null())
        return std::unexpected(bad_answer("bulkOperationRunQuery: no operation and no error"));
    auto read = operation_of(*operation);
    if (!read)
        return std::unexpected(std::move(read.error()));
    return std::move(*read);
}

std::expected<BulkOperation, ShopifyError> read_bulk_operation(ShopifyClient& client,
                                                               const std::string& id) {
    auto data =
        client.run_document("BulkOperation", kPollDocument, json{{"id", id}}.dump(), kPollCost);
    if (!data)
        return std::unexpected(std::move(data.error()));
    const json answer = json::parse(*data, nullptr, false);
    const auto found = answer.is_object() ? answer.find("bulkOperation") : answer.end();
    if (found == answer.end())
        return std::unexpected(bad_answer("bulkOperation: no answer"));
    // A null under the key is Shopify's answer for an unknown id and gives not_found; a missing
    // key, handled above, is a malformed answer.
    if (found->is_null())
        return std::unexpected(
            ShopifyError{ShopifyErrorKind::not_found, 0, fmt::format("no bulk operation {}", id)});
    return operation_of(*found);
}

std::expected<std::optional<std::string>, ShopifyError> oldest_order_created_at(
    ShopifyClient& client) {
    auto data = client.run_document("OldestOrder", kOldestOrderDocument, "{}", kOldestOrderCost);
    if (!data)
        return std::unexpected(std::move(data.error()));
    const json answer = json::parse(*data, nullptr, false);
    const json* nodes = nullptr;
    // The order of these tests matters: operator[] on a const json must not be given a missing
    // key, so contains() comes before each lookup.
    if (answer.is_object() && answer.contains("orders") && answer["orders"].is_object() &&
        answer["orders"].contains("nodes") && answer["orders"]["nodes"].is_array())
        nodes = &answer["orders"]["nodes"];
    if (nodes == nullptr)
        return std::unexpected(bad_answer("orders: no nodes"));
    // No orders is a successful answer with no date, not an error.
    if (nodes->empty())
        return std::nullopt;
    const auto created = text_of(nodes->front(), "createdAt");
    if (!created || !utc::parse_rfc3339(*created))
        return std::unexpected(bad_answer("the oldest order lacks its createdAt"));
    return *created;
}

std::string_view bulk_run_document() {
    return kRunDocument;
}

std::string_view bulk_poll_document() {
    return kPollDocument;
}

}  // namespace harbrook::sync::shopify
