// `harbrook status`: the file at a glance: cards by status, products,
// units by state, the queue of edits, each shop's sync cursor, and the
// sizes of the file and its write-ahead log. Only looks.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "cli/database.hpp"
#include "cli/output.hpp"
#include "cli/queue_view.hpp"
#include "service/sync/shopify/sync.hpp"
#include "service/utc/timestamp.hpp"

namespace harbrook::cli {
namespace {

using db::sqlite::CountOf;
using nlohmann::json;

// The size of a file in bytes; 0 when there is no such file (a WAL file
// exists only while the database is open or was not checkpointed).
std::uintmax_t size_or_zero(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // Any error gives 0, not only a missing file: a size the system refuses to tell also shows as
    // 0 bytes, and the report goes on.
    return error ? 0 : size;
}

std::filesystem::path wal_path(const std::filesystem::path& database) {
    // SQLite appends the suffix to the whole file name, so "shop.db" has its log in "shop.db-wal".
    // Replacing the extension would look for a file that SQLite doesn't write.
    return std::filesystem::path(database.string() + "-wal");
}

// `key` names the field that holds the counted value: "status" for cards, "state" for units. A
// group without a value keeps its row with null, where the text form prints "(none)".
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
        // The last good sync is given apart from the cursor, so one can be null while the other is
        // set.
        list.push_back({{"shop", shop},
                        {"cursor", std::move(at)},
                        {"last_good_sync_at", or_null(cursor.last_good_sync_at)}});
    }
    return list;
}

}  // namespace

CommandResult run_status(const Context& context, OutputForm form) {
    auto store = open_database_read_only(context);
    if (!store)
        return std::unexpected(std::move(store.error()));
    auto counts = store->call(&db::sqlite::Records::read_counts);
    if (!counts)
        return std::unexpected(store_failure(context, counts.error()));
    auto edits = store->call(&db::sqlite::Records::list_pending_edits);
    if (!edits)
        return std::unexpected(store_failure(context, edits.error()));
    // The clock is read once for the whole list, so the number due now and the next due time are
    // judged at the same moment.
    const QueueTimes times = queue_times(*edits, std::chrono::system_clock::now());
    // The queue's numbers all come from the one list of edits, so that they
    // agree with each other whatever a writer commits between the reads.
    const auto dormant_edits = std::ranges::count_if(*edits, is_dormant);
    // Whatever is not dormant counts as active, so the two always add up to the list: 5 edits with
    // 2 dormant give 3 active. The size is made signed first because count_if returns a signed
    // number.
    const auto active_edits = static_cast<std::int64_t>(edits->size()) - dormant_edits;
    // With no next due time this stays empty, which becomes null in JSON and "-" in the text.
    const std::optional<std::string> next_due =
        times.next_due ? std::optional(utc::format_utc_time(*times.next_due)) : std::nullopt;
    auto shops = sync::shopify::read_sync_cursors(*store);
    if (!shops)
        return std::unexpected(store_failure(context, shops.error()));
    // The sizes come from the file system, not from the store, so they are a separate look taken
    // after the database reads.
    const auto database_size = size_or_zero(context.database);
    const auto wal_size = size_or_zero(wal_path(context.database));

    // Every read that can fail is done by now, so a failed one returns its error before any output
    // is written, in either form.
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
    // Two spaces, 26 columns for the label and one space put the value after 29 characters. A
    // longer label is not cut; it pushes its value to the right.
    auto line = [&](std::string_view what, std::string_view value) {
        fmt::print(context.out, "  {:<26} {}\n", what, value);
    };
    section("cards by status");
    for (const CountOf& count : counts->cards_by_status)
        line(count.value.value_or("(none)"), std::to_string(count.count));
    // This line has no indent, so its label is padded to 28 rather than 26; the number then lines
    // up with those of the indented lines.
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
        // The cursor is a pair, the time and the order id, and is shown as both; an empty time
        // means there is no cursor and gives "-".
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

void add_status(CLI::App& app, Action& action) {
    // The command line is parsed after this function has returned, so the flag lives on the heap.
    // The action's copy of the pointer keeps it alive until the action reads it.
    auto status_json = std::make_shared<bool>(false);
    auto* status =
        app.add_subcommand("status",
                           "Cards, products, units, the queue of edits, each shop's sync cursor, "
                           "and file sizes");
    add_json_flag(*status, *status_json);
    status->footer(
        help_footer({"harbrook status", "harbrook --db shop.db status --json"}, Reads::nothing));
    on_chosen(*status, action,
              [status_json](const Context& c) { return run_status(c, output_form(*status_json)); });
}

}  // namespace harbrook::cli
