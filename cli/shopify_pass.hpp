// What `harbrook sync shopify` and `harbrook run` share of a Shopify sync:
// the client, the live line, the error a failed pass gives and the summary.
// Used on the main thread.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "cli/commands.hpp"
#include "cli/interrupt.hpp"
#include "cli/progress.hpp"
#include "service/sync/shopify/sync.hpp"

namespace harbrook::cli {

// A Shopify client for command.shop with the resolved token; `abort` ends a
// request or a wait at once (a read abandoned changes nothing: its page is
// read again on the next pass). Sends nothing yet.
[[nodiscard]] std::expected<std::unique_ptr<sync::shopify::ShopifyClient>, CliError>
connect_shopify(const Context& context, const SyncShopifyCommand& command,
                const std::atomic<bool>* abort);

// "150 orders read, 40 cards created, 12 changed, bucket 820/1000" and,
// while pages remain, ", about 3 min 10 s left" once that can be guessed
// and ", waiting 3 s for the bucket" while it refills for the next request.
// Pure.
[[nodiscard]] std::string format_sync_line(const sync::shopify::SyncProgress& progress);

// A failed pass as a CliError: a refused token (401, 403) is a credentials
// error, a store or lease failure a database one, anything else remote.
// `stops` tells whether trying again later cannot help (the token, the
// shop's name, the API version, the database), for `run`.
struct SyncFailure {
    CliError error;
    bool stops = false;
};
[[nodiscard]] SyncFailure sync_failure(const sync::shopify::SyncError& error);

// The first import through a bulk operation when the command asks for it
// or the shop has no cursor yet (bulk_sync_command.cpp), for `sync shopify`
// and each cycle of `run`: an exit status when the command ends there (an
// interruption), nothing when the paced pass is to run next, or the failure
// (with whether trying again later can help). Shows its live line on
// `display` and its outcome as one line on standard error.
[[nodiscard]] std::expected<std::optional<ExitStatus>, SyncFailure> run_first_import(
    const Context& context, const SyncShopifyCommand& command, const db::sqlite::SqliteStore& store,
    sync::shopify::ShopifyClient& client, const InterruptScope& interrupt,
    ProgressDisplay& display);

// The note, once, that Shopify answered with another API version than the
// one asked for; empty when it did not.
[[nodiscard]] std::string api_version_note(const sync::shopify::SyncSummary& summary,
                                           const std::string& asked);

}  // namespace harbrook::cli
