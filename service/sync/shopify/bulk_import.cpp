#include "service/sync/shopify/bulk_import.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "service/lease/keeper.hpp"
#include "service/net/http/base_url.hpp"
#include "service/net/http/transport.hpp"
#include "service/platform/sleep.hpp"
#include "service/sync/shopify/bulk_file.hpp"
#include "service/sync/shopify/page_sink.hpp"
#include "service/utc/rfc3339.hpp"

namespace harbrook::sync::shopify {
namespace {

using db::sqlite::Records;
using db::sqlite::ShopifyBulkRow;
using db::sqlite::ShopifySyncRow;
using db::sqlite::SqliteStore;
using db::sqlite::StoreError;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace http = net::http;

// The row's status texts, in one place.
constexpr std::string_view kRunning = "running";
constexpr std::string_view kImporting = "importing";
constexpr std::string_view kDone = "done";

// The scopes the bulk query reads with (ACCESS_DENIED does not say which
// one is missing).
constexpr std::string_view kScopes = "read_orders, read_customers, read_products, read_returns";

// The paced sync's cursor after an import: the order id that sorts first,
// so that every order at the cursor's time is read again.
constexpr std::string_view kNoOrder = "gid://shopify/Order/0";

SyncError refusal(std::string message) {
    return SyncError{SyncErrorKind::shopify, std::move(message), std::nullopt};
}

// A bulk operation's file: GET over its own transport, with no credential.
// A resumed import reads it again from the start (the reader passes over
// what its committed pages cover).
class FileDownload {
  public:
    explicit FileDownload(const BulkImportOptions& options) : options_(options) {}

    std::expected<void, SyncError> read(const std::string& url,
                                        const std::function<bool(std::string_view)>& piece) {
        // The file's URL is Shopify's signed link to its storage: https
        // (plain http only on a loopback address, a test's fake).
        if (!http::normalise_base_url(url))
            return std::unexpected(refusal("the bulk file's URL is not https"));
        http::TransportOptions transport_options;
        transport_options.ca_bundle_path = options_.ca_bundle_path;
        transport_options.connect_timeout = options_.connect_timeout;
        transport_options.request_timeout = options_.download_timeout;
        transport_options.max_response_bytes = options_.max_file_bytes;
        transport_options.abort = options_.abort;
        auto transport = http::make_platform_transport(transport_options);
        if (!transport)
            return std::unexpected(refusal(std::move(transport.error())));
        http::Request request;
        request.method = "GET";
        request.url = url;
        request.body_sink = [&](int status, std::string_view data) {
            // An error page is not the file: the status below says it.
            return status != 200 || piece(data);
        };
        auto response = (*transport)->send(request);
        if (!response) {
            if (response.error().kind == http::TransportFailure::aborted)
                return std::unexpected(SyncError{SyncErrorKind::aborted, "aborted", std::nullopt});
            return std::unexpected(refusal(
                fmt::format("the bulk file's download failed: {}", response.error().detail)));
        }
        if (response->status != 200)
            return std::unexpected(
                refusal(fmt::format("the bulk file's host answered {}", response->status)));
        return {};
    }

  private:
    const BulkImportOptions& options_;
};

std::vector<std::string> follow_ups_of(const std::string& text) {
    std::vector<std::string> ids;
    const json list = json::parse(text, nullptr, false);
    if (list.is_array()) {
        for (const json& id : list) {
            if (id.is_string())
                ids.push_back(id.get<std::string>());
        }
    }
    return ids;
}

// A range of createdAt, [from, before); absent ends are open.
struct CreatedRange {
    std::optional<std::string> from;
    std::optional<std::string> before;
};

// A range shorter than twice this is not halved again: Shopify timing out
// on so few orders is not a matter of size.
constexpr std::chrono::seconds kShortestRange{60};

json optional_json(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

// The row's ranges_left, each [from, before or null]; entries of another
// shape are skipped.
std::vector<CreatedRange> ranges_of(const std::string& text) {
    std::vector<CreatedRange> ranges;
    const json list = json::parse(text, nullptr, false);
    if (!list.is_array())
        return ranges;
    for (const json& pair : list) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string())
            continue;
        ranges.push_back(CreatedRange{
            pair[0].get<std::string>(),
            pair[1].is_string() ? std::optional(pair[1].get<std::string>()) : std::nullopt});
    }
    return ranges;
}

std::string ranges_text(const std::vector<CreatedRange>& ranges) {
    json list = json::array();
    for (const auto& range : ranges)
        list.push_back(json::array({optional_json(range.from), optional_json(range.before)}));
    return list.dump();
}

class Import {
  public:
    Import(const SqliteStore& store, ShopifyClient& client, const BulkImportOptions& options,
           const std::function<void(const BulkProgress&)>& progress, const lease::Keeper& lease)
        : store_(store), client_(client), options_(options), progress_(progress), lease_(lease) {}

    std::expected<BulkImportSummary, SyncError> run() {
        auto stored = store_.call(&Records::read_shopify_bulk, options_.shop);
        if (!stored)
            return std::unexpected(sync_error_of(stored.error()));
        std::optional<BulkOperation> operation;
        if (*stored && (*stored)->status != kDone) {
            row_ = **stored;
            underway_ = true;
            summary_.resumed = true;
            auto resumed = resume();
            if (!resumed)
                return std::unexpected(std::move(resumed.error()));
            operation = std::move(*resumed);
        }
        // Shopify's own failure is retried once with a new operation, then
        // the paced sync reads the shop instead.
        int internal_errors = 0;
        for (;;) {
            if (!operation) {
                auto started = start(current_range(), row_.ranges_left);
                if (!started)
                    return std::unexpected(std::move(started.error()));
                operation = std::move(*started);
            }
            auto ended = wait(*operation);
            if (!ended)
                return std::unexpected(std::move(ended.error()));
            operation = std::move(*ended);
            if (operation->status == BulkStatus::completed) {
                if (auto written = write_part(operation->url); !written)
                    return std::unexpected(std::move(written.error()));
                auto left = ranges_of(row_.ranges_left);
                if (left.empty())
                    return finish();
                // The next range, its operation started and named before
                // anything else, as the first was.
                const CreatedRange next = left.front();
                left.erase(left.begin());
                auto started = start(next, ranges_text(left));
                if (!started)
                    return std::unexpected(std::move(started.error()));
                operation = std::move(*started);
                continue;
            }
            if (operation->status == BulkStatus::expired) {
                operation.reset();  // its file is gone: a new one
                continue;
            }
            if (operation->status == BulkStatus::canceled)
                return std::unexpected(refusal(fmt::format(
                    "the bulk operation {} was canceled (by another app or person); run the "
                    "sync again to start a new one",
                    operation->id)));
            // FAILED.
            const std::string code = operation->error_code.value_or("");
            if (code == "ACCESS_DENIED")
                return std::unexpected(refusal(fmt::format(
                    "the bulk operation {} was denied access: the token needs the scopes {}",
                    operation->id, kScopes)));
            if (code == "INTERNAL_SERVER_ERROR" && ++internal_errors < 2) {
                operation.reset();
                continue;
            }
            if (code == "TIMEOUT") {
                auto halves = split(*operation);
                if (!halves)
                    return std::unexpected(std::move(halves.error()));
                if (*halves) {
                    auto left = ranges_of(row_.ranges_left);
                    left.insert(left.begin(), (*halves)->second);
                    auto started = start((*halves)->first, ranges_text(left));
                    if (!started)
                        return std::unexpected(std::move(started.error()));
                    operation = std::move(*started);
                    continue;
                }
            }
            return fall_back(*operation,
                             fmt::format("the bulk operation {} failed ({})", operation->id,
                                         code.empty() ? "no error code" : code));
        }
    }

  private:
    // The operation the store names, as Shopify has it now; absent when it
    // is gone or its file can no longer be had, so that a new one starts.
    std::expected<std::optional<BulkOperation>, SyncError> resume() {
        summary_.operation_id = row_.operation_id;
        auto operation = read_bulk_operation(client_, row_.operation_id);
        if (!operation) {
            if (operation.error().kind == ShopifyErrorKind::not_found)
                return std::nullopt;
            return std::unexpected(sync_error_of(operation.error()));
        }
        // One the operator saw canceled or failed is started again when the
        // sync is run again; an expired one has lost its file.
        if (operation->status == BulkStatus::canceled || operation->status == BulkStatus::expired ||
            (operation->status == BulkStatus::failed &&
             operation->error_code.value_or("") != "TIMEOUT"))
            return std::nullopt;
        return std::move(*operation);
    }

    CreatedRange current_range() const { return {row_.created_from, row_.created_before}; }

    // A timed-out operation's range in two halves by createdAt, the open
    // end taken at the operation's start; the whole shop's range starts at
    // its oldest order. Absent when the range is too short to halve (or the
    // shop has no order): the paced sync reads the shop instead.
    std::expected<std::optional<std::pair<CreatedRange, CreatedRange>>, SyncError> split(
        const BulkOperation& operation) {
        CreatedRange range = current_range();
        if (!range.from) {
            auto oldest = oldest_order_created_at(client_);
            if (!oldest)
                return std::unexpected(sync_error_of(oldest.error()));
            if (!*oldest)
                return std::nullopt;
            range.from = std::move(*oldest);
        }
        const auto from = utc::parse_rfc3339(*range.from);
        const auto to = utc::parse_rfc3339(range.before.value_or(operation.created_at));
        if (!from || !to || to->seconds - from->seconds < 2 * kShortestRange.count())
            return std::nullopt;
        const auto middle =
            utc::format_rfc3339(utc::UtcTime{from->seconds + (to->seconds - from->seconds) / 2, 0});
        if (!middle)
            return std::nullopt;
        return std::pair{CreatedRange{range.from, *middle}, CreatedRange{*middle, range.before}};
    }

    // Starts the operation over `range` and commits its id, its range and
    // the ranges still to run before anything else. The import's start time
    // stays its first operation's.
    std::expected<BulkOperation, SyncError> start(const CreatedRange& range,
                                                  const std::string& ranges_left) {
        if (auto lost = lease_lost())
            return std::unexpected(std::move(*lost));
        auto started = start_bulk_operation(client_, bulk_orders_query(range.from, range.before));
        if (!started)
            return std::unexpected(sync_error_of(started.error()));
        if (const auto* refused = std::get_if<BulkRefused>(&*started)) {
            std::string words;
            for (const auto& message : refused->messages)
                words += (words.empty() ? "" : "; ") + message;
            return std::unexpected(refusal(fmt::format(
                "Shopify did not start the bulk query: {:?} (another bulk query of this app may "
                "be running: wait for it to end, or cancel it, and run the sync again)",
                words)));
        }
        BulkOperation operation = std::get<BulkOperation>(std::move(*started));
        ShopifyBulkRow next = row_;
        if (!underway_) {
            next = ShopifyBulkRow{};
            next.shop = options_.shop;
            next.started_at = operation.created_at;
        }
        next.operation_id = operation.id;
        next.status = std::string(kRunning);
        next.file_position = 0;
        next.created_from = range.from;
        next.created_before = range.before;
        next.ranges_left = ranges_left;
        if (auto written = write_row(next); !written)
            return std::unexpected(std::move(written.error()));
        row_ = std::move(next);
        underway_ = true;
        ++summary_.operations_started;
        summary_.operation_id = operation.id;
        return operation;
    }

    std::expected<void, SyncError> write_row(const ShopifyBulkRow& row) {
        auto written = store_.call(&Records::write_shopify_bulk, row);
        if (!written)
            return std::unexpected(sync_error_of(written.error()));
        return {};
    }

    std::optional<SyncError> lease_lost() const {
        if (!lease_.lost())
            return std::nullopt;
        return SyncError{
            SyncErrorKind::lease_held,
            fmt::format("another sync of {} took over the lease while this one stalled",
                        options_.shop),
            std::nullopt};
    }

    Clock::time_point now() const { return options_.now ? options_.now() : Clock::now(); }

    bool aborted() const {
        return options_.abort != nullptr && options_.abort->load(std::memory_order_relaxed);
    }

    void sleep(std::chrono::milliseconds duration) {
        if (options_.sleep)
            options_.sleep(duration);
        else
            platform::sleep_in_slices(Clock::now() + duration, options_.abort,
                                      std::chrono::milliseconds(100));
    }

    // Polls the operation by its id until it ends, with back-off.
    std::expected<BulkOperation, SyncError> wait(BulkOperation operation) {
        const auto began = now();
        auto pause = options_.first_poll;
        for (;;) {
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(now() - began);
            if (progress_)
                progress_(BulkProgress{operation.status, operation.object_count, waited, 0, false});
            if (is_final(operation.status))
                return operation;
            if (aborted())
                return std::unexpected(SyncError{SyncErrorKind::aborted, "aborted", std::nullopt});
            if (auto lost = lease_lost())
                return std::unexpected(std::move(*lost));
            if (options_.wait_limit && waited >= *options_.wait_limit)
                return std::unexpected(refusal(fmt::format(
                    "the bulk operation {} is still {} after {} s ({} objects); run the sync "
                    "again to take it up where it is",
                    operation.id, to_string(operation.status),
                    std::chrono::duration_cast<std::chrono::seconds>(waited).count(),
                    operation.object_count)));
            auto next = pause;
            if (options_.wait_limit)
                next = std::max(std::chrono::milliseconds(1),
                                std::min(next, *options_.wait_limit - waited));
            sleep(next);
            pause = std::min(pause * 2, options_.longest_poll);
            auto read = read_bulk_operation(client_, operation.id);
            if (!read)
                return std::unexpected(sync_error_of(read.error()));
            operation = std::move(*read);
        }
    }

    // Writes the current operation's file at `url` (absent: no orders).
    std::expected<void, SyncError> write_part(const std::optional<std::string>& url) {
        if (row_.status == kRunning) {
            ShopifyBulkRow next = row_;
            next.status = std::string(kImporting);
            if (auto written = write_row(next); !written)
                return written;
            row_ = std::move(next);
        }
        if (url)
            return write_file(*url);
        return {};
    }

    // Every range written: reads the follow-ups and hands over to the paced
    // sync.
    std::expected<BulkImportSummary, SyncError> finish() {
        if (auto followed = follow_up(); !followed)
            return std::unexpected(std::move(followed.error()));
        if (auto handed = hand_over(); !handed)
            return std::unexpected(std::move(handed.error()));
        return summary_;
    }

    // What a failed operation wrote, when it says, and the paced sync for
    // the whole shop: the orders written have their stamps, so it reads in
    // full only the others.
    std::expected<BulkImportSummary, SyncError> fall_back(const BulkOperation& operation,
                                                          std::string reason) {
        if (operation.partial_data_url) {
            row_.status = std::string(kImporting);
            if (auto written = write_file(*operation.partial_data_url); !written)
                return std::unexpected(std::move(written.error()));
            if (auto followed = follow_up(); !followed)
                return std::unexpected(std::move(followed.error()));
        }
        row_.status = std::string(kDone);
        if (auto written = write_row(row_); !written)
            return std::unexpected(std::move(written.error()));
        summary_.outcome = BulkOutcome::fall_back;
        summary_.reason = std::move(reason);
        return summary_;
    }

    std::expected<void, SyncError> write_file(const std::string& url) {
        // The first failure: a page's write, or a line the reader refused.
        std::optional<SyncError> failure;
        BulkFileReader reader(row_.file_position, options_.page_size,
                              [&](BulkPage& page) -> std::expected<void, std::string> {
                                  auto written = write_page(page);
                                  if (written)
                                      return {};
                                  failure = std::move(written.error());
                                  return std::unexpected(failure->message);
                              });
        const auto keep = [&](std::expected<void, std::string> fed) {
            if (!fed && !failure)
                failure = refusal(std::move(fed.error()));
            return fed.has_value();
        };
        auto read = FileDownload(options_).read(
            url, [&](std::string_view piece) { return !aborted() && keep(reader.feed(piece)); });
        if (failure)
            return std::unexpected(std::move(*failure));
        if (!read)
            return read;
        if (!keep(reader.finish()))
            return std::unexpected(std::move(*failure));
        return {};
    }

    // One page: its cards, products, edits and stamps, the file position
    // after it and the orders to read again, in one transaction.
    std::expected<void, SyncError> write_page(const BulkPage& page) {
        if (auto lost = lease_lost())
            return std::unexpected(std::move(*lost));
        ShopifyBulkRow next = row_;
        next.file_position = page.end_position;
        if (!page.follow_ups.empty()) {
            auto ids = follow_ups_of(row_.follow_ups);
            for (const auto& id : page.follow_ups) {
                if (std::ranges::find(ids, id) == ids.end())
                    ids.push_back(id);
            }
            next.follow_ups = json(ids).dump();
        }
        if (auto committed = commit(page.orders, page.stamps, std::move(next)); !committed)
            return committed;
        summary_.orders_read += static_cast<std::int64_t>(page.orders.size());
        if (progress_)
            progress_(BulkProgress{BulkStatus::completed, 0, {}, summary_.orders_read, true});
        return {};
    }

    // Orders with their stamps and the row as it stands after them, in one
    // transaction.
    std::expected<void, SyncError> commit(std::span<const Order> orders,
                                          std::span<const OrderStamp> stamps, ShopifyBulkRow next) {
        auto counts = store_.write_batch(
            [&](Records& records) -> std::expected<OrderWriteCounts, StoreError> {
                RecordsSink sink(records);
                auto written = write_orders(sink, options_.shop, orders, stamps);
                if (!written)
                    return written;
                if (auto saved = records.write_shopify_bulk(next); !saved)
                    return std::unexpected(std::move(saved.error()));
                return written;
            });
        if (!counts)
            return std::unexpected(sync_error_of(counts.error()));
        row_ = std::move(next);
        add(*counts);
        return {};
    }

    void add(const OrderWriteCounts& counts) {
        auto& total = summary_.written;
        total.cards_created += counts.cards_created;
        total.cards_changed += counts.cards_changed;
        total.cards_unchanged += counts.cards_unchanged;
        total.products_changed += counts.products_changed;
        total.edits_queued += counts.edits_queued;
    }

    // The orders the file could not complete, read in full by id (paced by
    // the bucket) and written as a page, their list emptied with them.
    std::expected<void, SyncError> follow_up() {
        const auto ids = follow_ups_of(row_.follow_ups);
        if (ids.empty())
            return {};
        if (auto lost = lease_lost())
            return std::unexpected(std::move(*lost));
        auto batch = client_.orders_by_id(ids);
        if (!batch)
            return std::unexpected(sync_error_of(batch.error()));
        ShopifyBulkRow next = row_;
        next.follow_ups = "[]";
        if (auto committed = commit(batch->orders, batch->stamps, std::move(next)); !committed)
            return committed;
        summary_.follow_ups += static_cast<std::int64_t>(ids.size());
        return {};
    }

    // The paced sync's cursor at the operation's start (it reads from there
    // less the lookback, so orders changed during the import are read), and
    // the import done, in one transaction. The cursor never moves back.
    std::expected<void, SyncError> hand_over() {
        ShopifyBulkRow next = row_;
        next.status = std::string(kDone);
        std::optional<SyncCursor> cursor;
        auto written = store_.write_batch([&](Records& records) -> std::expected<void, StoreError> {
            auto sync = records.read_shopify_sync(options_.shop);
            if (!sync)
                return std::unexpected(std::move(sync.error()));
            ShopifySyncRow state = sync->value_or(ShopifySyncRow{options_.shop, {}, {}, {}});
            const auto started = utc::parse_rfc3339(row_.started_at);
            const auto current = state.cursor_updated_at
                                     ? utc::parse_rfc3339(*state.cursor_updated_at)
                                     : std::nullopt;
            if (started && !(current && !(*current < *started))) {
                state.cursor_updated_at = row_.started_at;
                state.cursor_order_id = std::string(kNoOrder);
            }
            state.last_good_sync_at = utc::format_rfc3339(utc::UtcTime{utc::utc_now().seconds, 0});
            if (auto saved = records.write_shopify_sync(state); !saved)
                return saved;
            if (state.cursor_updated_at && state.cursor_order_id)
                cursor = SyncCursor{*state.cursor_updated_at, *state.cursor_order_id,
                                    state.last_good_sync_at};
            return records.write_shopify_bulk(next);
        });
        if (!written)
            return std::unexpected(sync_error_of(written.error()));
        row_ = std::move(next);
        summary_.cursor = std::move(cursor);
        return {};
    }

    const SqliteStore& store_;
    ShopifyClient& client_;
    const BulkImportOptions& options_;
    const std::function<void(const BulkProgress&)>& progress_;
    const lease::Keeper& lease_;
    ShopifyBulkRow row_;
    bool underway_ = false;  // row_ is this import's (resumed or started)
    BulkImportSummary summary_;
};

}  // namespace

std::expected<BulkImportSummary, SyncError> import_orders_in_bulk(
    const SqliteStore& store, ShopifyClient& client, const BulkImportOptions& options,
    const std::function<void(const BulkProgress&)>& progress) {
    if (options.shop.empty())
        return std::unexpected(SyncError{SyncErrorKind::shopify, "no shop given",
                                         ShopifyError{ShopifyErrorKind::invalid_options, 0, {}}});
    auto lease = take_sync_lease(store, options.shop);
    if (!lease)
        return std::unexpected(std::move(lease.error()));
    return Import(store, client, options, progress, **lease).run();
}

std::expected<bool, StoreError> wants_bulk_import(const SqliteStore& store,
                                                  const std::string& shop) {
    auto bulk = store.call(&Records::read_shopify_bulk, shop);
    if (!bulk)
        return std::unexpected(std::move(bulk.error()));
    if (*bulk && (*bulk)->status != kDone)
        return true;
    auto sync = store.call(&Records::read_shopify_sync, shop);
    if (!sync)
        return std::unexpected(std::move(sync.error()));
    return !*sync || !(*sync)->cursor_updated_at;
}

}  // namespace harbrook::sync::shopify
