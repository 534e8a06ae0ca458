#include "service/sync/shopify/sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <variant>

#include "service/db/sqlite/edit_kinds.hpp"
#include "service/lease/keeper.hpp"
#include "service/sync/shopify/mapping.hpp"
#include "service/sync/shopify/page_sink.hpp"
#include "service/utc/rfc3339.hpp"

namespace harbrook::sync::shopify {
namespace {

using db::sqlite::CardRow;
using db::sqlite::ProductRow;
using db::sqlite::Records;
using db::sqlite::ShopifySyncRow;
using db::sqlite::SqliteStore;
using db::sqlite::StoreError;

// The edits the flusher delivers by reading the entity's current row; the
// payload carries nothing.
constexpr const char* kNoPayload = "{}";

// Cursor positions in Shopify's order: updatedAt as an instant, then the
// numeric order id.
struct Position {
    utc::UtcTime at;
    std::string legacy_id;

    bool before(const Position& other) const {
        if (at != other.at)
            return at < other.at;
        if (legacy_id.size() != other.legacy_id.size())
            return legacy_id.size() < other.legacy_id.size();
        return legacy_id < other.legacy_id;
    }
};

std::optional<Position> position_of(const std::string& updated_at, const std::string& order_id) {
    const auto at = utc::parse_rfc3339(updated_at);
    if (!at)
        return std::nullopt;
    return Position{*at, legacy_id_of(order_id)};
}

std::optional<std::string> minus(const std::string& updated_at, std::chrono::seconds lookback) {
    auto at = utc::parse_rfc3339(updated_at);
    if (!at)
        return std::nullopt;
    at->seconds -= lookback.count();
    return utc::format_rfc3339(*at);
}

using PageCounts = OrderWriteCounts;

// Writes one order's card and products where a Shopify-owned field changed,
// queueing each written entity's edit.
std::expected<void, StoreError> apply_order(PageSink& io, const Order& order, PageCounts& counts) {
    const auto mapped = map_order(order);
    auto stored = io.find_card_by_shopify_order_id(order.legacy_id);
    if (!stored)
        return std::unexpected(std::move(stored.error()));
    std::optional<std::string> recipient;
    if (order.customer && !(*stored && (*stored)->recipient_id)) {
        auto found = io.find_recipient_by_shopify_customer(legacy_id_of(order.customer->id),
                                                           order.customer->id);
        if (!found)
            return std::unexpected(std::move(found.error()));
        recipient = std::move(*found);
    }
    const CardRow card = merge_card(*stored, mapped.card, recipient);
    if (!*stored || shopify_fields_differ(**stored, card)) {
        if (auto written = io.upsert_card(card); !written)
            return written;
        if (auto queued = db::sqlite::enqueue_edit(io, db::sqlite::EditKind::save_card,
                                                   card.card_id, kNoPayload);
            !queued) {
            return queued;
        }
        ++(*stored ? counts.cards_changed : counts.cards_created);
        ++counts.edits_queued;
    } else {
        ++counts.cards_unchanged;
    }

    for (const auto& product : mapped.products) {
        auto stored_product = io.read_product_by_id(product.product_id);
        if (!stored_product)
            return std::unexpected(std::move(stored_product.error()));
        const ProductRow merged = merge_product(*stored_product, product);
        if (*stored_product && **stored_product == merged)
            continue;
        if (auto written = io.upsert_product(merged); !written)
            return written;
        if (auto queued = db::sqlite::enqueue_edit(io, db::sqlite::EditKind::save_product,
                                                   merged.product_id, kNoPayload);
            !queued) {
            return queued;
        }
        ++counts.products_changed;
        ++counts.edits_queued;
    }
    return {};
}

// Writes orders read in full, each with the stamp it showed, as a page
// writes them: card, products and queued edits by apply_order, then the
// stamp.
std::expected<PageCounts, StoreError> write_read_orders(
    PageSink& io, const std::string& shop,
    std::span<const std::pair<const Order&, const OrderStamp&>> entries) {
    PageCounts counts;
    for (const auto& [order, stamp] : entries) {
        if (auto applied = apply_order(io, order, counts); !applied)
            return std::unexpected(std::move(applied.error()));
        if (auto stamped = io.write_shopify_order_stamp(shop, order.id, to_text(stamp)); !stamped)
            return std::unexpected(std::move(stamped.error()));
    }
    return counts;
}

class OrderSyncPass {
  public:
    OrderSyncPass(const SqliteStore& store, ShopifyClient& client, const SyncOptions& options,
                  const std::function<void(const SyncProgress&)>& progress,
                  const lease::Keeper* lease)
        : store_(store), client_(client), options_(options), progress_(progress), lease_(lease) {}

    std::expected<SyncSummary, SyncError> run() {
        auto stored = store_.call(&Records::read_shopify_sync, options_.shop);
        if (!stored)
            return std::unexpected(sync_error_of(stored.error()));
        state_ = stored->value_or(ShopifySyncRow{options_.shop, {}, {}, {}});
        if (state_.cursor_updated_at && state_.cursor_order_id) {
            summary_.cursor = SyncCursor{*state_.cursor_updated_at, *state_.cursor_order_id,
                                         state_.last_good_sync_at};
        }

        const auto start = starting_point();
        // A pass that starts after the stored cursor leaves a gap behind it:
        // it reads, and leaves the cursor where it was for the next pass.
        advance_cursor_ = options_.full || !options_.since || !summary_.cursor ||
                          !(utc::parse_rfc3339(summary_.cursor->updated_at) <
                            utc::parse_rfc3339(*options_.since));

        // Returns do not always move an order's updatedAt: the orders with
        // one in progress are listed too. Both queries list stamps (the
        // light fields); only the orders whose stamp differs from the one
        // stored when they were last read are read in full. The first pages
        // of both come in one request, so that a pass over an up-to-date
        // shop makes one; each query then goes on alone while it has more.
        // Pages are written in the order they were listed, so no order's
        // card goes back to an older state.
        PagedQuery updated{OrderQuery{start, false, std::nullopt, options_.page_size},
                           advance_cursor_};
        PagedQuery returning{OrderQuery{std::nullopt, true, std::nullopt, options_.page_size},
                             false};
        if (auto lost = lease_lost())
            return std::unexpected(std::move(*lost));
        auto first = client_.stamps_together(updated.query, returning.query);
        if (!first)
            return std::unexpected(sync_error_of(first.error()));
        // The changed orders of both first pages are read in full together.
        auto read = read_changed({&first->first, &first->second});
        if (!read)
            return std::unexpected(std::move(read.error()));
        for (auto [reading, page] :
             {std::pair{&updated, &first->first}, std::pair{&returning, &first->second}}) {
            if (auto taken = write_listed_page(*reading, *page, *read); !taken)
                return std::unexpected(std::move(taken.error()));
        }
        for (PagedQuery* reading : {&updated, &returning}) {
            if (auto read = read_remaining_pages(*reading); !read)
                return std::unexpected(std::move(read.error()));
        }
        if (auto finished = finish(); !finished)
            return std::unexpected(std::move(finished.error()));
        summary_.answered_api_version = client_.answered_api_version();
        return summary_;
    }

  private:
    std::optional<std::string> starting_point() const {
        if (options_.full)
            return std::nullopt;
        if (options_.since)
            return options_.since;
        if (!state_.cursor_updated_at)
            return std::nullopt;
        // An unreadable stored time reads everything again: slow, never lossy.
        return minus(*state_.cursor_updated_at, options_.lookback);
    }

    // Orders read in full, by id, each with the stamp it showed then.
    using ReadInFull = std::map<std::string, std::pair<Order, OrderStamp>>;

    // One query of the pass, page after page.
    struct PagedQuery {
        OrderQuery query;
        bool moves_cursor = false;
        std::int64_t depth = 0;  // orders read through the query's cursors
        bool done = false;
    };

    std::optional<SyncError> lease_lost() const {
        if (!lease_ || !lease_->lost())
            return std::nullopt;
        return SyncError{
            SyncErrorKind::lease_held,
            fmt::format("another sync of {} took over the lease while this one stalled",
                        options_.shop),
            std::nullopt};
    }

    // Reads the rest of the query, page after page.
    std::expected<void, SyncError> read_remaining_pages(PagedQuery& reading) {
        while (!reading.done) {
            if (auto lost = lease_lost())
                return std::unexpected(std::move(*lost));
            auto page = client_.stamps(reading.query);
            if (!page)
                return std::unexpected(sync_error_of(page.error()));
            auto read = read_changed({&*page});
            if (!read)
                return std::unexpected(std::move(read.error()));
            if (auto taken = write_listed_page(reading, *page, *read); !taken)
                return taken;
        }
        return {};
    }

    // Writes a page the query listed (its orders in `read` that were read in
    // full), and sets the query for its next page.
    std::expected<void, SyncError> write_listed_page(PagedQuery& reading, const StampPage& page,
                                                     ReadInFull& read) {
        OrderQuery& query = reading.query;
        summary_.requests += page.requests;
        summary_.throttled_answers += page.throttled_answers;
        if (auto written = write_page(page.orders, read, reading.moves_cursor); !written)
            return written;
        if (progress_)
            progress_(progress_after(page, reading.moves_cursor));
        if (!page.has_next_page || page.orders.empty()) {
            reading.done = true;
            return {};
        }
        reading.depth += static_cast<std::int64_t>(page.orders.size());
        // The client may ask for fewer than the query's page size.
        const int next_page = page.page_size > 0 ? page.page_size : query.page_size;
        if (reading.depth + next_page <= options_.max_orders_per_query) {
            query.after = page.end_cursor;
            return {};
        }
        // Past Shopify's depth limit the cursors stop working: the same
        // query again from the last updatedAt seen (ties there re-read).
        const auto& last = page.orders.back().updated_at;
        if (query.updated_since == last) {
            return std::unexpected(
                SyncError{SyncErrorKind::shopify,
                          fmt::format("more than {} orders share the updatedAt {}: the pass cannot "
                                      "page past them",
                                      options_.max_orders_per_query, last),
                          std::nullopt});
        }
        query.updated_since = last;
        query.after.reset();
        reading.depth = 0;
        return {};
    }

    // The orders of `pages` whose stamp differs from the stored one, read
    // in full in one batch (an order gone from the shop since is left out).
    std::expected<ReadInFull, SyncError> read_changed(
        std::initializer_list<const StampPage*> pages) {
        std::vector<OrderStamp> listed;
        for (const StampPage* page : pages)
            listed.insert(listed.end(), page->orders.begin(), page->orders.end());
        std::vector<std::string> ids;
        for (const auto& stamp : listed)
            ids.push_back(stamp.id);
        auto stored = options_.dry_run
                          ? dry_run_sink().read_shopify_order_stamps(options_.shop, ids)
                          : store_.call(&Records::read_shopify_order_stamps, options_.shop, ids);
        if (!stored)
            return std::unexpected(sync_error_of(stored.error()));
        std::vector<std::string> changed;
        for (const auto& stamp : listed) {
            const auto found = stored->find(stamp.id);
            if ((found == stored->end() || found->second != to_text(stamp)) &&
                std::ranges::find(changed, stamp.id) == changed.end())
                changed.push_back(stamp.id);
        }
        if (changed.empty())
            return ReadInFull{};
        if (auto lost = lease_lost())
            return std::unexpected(std::move(*lost));
        auto batch = client_.orders_by_id(changed);
        if (!batch)
            return std::unexpected(sync_error_of(batch.error()));
        summary_.requests += batch->requests;
        summary_.throttled_answers += batch->throttled_answers;
        ReadInFull read;
        for (std::size_t i = 0; i < batch->orders.size(); ++i) {
            std::string id = batch->orders[i].id;
            read.emplace(std::move(id),
                         std::pair{std::move(batch->orders[i]), std::move(batch->stamps[i])});
        }
        return read;
    }

    PageSink& dry_run_sink() {
        if (!dry_run_)
            dry_run_ = make_dry_run_sink(store_);
        return *dry_run_;
    }

    SyncProgress progress_after(const StampPage& page, bool moves_cursor) {
        SyncProgress progress;
        progress.orders_read = summary_.orders_read;
        progress.cards_created = summary_.cards_created;
        progress.cards_changed = summary_.cards_changed;
        progress.bucket = page.bucket;
        progress.more_to_read = page.has_next_page && !page.orders.empty();
        progress.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - began_);
        if (moves_cursor && !page.orders.empty()) {
            if (!read_from_)
                read_from_ = utc::parse_rfc3339(page.orders.front().updated_at);
            const auto reached = utc::parse_rfc3339(page.orders.back().updated_at);
            if (read_from_ && reached && began_at_.seconds > read_from_->seconds) {
                progress.share_read =
                    std::clamp(static_cast<double>(reached->seconds - read_from_->seconds) /
                                   static_cast<double>(began_at_.seconds - read_from_->seconds),
                               0.0, 1.0);
            }
        }
        return progress;
    }

    // The page's cards, products, edits, the stamps of the orders read in
    // full and the cursor in one transaction. The cursor moves by what the
    // page listed: an order read in full may already be newer than orders
    // the query has not listed yet.
    // Each order read in full is written with the first page that lists
    // it, and taken out of `read` once that page is committed.
    std::expected<void, SyncError> write_page(const std::vector<OrderStamp>& listed,
                                              ReadInFull& read, bool moves_cursor) {
        ShopifySyncRow next = state_;
        if (moves_cursor)
            advance(next, listed);
        std::vector<ReadInFull::const_iterator> writing;
        for (const auto& stamp : listed) {
            const auto found = read.find(stamp.id);
            if (found != read.end() && std::ranges::find(writing, found) == writing.end())
                writing.push_back(found);
        }
        std::vector<std::pair<const Order&, const OrderStamp&>> entries;
        for (const auto& entry : writing)
            entries.emplace_back(entry->second.first, entry->second.second);
        const auto apply = [&](PageSink& io) -> std::expected<PageCounts, StoreError> {
            auto counts = write_read_orders(io, options_.shop, entries);
            if (!counts)
                return counts;
            if (next != state_) {
                if (auto written = io.write_shopify_sync(next); !written)
                    return std::unexpected(std::move(written.error()));
            }
            return counts;
        };
        std::expected<PageCounts, StoreError> counts;
        if (options_.dry_run) {
            counts = apply(dry_run_sink());
        } else {
            counts = store_.write_batch([&](Records& records) {
                RecordsSink sink(records);
                return apply(sink);
            });
        }
        if (!counts)
            return std::unexpected(sync_error_of(counts.error()));
        state_ = std::move(next);
        summary_.orders_read += static_cast<std::int64_t>(listed.size());
        summary_.cards_created += counts->cards_created;
        summary_.cards_changed += counts->cards_changed;
        // An order whose stamp did not change has the card it had.
        summary_.cards_unchanged +=
            counts->cards_unchanged + static_cast<std::int64_t>(listed.size() - writing.size());
        for (const auto& entry : writing)
            read.erase(entry);
        summary_.products_changed += counts->products_changed;
        summary_.edits_queued += counts->edits_queued;
        if (state_.cursor_updated_at && state_.cursor_order_id) {
            summary_.cursor = SyncCursor{*state_.cursor_updated_at, *state_.cursor_order_id,
                                         state_.last_good_sync_at};
        }
        return {};
    }

    // The cursor never moves back: orders read again by the lookback, or by
    // a query restarted at an earlier updatedAt, leave it where it is.
    static void advance(ShopifySyncRow& row, const std::vector<OrderStamp>& orders) {
        for (const auto& order : orders) {
            const auto at = position_of(order.updated_at, order.id);
            if (!at)
                continue;
            const auto current = row.cursor_updated_at
                                     ? position_of(*row.cursor_updated_at, *row.cursor_order_id)
                                     : std::nullopt;
            if (!current || current->before(*at)) {
                row.cursor_updated_at = order.updated_at;
                row.cursor_order_id = order.id;
            }
        }
    }

    // The pass reached the end: records when, with the cursor as it stands.
    std::expected<void, SyncError> finish() {
        if (options_.dry_run)
            return {};
        ShopifySyncRow next = state_;
        next.last_good_sync_at = utc::format_rfc3339(utc::UtcTime{utc::utc_now().seconds, 0});
        auto written = store_.call(&Records::write_shopify_sync, next);
        if (!written)
            return std::unexpected(sync_error_of(written.error()));
        state_ = std::move(next);
        if (summary_.cursor)
            summary_.cursor->last_good_sync_at = state_.last_good_sync_at;
        return {};
    }

    const SqliteStore& store_;
    ShopifyClient& client_;
    const SyncOptions& options_;
    const std::function<void(const SyncProgress&)>& progress_;
    const lease::Keeper* lease_;
    ShopifySyncRow state_;
    bool advance_cursor_ = true;
    // For the live line's estimate: when the pass began, and the updatedAt
    // of the first order it read.
    std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
    utc::UtcTime began_at_ = utc::utc_now();
    std::optional<utc::UtcTime> read_from_;
    std::unique_ptr<PageSink> dry_run_;
    SyncSummary summary_;
};

std::optional<SyncError> invalid(const SyncOptions& options) {
    const auto refuse = [](std::string message) {
        return SyncError{SyncErrorKind::shopify, std::move(message),
                         ShopifyError{ShopifyErrorKind::invalid_options, 0, {}}};
    };
    if (options.shop.empty())
        return refuse("no shop given");
    if (options.page_size < 1 || options.page_size > 250)
        return refuse(fmt::format("page size {} is not between 1 and 250", options.page_size));
    if (options.lookback.count() < 0)
        return refuse("the lookback is negative");
    if (options.max_orders_per_query < options.page_size)
        return refuse("the query depth limit is smaller than a page");
    if (options.since && !utc::parse_rfc3339(*options.since))
        return refuse(fmt::format("{:?} is not an RFC 3339 time", *options.since));
    return std::nullopt;
}

}  // namespace

SyncError sync_error_of(const StoreError& error) {
    return SyncError{SyncErrorKind::store, db::sqlite::to_string(error), std::nullopt};
}

SyncError sync_error_of(const ShopifyError& error) {
    const auto kind =
        error.kind == ShopifyErrorKind::aborted ? SyncErrorKind::aborted : SyncErrorKind::shopify;
    return SyncError{kind, error.message, error};
}

std::expected<OrderWriteCounts, StoreError> write_orders(PageSink& sink, const std::string& shop,
                                                         std::span<const Order> orders,
                                                         std::span<const OrderStamp> stamps) {
    std::vector<std::pair<const Order&, const OrderStamp&>> entries;
    for (std::size_t i = 0; i < orders.size() && i < stamps.size(); ++i)
        entries.emplace_back(orders[i], stamps[i]);
    return write_read_orders(sink, shop, entries);
}

std::expected<SyncSummary, SyncError> sync_orders(
    const SqliteStore& store, ShopifyClient& client, const SyncOptions& options,
    const std::function<void(const SyncProgress&)>& progress) {
    if (auto refused = invalid(options))
        return std::unexpected(std::move(*refused));
    // A dry run only looks: it takes no lease, which is a write.
    std::unique_ptr<lease::Keeper> lease;
    if (!options.dry_run) {
        auto taken = take_sync_lease(store, options.shop);
        if (!taken)
            return std::unexpected(std::move(taken.error()));
        lease = std::move(*taken);
    }
    return OrderSyncPass(store, client, options, progress, lease.get()).run();
}

std::expected<std::unique_ptr<lease::Keeper>, SyncError> take_sync_lease(const SqliteStore& store,
                                                                         const std::string& shop) {
    auto taken = lease::Keeper::take(store, db::sqlite::LeaseSlot::shopify_sync(shop));
    if (taken)
        return std::move(*taken);
    if (const auto* held = std::get_if<lease::Held>(&taken.error())) {
        return std::unexpected(
            SyncError{SyncErrorKind::lease_held,
                      lease::describe(*held, fmt::format("sync of {}", shop), "it"), std::nullopt});
    }
    return std::unexpected(sync_error_of(std::get<StoreError>(taken.error())));
}

std::expected<std::vector<std::pair<std::string, SyncCursor>>, StoreError> read_sync_cursors(
    const SqliteStore& store) {
    auto rows = store.call(&Records::read_all_shopify_syncs);
    if (!rows)
        return std::unexpected(std::move(rows.error()));
    std::vector<std::pair<std::string, SyncCursor>> cursors;
    for (auto& row : *rows) {
        cursors.emplace_back(row.shop, SyncCursor{row.cursor_updated_at.value_or(""),
                                                  row.cursor_order_id.value_or(""),
                                                  std::move(row.last_good_sync_at)});
    }
    return cursors;
}

}  // namespace harbrook::sync::shopify
