// The store's side of edit delivery: reading the queue, recording attempts,
// finishing and charging edits, and the notes still to be posted.
#include "service/db/sqlite/edit_kinds.hpp"
#include "service/db/sqlite/record_operations.hpp"
#include "service/db/sqlite/statement_result.hpp"
#include "service/db/sqlite/store.hpp"

namespace harbrook::db::sqlite {
namespace {

// Reads the queue of edits and the notes still to be posted, and writes the results of delivery
// back to SQLite. Each store method borrows a connection through with_connection, or its streaming
// form for the row visitor, and runs the fixed statements below on it. An edit leaves the queue
// through finish_pending_edit, or drops out of the active read once charges bring its retry count
// to 15; reviving sets the count back to 0. Queue rows pass through map_edit, which reads columns
// by position, so the SELECT lists and the mapper must change together.
constexpr std::string_view kSelectActive =
    "SELECT id, entity_type, entity_id, edit_type, payload, created_at, retry_count, "
    "last_attempted_at FROM pending_edits WHERE retry_count < ?1 ORDER BY id";
constexpr std::string_view kSelectAll =
    "SELECT id, entity_type, entity_id, edit_type, payload, created_at, retry_count, "
    "last_attempted_at FROM pending_edits ORDER BY id";
// Leaves retry_count alone, unlike kCharge: marking an attempt, however often, brings the edit no
// nearer to dormancy.
constexpr std::string_view kMarkAttempt =
    "UPDATE pending_edits SET last_attempted_at = ?1 WHERE id = ?2";
// Adds to the count inside the statement, so no earlier read of it is needed. A row at 14 becomes
// 15 and from then on fails the test in kSelectActive, whose ?1 is bound to 15.
constexpr std::string_view kCharge =
    "UPDATE pending_edits SET retry_count = retry_count + 1, last_attempted_at = ?1 WHERE id = ?2";
constexpr std::string_view kDeleteEdit = "DELETE FROM pending_edits WHERE id = ?1";
constexpr std::string_view kSetCardIssue =
    "UPDATE cards SET github_issue_number = ?1 WHERE card_id = ?2";
constexpr std::string_view kSetProductIssue =
    "UPDATE products SET github_issue_number = ?1 WHERE product_id = ?2";
constexpr std::string_view kSetUnitIssue =
    "UPDATE serial_instances SET github_issue_number = ?1 WHERE serial_id = ?2";
// On conflict, what the ledger knows about the old issue survives only if the number is unchanged.
// SQLite evaluates the right-hand sides against the row as it was, so the CASEs still see the old
// number although issue_number is assigned too. With 12 and id 900 stored, recording 12 without an
// id keeps 900 and both parent columns; recording 13 without an id sets all three to NULL, as a
// CASE with no ELSE yields NULL. An id that is given wins in either case. IS, unlike =, also
// treats two NULL numbers as equal.
constexpr std::string_view kRecordIssue =
    "INSERT INTO mirror_ledger (entity_type, entity_id, issue_number, issue_id) "
    "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (entity_type, entity_id) DO UPDATE SET "
    "parent_number = CASE WHEN mirror_ledger.issue_number IS excluded.issue_number "
    "THEN mirror_ledger.parent_number END, "
    "parent_problem = CASE WHEN mirror_ledger.issue_number IS excluded.issue_number "
    "THEN mirror_ledger.parent_problem END, "
    "issue_number = excluded.issue_number, "
    "issue_id = coalesce(excluded.issue_id, CASE WHEN mirror_ledger.issue_number IS "
    "excluded.issue_number THEN mirror_ledger.issue_id END), "
    "create_sent_at = NULL";
// The id breaks ties between notes of one date, so repeated reads give the same order.
constexpr std::string_view kSelectUnsynced =
    "SELECT id, note_date, content, author FROM notes WHERE card_id = ?1 AND synced_at IS NULL "
    "ORDER BY note_date, id";
constexpr std::string_view kSetSynced = "UPDATE notes SET synced_at = ?1 WHERE id = ?2";
// Reviving keeps last_attempted_at: it is the trace from which the flusher
// finds an issue or comment that a lost response created, so forgetting it
// could publish a duplicate. A revived edit falls due within the first
// back-off (15 to 25 s after that attempt).
constexpr std::string_view kReviveOne = "UPDATE pending_edits SET retry_count = 0 WHERE id = ?1";
constexpr std::string_view kReviveAll = "UPDATE pending_edits SET retry_count = 0";

// Fields are filled by position: columns 0 to 7 of the SELECT must stand in the order in which
// PendingEditRow declares its members. The reads give plain values, so a column that could not be
// read is reported by finish. Only last_attempted_at may be NULL.
std::expected<PendingEditRow, StoreError> map_edit(const Row& row) {
    ColumnReader read(row);
    return read.finish(PendingEditRow{read.int64(0), read.text(1), read.text(2), read.text(3),
                                      read.text(4), read.text(5), read.int64(6),
                                      read.optional_text(7)});
}

// Turns a stored entity type into the UPDATE for its table. The view returned refers to a constant
// of this namespace, so it stays valid after the call.
std::expected<std::string_view, StoreError> issue_statement(const std::string& entity_type) {
    const auto kind = entity_kind_from(entity_type);
    if (!kind)
        return std::unexpected(
            StoreError::misuse("no issue number for entity type " + entity_type));
    switch (*kind) {
        case EntityKind::card:
            return kSetCardIssue;
        case EntityKind::product:
            return kSetProductIssue;
        case EntityKind::unit:
            return kSetUnitIssue;
    }
    // Reached by a recipient: its text is a known kind, but no statement here stores an issue
    // number for it, so it ends in the same misuse error as an unknown text.
    return std::unexpected(StoreError::misuse("no issue number for entity type " + entity_type));
}

}  // namespace

// Runs the stored rows through the mapper that the reads use, so a row is judged by the same
// rules. The rowid is added as a ninth column, behind the eight that map_edit reads, and leaves
// their positions unchanged. With no WHERE clause, dormant edits are checked too.
std::expected<void, StoreError> record_ops::check_edit_rows(Connection& connection,
                                                            const RowFaultReport& report) {
    return check_rows(connection,
                      "SELECT id, entity_type, entity_id, edit_type, payload, created_at, "
                      "retry_count, last_attempted_at, rowid FROM pending_edits",
                      "pending_edits", 0, "id", map_edit, report);
}

std::expected<std::vector<PendingEditRow>, StoreError> SqliteStore::read_active_pending_edits()
    const {
    return with_connection([&](Connection& connection) {
        return connection.query_all(kSelectActive, map_edit, kDormantRetryCount);
    });
}

std::expected<std::vector<PendingEditRow>, StoreError> SqliteStore::list_pending_edits() const {
    return with_connection(
        [&](Connection& connection) { return connection.query_all(kSelectAll, map_edit); });
}

// Hands over one row at a time instead of building a vector. The row passed to visit is a local of
// the callback and ends with it, so a visitor must copy what it wants to keep.
std::expected<void, StoreError> SqliteStore::visit_pending_edits(
    const std::function<void(const PendingEditRow&)>& visit) const {
    bool emitted = false;
    return with_connection_streaming(
        [&](Connection& connection) {
            return connection.for_each(kSelectAll,
                                       [&](const Row& row) -> std::expected<void, StoreError> {
                                           auto edit = map_edit(row);
                                           if (!edit)
                                               return std::unexpected(std::move(edit.error()));
                                           // Set before the call, so the flag already covers a row
                                           // whose visit is under way. A first row that fails to
                                           // map returns above and leaves it false.
                                           emitted = true;
                                           visit(*edit);
                                           return {};
                                       });
        },
        emitted);
}

std::expected<void, StoreError> SqliteStore::mark_pending_edit_attempt(
    std::int64_t edit_id, const std::string& at) const {
    return with_connection([&](Connection& connection) {
        return discard_count(connection.execute(kMarkAttempt, at, edit_id));
    });
}

std::expected<void, StoreError> SqliteStore::charge_pending_edit(std::int64_t edit_id,
                                                                 const std::string& at) const {
    return with_connection([&](Connection& connection) {
        return discard_count(connection.execute(kCharge, at, edit_id));
    });
}

// The issue number and the deletion share one savepoint, so an edit never leaves the queue while
// its number failed to be stored. An entity type without a statement returns before either write,
// and the edit stays queued.
std::expected<void, StoreError> SqliteStore::finish_pending_edit(
    std::int64_t edit_id, const std::optional<IssueNumberChange>& issue) const {
    return with_connection([&](Connection& connection) {
        return in_savepoint(connection, [&]() -> std::expected<void, StoreError> {
            if (issue) {
                auto statement = issue_statement(issue->entity_type);
                if (!statement)
                    return std::unexpected(std::move(statement.error()));
                if (auto set = discard_count(
                        connection.execute(*statement, issue->number, issue->entity_id));
                    !set) {
                    return set;
                }
            }
            return discard_count(connection.execute(kDeleteEdit, edit_id));
        });
    });
}

// Writes the number twice, to the entity's own row and to the ledger, in one savepoint so that the
// two cannot disagree after a failure. The type is resolved first, so a misuse error comes before
// any write.
std::expected<void, StoreError> SqliteStore::record_issue(
    const std::string& entity_type, const std::string& entity_id, std::int64_t number,
    std::optional<std::int64_t> issue_id) const {
    return with_connection([&](Connection& connection) {
        return in_savepoint(connection, [&]() -> std::expected<void, StoreError> {
            auto statement = issue_statement(entity_type);
            if (!statement)
                return std::unexpected(std::move(statement.error()));
            if (auto set = discard_count(connection.execute(*statement, number, entity_id)); !set)
                return set;
            return discard_count(
                connection.execute(kRecordIssue, entity_type, entity_id, number, issue_id));
        });
    });
}

std::expected<std::vector<UnsyncedNote>, StoreError> SqliteStore::read_unsynced_notes(
    const std::string& card_id) const {
    return with_connection([&](Connection& connection) {
        return connection.query_all(
            kSelectUnsynced,
            [](const Row& row) {
                ColumnReader read(row);
                return read.finish(
                    UnsyncedNote{read.int64(0), read.text(1), read.text(2), read.optional_text(3)});
            },
            card_id);
    });
}

// Giving the note a synced_at takes it out of the next read_unsynced_notes, which selects only
// rows where that column is NULL.
std::expected<void, StoreError> SqliteStore::set_note_synced(std::int64_t note_id,
                                                             const std::string& at) const {
    return with_connection([&](Connection& connection) {
        return discard_count(connection.execute(kSetSynced, at, note_id));
    });
}

// Runs one UPDATE per id within a savepoint: a failure at the third id also undoes the first two.
// An empty span gives 0.
std::expected<std::int64_t, StoreError> SqliteStore::revive_pending_edits(
    std::span<const std::int64_t> edit_ids) const {
    return with_connection([&](Connection& connection) {
        return in_savepoint(connection, [&]() -> std::expected<std::int64_t, StoreError> {
            std::int64_t changed = 0;
            for (const std::int64_t id : edit_ids) {
                auto count = connection.execute(kReviveOne, id);
                if (!count)
                    return count;
                // Counts rows matched, not edits that were dormant: SQLite counts a row set to the
                // value it already had. An id listed twice is therefore counted twice.
                changed += *count;
            }
            return changed;
        });
    });
}

// A single statement is atomic in SQLite, so no savepoint is needed. The count includes edits that
// were already active.
std::expected<std::int64_t, StoreError> SqliteStore::revive_all_pending_edits() const {
    return with_connection([&](Connection& connection) { return connection.execute(kReviveAll); });
}

}  // namespace harbrook::db::sqlite
