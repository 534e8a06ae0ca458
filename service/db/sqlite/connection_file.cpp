// The connection facilities that only a database file needs: the busy
// timeout, the read-only test and the online backup.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>

#include "service/db/sqlite/connection.hpp"

namespace harbrook::db::sqlite {

// Sleeps a millisecond and asks again until the timeout has passed on
// the clock since the wait began (SQLite counts the calls from 0 for
// each wait). SQLite's own handler backs off to 100 ms sleeps; against
// writers that take the lock again within microseconds of releasing it,
// so rare a look can starve for the whole timeout. Looking every
// millisecond finds the lock's short free moments. The clock, not the
// number of calls, bounds the wait: where a sleep of 1 ms lasts a
// scheduler tick (about 15.6 ms on Windows), counting calls would wait
// fifteen times too long.
int Connection::BusyWait::handle(void* self, int calls) {
    auto& wait = *static_cast<BusyWait*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (calls == 0)
        wait.began = now;
    else if (now - wait.began >= wait.timeout)
        return 0;
    sqlite3_sleep(1);
    return 1;
}

std::expected<void, StoreError> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    if (timeout <= std::chrono::milliseconds::zero()) {
        const int rc = sqlite3_busy_handler(db_, nullptr, nullptr);
        if (rc != SQLITE_OK)
            return std::unexpected(StoreError::sqlite_failure(rc, sqlite3_errstr(rc)));
        busy_wait_.reset();
        return {};
    }
    auto wait = std::make_unique<BusyWait>(BusyWait{timeout, {}});
    const int rc = sqlite3_busy_handler(db_, &BusyWait::handle, wait.get());
    if (rc != SQLITE_OK)
        return std::unexpected(StoreError::sqlite_failure(rc, sqlite3_errstr(rc)));
    busy_wait_ = std::move(wait);  // the handler replaced points at the old one no longer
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
