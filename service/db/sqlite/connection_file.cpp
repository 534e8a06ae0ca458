// The connection facilities that only a database file needs: the busy
// timeout, the read-only test and the online backup.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

#include "service/db/sqlite/connection.hpp"

namespace harbrook::db::sqlite {

namespace {

// Waits a millisecond per call until the timeout (in milliseconds, carried in
// the handler's argument) is spent. SQLite's own handler backs off to 100 ms
// sleeps; against writers that take the lock again within microseconds of
// releasing it, so rare a look can starve for the whole timeout. Looking
// every millisecond finds the lock's short free moments.
int wait_briefly(void* timeout_ms, int calls) {
    if (calls >= static_cast<int>(reinterpret_cast<std::intptr_t>(timeout_ms)))
        return 0;
    sqlite3_sleep(1);
    return 1;
}

}  // namespace

std::expected<void, StoreError> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0,
                                                               std::numeric_limits<int>::max());
    const int rc =
        ms == 0 ? sqlite3_busy_handler(db_, nullptr, nullptr)
                : sqlite3_busy_handler(db_, wait_briefly,
                                       reinterpret_cast<void*>(static_cast<std::intptr_t>(ms)));
    if (rc != SQLITE_OK)
        return std::unexpected(StoreError::sqlite_failure(rc, sqlite3_errstr(rc)));
    return {};
}

bool Connection::read_only() const {
    return sqlite3_db_readonly(db_, "main") == 1;
}

std::expected<void, StoreError> Connection::copy_to(Connection& target,
                                                    const std::atomic<bool>* cancel) {
    // The source keeps one read snapshot for the whole copy, so writers on
    // other connections never restart it and the copy is one committed state.
    auto snapshot = Transaction::begin(*this);
    if (!snapshot)
        return std::unexpected(std::move(snapshot.error()));
    if (auto started = batch("SELECT count(*) FROM sqlite_schema"); !started)
        return started;
    sqlite3_backup* backup = sqlite3_backup_init(target.db_, "main", db_, "main");
    if (backup == nullptr)
        return std::unexpected(target.last_error());
    // Steps of 4 MB at the default page size: a cancel is seen promptly.
    constexpr int kPagesPerStep = 1024;
    int stepped = SQLITE_OK;
    while (stepped == SQLITE_OK) {
        if (cancel != nullptr && cancel->load()) {
            stepped = SQLITE_INTERRUPT;
            break;
        }
        stepped = sqlite3_backup_step(backup, kPagesPerStep);
    }
    const int finished = sqlite3_backup_finish(backup);
    if (stepped == SQLITE_INTERRUPT)
        return std::unexpected(StoreError::sqlite_failure(stepped, "the copy was interrupted"));
    if (stepped != SQLITE_DONE)
        return std::unexpected(StoreError::sqlite_failure(stepped, sqlite3_errstr(stepped)));
    if (finished != SQLITE_OK)
        return std::unexpected(target.last_error());
    return snapshot->commit();
}

}  // namespace harbrook::db::sqlite
