// The edit queue: queueing, counting and reading edits, charging and
// finishing delivery attempts, refusals and revivals.
#include "service/db/sqlite/edit_queue.hpp"

#include "service/db/sqlite/edit_kinds.hpp"
#include "service/db/sqlite/entity_issue.hpp"
#include "service/db/sqlite/row_checks.hpp"
#include "service/db/sqlite/statement_result.hpp"
#include "service/utc/timestamp.hpp"

namespace harbrook::db::sqlite {
namespace {

// Keyed by the entity's type as well as its id: entities of different types
// may share an id, and one's edit must not replace the other's.
constexpr std::string_view kDeleteEarlier =
    "DELETE FROM pending_edits WHERE entity_type = ?1 AND entity_id = ?2 AND edit_type = ?3";
// The id is left for the database to assign, and last_attempted_at is not named either, so an edit
// queued again does not inherit the attempt time of the one it replaces.
constexpr std::string_view kInsertEdit =
    "INSERT INTO pending_edits (entity_type, entity_id, edit_type, payload, created_at, "
    "retry_count) VALUES (?1, ?2, ?3, ?4, ?5, 0)";
// The two counts are the queue's published queries, text and all: they spell
// the threshold as the literal, which must stay the constant's value.
constexpr std::string_view kCountActive =
    "SELECT COUNT(*) FROM pending_edits WHERE retry_count < 15";
// Tests the type along with the id, for the same reason as kDeleteEarlier: a product's edit must
// not make a card with the same id look pending.
constexpr std::string_view kCountActiveForEntity =
    "SELECT COUNT(*) FROM pending_edits WHERE entity_type = ?1 AND entity_id = ?2 AND "
    "retry_count < 15";
// Guards one direction only: changing the constant stops the build until this line and both
// queries are revisited, but the assertion cannot see an edit to the SQL text.
static_assert(kDormantRetryCount == 15,
              "the counting queries spell the dormant threshold as the literal 15");

constexpr std::string_view kSelectActive =
    "SELECT id, entity_type, entity_id, edit_type, payload, created_at, retry_count, "
    "last_attempted_at FROM pending_edits WHERE retry_count < ?1 ORDER BY id";
constexpr std::string_view kSelectAll =
    "SELECT id, entity_type, entity_id, edit_type, payload, created_at, retry_count, "
    "last_attempted_at FROM pending_edits ORDER BY id";
constexpr std::string_view kCharge =
    "UPDATE pending_edits SET retry_count = retry_count + 1, last_attempted_at = ?1 WHERE id = ?2";
constexpr std::string_view kDeleteEdit = "DELETE FROM pending_edits WHERE id = ?1";

// Sets the count outright instead of adding 1, so a first refusal takes an edit from 0 to 15 in
// one step. The numbers, not the places in the text, decide the binding: time, id, then count.
constexpr std::string_view kRefuseEdit =
    "UPDATE pending_edits SET retry_count = ?3, last_attempted_at = ?1 WHERE id = ?2";
// Selecting the id from pending_edits makes the insert depend on the edit still being queued: for
// an id that is gone, the SELECT yields no row and no reason is stored. The reason is a bound
// value in the select list, not a column.
constexpr std::string_view kInsertRefusal =
    "INSERT OR REPLACE INTO edit_refusals (edit_id, reason) "
    "SELECT id, ?2 FROM pending_edits WHERE id = ?1";
constexpr std::string_view kSelectRefusals =
    "SELECT edit_id, reason FROM edit_refusals ORDER BY edit_id";

// Reviving keeps last_attempted_at: it is the trace from which the flusher
// finds an issue or comment that a lost response created, so forgetting it
// could publish a duplicate. A revived edit falls due within the first
// back-off (15 to 25 s after that attempt).
constexpr std::string_view kReviveOne = "UPDATE pending_edits SET retry_count = 0 WHERE id = ?1";
constexpr std::string_view kReviveAll = "UPDATE pending_edits SET retry_count = 0";

// Serves the COUNT(*) queries, which give one row even for an empty table, so an empty queue reads
// as 0 and not as a missing row.
std::expected<std::int64_t, StoreError> map_count(const Row& row) {
    return row.int64(0);
}

// Relies on the column order shared by kSelectActive, kSelectAll and the query in check_edit_rows.
// A column inserted before the last one shifts those after it, and must be matched here.
std::expected<PendingEditRow, StoreError> map_edit(const Row& row) {
    ColumnReader read(row);
    return read.finish(PendingEditRow{read.int64(0), read.text(1), read.text(2), read.text(3),
                                      read.text(4), read.text(5), read.int64(6),
                                      read.optional_text(7)});
}

}  // namespace

// Uses map_edit so that a row which would make list_pending_edits fail is found by the same
// conversion. The extra rowid comes last, at index 8, where the mapper does not look.
std::expected<void, StoreError> check_edit_rows(Connection& connection,
                                                const RowFaultReport& report) {
    return check_rows(connection,
                      "SELECT id, entity_type, entity_id, edit_type, payload, created_at, "
                      "retry_count, last_attempted_at, rowid FROM pending_edits",
                      "pending_edits", 0, "id", map_edit, report);
}

// Deletes, then inserts, and the order matters: the new row has the same type, id and edit type,
// so a later delete would remove it as well. The savepoint brings the earlier edit back if the
// insert fails.
std::expected<void, StoreError> EditQueueRecords::enqueue_pending_edit(
    const std::string& entity_type, const std::string& entity_id, const std::string& edit_type,
    const std::string& payload) {
    const std::string created_at = utc::format_utc_timestamp(utc::utc_now_seconds());
    return in_savepoint(connection_, [&]() -> std::expected<void, StoreError> {
        if (auto deleted = discard_count(
                connection_.execute(kDeleteEarlier, entity_type, entity_id, edit_type));
            !deleted) {
            return deleted;
        }
        return discard_count(connection_.execute(kInsertEdit, entity_type, entity_id, edit_type,
                                                 payload, created_at));
    });
}

std::expected<std::int64_t, StoreError> EditQueueRecords::count_active_pending_edits() {
    return connection_.query_one(kCountActive, map_count);
}

// An entity whose edits are all dormant gives false, though its rows are still queued. A failed
// query is passed on as an error, so it cannot be mistaken for "nothing pending".
std::expected<bool, StoreError> EditQueueRecords::has_pending_edits_for_entity(
    const std::string& entity_type, const std::string& entity_id) {
    auto count = connection_.query_one(kCountActiveForEntity, map_count, entity_type, entity_id);
    if (!count)
        return std::unexpected(std::move(count.error()));
    return *count > 0;
}

// Binds the constant where the counting queries spell 15; the assertion above keeps this list and
// count_active_pending_edits to the same threshold.
std::expected<std::vector<PendingEditRow>, StoreError>
EditQueueRecords::read_active_pending_edits() {
    return connection_.query_all(kSelectActive, map_edit, kDormantRetryCount);
}

std::expected<std::vector<PendingEditRow>, StoreError> EditQueueRecords::list_pending_edits() {
    return connection_.query_all(kSelectAll, map_edit);
}

// Each row is mapped into a local that lasts for one call of visit. A row that fails to map ends
// the walk with its error, so the rows behind it are not visited.
std::expected<void, StoreError> EditQueueRecords::visit_pending_edits(
    const std::function<void(const PendingEditRow&)>& visit) {
    return connection_.for_each(kSelectAll, [&](const Row& row) -> std::expected<void, StoreError> {
        auto edit = map_edit(row);
        if (!edit)
            return std::unexpected(std::move(edit.error()));
        visit(*edit);
        return {};
    });
}

// The fifteenth charge since queueing or revival makes the edit dormant: the count goes from 14 to
// 15 and read_active_pending_edits no longer returns it.
std::expected<void, StoreError> EditQueueRecords::charge_pending_edit(std::int64_t edit_id,
                                                                      const std::string& at) {
    return discard_count(connection_.execute(kCharge, at, edit_id));
}

// Stores the number before deleting, and returns early if that fails, so the edit remains queued.
// Without an issue, the deletion is the only write.
std::expected<void, StoreError> EditQueueRecords::finish_pending_edit(
    std::int64_t edit_id, const std::optional<IssueNumberChange>& issue) {
    return in_savepoint(connection_, [&]() -> std::expected<void, StoreError> {
        if (issue) {
            if (auto set = set_entity_issue_number(connection_, issue->entity_type,
                                                   issue->entity_id, issue->number);
                !set) {
                return set;
            }
        }
        return discard_count(connection_.execute(kDeleteEdit, edit_id));
    });
}

// Both writes share a savepoint, so a reason that cannot be stored also undoes the dormancy and
// leaves the edit with its former count and attempt time.
std::expected<void, StoreError> EditQueueRecords::refuse_pending_edit(std::int64_t edit_id,
                                                                      const std::string& reason,
                                                                      const std::string& at) {
    return in_savepoint(connection_, [&]() -> std::expected<void, StoreError> {
        if (auto dormant =
                discard_count(connection_.execute(kRefuseEdit, at, edit_id, kDormantRetryCount));
            !dormant)
            return dormant;
        // Here the id is bound first, while kRefuseEdit above takes the time first; swapping the
        // arguments would put the reason where the id is looked up.
        return discard_count(connection_.execute(kInsertRefusal, edit_id, reason));
    });
}

std::expected<std::vector<EditRefusal>, StoreError> EditQueueRecords::list_edit_refusals() {
    return connection_.query_all(kSelectRefusals, [](const Row& row) {
        ColumnReader read(row);
        return read.finish(EditRefusal{read.int64(0), read.text(1)});
    });
}

// All the ids are revived or none: an error returned from the loop leaves the savepoint as a
// failure, and the partial count is dropped with it.
std::expected<std::int64_t, StoreError> EditQueueRecords::revive_pending_edits(
    std::span<const std::int64_t> edit_ids) {
    return in_savepoint(connection_, [&]() -> std::expected<std::int64_t, StoreError> {
        std::int64_t changed = 0;
        for (const std::int64_t id : edit_ids) {
            auto count = connection_.execute(kReviveOne, id);
            if (!count)
                return count;
            // An unknown id adds 0, while an edit that was already active adds 1, since its row
            // still matches. For ids 4, 9 and 4 again, with both queued, the result is 3.
            changed += *count;
        }
        return changed;
    });
}

// With no WHERE clause, the result is the length of the whole queue, not the number of edits that
// had been dormant.
std::expected<std::int64_t, StoreError> EditQueueRecords::revive_all_pending_edits() {
    return connection_.execute(kReviveAll);
}

}  // namespace harbrook::db::sqlite
