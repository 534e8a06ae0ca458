// A Shopify bulk operation: one query that Shopify runs on its side, whose
// result is a JSONL file to download. Starting one (bulkOperationRunQuery),
// reading one by its id (bulkOperation(id:), never currentBulkOperation,
// which shows only the newest), and the query a shop's first import runs.
//
// The calls go through the ShopifyClient (its pacing, retries and token);
// the same threading rules as the client apply: one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "service/sync/shopify/client.hpp"

namespace harbrook::sync::shopify {

// BulkOperationStatus; its text as Shopify writes it is in one place
// (bulk_operation.cpp).
enum class BulkStatus { created, running, completed, canceling, canceled, failed, expired };

[[nodiscard]] std::string_view to_string(BulkStatus status);
[[nodiscard]] std::optional<BulkStatus> parse_bulk_status(std::string_view text);

// Whether Shopify will still change the operation.
[[nodiscard]] constexpr bool is_final(BulkStatus status) {
    return status == BulkStatus::completed || status == BulkStatus::canceled ||
           status == BulkStatus::failed || status == BulkStatus::expired;
}

struct BulkOperation {
    std::string id;  // gid://shopify/BulkOperation/N
    BulkStatus status = BulkStatus::created;
    std::optional<std::string> error_code;  // BulkOperationErrorCode: ACCESS_DENIED, TIMEOUT, ...
    std::int64_t object_count = 0;          // objects (lines) written so far
    std::optional<std::int64_t> file_size;
    std::optional<std::string> url;               // absent on a completed operation with no objects
    std::optional<std::string> partial_data_url;  // what a failed operation wrote
    std::string created_at;                       // RFC 3339 UTC

    friend bool operator==(const BulkOperation&, const BulkOperation&) = default;
};

// Shopify refused to start it (userErrors): for instance another bulk query
// of the app is still running. The messages are Shopify's.
struct BulkRefused {
    std::vector<std::string> messages;
    std::optional<std::string> code;  // the first error's code

    friend bool operator==(const BulkRefused&, const BulkRefused&) = default;
};

// The query of a first import: every order with what the mapping needs,
// within Shopify's rules for bulk queries (connections without `first`, at
// most five connections, two levels of nesting). A return's reverse
// deliveries are one level too deep: they are not asked for, and the orders
// with a return in progress are read again by the paced reads afterwards.
// `created_from`/`created_before` (RFC 3339) narrow it to a range of
// createdAt, for a shop too large for one operation.
[[nodiscard]] std::string bulk_orders_query(const std::optional<std::string>& created_from = {},
                                            const std::optional<std::string>& created_before = {});

[[nodiscard]] std::expected<std::variant<BulkOperation, BulkRefused>, ShopifyError>
start_bulk_operation(ShopifyClient& client, std::string_view query);

// The operation as it stands; `not_found` when Shopify knows no such id.
[[nodiscard]] std::expected<BulkOperation, ShopifyError> read_bulk_operation(ShopifyClient& client,
                                                                             const std::string& id);

// The createdAt of the shop's oldest order (RFC 3339 UTC); absent when the
// shop has none.
[[nodiscard]] std::expected<std::optional<std::string>, ShopifyError> oldest_order_created_at(
    ShopifyClient& client);

// The GraphQL documents the two calls send (for the contract suite).
[[nodiscard]] std::string_view bulk_run_document();
[[nodiscard]] std::string_view bulk_poll_document();

}  // namespace harbrook::sync::shopify
