#include "cli/app.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <functional>
#include <initializer_list>
#include <optional>

#include "cli/commands.hpp"
#include "cli/serve_command.hpp"
#include "service/sync/github/client.hpp"
#include "service/sync/shopify/client.hpp"
#include "service/text/ascii.hpp"
#include "service/utc/rfc3339.hpp"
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
enum class Reads { nothing, github_token, shopify_token, both_tokens };

std::string help_footer(std::initializer_list<std::string_view> examples, Reads reads) {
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
    if (reads == Reads::github_token || reads == Reads::both_tokens) {
        footer +=
            "  GITHUB_TOKEN   The GitHub token where no token file is given, used before the "
            "credential store's (one line of visible ASCII)\n";
    }
    if (reads == Reads::shopify_token || reads == Reads::both_tokens) {
        footer +=
            "  SHOPIFY_ACCESS_TOKEN   The Shopify Admin API access token where no token file "
            "is given, used before the credential store's (one line of visible ASCII)\n";
    }
    footer += "  XDG_DATA_HOME, HOME, LOCALAPPDATA   Where the default database file lives\n";
    return footer;
}

// A shop's domain, lower-cased in place (the client takes it so). False
// when it is not one.
bool normalise_shop(std::string& shop) {
    shop = text::ascii_lower(shop);
    return sync::shopify::is_shop_domain(shop);
}

// --since: a date (midnight UTC) or an RFC 3339 time, as UTC text.
std::optional<std::string> parse_since(const std::string& text) {
    const std::string full = text.size() == 10 ? text + "T00:00:00Z" : text;
    const auto time = utc::parse_rfc3339(full);
    return time ? utc::format_rfc3339(*time) : std::nullopt;
}

// --interval: "90" or "90s", "5m", "1h"; at least a second.
std::optional<std::chrono::seconds> parse_interval(std::string_view text) {
    std::int64_t unit = 1;
    if (!text.empty() && (text.back() == 's' || text.back() == 'm' || text.back() == 'h')) {
        unit = text.back() == 'h' ? 3600 : text.back() == 'm' ? 60 : 1;
        text.remove_suffix(1);
    }
    std::int64_t count = 0;
    const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (text.empty() || fault != std::errc() || end != text.data() + text.size() || count < 1 ||
        count > 7 * 24 * 3600 / unit)
        return std::nullopt;
    return std::chrono::seconds(count * unit);
}

}  // namespace

int run(int argc, const char* const* argv, const ProgramEnvironment& environment, std::FILE* out,
        std::FILE* err) {
    CLI::App app(
        "Harbrook operator program: set up the database file, look into it, "
        "sync Shopify's orders into it, deliver the queue of edits to GitHub, and keep the "
        "file safe.",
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
        {"harbrook migrate", "harbrook --db shop.db migrate", "harbrook migrate --check"},
        Reads::nothing));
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
    info->footer(
        help_footer({"harbrook info", "harbrook --db shop.db info --json"}, Reads::nothing));
    info->callback(
        [&] { action = [&](const Context& c) { return run_info(c, form_of(info_json)); }; });

    bool status_json = false;
    auto* status =
        app.add_subcommand("status",
                           "Cards, products, units, the queue of edits, each shop's sync cursor, "
                           "and file sizes");
    status->add_flag("--json", status_json, "One JSON document on standard output");
    status->footer(
        help_footer({"harbrook status", "harbrook --db shop.db status --json"}, Reads::nothing));
    status->callback(
        [&] { action = [&](const Context& c) { return run_status(c, form_of(status_json)); }; });

    auto* queue = app.add_subcommand("queue", "The queue of edits waiting for GitHub");
    queue->require_subcommand(1);
    bool queue_dormant = false, queue_json = false;
    auto* queue_list = queue->add_subcommand("list", "Active edits (or dormant ones)");
    queue_list->add_flag("--dormant", queue_dormant,
                         "List the dormant edits (retry count 15 or more) instead");
    queue_list->add_flag("--json", queue_json, "One JSON document on standard output");
    queue_list->footer(
        help_footer({"harbrook queue list", "harbrook --db shop.db queue list --dormant --json"},
                    Reads::nothing));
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
    queue_revive->footer(
        help_footer({"harbrook queue revive 12 15", "harbrook --db shop.db queue revive --all"},
                    Reads::nothing));
    queue_revive->callback([&] {
        action = [&](const Context& c) { return run_queue_revive(c, revive_ids, revive_all); };
    });

    auto* cards = app.add_subcommand("cards", "Cards (Shopify orders)");
    cards->require_subcommand(1);
    bool cards_list_json = false, cards_show_json = false;
    std::string card_id;
    auto* cards_list = cards->add_subcommand("list", "Every card, one line each");
    cards_list->add_flag("--json", cards_list_json, "One JSON document on standard output");
    cards_list->footer(
        help_footer({"harbrook cards list", "harbrook --db shop.db cards list --json > cards.json"},
                    Reads::nothing));
    cards_list->callback([&] {
        action = [&](const Context& c) { return run_cards_list(c, form_of(cards_list_json)); };
    });
    auto* cards_show = cards->add_subcommand(
        "show", "One card: product names, notes (newest first), units, issue number");
    cards_show->add_option("ID", card_id, "The card id")->required();
    cards_show->add_flag("--json", cards_show_json, "One JSON document on standard output");
    cards_show->footer(help_footer({"harbrook cards show 'gid://shopify/Order/5001'",
                                    "harbrook --db shop.db cards show C-1 --json"},
                                   Reads::nothing));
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
                              Reads::github_token));
    flush->callback(
        [&] { action = [&](const Context& c) { return run_flush(c, flush_command); }; });

    SyncShopifyCommand sync_command;
    sync_command.api_version = std::string(sync::shopify::kDefaultApiVersion);
    bool sync_json = false;
    std::optional<std::string> since_text;
    std::optional<std::string> shopify_token_file;
    auto* sync_group = app.add_subcommand("sync", "Read from outside services into the file");
    sync_group->require_subcommand(1);
    auto* sync_shopify = sync_group->add_subcommand(
        "shopify",
        "One pass of the shop's orders onto cards and products, from where the last pass "
        "stopped; changed cards and products queue their edits for GitHub");
    sync_shopify->add_option("--shop", sync_command.shop, "The shop, NAME.myshopify.com")
        ->required();
    auto* since_option = sync_shopify->add_option(
        "--since", since_text,
        "Read the orders updated since this time (YYYY-MM-DD or RFC 3339) instead of from the "
        "stored cursor");
    auto* full_option =
        sync_shopify->add_flag("--full", sync_command.full, "Read every order from the start");
    since_option->excludes(full_option);
    sync_shopify->add_flag("--dry-run", sync_command.dry_run,
                           "Read and compare, say what would change, write nothing");
    sync_shopify->add_flag("--json", sync_json, "One JSON document on standard output");
    // The first import through a Shopify bulk operation (bulk_sync_command.cpp).
    sync_shopify->add_flag("--bulk,!--no-bulk", sync_command.bulk,
                           "Import every order through one bulk operation (by default when the "
                           "shop has no cursor yet); --no-bulk reads page by page");
    std::optional<std::string> wait_bulk_text;
    sync_shopify->add_option("--wait-bulk", wait_bulk_text,
                             "Wait at most this long for Shopify's side of a bulk import "
                             "(seconds, or a number with s, m or h); run again to resume it");
    sync_shopify
        ->add_option("--api-version", sync_command.api_version, "The Admin API version to ask for")
        ->capture_default_str();
    sync_shopify->add_option("--token-file", shopify_token_file,
                             "Read the Shopify token from this file (private to its owner)");
    // For tests: the fake Shopify's address instead of https://SHOP.
    sync_shopify->add_option("--api-url", sync_command.api_url)->group("");
    sync_shopify->footer(
        "Exit status: 0 done, 1 failed (Shopify refused the token or could not be reached, "
        "the database), 2 usage, 130 interrupted (the pages written so far are kept).\n\n" +
        help_footer({"harbrook sync shopify --shop acme.myshopify.com",
                     "harbrook sync shopify --shop acme.myshopify.com --since 2026-12-01 --json",
                     "harbrook --db shop.db sync shopify --shop acme.myshopify.com --dry-run"},
                    Reads::shopify_token));
    sync_shopify->callback([&] {
        action = [&](const Context& c) {
            return run_sync_shopify(c, sync_command, form_of(sync_json));
        };
    });

    RunCommand run_command;
    run_command.sync.api_version = std::string(sync::shopify::kDefaultApiVersion);
    run_command.flush.api_url = kDefaultApiUrl;
    std::string run_repository;
    std::string interval_text = "60s";
    std::optional<std::string> github_token_file;
    auto* run_loop = app.add_subcommand(
        "run",
        "Keep Shopify and GitHub in step: sync the shop, deliver the edits due, sleep to the "
        "next interval or the next edit due, again, until SIGINT or SIGTERM");
    run_loop->add_option("--repo", run_repository, "The GitHub repository, OWNER/NAME")->required();
    run_loop->add_option("--shop", run_command.sync.shop, "The shop, NAME.myshopify.com")
        ->required();
    run_loop
        ->add_option("--interval", interval_text,
                     "Time between two cycles: seconds, or with s, m or h")
        ->capture_default_str();
    run_loop->add_option("--api-url", run_command.flush.api_url, "GitHub's API address")
        ->capture_default_str();
    run_loop
        ->add_option("--api-version", run_command.sync.api_version,
                     "The Shopify Admin API version to ask for")
        ->capture_default_str();
    run_loop->add_option("--github-token-file", github_token_file,
                         "Read the GitHub token from this file (private to its owner)");
    run_loop->add_option("--shopify-token-file", shopify_token_file,
                         "Read the Shopify token from this file (private to its owner)");
    // For tests: the fake Shopify's address instead of https://SHOP.
    run_loop->add_option("--shopify-api-url", run_command.sync.api_url)->group("");
    run_loop->footer(
        "One log line per cycle on standard error (a live line on a terminal); the totals on "
        "standard output at the end. A cycle that fails (network, server errors) is reported "
        "and tried again at the next one.\n"
        "Exit status: 0 stopped by SIGINT or SIGTERM (the request in flight finished), 1 "
        "stopped by what another cycle cannot mend (a refused token, a missing repository, the "
        "database, another run or flush holding the file), 2 usage.\n\n" +
        help_footer({"harbrook run --repo acme/orders --shop acme.myshopify.com",
                     "harbrook --db shop.db run --repo acme/orders --shop acme.myshopify.com "
                     "--interval 5m"},
                    Reads::both_tokens));
    run_loop->callback([&] { action = [&](const Context& c) { return run_run(c, run_command); }; });

    std::string backup_target;
    auto* backup = app.add_subcommand("backup", "Copy the database, consistently, to a new file");
    backup->add_option("PATH", backup_target, "The file to write (must not exist)")->required();
    backup->footer(help_footer(
        {"harbrook backup before-upgrade.db", "harbrook --db shop.db backup shop-2026-04-07.db"},
        Reads::nothing));
    backup->callback(
        [&] { action = [&](const Context& c) { return run_backup(c, backup_target); }; });

    auto* check = app.add_subcommand("check", "Check the file's integrity (exit 1 on problems)");
    check->footer(help_footer({"harbrook check", "harbrook --db copy.db check"}, Reads::nothing));
    check->callback([&] { action = run_check; });

    auto* token = app.add_subcommand("token", "Access tokens");
    token->require_subcommand(1);
    std::string token_service;
    auto* token_set = token->add_subcommand(
        "set", "Store a token, read from standard input, in the credential store");
    token_set->add_option("SERVICE", token_service, "github or shopify")
        ->required()
        ->check(CLI::IsMember({"github", "shopify"}));
    token_set->footer(help_footer({"harbrook token set github"}, Reads::nothing));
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
                    Reads::github_token));
    token_check->callback(
        [&] { action = [&](const Context& c) { return run_token_check(c, check_api_url); }; });

    add_serve(app, action);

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
    if (run_loop->parsed()) {
        auto parsed = sync::github::Repository::parse(run_repository);
        if (!parsed) {
            fmt::print(err, "harbrook: malformed repository {:?}: expected OWNER/NAME\n",
                       run_repository);
            return static_cast<int>(ExitStatus::usage);
        }
        run_command.flush.repository = std::move(*parsed);
        auto interval = parse_interval(interval_text);
        if (!interval) {
            fmt::print(err,
                       "harbrook: malformed interval {:?}: expected seconds, or a number with "
                       "s, m or h, at least 1s\n",
                       interval_text);
            return static_cast<int>(ExitStatus::usage);
        }
        run_command.interval = *interval;
    }
    for (std::string* shop : {&sync_command.shop, &run_command.sync.shop}) {
        if (!shop->empty() && !normalise_shop(*shop)) {
            fmt::print(err, "harbrook: malformed shop {:?}: expected NAME.myshopify.com\n", *shop);
            return static_cast<int>(ExitStatus::usage);
        }
    }
    if (wait_bulk_text) {
        sync_command.wait_bulk = parse_interval(*wait_bulk_text);
        if (!sync_command.wait_bulk) {
            fmt::print(err,
                       "harbrook: malformed wait {:?}: expected seconds, or a number with s, m "
                       "or h, at least 1s\n",
                       *wait_bulk_text);
            return static_cast<int>(ExitStatus::usage);
        }
    }
    if (since_text) {
        sync_command.since = parse_since(*since_text);
        if (!sync_command.since) {
            fmt::print(err,
                       "harbrook: malformed time {:?}: expected YYYY-MM-DD or RFC 3339, such "
                       "as 2026-12-01T08:00:00Z\n",
                       *since_text);
            return static_cast<int>(ExitStatus::usage);
        }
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
    if (github_token_file)
        context.token_file = std::filesystem::path(*github_token_file);
    if (shopify_token_file)
        context.shopify_token_file = std::filesystem::path(*shopify_token_file);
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
