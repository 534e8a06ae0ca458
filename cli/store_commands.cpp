// The commands that read or keep the database file: migrate, info, status,
// queue, cards, backup, check.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "cli/commands.hpp"
#include "cli/database.hpp"
#include "cli/interrupt.hpp"
#include "cli/migration_words.hpp"
#include "cli/output.hpp"
#include "cli/table.hpp"

namespace harbrook::cli {
namespace {

using db::sqlite::CardListRow;
using db::sqlite::CardRow;
using db::sqlite::ChecksumState;
using db::sqlite::SchemaHistoryEntry;
using db::sqlite::SqliteStore;
using nlohmann::json;

// Whether `target` names the database or one of the files SQLite keeps
// beside it, judged by the file (the folder and the file it names), not by
// the spelling: "dir/../db-wal" names the same file as "db-wal". Gives which.
std::optional<std::string> database_file_named(const std::filesystem::path& database,
                                               const std::filesystem::path& target) {
    namespace fs = std::filesystem;
    std::error_code error;
    // A bare name such as "copy.db" has an empty parent path; making it absolute first gives the
    // current folder, which can then be compared.
    const fs::path target_folder = fs::absolute(target, error).parent_path();
    const fs::path database_folder = fs::absolute(database, error).parent_path();
    // The folders are compared as the file system resolves them, so a symbolic link or a ".." in
    // the path still matches. A different folder, or one that can't be examined, means the target
    // is none of the database's files.
    if (error || !fs::equivalent(target_folder, database_folder, error) || error)
        return std::nullopt;
    const fs::path name = target.filename();
    // For "shop.db" the names tried are "shop.db", "shop.db-wal", "shop.db-shm" and
    // "shop.db-journal". The companions count even while they don't exist: SQLite would take a
    // backup left under such a name for its own file.
    for (const auto& [suffix, which] :
         {std::pair<std::string_view, std::string_view>{"", "the database itself"},
          {"-wal", "the database's write-ahead log"},
          {"-shm", "the database's shared-memory index"},
          {"-journal", "the database's rollback journal"}}) {
        fs::path companion = database.filename();
        // `+=` joins the suffix straight onto the name; `/=` would make it a path below the
        // database file.
        companion += suffix;
        const fs::path beside = database_folder / companion;
        // Equal names settle it without touching the disk, which covers a companion not there yet.
        // The second test needs an existing file and catches another name for the same one, such
        // as a hard link or different letter case on a file system that ignores case.
        if (name == companion ||
            (fs::exists(beside, error) && fs::equivalent(beside, target_folder / name, error)))
            return std::string(which);
    }
    return std::nullopt;
}

}  // namespace

CommandResult run_migrate(const Context& context) {
    auto migrated = migrate_database(context);
    if (!migrated)
        return std::unexpected(std::move(migrated.error()));
    // Creation is reported on its own line, ahead of the migrations applied to the new file.
    if (migrated->created)
        fmt::print(context.out, "created {}\n", db::sqlite::utf8_path(context.database));
    // The file is current only when neither list had anything to apply; looking at the core's list
    // alone would hide a product migration that was just applied.
    if (migrated->applied.empty() && migrated->applied_app.empty()) {
        fmt::print(context.out, "{} is current\n", db::sqlite::utf8_path(context.database));
        return ExitStatus::done;
    }
    for (const auto& migration : migrated->applied)
        fmt::print(context.out, "applied {}\n", migration_label(migration));
    // The word "product" tells these lines from the core's, since each list has its own versions.
    for (const auto& migration : migrated->applied_app)
        fmt::print(context.out, "applied product {}\n", migration_label(migration));
    return ExitStatus::done;
}

// Prints what `migrate` would apply and applies nothing. The exit status carries the answer for
// scripts: done when both lists are current, failed when at least one migration is pending, and an
// error when the pending ones can't be told.
CommandResult run_migrate_check(const Context& context) {
    auto lists = read_schema_of_file(context);
    if (!lists)
        return std::unexpected(std::move(lists.error()));
    bool any = false;
    for (const auto& listed : *lists) {
        // `pending` holds either the migrations or the reason they can't be worked out. The first
        // list with such a reason ends the command with it, so that the file is never called
        // current on half an answer.
        if (!listed.pending)
            return std::unexpected(listed.pending.error());
        const std::string_view name = listed.list == db::sqlite::SchemaList::app ? "product " : "";
        for (const auto& migration : *listed.pending)
            fmt::print(context.out, "pending {}{}\n", name, migration_label(migration));
        // Once set, this stays set: 2 pending in one list and none in the next still end in the
        // failed status.
        any = any || !listed.pending->empty();
    }
    if (!any) {
        fmt::print(context.out, "{} is current\n", db::sqlite::utf8_path(context.database));
        return ExitStatus::done;
    }
    return ExitStatus::failed;
}

// Both ordered lists: the core's migrations, then the app's own, each
// against this build's list, with what `migrate` would still apply as rows
// "pending". JSON: one array, each entry naming its list.
CommandResult run_info(const Context& context, OutputForm form) {
    using db::sqlite::SchemaList;
    struct Listed {
        SchemaList list;
        std::string_view name;
        std::vector<SchemaHistoryEntry> entries;
        // None when the history is one `migrate` refuses (its rows say why).
        std::vector<db::sqlite::MigrationRecord> pending;
    };
    // The histories are read through the same call as in run_migrate_check, but here a history
    // that `migrate` refuses doesn't end the command; its rows are still shown.
    auto schema = read_schema_of_file(context);
    if (!schema)
        return std::unexpected(std::move(schema.error()));
    std::vector<Listed> lists;
    for (auto& found : *schema) {
        Listed listed{found.list,
                      found.list == SchemaList::app ? "product" : "core",
                      db::sqlite::compare_with_embedded(found.history, found.list),
                      {}};
        // Only a usable answer is moved in. On an error the list stays empty and the error itself
        // is dropped, because the checksum column of the entries tells the story.
        if (found.pending)
            listed.pending = std::move(*found.pending);
        lists.push_back(std::move(listed));
    }

    if (form == OutputForm::json) {
        json document = json::array();
        for (const Listed& listed : lists) {
            // Within each list the recorded migrations come first and the pending ones after them,
            // as in the text tables.
            for (const auto& entry : listed.entries) {
                document.push_back({{"list", listed.name},
                                    {"version", entry.row.version},
                                    {"name", entry.row.name},
                                    {"applied_on", or_null(entry.row.applied_on)},
                                    {"checksum_state", to_string(entry.state)}});
            }
            for (const auto& migration : listed.pending) {
                // A pending row has the same five fields as a recorded one, with a null date, so a
                // reader can treat all entries alike and tell them apart by "checksum_state".
                document.push_back({{"list", listed.name},
                                    {"version", migration.version},
                                    {"name", migration.name},
                                    {"applied_on", nullptr},
                                    {"checksum_state", "pending"}});
            }
        }
        print_json(context, document);
    } else {
        std::size_t pending = 0;
        for (const Listed& listed : lists) {
            // Only the app's table gets a title, with the name of its history table; the core's
            // stands without one.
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
        // The hint adds up both lists, so 1 core and 2 product migrations give 3. It belongs to
        // the text form alone, which leaves the JSON output a single document.
        if (pending != 0) {
            fmt::print(context.out,
                       "{} migrations pending (take a copy with harbrook backup, then run "
                       "harbrook migrate)\n",
                       pending);
        }
    }
    // Only recorded rows decide the exit status: one that doesn't match this build's list gives
    // failed. Pending migrations alone still give done, unlike in run_migrate_check, and so does
    // an empty history, since all_of holds for an empty range.
    const bool all_match = std::ranges::all_of(lists, [](const Listed& listed) {
        return std::ranges::all_of(listed.entries, [](const auto& entry) {
            return entry.state == ChecksumState::matches;
        });
    });
    return all_match ? ExitStatus::done : ExitStatus::failed;
}

CommandResult run_cards_list(const Context& context, OutputForm form) {
    auto store = open_database_read_only(context);
    if (!store)
        return std::unexpected(std::move(store.error()));

    // Each card is written as it is read, so memory stays flat however many
    // cards the file holds.
    if (form == OutputForm::json) {
        // The writer takes one card at a time from the visit. `finish` is reached only after the
        // whole visit succeeded; a read that fails halfway returns its error before it, with
        // earlier cards already handed over.
        JsonListWriter list(context, "cards");
        auto listed = store->visit_card_list([&](const CardListRow& card) {
            list.add({{"card_id", card.card_id},
                      {"shopify_order_name", or_null(card.shopify_order_name)},
                      {"recipient_name", or_null(card.recipient_name)},
                      {"shipment_status", or_null(card.shipment_status)},
                      {"github_issue_number", or_null(card.github_issue_number)},
                      {"product_count", card.product_count},
                      {"note_count", card.note_count}});
        });
        if (!listed)
            return std::unexpected(store_failure(context, listed.error()));
        list.finish();
        return ExitStatus::done;
    }
    // Both passes build their cells here, so the text measured is formed the same way as the text
    // written. The order must follow the layout's headings below; a column added to one needs its
    // place in the other.
    auto cells = [](const CardListRow& card) {
        return std::array{card.card_id,
                          or_dash(card.shopify_order_name),
                          or_dash(card.recipient_name),
                          or_dash(card.shipment_status),
                          or_dash(card.github_issue_number),
                          std::to_string(card.product_count),
                          std::to_string(card.note_count)};
    };
    // One pass measures the columns, a second writes the lines.
    TableLayout layout({"CARD", "ORDER", "RECIPIENT", "STATUS", "ISSUE", "PRODUCTS", "NOTES"});
    // Nothing is printed during this pass, so a read that fails here leaves no half table behind.
    auto measured =
        store->visit_card_list([&](const CardListRow& card) { layout.measure(cells(card)); });
    if (!measured)
        return std::unexpected(store_failure(context, measured.error()));
    // The widths must be final before the header is written, because the header and every line
    // share them. Without a known table width the columns keep their measured sizes.
    if (auto width = table_width(context))
        layout.fit(*width);
    write_out(context.out, layout.header_line());
    auto written = store->visit_card_list(
        [&](const CardListRow& card) { write_out(context.out, layout.line(cells(card))); });
    if (!written)
        return std::unexpected(store_failure(context, written.error()));
    return ExitStatus::done;
}

CommandResult run_cards_show(const Context& context, const std::string& card_id, OutputForm form) {
    auto store = open_database_read_only(context);
    if (!store)
        return std::unexpected(std::move(store.error()));
    // The result has two layers: the outer one fails when the read fails, the inner one is empty
    // when no card has this id. Both must be tested before `**card` is used below.
    auto card = store->call(&db::sqlite::Records::load_card, card_id);
    if (!card)
        return std::unexpected(store_failure(context, card.error()));
    if (!*card) {
        // `{:?}` prints the id quoted and escaped, so a stray space or control character in what
        // was typed can be seen.
        return std::unexpected(CliError{
            CliErrorKind::database,
            fmt::format("no card {:?} in {}", card_id, db::sqlite::utf8_path(context.database))});
    }
    auto units = store->read_units_by_card(card_id);
    if (!units)
        return std::unexpected(store_failure(context, units.error()));
    // Sorting here makes both forms list the units in the same order whatever order the read gave.
    // The ids compare as text, so "A10" comes before "A9".
    std::ranges::sort(*units, {}, &db::sqlite::SerialUnitRow::serial_id);
    // This is a reference into `card`, not a copy, so `card` must stay untouched while `row` is in
    // use.
    const CardRow& row = **card;

    if (form == OutputForm::json) {
        json notes = json::array();
        for (const auto& note : row.notes) {
            notes.push_back({{"note_date", note.note_date},
                             {"content", note.content},
                             {"author", or_null(note.author)}});
        }
        json unit_list = json::array();
        for (const auto& unit : *units) {
            unit_list.push_back({{"serial_id", unit.serial_id},
                                 {"product_id", unit.product_id},
                                 {"state", unit.state},
                                 {"assigned_at", or_null(unit.assigned_at)},
                                 {"github_issue_number", or_null(unit.github_issue_number)}});
        }
        // JSON carries more than the text form: the email, and for each unit the time it was
        // assigned, appear only here.
        print_json(context, json{{"card_id", row.card_id},
                                 {"shopify_order_name", or_null(row.shopify_order_name)},
                                 {"recipient_name", or_null(row.recipient_name)},
                                 {"email", or_null(row.email)},
                                 {"shipment_status", or_null(row.shipment_status)},
                                 {"shipment_status_date", or_null(row.shipment_status_date)},
                                 {"github_issue_number", or_null(row.github_issue_number)},
                                 {"product_names", row.product_names},
                                 {"notes", notes},
                                 {"units", unit_list}});
        return ExitStatus::done;
    }
    fmt::print(context.out, "card       {}\n", row.card_id);
    fmt::print(context.out, "order      {}\n", or_dash(row.shopify_order_name));
    fmt::print(context.out, "recipient  {}\n", or_dash(row.recipient_name));
    // The date is added in brackets only when there is one; otherwise the line ends after the
    // status, or after "-" when that is missing too.
    fmt::print(context.out, "status     {}{}\n", or_dash(row.shipment_status),
               row.shipment_status_date ? fmt::format(" ({})", *row.shipment_status_date) : "");
    fmt::print(context.out, "issue      {}\n", or_dash(row.github_issue_number));
    fmt::print(context.out, "\nproducts\n");
    for (const auto& name : row.product_names)
        fmt::print(context.out, "  {}\n", name);
    fmt::print(context.out, "\nunits\n");
    // The "units" title is printed in any case, but a card without units gets no table, so no
    // column headings stand over nothing.
    if (!units->empty()) {
        Table table{{"SERIAL", "PRODUCT", "STATE", "ISSUE"}, {}};
        for (const auto& unit : *units) {
            table.rows.push_back(
                {unit.serial_id, unit.product_id, unit.state, or_dash(unit.github_issue_number)});
        }
        fmt::print(context.out, "{}", format_table(table, table_width(context)));
    }
    // The notes are printed in the order load_card gave them and are not sorted here, so the words
    // "newest first" hold only as long as that read keeps this order.
    fmt::print(context.out, "\nnotes (newest first)\n");
    for (const auto& note : row.notes) {
        fmt::print(context.out, "  {}  {}{}\n", note.note_date, note.content,
                   note.author ? fmt::format(" ({})", *note.author) : "");
    }
    return ExitStatus::done;
}

CommandResult run_backup(const Context& context, const std::filesystem::path& target) {
    const std::string shown = db::sqlite::utf8_path(target);
    // This test comes before the one for an existing file for two reasons: its message says which
    // database file was named, and it also refuses a companion name that no file has yet.
    if (auto which = database_file_named(context.database, target)) {
        return std::unexpected(
            CliError{CliErrorKind::file,
                     fmt::format("backup target {} is {}; choose a new file", shown, *which)});
    }
    std::error_code error;
    // symlink_status looks at the link itself, so a symbolic link whose target is gone still
    // counts as existing. A plain `exists` would follow it and report nothing there.
    if (std::filesystem::exists(std::filesystem::symlink_status(target, error))) {
        return std::unexpected(CliError{
            CliErrorKind::file, fmt::format("backup target {} exists; choose a new file", shown)});
    }
    // A copy is wanted before migrating, as run_info advises, so a file whose schema this build
    // would still have to change must open here too.
    auto store = open_database_any_schema(context);
    if (!store)
        return std::unexpected(std::move(store.error()));
    // Ctrl-C stops the copy between two steps; the partial copy is removed.
    const InterruptScope interrupt;
    // The copy gets the address of the interrupt flag, so `interrupt` has to stay in scope until
    // the call returns.
    if (auto copied = store->backup_to(target, &interrupt.flag()); !copied) {
        // A copy stopped by Ctrl-C also comes back as an error, so the interruption is asked about
        // first; otherwise it would be reported as a failure to write the file. When the copy
        // finished in spite of a late Ctrl-C, this branch isn't reached and the backup counts as
        // done.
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
    // The integrity check doesn't depend on the tables this build expects, so a file with an older
    // schema can be checked without migrating it first.
    auto store = open_database_any_schema(context);
    if (!store)
        return std::unexpected(std::move(store.error()));
    // Two outcomes are kept apart: an error means the check could not be run, while a list of
    // problems means that it ran and found damage.
    auto problems = store->check_integrity();
    if (!problems)
        return std::unexpected(store_failure(context, problems.error()));
    if (problems->empty()) {
        fmt::print(context.out, "ok: no integrity problems in {}\n",
                   db::sqlite::utf8_path(context.database));
        return ExitStatus::done;
    }
    // Problems are the command's result, so they go to standard output, one to a line, and the
    // failed status tells a script about them without reading the text.
    for (const auto& problem : *problems)
        fmt::print(context.out, "{}\n", problem);
    return ExitStatus::failed;
}

}  // namespace harbrook::cli
