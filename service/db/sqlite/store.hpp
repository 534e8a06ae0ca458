// SqliteStore: the store object. It owns one SQLite connection behind one
// lock; every operation takes the lock for its whole run, so a store may be
// shared by reference between threads. Dropping the store closes the
// connection (for an in-memory database, discarding every record).
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/error.hpp"
#include "service/db/sqlite/migration.hpp"

namespace harbrook::db::sqlite {

// The one abnormal end of the core: an operation on a store whose lock was
// poisoned because an earlier operation ended by an exception while it held
// the lock. The connection is never touched again.
class StorePoisoned : public std::runtime_error {
  public:
    StorePoisoned()
        : std::runtime_error(
              "the store's lock is poisoned: an earlier operation ended abnormally while "
              "holding it") {}
};

// The failure of open_in_memory: opening the database or switching on
// foreign keys failed, or the migrations did.
struct OpenError {
    std::variant<StoreError, MigrationError> cause;
};
[[nodiscard]] std::string to_string(const OpenError& error);
[[nodiscard]] std::string diagnostic(const OpenError& error);

class SqliteStore;

// A new, empty, private in-memory database with foreign keys enforced and
// every migration applied. On failure nothing is left open.
[[nodiscard]] std::expected<SqliteStore, OpenError> open_in_memory();

class SqliteStore {
  public:
    SqliteStore(SqliteStore&&) noexcept = default;
    SqliteStore& operator=(SqliteStore&&) noexcept = default;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;
    ~SqliteStore();

    // Runs `work(Connection&)` holding the store's lock, and gives back its
    // result. For the store's own operations and its tests. If `work` ends
    // by an exception, the lock is poisoned for good and the exception goes
    // on; on a poisoned store this throws StorePoisoned without calling
    // `work`.
    template <class Work>
    auto with_connection(Work&& work) const -> std::invoke_result_t<Work&, Connection&> {
        std::unique_lock lock(state_->mutex);
        if (state_->poisoned)
            throw StorePoisoned();
        try {
            return work(state_->connection);
        } catch (...) {
            state_->poisoned = true;
            throw;
        }
    }

    // Whether an operation has poisoned the lock.
    [[nodiscard]] bool is_poisoned() const;

  private:
    friend std::expected<SqliteStore, OpenError> open_in_memory();
    explicit SqliteStore(Connection connection);

    struct State {
        explicit State(Connection c) : connection(std::move(c)) {}
        std::mutex mutex;
        bool poisoned = false;  // guarded by mutex
        Connection connection;  // guarded by mutex
    };
    std::unique_ptr<State> state_;
};

}  // namespace harbrook::db::sqlite
