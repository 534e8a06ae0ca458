// The mirror ledger: what GitHub holds of each entity and note, the one
// record that "exactly one issue per entity" and "one comment per note"
// rest on; with it the notes still to be posted and the log of recent
// mutating requests that paces the flusher (the refusals: edit_queue.hpp;
// the flush lease: lease.hpp).
//
// The ledger, note comments and request log are tables of the app's own
// schema (app_migrations.hpp): a store from open_in_memory lacks them, and
// these operations fail there with the database's error. The rows are plain
// values (reads hand back copies owned by the caller); MirrorLedgerRecords
// holds the operations, run through Records (records.hpp) under the store's
// lock or inside its batch. Each write completes or changes nothing. Texts
// of times are utc::format_utc_timestamp texts chosen by the caller (its
// clock).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/error.hpp"

namespace harbrook::db::sqlite {

// An entity's row of the mirror ledger. create_sent_at is set while a
// creating request's outcome is unknown: the time of the first such request,
// never moved until the outcome is settled.
struct MirrorEntry {
    std::optional<std::int64_t> issue_number;
    std::optional<std::int64_t> issue_id;  // GitHub's id, which sub-issues take
    std::optional<std::string> create_sent_at;
    std::optional<std::int64_t> parent_number;  // unit: its product's issue, once linked
    std::optional<std::string> parent_problem;  // unit: why it could not be linked

    friend bool operator==(const MirrorEntry&, const MirrorEntry&) = default;
};

// A note row's comment: when it was first sent while the outcome is unknown,
// the comment's id once posted, or why GitHub refused it for good (a refused
// note is skipped, so that it never holds back the card's later notes).
struct NoteComment {
    std::optional<std::string> sent_at;
    std::optional<std::int64_t> comment_id;
    std::optional<std::string> refusal;

    friend bool operator==(const NoteComment&, const NoteComment&) = default;
};

// A mutating request sent to GitHub, times in ms since 1970. The answer's
// time is absent while the request is in flight, and stays so when its
// process died before the answer came.
struct LoggedRequest {
    std::int64_t sent_at_ms = 0;
    bool creating = false;  // created an issue or a comment
    std::optional<std::int64_t> answered_at_ms;

    friend bool operator==(const LoggedRequest&, const LoggedRequest&) = default;
};

// An entity the ledger notes a problem for: a unit not under its product's
// issue, and why.
struct MirrorProblem {
    std::string entity_type;
    std::string entity_id;
    std::string problem;

    friend bool operator==(const MirrorProblem&, const MirrorProblem&) = default;
};

// A note whose synced_at is still NULL, with its row id.
struct UnsyncedNote {
    std::int64_t id = 0;
    std::string note_date;
    std::string content;
    std::optional<std::string> author;

    friend bool operator==(const UnsyncedNote&, const UnsyncedNote&) = default;
};

class MirrorLedgerRecords {
  public:
    // The entity's ledger row; absent when none was ever written.
    [[nodiscard]] std::expected<std::optional<MirrorEntry>, StoreError> read_mirror(
        const std::string& entity_type, const std::string& entity_id);
    // A creating request for the entity is about to be sent at `at`: sets
    // create_sent_at unless it is already set (the first time is kept).
    [[nodiscard]] std::expected<void, StoreError> mark_create_sent(const std::string& entity_type,
                                                                   const std::string& entity_id,
                                                                   const std::string& at);
    // The entity's issue is known (created, or found by its marker): stores
    // number and id in the ledger and the number in the entity's own row
    // ("card", "product", "unit"), and clears create_sent_at, together. A
    // new number forgets the old issue's parent link. An unknown entity type
    // is misuse and changes nothing.
    [[nodiscard]] std::expected<void, StoreError> record_issue(
        const std::string& entity_type, const std::string& entity_id, std::int64_t number,
        std::optional<std::int64_t> issue_id);
    // A unit's link to its product's issue: the parent's number once linked,
    // or the problem that kept it from being linked.
    [[nodiscard]] std::expected<void, StoreError> record_parent(
        const std::string& entity_type, const std::string& entity_id,
        std::optional<std::int64_t> parent_number, const std::optional<std::string>& problem);
    // The ledger's rows that note a problem (a unit not under its product's
    // issue), by entity.
    [[nodiscard]] std::expected<std::vector<MirrorProblem>, StoreError> list_mirror_problems();

    // The card's notes whose synced_at is NULL, oldest first (note_date, then
    // id). A core table: this works on every store.
    [[nodiscard]] std::expected<std::vector<UnsyncedNote>, StoreError> read_unsynced_notes(
        const std::string& card_id);
    // The note row's comment record; absent when none was ever written.
    [[nodiscard]] std::expected<std::optional<NoteComment>, StoreError> read_note_comment(
        std::int64_t note_id);
    // The note's comment is about to be sent at `at` (the first time is kept).
    [[nodiscard]] std::expected<void, StoreError> mark_note_sent(std::int64_t note_id,
                                                                 const std::string& at);
    // The note's comment is posted (or found): records it, clears sent_at and
    // sets notes.synced_at = `at`, together.
    [[nodiscard]] std::expected<void, StoreError> record_note_comment(std::int64_t note_id,
                                                                      std::int64_t comment_id,
                                                                      const std::string& at);
    // GitHub refused the note's comment for good: kept with the reason, so
    // that delivery skips it.
    [[nodiscard]] std::expected<void, StoreError> refuse_note(std::int64_t note_id,
                                                              const std::string& reason);

    // The mutating requests sent at or after `since_ms`, oldest first.
    [[nodiscard]] std::expected<std::vector<LoggedRequest>, StoreError> read_request_log(
        std::int64_t since_ms);
    // Logs a request and drops the entries sent more than an hour before it;
    // gives the new entry's id, for record_answer.
    [[nodiscard]] std::expected<std::int64_t, StoreError> log_request(const LoggedRequest& request);
    // The logged request's answer came at `answered_at_ms`. An entry dropped
    // meanwhile (older than the hour kept) is no failure.
    [[nodiscard]] std::expected<void, StoreError> record_answer(std::int64_t request_id,
                                                                std::int64_t answered_at_ms);

  protected:
    explicit MirrorLedgerRecords(Connection& connection) : connection_(connection) {}

  private:
    Connection& connection_;
};

}  // namespace harbrook::db::sqlite
