// The mirror ledger per entity and per note, the notes still to be posted,
// and the request log.
#include "service/db/sqlite/mirror_ledger.hpp"

#include "service/db/sqlite/edit_kinds.hpp"
#include "service/db/sqlite/entity_issue.hpp"
#include "service/db/sqlite/statement_result.hpp"

namespace harbrook::db::sqlite {
namespace {

constexpr std::string_view kSelectMirror =
    "SELECT issue_number, issue_id, create_sent_at, parent_number, parent_problem "
    "FROM mirror_ledger WHERE entity_type = ?1 AND entity_id = ?2";
// The coalesce keeps the time already stored: a row marked at 10:00 and marked again at 10:05
// still says 10:00. A row whose create_sent_at is NULL, as record_issue leaves it, takes the new
// time.
constexpr std::string_view kMarkCreateSent =
    "INSERT INTO mirror_ledger (entity_type, entity_id, create_sent_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (entity_type, entity_id) DO UPDATE SET "
    "create_sent_at = coalesce(mirror_ledger.create_sent_at, excluded.create_sent_at)";
// SQLite evaluates each right-hand side against the row as it was before the update, so the CASE
// tests compare the old issue number although issue_number is assigned in the same statement. A
// CASE without ELSE gives NULL. Take a row with number 12, id 900 and parent 5: recording 12
// without an id keeps 900 and 5, while recording 13 without an id leaves number 13 and clears the
// id, the parent and the problem.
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
constexpr std::string_view kSetCardIssue =
    "UPDATE cards SET github_issue_number = ?1 WHERE card_id = ?2";
constexpr std::string_view kSetProductIssue =
    "UPDATE products SET github_issue_number = ?1 WHERE product_id = ?2";
constexpr std::string_view kSetUnitIssue =
    "UPDATE serial_instances SET github_issue_number = ?1 WHERE serial_id = ?2";
// Both columns are overwritten, NULL included, so a successful link (parent 5, no problem) erases
// the problem of an earlier attempt, and a new problem erases the earlier parent. The issue
// columns are not touched.
constexpr std::string_view kRecordParent =
    "INSERT INTO mirror_ledger (entity_type, entity_id, parent_number, parent_problem) "
    "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (entity_type, entity_id) DO UPDATE SET "
    "parent_number = excluded.parent_number, parent_problem = excluded.parent_problem";

constexpr std::string_view kSelectProblems =
    "SELECT entity_type, entity_id, parent_problem FROM mirror_ledger "
    "WHERE parent_problem IS NOT NULL ORDER BY entity_type, entity_id";
constexpr std::string_view kSelectUnsynced =
    "SELECT id, note_date, content, author FROM notes WHERE card_id = ?1 AND synced_at IS NULL "
    "ORDER BY note_date, id";
constexpr std::string_view kSelectNoteComment =
    "SELECT sent_at, comment_id, refusal FROM note_comments WHERE note_id = ?1";
// Only the refusal changes on an existing row; its sent_at and comment_id stay as they were.
constexpr std::string_view kRefuseNote =
    "INSERT INTO note_comments (note_id, refusal) VALUES (?1, ?2) "
    "ON CONFLICT (note_id) DO UPDATE SET refusal = excluded.refusal";
constexpr std::string_view kMarkNoteSent =
    "INSERT INTO note_comments (note_id, sent_at) VALUES (?1, ?2) "
    "ON CONFLICT (note_id) DO UPDATE SET "
    "sent_at = coalesce(note_comments.sent_at, excluded.sent_at)";
constexpr std::string_view kRecordNoteComment =
    "INSERT INTO note_comments (note_id, comment_id) VALUES (?1, ?2) "
    "ON CONFLICT (note_id) DO UPDATE SET sent_at = NULL, comment_id = excluded.comment_id";
constexpr std::string_view kSetNoteSynced = "UPDATE notes SET synced_at = ?1 WHERE id = ?2";

// The bound is inclusive, and id orders requests logged with the same millisecond.
constexpr std::string_view kSelectRequests =
    "SELECT sent_at, creating, answered_at FROM request_log WHERE sent_at >= ?1 "
    "ORDER BY sent_at, id";
// RETURNING hands back the new row's id from the insert itself, so log_request needs no second
// query for it.
constexpr std::string_view kInsertRequest =
    "INSERT INTO request_log (sent_at, creating, answered_at) VALUES (?1, ?2, ?3) RETURNING id";
constexpr std::string_view kRecordAnswer = "UPDATE request_log SET answered_at = ?2 WHERE id = ?1";
// The comparison is strict, so an entry sent exactly at the cutoff stays.
constexpr std::string_view kPruneRequests = "DELETE FROM request_log WHERE sent_at < ?1";
// One hour in milliseconds: 60 * 60 * 1000.
constexpr std::int64_t kRequestLogSpanMs = 3'600'000;

// A statement that yields no row and its arguments (borrowed: the step is
// run before the caller's arguments go).
template <class... Args>
auto step(std::string_view sql, const Args&... args) {
    // The lambda copies the string_view but holds the arguments by reference. Build a step inside
    // the call to run, as the methods below do; one kept in a variable could outlive a temporary
    // argument.
    return [sql, &args...](Connection& connection) { return connection.execute(sql, args...); };
}

// Runs the steps in order on the connection, stopping at the first
// failure; several run in one savepoint, so that none of them is kept
// without the others.
template <class... Steps>
std::expected<void, StoreError> run(Connection& connection, const Steps&... steps) {
    // The fold over && goes from left to right and short-circuits: once a step leaves an error in
    // done, the later steps are not called and that error is what the lambda returns.
    const auto all = [&] {
        // A default-constructed expected<void> holds success, which each step's result then
        // replaces.
        std::expected<void, StoreError> done;
        (void)((done = discard_count(steps(connection)), done.has_value()) && ...);
        return done;
    };
    // A single SQL statement already takes effect whole or not at all in SQLite, so one step needs
    // no savepoint.
    if constexpr (sizeof...(Steps) == 1)
        return all();
    else
        return in_savepoint(connection, all);
}

}  // namespace

// Writes the number into the entity's own table only; record_issue pairs it with the ledger row.
// The text type is turned into an EntityKind first, and both misuse returns come before any
// statement runs, so a type without an issue column changes nothing.
std::expected<void, StoreError> set_entity_issue_number(Connection& connection,
                                                        const std::string& entity_type,
                                                        const std::string& entity_id,
                                                        std::int64_t number) {
    const auto kind = entity_kind_from(entity_type);
    if (!kind)
        return std::unexpected(
            StoreError::misuse("no issue number for entity type " + entity_type));
    // Each kind that has an issue number picks its statement here. A new EntityKind needs its own
    // case, or the call below would run without any SQL chosen.
    std::string_view statement;
    switch (*kind) {
        case EntityKind::card:
            statement = kSetCardIssue;
            break;
        case EntityKind::product:
            statement = kSetProductIssue;
            break;
        case EntityKind::unit:
            statement = kSetUnitIssue;
            break;
        case EntityKind::recipient:  // a project item: record_recipient_item
            return std::unexpected(
                StoreError::misuse("no issue number for entity type " + entity_type));
    }
    // The three statements take the number as ?1 and the id as ?2, which lets one call serve them
    // all; a new one must keep that order.
    return discard_count(connection.execute(statement, number, entity_id));
}

// A missing row is an ordinary answer here, so it comes back as an empty optional inside a
// successful result and the error side is left for database failures.
std::expected<std::optional<MirrorEntry>, StoreError> MirrorLedgerRecords::read_mirror(
    const std::string& entity_type, const std::string& entity_id) {
    return absent_if_no_row(connection_.query_one(
        kSelectMirror,
        [](const Row& row) {
            // The indexes follow the column order of kSelectMirror, so a change to the SELECT list
            // must be made here too. Each column is optional because a row may have been started
            // by any of the three writers: mark_create_sent, record_issue or record_parent.
            ColumnReader read(row);
            return read.finish(MirrorEntry{read.optional_int64(0), read.optional_int64(1),
                                           read.optional_text(2), read.optional_int64(3),
                                           read.optional_text(4)});
        },
        entity_type, entity_id));
}

// Store the mark before the request goes out: if the process stops in between, create_sent_at
// remains as the sign that an issue may exist. record_issue is what clears it.
std::expected<void, StoreError> MirrorLedgerRecords::mark_create_sent(
    const std::string& entity_type, const std::string& entity_id, const std::string& at) {
    return run(connection_, step(kMarkCreateSent, entity_type, entity_id, at));
}

std::expected<void, StoreError> MirrorLedgerRecords::record_issue(
    const std::string& entity_type, const std::string& entity_id, std::int64_t number,
    std::optional<std::int64_t> issue_id) {
    // The savepoint joins the entity's table and the ledger, so the two cannot end up with
    // different numbers when the second write fails.
    return in_savepoint(connection_, [&]() -> std::expected<void, StoreError> {
        // This goes first because it also checks the type: an unknown one returns before a ledger
        // row is written for it.
        if (auto set = set_entity_issue_number(connection_, entity_type, entity_id, number); !set)
            return set;
        return discard_count(
            connection_.execute(kRecordIssue, entity_type, entity_id, number, issue_id));
    });
}

// Call this after record_issue. On an entity without a ledger row it creates one with no issue
// number, and the next record_issue then sees the number change from NULL and drops the parent
// stored here.
std::expected<void, StoreError> MirrorLedgerRecords::record_parent(
    const std::string& entity_type, const std::string& entity_id,
    std::optional<std::int64_t> parent_number, const std::optional<std::string>& problem) {
    return run(connection_, step(kRecordParent, entity_type, entity_id, parent_number, problem));
}

std::expected<std::vector<MirrorProblem>, StoreError> MirrorLedgerRecords::list_mirror_problems() {
    return connection_.query_all(kSelectProblems, [](const Row& row) {
        ColumnReader read(row);
        return read.finish(MirrorProblem{read.text(0), read.text(1), read.text(2)});
    });
}

// The query looks at synced_at alone, and refuse_note does not set that, so a refused note is
// still in this list. The caller finds the refusal through read_note_comment.
std::expected<std::vector<UnsyncedNote>, StoreError> MirrorLedgerRecords::read_unsynced_notes(
    const std::string& card_id) {
    return connection_.query_all(
        kSelectUnsynced,
        [](const Row& row) {
            ColumnReader read(row);
            return read.finish(
                UnsyncedNote{read.int64(0), read.text(1), read.text(2), read.optional_text(3)});
        },
        card_id);
}

std::expected<std::optional<NoteComment>, StoreError> MirrorLedgerRecords::read_note_comment(
    std::int64_t note_id) {
    return absent_if_no_row(connection_.query_one(
        kSelectNoteComment,
        [](const Row& row) {
            ColumnReader read(row);
            return read.finish(
                NoteComment{read.optional_text(0), read.optional_int64(1), read.optional_text(2)});
        },
        note_id));
}

std::expected<void, StoreError> MirrorLedgerRecords::mark_note_sent(std::int64_t note_id,
                                                                    const std::string& at) {
    return run(connection_, step(kMarkNoteSent, note_id, at));
}

std::expected<void, StoreError> MirrorLedgerRecords::record_note_comment(std::int64_t note_id,
                                                                         std::int64_t comment_id,
                                                                         const std::string& at) {
    // The steps share a savepoint, since a comment id stored without synced_at would leave a
    // posted note in the unsynced list. The second statement takes the time first and the note's
    // id second, the reverse of the usual order here.
    return run(connection_, step(kRecordNoteComment, note_id, comment_id),
               step(kSetNoteSynced, at, note_id));
}

std::expected<void, StoreError> MirrorLedgerRecords::refuse_note(std::int64_t note_id,
                                                                 const std::string& reason) {
    return run(connection_, step(kRefuseNote, note_id, reason));
}

std::expected<std::vector<LoggedRequest>, StoreError> MirrorLedgerRecords::read_request_log(
    std::int64_t since_ms) {
    return connection_.query_all(
        kSelectRequests,
        [](const Row& row) {
            ColumnReader read(row);
            return read.finish(LoggedRequest{read.int64(0), read.flag(1), read.optional_int64(2)});
        },
        since_ms);
}

std::expected<std::int64_t, StoreError> MirrorLedgerRecords::log_request(
    const LoggedRequest& request) {
    // The cutoff is counted from the request's own time, not from the clock. For a request sent at
    // 10,000,000 it is 6,400,000: an entry from 6,400,000 is kept and one from 6,399,999 is
    // deleted.
    const std::int64_t oldest_kept = request.sent_at_ms - kRequestLogSpanMs;
    return in_savepoint(connection_, [&]() -> std::expected<std::int64_t, StoreError> {
        auto id = connection_.query_one(
            kInsertRequest,
            [](const Row& row) {
                ColumnReader read(row);
                return read.finish(read.int64(0));
            },
            request.sent_at_ms, request.creating, request.answered_at_ms);
        if (!id)
            return id;
        // The new row lies an hour after the cutoff, so pruning cannot remove it. A failed prune
        // is returned as an error, which takes the insert back with it; the caller never gets an
        // id for a row that was not kept.
        if (auto pruned = connection_.execute(kPruneRequests, oldest_kept); !pruned)
            return std::unexpected(std::move(pruned.error()));
        return id;
    });
}

// The UPDATE matches by id, and no match is simply zero rows changed to SQLite, which is why a
// pruned entry passes as success.
std::expected<void, StoreError> MirrorLedgerRecords::record_answer(std::int64_t request_id,
                                                                   std::int64_t answered_at_ms) {
    return run(connection_, step(kRecordAnswer, request_id, answered_at_ms));
}

}  // namespace harbrook::db::sqlite
