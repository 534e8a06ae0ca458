// The commands over the queue of edits and the file as a whole: status
// (with each shop's sync cursor), queue list, queue revive.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "cli/commands.hpp"
#include "cli/database.hpp"
#include "cli/output.hpp"
#include "cli/queue_view.hpp"
#include "cli/table.hpp"
#include "service/sync/github/backoff.hpp"
#include "service/sync/github/flusher.hpp"
#include "service/sync/shopify/sync.hpp"
#include "service/utc/timestamp.hpp"

namespace harbrook::cli {
namespace {

using db::sqlite::CountOf;
using db::sqlite::PendingEditRow;
using nlohmann::json;

// The size of a file in bytes; 0 when there is no such file (a WAL file
// exists only while the database is open or was not checkpointed).
std::uintmax_t size_or_zero(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

std::filesystem::path wal_path(const std::filesystem::path& database) {
    return std::filesystem::path(database.string() + "-wal");
}

json counts_json(const std::vector<CountOf>& counts, const char* key) {
    json list = json::array();
    for (const CountOf& count : counts)
        list.push_back({{key, or_null(count.value)}, {"count", count.count}});
    return list;
}

json shops_json(const std::vector<std::pair<std::string, sync::shopify::SyncCursor>>& shops) {
    json list = json::array();
    for (const auto& [shop, cursor] : shops) {
        // A shop whose first pass wrote no page yet has no cursor.
        json at = cursor.updated_at.empty()
                      ? json(nullptr)
                      : json{{"updated_at", cursor.updated_at}, {"order_id", cursor.order_id}};
        list.push_back({{"shop", shop},
                        {"cursor", std::move(at)},
                        {"last_good_sync_at", or_null(cursor.last_good_sync_at)}});
    }
    return list;
}

bool is_dormant(const PendingEditRow& edit) {
    return edit.retry_count >= sync::github::kDormantRetryCount;
}

// When the edit falls due; absent for an edit never tried (due now, shown
// as "now" in a table and null in JSON, as status shows it) and for one
// whose last attempt cannot be read.
std::optional<std::string> next_due_text(const PendingEditRow& edit) {
    if (!edit.last_attempted_at)
        return std::nullopt;
    auto due = sync::github::earliest_due(edit);
    return due ? std::optional(utc::format_utc_time(*due)) : std::nullopt;
}

}  // namespace

CommandResult run_status(const Context& context, OutputForm form) {
    auto store = open_database_read_only(context);
    if (!store)
        return std::unexpected(std::move(store.error()));
    auto counts = store->read_counts();
    if (!counts)
        return std::unexpected(store_failure(context, counts.error()));
    auto edits = store->list_pending_edits();
    if (!edits)
        return std::unexpected(store_failure(context, edits.error()));
    const QueueTimes times = queue_times(*edits, std::chrono::system_clock::now());
    // The queue's numbers all come from the one list of edits, so that they
    // agree with each other whatever a writer commits between the reads.
    const auto dormant_edits = std::ranges::count_if(*edits, is_dormant);
    const auto active_edits = static_cast<std::int64_t>(edits->size()) - dormant_edits;
    const std::optional<std::string> next_due =
        times.next_due ? std::optional(utc::format_utc_time(*times.next_due)) : std::nullopt;
    auto shops = sync::shopify::read_sync_cursors(*store);
    if (!shops)
        return std::unexpected(store_failure(context, shops.error()));
    const auto database_size = size_or_zero(context.database);
    const auto wal_size = size_or_zero(wal_path(context.database));

    if (form == OutputForm::json) {
        print_json(context,
                   json{{"cards_by_status", counts_json(counts->cards_by_status, "status")},
                        {"products", counts->products},
                        {"units_by_state", counts_json(counts->units_by_state, "state")},
                        {"queue",
                         {{"active", active_edits},
                          {"dormant", dormant_edits},
                          {"due_now", times.due_now},
                          {"next_due", or_null(next_due)}}},
                        {"shops", shops_json(*shops)},
                        {"file",
                         {{"path", db::sqlite::utf8_path(context.database)},
                          {"size_bytes", database_size},
                          {"wal_size_bytes", wal_size}}}});
        return ExitStatus::done;
    }
    auto section = [&](std::string_view title) { fmt::print(context.out, "{}\n", title); };
    auto line = [&](std::string_view what, std::string_view value) {
        fmt::print(context.out, "  {:<26} {}\n", what, value);
    };
    section("cards by status");
    for (const CountOf& count : counts->cards_by_status)
        line(count.value.value_or("(none)"), std::to_string(count.count));
    fmt::print(context.out, "{:<28} {}\n", "products", counts->products);
    section("units by state");
    for (const CountOf& count : counts->units_by_state)
        line(count.value.value_or("(none)"), std::to_string(count.count));
    section("queue");
    line("active", std::to_string(active_edits));
    line("dormant", std::to_string(dormant_edits));
    line("due now", std::to_string(times.due_now));
    line("next due", next_due.value_or("-"));
    section("shops");
    if (shops->empty())
        line("none synced yet", "");
    for (const auto& [shop, cursor] : *shops) {
        const std::string at = cursor.updated_at.empty()
                                   ? std::string("-")
                                   : fmt::format("{} {}", cursor.updated_at, cursor.order_id);
        line(shop, fmt::format("cursor {}, last good sync {}", at,
                               cursor.last_good_sync_at.value_or("-")));
    }
    section("file");
    line(db::sqlite::utf8_path(context.database), fmt::format("{} bytes", database_size));
    line("write-ahead log", fmt::format("{} bytes", wal_size));
    return ExitStatus::done;
}

CommandResult run_queue_list(const Context& context, bool dormant, OutputForm form) {
    auto store = open_database_read_only(context);
    if (!store)
        return std::unexpected(std::move(store.error()));
    auto refusals = store->list_edit_refusals();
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
        auto problems = store->list_mirror_problems();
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
    auto problems = store->list_mirror_problems();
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
        auto changed = store->revive_all_pending_edits();
        if (!changed)
            return std::unexpected(store_failure(context, changed.error()));
        fmt::print(context.out, "revived {} edits\n", *changed);
        return ExitStatus::done;
    }
    // Every id must name a queued edit, or nothing changes.
    auto edits = store->list_pending_edits();
    if (!edits)
        return std::unexpected(store_failure(context, edits.error()));
    for (const std::int64_t id : ids) {
        if (std::ranges::find(*edits, id, &PendingEditRow::id) == edits->end()) {
            return std::unexpected(CliError{
                CliErrorKind::database,
                fmt::format("no edit with id {} in the queue (see harbrook queue list)", id)});
        }
    }
    auto changed = store->revive_pending_edits(ids);
    if (!changed)
        return std::unexpected(store_failure(context, changed.error()));
    fmt::print(context.out, "revived {} edits\n", *changed);
    return ExitStatus::done;
}

}  // namespace harbrook::cli
