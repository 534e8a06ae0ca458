// The commands over the queue of edits waiting for GitHub: `queue list`
// shows the active edits (or the dormant ones), `queue revive` makes edits
// active again.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <memory>

#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "cli/database.hpp"
#include "cli/output.hpp"
#include "cli/queue_view.hpp"
#include "cli/table.hpp"
#include "service/db/sqlite/edit_kinds.hpp"
#include "service/sync/github/backoff.hpp"
#include "service/sync/github/flusher.hpp"
#include "service/utc/timestamp.hpp"

namespace harbrook::cli {
namespace {

using db::sqlite::PendingEditRow;
using nlohmann::json;

// When the edit falls due; absent for an edit never tried (due now, shown
// as "now" in a table and null in JSON, as status shows it) and for one
// whose last attempt cannot be read.
std::optional<std::string> next_due_text(const PendingEditRow& edit) {
    if (!edit.last_attempted_at)
        return std::nullopt;
    auto due = sync::github::earliest_due(edit);
    return due ? std::optional(utc::format_utc_time(*due)) : std::nullopt;
}

// Why an active edit may wait however due it is: a recipient's goes only
// with a flush or run given the project.
std::optional<std::string> waits_for(const PendingEditRow& edit) {
    if (is_dormant(edit) ||
        edit.entity_type != db::sqlite::stored_text(db::sqlite::EntityKind::recipient))
        return std::nullopt;
    return "waits for a flush or run with --project OWNER/NUMBER";
}

}  // namespace

CommandResult run_queue_list(const Context& context, bool dormant, OutputForm form) {
    auto store = open_database_read_only(context);
    if (!store)
        return std::unexpected(std::move(store.error()));
    auto refusals = store->call(&db::sqlite::Records::list_edit_refusals);
    if (!refusals)
        return std::unexpected(store_failure(context, refusals.error()));
    // GitHub's reason for a dormant edit it refused for good (a revived
    // edit's old reason no longer applies).
    const auto refused = [&](const PendingEditRow& edit) -> std::optional<std::string> {
        const auto found = std::ranges::find(*refusals, edit.id, &db::sqlite::EditRefusal::edit_id);
        if (found == refusals->end() || !is_dormant(edit))
            return std::nullopt;
        return found->reason;
    };
    // Each edit is written as it is read, so memory stays flat however long
    // the queue is.
    auto listed = [&](const PendingEditRow& edit) { return is_dormant(edit) == dormant; };

    if (form == OutputForm::json) {
        // Units GitHub would not take under their product's issue: few, and
        // each edit of such a unit carries why.
        auto problems = store->call(&db::sqlite::Records::list_mirror_problems);
        if (!problems)
            return std::unexpected(store_failure(context, problems.error()));
        const auto problem_of = [&](const PendingEditRow& edit) -> std::optional<std::string> {
            const auto found = std::ranges::find_if(*problems, [&](const auto& problem) {
                return problem.entity_type == edit.entity_type &&
                       problem.entity_id == edit.entity_id;
            });
            if (found == problems->end())
                return std::nullopt;
            return found->problem;
        };
        JsonListWriter list(context);
        auto visited = store->visit_pending_edits([&](const PendingEditRow& edit) {
            if (!listed(edit))
                return;
            list.add({{"id", edit.id},
                      {"entity_type", edit.entity_type},
                      {"entity_id", edit.entity_id},
                      {"edit_type", edit.edit_type},
                      {"retry_count", edit.retry_count},
                      {"created_at", edit.created_at},
                      {"last_attempted_at", or_null(edit.last_attempted_at)},
                      {"next_due", or_null(next_due_text(edit))},
                      {"refused", or_null(refused(edit))},
                      {"waits", or_null(waits_for(edit))},
                      {"sub_issue_problem", or_null(problem_of(edit))}});
        });
        if (!visited)
            return std::unexpected(store_failure(context, visited.error()));
        list.finish();
        return ExitStatus::done;
    }
    auto cells = [&](const PendingEditRow& edit) {
        std::string next_due = "dormant";
        if (!is_dormant(edit))
            next_due = edit.last_attempted_at ? or_dash(next_due_text(edit)) : "now";
        if (waits_for(edit))
            next_due += " (with --project)";
        return std::array{std::to_string(edit.id),
                          fmt::format("{} {}", edit.entity_type, edit.entity_id),
                          edit.edit_type,
                          std::to_string(edit.retry_count),
                          or_dash(edit.last_attempted_at),
                          std::move(next_due),
                          or_dash(refused(edit))};
    };
    // One pass measures the columns, a second writes the lines.
    TableLayout layout({"ID", "ENTITY", "EDIT", "RETRIES", "LAST ATTEMPT", "NEXT DUE", "REFUSED"});
    auto measured = store->visit_pending_edits([&](const PendingEditRow& edit) {
        if (listed(edit))
            layout.measure(cells(edit));
    });
    if (!measured)
        return std::unexpected(store_failure(context, measured.error()));
    if (auto width = table_width(context))
        layout.fit(*width);
    write_out(context.out, layout.header_line());
    auto written = store->visit_pending_edits([&](const PendingEditRow& edit) {
        if (listed(edit))
            write_out(context.out, layout.line(cells(edit)));
    });
    if (!written)
        return std::unexpected(store_failure(context, written.error()));
    // What the delivered edits left undone on GitHub: units that could not
    // be hung under their product's issue.
    auto problems = store->call(&db::sqlite::Records::list_mirror_problems);
    if (!problems)
        return std::unexpected(store_failure(context, problems.error()));
    for (const db::sqlite::MirrorProblem& problem : *problems) {
        write_out(context.out, fmt::format("{} {}: {}\n", problem.entity_type, problem.entity_id,
                                           problem.problem));
    }
    return ExitStatus::done;
}

CommandResult run_queue_revive(const Context& context, const std::vector<std::int64_t>& ids,
                               bool all) {
    auto store = open_database(context);
    if (!store)
        return std::unexpected(std::move(store.error()));
    if (all) {
        auto changed = store->call(&db::sqlite::Records::revive_all_pending_edits);
        if (!changed)
            return std::unexpected(store_failure(context, changed.error()));
        fmt::print(context.out, "revived {} edits\n", *changed);
        return ExitStatus::done;
    }
    // Every id must name a queued edit, or nothing changes.
    auto edits = store->call(&db::sqlite::Records::list_pending_edits);
    if (!edits)
        return std::unexpected(store_failure(context, edits.error()));
    for (const std::int64_t id : ids) {
        if (std::ranges::find(*edits, id, &PendingEditRow::id) == edits->end()) {
            return std::unexpected(CliError{
                CliErrorKind::database,
                fmt::format("no edit with id {} in the queue (see harbrook queue list)", id)});
        }
    }
    auto changed = store->call(&db::sqlite::Records::revive_pending_edits, ids);
    if (!changed)
        return std::unexpected(store_failure(context, changed.error()));
    fmt::print(context.out, "revived {} edits\n", *changed);
    return ExitStatus::done;
}

void add_queue(CLI::App& app, Action& action) {
    struct Options {
        bool dormant = false;
        bool json = false;
        std::vector<std::int64_t> revive_ids;
        bool revive_all = false;
    };
    auto options = std::make_shared<Options>();
    auto* queue = app.add_subcommand("queue", "The queue of edits waiting for GitHub");
    queue->require_subcommand(1);
    auto* queue_list = queue->add_subcommand("list", "Active edits (or dormant ones)");
    queue_list->add_flag("--dormant", options->dormant,
                         "List the dormant edits (retry count 15 or more) instead");
    add_json_flag(*queue_list, options->json);
    queue_list->footer(
        help_footer({"harbrook queue list", "harbrook --db shop.db queue list --dormant --json"},
                    Reads::nothing));
    on_chosen(*queue_list, action, [options](const Context& c) {
        return run_queue_list(c, options->dormant, output_form(options->json));
    });
    auto* queue_revive = queue->add_subcommand(
        "revive",
        "Make edits active again: retry count 0 (the last attempt time is kept, so that "
        "an issue a lost response created is found, not made twice)");
    auto* ids_option =
        queue_revive->add_option("ID", options->revive_ids, "Edit ids (see queue list)");
    auto* all_option =
        queue_revive->add_flag("--all", options->revive_all, "Every edit in the queue");
    ids_option->excludes(all_option);
    queue_revive->footer(
        help_footer({"harbrook queue revive 12 15", "harbrook --db shop.db queue revive --all"},
                    Reads::nothing));
    on_chosen(
        *queue_revive, action,
        [options] {
            if (options->revive_ids.empty() && !options->revive_all)
                throw UsageFailure("queue revive needs edit ids or --all (try --help)");
        },
        [options](const Context& c) {
            return run_queue_revive(c, options->revive_ids, options->revive_all);
        });
}

}  // namespace harbrook::cli
