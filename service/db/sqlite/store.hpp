// SqliteStore: the store object. It owns one SQLite connection behind one
// lock; every operation takes the lock for its whole run, so a store may be
// shared by reference between threads. Dropping the store closes the
// connection (for an in-memory database, discarding every record). Stores
// over the same database file, in one process or several, share it safely:
// SQLite's file locks serialise their writes.
//
// The record operations are Records' (records.hpp), reached through
// with_records, write_batch and call; opening a file is file_store.hpp's.
// This header includes both, so that one include gives the whole store.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/error.hpp"
#include "service/db/sqlite/file_error.hpp"
#include "service/db/sqlite/file_store.hpp"
#include "service/db/sqlite/migration.hpp"
#include "service/db/sqlite/records.hpp"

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

// The end of a with_connection call made while the same thread already runs
// one on that store, when `work`'s result cannot hold a StoreError: thrown
// before the lock is touched, so nothing waits and nothing is poisoned by it.
// The store's own operations never throw it; they return a misuse error.
class StoreReentered : public std::logic_error {
  public:
    // Also the description of the misuse error that a store operation returns.
    static constexpr const char* kWhat =
        "a store operation was started from inside another operation on the same store and "
        "thread";
    StoreReentered() : std::logic_error(kWhat) {}
};

// A new, empty, private in-memory database with foreign keys enforced and
// every core migration applied. On failure nothing is left open.
[[nodiscard]] std::expected<SqliteStore, OpenError> open_in_memory();
// The same with the app's own migrations applied after the core's
// (app_migrations.hpp), as open_file applies them: the store the app's tests
// use. open_in_memory stays exactly the core's schema.
[[nodiscard]] std::expected<SqliteStore, OpenError> open_app_in_memory();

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
    //
    // The lock is not recursive, so a call from inside `work` on the same
    // thread (a store operation included) would wait for itself for ever.
    // Such a call is refused at once without touching the lock: when its
    // result can hold a StoreError (every store operation's can), it returns
    // a misuse error; otherwise it throws StoreReentered. Calls from other
    // threads wait as usual.
    //
    // On a store read through an immutable look, a `work` whose result can
    // hold a StoreError runs again (on a fresh connection) when the file
    // changed while it ran, so it must not act outside the connection.
    template <class Work>
    auto with_connection(Work&& work) const -> std::invoke_result_t<Work&, Connection&> {
        return locked(work, nullptr);
    }

    // Whether an operation has poisoned the lock.
    [[nodiscard]] bool is_poisoned() const;

    // Runs `work(Records&)` holding the store's lock, with_connection's
    // rules all holding (a Records' every operation can fail with a
    // StoreError): the lock is held from the first statement to the
    // complete result, a reentrant call returns a misuse error, and on an
    // immutable look `work` runs again when the file changed. Several
    // operations in one `work` see one connection but no common snapshot
    // unless `work` takes one; write_batch does.
    template <class Work>
    auto with_records(Work&& work) const -> std::invoke_result_t<Work&, Records&> {
        return with_connection([&](Connection& connection) {
            Records records(connection);
            return work(records);
        });
    }

    // One record operation under the lock: call(&Records::read_mirror,
    // type, id). The arguments are borrowed for the call.
    template <class Operation, class... Args>
    auto call(Operation operation, const Args&... args) const {
        return with_records(
            [&](Records& records) { return std::invoke(operation, records, args...); });
    }

    // Runs `work(Records&)` inside one write transaction (taken at once,
    // BEGIN IMMEDIATE) holding the store's lock. `work` returns
    // std::expected<T, StoreError>: success commits every write it made,
    // failure rolls all of them back; either way its result comes back
    // (or the failure of beginning or committing). Many writes in one
    // transaction wait for the disk once; reads see the batch's earlier
    // writes, and a write of several statements is still all-or-nothing on
    // its own.
    template <class Work>
    auto write_batch(Work&& work) const -> std::invoke_result_t<Work&, Records&> {
        return with_connection(
            [&](Connection& connection) -> std::invoke_result_t<Work&, Records&> {
                auto transaction = Transaction::begin_immediate(connection);
                if (!transaction)
                    return std::unexpected(std::move(transaction.error()));
                Records records(connection);
                auto result = work(records);
                if (!result)
                    return result;  // the transaction's destructor rolls back
                if (auto committed = transaction->commit(); !committed)
                    return std::unexpected(std::move(committed.error()));
                return result;
            });
    }

    // Records' visit_card_list and visit_pending_edits under the lock.
    // `visit` runs under the lock: it must not use this store, nor throw.
    // On an immutable look the walk runs again after a change of the file
    // only while no row went out; after that, the change fails it as busy.
    [[nodiscard]] std::expected<void, StoreError> visit_card_list(
        const std::function<void(const CardListRow&)>& visit) const {
        return streamed(&Records::visit_card_list, visit);
    }
    [[nodiscard]] std::expected<void, StoreError> visit_pending_edits(
        const std::function<void(const PendingEditRow&)>& visit) const {
        return streamed(&Records::visit_pending_edits, visit);
    }

    // ---- The file as a whole (file_integrity.cpp, file_backup.cpp) -------

    // The problems that SQLite's integrity_check and foreign_key_check
    // report, then every row of the store's tables that its reads would
    // refuse (text that is not UTF-8, a flag or integer out of range, a
    // value of the wrong type), named by table and key: one text each;
    // empty when the database is sound. When integrity_check stops on a
    // damaged page, the problems it listed come first and its error last.
    [[nodiscard]] std::expected<std::vector<std::string>, StoreError> check_integrity() const;

    // Writes a consistent copy of the database, as of one committed state, to
    // `target` through SQLite's backup interface. Other connections keep
    // writing meanwhile; this store's operations wait for the copy. The copy
    // is written to a new file created exclusively beside `target`, synced,
    // then given the name `target` by a rename that never replaces a file:
    // an existing `target` (one that appeared during the copy included) is
    // refused and left as it is. On failure the new file is removed, and no
    // other file is touched.
    // When `cancel` is given and becomes set, the copy stops soon after
    // and fails, leaving nothing behind.
    [[nodiscard]] std::expected<void, FileError> backup_to(
        const std::filesystem::path& target, const std::atomic<bool>* cancel = nullptr) const;

    // ---- Record operations by name ----------------------------------------
    // The core's card, unit and queue operations, which the self-check calls
    // by name: each is call(&Records::<same name>, ...), its contract in
    // cards.hpp, products.hpp or edit_queue.hpp.

    [[nodiscard]] std::expected<void, StoreError> upsert_card(const CardRow& card) const {
        return call(&Records::upsert_card, card);
    }
    [[nodiscard]] std::expected<std::vector<CardRow>, StoreError> read_all_cards() const {
        return call(&Records::read_all_cards);
    }
    [[nodiscard]] std::expected<void, StoreError> set_card_issue_number(const std::string& card_id,
                                                                        std::int64_t number) const {
        return call(&Records::set_card_issue_number, card_id, number);
    }
    [[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> read_card_issue_number(
        const std::string& card_id) const {
        return call(&Records::read_card_issue_number, card_id);
    }
    [[nodiscard]] std::expected<void, StoreError> upsert_product(const ProductRow& product) const {
        return call(&Records::upsert_product, product);
    }
    [[nodiscard]] std::expected<std::vector<ProductRow>, StoreError> read_all_products() const {
        return call(&Records::read_all_products);
    }
    [[nodiscard]] std::expected<std::optional<ProductRow>, StoreError> read_product_by_id(
        const std::string& product_id) const {
        return call(&Records::read_product_by_id, product_id);
    }
    [[nodiscard]] std::expected<void, StoreError> upsert_unit(const SerialUnitRow& unit) const {
        return call(&Records::upsert_unit, unit);
    }
    [[nodiscard]] std::expected<std::vector<SerialUnitRow>, StoreError> read_units_by_product(
        const std::string& product_id) const {
        return call(&Records::read_units_by_product, product_id);
    }
    [[nodiscard]] std::expected<std::optional<SerialUnitRow>, StoreError> read_unit_by_id(
        const std::string& serial_id) const {
        return call(&Records::read_unit_by_id, serial_id);
    }
    [[nodiscard]] std::expected<void, StoreError> update_unit_state(
        const std::string& serial_id, const std::string& state,
        const std::optional<std::string>& assigned_card_id,
        const std::optional<std::string>& assigned_at) const {
        return call(&Records::update_unit_state, serial_id, state, assigned_card_id, assigned_at);
    }
    [[nodiscard]] std::expected<std::vector<SerialUnitRow>, StoreError> read_units_by_card(
        const std::string& card_id) const {
        return call(&Records::read_units_by_card, card_id);
    }
    [[nodiscard]] std::expected<void, StoreError> set_unit_issue_number(
        const std::string& serial_id, std::int64_t number) const {
        return call(&Records::set_unit_issue_number, serial_id, number);
    }
    [[nodiscard]] std::expected<void, StoreError> enqueue_pending_edit(
        const std::string& entity_type, const std::string& entity_id, const std::string& edit_type,
        const std::string& payload) const {
        return call(&Records::enqueue_pending_edit, entity_type, entity_id, edit_type, payload);
    }
    [[nodiscard]] std::expected<std::int64_t, StoreError> count_active_pending_edits() const {
        return call(&Records::count_active_pending_edits);
    }
    [[nodiscard]] std::expected<bool, StoreError> has_pending_edits_for_entity(
        const std::string& entity_type, const std::string& entity_id) const {
        return call(&Records::has_pending_edits_for_entity, entity_type, entity_id);
    }
    [[nodiscard]] std::expected<std::vector<PendingEditRow>, StoreError> read_active_pending_edits()
        const {
        return call(&Records::read_active_pending_edits);
    }

  private:
    // The lock taken, `work` run once, or again while the file it reads
    // changed under an immutable look (see FileWatch) and `*emitted` (a
    // streaming read's "a row went out") is not set.
    template <typename Work>
    auto locked(Work& work, const bool* emitted) const -> std::invoke_result_t<Work&, Connection&> {
        using Result = std::invoke_result_t<Work&, Connection&>;
        if (state_->holder.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            if constexpr (std::is_constructible_v<Result, std::unexpected<StoreError>>) {
                return Result(std::unexpected(StoreError::misuse(StoreReentered::kWhat)));
            } else {
                throw StoreReentered();
            }
        }
        std::unique_lock lock(state_->mutex);
        if (state_->poisoned)
            throw StorePoisoned();
        const Holding holding(*state_);  // ends before the lock is released
        try {
            if constexpr (std::is_constructible_v<Result, std::unexpected<StoreError>>) {
                if (state_->watch)
                    return watched(work, emitted);
            }
            return work(state_->connection);
        } catch (...) {
            state_->poisoned = true;
            throw;
        }
    }

    // A read through an immutable look trusts no page read while the file
    // changed: the connection is opened afresh (its cache holds the old
    // pages) and the work run again, a bounded number of times.
    template <typename Work>
    auto watched(Work& work, const bool* emitted) const
        -> std::invoke_result_t<Work&, Connection&> {
        using Result = std::invoke_result_t<Work&, Connection&>;
        for (int attempt = 1;; ++attempt) {
            if (auto fresh = refresh_look(); !fresh)
                return Result(std::unexpected(std::move(fresh.error())));
            Result result = work(state_->connection);
            if (look_intact())
                return result;
            if ((emitted != nullptr && *emitted) || attempt == kLookAttempts)
                return Result(std::unexpected(look_kept_changing()));
        }
    }

    // A streaming read: rerun after a change only while no row went out.
    template <class Operation, class Visit>
    std::expected<void, StoreError> streamed(Operation operation, const Visit& visit) const {
        bool emitted = false;
        auto work = [&](Connection& connection) {
            Records records(connection);
            return std::invoke(operation, records, [&](const auto& row) {
                emitted = true;
                visit(row);
            });
        };
        return locked(work, &emitted);
    }

    static constexpr int kLookAttempts = 8;
    // Under the lock, with a watch: reopens the connection when the file
    // changed since it was opened (dropping the watch when the file is now
    // read the ordinary way, taking SQLite's locks).
    [[nodiscard]] std::expected<void, StoreError> refresh_look() const;
    // Under the lock: whether the file is as it was when the connection
    // opened (always, without a watch).
    [[nodiscard]] bool look_intact() const;
    [[nodiscard]] static StoreError look_kept_changing();
    void watch_file(std::unique_ptr<FileWatch> watch);

    friend std::expected<SqliteStore, OpenError> open_in_memory();
    friend std::expected<SqliteStore, OpenError> open_file(const std::filesystem::path&,
                                                           const FileOptions&, AppliedMigrations&);
    explicit SqliteStore(Connection connection);

    struct State {
        explicit State(Connection c) : connection(std::move(c)) {}
        std::mutex mutex;
        bool poisoned = false;  // guarded by mutex
        Connection connection;  // guarded by mutex
        // Set while `connection` is an immutable look; guarded by mutex.
        std::unique_ptr<FileWatch> watch;
        // The thread that holds mutex, or none. Written only by that thread
        // under the lock; read without it, where only a thread comparing it
        // with its own id can find its own id there.
        std::atomic<std::thread::id> holder{};
    };
    // Records the calling thread as the lock's holder for its lifetime.
    class Holding {
      public:
        explicit Holding(State& state) noexcept : state_(state) {
            state_.holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
        ~Holding() { state_.holder.store(std::thread::id(), std::memory_order_relaxed); }
        Holding(const Holding&) = delete;
        Holding& operator=(const Holding&) = delete;

      private:
        State& state_;
    };
    std::unique_ptr<State> state_;
};

}  // namespace harbrook::db::sqlite
