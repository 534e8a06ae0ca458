// What `harbrook flush` and `harbrook run` share of a flush: the GitHub
// client, one pass of the flusher with its
// live line and log lines, and the error a stopped pass ends with. Used on
// the main thread; the flusher runs on the caller's thread.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>

#include "cli/commands.hpp"
#include "cli/interrupt.hpp"
#include "cli/progress.hpp"
#include "service/db/sqlite/store.hpp"
#include "service/sync/github/flusher.hpp"

namespace harbrook::cli {

// A GitHub client at `api_url` with the resolved token and `abort` as its
// abort flag. Sends nothing yet.
[[nodiscard]] std::expected<std::unique_ptr<sync::github::GitHubClient>, CliError> connect_github(
    const Context& context, const std::string& api_url, const std::atomic<bool>* abort);

// One flush (command.until_empty: until no active edit remains) that stops
// at the interrupt's flag and shows its progress on `display`; with
// `log_each_edit`, each delivered edit is also a log line.
[[nodiscard]] sync::github::FlushSummary flush_pass(const db::sqlite::SqliteStore& store,
                                                    sync::github::GitHubClient& client,
                                                    const FlushCommand& command,
                                                    const InterruptScope& interrupt,
                                                    ProgressDisplay& display, bool log_each_edit);

// The error of a pass that stopped (credentials, database, remote).
[[nodiscard]] std::optional<CliError> flush_stop_error(const sync::github::FlushSummary& summary);

}  // namespace harbrook::cli
