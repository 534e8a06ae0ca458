// A shop's first import through one Shopify bulk operation: start it (or
// resume the one the store names), poll it with back-off until it ends,
// stream its JSONL file into cards page by page, read again in full the few
// orders the file could not complete, and hand over to the paced sync from
// the operation's start time.
//
// Durability: the operation's id and start time are committed before
// anything else, and each page's cards, products, edits and stamps are
// committed with the file position after it, in one transaction; a kill at
// any point resumes the same operation from that position, never a second
// operation, and every order ends as exactly one card.
//
// Threads: runs on the caller's thread under the shop's sync lease (the same
// lease as the paced pass); another thread may only set the abort flag. The
// file is downloaded over its own transport: TLS verified, and the token is
// never sent to the file's host.
//
// bulk_import.cpp holds the import as one state machine over the stored
// operation (start or resume, poll, download, write, split by creation date
// on a timeout, hand over): its steps share the operation's row and the
// file's position, so they stay in one file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "service/db/sqlite/store.hpp"
#include "service/sync/shopify/bulk_operation.hpp"
#include "service/sync/shopify/client.hpp"
#include "service/sync/shopify/sync.hpp"

namespace harbrook::sync::shopify {

struct BulkImportOptions {
    std::string shop;
    // The paced sync takes over from the operation's start less this.
    std::chrono::seconds lookback{300};
    // How long to wait for Shopify to finish the operation (absent: as long
    // as it runs). Past it the import stops; the next run resumes the same
    // operation.
    std::optional<std::chrono::milliseconds> wait_limit;
    std::size_t page_size = 250;  // orders committed a transaction
    // Polling: the first wait, doubled after each poll up to the longest.
    std::chrono::milliseconds first_poll{1'000};
    std::chrono::milliseconds longest_poll{30'000};
    // The file's download.
    std::optional<std::string> ca_bundle_path;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds download_timeout{std::chrono::hours(2)};
    // 100,000 orders as the query reads them are about 150 MB; room to spare.
    std::size_t max_file_bytes = std::size_t{1} << 30;
    // Waits and the clock of the polling; tests inject them (as the client's).
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;
    const std::atomic<bool>* abort = nullptr;  // borrowed
};

// What the live line shows while the operation runs and while the file is
// written.
struct BulkProgress {
    BulkStatus status = BulkStatus::created;
    std::int64_t object_count = 0;
    std::chrono::milliseconds waited{0};
    std::int64_t orders_written = 0;
    bool writing = false;  // the file is being written
};

enum class BulkOutcome {
    imported,   // every order is a card; the paced sync takes over from the cursor set
    fall_back,  // Shopify could not run it: the paced sync reads the shop instead (`reason`)
};

struct BulkImportSummary {
    BulkOutcome outcome = BulkOutcome::imported;
    std::string reason;  // for fall_back: Shopify's end, in words
    std::string operation_id;
    bool resumed = false;  // an operation the store named was taken up again
    std::int64_t operations_started = 0;
    std::int64_t orders_read = 0;
    std::int64_t follow_ups = 0;  // orders read again in full by the paced reads
    OrderWriteCounts written;
    std::optional<SyncCursor> cursor;  // where the paced sync takes over
};

// Runs the import (see the file comment). Failures: `shopify` (with the
// error: an access scope missing, the operation canceled by someone else,
// another bulk query of the app running, the wait limit reached), `store`,
// `lease_held`, `aborted`.
[[nodiscard]] std::expected<BulkImportSummary, SyncError> import_orders_in_bulk(
    const db::sqlite::SqliteStore& store, ShopifyClient& client, const BulkImportOptions& options,
    const std::function<void(const BulkProgress&)>& progress = {});

// Whether the shop's sync should go through a bulk import: it has no cursor
// yet, or a bulk import of it is underway.
[[nodiscard]] std::expected<bool, db::sqlite::StoreError> wants_bulk_import(
    const db::sqlite::SqliteStore& store, const std::string& shop);

}  // namespace harbrook::sync::shopify
