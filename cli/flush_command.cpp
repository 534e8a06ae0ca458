#include "cli/commands.hpp"
#include "cli/database.hpp"
namespace harbrook::cli {
CommandResult run_flush(const Context&, const FlushCommand&) { return std::unexpected(CliError{CliErrorKind::usage, "todo"}); }
CommandResult run_token_check(const Context&, const std::string&) { return std::unexpected(CliError{CliErrorKind::usage, "todo"}); }
CommandResult run_status(const Context&, OutputForm) { return std::unexpected(CliError{CliErrorKind::usage, "todo"}); }
CommandResult run_queue_list(const Context&, bool, OutputForm) { return std::unexpected(CliError{CliErrorKind::usage, "todo"}); }
CommandResult run_queue_revive(const Context&, const std::vector<std::int64_t>&, bool) { return std::unexpected(CliError{CliErrorKind::usage, "todo"}); }
}
namespace harbrook::cli {
CommandResult run_migrate(const Context&) { return std::unexpected(CliError{CliErrorKind::usage, "todo"}); }
CommandResult run_info(const Context&, OutputForm) { return std::unexpected(CliError{CliErrorKind::usage, "todo"}); }
CommandResult run_cards_list(const Context&, OutputForm) { return std::unexpected(CliError{CliErrorKind::usage, "todo"}); }
CommandResult run_cards_show(const Context&, const std::string&, OutputForm) { return std::unexpected(CliError{CliErrorKind::usage, "todo"}); }
CommandResult run_backup(const Context&, const std::filesystem::path&) { return std::unexpected(CliError{CliErrorKind::usage, "todo"}); }
CommandResult run_check(const Context&) { return std::unexpected(CliError{CliErrorKind::usage, "todo"}); }
}
