// The thin layer over SQLite's programming interface that the store is built
// on: a connection, prepared statements with numbered binds, typed column
// reads, single-row and list queries, batches. Every failure is a StoreError.
//
// A Connection and its statements are not thread-safe: the owner (the store's
// lock) serialises all use. No sqlite3 type appears in this header.
//
// One header for the whole layer (and one source file beside it): the
// connection, its statements, rows and transactions share the statement
// cache and one mapping of SQLite's results onto StoreError, and split apart
// they would each need the others' internals.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "service/db/sqlite/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace harbrook::db::sqlite {

class Connection;

// The columns of the row a statement currently stands on. Reads follow the
// store's conversion table: a value whose storage class does not fit the
// field (NULL included, for required fields) is a column_type failure, never
// converted.
class Row {
  public:
    [[nodiscard]] std::expected<std::string, StoreError> text(int index) const;
    [[nodiscard]] std::expected<std::optional<std::string>, StoreError> optional_text(
        int index) const;
    [[nodiscard]] std::expected<std::int32_t, StoreError> int32(int index) const;
    [[nodiscard]] std::expected<std::int64_t, StoreError> int64(int index) const;
    [[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> optional_int64(
        int index) const;
    [[nodiscard]] StorageClass storage_class(int index) const;
    // A required TEXT column's bytes, checked as text() checks them, without
    // a copy; valid until the row moves on.
    [[nodiscard]] std::expected<std::string_view, StoreError> text_view(int index) const;
    [[nodiscard]] int column_count() const;
    // The column's name in the statement ("" for an index out of range).
    [[nodiscard]] std::string column_name(int index) const;

  private:
    friend class Statement;
    explicit Row(sqlite3_stmt* statement) : statement_(statement) {}
    [[nodiscard]] StoreError wrong_type(int index) const;
    [[nodiscard]] StoreError out_of_range(int index) const;
    [[nodiscard]] bool has_column(int index) const;
    // The bytes of a TEXT column, checked to be UTF-8; valid until the row moves.
    [[nodiscard]] std::expected<std::string_view, StoreError> text_bytes(int index) const;
    sqlite3_stmt* statement_;
};

// Reads several columns of one row and keeps the first failure, so a row
// mapper can fill a whole record and check once at the end.
class ColumnReader {
  public:
    explicit ColumnReader(const Row& row) : row_(row) {}

    std::string text(int index) { return take(row_.text(index)); }
    std::optional<std::string> optional_text(int index) { return take(row_.optional_text(index)); }
    std::int32_t int32(int index) { return take(row_.int32(index)); }
    std::int64_t int64(int index) { return take(row_.int64(index)); }
    std::optional<std::int64_t> optional_int64(int index) {
        return take(row_.optional_int64(index));
    }
    // A stored 0/1 flag: any non-zero 32-bit value reads as true.
    bool flag(int index) { return int32(index) != 0; }

    // The first failure among the reads, or success: for a mapper that
    // fills a record in place.
    [[nodiscard]] std::expected<void, StoreError> finish() {
        if (error_)
            return std::unexpected(std::move(*error_));
        return {};
    }

    // The record built from the reads, or the first failure among them.
    // Moves the record once, straight into the result.
    template <class T>
    [[nodiscard]] std::expected<std::remove_cvref_t<T>, StoreError> finish(T&& value) {
        if (error_)
            return std::unexpected(std::move(*error_));
        return std::expected<std::remove_cvref_t<T>, StoreError>(std::in_place,
                                                                 std::forward<T>(value));
    }

  private:
    template <class T>
    T take(std::expected<T, StoreError> result) {
        if (result)
            return std::move(*result);
        if (!error_)
            error_ = std::move(result.error());
        return T{};
    }

    const Row& row_;
    std::optional<StoreError> error_;
};

// A value bound to a numbered parameter.
using BindValue = std::variant<std::monostate, std::string_view, std::int64_t>;

namespace detail {
inline BindValue to_bind_value(std::string_view v) {
    return v;
}
inline BindValue to_bind_value(const std::string& v) {
    return std::string_view(v);
}
inline BindValue to_bind_value(const char* v) {
    return std::string_view(v);
}
inline BindValue to_bind_value(const std::optional<std::string>& v) {
    return v ? BindValue(std::string_view(*v)) : BindValue(std::monostate{});
}
inline BindValue to_bind_value(std::int32_t v) {
    return std::int64_t{v};
}
inline BindValue to_bind_value(std::int64_t v) {
    return v;
}
inline BindValue to_bind_value(const std::optional<std::int64_t>& v) {
    return v ? BindValue(*v) : BindValue(std::monostate{});
}
inline BindValue to_bind_value(bool v) {
    return std::int64_t{v ? 1 : 0};
}
inline BindValue to_bind_value(std::nullopt_t) {
    return std::monostate{};
}
}  // namespace detail

// One prepared statement. Each execute/query binds its arguments to ?1, ?2,
// ... in order, runs, and leaves the statement reset with its bindings
// cleared, whatever the outcome (a row mapper that throws included), so a
// cached statement is always ready for reuse. Bound texts are only read
// during the call; a text that is not valid UTF-8 is refused before the
// statement runs (invalid_text naming the parameter's number). Running a
// statement again while it runs (from its own row mapper) is misuse.
class Statement {
  public:
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    ~Statement();

    // Runs a statement that returns no rows; gives the number of changed rows.
    // A statement that yields a row is misuse.
    template <class... Args>
    [[nodiscard]] std::expected<std::int64_t, StoreError> execute(const Args&... args) {
        const BindValue values[] = {detail::to_bind_value(args)..., BindValue{}};
        return execute_bound(std::span(values, sizeof...(Args)));
    }

    // Maps every row with `map` (Row -> expected<T, StoreError>), in row
    // order, stopping at the first failure; no partial list is returned.
    template <class Map, class... Args>
    [[nodiscard]] auto query_all(Map&& map, const Args&... args)
        -> std::expected<std::vector<typename std::invoke_result_t<Map&, const Row&>::value_type>,
                         StoreError> {
        using T = typename std::invoke_result_t<Map&, const Row&>::value_type;
        const BindValue values[] = {detail::to_bind_value(args)..., BindValue{}};
        std::vector<T> rows;
        auto status = for_each_row(std::span(values, sizeof...(Args)), [&](const Row& row) {
            auto mapped = map(row);
            if (!mapped)
                return std::optional<StoreError>(std::move(mapped.error()));
            rows.push_back(std::move(*mapped));
            return std::optional<StoreError>();
        });
        if (!status)
            return std::unexpected(std::move(status.error()));
        return rows;
    }

    // Hands every row to `visit` (Row -> expected<void, StoreError>), in row
    // order, stopping at its first failure. Nothing is kept between rows, so
    // a caller that keeps nothing either reads in memory flat in the number
    // of rows.
    template <class Visit, class... Args>
    [[nodiscard]] std::expected<void, StoreError> for_each(Visit&& visit, const Args&... args) {
        const BindValue values[] = {detail::to_bind_value(args)..., BindValue{}};
        return for_each_row(std::span(values, sizeof...(Args)), [&](const Row& row) {
            auto visited = visit(row);
            if (!visited)
                return std::optional<StoreError>(std::move(visited.error()));
            return std::optional<StoreError>();
        });
    }

    // Maps the first row only; no row gives a no_row failure.
    template <class Map, class... Args>
    [[nodiscard]] auto query_one(Map&& map, const Args&... args)
        -> std::invoke_result_t<Map&, const Row&> {
        using Result = std::invoke_result_t<Map&, const Row&>;
        const BindValue values[] = {detail::to_bind_value(args)..., BindValue{}};
        std::optional<Result> first;
        auto status = for_each_row(
            std::span(values, sizeof...(Args)),
            [&](const Row& row) {
                first.emplace(map(row));
                return std::optional<StoreError>();
            },
            /*first_only=*/true);
        if (!status)
            return std::unexpected(std::move(status.error()));
        if (!first)
            return std::unexpected(StoreError::no_row());
        return std::move(*first);
    }

  private:
    friend class Connection;
    Statement(sqlite3_stmt* statement, sqlite3* db) : statement_(statement), db_(db) {}

    // Marks the statement running for one execute/query; when the run ends,
    // however it ends, resets the statement and clears its bindings.
    class Run;

    using RowVisitor = std::optional<StoreError> (*)(void*, const Row&);

    [[nodiscard]] std::expected<std::int64_t, StoreError> execute_bound(
        std::span<const BindValue> values);
    [[nodiscard]] std::expected<void, StoreError> bind(std::span<const BindValue> values);
    [[nodiscard]] std::expected<void, StoreError> step_rows(std::span<const BindValue> values,
                                                            void* context, RowVisitor visit,
                                                            bool first_only);
    template <class Visit>
    std::expected<void, StoreError> for_each_row(std::span<const BindValue> values, Visit&& visit,
                                                 bool first_only = false) {
        return step_rows(
            values, &visit,
            [](void* context, const Row& row) { return (*static_cast<Visit*>(context))(row); },
            first_only);
    }
    [[nodiscard]] std::expected<void, StoreError> refuse_if_running() const;
    void reset() noexcept;
    // Steps a statement without parameters or rows to its end and resets it;
    // gives SQLite's result code. Allocates nothing of its own, so it may run
    // in a destructor.
    int run_quietly() noexcept;

    sqlite3_stmt* statement_ = nullptr;
    sqlite3* db_ = nullptr;
    bool running_ = false;
};

// A statement lent by a connection's statement cache for one use. While the
// lease lives its statement is in use: the cache hands it to no one else and
// never evicts it. Dropping the lease gives the statement back. A lease must
// not outlive its connection.
class CachedStatement {
  public:
    CachedStatement(CachedStatement&& other) noexcept;
    CachedStatement& operator=(CachedStatement&&) = delete;
    ~CachedStatement();

    Statement& operator*() const noexcept { return *statement_; }
    Statement* operator->() const noexcept { return statement_; }

  private:
    friend class Connection;
    CachedStatement(Statement& cached, bool& in_use) noexcept
        : statement_(&cached), in_use_(&in_use) {}
    explicit CachedStatement(Statement own) noexcept : own_(std::move(own)), statement_(&*own_) {}

    // A statement prepared for this use alone, finalised with the lease: the
    // cached one was in use, or every cached one was and the cache was full.
    std::optional<Statement> own_;
    Statement* statement_;
    bool* in_use_ = nullptr;  // the cache entry's flag; null for a statement of its own
};

// How Connection::open opens its database. The defaults are the in-memory
// store's: SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI.
struct OpenMode {
    bool read_only = false;  // SQLITE_OPEN_READONLY instead of SQLITE_OPEN_READWRITE
    bool create = true;      // SQLITE_OPEN_CREATE (never with read_only)
    bool uri = true;         // SQLITE_OPEN_URI; off, a file name is only a file name
};

// One open SQLite connection; closes it when destroyed. Movable, not
// copyable. Also keeps a cache of prepared statements keyed by SQL text, and
// the transaction and savepoint statements, prepared when it opens so that
// rolling back (in a destructor) never has to prepare or allocate.
class Connection {
  public:
    // At most this many statements stay prepared in the cache; the least
    // recently used one that is not in use makes room for a new text. The
    // store runs about 25 texts of its own and the migrations a few more, so
    // all of them stay prepared with room to spare, while texts built at run
    // time (dumps, checks, ad hoc queries) cannot grow the cache without limit.
    static constexpr std::size_t kStatementCacheCapacity = 64;

    // Opens `filename` (UTF-8) as `mode` says, always with
    // SQLITE_OPEN_NOMUTEX; ":memory:" gives a new private in-memory database.
    // On failure nothing stays open.
    [[nodiscard]] static std::expected<Connection, StoreError> open(const std::string& filename,
                                                                    const OpenMode& mode = {});

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    // Runs every statement of `sql` to completion, in order, without
    // parameters. Stops at the first failure; earlier statements stay done.
    [[nodiscard]] std::expected<void, StoreError> batch(std::string_view sql);

    // Prepares exactly one statement; the caller owns it.
    [[nodiscard]] std::expected<Statement, StoreError> prepare(std::string_view sql);

    // The statement for `sql`, lent for one use: prepared on first use and
    // kept in the cache (see kStatementCacheCapacity) for later ones. While
    // the cached statement is in use, such as from inside a row mapper of a
    // query of the same text, a separate statement is prepared for the
    // nested use and finalised after it.
    [[nodiscard]] std::expected<CachedStatement, StoreError> cached(std::string_view sql);
    // How many statements the cache holds, and whether it holds `sql`'s.
    [[nodiscard]] std::size_t cached_statement_count() const noexcept;
    [[nodiscard]] bool is_cached(std::string_view sql) const;

    // Shorthands for the cached statement of `sql`: prepare (once), then
    // execute or query as the Statement members of the same names do.
    template <class... Args>
    [[nodiscard]] std::expected<std::int64_t, StoreError> execute(std::string_view sql,
                                                                  const Args&... args) {
        auto statement = cached(sql);
        if (!statement)
            return std::unexpected(std::move(statement.error()));
        return (*statement)->execute(args...);
    }
    template <class Map, class... Args>
    [[nodiscard]] auto query_all(std::string_view sql, Map&& map, const Args&... args)
        -> decltype(std::declval<Statement&>().query_all(map, args...)) {
        auto statement = cached(sql);
        if (!statement)
            return std::unexpected(std::move(statement.error()));
        return (*statement)->query_all(map, args...);
    }
    template <class Visit, class... Args>
    [[nodiscard]] std::expected<void, StoreError> for_each(std::string_view sql, Visit&& visit,
                                                           const Args&... args) {
        auto statement = cached(sql);
        if (!statement)
            return std::unexpected(std::move(statement.error()));
        return (*statement)->for_each(visit, args...);
    }
    template <class Map, class... Args>
    [[nodiscard]] auto query_one(std::string_view sql, Map&& map, const Args&... args)
        -> std::invoke_result_t<Map&, const Row&> {
        auto statement = cached(sql);
        if (!statement)
            return std::unexpected(std::move(statement.error()));
        return (*statement)->query_one(map, args...);
    }

    // Whether a transaction is open (SQLite's autocommit mode is off).
    [[nodiscard]] bool in_transaction() const;

    // The connection's current error as a StoreError.
    [[nodiscard]] StoreError last_error() const;

    // How long a statement waits for another connection's lock before it
    // fails with SQLite's busy result (zero: it fails at once).
    [[nodiscard]] std::expected<void, StoreError> set_busy_timeout(
        std::chrono::milliseconds timeout);
    // Whether the main database can only be read (asked for, or because
    // the file may not be written).
    [[nodiscard]] bool read_only() const;
    // Copies the whole main database into `target`'s main database through
    // SQLite's backup interface, in steps inside one read transaction of
    // this connection: the copy is one committed state of this database, and
    // `target`'s earlier content is replaced. When `cancel` is given and set,
    // the copy stops between two steps with an interrupted failure
    // (SQLITE_INTERRUPT), leaving `target` to be discarded.
    [[nodiscard]] std::expected<void, StoreError> copy_to(
        Connection& target, const std::atomic<bool>* cancel = nullptr);

  private:
    friend class Transaction;
    friend class Savepoint;
    enum class Control {
        begin,
        begin_immediate,
        commit,
        rollback,
        savepoint,
        rollback_to_savepoint,
        release
    };

    explicit Connection(sqlite3* db);
    void close() noexcept;
    // Prepares whichever control statement is not prepared yet (all of them
    // once, when the connection opens; again only after that failed).
    [[nodiscard]] std::expected<void, StoreError> prepare_control();
    [[nodiscard]] std::expected<void, StoreError> run_control(Control which);
    // For destructors: runs a control statement already prepared, ignoring
    // failure; never prepares, allocates or throws.
    void run_control_quietly(Control which) noexcept;

    struct StatementCache;
    // The busy handler and its state: the timeout, and when the current
    // wait began.
    struct BusyWait {
        std::chrono::milliseconds timeout;
        std::chrono::steady_clock::time_point began;
        static int handle(void* self, int calls);
    };
    sqlite3* db_ = nullptr;
    std::unique_ptr<StatementCache> cache_;
    std::unique_ptr<BusyWait> busy_wait_;
};

// A deferred transaction that rolls back unless committed.
class Transaction {
  public:
    [[nodiscard]] static std::expected<Transaction, StoreError> begin(Connection& connection);
    // BEGIN IMMEDIATE: takes the database's write lock at once (waiting for
    // it as the busy timeout allows), so no statement of the transaction can
    // fail later for want of it.
    [[nodiscard]] static std::expected<Transaction, StoreError> begin_immediate(
        Connection& connection);
    Transaction(Transaction&& other) noexcept
        : connection_(std::exchange(other.connection_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    [[nodiscard]] std::expected<void, StoreError> commit();

  private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_;
};

// A named savepoint: a write of several statements either completes or
// leaves the database exactly as it was. Released by commit(); rolled back
// to and released if destroyed uncommitted. Nests inside transactions.
//
// Outside a transaction it first takes the write lock (BEGIN IMMEDIATE) and
// commits that transaction on commit(). A bare savepoint would begin a
// deferred transaction, and whatever reads before the first write (a
// statement's preparation reading the schema, a virtual table reading its
// configuration) would leave it holding a read snapshot: its first write
// must then upgrade, which SQLite refuses at once as busy, without waiting,
// whenever another connection writes meanwhile.
class Savepoint {
  public:
    [[nodiscard]] static std::expected<Savepoint, StoreError> begin(Connection& connection);
    Savepoint(Savepoint&& other) noexcept
        : connection_(std::exchange(other.connection_, nullptr)), outer_(other.outer_) {}
    Savepoint& operator=(Savepoint&&) = delete;
    ~Savepoint();

    [[nodiscard]] std::expected<void, StoreError> commit();

  private:
    Savepoint(Connection& connection, bool outer) : connection_(&connection), outer_(outer) {}
    static void roll_back(Connection& connection, bool outer) noexcept;
    Connection* connection_;
    bool outer_;  // began the transaction it runs in
};

// Runs `work` inside a savepoint: commits when it succeeds, rolls back and
// returns its error when it fails.
template <class Work>
auto in_savepoint(Connection& connection, Work&& work) -> std::invoke_result_t<Work&> {
    auto savepoint = Savepoint::begin(connection);
    if (!savepoint)
        return std::unexpected(std::move(savepoint.error()));
    auto result = work();
    if (!result)
        return result;  // the savepoint's destructor rolls back
    if (auto committed = savepoint->commit(); !committed) {
        return std::unexpected(std::move(committed.error()));
    }
    return result;
}

// The version of the SQLite library this program runs on, such as "3.46.1".
[[nodiscard]] std::string_view sqlite_library_version() noexcept;

}  // namespace harbrook::db::sqlite
