// The store's side of the product's edit-delivery records: the mirror
// ledger per entity and per note, the request log and the refusals (the
// flush lease is in lease.cpp). (record_issue, which also writes the entity's own row, is in
// edit_delivery.cpp beside finish_pending_edit.)
#include "service/db/sqlite/statement_result.hpp"
#include "service/db/sqlite/store.hpp"

namespace harbrook::db::sqlite {
namespace {

constexpr std::string_view kSelectMirror =
    "SELECT issue_number, issue_id, create_sent_at, parent_number, parent_problem "
    "FROM mirror_ledger WHERE entity_type = ?1 AND entity_id = ?2";
constexpr std::string_view kMarkCreateSent =
    "INSERT INTO mirror_ledger (entity_type, entity_id, create_sent_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (entity_type, entity_id) DO UPDATE SET "
    "create_sent_at = coalesce(mirror_ledger.create_sent_at, excluded.create_sent_at)";
constexpr std::string_view kRecordParent =
    "INSERT INTO mirror_ledger (entity_type, entity_id, parent_number, parent_problem) "
    "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (entity_type, entity_id) DO UPDATE SET "
    "parent_number = excluded.parent_number, parent_problem = excluded.parent_problem";

constexpr std::string_view kSelectProblems =
    "SELECT entity_type, entity_id, parent_problem FROM mirror_ledger "
    "WHERE parent_problem IS NOT NULL ORDER BY entity_type, entity_id";
constexpr std::string_view kSelectNoteComment =
    "SELECT sent_at, comment_id, refusal FROM note_comments WHERE note_id = ?1";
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

constexpr std::string_view kSelectRequests =
    "SELECT sent_at, creating, answered_at FROM request_log WHERE sent_at >= ?1 "
    "ORDER BY sent_at, id";
constexpr std::string_view kInsertRequest =
    "INSERT INTO request_log (sent_at, creating, answered_at) VALUES (?1, ?2, ?3) RETURNING id";
constexpr std::string_view kRecordAnswer = "UPDATE request_log SET answered_at = ?2 WHERE id = ?1";
constexpr std::string_view kPruneRequests = "DELETE FROM request_log WHERE sent_at < ?1";
constexpr std::int64_t kRequestLogSpanMs = 3'600'000;

constexpr std::string_view kRefuseEdit =
    "UPDATE pending_edits SET retry_count = 15, last_attempted_at = ?1 WHERE id = ?2";
constexpr std::string_view kInsertRefusal =
    "INSERT OR REPLACE INTO edit_refusals (edit_id, reason) "
    "SELECT id, ?2 FROM pending_edits WHERE id = ?1";
constexpr std::string_view kSelectRefusals =
    "SELECT edit_id, reason FROM edit_refusals ORDER BY edit_id";

// A statement that yields no row and its arguments (borrowed: the step is
// run before the caller's arguments go).
template <class... Args>
auto step(std::string_view sql, const Args&... args) {
    return [sql, &args...](Connection& connection) { return connection.execute(sql, args...); };
}

// Runs the steps in order on the store's connection, stopping at the first
// failure; several run in one savepoint, so that none of them is kept
// without the others.
template <class... Steps>
std::expected<void, StoreError> run(const SqliteStore& store, const Steps&... steps) {
    return store.with_connection([&](Connection& connection) -> std::expected<void, StoreError> {
        const auto all = [&] {
            std::expected<void, StoreError> done;
            (void)((done = discard_count(steps(connection)), done.has_value()) && ...);
            return done;
        };
        if constexpr (sizeof...(Steps) == 1)
            return all();
        else
            return in_savepoint(connection, all);
    });
}

}  // namespace

std::expected<std::optional<MirrorEntry>, StoreError> SqliteStore::read_mirror(
    const std::string& entity_type, const std::string& entity_id) const {
    return with_connection([&](Connection& connection) {
        return absent_if_no_row(connection.query_one(
            kSelectMirror,
            [](const Row& row) {
                ColumnReader read(row);
                return read.finish(MirrorEntry{read.optional_int64(0), read.optional_int64(1),
                                               read.optional_text(2), read.optional_int64(3),
                                               read.optional_text(4)});
            },
            entity_type, entity_id));
    });
}

std::expected<void, StoreError> SqliteStore::mark_create_sent(const std::string& entity_type,
                                                              const std::string& entity_id,
                                                              const std::string& at) const {
    return run(*this, step(kMarkCreateSent, entity_type, entity_id, at));
}

std::expected<void, StoreError> SqliteStore::record_parent(
    const std::string& entity_type, const std::string& entity_id,
    std::optional<std::int64_t> parent_number, const std::optional<std::string>& problem) const {
    return run(*this, step(kRecordParent, entity_type, entity_id, parent_number, problem));
}

std::expected<std::vector<MirrorProblem>, StoreError> SqliteStore::list_mirror_problems() const {
    return with_connection([&](Connection& connection) {
        return connection.query_all(kSelectProblems, [](const Row& row) {
            ColumnReader read(row);
            return read.finish(MirrorProblem{read.text(0), read.text(1), read.text(2)});
        });
    });
}

std::expected<std::optional<NoteComment>, StoreError> SqliteStore::read_note_comment(
    std::int64_t note_id) const {
    return with_connection([&](Connection& connection) {
        return absent_if_no_row(connection.query_one(
            kSelectNoteComment,
            [](const Row& row) {
                ColumnReader read(row);
                return read.finish(NoteComment{read.optional_text(0), read.optional_int64(1),
                                               read.optional_text(2)});
            },
            note_id));
    });
}

std::expected<void, StoreError> SqliteStore::mark_note_sent(std::int64_t note_id,
                                                            const std::string& at) const {
    return run(*this, step(kMarkNoteSent, note_id, at));
}

std::expected<void, StoreError> SqliteStore::record_note_comment(std::int64_t note_id,
                                                                 std::int64_t comment_id,
                                                                 const std::string& at) const {
    return run(*this, step(kRecordNoteComment, note_id, comment_id),
               step(kSetNoteSynced, at, note_id));
}

std::expected<void, StoreError> SqliteStore::refuse_note(std::int64_t note_id,
                                                         const std::string& reason) const {
    return run(*this, step(kRefuseNote, note_id, reason));
}

std::expected<std::vector<LoggedRequest>, StoreError> SqliteStore::read_request_log(
    std::int64_t since_ms) const {
    return with_connection([&](Connection& connection) {
        return connection.query_all(
            kSelectRequests,
            [](const Row& row) {
                ColumnReader read(row);
                return read.finish(
                    LoggedRequest{read.int64(0), read.flag(1), read.optional_int64(2)});
            },
            since_ms);
    });
}

std::expected<std::int64_t, StoreError> SqliteStore::log_request(
    const LoggedRequest& request) const {
    const std::int64_t oldest_kept = request.sent_at_ms - kRequestLogSpanMs;
    return with_connection([&](Connection& connection) {
        return in_savepoint(connection, [&]() -> std::expected<std::int64_t, StoreError> {
            auto id = connection.query_one(
                kInsertRequest,
                [](const Row& row) {
                    ColumnReader read(row);
                    return read.finish(read.int64(0));
                },
                request.sent_at_ms, request.creating, request.answered_at_ms);
            if (!id)
                return id;
            if (auto pruned = connection.execute(kPruneRequests, oldest_kept); !pruned)
                return std::unexpected(std::move(pruned.error()));
            return id;
        });
    });
}

std::expected<void, StoreError> SqliteStore::record_answer(std::int64_t request_id,
                                                           std::int64_t answered_at_ms) const {
    return run(*this, step(kRecordAnswer, request_id, answered_at_ms));
}

std::expected<void, StoreError> SqliteStore::refuse_pending_edit(std::int64_t edit_id,
                                                                 const std::string& reason,
                                                                 const std::string& at) const {
    return run(*this, step(kRefuseEdit, at, edit_id), step(kInsertRefusal, edit_id, reason));
}

std::expected<std::vector<EditRefusal>, StoreError> SqliteStore::list_edit_refusals() const {
    return with_connection([&](Connection& connection) {
        return connection.query_all(kSelectRefusals, [](const Row& row) {
            ColumnReader read(row);
            return read.finish(EditRefusal{read.int64(0), read.text(1)});
        });
    });
}

}  // namespace harbrook::db::sqlite
