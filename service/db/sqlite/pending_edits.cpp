// The queue of edits waiting to be written to GitHub. An edit goes dormant
// once its retry count reaches kDormantRetryCount (edit_kinds.hpp): it stays
// queued but no longer counts.
#include "service/db/sqlite/edit_kinds.hpp"
#include "service/db/sqlite/record_operations.hpp"
#include "service/db/sqlite/statement_result.hpp"
#include "service/db/sqlite/store.hpp"
#include "service/utc/timestamp.hpp"

namespace harbrook::db::sqlite {
namespace {

// Keyed by the entity's type as well as its id: entities of different types
// may share an id, and one's edit must not replace the other's.
constexpr std::string_view kDeleteEarlier =
    "DELETE FROM pending_edits WHERE entity_type = ?1 AND entity_id = ?2 AND edit_type = ?3";
// Each new edit starts at zero retries, so replacing a dormant edit makes it count as active
// again.
constexpr std::string_view kInsertEdit =
    "INSERT INTO pending_edits (entity_type, entity_id, edit_type, payload, created_at, "
    "retry_count) VALUES (?1, ?2, ?3, ?4, ?5, 0)";
// The two counts are the queue's published queries, text and all: they spell
// the threshold as the literal, which must stay the constant's value.
constexpr std::string_view kCountActive =
    "SELECT COUNT(*) FROM pending_edits WHERE retry_count < 15";
// The edit type is not part of the filter: an active edit of whatever type counts for the entity.
constexpr std::string_view kCountActiveForEntity =
    "SELECT COUNT(*) FROM pending_edits WHERE entity_type = ?1 AND entity_id = ?2 AND "
    "retry_count < 15";
// Changing kDormantRetryCount alone stops the build here; the literal in both queries has to
// change with it.
static_assert(kDormantRetryCount == 15,
              "the counting queries spell the dormant threshold as the literal 15");

// COUNT(*) without GROUP BY yields exactly one row, with 0 when nothing matches, so the callers of
// query_one have no missing row to handle.
std::expected<std::int64_t, StoreError> map_count(const Row& row) {
    return row.int64(0);
}

}  // namespace

namespace record_ops {

// Replaces instead of adding: a second edit with the same entity type, id and edit type removes
// the first, payload and retry count included. Edits of another type for the same entity stay
// queued beside it.
std::expected<void, StoreError> enqueue_pending_edit(Connection& connection,
                                                     const std::string& entity_type,
                                                     const std::string& entity_id,
                                                     const std::string& edit_type,
                                                     const std::string& payload) {
    // The replacing edit gets the present time, so created_at tells when the latest payload was
    // queued, not when the entity first had an edit waiting.
    const std::string created_at = utc::format_utc_timestamp(utc::utc_now_seconds());
    // Without the savepoint, a failed insert after the delete would lose the earlier edit and
    // queue nothing in its place.
    return in_savepoint(connection, [&]() -> std::expected<void, StoreError> {
        // Deleting no row is the normal case for a first edit; only a database error stops here.
        if (auto deleted = discard_count(
                connection.execute(kDeleteEarlier, entity_type, entity_id, edit_type));
            !deleted) {
            return deleted;
        }
        return discard_count(connection.execute(kInsertEdit, entity_type, entity_id, edit_type,
                                                payload, created_at));
    });
}

std::expected<std::int64_t, StoreError> count_active_pending_edits(Connection& connection) {
    return connection.query_one(kCountActive, map_count);
}

// Dormant edits do not make this true: an entity whose only edit has 14 retries gives true, and
// with 15 it gives false although the row is still queued.
std::expected<bool, StoreError> has_pending_edits_for_entity(Connection& connection,
                                                             const std::string& entity_type,
                                                             const std::string& entity_id) {
    auto count = connection.query_one(kCountActiveForEntity, map_count, entity_type, entity_id);
    if (!count)
        return std::unexpected(std::move(count.error()));
    return *count > 0;
}

}  // namespace record_ops

// The store's methods borrow the connection from with_connection for one operation, while the
// StoreBatch methods further down use the one the batch already holds. Both forward to record_ops,
// so a change to the queue's rules belongs there.
std::expected<void, StoreError> SqliteStore::enqueue_pending_edit(
    const std::string& entity_type, const std::string& entity_id, const std::string& edit_type,
    const std::string& payload) const {
    return with_connection([&](Connection& c) {
        return record_ops::enqueue_pending_edit(c, entity_type, entity_id, edit_type, payload);
    });
}

std::expected<std::int64_t, StoreError> SqliteStore::count_active_pending_edits() const {
    return with_connection(
        [&](Connection& c) { return record_ops::count_active_pending_edits(c); });
}

std::expected<bool, StoreError> SqliteStore::has_pending_edits_for_entity(
    const std::string& entity_type, const std::string& entity_id) const {
    return with_connection([&](Connection& c) {
        return record_ops::has_pending_edits_for_entity(c, entity_type, entity_id);
    });
}

// The savepoint nests within whatever the batch has open on its connection, so a failed enqueue
// undoes its own delete and insert and leaves the batch's earlier writes in place.
std::expected<void, StoreError> StoreBatch::enqueue_pending_edit(const std::string& entity_type,
                                                                 const std::string& entity_id,
                                                                 const std::string& edit_type,
                                                                 const std::string& payload) {
    return record_ops::enqueue_pending_edit(connection_, entity_type, entity_id, edit_type,
                                            payload);
}

std::expected<std::int64_t, StoreError> StoreBatch::count_active_pending_edits() {
    return record_ops::count_active_pending_edits(connection_);
}

// Running on the batch's own connection, this also sees edits that the batch has queued but not
// yet committed.
std::expected<bool, StoreError> StoreBatch::has_pending_edits_for_entity(
    const std::string& entity_type, const std::string& entity_id) {
    return record_ops::has_pending_edits_for_entity(connection_, entity_type, entity_id);
}

}  // namespace harbrook::db::sqlite
