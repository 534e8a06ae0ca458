// The commands over the file's schema: `migrate` creates or upgrades the
// file (with --check it only lists what it would apply), `info` shows each
// migration list's history against this build's.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "cli/database.hpp"
#include "cli/migration_words.hpp"
#include "cli/output.hpp"
#include "cli/table.hpp"

namespace harbrook::cli {

using db::sqlite::ChecksumState;
using db::sqlite::SchemaHistoryEntry;
using nlohmann::json;

// migrate_database does the work and returns what it applied to each of the two lists; the rest
// turns that into lines. An up-to-date file is a success with its own message, so the exit status
// is done whether or not something was applied.
CommandResult run_migrate(const Context& context) {
    auto migrated = migrate_database(context);
    if (!migrated)
        return std::unexpected(std::move(migrated.error()));
    if (migrated->created)
        fmt::print(context.out, "created {}\n", db::sqlite::utf8_path(context.database));
    // Both lists must be empty before the file counts as current: with no core migration applied
    // but one product migration, the loops below still print that one.
    if (migrated->applied.empty() && migrated->applied_app.empty()) {
        fmt::print(context.out, "{} is current\n", db::sqlite::utf8_path(context.database));
        return ExitStatus::done;
    }
    for (const auto& migration : migrated->applied)
        fmt::print(context.out, "applied {}\n", migration_label(migration));
    for (const auto& migration : migrated->applied_app)
        fmt::print(context.out, "applied product {}\n", migration_label(migration));
    return ExitStatus::done;
}

// Lists what run_migrate would apply without calling migrate_database. The exit status carries the
// answer for scripts: failed means that something is pending, not that the check itself went
// wrong.
CommandResult run_migrate_check(const Context& context) {
    auto lists = read_schema_of_file(context);
    if (!lists)
        return std::unexpected(std::move(lists.error()));
    bool any = false;
    for (const auto& listed : *lists) {
        // pending holds either the migrations still to apply or the reason this history is
        // refused. A refusal ends the check at once, after the lines already printed for an
        // earlier list.
        if (!listed.pending)
            return std::unexpected(migration_refusal(context, listed.pending.error()));
        const std::string_view name = listed.list == db::sqlite::SchemaList::app ? "product " : "";
        for (const auto& migration : *listed.pending)
            fmt::print(context.out, "pending {}{}\n", name, migration_label(migration));
        // Gathered over the lists instead of returning at the first hit, so that the pending
        // migrations of both are printed: one in the core and none in the product still gives true
        // at the end.
        any = any || !listed.pending->empty();
    }
    if (!any) {
        fmt::print(context.out, "{} is current\n", db::sqlite::utf8_path(context.database));
        return ExitStatus::done;
    }
    return ExitStatus::failed;
}

// Both ordered lists: the core's migrations, then the product's own, each
// against this build's list, with what `migrate` would still apply as rows
// "pending". JSON: one array, each entry naming its list.
CommandResult run_info(const Context& context, OutputForm form) {
    using db::sqlite::SchemaList;
    // One list made ready for printing, so that the JSON and table branches read the same rows.
    // The name views a string literal, which outlives the struct.
    struct Listed {
        SchemaList list;
        std::string_view name;
        std::vector<SchemaHistoryEntry> entries;
        // None when the history is one `migrate` refuses (its rows say why).
        std::vector<db::sqlite::MigrationRecord> pending;
    };
    auto schema = read_schema_of_file(context);
    if (!schema)
        return std::unexpected(std::move(schema.error()));
    std::vector<Listed> lists;
    for (auto& found : *schema) {
        // The history is compared whatever pending holds, so a file that migrate refuses still
        // gets its rows shown here, where run_migrate_check would return the error.
        Listed listed{found.list,
                      found.list == SchemaList::app ? "product" : "core",
                      db::sqlite::compare_with_embedded(found.history, found.list),
                      {}};
        if (found.pending)
            listed.pending = std::move(*found.pending);
        lists.push_back(std::move(listed));
    }

    if (form == OutputForm::json) {
        json document = json::array();
        for (const Listed& listed : lists) {
            for (const auto& entry : listed.entries) {
                document.push_back({{"list", listed.name},
                                    {"version", entry.row.version},
                                    {"name", entry.row.name},
                                    {"applied_on", or_null(entry.row.applied_on)},
                                    {"checksum_state", to_string(entry.state)}});
            }
            // These objects have the same five keys as the recorded ones, with a null date, so a
            // reader can treat the array as uniform and tell them apart by checksum_state.
            for (const auto& migration : listed.pending) {
                document.push_back({{"list", listed.name},
                                    {"version", migration.version},
                                    {"name", migration.name},
                                    {"applied_on", nullptr},
                                    {"checksum_state", "pending"}});
            }
        }
        print_json(context, document);
    } else {
        // Summed over both lists for the one hint after the tables: 2 pending in the core and 1 in
        // the product give "3 migrations pending".
        std::size_t pending = 0;
        for (const Listed& listed : lists) {
            if (listed.list == SchemaList::app) {
                fmt::print(context.out, "\nproduct migrations ({}):\n",
                           db::sqlite::history_table_of(listed.list));
            }
            Table table{{"VERSION", "NAME", "APPLIED ON", "CHECKSUM"}, {}};
            for (const auto& entry : listed.entries) {
                table.rows.push_back({std::to_string(entry.row.version), entry.row.name,
                                      or_dash(entry.row.applied_on),
                                      std::string(to_string(entry.state))});
            }
            for (const auto& migration : listed.pending) {
                table.rows.push_back(
                    {std::to_string(migration.version), migration.name, "-", "pending"});
            }
            fmt::print(context.out, "{}", format_table(table, table_width(context)));
            pending += listed.pending.size();
        }
        if (pending != 0) {
            fmt::print(context.out,
                       "{} migrations pending (take a copy with harbrook backup, then run "
                       "harbrook migrate)\n",
                       pending);
        }
    }
    // Only the compared entries decide the exit status; pending migrations do not, unlike in
    // run_migrate_check. all_of is true for an empty range, so a list with no entries counts as
    // matching.
    const bool all_match = std::ranges::all_of(lists, [](const Listed& listed) {
        return std::ranges::all_of(listed.entries, [](const auto& entry) {
            return entry.state == ChecksumState::matches;
        });
    });
    return all_match ? ExitStatus::done : ExitStatus::failed;
}

void add_migrate(CLI::App& app, Action& action) {
    // Shared on the heap because CLI11 writes the flag during parsing, after this function has
    // returned; the callable given to on_chosen holds its own copy of the pointer.
    auto migrate_check = std::make_shared<bool>(false);
    auto* migrate = app.add_subcommand("migrate", "Create or upgrade the database file");
    migrate->add_flag("--check", *migrate_check,
                      "Only list the migrations a run would apply; exit 1 when there are any");
    migrate->footer(help_footer(
        {"harbrook migrate", "harbrook --db shop.db migrate", "harbrook migrate --check"},
        Reads::nothing));
    on_chosen(*migrate, action, [migrate_check](const Context& c) {
        return *migrate_check ? run_migrate_check(c) : run_migrate(c);
    });
}

void add_info(CLI::App& app, Action& action) {
    // Shared for the same reason as the flag in add_migrate, and read only when the command runs.
    auto info_json = std::make_shared<bool>(false);
    auto* info = app.add_subcommand(
        "info",
        "The schema history, each migration checked against this build (exit 1 when one "
        "differs or is unknown)");
    add_json_flag(*info, *info_json);
    info->footer(
        help_footer({"harbrook info", "harbrook --db shop.db info --json"}, Reads::nothing));
    on_chosen(*info, action,
              [info_json](const Context& c) { return run_info(c, output_form(*info_json)); });
}

}  // namespace harbrook::cli
