// `harbrook run`: the loop left running beside the shop. Each cycle syncs
// the shop's orders, then delivers the edits due, then sleeps to the next
// interval or the next edit due, whichever comes first. A cycle that fails
// (the network, a 5xx after the client's retries) is reported and tried
// again at the next; only what another try cannot mend (a refused token, a
// missing repository, the database, the file's flush lease lost) ends it.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "cli/database.hpp"
#include "cli/flush_pass.hpp"
#include "cli/interrupt.hpp"
#include "cli/progress.hpp"
#include "cli/project_pass.hpp"
#include "cli/queue_view.hpp"
#include "cli/serve_command.hpp"
#include "cli/shopify_pass.hpp"
#include "cli/token.hpp"
#include "service/platform/sleep.hpp"
#include "service/sync/shopify/options.hpp"
#include "service/utc/timestamp.hpp"

namespace harbrook::cli {
namespace {

using namespace std::chrono_literals;
namespace github = sync::github;
namespace shopify = sync::shopify;
using Clock = std::chrono::steady_clock;

struct RunTotals {
    std::int64_t cycles = 0;
    std::int64_t failed_cycles = 0;
    shopify::SyncSummary synced;            // every good sync's summary added up
    sync::project::SyncSummary recipients;  // every good project pass's summary added up
    std::int64_t delivered = 0;
    std::int64_t delivery_failures = 0;
};

void print_totals(const Context& context, const RunTotals& totals) {
    auto line = [&](std::string_view what, std::int64_t value) {
        fmt::print(context.out, "{:<17} {}\n", what, value);
    };
    line("cycles", totals.cycles);
    line("cycles failed", totals.failed_cycles);
    line("recipients new", totals.recipients.recipients_created);
    line("recipients changed", totals.recipients.recipients_changed);
    line("recipients removed", totals.recipients.recipients_removed);
    line("cards linked", totals.recipients.cards_linked);
    line("orders read", totals.synced.orders_read);
    line("cards created", totals.synced.cards_created);
    line("cards changed", totals.synced.cards_changed);
    line("edits queued", totals.synced.edits_queued);
    line("edits delivered", totals.delivered);
    line("deliveries failed", totals.delivery_failures);
}

// A cycle's one line: what its sync and its flush did, or why it failed.
struct CycleReport {
    std::optional<sync::project::SyncSummary> project;
    std::optional<std::string> project_failed;
    std::optional<shopify::SyncSummary> sync;
    std::optional<std::string> sync_failed;
    std::optional<github::FlushSummary> flush;
    std::optional<std::string> flush_failed;
};

std::string cycle_line(std::int64_t cycle, const CycleReport& report) {
    std::string line =
        fmt::format("{} cycle {}: ", utc::format_utc_time(std::chrono::system_clock::now()), cycle);
    if (report.project) {
        line += fmt::format("{} recipients new, {} changed, {} removed, {} cards linked; ",
                            report.project->recipients_created, report.project->recipients_changed,
                            report.project->recipients_removed, report.project->cards_linked);
    } else if (report.project_failed) {
        line += fmt::format("project sync failed: {}; ", *report.project_failed);
    }
    if (report.sync) {
        line += fmt::format("{} orders read, {} cards created, {} changed, {} edits queued",
                            report.sync->orders_read, report.sync->cards_created,
                            report.sync->cards_changed, report.sync->edits_queued);
    } else if (report.sync_failed) {
        line += fmt::format("sync failed: {}", *report.sync_failed);
    } else {
        line += "sync interrupted";
    }
    if (report.flush) {
        line += fmt::format("; {} edits delivered, {} failed", report.flush->delivered,
                            report.flush->failed);
    } else if (report.flush_failed) {
        line += fmt::format("; flush failed: {}", *report.flush_failed);
    }
    return line;
}

// Writes a cycle's line: on a terminal in place of the live line, which the
// next update draws again below it; elsewhere as a plain line.
void log_line(const Context& context, ProgressDisplay& display, std::string_view line) {
    display.clear();
    fmt::print(context.err, "{}\n", line);
    std::fflush(context.err);
}

// When the next cycle starts: at the next interval, or earlier when the
// flush says an edit falls due before it (`next_due`, on the flusher's
// clock); never sooner than a second from now, so that an edit that stays
// due cannot spin the loop.
Clock::time_point next_cycle(std::optional<github::TimePoint> next_due, const FlushTiming& timing,
                             Clock::time_point started, std::chrono::seconds interval) {
    const auto now = Clock::now();
    auto next = started + interval;
    if (next_due) {
        const auto due_in =
            std::chrono::ceil<std::chrono::milliseconds>(*next_due - timing.clock.now());
        next = std::min(next, now + due_in / timing.scale);
    }
    return std::max(next, now + 1s);
}

}  // namespace

CommandResult run_run(const Context& context, const RunCommand& command) {
    auto store = open_database(context);
    if (!store)
        return std::unexpected(std::move(store.error()));
    auto timing = flush_timing(context);
    if (!timing)
        return std::unexpected(timing.error());
    InterruptScope interrupt;
    // The file's flush lease, for the run's whole life: a second `run` (or a
    // `flush`) of the file fails at once naming this one.
    auto lease = take_flush_lease(context, *store, false, interrupt);
    if (!lease)
        return std::unexpected(std::move(lease.error()));
    // The first interrupt lets the GitHub request in flight finish and be
    // committed, and abandons a Shopify read (which changes nothing).
    auto shopify_client = connect_shopify(context, command.sync, &interrupt.flag());
    if (!shopify_client)
        return std::unexpected(std::move(shopify_client.error()));
    auto github_client = connect_github(context, command.flush.api_url, &interrupt.abort_flag());
    if (!github_client)
        return std::unexpected(std::move(github_client.error()));
    // Recipients' edits go to the project the cycle reads.
    std::unique_ptr<sync::project::ProjectClient> project_client;
    if (command.project) {
        auto connected = connect_project(context, command.flush.api_url, &interrupt.abort_flag());
        if (!connected)
            return std::unexpected(std::move(connected.error()));
        project_client = std::move(*connected);
        timing->options.project = github::ProjectWriteBack{
            project_client.get(), command.project->project, command.project->fields};
    }

    // The app beside the loop: the loop holds the file's flush lease for its
    // whole life, so the app's "Deliver now" wakes the loop for its next
    // cycle, and the app shows the loop's passes.
    std::atomic<bool> cycle_now{false};
    web::DeliveryOptions delivery_options;
    delivery_options.wake_loop = [&cycle_now] { cycle_now = true; };
    web::Delivery delivery(*store, std::move(delivery_options));
    std::unique_ptr<ServedApp> app;
    if (command.serve) {
        auto served = ServedApp::start(context, *store, *command.serve, delivery);
        if (!served)
            return std::unexpected(std::move(served.error()));
        app = std::move(*served);
    }

    ProgressDisplay display(context.err, context.environment->stderr_is_terminal);
    RunTotals totals;
    std::optional<CliError> stopped;
    bool version_noted = false;
    shopify::SyncOptions sync_options;
    sync_options.shop = command.sync.shop;
    FlushCommand flush_command = command.flush;
    flush_command.until_empty = false;

    while (!interrupt.interrupted() && !stopped) {
        const auto started = Clock::now();
        ++totals.cycles;
        CycleReport report;
        std::optional<github::TimePoint> next_due;
        // The project first, so that the Shopify sync links new orders to
        // the recipients it brought.
        if (command.project) {
            auto passed = project_pass(context, *store, *command.project, &interrupt.flag());
            if (passed) {
                totals.recipients += *passed;
                report.project = std::move(*passed);
            } else if (!interrupt.interrupted()) {
                report.project_failed = passed.error().message;
                if (passed.error().kind == CliErrorKind::database ||
                    passed.error().kind == CliErrorKind::credentials)
                    stopped = std::move(passed.error());
            }
        }
        auto imported =
            run_first_import(context, command.sync, *store, **shopify_client, interrupt, display);
        if (!imported) {
            report.sync_failed = imported.error().error.message;
            if (imported.error().stops)
                stopped = std::move(imported.error().error);
        } else if (!*imported) {
            auto synced = shopify::sync_orders(
                *store, **shopify_client, sync_options, [&](const shopify::SyncProgress& progress) {
                    display.update(
                        fmt::format("cycle {}: {}", totals.cycles, format_sync_line(progress)));
                });
            if (synced) {
                totals.synced += *synced;
                if (!version_noted) {
                    if (std::string note = api_version_note(*synced, command.sync.api_version);
                        !note.empty()) {
                        log_line(context, display, note);
                        version_noted = true;
                    }
                }
                report.sync = std::move(*synced);
            } else if (!interrupt.interrupted()) {
                SyncFailure failure = sync_failure(synced.error());
                report.sync_failed = failure.error.message;
                if (failure.stops)
                    stopped = std::move(failure.error);
            }
        }

        if (!interrupt.interrupted() && !stopped) {
            const std::string flush_started =
                utc::format_utc_time(std::chrono::system_clock::now());
            github::FlushSummary flushed = flush_pass(*store, **github_client, flush_command,
                                                      *timing, **lease, interrupt, display, false);
            delivery.record(web::pass_record("loop", flush_started, flushed));
            next_due = flushed.next_due;
            totals.delivered += flushed.delivered;
            totals.delivery_failures += flushed.failed;
            for (const auto& failure : flushed.failures) {
                log_line(context, display,
                         fmt::format("failed: edit {} ({} {} {}): {}", failure.edit_id,
                                     failure.entity_type, failure.entity_id, failure.edit_type,
                                     failure.reason));
            }
            if (flushed.stop && flushed.stop->kind == github::FlushStopKind::long_rate_limit) {
                report.flush_failed = to_string(*flushed.stop);
            } else if (auto error = flush_stop_error(flushed)) {
                report.flush_failed = error->message;
                stopped = std::move(*error);
            } else {
                report.flush = std::move(flushed);
            }
        }
        if ((*lease)->lost() && !stopped) {
            stopped = CliError{CliErrorKind::database,
                               "this run stalled past its lease and another flush took the "
                               "file over"};
        }
        if (report.project_failed || report.sync_failed || report.flush_failed)
            ++totals.failed_cycles;
        log_line(context, display, cycle_line(totals.cycles, report));
        if (stopped || interrupt.interrupted())
            break;

        // Sleep a second at a time: the live line counts down, and an
        // interrupt or the app's "Deliver now" ends the wait at once.
        const auto next = next_cycle(next_due, *timing, started, command.interval);
        while (!interrupt.interrupted() && !cycle_now.exchange(false) &&
               platform::SteadyClock::now() < next) {
            platform::sleep_in_slices(
                std::min(next, platform::SteadyClock::now() + 1s), &interrupt.flag(), 1s,
                [&](Clock::duration) {
                    const auto left = next - platform::SteadyClock::now();
                    display.update(fmt::format(
                        "cycle {} done; next in {}", totals.cycles,
                        format_duration(std::chrono::ceil<std::chrono::seconds>(left))));
                });
        }
    }
    display.clear();
    app.reset();
    print_totals(context, totals);
    if (stopped)
        return std::unexpected(std::move(*stopped));
    fmt::print(context.err, "harbrook: interrupted; stopped after the request in flight\n");
    return ExitStatus::done;
}

void add_run(CLI::App& app, Action& action) {
    struct Options {
        RunCommand command;
        std::string repository;
        std::string interval = "60s";
        std::optional<std::string> wait_bulk;
        std::string project;
        std::vector<std::string> fields;
        std::optional<std::string> github_token_file;
        std::optional<std::string> shopify_token_file;
        bool serve = false;
        ServeCommand app;
    };
    auto options = std::make_shared<Options>();
    options->command.sync.api_version = std::string(shopify::kDefaultApiVersion);
    options->command.flush.api_url = kDefaultApiUrl;
    auto* run_loop = app.add_subcommand(
        "run",
        "Keep Shopify and GitHub in step: sync the shop, deliver the edits due, sleep to the "
        "next interval or the next edit due, again, until SIGINT or SIGTERM");
    add_repository_option(*run_loop, options->repository);
    add_shop_option(*run_loop, options->command.sync.shop);
    add_project_option(*run_loop, options->project, false);
    add_field_option(*run_loop, options->fields);
    run_loop
        ->add_option("--interval", options->interval,
                     "Time between two cycles: seconds, or with s, m or h")
        ->capture_default_str();
    add_api_url_option(*run_loop, options->command.flush.api_url);
    // A shop with no cursor yet is first imported through a bulk operation,
    // as `sync shopify` does; --bulk is not offered (a loop's later cycles
    // read page by page).
    run_loop->add_flag_callback(
        "--no-bulk", [options] { options->command.sync.bulk = false; },
        "Read a shop with no cursor yet page by page instead of through a bulk operation");
    add_wait_bulk_option(*run_loop, options->wait_bulk);
    run_loop
        ->add_option("--api-version", options->command.sync.api_version,
                     "The Shopify Admin API version to ask for")
        ->capture_default_str();
    add_token_file_option(*run_loop, "--github-token-file", TokenService::github,
                          options->github_token_file);
    add_token_file_option(*run_loop, "--shopify-token-file", TokenService::shopify,
                          options->shopify_token_file);
    auto* serve = run_loop->add_flag("--serve", options->serve,
                                     "Also serve the team's web app (as harbrook serve does)");
    const auto app_option = [&](CLI::Option* option) { option->needs(serve)->group("Web app"); };
    app_option(
        run_loop->add_option("--port", options->app.port, "The app's port (default 0: a free one)")
            ->check(CLI::Range(0, 65535)));
    app_option(run_loop->add_option("--listen", options->app.listen,
                                    "The IP address to serve on (default 127.0.0.1); any other "
                                    "needs --token-file"));
    app_option(run_loop->add_option("--token-file", options->app.token_file,
                                    "A file holding the shared secret that opens the app"));
    app_option(
        run_loop->add_flag("--no-browser", options->app.no_browser, "Only print the address"));
    app_option(run_loop->add_option("--author", options->app.author,
                                    "The name notes written from the app carry"));
    // For tests: the fake Shopify's address instead of https://SHOP.
    run_loop->add_option("--shopify-api-url", options->command.sync.api_url)->group("");
    run_loop->footer(
        "One log line per cycle on standard error (a live line on a terminal); the totals on "
        "standard output at the end. A cycle that fails (network, server errors) is reported "
        "and tried again at the next one.\n"
        "With --serve, the team's web app is served beside the loop (its address with its token "
        "on standard output, as harbrook serve prints it); its mirror screen shows the loop's "
        "last sync and flush.\n"
        "Exit status: 0 stopped by SIGINT or SIGTERM (the request in flight finished), 1 "
        "stopped by what another cycle cannot mend (a refused token, a missing repository, the "
        "database, another run or flush holding the file), 2 usage.\n\n" +
        help_footer({"harbrook run --repo acme/orders --shop acme.myshopify.com",
                     "harbrook --db shop.db run --repo acme/orders --shop acme.myshopify.com "
                     "--interval 5m"},
                    Reads::both_tokens));
    const auto check = [options] {
        options->command.flush.repository = parsed_repository(options->repository);
        options->command.interval = parsed_duration(options->interval, "interval");
        if (options->wait_bulk)
            options->command.sync.wait_bulk = parsed_duration(*options->wait_bulk, "wait");
        normalise_shop_option(options->command.sync.shop);
        if (options->serve) {
            options->app.repository = options->repository;
            options->command.serve = std::make_shared<const ServeCommand>(options->app);
        }
        if (!options->project.empty()) {
            options->command.project =
                SyncProjectCommand{parsed_project(options->project), parsed_fields(options->fields),
                                   false, options->command.flush.api_url};
        }
    };
    on_chosen(*run_loop, action, check, [options](const Context& c) {
        const Context with_github =
            with_token_file(c, TokenService::github, options->github_token_file);
        return run_run(
            with_token_file(with_github, TokenService::shopify, options->shopify_token_file),
            options->command);
    });
}

}  // namespace harbrook::cli
