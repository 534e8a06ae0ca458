// The piece of `harbrook sync project` that `harbrook run` repeats each
// cycle: one pass of the project onto recipients with a client made for it.
// Main thread only.
#pragma once

#include <atomic>
#include <expected>

#include "cli/cli_error.hpp"
#include "cli/commands.hpp"
#include "service/db/sqlite/store.hpp"
#include "service/sync/project/sync.hpp"

namespace harbrook::cli {

// One pass of `command`'s project into `store`; `abort` (borrowed) ends a
// read in flight. The error is the command's, ready to print.
[[nodiscard]] std::expected<sync::project::SyncSummary, CliError> project_pass(
    const Context& context, const db::sqlite::SqliteStore& store, const SyncProjectCommand& command,
    const std::atomic<bool>* abort);

}  // namespace harbrook::cli
