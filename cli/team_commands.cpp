// The commands that write the team's records, each a thin adapter over one
// action (service/work/team_actions.hpp): `units add|assign|unassign|state`,
// `cards note|link`, `recipients list|show|add|edit`. A refused action is
// one line on standard error and exit status 1; nothing was written.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "cli/database.hpp"
#include "cli/output.hpp"
#include "cli/table.hpp"
#include "service/work/team_actions.hpp"

namespace harbrook::cli {
namespace {

using db::sqlite::RecipientRow;
using db::sqlite::SerialUnitRow;
using nlohmann::json;
using work::ActionError;

// Only a store failure is reported as a database error; every other kind means that the action
// itself said no, and its message is passed on unchanged.
CliError action_failure(const ActionError& error) {
    return CliError{
        error.kind == work::ActionErrorKind::store ? CliErrorKind::database : CliErrorKind::refused,
        error.message};
}

// Absent values are written as null and not left out, so a script finds the same keys for each
// unit.
json unit_json(const SerialUnitRow& unit) {
    return {{"serial_id", unit.serial_id},
            {"product_id", unit.product_id},
            {"state", unit.state},
            {"assigned_card_id", or_null(unit.assigned_card_id)},
            {"assigned_at", or_null(unit.assigned_at)}};
}

// Shared by list, show, add and edit, so all four give the same shape. The version is included
// because a later edit has to name it.
json recipient_json(const RecipientRow& row) {
    return {{"recipient_id", row.recipient_id},
            {"name", or_null(row.name)},
            {"discord_username", or_null(row.discord_username)},
            {"discord_user_id", or_null(row.discord_user_id)},
            {"shopify_customer_id", or_null(row.shopify_customer_id)},
            {"purpose", or_null(row.purpose)},
            {"version", row.version}};
}

// Runs `act` on the writable store and writes its result: `to_json` for
// --json, else `line` (one line).
template <class Act, class ToJson, class Line>
CommandResult written(const Context& context, OutputForm form, Act&& act, ToJson&& to_json,
                      Line&& line) {
    // Opens for writing in either output form; the commands that only read open the database
    // themselves, read-only.
    auto store = open_database(context);
    if (!store)
        return std::unexpected(std::move(store.error()));
    // Output starts only after the action has succeeded, so a refusal leaves standard output
    // empty.
    auto result = act(*store);
    if (!result)
        return std::unexpected(action_failure(result.error()));
    // The line functions passed in end their text with a newline themselves.
    if (form == OutputForm::json)
        print_json(context, to_json(*result));
    else
        write_out(context.out, line(*result));
    return ExitStatus::done;
}

// Gives "SN-1 (P-1) Available", or "SN-1 (P-1) Assigned on C-1" when the unit has a card.
std::string unit_line(const SerialUnitRow& unit) {
    return fmt::format("{} ({}) {}{}\n", unit.serial_id, unit.product_id, unit.state,
                       unit.assigned_card_id ? " on " + *unit.assigned_card_id : "");
}

// `-` alone: the lines of standard input, blank ones skipped, ends trimmed.
std::vector<std::string> from_stdin_if_dash(const std::vector<std::string>& given) {
    // A dash among other arguments is not special: it stays in the list as it was typed.
    if (given.size() != 1 || given[0] != "-")
        return given;
    std::vector<std::string> lines;
    for (std::string line; std::getline(std::cin, line);) {
        // The carriage return is in the set so that a file with Windows line ends yields the bare
        // serials.
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos)
            continue;
        const auto last = line.find_last_not_of(" \t\r");
        // Both positions are inclusive, hence the + 1: for "  SN-1" followed by a carriage return
        // they are 2 and 5, so 4 characters are kept.
        lines.push_back(line.substr(first, last - first + 1));
    }
    return lines;
}

// Unlike the line reader above, it keeps everything, blank lines and the final newline included.
std::string whole_stdin() {
    return std::string(std::istreambuf_iterator<char>(std::cin), {});
}

// An empty product means that --product was not given, and the pick then carries the serial alone.
work::UnitPick pick_of(const std::string& serial, const std::string& product) {
    return {serial, product.empty() ? std::nullopt : std::optional<std::string>(product)};
}

}  // namespace

// The four subcommands share one Options object. Exactly one of them must be chosen per run, so a
// field such as `serial` or `product` is filled by that one alone. The callbacks hold the
// shared_ptr, as parsing happens after this function has returned.
void add_units(CLI::App& app, Action& action) {
    struct Options {
        bool json = false;
        std::string product;
        std::string serial;
        std::string card;
        std::string state;
        std::vector<std::string> serials;
    };
    auto o = std::make_shared<Options>();
    auto* units = app.add_subcommand("units", "Serialized units: add, assign, unassign, state");
    units->require_subcommand(1);

    auto* add = units->add_subcommand("add", "Add units of a product, all or none");
    add->add_option("PRODUCT", o->product, "The product id")->required();
    add->add_option("SERIAL", o->serials, "Serials, or - to read one per line from stdin")
        ->required();
    add_json_flag(*add, o->json);
    add->footer(
        help_footer({"harbrook units add P-1 SN-1 SN-2", "harbrook units add P-1 - < serials.txt"},
                    Reads::nothing));
    on_chosen(*add, action, [o](const Context& c) {
        // Standard input is read to its end before the database is opened, so a slow or typed list
        // doesn't hold the store open.
        const auto serials = from_stdin_if_dash(o->serials);
        // The lambdas may borrow locals such as `serials` because written() runs them before it
        // returns.
        return written(
            c, output_form(o->json),
            [&](auto& store) { return work::add_units(store, o->product, serials); },
            [](const auto& added) {
                // Starts as an array so that an empty result prints [] and not null.
                json list = json::array();
                for (const auto& unit : added)
                    list.push_back(unit_json(unit));
                return list;
            },
            [&](const auto& added) {
                return fmt::format("added {} units of {}\n", added.size(), o->product);
            });
    });

    auto* assign = units->add_subcommand("assign", "Assign an Available unit to a card");
    assign->add_option("SERIAL", o->serial, "The unit's serial")->required();
    assign->add_option("CARD", o->card, "The card id")->required();
    assign->add_option("--product", o->product, "The unit's product, when the serial is ambiguous");
    add_json_flag(*assign, o->json);
    assign->footer(
        help_footer({"harbrook units assign SN-1 'gid://shopify/Order/5001'"}, Reads::nothing));
    on_chosen(*assign, action, [o](const Context& c) {
        return written(
            c, output_form(o->json),
            [&](auto& store) {
                // The clock is read when the action runs, so the time passed on doesn't include
                // opening the database.
                return work::assign_unit(store, pick_of(o->serial, o->product), o->card,
                                         work::Clock::now());
            },
            unit_json, unit_line);
    });

    auto* unassign = units->add_subcommand("unassign", "Put a held unit back to Available");
    unassign->add_option("SERIAL", o->serial, "The unit's serial")->required();
    unassign->add_option("--product", o->product,
                         "The unit's product, when the serial is ambiguous");
    add_json_flag(*unassign, o->json);
    unassign->footer(help_footer({"harbrook units unassign SN-1"}, Reads::nothing));
    on_chosen(*unassign, action, [o](const Context& c) {
        // Takes no card: the unit is picked by its serial, and by product when one is given.
        return written(
            c, output_form(o->json),
            [&](auto& store) { return work::unassign_unit(store, pick_of(o->serial, o->product)); },
            unit_json, unit_line);
    });

    auto* state = units->add_subcommand("state", "Set a unit's state");
    state->add_option("SERIAL", o->serial, "The unit's serial")->required();
    state
        ->add_option("STATE", o->state,
                     "Available, Return Created or Return Underway (Assigned: units assign)")
        ->required();
    state->add_option("--product", o->product, "The unit's product, when the serial is ambiguous");
    add_json_flag(*state, o->json);
    state->footer(help_footer({"harbrook units state SN-1 'Return Created'"}, Reads::nothing));
    on_chosen(
        *state, action,
        [o] {
            // Checked ahead of the action, so a misspelt state is a usage failure and not a
            // refused action.
            if (!work::unit_state_from(o->state))
                throw UsageFailure(fmt::format("unknown unit state {:?}", o->state));
        },
        [o](const Context& c) {
            return written(
                c, output_form(o->json),
                [&](auto& store) {
                    // Parses the same text a second time; the dereference relies on the check
                    // above having accepted it.
                    return work::set_unit_state(store, pick_of(o->serial, o->product),
                                                *work::unit_state_from(o->state));
                },
                unit_json, unit_line);
        });
}

// Adds `note` and `link` to a `cards` command that the caller has already made, unlike the other
// two functions here, which create their own group.
void add_card_writes(CLI::App& cards, Action& action) {
    struct Options {
        bool json = false;
        std::string card;
        std::string text;
        std::string author;
        std::string recipient;
        // Empty means that no version was named, which `link` treats differently from any number.
        std::optional<std::int64_t> version;
    };
    auto o = std::make_shared<Options>();
    auto* note = cards.add_subcommand("note", "Add a note to a card (posted once as a comment)");
    note->add_option("CARD", o->card, "The card id")->required();
    note->add_option("TEXT", o->text, "The note, or - to read it from stdin")->required();
    note->add_option("--author", o->author, "Who writes the note (a GitHub login)")->required();
    add_json_flag(*note, o->json);
    note->footer(
        help_footer({"harbrook cards note C-1 'Packed twice' --author ana"}, Reads::nothing));
    on_chosen(*note, action, [o](const Context& c) {
        // A lone dash takes the whole of standard input, read before the database is opened. The
        // text goes to the action untrimmed, so a final newline from a pipe is part of it.
        const std::string text = o->text == "-" ? whole_stdin() : o->text;
        return written(
            c, output_form(o->json),
            [&](auto& store) {
                return work::add_note(store, o->card, text, o->author, work::Clock::now());
            },
            [&](const auto& n) {
                // The date, content and author come from the stored note as the action returned
                // it; only the card id is repeated from the command line.
                return json{{"card_id", o->card},
                            {"note_date", n.note_date},
                            {"content", n.content},
                            {"author", or_null(n.author)}};
            },
            [&](const auto& n) {
                return fmt::format("noted on {} at {}\n", o->card, n.note_date);
            });
    });

    auto* link = cards.add_subcommand("link", "Link a card to its recipient");
    link->add_option("CARD", o->card, "The card id")->required();
    link->add_option("RECIPIENT", o->recipient, "The recipient id")->required();
    link->add_option("--version", o->version,
                     "The card's version the link is meant for (default: the current one)");
    add_json_flag(*link, o->json);
    link->footer(help_footer(
        {"harbrook cards link C-1 3f2b...", "harbrook cards link C-1 3f2b... --version 4"},
        Reads::nothing));
    on_chosen(*link, action, [o](const Context& c) {
        return written(
            c, output_form(o->json),
            [&](auto& store) -> std::expected<std::int64_t, ActionError> {
                // A version given by the user is passed on without a lookup, so the link is tied
                // to the card they had seen. With --version 4 the action gets 4; without it, a
                // card whose stamp says 7 gives 7.
                auto version = o->version;
                if (!version) {
                    auto stamp = store.call(&db::sqlite::Records::read_card_stamp, o->card);
                    // The result has two layers: the outer one tells whether the read worked, the
                    // inner one whether the card has a stamp.
                    if (!stamp)
                        return std::unexpected(ActionError(stamp.error()));
                    // A card without a stamp counts as version 1.
                    version = *stamp ? (*stamp)->version : 1;
                }
                return work::link_recipient(store, o->card, o->recipient, *version);
            },
            [&](std::int64_t v) {
                // `v` is the version the action returned, not the one the link was asked for.
                return json{{"card_id", o->card}, {"recipient_id", o->recipient}, {"version", v}};
            },
            [&](std::int64_t v) {
                return fmt::format("linked {} to {} (version {})\n", o->card, o->recipient, v);
            });
    });
}

// Declares the four recipient commands over one shared Options object. `list` and `show` open the
// database read-only and print for themselves; `add` and `edit` go through written() with the row
// that row_of builds.
void add_recipients(CLI::App& app, Action& action) {
    struct Options {
        bool json = false;
        std::string id;
        std::string search;
        // Only `edit` has an option for this, so `add` sends a row with version 0 and an empty id.
        std::int64_t version = 0;
        // Optional so that a field left out (no value) stays distinct from one given as '' (an
        // empty string).
        std::optional<std::string> name, discord_username, discord_user_id, customer, purpose;
    };
    auto o = std::make_shared<Options>();
    auto* recipients = app.add_subcommand("recipients", "Recipients: list, show, add, edit");
    recipients->require_subcommand(1);
    // Declares the options that `add` and `edit` have in common, --json included; neither may add
    // that flag again, since CLI11 refuses a duplicate option name.
    auto fields = [o](CLI::App& command) {
        command.add_option("--name", o->name, "The recipient's name");
        command.add_option("--discord", o->discord_username, "Discord username");
        command.add_option("--discord-id", o->discord_user_id, "Discord user id");
        command.add_option("--customer", o->customer, "Shopify customer id");
        // The row carries the difference the help text describes: no value when the option is left
        // out, an empty string for ''.
        command.add_option("--purpose", o->purpose,
                           "The project's Purpose option, by name (kept when not given; '' "
                           "clears it)");
        add_json_flag(command, o->json);
    };

    auto* list =
        recipients->add_subcommand("list", "Recipients by name, or those matching --search");
    list->add_option("--search", o->search, "Part of a name, Discord username or customer id");
    add_json_flag(*list, o->json);
    list->footer(
        help_footer({"harbrook recipients list", "harbrook recipients list --search ada --json"},
                    Reads::nothing));
    // The return type is spelled out because the branches return different types, an unexpected
    // error and an exit status.
    on_chosen(*list, action, [o](const Context& c) -> CommandResult {
        auto store = open_database_read_only(c);
        if (!store)
            return std::unexpected(std::move(store.error()));
        std::vector<RecipientRow> rows;
        if (!o->search.empty()) {
            // A search is a single call, without the paging loop of the full list below.
            auto found =
                store->call(&db::sqlite::Records::search_recipients, o->search, std::int64_t{1000});
            if (!found)
                return std::unexpected(store_failure(c, found.error()));
            rows = std::move(*found);
        } else {
            // The last row of the previous page, from which the next one continues; it is empty
            // for the first call, which starts the list.
            std::optional<RecipientRow> after;
            for (bool more = true; more;) {
                auto page =
                    store->call(&db::sqlite::Records::list_recipients, std::int64_t{500}, after);
                if (!page)
                    return std::unexpected(store_failure(c, page.error()));
                // An empty page ends the loop even if it claims that more follows: `after` would
                // not move, and the same call would repeat forever.
                more = page->more && !page->rows.empty();
                // back() on an empty vector is undefined, hence the test.
                if (!page->rows.empty())
                    after = page->rows.back();
                rows.insert(rows.end(), page->rows.begin(), page->rows.end());
            }
        }
        // The JSON form carries every field of a row, while the table below leaves out the Discord
        // user id and the purpose.
        if (o->json) {
            json out = json::array();
            for (const auto& row : rows)
                out.push_back(recipient_json(row));
            print_json(c, out);
            return ExitStatus::done;
        }
        Table table{{"ID", "NAME", "DISCORD", "CUSTOMER", "VERSION"}, {}};
        for (const auto& row : rows) {
            table.rows.push_back({row.recipient_id, or_dash(row.name),
                                  or_dash(row.discord_username), or_dash(row.shopify_customer_id),
                                  std::to_string(row.version)});
        }
        // The width comes from the context; without one format_table() cuts nothing.
        write_out(c.out, format_table(table, table_width(c)));
        return ExitStatus::done;
    });

    auto* show = recipients->add_subcommand("show", "One recipient");
    show->add_option("ID", o->id, "The recipient id")->required();
    add_json_flag(*show, o->json);
    show->footer(help_footer({"harbrook recipients show 3f2b..."}, Reads::nothing));
    on_chosen(*show, action, [o](const Context& c) -> CommandResult {
        auto store = open_database_read_only(c);
        if (!store)
            return std::unexpected(std::move(store.error()));
        // Two layers again: a failed read is a store failure, while a successful read without a
        // row means the id is unknown and is reported as refused.
        auto row = store->call(&db::sqlite::Records::read_recipient, o->id);
        if (!row)
            return std::unexpected(store_failure(c, row.error()));
        if (!*row)
            return std::unexpected(
                CliError{CliErrorKind::refused, fmt::format("no recipient {:?}", o->id)});
        // Both forms write JSON built from the same object, so the plain form shows absent fields
        // as null too.
        if (o->json)
            print_json(c, recipient_json(**row));
        else
            write_out(c.out, json_text(recipient_json(**row)) + "\n");
        return ExitStatus::done;
    });

    // Called from inside the actions, after parsing, so it sees the values the user gave and not
    // the defaults present when it is defined.
    const auto row_of = [o] {
        RecipientRow row;
        row.recipient_id = o->id;
        row.version = o->version;
        row.name = o->name;
        row.discord_username = o->discord_username;
        row.discord_user_id = o->discord_user_id;
        row.shopify_customer_id = o->customer;
        row.purpose = o->purpose;
        return row;
    };
    // Shows the id and version of the row the action returned, the two values that a following
    // edit has to name.
    const auto line = [](const RecipientRow& row) {
        return fmt::format("{} {} (version {})\n", row.recipient_id, row.name.value_or(""),
                           row.version);
    };

    // The parser itself doesn't insist on --name, as the shared options are all optional; without
    // it the row reaches the action with no name.
    auto* add = recipients->add_subcommand("add", "Add a recipient (--name required)");
    fields(*add);
    add->footer(
        help_footer({"harbrook recipients add --name 'Ada L' --discord ada"}, Reads::nothing));
    // `row_of` and `line` are captured by value: they are locals of this function, which has
    // returned by the time the callback runs.
    on_chosen(*add, action, [o, row_of, line](const Context& c) {
        return written(
            c, output_form(o->json),
            [&](auto& store) { return work::add_recipient(store, row_of()); }, recipient_json,
            line);
    });

    auto* edit = recipients->add_subcommand(
        "edit",
        "Replace a recipient's fields, if it is still at --version (fields left out are cleared)");
    edit->add_option("ID", o->id, "The recipient id")->required();
    // Required, so an edit has to say which version of the recipient it was based on.
    edit->add_option("--version", o->version, "The version the edit is meant for")->required();
    fields(*edit);
    edit->footer(help_footer({"harbrook recipients edit 3f2b... --version 2 --name 'Ada L'"},
                             Reads::nothing));
    // Sends a whole row and not a set of changes: with only --version 2 and --name given, the
    // other fields arrive without a value. To keep them, the user has to give them again; the
    // purpose is the one exception the help text names.
    on_chosen(*edit, action, [o, row_of, line](const Context& c) {
        return written(
            c, output_form(o->json),
            [&](auto& store) { return work::edit_recipient(store, row_of()); }, recipient_json,
            line);
    });
}

}  // namespace harbrook::cli
