// `harbrook sync shopify`: one pass of a shop's orders onto cards, with the
// live line on standard error and the summary on standard output; and the
// pieces of it that `harbrook run` repeats.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "cli/database.hpp"
#include "cli/interrupt.hpp"
#include "cli/output.hpp"
#include "cli/progress.hpp"
#include "cli/shopify_pass.hpp"
#include "cli/token.hpp"
#include "service/sync/shopify/options.hpp"
#include "service/utc/rfc3339.hpp"

namespace harbrook::cli {
namespace {

namespace shopify = sync::shopify;
using nlohmann::json;

// Gives null when there is no cursor, so the "cursor" key is present in the JSON summary either
// way.
json cursor_json(const std::optional<shopify::SyncCursor>& cursor) {
    if (!cursor)
        return nullptr;
    // A braced list of pairs, each led by a string, becomes a JSON object and not an array of
    // arrays.
    return {{"updated_at", cursor->updated_at}, {"order_id", cursor->order_id}};
}

// --since: a date (midnight UTC) or an RFC 3339 time, as UTC text.
std::optional<std::string> parse_since(const std::string& text) {
    // Ten characters is the length of YYYY-MM-DD: "2026-12-01" becomes "2026-12-01T00:00:00Z".
    // Text of another length goes to the parser as it was given.
    const std::string full = text.size() == 10 ? text + "T00:00:00Z" : text;
    // An empty result means malformed text; the check in add_sync turns it into a usage failure
    // that quotes what was typed.
    const auto time = utc::parse_rfc3339(full);
    return time ? utc::format_rfc3339(*time) : std::nullopt;
}

// The two forms differ in content: the shop, the request count, the throttled answers and the API
// version that answered appear only in the JSON form.
void print_summary(const Context& context, const SyncShopifyCommand& command,
                   const shopify::SyncSummary& summary, OutputForm form) {
    if (form == OutputForm::json) {
        print_json(context, json{{"shop", command.shop},
                                 {"dry_run", command.dry_run},
                                 {"orders_read", summary.orders_read},
                                 {"cards_created", summary.cards_created},
                                 {"cards_changed", summary.cards_changed},
                                 {"cards_unchanged", summary.cards_unchanged},
                                 {"products_changed", summary.products_changed},
                                 {"edits_queued", summary.edits_queued},
                                 {"requests", summary.requests},
                                 {"throttled_answers", summary.throttled_answers},
                                 {"cursor", cursor_json(summary.cursor)},
                                 {"answered_api_version", or_null(summary.answered_api_version)}});
        return;
    }
    // The longest label, "products changed", has 16 characters, so padding to 17 lines up every
    // value; a longer label would push its own value out of the column. The value is generic
    // because the cursor line passes a string and the others pass counts.
    auto line = [&](std::string_view what, auto value) {
        fmt::print(context.out, "{:<17} {}\n", what, value);
    };
    line("orders read", summary.orders_read);
    line("cards created", summary.cards_created);
    line("cards changed", summary.cards_changed);
    line("cards unchanged", summary.cards_unchanged);
    line("products changed", summary.products_changed);
    line("edits queued", summary.edits_queued);
    // Both arms have to be std::string for the conditional to compile, hence the explicit
    // conversion of the dash.
    line("cursor", summary.cursor
                       ? fmt::format("{} {}", summary.cursor->updated_at, summary.cursor->order_id)
                       : std::string("-"));
    // The JSON form carries the same fact in its "dry_run" field.
    if (command.dry_run)
        fmt::print(context.out, "dry run: nothing was written\n");
}

}  // namespace

// Resolves the token, then builds the client from it and the command's options. `abort` is handed
// on as a pointer, so the flag behind it has to outlive the returned client.
std::expected<std::unique_ptr<shopify::ShopifyClient>, CliError> connect_shopify(
    const Context& context, const SyncShopifyCommand& command, const std::atomic<bool>* abort) {
    // A missing or unreadable token ends the call with the resolver's own error, before a client
    // is built.
    auto token = resolve_shopify_token(context);
    if (!token)
        return std::unexpected(std::move(token.error()));
    shopify::ClientOptions options;
    options.shop = command.shop;
    options.base_url = command.api_url;
    options.api_version = command.api_version;
    options.token = std::move(*token);
    options.abort = abort;
    // Failure to build the client counts as a usage error, since the shop, the address and the API
    // version all come from the command line.
    auto client = shopify::make_shopify_client(std::move(options));
    if (!client)
        return std::unexpected(CliError{CliErrorKind::usage, to_string(client.error())});
    return std::move(*client);
}

// Builds the live line piece by piece: the counts are there each time, while the bucket, the time
// left and the wait are added only when their numbers mean something. It has no side effects; the
// caller hands the text to the display.
std::string format_sync_line(const shopify::SyncProgress& progress) {
    const auto& bucket = progress.bucket;
    std::string line =
        fmt::format("{} orders read, {} cards created, {} changed", progress.orders_read,
                    progress.cards_created, progress.cards_changed);
    // With a maximum of zero there is no fill level to show, so the piece is left out.
    if (bucket.maximum_available > 0) {
        line += fmt::format(", bucket {:.0f}/{:.0f}", bucket.currently_available,
                            bucket.maximum_available);
    }
    // Once the last page is read there is neither time left nor a wait to announce.
    if (!progress.more_to_read)
        return line;
    // Orders come in updatedAt order, so the share of the span read so far
    // is the share of the work, as long as orders are spread evenly in
    // time; a guess, so only once a second's worth of it is behind.
    if (progress.share_read && *progress.share_read > 0 && *progress.share_read < 1 &&
        progress.elapsed >= std::chrono::seconds(1)) {
        // Time spent times the share left over the share read: 30 seconds for a share of 0.25
        // gives 30 * 0.75 / 0.25 = 90 seconds. The bounds tested above keep a share of 0 from
        // dividing by zero and a share of 1 or more from giving nothing or a negative time.
        const double left_seconds = std::chrono::duration<double>(progress.elapsed).count() *
                                    (1 - *progress.share_read) / *progress.share_read;
        line += fmt::format(", about {} left",
                            format_duration(std::chrono::seconds(
                                static_cast<std::int64_t>(std::ceil(left_seconds)))));
    }
    // How far the bucket is below the cost of the query; zero or less means there is nothing to
    // wait for.
    const double short_by = bucket.requested_query_cost - bucket.currently_available;
    if (short_by > 0 && bucket.restore_rate > 0) {
        // Rounded up so that the wait isn't understated: short by 250 at 100 a second is 2.5,
        // shown as 3 seconds. The test for a positive restore rate also prevents a division by
        // zero.
        const auto wait = static_cast<std::int64_t>(std::ceil(short_by / bucket.restore_rate));
        line +=
            fmt::format(", waiting {} for the bucket", format_duration(std::chrono::seconds(wait)));
    }
    return line;
}

// Maps a failed pass to the error shown to the user, paired with a flag. The flag is true for
// store failures, a refused token, invalid options and an unknown shop or version; it is false for
// a held lease, an interruption and the remaining remote failures. run_sync_shopify uses only the
// error half.
SyncFailure sync_failure(const shopify::SyncError& error) {
    using Kind = shopify::ShopifyErrorKind;
    switch (error.kind) {
        case shopify::SyncErrorKind::store:
            return {CliError{CliErrorKind::database, error.message}, true};
        case shopify::SyncErrorKind::lease_held:
            // Another sync of the shop: it ends by itself.
            return {CliError{CliErrorKind::database, error.message}, false};
        case shopify::SyncErrorKind::aborted:
            return {CliError{CliErrorKind::remote, "interrupted"}, false};
        // Leaves the switch because the answer depends on the underlying Shopify error, which is
        // sorted out below.
        case shopify::SyncErrorKind::shopify:
            break;
    }
    // The cause is optional; without one the general message is used, and the dereference below is
    // not reached.
    if (!error.shopify)
        return {CliError{CliErrorKind::remote, error.message}, false};
    const shopify::ShopifyError& cause = *error.shopify;
    switch (cause.kind) {
        case Kind::unauthorized:
            return {CliError{CliErrorKind::credentials,
                             fmt::format("Shopify refused the token: {}", to_string(cause))},
                    true};
        // Also a credentials error, but kept apart from unauthorized so that the message can name
        // the scopes the token needs.
        case Kind::forbidden:
            return {CliError{CliErrorKind::credentials,
                             fmt::format("Shopify refused the token (it needs the read_orders, "
                                         "read_products and read_returns scopes): {}",
                                         to_string(cause))},
                    true};
        case Kind::invalid_options:
            return {CliError{CliErrorKind::usage, to_string(cause)}, true};
        case Kind::not_found:
            return {CliError{CliErrorKind::remote,
                             fmt::format("no such shop or API version: {}", to_string(cause))},
                    true};
        // A kind without a case of its own lands here, so a newly added one is reported as a
        // remote failure with the flag false until it gets a case.
        default:
            return {CliError{CliErrorKind::remote, to_string(cause)}, false};
    }
}

// Empty when Shopify named no version or the one asked for; callers test for the empty string
// before printing.
std::string api_version_note(const shopify::SyncSummary& summary, const std::string& asked) {
    if (!summary.answered_api_version || *summary.answered_api_version == asked)
        return {};
    return fmt::format(
        "note: Shopify answered with API version {} instead of {} (the version asked for is "
        "retired or unknown; give --api-version {} to ask for it)",
        *summary.answered_api_version, asked, *summary.answered_api_version);
}

// Opens the database, connects, lets the first import run if one is due, then makes the
// page-by-page pass. Each step returns its own error, so a database that can't be opened is
// reported before the token is looked up.
CommandResult run_sync_shopify(const Context& context, const SyncShopifyCommand& command,
                               OutputForm form) {
    // A dry run only looks: it neither migrates nor waits behind a writer.
    auto store = command.dry_run ? open_database_read_only(context) : open_database(context);
    if (!store)
        return std::unexpected(std::move(store.error()));

    // Ctrl-C abandons the Shopify read in flight at once: a read changes
    // nothing, and every page already written stays with its cursor.
    InterruptScope interrupt;
    // The client holds on to the interrupt flag, so the scope is declared before it and is
    // destroyed after it.
    auto client = connect_shopify(context, command, &interrupt.flag());
    if (!client)
        return std::unexpected(std::move(client.error()));

    // A shop's first import goes through a bulk operation
    // (bulk_sync_command.cpp); the pass below then takes over from its start.
    ProgressDisplay display(context.err, context.environment->stderr_is_terminal);
    // The result has two layers: an error ends the command, a status inside means the import has
    // settled the run and is returned as it is, and an empty inner value lets the pass below go
    // on.
    if (auto bulk = run_first_import(context, command, *store, **client, interrupt, display); !bulk)
        return std::unexpected(std::move(bulk.error().error));
    else if (*bulk)
        return **bulk;

    shopify::SyncOptions options;
    options.shop = command.shop;
    options.since = command.since;
    options.full = command.full;
    options.dry_run = command.dry_run;
    // The callback redraws the live line at each progress report; it borrows `display`, which
    // outlives the call.
    auto summary = shopify::sync_orders(
        *store, **client, options,
        [&](const shopify::SyncProgress& progress) { display.update(format_sync_line(progress)); });
    // Closes the live line before a message goes to the same stream, on success and on failure
    // alike.
    display.finish();
    if (!summary) {
        // Both are tested because an interrupted read may come back as another kind of error. The
        // test sits inside the failure branch, so Ctrl-C pressed after the pass has succeeded
        // doesn't turn it into an interruption.
        if (interrupt.interrupted() || summary.error().kind == shopify::SyncErrorKind::aborted) {
            fmt::print(context.err,
                       "harbrook: interrupted; the pages written so far are kept with their "
                       "cursor\n");
            return ExitStatus::interrupted;
        }
        return std::unexpected(sync_failure(summary.error()).error);
    }
    // Goes to standard error, so standard output holds only the summary and --json stays
    // parseable.
    if (const std::string note = api_version_note(*summary, command.api_version); !note.empty())
        fmt::print(context.err, "{}\n", note);
    print_summary(context, command, *summary, form);
    return ExitStatus::done;
}

// Declares the `sync` group and its `shopify` command. CLI11 writes into the options when it
// parses, after this function has returned, so they live in a shared_ptr that the callbacks keep
// alive.
void add_sync(CLI::App& app, Action& action) {
    // `since` and `wait_bulk` are kept as typed here; the check below converts them into the
    // command's own fields.
    struct Options {
        SyncShopifyCommand command;
        bool json = false;
        std::optional<std::string> since;
        std::optional<std::string> wait_bulk;
        std::optional<std::string> token_file;
    };
    auto options = std::make_shared<Options>();
    // Has to be set before the option is declared: capture_default_str() copies the value of that
    // moment into the help text.
    options->command.api_version = std::string(shopify::kDefaultApiVersion);
    auto* sync_group = app.add_subcommand("sync", "Read from outside services into the file");
    sync_group->require_subcommand(1);
    auto* sync_shopify = sync_group->add_subcommand(
        "shopify",
        "One pass of the shop's orders onto cards and products, from where the last pass "
        "stopped; changed cards and products queue their edits for GitHub");
    add_shop_option(*sync_shopify, options->command.shop);
    auto* since_option = sync_shopify->add_option(
        "--since", options->since,
        "Read the orders updated since this time (YYYY-MM-DD or RFC 3339) instead of from the "
        "stored cursor");
    auto* full_option =
        sync_shopify->add_flag("--full", options->command.full, "Read every order from the start");
    // The two name different starting points, so giving both is a usage error.
    since_option->excludes(full_option);
    sync_shopify->add_flag("--dry-run", options->command.dry_run,
                           "Read and compare, say what would change, write nothing");
    add_json_flag(*sync_shopify, options->json);
    // Callbacks, not a flag bound to the optional: CLI11 writes `false` into
    // a bound optional<bool> when neither flag is given, which would turn the
    // default (bulk for a shop with no cursor yet) into --no-bulk.
    auto* bulk_option = sync_shopify->add_flag_callback(
        "--bulk", [options] { options->command.bulk = true; },
        "Import every order through a bulk operation (by default when the shop has no cursor "
        "yet)");
    auto* no_bulk_option = sync_shopify->add_flag_callback(
        "--no-bulk", [options] { options->command.bulk = false; },
        "Read page by page, also a shop with no cursor yet");
    // Without this, giving both flags would leave the choice to whichever callback ran last.
    bulk_option->excludes(no_bulk_option);
    add_wait_bulk_option(*sync_shopify, options->wait_bulk);
    sync_shopify
        ->add_option("--api-version", options->command.api_version,
                     "The Admin API version to ask for")
        ->capture_default_str();
    add_token_file_option(*sync_shopify, "--token-file", TokenService::shopify,
                          options->token_file);
    // For tests: the fake Shopify's address instead of https://SHOP.
    sync_shopify->add_option("--api-url", options->command.api_url)->group("");
    sync_shopify->footer(
        "Exit status: 0 done, 1 failed (Shopify refused the token or could not be reached, "
        "the database), 2 usage, 130 interrupted (the pages written so far are kept).\n\n" +
        help_footer({"harbrook sync shopify --shop acme.myshopify.com",
                     "harbrook sync shopify --shop acme.myshopify.com --since 2026-12-01 --json",
                     "harbrook --db shop.db sync shopify --shop acme.myshopify.com --dry-run"},
                    Reads::shopify_token));
    // Completes the command from the raw texts and reports malformed ones as usage failures. The
    // action reads only the finished fields, so it depends on this having run.
    const auto check = [options] {
        // Changed in place, so the client, the pass and the summary all see the same spelling of
        // the shop.
        normalise_shop_option(options->command.shop);
        if (options->wait_bulk)
            options->command.wait_bulk = parsed_duration(*options->wait_bulk, "wait");
        // When --since is not given, the command's field stays empty and the pass starts from the
        // stored cursor.
        if (options->since) {
            options->command.since = parse_since(*options->since);
            if (!options->command.since) {
                throw UsageFailure(
                    fmt::format("malformed time {:?}: expected YYYY-MM-DD or RFC 3339, such "
                                "as 2026-12-01T08:00:00Z",
                                *options->since));
            }
        }
    };
    on_chosen(*sync_shopify, action, check, [options](const Context& c) {
        return run_sync_shopify(with_token_file(c, TokenService::shopify, options->token_file),
                                options->command, output_form(options->json));
    });
    // Attached to the group and not to the app, so it becomes a sibling of `shopify` under `sync`.
    add_sync_project(*sync_group, action);
}

}  // namespace harbrook::cli
