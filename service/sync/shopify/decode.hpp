// Reading Shopify's GraphQL answers onto the client's types: an order in
// full (and what of it the answer left for follow-ups), its stamp, the cost
// bucket of `extensions.cost`, and the words of an error answer. A fault in
// an answer is kept, the first one, with where it was; nothing here sends a
// request. Internal to the client; pure; thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/sync/shopify/client.hpp"
#include "service/sync/shopify/query.hpp"

namespace harbrook::sync::shopify {

// Reads the members of an answer's objects, keeping the first fault.
class AnswerReader {
  public:
    // `where` names the answer in the fault ("the orders page").
    explicit AnswerReader(std::string where) : where_(std::move(where)) {}

    // The member object; null when absent or null (a fault when not an
    // object).
    const nlohmann::json* object(const nlohmann::json& parent, const char* name);
    std::string text(const nlohmann::json& parent, const char* name);
    std::optional<std::string> optional_text(const nlohmann::json& parent, const char* name);
    std::int64_t integer(const nlohmann::json& parent, const char* name);
    // The nodes of a connection (an empty list, and a fault, when absent).
    const nlohmann::json& nodes(const nlohmann::json& connection);
    // The end cursor when the connection has a next page.
    std::optional<std::string> next_page(const nlohmann::json& connection);
    // "WHERE: \"NAME\" WHY" of the first fault.
    const std::optional<std::string>& fault() const { return fault_; }

  private:
    const nlohmann::json* member(const nlohmann::json& parent, const char* name);
    void fail(std::string_view name, std::string_view why);

    std::string where_;
    std::optional<std::string> fault_;
};

// A fulfilment whose line items go on past the first answer's page.
struct PartialFulfillment {
    std::size_t index = 0;  // in the order's list
    std::string line_items_after;
};

// What of an order the first answer left for follow-up queries.
struct OrderRemainder {
    std::optional<std::string> line_items_after;
    bool more_fulfillments = false;
    int fulfillments_wanted = kMoreFulfillments;  // what the follow-up asks for
    std::vector<PartialFulfillment> fulfillment_line_items;
    std::optional<std::string> returns_after;
};

// An order in full (OrderFields), what it lacks in `left`.
[[nodiscard]] Order order_of(AnswerReader& read, const nlohmann::json& node, OrderRemainder& left);
[[nodiscard]] OrderStamp stamp_of(AnswerReader& read, const nlohmann::json& node);
[[nodiscard]] OrderLineItem line_item_of(AnswerReader& read, const nlohmann::json& node);
[[nodiscard]] OrderReturn return_of(AnswerReader& read, const nlohmann::json& node);
// An order's whole list of fulfilments (replacing what `order` held), and
// in `left` those whose line items go on.
void read_fulfillments(AnswerReader& read, const nlohmann::json& list, Order& order,
                       OrderRemainder& left);
// Adds a fulfilment's line items' product ids; deleted products are left
// out.
void add_fulfillment_products(AnswerReader& read, const nlohmann::json& connection,
                              std::vector<std::string>& product_ids);

// The end cursor of a connection even on its last page, so that the caller
// can resume after it.
[[nodiscard]] std::optional<std::string> last_cursor(const nlohmann::json& connection);

// The bucket an answer reports (extensions.cost), when it reports one.
[[nodiscard]] std::optional<BucketStatus> bucket_of(const nlohmann::json& answer);

// Whether an answer's "errors" say THROTTLED.
[[nodiscard]] bool is_throttled(const nlohmann::json& errors);

// Shopify's own words from an error answer ("errors" as a text or as a list
// of objects with a message, joined by "; "); empty when it has none. As
// sent: the caller removes the token.
[[nodiscard]] std::string error_words(const nlohmann::json& answer);

}  // namespace harbrook::sync::shopify
