// The piece of `harbrook sync project` that `harbrook run` repeats each
// cycle: one pass of the project onto recipients with a client made for it.
// Main thread only.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "cli/cli_error.hpp"
#include "cli/commands.hpp"
#include "service/db/sqlite/store.hpp"
#include "service/sync/project/client.hpp"
#include "service/sync/project/sync.hpp"

namespace harbrook::cli {

// One pass of `command`'s project into `store`; `abort` (borrowed) ends a
// read in flight. The error is the command's, ready to print.
[[nodiscard]] std::expected<sync::project::SyncSummary, CliError> project_pass(
    const Context& context, const db::sqlite::SqliteStore& store, const SyncProjectCommand& command,
    const std::atomic<bool>* abort);

// A client of the project API at `api_url` with the resolved GitHub token;
// `abort` (borrowed) ends a request in flight. Sends nothing yet.
[[nodiscard]] std::expected<std::unique_ptr<sync::project::ProjectClient>, CliError>
connect_project(const Context& context, const std::string& api_url, const std::atomic<bool>* abort);

}  // namespace harbrook::cli
