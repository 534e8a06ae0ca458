// The commands of `harbrook`: each joins the command line through its
// `add_X`, beside its `run_X` in the command's own file. A run_X writes its
// data to context.out and returns the exit status, or the error the entry
// reports as one line on context.err. They run on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/context.hpp"
#include "service/sync/github/client.hpp"
#include "service/sync/project/mapping.hpp"
#include "service/sync/project/options.hpp"

namespace CLI {
class App;
}

namespace harbrook::cli {

// The command the command line chose; the entry runs it once, over the
// Context it builds after the parse.
using Action = std::function<CommandResult(const Context&)>;

// Each adds its command (or its group of commands) to `app`: the options,
// the help with its examples, and a callback that, once the whole command
// line parsed, checks what CLI11 cannot (throwing UsageFailure,
// command_line.hpp) and leaves the command in `action`. The entry calls them
// in the order `harbrook --help` lists the commands.
void add_migrate(CLI::App& app, Action& action);
void add_info(CLI::App& app, Action& action);
void add_status(CLI::App& app, Action& action);
void add_queue(CLI::App& app, Action& action);  // queue list, queue revive
void add_cards(CLI::App& app, Action& action);  // cards list, show, note, link
// cards note, cards link: joined to the `cards` group by add_cards.
void add_card_writes(CLI::App& cards, Action& action);
void add_units(CLI::App& app, Action& action);       // units add, assign, unassign, state
void add_recipients(CLI::App& app, Action& action);  // recipients list, show, add, edit
void add_flush(CLI::App& app, Action& action);
void add_sync(CLI::App& app, Action& action);  // sync shopify, sync project
void add_run(CLI::App& app, Action& action);
void add_backup(CLI::App& app, Action& action);
void add_check(CLI::App& app, Action& action);
void add_token(CLI::App& app, Action& action);  // token set, token check

// Output form of the commands that offer --json.
enum class OutputForm { table, json };

CommandResult run_migrate(const Context& context);
// Writes nothing: lists the migrations `migrate` would apply, exit 1 when any.
CommandResult run_migrate_check(const Context& context);
CommandResult run_info(const Context& context, OutputForm form);
CommandResult run_status(const Context& context, OutputForm form);
CommandResult run_queue_list(const Context& context, bool dormant, OutputForm form);
// `ids` empty with `all` false is refused by the command line already.
CommandResult run_queue_revive(const Context& context, const std::vector<std::int64_t>& ids,
                               bool all);
CommandResult run_cards_list(const Context& context, OutputForm form);
CommandResult run_cards_show(const Context& context, const std::string& card_id, OutputForm form);
CommandResult run_backup(const Context& context, const std::filesystem::path& target);
CommandResult run_check(const Context& context);

struct FlushCommand {
    sync::github::Repository repository;  // parsed from OWNER/NAME by the command line
    std::string api_url;
    bool until_empty = false;  // false: one pass (--once)
    bool dry_run = false;
    bool wait = false;  // wait for another flush of the file to end, instead of failing
    // The team's project that recipients' edits are written to; without
    // one they wait in the queue.
    std::optional<sync::project::ProjectRef> project;
    sync::project::FieldNames fields;
};
CommandResult run_flush(const Context& context, const FlushCommand& command);

// `harbrook sync shopify`: one pass of the shop's orders onto cards.
struct SyncShopifyCommand {
    std::string shop;                  // "NAME.myshopify.com", checked by the command line
    std::optional<std::string> since;  // RFC 3339 UTC, checked by the command line
    bool full = false;
    bool dry_run = false;
    std::string api_version;
    std::string api_url;  // empty: https://SHOP; tests give the fake's address
    // --bulk / --no-bulk: the first import through a bulk operation; absent:
    // when the shop has no cursor yet (or a bulk import is underway).
    std::optional<bool> bulk;
    std::optional<std::chrono::seconds> wait_bulk;  // how long to wait for Shopify's side
};
CommandResult run_sync_shopify(const Context& context, const SyncShopifyCommand& command,
                               OutputForm form);

// `harbrook sync project`: one pass of the team's GitHub Project onto
// recipients.
struct SyncProjectCommand {
    sync::project::ProjectRef project;  // checked by the command line
    sync::project::FieldNames fields;
    bool dry_run = false;
    std::string api_url;  // GitHub's API address
};
CommandResult run_sync_project(const Context& context, const SyncProjectCommand& command,
                               OutputForm form);
// `sync project` under `sync`, beside `sync shopify`.
void add_sync_project(CLI::App& sync_group, Action& action);
// --project OWNER/NUMBER (for `sync project` and `run`), and its parse: a
// malformed one throws UsageFailure (command_line.hpp).
void add_project_option(CLI::App& command, std::string& project, bool required);
[[nodiscard]] sync::project::ProjectRef parsed_project(const std::string& text);
// --field COLUMN="Field name", repeatable (for `sync project`, `run` and
// `flush`: the sync reads and the flusher writes the same fields), and its
// parse: a malformed one is a usage failure.
void add_field_option(CLI::App& command, std::vector<std::string>& fields);
[[nodiscard]] sync::project::FieldNames parsed_fields(const std::vector<std::string>& fields);

// `harbrook run`: sync, flush, sleep, until SIGINT or SIGTERM.
struct ServeCommand;  // serve_command.hpp

struct RunCommand {
    SyncShopifyCommand sync;  // since, full and dry_run unused
    // --project: a pass of the team's project each cycle, before the shop's.
    std::optional<SyncProjectCommand> project;  // dry_run unused
    FlushCommand flush;                         // until_empty, dry_run and wait unused
    std::chrono::seconds interval{60};
    // --serve: the web app served beside the loop (its repository is the
    // loop's; "Deliver now" is the loop's own work).
    std::shared_ptr<const ServeCommand> serve;
};
CommandResult run_run(const Context& context, const RunCommand& command);

// `service`: "github" or "shopify".
CommandResult run_token_set(const Context& context, const std::string& service);
CommandResult run_token_check(const Context& context, const std::string& api_url);

}  // namespace harbrook::cli
