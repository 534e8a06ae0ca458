// `harbrook flush`: runs the flusher over the database file, with a progress
// display on standard error, Ctrl-C handling, and the summary on standard
// output.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string>

#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "cli/database.hpp"
#include "cli/flush_pass.hpp"
#include "cli/interrupt.hpp"
#include "cli/progress.hpp"
#include "cli/project_pass.hpp"
#include "cli/queue_view.hpp"
#include "cli/token.hpp"
#include "service/platform/sleep.hpp"
#include "service/sync/github/flusher.hpp"
#include "service/utc/timestamp.hpp"

namespace harbrook::cli {
namespace {

using namespace std::chrono_literals;
namespace github = sync::github;
using Clock = std::chrono::steady_clock;

CommandResult dry_run(const Context& context, const db::sqlite::SqliteStore& store) {
    auto edits = store.read_active_pending_edits();
    if (!edits)
        return std::unexpected(store_failure(context, edits.error()));
    const auto due = due_edits(*edits, std::chrono::system_clock::now());
    for (const auto& edit : due) {
        fmt::print(context.out, "would deliver edit {}: {} {} {}\n", edit.id, edit.entity_type,
                   edit.entity_id, edit.edit_type);
    }
    fmt::print(context.out, "{} of {} active edits due now; nothing sent\n", due.size(),
               edits->size());
    return ExitStatus::done;
}

// HARBROOK_TEST_CLOCK ("EPOCH_MS:SCALE"): time SCALE times faster than the
// system clock from EPOCH_MS on. Tests only; see ProgramEnvironment.
struct TestClock {
    std::int64_t epoch_ms = 0;
    std::int64_t scale = 1;
};

std::expected<std::optional<TestClock>, CliError> test_clock(const Context& context) {
    const auto& text = context.environment->test_clock;
    if (!text)
        return std::nullopt;
    TestClock clock;
    const char* const end = text->data() + text->size();
    auto [colon, epoch_error] = std::from_chars(text->data(), end, clock.epoch_ms);
    if (epoch_error == std::errc() && colon != end && *colon == ':') {
        auto [rest, scale_error] = std::from_chars(colon + 1, end, clock.scale);
        if (scale_error == std::errc() && rest == end && clock.epoch_ms >= 0 && clock.scale >= 1 &&
            clock.scale <= 10'000)
            return clock;
    }
    return std::unexpected(CliError{
        CliErrorKind::usage, "HARBROOK_TEST_CLOCK must be EPOCH_MS:SCALE (SCALE 1 to 10000)"});
}

void print_summary(const Context& context, const github::FlushSummary& summary) {
    fmt::print(context.out, "delivered    {}\n", summary.delivered);
    fmt::print(context.out, "failed       {}\n", summary.failed);
    fmt::print(context.out, "now dormant  {}\n", summary.dormant);
    fmt::print(context.out, "still due    {}\n", summary.still_due);
    if (summary.waiting_for_project > 0) {
        fmt::print(context.err,
                   "{} recipient edit(s) wait for the project: flush or run with --project "
                   "OWNER/NUMBER\n",
                   summary.waiting_for_project);
    }
}

}  // namespace

std::expected<std::unique_ptr<lease::Keeper>, CliError> take_flush_lease(
    const Context& context, const db::sqlite::SqliteStore& store, bool wait,
    const InterruptScope& interrupt) {
    bool told = false;
    for (;;) {
        auto taken = lease::Keeper::take(store, db::sqlite::LeaseSlot::flush());
        if (taken)
            return std::move(*taken);
        if (auto* failure = std::get_if<db::sqlite::StoreError>(&taken.error()))
            return std::unexpected(store_failure(context, *failure));
        const std::string held =
            lease::describe(std::get<lease::Held>(taken.error()), "flush", "this file");
        if (!wait)
            return std::unexpected(CliError{CliErrorKind::database, held});
        if (!told) {
            fmt::print(context.err, "waiting: {}\n", held);
            told = true;
        }
        if (!platform::sleep_in_slices(Clock::now() + 1s, &interrupt.flag(), 100ms))
            return nullptr;
    }
}

std::expected<FlushTiming, CliError> flush_timing(const Context& context) {
    const auto fast_clock = test_clock(context);
    if (!fast_clock)
        return std::unexpected(fast_clock.error());
    FlushTiming timing;
    timing.clock = github::system_clock();
    if (*fast_clock) {
        timing.scale = (*fast_clock)->scale;
        timing.clock.now = [epoch = std::chrono::system_clock::time_point(
                                std::chrono::milliseconds((*fast_clock)->epoch_ms)),
                            scale = timing.scale] {
            return epoch + (std::chrono::system_clock::now() - epoch) * scale;
        };
    }
    return timing;
}

std::expected<std::unique_ptr<github::GitHubClient>, CliError> connect_github(
    const Context& context, const std::string& api_url, const std::atomic<bool>* abort) {
    auto token = resolve_github_token(context);
    if (!token)
        return std::unexpected(std::move(token.error()));
    github::ClientOptions options;
    options.base_url = api_url;
    options.token = std::move(*token);
    options.abort = abort;
    auto client = github::make_github_client(std::move(options));
    if (!client)
        return std::unexpected(CliError{CliErrorKind::usage, to_string(client.error())});
    return std::move(*client);
}

github::FlushSummary flush_pass(const db::sqlite::SqliteStore& store, github::GitHubClient& client,
                                const FlushCommand& command, const FlushTiming& timing,
                                const lease::Keeper& lease, const InterruptScope& interrupt,
                                ProgressDisplay& display, bool log_each_edit) {
    const auto started = Clock::now();
    ProgressSnapshot shown;
    // The wait the flusher last said it began; none once an edit is settled.
    std::optional<github::FlushWait> waiting;

    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
    };
    auto left_until = [](github::TimePoint target) {
        return std::max(
            std::chrono::ceil<std::chrono::seconds>(target - std::chrono::system_clock::now()),
            std::chrono::seconds(0));
    };
    // The live line's countdown of a rate-limit pause or of the wait for the
    // next edit to fall due; a pacing wait (a second or so) shows none.
    auto count_down = [&] {
        shown.paused_for.reset();
        shown.next_due_in.reset();
        if (!waiting)
            return;
        switch (waiting->reason) {
            case github::FlushWaitReason::rate_limit:
                shown.paused_for = left_until(waiting->until);
                break;
            case github::FlushWaitReason::next_due:
                shown.next_due_in = left_until(waiting->until);
                break;
            case github::FlushWaitReason::pacing:
                break;
        }
    };
    github::FlushControl control;
    control.cancel = &interrupt.flag();
    control.holds_file = [&] { return lease.held(); };
    control.on_progress = [&](const github::FlushProgress& progress) {
        waiting = progress.wait;
        shown.delivered = progress.delivered;
        shown.total = progress.total;
        shown.elapsed = elapsed();
        count_down();
        if (!waiting) {
            if (log_each_edit)
                display.log(fmt::format("delivered {} of {}", progress.delivered, progress.total));
        } else if (waiting->reason == github::FlushWaitReason::rate_limit) {
            display.log(fmt::format("rate limited: pausing until {}",
                                    utc::format_utc_time(waiting->until)));
        } else if (waiting->reason == github::FlushWaitReason::next_due) {
            display.log(fmt::format("waiting until {} for the next edit to fall due",
                                    utc::format_utc_time(waiting->until)));
        }
        display.update(shown);
    };

    // The flusher's sleeps in slices of a second: the live line counts
    // down, and Ctrl-C ends the wait at once.
    github::FlusherClock clock = timing.clock;
    clock.sleep = [&](std::chrono::milliseconds duration) {
        const auto until = Clock::now() + duration / timing.scale;
        platform::sleep_in_slices(until, &interrupt.flag(), 1s, [&](Clock::duration) {
            if (waiting && waiting->reason != github::FlushWaitReason::pacing) {
                count_down();
                shown.elapsed = elapsed();
                display.update(shown);
            }
        });
    };

    github::PendingEditFlusher flusher(store, client, command.repository, timing.options, clock);
    return command.until_empty ? flusher.run_until_empty(control) : flusher.run_once(control);
}

std::optional<CliError> flush_stop_error(const github::FlushSummary& summary) {
    if (summary.stop && summary.stop->kind == github::FlushStopKind::lease_lost) {
        return CliError{CliErrorKind::database,
                        "this run stalled past its lease and another one took the file over"};
    }
    if (summary.stop) {
        const auto stop = summary.stop->kind;
        const auto kind = stop == github::FlushStopKind::bad_credentials ||
                                  stop == github::FlushStopKind::forbidden
                              ? CliErrorKind::credentials
                          : stop == github::FlushStopKind::database ? CliErrorKind::database
                                                                    : CliErrorKind::remote;
        return CliError{kind, fmt::format("flush stopped: {}", to_string(*summary.stop))};
    }
    return std::nullopt;
}

CommandResult run_flush(const Context& context, const FlushCommand& command) {
    // A dry run only looks: it neither migrates nor waits behind a writer.
    auto store = command.dry_run ? open_database_read_only(context) : open_database(context);
    if (!store)
        return std::unexpected(std::move(store.error()));
    if (command.dry_run)
        return dry_run(context, *store);

    auto timing = flush_timing(context);
    if (!timing)
        return std::unexpected(timing.error());

    InterruptScope interrupt;
    auto lease = take_flush_lease(context, *store, command.wait, interrupt);
    if (!lease)
        return std::unexpected(std::move(lease.error()));
    if (!*lease) {
        fmt::print(context.err, "harbrook: interrupted while waiting; nothing was sent\n");
        return ExitStatus::interrupted;
    }

    auto client = connect_github(context, command.api_url, &interrupt.abort_flag());
    if (!client)
        return std::unexpected(std::move(client.error()));
    std::unique_ptr<sync::project::ProjectClient> project_client;
    if (command.project) {
        auto connected = connect_project(context, command.api_url, &interrupt.abort_flag());
        if (!connected)
            return std::unexpected(std::move(connected.error()));
        project_client = std::move(*connected);
        timing->options.project =
            github::ProjectWriteBack{project_client.get(), *command.project, command.fields};
    }
    ProgressDisplay display(context.err, context.environment->stderr_is_terminal);
    const auto started = Clock::now();
    ProgressSnapshot shown;
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
    };
    auto visible = (*client)->check_repository(command.repository);
    // A rate limit before the first edit: wait as the flusher would (a
    // countdown on a terminal, a line otherwise), or stop past the longest
    // pause.
    while (!visible && visible.error().kind == github::GitHubErrorKind::rate_limited) {
        const auto pause =
            github::rate_limit_pause(visible.error(), timing->clock.now(), timing->options);
        if (!pause) {
            return std::unexpected(CliError{
                CliErrorKind::remote, fmt::format("flush stopped: {}", to_string(pause.error()))});
        }
        const auto until = *pause;
        display.log(fmt::format("rate limited: pausing until {}", utc::format_utc_time(until)));
        // The pause is on the flusher's clock, which a test runs faster.
        const auto steady_until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     until - timing->clock.now()) /
                                                     timing->scale;
        platform::sleep_in_slices(steady_until, &interrupt.flag(), 1s, [&](Clock::duration) {
            shown.paused_for = std::chrono::ceil<std::chrono::seconds>(until - timing->clock.now());
            shown.elapsed = elapsed();
            display.update(shown);
        });
        shown.paused_for.reset();
        if (interrupt.interrupted()) {
            display.finish();
            fmt::print(context.err, "harbrook: interrupted while rate limited; nothing was sent\n");
            return ExitStatus::interrupted;
        }
        visible = (*client)->check_repository(command.repository);
    }
    if (!visible) {
        if (visible.error().kind == github::GitHubErrorKind::aborted) {
            fmt::print(context.err, "harbrook: interrupted twice; nothing was sent\n");
            return ExitStatus::interrupted;
        }
        CliError error = github_failure(visible.error());
        if (visible.error().kind == github::GitHubErrorKind::not_found) {
            error.message =
                fmt::format("repository {}/{} not found on {} (or the token cannot see it)",
                            command.repository.owner, command.repository.name, command.api_url);
        }
        return std::unexpected(std::move(error));
    }

    const github::FlushSummary summary =
        flush_pass(*store, **client, command, *timing, **lease, interrupt, display, true);
    display.finish();

    for (const auto& failure : summary.failures) {
        fmt::print(context.err, "failed: edit {} ({} {} {}): {}\n", failure.edit_id,
                   failure.entity_type, failure.entity_id, failure.edit_type, failure.reason);
    }
    print_summary(context, summary);
    if ((*lease)->lost() ||
        (summary.stop && summary.stop->kind == github::FlushStopKind::lease_lost)) {
        return std::unexpected(
            CliError{CliErrorKind::database,
                     "this flush stalled past its lease and another flush took the file over"});
    }
    if (auto stopped = flush_stop_error(summary))
        return std::unexpected(std::move(*stopped));
    if (interrupt.aborted()) {
        fmt::print(context.err,
                   "harbrook: interrupted twice; the request in flight was abandoned and its edit "
                   "stays queued\n");
        return ExitStatus::interrupted;
    }
    if (summary.cancelled || interrupt.interrupted()) {
        fmt::print(context.err, "harbrook: interrupted; the edit in flight was committed\n");
        return ExitStatus::interrupted;
    }
    return ExitStatus::done;
}

void add_flush(CLI::App& app, Action& action) {
    struct Options {
        FlushCommand command;
        std::string repository;
        std::optional<std::string> token_file;
        std::string project;
        std::vector<std::string> fields;
        bool once = false;
    };
    auto options = std::make_shared<Options>();
    options->command.api_url = kDefaultApiUrl;
    auto* flush = app.add_subcommand("flush", "Deliver the queue of edits to GitHub");
    add_repository_option(*flush, options->repository);
    add_api_url_option(*flush, options->command.api_url);
    add_project_option(*flush, options->project, false);
    add_field_option(*flush, options->fields);
    auto* once =
        flush->add_flag("--once", options->once, "One pass over the edits due now (default)");
    auto* until_empty =
        flush->add_flag("--until-empty", options->command.until_empty,
                        "Keep going, waiting for edits to fall due, until no active edit remains");
    once->excludes(until_empty);
    flush->add_flag("--dry-run", options->command.dry_run,
                    "Say what would be delivered, send nothing, change nothing");
    flush->add_flag("--wait", options->command.wait,
                    "When another flush holds the file, wait for it to end instead of failing");
    add_token_file_option(*flush, "--token-file", TokenService::github, options->token_file);
    flush->footer(help_footer({"harbrook flush --repo acme/orders",
                               "harbrook --db shop.db flush --repo acme/orders --dry-run"},
                              Reads::github_token));
    on_chosen(
        *flush, action,
        [options] {
            options->command.repository = parsed_repository(options->repository);
            if (!options->project.empty())
                options->command.project = parsed_project(options->project);
            options->command.fields = parsed_fields(options->fields);
        },
        [options](const Context& c) {
            return run_flush(with_token_file(c, TokenService::github, options->token_file),
                             options->command);
        });
}

}  // namespace harbrook::cli
