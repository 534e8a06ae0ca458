// The store's side of the leases: one set of statements per table, taking
// their parameters in the same order (the shop or project of a sync lease
// last), so one
// path serves both tables.
#include "service/db/sqlite/lease.hpp"

#include "service/db/sqlite/statement_result.hpp"

namespace harbrook::db::sqlite {
namespace {

// Placeholders are numbered per statement and the callers bind by position. For the sync leases
// the key is ?6 in `take`, ?1 in `select` and ?2 in `release`; in `take`, ?5 is the current time,
// used only to test expiry.
struct LeaseStatements {
    // One statement takes or renews the lease, so two processes racing for
    // it cannot both succeed: SQLite serialises the writes.
    std::string_view take;
    std::string_view select;
    std::string_view release;
};

// The constant slot 1 makes all flushers collide on one row, so these statements need no key
// parameter.
constexpr LeaseStatements kFlushLease{
    "INSERT INTO flush_lease (slot, holder, pid, host, expires_at) VALUES (1, ?1, ?2, ?3, ?4) "
    "ON CONFLICT (slot) DO UPDATE SET holder = excluded.holder, pid = excluded.pid, "
    "host = excluded.host, expires_at = excluded.expires_at "
    "WHERE flush_lease.holder = excluded.holder OR flush_lease.expires_at <= ?5",
    "SELECT holder, pid, host, expires_at FROM flush_lease WHERE slot = 1",
    "DELETE FROM flush_lease WHERE holder = ?1",
};

constexpr LeaseStatements kShopifySyncLease{
    "INSERT INTO shopify_sync_lease (shop, holder, pid, host, expires_at) "
    "VALUES (?6, ?1, ?2, ?3, ?4) "
    "ON CONFLICT (shop) DO UPDATE SET holder = excluded.holder, pid = excluded.pid, "
    "host = excluded.host, expires_at = excluded.expires_at "
    "WHERE shopify_sync_lease.holder = excluded.holder OR shopify_sync_lease.expires_at <= ?5",
    "SELECT holder, pid, host, expires_at FROM shopify_sync_lease WHERE shop = ?1",
    "DELETE FROM shopify_sync_lease WHERE holder = ?1 AND shop = ?2",
};

constexpr LeaseStatements kProjectSyncLease{
    "INSERT INTO project_sync_lease (project, holder, pid, host, expires_at) "
    "VALUES (?6, ?1, ?2, ?3, ?4) "
    "ON CONFLICT (project) DO UPDATE SET holder = excluded.holder, pid = excluded.pid, "
    "host = excluded.host, expires_at = excluded.expires_at "
    "WHERE project_sync_lease.holder = excluded.holder OR project_sync_lease.expires_at <= ?5",
    "SELECT holder, pid, host, expires_at FROM project_sync_lease WHERE project = ?1",
    "DELETE FROM project_sync_lease WHERE holder = ?1 AND project = ?2",
};

// The upsert's WHERE decides the race. With expires_at 5000 in the row, another holder gets the
// lease at now_ms 5000 but not at 4999, while the holder itself renews at either time. The pack is
// empty for the flush lease and holds one key for a sync lease.
template <class... Shop>
std::expected<Lease, StoreError> take(Connection& connection, const LeaseStatements& sql,
                                      const Lease& wanted, std::int64_t now_ms,
                                      const Shop&... shop) {
    // The write and the read-back share a savepoint, so the row returned is the one this attempt
    // left or met, not one written by another process in between.
    return in_savepoint(connection, [&]() -> std::expected<Lease, StoreError> {
        // A losing upsert changes no row and still succeeds, so success here does not mean the
        // lease was taken; the caller has to compare the holder in the row read back.
        if (auto taken = connection.execute(sql.take, wanted.holder, wanted.pid, wanted.host,
                                            wanted.expires_at_ms, now_ms, shop...);
            !taken) {
            return std::unexpected(std::move(taken.error()));
        }
        return connection.query_one(
            sql.select,
            [](const Row& row) {
                ColumnReader read(row);
                // The indexes follow the column order of `select`, the same for the three tables.
                return read.finish(Lease{read.text(0), read.int64(1), read.text(2), read.int64(3)});
            },
            shop...);
    });
}

}  // namespace

std::expected<Lease, StoreError> LeaseRecords::acquire_lease(const LeaseSlot& slot,
                                                             const Lease& wanted,
                                                             std::int64_t now_ms) {
    if (slot.shop)
        return take(connection_, kShopifySyncLease, wanted, now_ms, *slot.shop);
    if (slot.project)
        return take(connection_, kProjectSyncLease, wanted, now_ms, *slot.project);
    return take(connection_, kFlushLease, wanted, now_ms);
}

std::expected<void, StoreError> LeaseRecords::release_lease(const LeaseSlot& slot,
                                                            const std::string& holder) {
    // The delete matches on the holder too. Once another run has taken over an expired lease it
    // removes nothing, and since the count is dropped that also reports success.
    if (slot.shop)
        return discard_count(connection_.execute(kShopifySyncLease.release, holder, *slot.shop));
    if (slot.project)
        return discard_count(connection_.execute(kProjectSyncLease.release, holder, *slot.project));
    return discard_count(connection_.execute(kFlushLease.release, holder));
}

}  // namespace harbrook::db::sqlite
