/*
 * Builds in-memory stores and holds the parts of SqliteStore that need no template. Opening runs
 * in a fixed order: foreign keys, core migrations, access paths, then the app's migrations if
 * asked for. The look functions serve the retry loop in the header, which refreshes the connection
 * before a read and checks afterwards that the file stayed the same.
 */
#include "service/db/sqlite/store.hpp"

#include <sqlite3.h>

#include "service/db/sqlite/access_paths.hpp"
#include "service/db/sqlite/app_migrations.hpp"

namespace harbrook::db::sqlite {
namespace {

// Runs the whole batch in one transaction, so a failure partway leaves none of it behind.
std::expected<void, StoreError> create_access_paths(Connection& connection) {
    auto transaction = Transaction::begin(connection);
    if (!transaction)
        return std::unexpected(std::move(transaction.error()));
    if (auto created = connection.batch(kAccessPaths); !created)
        return created;
    return transaction->commit();
}

}  // namespace

// The state lives on the heap because a mutex and an atomic cannot be moved, while the store can.
// A moved-from store has no state left and must not be used.
SqliteStore::SqliteStore(Connection connection)
    : state_(std::make_unique<State>(std::move(connection))) {}

SqliteStore::~SqliteStore() = default;

std::expected<void, StoreError> SqliteStore::refresh_look() const {
    if (!state_->watch || !state_->watch->changed())
        return {};
    auto reopened = state_->watch->reopen();
    if (!reopened)
        return std::unexpected(std::move(reopened.error()));
    state_->connection = std::move(reopened->connection);
    // Once the file is read with SQLite's own locks, the watch has no more use. Without it, later
    // operations skip the retry loop and run once.
    if (!reopened->immutable)
        state_->watch.reset();
    return {};
}

bool SqliteStore::look_intact() const {
    return !state_->watch || !state_->watch->changed();
}

StoreError SqliteStore::look_kept_changing() {
    return StoreError::sqlite_failure(
        SQLITE_BUSY, "the file kept changing while it was read: another program is writing it");
}

void SqliteStore::watch_file(std::unique_ptr<FileWatch> watch) {
    // Takes the lock itself, so it must not be called from inside an operation on the same store.
    const std::scoped_lock lock(state_->mutex);
    state_->watch = std::move(watch);
}

bool SqliteStore::is_poisoned() const {
    // Asked from inside an operation on this thread: that operation holds
    // the lock, and found it clear.
    if (state_->holder.load(std::memory_order_relaxed) == std::this_thread::get_id())
        return false;
    std::lock_guard lock(state_->mutex);
    return state_->poisoned;
}

std::expected<SqliteStore, OpenError> open_in_memory() {
    auto connection = Connection::open(":memory:");
    if (!connection)
        return std::unexpected(OpenError{std::move(connection.error())});
    // Foreign keys must be on before any other statement, the migrations included.
    if (auto on = connection->batch("PRAGMA foreign_keys = ON;"); !on) {
        return std::unexpected(OpenError{std::move(on.error())});
    }
    if (auto migrated = run_migrations(*connection); !migrated) {
        return std::unexpected(OpenError{std::move(migrated.error())});
    }
    if (auto indexed = create_access_paths(*connection); !indexed) {
        return std::unexpected(OpenError{std::move(indexed.error())});
    }
    // The store takes over the connection only after every step has succeeded; until then it is a
    // local that each early return destroys.
    return SqliteStore(std::move(*connection));
}

std::expected<SqliteStore, OpenError> open_app_in_memory() {
    auto store = open_in_memory();
    if (!store)
        return store;
    auto migrated = store->with_connection([](Connection& connection) {
        return run_migrations(connection, kAppMigrations, kAppHistoryTable);
    });
    // Returning here destroys the store, and the in-memory database goes with it, so a partly
    // migrated one is not handed out.
    if (!migrated)
        return std::unexpected(OpenError{std::move(migrated.error())});
    return store;
}

}  // namespace harbrook::db::sqlite
