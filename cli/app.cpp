#include "cli/app.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <initializer_list>
#include <optional>

#include "cli/commands.hpp"
#include "service/sync/github/client.hpp"
#include "service/version.hpp"

namespace harbrook::cli {
namespace {

constexpr std::string_view kDefaultApiUrl = "https://api.github.com";

// One line for a parse failure of CLI11, in the program's own words where
// CLI11's would not name the cause plainly.
std::string usage_message(const CLI::App& app, const CLI::ParseError& error) {
    if (app.get_subcommands().empty()) {
        // Nothing was recognised as a command: name what was given instead.
        const auto extras = app.remaining();
        if (!extras.empty() && !extras.front().starts_with("-"))
            return fmt::format("unknown command {:?} (try harbrook --help)", extras.front());
        if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && extras.empty())
            return "no command given (try harbrook --help)";
    }
    return fmt::format("{} (try --help)", error.what());
}

// The end of a command's help: the option every command takes before its
// name, examples, and the environment variables the command reads.
std::string help_footer(std::initializer_list<std::string_view> examples, bool reads_token) {
    std::string footer =
        "Global options (before the command):\n"
        "  --db PATH  The database file (default: harbrook/harbrook.db in the user's data "
        "folder: %LOCALAPPDATA% on Windows, else $XDG_DATA_HOME or ~/.local/share)\n"
        "  --verbose  An error about the database file also shows SQLite's result codes and "
        "message\n\n"
        "Examples:\n";
    for (const std::string_view example : examples)
        footer += fmt::format("  {}\n", example);
    footer += "\nEnvironment:\n";
    if (reads_token) {
        footer +=
            "  GITHUB_TOKEN   The GitHub token where no credential store holds one and no "
            "--token-file is given (one line of visible ASCII)\n";
    }
    footer += "  XDG_DATA_HOME, HOME, LOCALAPPDATA   Where the default database file lives\n";
    return footer;
}

}  // namespace

int run(int argc, const char* const* argv, const ProgramEnvironment& environment, std::FILE* out,
        std::FILE* err) {
    CLI::App app(
        "Harbrook operator program: set up the database file, look into it, "
        "deliver the queue of edits to GitHub, and keep the file safe.",
        "harbrook");
    app.set_version_flag("--version", fmt::format("harbrook {}", kVersion),
                         "Print the version and exit");
    app.require_subcommand(1);
    app.fallthrough();

    std::optional<std::string> db_option;
    app.add_option("--db", db_option,
                   "The database file (default: the user's data folder, "
                   "harbrook/harbrook.db)");

    bool verbose = false;
    app.add_flag("--verbose", verbose,
                 "An error about the database file also shows SQLite's result codes and message");

    // The command chosen, run after parsing succeeded.
    std::function<CommandResult(const Context&)> action;
    auto form_of = [](const bool& json) { return json ? OutputForm::json : OutputForm::table; };

    bool migrate_check = false;
    auto* migrate = app.add_subcommand("migrate", "Create or upgrade the database file");
    migrate->add_flag("--check", migrate_check,
                      "Only list the migrations a run would apply; exit 1 when there are any");
    migrate->footer(help_footer(
        {"harbrook migrate", "harbrook --db shop.db migrate", "harbrook migrate --check"}, false));
    migrate->callback([&] {
        action = [&](const Context& c) {
            return migrate_check ? run_migrate_check(c) : run_migrate(c);
        };
    });

    bool info_json = false;
    auto* info = app.add_subcommand(
        "info",
        "The schema history, each migration checked against this build (exit 1 when one "
        "differs or is unknown)");
    info->add_flag("--json", info_json, "One JSON document on standard output");
    info->footer(help_footer({"harbrook info", "harbrook --db shop.db info --json"}, false));
    info->callback(
        [&] { action = [&](const Context& c) { return run_info(c, form_of(info_json)); }; });

    bool status_json = false;
    auto* status =
        app.add_subcommand("status", "Cards, products, units, the queue of edits, and file sizes");
    status->add_flag("--json", status_json, "One JSON document on standard output");
    status->footer(help_footer({"harbrook status", "harbrook --db shop.db status --json"}, false));
    status->callback(
        [&] { action = [&](const Context& c) { return run_status(c, form_of(status_json)); }; });

    auto* queue = app.add_subcommand("queue", "The queue of edits waiting for GitHub");
    queue->require_subcommand(1);
    bool queue_dormant = false, queue_json = false;
    auto* queue_list = queue->add_subcommand("list", "Active edits (or dormant ones)");
    queue_list->add_flag("--dormant", queue_dormant,
                         "List the dormant edits (retry count 15 or more) instead");
    queue_list->add_flag("--json", queue_json, "One JSON document on standard output");
    queue_list->footer(help_footer(
        {"harbrook queue list", "harbrook --db shop.db queue list --dormant --json"}, false));
    queue_list->callback([&] {
        action = [&](const Context& c) {
            return run_queue_list(c, queue_dormant, form_of(queue_json));
        };
    });
    std::vector<std::int64_t> revive_ids;
    bool revive_all = false;
    auto* queue_revive = queue->add_subcommand(
        "revive",
        "Make edits active again: retry count 0 (the last attempt time is kept, so that "
        "an issue a lost response created is found, not made twice)");
    auto* ids_option = queue_revive->add_option("ID", revive_ids, "Edit ids (see queue list)");
    auto* all_option = queue_revive->add_flag("--all", revive_all, "Every edit in the queue");
    ids_option->excludes(all_option);
    queue_revive->footer(help_footer(
        {"harbrook queue revive 12 15", "harbrook --db shop.db queue revive --all"}, false));
    queue_revive->callback([&] {
        action = [&](const Context& c) { return run_queue_revive(c, revive_ids, revive_all); };
    });

    auto* cards = app.add_subcommand("cards", "Cards (Shopify orders)");
    cards->require_subcommand(1);
    bool cards_list_json = false, cards_show_json = false;
    std::string card_id;
    auto* cards_list = cards->add_subcommand("list", "Every card, one line each");
    cards_list->add_flag("--json", cards_list_json, "One JSON document on standard output");
    cards_list->footer(help_footer(
        {"harbrook cards list", "harbrook --db shop.db cards list --json > cards.json"}, false));
    cards_list->callback([&] {
        action = [&](const Context& c) { return run_cards_list(c, form_of(cards_list_json)); };
    });
    auto* cards_show = cards->add_subcommand(
        "show", "One card: product names, notes (newest first), units, issue number");
    cards_show->add_option("ID", card_id, "The card id")->required();
    cards_show->add_flag("--json", cards_show_json, "One JSON document on standard output");
    cards_show->footer(help_footer({"harbrook cards show 'gid://shopify/Order/5001'",
                                    "harbrook --db shop.db cards show C-1 --json"},
                                   false));
    cards_show->callback([&] {
        action = [&](const Context& c) {
            return run_cards_show(c, card_id, form_of(cards_show_json));
        };
    });

    FlushCommand flush_command;
    flush_command.api_url = kDefaultApiUrl;
    std::optional<std::string> token_file;
    bool flush_once = false;
    auto* flush = app.add_subcommand("flush", "Deliver the queue of edits to GitHub");
    std::string repository;
    flush->add_option("--repo", repository, "The GitHub repository, OWNER/NAME")->required();
    flush->add_option("--api-url", flush_command.api_url, "GitHub's API address")
        ->capture_default_str();
    auto* once = flush->add_flag("--once", flush_once, "One pass over the edits due now (default)");
    auto* until_empty =
        flush->add_flag("--until-empty", flush_command.until_empty,
                        "Keep going, waiting for edits to fall due, until no active edit remains");
    once->excludes(until_empty);
    flush->add_flag("--dry-run", flush_command.dry_run,
                    "Say what would be delivered, send nothing, change nothing");
    flush->add_flag("--wait", flush_command.wait,
                    "When another flush holds the file, wait for it to end instead of failing");
    flush->add_option("--token-file", token_file,
                      "Read the GitHub token from this file (private to its owner)");
    flush->footer(help_footer({"harbrook flush --repo acme/orders",
                               "harbrook --db shop.db flush --repo acme/orders --dry-run"},
                              true));
    flush->callback(
        [&] { action = [&](const Context& c) { return run_flush(c, flush_command); }; });

    std::string backup_target;
    auto* backup = app.add_subcommand("backup", "Copy the database, consistently, to a new file");
    backup->add_option("PATH", backup_target, "The file to write (must not exist)")->required();
    backup->footer(help_footer(
        {"harbrook backup before-upgrade.db", "harbrook --db shop.db backup shop-2026-04-07.db"},
        false));
    backup->callback(
        [&] { action = [&](const Context& c) { return run_backup(c, backup_target); }; });

    auto* check = app.add_subcommand("check", "Check the file's integrity (exit 1 on problems)");
    check->footer(help_footer({"harbrook check", "harbrook --db copy.db check"}, false));
    check->callback([&] { action = run_check; });

    auto* token = app.add_subcommand("token", "Access tokens");
    token->require_subcommand(1);
    std::string token_service;
    auto* token_set = token->add_subcommand(
        "set", "Store a token, read from standard input, in the credential store");
    token_set->add_option("SERVICE", token_service, "github or shopify")
        ->required()
        ->check(CLI::IsMember({"github", "shopify"}));
    token_set->footer(help_footer({"harbrook token set github"}, false));
    token_set->callback(
        [&] { action = [&](const Context& c) { return run_token_set(c, token_service); }; });
    std::string check_service;
    std::string check_api_url(kDefaultApiUrl);
    auto* token_check = token->add_subcommand(
        "check", "Ask GitHub whose the token is; prints the login and scopes, never the token");
    token_check->add_option("SERVICE", check_service, "github")
        ->required()
        ->check(CLI::IsMember({"github"}));
    token_check->add_option("--api-url", check_api_url, "GitHub's API address")
        ->capture_default_str();
    token_check->add_option("--token-file", token_file,
                            "Read the GitHub token from this file (private to its owner)");
    token_check->footer(
        help_footer({"harbrook token check github",
                     "harbrook token check github --token-file ~/.config/harbrook-token"},
                    true));
    token_check->callback(
        [&] { action = [&](const Context& c) { return run_token_check(c, check_api_url); }; });

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        fmt::print(out, "{}", app.help());
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        fmt::print(out, "{}", app.help("", CLI::AppFormatMode::All));
        return 0;
    } catch (const CLI::CallForVersion& version) {
        fmt::print(out, "{}\n", version.what());
        return 0;
    } catch (const CLI::ParseError& error) {
        fmt::print(err, "harbrook: {}\n", usage_message(app, error));
        return static_cast<int>(ExitStatus::usage);
    }

    if (flush->parsed()) {
        auto parsed = sync::github::Repository::parse(repository);
        if (!parsed) {
            fmt::print(err, "harbrook: malformed repository {:?}: expected OWNER/NAME\n",
                       repository);
            return static_cast<int>(ExitStatus::usage);
        }
        flush_command.repository = std::move(*parsed);
    }
    if (queue_revive->parsed() && revive_ids.empty() && !revive_all) {
        fmt::print(err, "harbrook: queue revive needs edit ids or --all (try --help)\n");
        return static_cast<int>(ExitStatus::usage);
    }

    Context context;
    context.environment = &environment;
    context.out = out;
    context.err = err;
    context.verbose = verbose;
    if (token_file)
        context.token_file = std::filesystem::path(*token_file);
    if (db_option) {
        context.database = *db_option;
    } else {
        auto path = default_database_path(environment.data_path);
        if (!path) {
            fmt::print(err, "harbrook: {}\n", path.error());
            return static_cast<int>(ExitStatus::failed);
        }
        context.database = std::move(*path);
        context.database_is_default = true;
    }

    const CommandResult result = action(context);
    std::fflush(out);
    if (!result) {
        fmt::print(err, "harbrook: {}\n", result.error().message);
        return static_cast<int>(exit_status(result.error().kind));
    }
    return static_cast<int>(*result);
}

}  // namespace harbrook::cli
