// What `harbrook flush` and `harbrook run` share of a flush: the file's
// flush lease, the flusher's timing, the GitHub client, one pass of the
// flusher with its live line and log lines, and the error a stopped pass
// ends with. Used on the main thread; the flusher runs on the caller's
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "cli/commands.hpp"
#include "cli/interrupt.hpp"
#include "cli/progress.hpp"
#include "service/db/sqlite/store.hpp"
#include "service/lease/keeper.hpp"
#include "service/sync/github/flusher.hpp"

namespace harbrook::cli {

// The file's flush lease, for a run's whole life; with `wait`, waits
// (Ctrl-C ends the wait, giving no keeper) while another run holds it, else
// fails at once naming that run.
[[nodiscard]] std::expected<std::unique_ptr<lease::Keeper>, CliError> take_flush_lease(
    const Context& context, const db::sqlite::SqliteStore& store, bool wait,
    const InterruptScope& interrupt);

// The flusher's clock and options: the system clock, or under
// HARBROOK_TEST_CLOCK (tests only) one that runs `scale` times faster, with
// every pause, back-off and cap scaled alike.
struct FlushTiming {
    sync::github::FlusherClock clock;
    std::int64_t scale = 1;
    sync::github::FlusherOptions options;
};
[[nodiscard]] std::expected<FlushTiming, CliError> flush_timing(const Context& context);

// A GitHub client at `api_url` with the resolved token and `abort` as its
// abort flag. Sends nothing yet.
[[nodiscard]] std::expected<std::unique_ptr<sync::github::GitHubClient>, CliError> connect_github(
    const Context& context, const std::string& api_url, const std::atomic<bool>* abort);

// One flush (command.until_empty: until no active edit remains) that stops
// at the interrupt's flag or when `lease` no longer holds the file, and
// shows its progress on `display`; with `log_each_edit`, each delivered
// edit is also a log line.
[[nodiscard]] sync::github::FlushSummary flush_pass(
    const db::sqlite::SqliteStore& store, sync::github::GitHubClient& client,
    const FlushCommand& command, const FlushTiming& timing, const lease::Keeper& lease,
    const InterruptScope& interrupt, ProgressDisplay& display, bool log_each_edit);

// The error of a pass that stopped (credentials, database, remote).
[[nodiscard]] std::optional<CliError> flush_stop_error(const sync::github::FlushSummary& summary);

}  // namespace harbrook::cli
