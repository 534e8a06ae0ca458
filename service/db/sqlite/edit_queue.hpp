// The edit queue: the edits waiting to be written to GitHub, one row each,
// in queue order. The Shopify sync and the operator queue edits; the
// flusher reads them, charges failed attempts and finishes delivered ones;
// the operator lists and revives them. An edit goes dormant once its retry
// count reaches 15: it stays queued but no longer counts as active.
//
// The rows are plain values (reads hand back copies owned by the caller);
// EditQueueRecords holds the operations, run through Records (records.hpp)
// under the store's lock or inside its batch. Each write of several
// statements runs in a savepoint: it completes or changes nothing. Times
// are utc::format_utc_timestamp texts chosen by the caller (its clock),
// except enqueue_pending_edit's, which is the current UTC time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/error.hpp"

namespace harbrook::db::sqlite {

// One row of pending_edits. Dormant once retry_count reaches 15.
struct PendingEditRow {
    std::int64_t id = 0;  // queue order: a re-queued edit gets a larger id
    std::string entity_type;
    std::string entity_id;
    std::string edit_type;
    std::string payload;
    std::string created_at;
    std::int64_t retry_count = 0;
    std::optional<std::string> last_attempted_at;

    friend bool operator==(const PendingEditRow&, const PendingEditRow&) = default;
};

// The GitHub issue number to store for an entity when an edit finishes:
// entity_type "card", "product" or "unit" (for a unit, every row with that
// serial, as set_unit_issue_number does).
struct IssueNumberChange {
    std::string entity_type;
    std::string entity_id;
    std::int64_t number = 0;

    friend bool operator==(const IssueNumberChange&, const IssueNumberChange&) = default;
};

// Why GitHub refused an edit for good.
struct EditRefusal {
    std::int64_t edit_id = 0;
    std::string reason;

    friend bool operator==(const EditRefusal&, const EditRefusal&) = default;
};

class EditQueueRecords {
  public:
    // Queues an edit stamped with the current UTC time, replacing every
    // earlier edit of the same entity (type and id) and edit type, active or
    // dormant. The new edit is active with retry_count 0.
    [[nodiscard]] std::expected<void, StoreError> enqueue_pending_edit(
        const std::string& entity_type, const std::string& entity_id, const std::string& edit_type,
        const std::string& payload);
    // The number of active edits (retry_count below 15).
    [[nodiscard]] std::expected<std::int64_t, StoreError> count_active_pending_edits();
    // Whether the entity has an active edit of any edit type.
    [[nodiscard]] std::expected<bool, StoreError> has_pending_edits_for_entity(
        const std::string& entity_type, const std::string& entity_id);

    // Active edits (retry_count below 15) in queue order (ascending id).
    [[nodiscard]] std::expected<std::vector<PendingEditRow>, StoreError>
    read_active_pending_edits();
    // Every edit, active or dormant, in queue order.
    [[nodiscard]] std::expected<std::vector<PendingEditRow>, StoreError> list_pending_edits();
    // The same edits handed to `visit` one at a time and kept by no one.
    // `visit` must not throw; the walk stops at the first failed read, and
    // rows already visited stay visited.
    [[nodiscard]] std::expected<void, StoreError> visit_pending_edits(
        const std::function<void(const PendingEditRow&)>& visit);

    // Charges a failed attempt: retry_count + 1, last_attempted_at = `at`.
    [[nodiscard]] std::expected<void, StoreError> charge_pending_edit(std::int64_t edit_id,
                                                                      const std::string& at);
    // A delivered edit: deletes the edit by its row id (an edit queued again
    // meanwhile has a new id and stays) and, when given, stores the entity's
    // issue number, together. An unknown entity type in `issue` is misuse
    // and changes nothing.
    [[nodiscard]] std::expected<void, StoreError> finish_pending_edit(
        std::int64_t edit_id, const std::optional<IssueNumberChange>& issue);
    // GitHub refused the edit for good: it goes dormant at once (retry count
    // 15, last_attempted_at = `at`) with the reason kept beside it. The
    // refusals live in the app's own schema (app_migrations.hpp): a store
    // from open_in_memory lacks them, and this fails there.
    [[nodiscard]] std::expected<void, StoreError> refuse_pending_edit(std::int64_t edit_id,
                                                                      const std::string& reason,
                                                                      const std::string& at);
    // Every stored refusal, by edit id (app schema, as refuse_pending_edit).
    [[nodiscard]] std::expected<std::vector<EditRefusal>, StoreError> list_edit_refusals();

    // Makes the named edits active again (retry_count 0); gives how many
    // rows changed. Unknown ids are skipped. last_attempted_at is kept: the
    // flusher searches from it for what a lost response may have created,
    // so a revived edit falls due within 15 to 25 s of its last attempt.
    [[nodiscard]] std::expected<std::int64_t, StoreError> revive_pending_edits(
        std::span<const std::int64_t> edit_ids);
    // The same for every edit in the queue.
    [[nodiscard]] std::expected<std::int64_t, StoreError> revive_all_pending_edits();

  protected:
    explicit EditQueueRecords(Connection& connection) : connection_(connection) {}

  private:
    Connection& connection_;
};

}  // namespace harbrook::db::sqlite
