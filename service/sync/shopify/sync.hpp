// One incremental pass of Shopify orders onto cards and products: each page
// of orders is listed by stamp (the light fields), the orders whose stamp
// changed are read in full, mapped, compared with what is stored, and
// written with their queued edits, their stamps and the advanced cursor in
// one transaction, so a kill at any point resumes without loss or
// duplicates.
//
// Not thread-safe: one pass at a time per store, and the shop's sync lease
// keeps two processes from running one shop at once.
//
// The pass is one procedure in one source file (sync.cpp): listing, reading,
// comparing and writing share the page's state and its transaction; the
// query text, decoding, follow-ups, cost and retries are in their own files.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "service/db/sqlite/store.hpp"
#include "service/sync/shopify/client.hpp"

namespace harbrook::lease {
class Keeper;
}

namespace harbrook::sync::shopify {

class PageSink;  // page_sink.hpp

// Where a shop's sync stands: the (updatedAt, order id) of the last order
// written, and when the last pass that reached the end finished.
struct SyncCursor {
    std::string updated_at;  // RFC 3339 UTC
    std::string order_id;    // GraphQL id; orders at updated_at up to it are done
    std::optional<std::string> last_good_sync_at;

    friend bool operator==(const SyncCursor&, const SyncCursor&) = default;
};

struct SyncOptions {
    std::string shop;
    // Read from this time (RFC 3339) instead of the stored cursor less the
    // lookback. The cursor still never moves back, and it moves forward only
    // when `since` is at or before it: a pass that starts later leaves the
    // orders between the two unread, so the next ordinary pass reads them.
    std::optional<std::string> since;
    bool full = false;     // from the beginning (the cursor then moves as usual)
    bool dry_run = false;  // read and compare; write nothing
    std::chrono::seconds lookback{300};
    // Stamps listed a page (at one point each): with two queries' first
    // pages in one request, 100 each is an idle pass of one request at 204
    // points for up to 100 orders in the lookback and 100 open returns.
    int page_size = 100;
    // Shopify serves at most this many objects of one query through its
    // cursors; a pass restarts its query from the last updatedAt it saw
    // before reaching it.
    int max_orders_per_query = 25'000;
};

struct SyncSummary {
    std::int64_t orders_read = 0;
    std::int64_t cards_created = 0;
    std::int64_t cards_changed = 0;
    std::int64_t cards_unchanged = 0;
    std::int64_t products_changed = 0;
    std::int64_t edits_queued = 0;
    std::int64_t requests = 0;
    std::int64_t throttled_answers = 0;
    std::optional<SyncCursor> cursor;
    std::optional<std::string> answered_api_version;
};

// Adds a later pass's summary to `total` (passes in a row, as `harbrook run`
// makes them): the counts add up; the later pass's cursor and answered
// version, when it has them, replace the total's.
inline SyncSummary& operator+=(SyncSummary& total, const SyncSummary& later) {
    // Every field bound, in the order declared: one added to SyncSummary
    // stops this compiling until it is added up here too.
    auto& [orders_read, cards_created, cards_changed, cards_unchanged, products_changed,
           edits_queued, requests, throttled_answers, cursor, answered_api_version] = total;
    orders_read += later.orders_read;
    cards_created += later.cards_created;
    cards_changed += later.cards_changed;
    cards_unchanged += later.cards_unchanged;
    products_changed += later.products_changed;
    edits_queued += later.edits_queued;
    requests += later.requests;
    throttled_answers += later.throttled_answers;
    if (later.cursor)
        cursor = later.cursor;
    if (later.answered_api_version)
        answered_api_version = later.answered_api_version;
    return total;
}

// What a live line shows, after each page.
struct SyncProgress {
    std::int64_t orders_read = 0;
    std::int64_t cards_created = 0;
    std::int64_t cards_changed = 0;
    BucketStatus bucket;
    bool more_to_read = false;  // another page follows (and may wait for the bucket)
    // How far the orders read have come in updatedAt, between where the
    // pass started reading and the time it began (0 to 1), and how long it
    // has run: together an estimate of the time left. Absent until known.
    std::optional<double> share_read;
    std::chrono::milliseconds elapsed{0};
};

enum class SyncErrorKind { shopify, store, lease_held, aborted };

struct SyncError {
    SyncErrorKind kind = SyncErrorKind::shopify;
    std::string message;
    std::optional<ShopifyError> shopify;
};

[[nodiscard]] std::expected<SyncSummary, SyncError> sync_orders(
    const db::sqlite::SqliteStore& store, ShopifyClient& client, const SyncOptions& options,
    const std::function<void(const SyncProgress&)>& progress = {});

// A store's or Shopify's failure as a sync's (the pass's and the bulk
// import's): Shopify's `aborted` is the sync's.
[[nodiscard]] SyncError sync_error_of(const db::sqlite::StoreError& error);
[[nodiscard]] SyncError sync_error_of(const ShopifyError& error);

// What writing orders read in full did to the store.
struct OrderWriteCounts {
    std::int64_t cards_created = 0;
    std::int64_t cards_changed = 0;
    std::int64_t cards_unchanged = 0;
    std::int64_t products_changed = 0;
    std::int64_t edits_queued = 0;
};

// Writes `orders`, each with the stamp it showed (same index), into `sink`
// by the same rules as a pass's page: ownership, change detection, queued
// edits, and the stamp that spares the next pass reading the order again.
// The bulk import's pages use it with a RecordsSink inside their own
// transaction.
[[nodiscard]] std::expected<OrderWriteCounts, db::sqlite::StoreError> write_orders(
    PageSink& sink, const std::string& shop, std::span<const Order> orders,
    std::span<const OrderStamp> stamps);

// Hook for the bulk import: the shop's sync lease, taken as a pass takes it
// (one sync of a shop at a time, paced or bulk).
[[nodiscard]] std::expected<std::unique_ptr<lease::Keeper>, SyncError> take_sync_lease(
    const db::sqlite::SqliteStore& store, const std::string& shop);

// The stored cursor of every shop, for `harbrook status`.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, SyncCursor>>, db::sqlite::StoreError>
read_sync_cursors(const db::sqlite::SqliteStore& store);

}  // namespace harbrook::sync::shopify
