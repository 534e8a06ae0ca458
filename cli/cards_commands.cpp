// The commands over the cards (Shopify orders): `cards list`, one line
// each, and `cards show`, one card whole. Both only look.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "cli/database.hpp"
#include "cli/output.hpp"
#include "cli/table.hpp"

namespace harbrook::cli {

using db::sqlite::CardListRow;
using db::sqlite::CardRow;
using nlohmann::json;

// Lists the cards without loading them as a whole: JSON needs one visit over the store, the table
// two. With no cards, the JSON list is still finished and the table is its header line alone.
CommandResult run_cards_list(const Context& context, OutputForm form) {
    auto store = open_database_read_only(context);
    if (!store)
        return std::unexpected(std::move(store.error()));

    // Each card is written as it is read, so memory stays flat however many
    // cards the file holds.
    if (form == OutputForm::json) {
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
        // Reached only when the visit succeeded; a failed one returns its error above and leaves
        // the list unfinished.
        list.finish();
        return ExitStatus::done;
    }
    // Both table passes build their cells here, so the widths measured belong to the very text
    // printed. The order must match the headings below.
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
    // Only the layout is kept from this pass, not the rows, which is why the cards are visited
    // again to be printed.
    auto measured =
        store->visit_card_list([&](const CardListRow& card) { layout.measure(cells(card)); });
    if (!measured)
        return std::unexpected(store_failure(context, measured.error()));
    // Comes after every row is measured and before the header is written, since header and rows
    // must share the same widths. Without a width to fit, the measured ones stand.
    if (auto width = table_width(context))
        layout.fit(*width);
    write_out(context.out, layout.header_line());
    auto written = store->visit_card_list(
        [&](const CardListRow& card) { write_out(context.out, layout.line(cells(card))); });
    if (!written)
        return std::unexpected(store_failure(context, written.error()));
    return ExitStatus::done;
}

// Gathers one card from two reads, the card itself and then its units, and finishes both before
// printing, so a failed read leaves no half-written card on the output.
CommandResult run_cards_show(const Context& context, const std::string& card_id, OutputForm form) {
    auto store = open_database_read_only(context);
    if (!store)
        return std::unexpected(std::move(store.error()));
    // The result has two layers: the outer one fails when the store does, the inner one is empty
    // when no card has this id. Each is checked on its own below, and `**card` is valid only after
    // both checks.
    auto card = store->call(&db::sqlite::Records::load_card, card_id);
    if (!card)
        return std::unexpected(store_failure(context, card.error()));
    if (!*card) {
        // An unknown id is a failure, not an empty result: the message quotes the id and names the
        // database file, and the kind gives exit status 1.
        return std::unexpected(CliError{
            CliErrorKind::database,
            fmt::format("no card {:?} in {}", card_id, db::sqlite::utf8_path(context.database))});
    }
    auto units = store->read_units_by_card(card_id);
    if (!units)
        return std::unexpected(store_failure(context, units.error()));
    // Sorted once, before the form is chosen, so JSON and table list the units in the same order.
    std::ranges::sort(*units, {}, &db::sqlite::SerialUnitRow::serial_id);
    // A reference into `card`, which lives until the function returns, so nothing is copied.
    const CardRow& row = **card;

    if (form == OutputForm::json) {
        // Starts as an explicit array because a default json value is null: a card without notes
        // must print [] and not null.
        json notes = json::array();
        for (const auto& note : row.notes) {
            notes.push_back({{"note_date", note.note_date},
                             {"content", note.content},
                             {"author", or_null(note.author)}});
        }
        // An empty array for the same reason, so a card without units still has a list under
        // "units".
        json unit_list = json::array();
        for (const auto& unit : *units) {
            unit_list.push_back({{"serial_id", unit.serial_id},
                                 {"product_id", unit.product_id},
                                 {"state", unit.state},
                                 {"assigned_at", or_null(unit.assigned_at)},
                                 {"github_issue_number", or_null(unit.github_issue_number)}});
        }
        print_json(context, json{{"card_id", row.card_id},
                                 {"shopify_order_name", or_null(row.shopify_order_name)},
                                 {"recipient_id", or_null(row.recipient_id)},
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
    // The date follows in brackets only when there is one: a status "sent" dated 2024-05-01 prints
    // as "sent (2024-05-01)", and without a date as "sent".
    fmt::print(context.out, "status     {}{}\n", or_dash(row.shipment_status),
               row.shipment_status_date ? fmt::format(" ({})", *row.shipment_status_date) : "");
    fmt::print(context.out, "issue      {}\n", or_dash(row.github_issue_number));
    fmt::print(context.out, "\nproducts\n");
    for (const auto& name : row.product_names)
        fmt::print(context.out, "  {}\n", name);
    fmt::print(context.out, "\nunits\n");
    // A card without units keeps the "units" heading but gets no table, so no column titles stand
    // over nothing.
    if (!units->empty()) {
        Table table{{"SERIAL", "PRODUCT", "STATE", "ISSUE"}, {}};
        for (const auto& unit : *units) {
            table.rows.push_back(
                {unit.serial_id, unit.product_id, unit.state, or_dash(unit.github_issue_number)});
        }
        fmt::print(context.out, "{}", format_table(table, table_width(context)));
    }
    fmt::print(context.out, "\nnotes (newest first)\n");
    // Prints the notes in the order load_card gave them; nothing here sorts them, so the heading
    // relies on that order.
    for (const auto& note : row.notes) {
        fmt::print(context.out, "  {}  {}{}\n", note.note_date, note.content,
                   note.author ? fmt::format(" ({})", *note.author) : "");
    }
    return ExitStatus::done;
}

// Registers `cards` and its subcommands. Nothing is read at this point; the closures given to
// on_chosen do the work later, when run calls the chosen one.
void add_cards(CLI::App& app, Action& action) {
    // Each subcommand has its own JSON flag, so the two options never write to the same variable.
    struct Options {
        bool list_json = false;
        bool show_json = false;
        std::string card_id;
    };
    // CLI11 keeps references to these fields and fills them during the parse, after this function
    // has returned. The closures share ownership, which keeps the fields alive until the command
    // has run.
    auto options = std::make_shared<Options>();
    auto* cards = app.add_subcommand("cards", "Cards (Shopify orders)");
    // `harbrook cards` alone is therefore a usage error.
    cards->require_subcommand(1);
    auto* cards_list = cards->add_subcommand("list", "Every card, one line each");
    add_json_flag(*cards_list, options->list_json);
    cards_list->footer(
        help_footer({"harbrook cards list", "harbrook --db shop.db cards list --json > cards.json"},
                    Reads::nothing));
    // The flag is read inside the closure because it has no parsed value yet when the closure is
    // made.
    on_chosen(*cards_list, action, [options](const Context& c) {
        return run_cards_list(c, output_form(options->list_json));
    });
    auto* cards_show = cards->add_subcommand(
        "show", "One card: product names, notes (newest first), units, issue number");
    cards_show->add_option("ID", options->card_id, "The card id")->required();
    add_json_flag(*cards_show, options->show_json);
    cards_show->footer(help_footer({"harbrook cards show 'gid://shopify/Order/5001'",
                                    "harbrook --db shop.db cards show C-1 --json"},
                                   Reads::nothing));
    on_chosen(*cards_show, action, [options](const Context& c) {
        return run_cards_show(c, options->card_id, output_form(options->show_json));
    });
    // Adds to the same `cards` command, so what it registers also counts towards the one
    // subcommand required above.
    add_card_writes(*cards, action);
}

}  // namespace harbrook::cli
