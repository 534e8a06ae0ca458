/*
 * Turns the arguments into one exit status. Parsing only chooses a command, leaving its closure in
 * a local `action`; the closure is called once the global options have been copied into a Context.
 * A failure ends the run by one of three routes: an exception during the parse, a default database
 * path that cannot be found, or the error in the command's own result.
 */
#include "cli/app.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "cli/serve_command.hpp"
#include "service/version.hpp"

namespace harbrook::cli {
namespace {

// One line for a parse failure of CLI11, in the program's own words where
// CLI11's would not name the cause plainly.
std::string usage_message(const CLI::App& app, const CLI::ParseError& error) {
    // get_subcommands() gives the commands matched by the parse, not those registered, so empty
    // means no command name was recognised.
    if (app.get_subcommands().empty()) {
        // Nothing was recognised as a command: name what was given instead.
        const auto extras = app.remaining();
        // Looked at first because a mistyped command also leaves the required command missing:
        // `harbrook forge` gives unknown command "forge". A leading dash means an unknown option,
        // which keeps CLI11's own text.
        if (!extras.empty() && !extras.front().starts_with("-"))
            return fmt::format("unknown command {:?} (try harbrook --help)", extras.front());
        if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && extras.empty())
            return "no command given (try harbrook --help)";
    }
    return fmt::format("{} (try --help)", error.what());
}

// The options every command takes, given before its name.
struct GlobalOptions {
    // Empty means --db was not given, which makes run look up the default path.
    std::optional<std::string> database;
    bool verbose = false;
};

void add_global_options(CLI::App& app, GlobalOptions& options) {
    app.add_option("--db", options.database,
                   "The database file (default: the user's data folder, "
                   "harbrook/harbrook.db)");
    app.add_flag("--verbose", options.verbose,
                 "An error about the database file also shows SQLite's result codes and message");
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
    // Lets a command hand options it does not know up to the program, so --db is also accepted
    // after the command's name. Subcommands copy this setting when they are created, so it has to
    // come before the add_X calls.
    app.fallthrough();
    GlobalOptions global;
    add_global_options(app, global);

    // The commands, in the order the help lists them; each file's add_X
    // (commands.hpp) leaves the chosen command in `action`.
    Action action;
    add_migrate(app, action);
    add_info(app, action);
    add_status(app, action);
    add_queue(app, action);
    add_cards(app, action);
    add_flush(app, action);
    add_sync(app, action);
    add_run(app, action);
    add_backup(app, action);
    add_check(app, action);
    add_token(app, action);
    add_serve(app, action);

    // Command callbacks run inside parse, so a UsageFailure thrown by their checks lands here too.
    // The help and version types derive from ParseError and must be caught before it, or they
    // would end as usage errors.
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
    } catch (const UsageFailure& failure) {
        fmt::print(err, "harbrook: {}\n", failure.what());
        return static_cast<int>(ExitStatus::usage);
    }

    Context context;
    context.environment = &environment;
    context.out = out;
    context.err = err;
    context.verbose = global.verbose;
    if (global.database) {
        context.database = *global.database;
    } else {
        // Asked for only without --db, so a named file works even where no default path can be
        // worked out.
        auto path = default_database_path(environment.data_path);
        if (!path) {
            fmt::print(err, "harbrook: {}\n", path.error());
            return static_cast<int>(ExitStatus::failed);
        }
        context.database = std::move(*path);
        context.database_is_default = true;
    }

    const CommandResult result = action(context);
    // Flushed before the error line is written, so the command's output comes first when both
    // streams go to the same place.
    std::fflush(out);
    if (!result) {
        fmt::print(err, "harbrook: {}\n", result.error().message);
        return static_cast<int>(exit_status(result.error().kind));
    }
    return static_cast<int>(*result);
}

}  // namespace harbrook::cli
