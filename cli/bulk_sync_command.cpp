// `harbrook sync shopify`'s first import through a Shopify bulk operation:
// when it runs, its live line, and what it says when it ends.
#include <fmt/format.h>

#include "cli/shopify_pass.hpp"
#include "service/sync/shopify/bulk_import.hpp"

namespace harbrook::cli {
namespace {

namespace shopify = sync::shopify;

// "bulk operation RUNNING, 41200 objects, waited 3 min 10 s" while Shopify
// runs it; "bulk import: 4000 orders written" while its file is written.
std::string format_bulk_line(const shopify::BulkProgress& progress) {
    if (progress.writing)
        return fmt::format("bulk import: {} orders written", progress.orders_written);
    return fmt::format(
        "bulk operation {}, {} objects, waited {}", shopify::to_string(progress.status),
        progress.object_count,
        format_duration(std::chrono::duration_cast<std::chrono::seconds>(progress.waited)));
}

}  // namespace

std::expected<std::optional<ExitStatus>, SyncFailure> run_first_import(
    const Context& context, const SyncShopifyCommand& command, const db::sqlite::SqliteStore& store,
    shopify::ShopifyClient& client, const InterruptScope& interrupt, ProgressDisplay& display) {
    // A dry run, a pass from a given time and --no-bulk read page by page.
    if (command.dry_run || command.since || command.bulk == false)
        return std::nullopt;
    if (!command.bulk) {
        auto wanted = shopify::wants_bulk_import(store, command.shop);
        if (!wanted)
            return std::unexpected(
                SyncFailure{CliError{CliErrorKind::database, to_string(wanted.error())}, true});
        if (!*wanted)
            return std::nullopt;
    }
    shopify::BulkImportOptions options;
    options.shop = command.shop;
    if (command.wait_bulk)
        options.wait_limit = *command.wait_bulk;
    options.abort = &interrupt.flag();
    auto imported = shopify::import_orders_in_bulk(
        store, client, options,
        [&](const shopify::BulkProgress& progress) { display.update(format_bulk_line(progress)); });
    display.clear();
    if (!imported) {
        if (interrupt.interrupted() || imported.error().kind == shopify::SyncErrorKind::aborted) {
            fmt::print(context.err,
                       "harbrook: interrupted; the bulk import resumes where it stopped on the "
                       "next sync\n");
            return ExitStatus::interrupted;
        }
        return std::unexpected(sync_failure(imported.error()));
    }
    if (imported->outcome == shopify::BulkOutcome::fall_back) {
        fmt::print(context.err, "harbrook: {}; reading the shop page by page instead\n",
                   imported->reason);
    } else {
        fmt::print(context.err,
                   "harbrook: bulk import {}: {} orders, {} cards created, {} changed, {} read "
                   "again in full; the paced sync takes over from {}\n",
                   imported->operation_id, imported->orders_read, imported->written.cards_created,
                   imported->written.cards_changed, imported->follow_ups,
                   imported->cursor ? imported->cursor->updated_at : std::string("the start"));
    }
    return std::nullopt;
}

}  // namespace harbrook::cli
