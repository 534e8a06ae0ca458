// The commands that keep the file whatever its schema: `backup` copies it,
// consistently, to a new file; `check` checks its integrity. Both read it as
// it is, also when it needs migrating.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "cli/database.hpp"
#include "cli/interrupt.hpp"

namespace harbrook::cli {
namespace {

// Whether `target` names the database or one of the files SQLite keeps
// beside it, judged by the file (the folder and the file it names), not by
// the spelling: "dir/../db-wal" names the same file as "db-wal". Gives which.
std::optional<std::string> database_file_named(const std::filesystem::path& database,
                                               const std::filesystem::path& target) {
    namespace fs = std::filesystem;
    std::error_code error;
    // Made absolute first, since a bare "copy.db" has an empty parent path, which could not be
    // compared with the database's folder.
    const fs::path target_folder = fs::absolute(target, error).parent_path();
    const fs::path database_folder = fs::absolute(database, error).parent_path();
    // Compares the folders on disk, so links and ".." do not matter. A target folder that does not
    // exist cannot hold the database, so it counts as no match.
    if (error || !fs::equivalent(target_folder, database_folder, error) || error)
        return std::nullopt;
    const fs::path name = target.filename();
    for (const auto& [suffix, which] :
         {std::pair<std::string_view, std::string_view>{"", "the database itself"},
          {"-wal", "the database's write-ahead log"},
          {"-shm", "the database's shared-memory index"},
          {"-journal", "the database's rollback journal"}}) {
        // For a database "shop.db" the names tried are shop.db, shop.db-wal, shop.db-shm and
        // shop.db-journal; += appends the suffix without the separator that / would insert.
        fs::path companion = database.filename();
        companion += suffix;
        const fs::path beside = database_folder / companion;
        // Equal names match even when the companion does not exist at the moment, as a -wal file
        // often does not. The second test catches another name for an existing one, such as a link
        // in the same folder.
        if (name == companion ||
            (fs::exists(beside, error) && fs::equivalent(beside, target_folder / name, error)))
            return std::string(which);
    }
    return std::nullopt;
}

}  // namespace

CommandResult run_backup(const Context& context, const std::filesystem::path& target) {
    const std::string shown = db::sqlite::utf8_path(target);
    // Must come before the existence check: a companion file absent right now would pass that one,
    // and the copy would then take a name SQLite uses for the live database.
    if (auto which = database_file_named(context.database, target)) {
        return std::unexpected(
            CliError{CliErrorKind::file,
                     fmt::format("backup target {} is {}; choose a new file", shown, *which)});
    }
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling symlink also counts as existing;
    // following it would report that nothing is there.
    if (std::filesystem::exists(std::filesystem::symlink_status(target, error))) {
        return std::unexpected(CliError{
            CliErrorKind::file, fmt::format("backup target {} exists; choose a new file", shown)});
    }
    auto store = open_database_any_schema(context);
    if (!store)
        return std::unexpected(std::move(store.error()));
    // Ctrl-C stops the copy between two steps; the partial copy is removed.
    const InterruptScope interrupt;
    // The flag is passed by address, so the scope object has to outlive this call.
    if (auto copied = store->backup_to(target, &interrupt.flag()); !copied) {
        // An interrupted copy comes back as an ordinary failure, and the flag tells the two apart.
        // It is read only on failure, so a copy that finished despite a late Ctrl-C still counts
        // as done. The message is printed here because a returned status, unlike a CliError, gives
        // the entry no line to print.
        if (interrupt.interrupted()) {
            fmt::print(context.err, "harbrook: backup interrupted; {} was not written\n", shown);
            return ExitStatus::interrupted;
        }
        return std::unexpected(
            CliError{CliErrorKind::file,
                     fmt::format("cannot write the backup {}: {}", shown, copied.error().cause)});
    }
    fmt::print(context.out, "backed up {} to {}\n", db::sqlite::utf8_path(context.database), shown);
    return ExitStatus::done;
}

CommandResult run_check(const Context& context) {
    auto store = open_database_any_schema(context);
    if (!store)
        return std::unexpected(std::move(store.error()));
    auto problems = store->check_integrity();
    // A check that could not run is a CliError; problems it found are the command's data, so they
    // go to context.out, one per line, with status failed.
    if (!problems)
        return std::unexpected(store_failure(context, problems.error()));
    if (problems->empty()) {
        fmt::print(context.out, "ok: no integrity problems in {}\n",
                   db::sqlite::utf8_path(context.database));
        return ExitStatus::done;
    }
    for (const auto& problem : *problems)
        fmt::print(context.out, "{}\n", problem);
    return ExitStatus::failed;
}

void add_backup(CLI::App& app, Action& action) {
    // CLI11 keeps a reference to the string and fills it while parsing, after this function has
    // returned. The lambda's shared copy keeps it alive until then and for the run.
    auto backup_target = std::make_shared<std::string>();
    auto* backup = app.add_subcommand("backup", "Copy the database, consistently, to a new file");
    backup->add_option("PATH", *backup_target, "The file to write (must not exist)")->required();
    backup->footer(help_footer(
        {"harbrook backup before-upgrade.db", "harbrook --db shop.db backup shop-2026-04-07.db"},
        Reads::nothing));
    on_chosen(*backup, action,
              [backup_target](const Context& c) { return run_backup(c, *backup_target); });
}

void add_check(CLI::App& app, Action& action) {
    auto* check = app.add_subcommand("check", "Check the file's integrity (exit 1 on problems)");
    check->footer(help_footer({"harbrook check", "harbrook --db copy.db check"}, Reads::nothing));
    // This command has no options to carry along, so run_check itself serves as the Action.
    on_chosen(*check, action, run_check);
}

}  // namespace harbrook::cli
