/*
 * Runs SQL through SQLite's C interface and reports database failures as StoreError values. A
 * Connection leases prepared statements from a cache; a Statement binds its parameters, steps, and
 * passes each result row to a visitor as a Row, whose readers check type and UTF-8 before giving
 * out a value. A guard object resets the statement however the run ends. Transaction and Savepoint
 * use control statements kept outside that cache, and roll back when destroyed without a commit.
 * Connections are opened without SQLite's own mutex, so two threads must not use one at the same
 * time.
 */
#include "service/db/sqlite/connection.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <cstring>
#include <limits>
#include <list>
#include <unordered_map>

#include "service/text/utf8.hpp"

namespace harbrook::db::sqlite {
namespace {

// Call this straight after the failing call: the next SQLite call on the connection may overwrite
// both code and message.
StoreError error_of(sqlite3* db) {
    const int code = sqlite3_extended_errcode(db);
    const char* message = sqlite3_errmsg(db);
    return StoreError::sqlite_failure(code, message != nullptr ? message : "");
}

// The low byte of an extended code is its primary code, so SQLITE_BUSY_SNAPSHOT, 517, gives 517 &
// 0xff = 5, SQLITE_BUSY. Comparing both forms keeps the detailed message whichever form the
// connection recorded.
StoreError error_of(sqlite3* db, int code) {
    // The connection's message belongs to the failing call only when the
    // codes agree; otherwise report SQLite's generic text for the code.
    if (sqlite3_extended_errcode(db) == code || sqlite3_errcode(db) == (code & 0xff)) {
        return error_of(db);
    }
    return StoreError::sqlite_failure(code, sqlite3_errstr(code));
}

// Decides whether the text after the first statement is harmless filler. "; -- done" gives true,
// as the semicolon, the blank and the comment are each skipped; "; SELECT 1" gives false at the S.
// A lone '-' or '/' also gives false, since the comment tests need two characters.
bool only_blank_or_comments(const char* tail, const char* end) {
    // Anything left after a statement must not be another statement.
    while (tail < end) {
        if (std::strchr(" \t\r\n\f\v;", *tail) != nullptr) {
            ++tail;
        } else if (end - tail >= 2 && tail[0] == '-' && tail[1] == '-') {
            // Stops on the newline itself, which the next pass skips as a blank.
            while (tail < end && *tail != '\n')
                ++tail;
        } else if (end - tail >= 2 && tail[0] == '/' && tail[1] == '*') {
            const char* close = tail + 2;
            while (end - close >= 2 && !(close[0] == '*' && close[1] == '/'))
                ++close;
            if (end - close < 2)
                return true;  // an unterminated comment runs to the end
            tail = close + 2;
        } else {
            return false;
        }
    }
    return true;
}

// SQLite stops reading at a zero byte, so whatever followed it would be ignored without notice.
// The length limit is there because prepare and batch pass the size on as an int.
std::expected<void, StoreError> check_text(std::string_view sql) {
    if (sql.find('\0') != std::string_view::npos) {
        return std::unexpected(StoreError::misuse("statement text holds a zero byte"));
    }
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return std::unexpected(StoreError::misuse("statement text is too long"));
    }
    return {};
}

StorageClass storage_class_of(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return StorageClass::integer;
        case SQLITE_FLOAT:
            return StorageClass::real;
        case SQLITE_TEXT:
            return StorageClass::text;
        case SQLITE_BLOB:
            return StorageClass::blob;
        default:
            return StorageClass::null;
    }
}

}  // namespace

// ---- Row ----------------------------------------------------------------

StorageClass Row::storage_class(int index) const {
    return storage_class_of(sqlite3_column_type(statement_, index));
}

// An index outside the row is reported as misuse, before SQLite is asked for a name or type that
// doesn't exist.
StoreError Row::wrong_type(int index) const {
    if (index < 0 || index >= sqlite3_column_count(statement_))
        return out_of_range(index);
    const char* name = sqlite3_column_name(statement_, index);
    return StoreError::column_type(index, name != nullptr ? name : "", storage_class(index));
}

StoreError Row::out_of_range(int index) const {
    return StoreError::misuse(fmt::format("column index {} is out of range for a row of {} columns",
                                          index, sqlite3_column_count(statement_)));
}

bool Row::has_column(int index) const {
    return index >= 0 && index < sqlite3_column_count(statement_);
}

// Callers check first that the column is TEXT, so no number or blob is converted here. The text is
// fetched before its length, the order in which the length is sure to match the UTF-8 form. The
// view points into SQLite's memory and is valid only until the statement is stepped or reset.
std::expected<std::string_view, StoreError> Row::text_bytes(int index) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
    const int size = sqlite3_column_bytes(statement_, index);
    if (data == nullptr && size == 0)
        return std::string_view();
    if (data == nullptr)
        return std::unexpected(error_of(sqlite3_db_handle(statement_)));
    std::string_view bytes(data, static_cast<std::size_t>(size));
    if (!text::is_valid_utf8(bytes))
        return std::unexpected(StoreError::invalid_text(index));
    return bytes;
}

// Both text reads look at the storage class once and build the string in
// place in their result: a record of many text columns is read without
// moving each value through intermediate results.
std::expected<std::string, StoreError> Row::text(int index) const {
    if (sqlite3_column_type(statement_, index) != SQLITE_TEXT) {
        return std::unexpected(wrong_type(index));
    }
    auto bytes = text_bytes(index);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    return std::expected<std::string, StoreError>(std::in_place, *bytes);
}

// Like text but without the copy, for a value used only while the row is current. Anything kept
// longer needs text.
std::expected<std::string_view, StoreError> Row::text_view(int index) const {
    if (sqlite3_column_type(statement_, index) != SQLITE_TEXT)
        return std::unexpected(wrong_type(index));
    return text_bytes(index);
}

int Row::column_count() const {
    return sqlite3_column_count(statement_);
}

std::string Row::column_name(int index) const {
    const char* name = has_column(index) ? sqlite3_column_name(statement_, index) : nullptr;
    return name != nullptr ? name : "";
}

std::expected<std::optional<std::string>, StoreError> Row::optional_text(int index) const {
    const int type = sqlite3_column_type(statement_, index);
    if (type == SQLITE_NULL) {
        // SQLite reports the NULL type for a column that isn't there too, so the index is checked
        // before NULL is taken to mean an absent value.
        if (!has_column(index))
            return std::unexpected(out_of_range(index));
        return std::nullopt;
    }
    if (type != SQLITE_TEXT)
        return std::unexpected(wrong_type(index));
    auto bytes = text_bytes(index);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    // The first tag builds the expected's value, the second the string inside its optional.
    return std::expected<std::optional<std::string>, StoreError>(std::in_place, std::in_place,
                                                                 *bytes);
}

// Only a stored INTEGER is accepted. SQLite would turn the text "3" or the real 3.5 into 3 without
// complaint; here both give a type error.
std::expected<std::int64_t, StoreError> Row::int64(int index) const {
    if (sqlite3_column_type(statement_, index) != SQLITE_INTEGER) {
        return std::unexpected(wrong_type(index));
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(statement_, index));
}

// Reads at full width first and then checks the range, so 2147483647 passes and 2147483648 is an
// error instead of wrapping to a negative number.
std::expected<std::int32_t, StoreError> Row::int32(int index) const {
    auto value = int64(index);
    if (!value)
        return std::unexpected(std::move(value.error()));
    if (*value < std::numeric_limits<std::int32_t>::min() ||
        *value > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(StoreError::integer_out_of_range(index, *value));
    }
    return static_cast<std::int32_t>(*value);
}

// A NULL goes through the same index check as in optional_text; any other value is left to int64
// and its type check.
std::expected<std::optional<std::int64_t>, StoreError> Row::optional_int64(int index) const {
    if (sqlite3_column_type(statement_, index) == SQLITE_NULL) {
        if (!has_column(index))
            return std::unexpected(out_of_range(index));
        return std::nullopt;
    }
    auto value = int64(index);
    if (!value)
        return std::unexpected(std::move(value.error()));
    return std::optional<std::int64_t>(*value);
}

// ---- Statement ----------------------------------------------------------

class Statement::Run {
  public:
    // Made before binding, so a bind that fails halfway is cleaned up as well.
    explicit Run(Statement& statement) noexcept : statement_(statement) {
        statement_.running_ = true;
    }
    // Also runs when a row visitor throws. The statement is reset before the flag falls, so it is
    // never marked free while still holding a position or bindings.
    ~Run() {
        statement_.reset();
        statement_.running_ = false;
    }
    // A copy would reset the statement and clear its flag while the first guard's run was still
    // going on.
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

  private:
    Statement& statement_;
};

// The source is left with null pointers, and its destructor then finalises null, which SQLite
// ignores.
Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      running_(std::exchange(other.running_, false)) {}

// The statement held until now is finalised first. Without the self check, assigning an object to
// itself would finalise the very statement it keeps.
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(statement_);
        statement_ = std::exchange(other.statement_, nullptr);
        db_ = std::exchange(other.db_, nullptr);
        running_ = std::exchange(other.running_, false);
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(statement_);
}

// A reset alone keeps the bindings, and text is bound without a copy, so they are cleared before
// the caller's strings can go away. The result of sqlite3_reset is ignored because it repeats the
// error of the last step, which the run has already seen.
void Statement::reset() noexcept {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

// For cleanup that must not throw: it skips the checks and the StoreError of a normal run and
// gives back the bare code. The code is taken before the reset.
int Statement::run_quietly() noexcept {
    int rc;
    do {
        rc = sqlite3_step(statement_);
    } while (rc == SQLITE_ROW);
    sqlite3_reset(statement_);
    return rc;
}

// This happens, for example, when a row visitor uses the same Statement whose rows it is being
// given.
std::expected<void, StoreError> Statement::refuse_if_running() const {
    // Binding or resetting it now would take the rows from under the run
    // that is still going on.
    if (running_) {
        return std::unexpected(
            StoreError::misuse("a statement was run again while it was still running"));
    }
    return {};
}

// The counts have to match because SQLite treats an unbound parameter as NULL, and a forgotten
// argument would be stored that way unnoticed. The count SQLite gives is the highest parameter
// number, so ?1 used twice still takes one value. Parameters are numbered from 1, the span from 0.
std::expected<void, StoreError> Statement::bind(std::span<const BindValue> values) {
    const int expected = sqlite3_bind_parameter_count(statement_);
    if (static_cast<std::size_t>(expected) != values.size()) {
        return std::unexpected(StoreError::misuse("statement takes " + std::to_string(expected) +
                                                  " parameters, " + std::to_string(values.size()) +
                                                  " given"));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int position = static_cast<int>(i) + 1;
        int rc = SQLITE_OK;
        if (const auto* text = std::get_if<std::string_view>(&values[i])) {
            // Every read refuses invalid UTF-8, so one such text stored would
            // make its whole table unreadable: refuse it here, before anything
            // runs.
            if (!text::is_valid_utf8(*text))
                return std::unexpected(StoreError::invalid_parameter_text(position));
            // The text outlives the call that steps the statement, and the
            // statement is reset and cleared before that call returns.
            // A null pointer would bind NULL; an empty text is still a text.
            const char* data = text->data() != nullptr ? text->data() : "";
            rc = sqlite3_bind_text64(statement_, position, data, text->size(), SQLITE_STATIC,
                                     SQLITE_UTF8);
        } else if (const auto* integer = std::get_if<std::int64_t>(&values[i])) {
            rc = sqlite3_bind_int64(statement_, position, *integer);
        } else {
            rc = sqlite3_bind_null(statement_, position);
        }
        if (rc != SQLITE_OK)
            return std::unexpected(error_of(db_, rc));
    }
    return {};
}

std::expected<std::int64_t, StoreError> Statement::execute_bound(
    std::span<const BindValue> values) {
    // Refuse before running: a row-returning statement such as
    // INSERT ... RETURNING would otherwise have changed the database already.
    if (sqlite3_column_count(statement_) != 0) {
        return std::unexpected(
            StoreError::misuse("a statement meant to change rows returned rows"));
    }
    if (auto free = refuse_if_running(); !free)
        return std::unexpected(std::move(free.error()));
    // Made only after the refusal above. Were it made earlier, its destructor would reset the run
    // already in progress and mark the statement free.
    const Run run(*this);
    if (auto bound = bind(values); !bound)
        return std::unexpected(std::move(bound.error()));
    // One step is enough: a statement without result columns does all its work before it returns.
    const int rc = sqlite3_step(statement_);
    // The count is that of the last INSERT, UPDATE or DELETE on the connection. After any other
    // kind of statement, such as BEGIN, it is left over from earlier and means nothing.
    if (rc == SQLITE_DONE)
        return static_cast<std::int64_t>(sqlite3_changes64(db_));
    if (rc == SQLITE_ROW)
        return std::unexpected(
            StoreError::misuse("a statement meant to change rows returned rows"));
    return std::unexpected(error_of(db_, rc));
}

// Calls `visit` once for each row, passing `context` through untouched. A StoreError from the
// visitor ends the run and becomes the result. A query with no rows succeeds without a visit, so a
// caller that needs a row must notice that its visitor never ran.
std::expected<void, StoreError> Statement::step_rows(std::span<const BindValue> values,
                                                     void* context, RowVisitor visit,
                                                     bool first_only) {
    if (auto free = refuse_if_running(); !free)
        return free;
    const Run run(*this);
    if (auto bound = bind(values); !bound)
        return bound;
    // One Row serves the whole loop: it refers to the statement, so its columns change with each
    // step.
    const Row row(statement_);
    for (;;) {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_DONE)
            return {};
        if (rc != SQLITE_ROW)
            return std::unexpected(error_of(db_, rc));
        // The visitor runs the caller's row mapper, which may throw: `run`
        // still resets the statement.
        if (auto failure = visit(context, row))
            return std::unexpected(std::move(*failure));
        // The remaining rows are never computed; the guard's reset abandons them.
        if (first_only)
            return {};
    }
}

// ---- CachedStatement ------------------------------------------------------

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : own_(std::move(other.own_)),
      statement_(own_ ? &*own_ : other.statement_),
      in_use_(std::exchange(other.in_use_, nullptr)) {
    // A moved-from optional still holds a value, so it is emptied here. The new object has already
    // pointed statement_ at its own copy, because the old pointer led into `other`; a statement
    // belonging to the cache keeps its address.
    other.own_.reset();
}

// Frees the cache entry for the next lease. The pointer is null for a statement the lease owns
// itself and after a move, so the flag is lowered once.
CachedStatement::~CachedStatement() {
    if (in_use_ != nullptr)
        *in_use_ = false;
}

// ---- Connection ---------------------------------------------------------

namespace {
// In the order of Connection::Control.
constexpr std::array<std::string_view, 7> kControlSql = {"BEGIN DEFERRED",
                                                         "BEGIN IMMEDIATE",
                                                         "COMMIT",
                                                         "ROLLBACK",
                                                         "SAVEPOINT harbrook_write",
                                                         "ROLLBACK TO harbrook_write",
                                                         "RELEASE harbrook_write"};
}  // namespace

// The list holds the statements and their order of use; the index finds them by text. An index key
// is a view of the text in its list node, so the two have to change together.
struct Connection::StatementCache {
    struct Entry {
        std::string sql;
        Statement statement;
        bool in_use = false;
    };
    // Most recently used first. List nodes never move, so the index may view
    // each entry's text, and a lease may point at its entry's flag.
    std::list<Entry> entries;
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index;
    // Transaction control, kept apart from the cache: never evicted, and
    // never in use across a call.
    std::array<std::optional<Statement>, kControlSql.size()> control;

    // Drops the least recently used entry that is not in use; false when
    // every entry is in use.
    bool evict_one() {
        // Walks from the least recently used end. With A, B, C from newest to oldest and C in use,
        // B is dropped.
        for (auto entry = entries.end(); entry != entries.begin();) {
            --entry;
            if (!entry->in_use) {
                // Before the list erase, since the index key views the text that goes with the
                // node.
                index.erase(entry->sql);
                entries.erase(entry);
                return true;
            }
        }
        return false;
    }
};

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {
    // Prepared now, while nothing depends on them. Should this fail (out of
    // memory), the first transaction or savepoint prepares them again and
    // reports the failure; destructors only ever run them.
    (void)prepare_control();
}

// The cache stays at its place on the heap, so leases remain valid. An open Transaction or
// Savepoint holds the address of the Connection itself, so don't move one while either is alive.
// The source has no cache afterwards and may only be destroyed or assigned to.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      busy_wait_(std::move(other.busy_wait_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
        busy_wait_ = std::move(other.busy_wait_);
    }
    return *this;
}

Connection::~Connection() {
    close();
}

// Leaves everything null, so calling it again, as the destructor does after a move, has no effect.
void Connection::close() noexcept {
    // Statements must be finalised before the connection can close.
    cache_.reset();
    // close_v2: a statement the caller still holds keeps the connection as a
    // zombie until it is finalised, instead of leaking the connection.
    if (db_ != nullptr)
        sqlite3_close_v2(db_);
    db_ = nullptr;
    busy_wait_.reset();  // its handler went with the connection
}

std::expected<Connection, StoreError> Connection::open(const std::string& filename,
                                                       const OpenMode& mode) {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_NOMUTEX;
    flags |= mode.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    // SQLite takes the create flag only together with read-write, so it is left out for a
    // read-only open.
    if (mode.create && !mode.read_only)
        flags |= SQLITE_OPEN_CREATE;
    if (mode.uri)
        flags |= SQLITE_OPEN_URI;
    const int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite normally gives a handle even when opening fails, and it must still be closed. The
        // error is built first because its message belongs to that handle; a null handle means
        // there was no memory for one.
        StoreError error =
            db != nullptr ? error_of(db, rc) : StoreError::sqlite_failure(rc, sqlite3_errstr(rc));
        sqlite3_close(db);
        return std::unexpected(std::move(error));
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

// Prepares and runs one statement at a time, so a later one may use a table that an earlier one
// created. It opens no transaction: when the third of five fails, the first two stay done unless
// the caller has a transaction open and rolls it back. Rows are stepped over and dropped.
std::expected<void, StoreError> Connection::batch(std::string_view sql) {
    if (auto ok = check_text(sql); !ok)
        return ok;
    const char* next = sql.data();
    const char* end = sql.data() + sql.size();
    while (next < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v2(db_, next, static_cast<int>(end - next), &raw, &tail);
        if (rc != SQLITE_OK)
            return std::unexpected(error_of(db_, rc));
        // SQLite compiles one statement and points `tail` just past it, which is where the next
        // round starts.
        next = tail;
        if (raw == nullptr)
            continue;  // only blanks or comments were left
        // Takes ownership so that the statement is finalised on each way out of the round, after
        // any error has been read.
        Statement statement(raw, db_);
        int step;
        do {
            step = sqlite3_step(raw);
        } while (step == SQLITE_ROW);
        if (step != SQLITE_DONE)
            return std::unexpected(error_of(db_, step));
    }
    return {};
}

std::expected<Statement, StoreError> Connection::prepare(std::string_view sql) {
    if (auto ok = check_text(sql); !ok)
        return std::unexpected(std::move(ok.error()));
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // The persistent flag tells SQLite that the statement will be kept and reused for a long time.
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &raw, &tail);
    if (rc != SQLITE_OK)
        return std::unexpected(error_of(db_, rc));
    if (raw == nullptr)
        return std::unexpected(StoreError::misuse("statement text is empty"));
    // Wrapped before the tail is checked, so that refusing the text also finalises the statement.
    Statement statement(raw, db_);
    if (!only_blank_or_comments(tail, sql.data() + sql.size())) {
        return std::unexpected(StoreError::misuse("statement text holds more than one statement"));
    }
    return statement;
}

// Gives a lease on the cached statement if it is free; otherwise prepares a new one, which either
// joins the cache or belongs to the lease alone. The lease marks the entry in use, so nested uses
// of one text never share a statement.
std::expected<CachedStatement, StoreError> Connection::cached(std::string_view sql) {
    StatementCache& cache = *cache_;
    if (auto found = cache.index.find(sql); found != cache.index.end()) {
        const auto entry = found->second;
        if (!entry->in_use) {
            // Splicing relinks the node without copying it, so the iterator in the index and the
            // address of the flag stay valid.
            cache.entries.splice(cache.entries.begin(), cache.entries, entry);
            entry->in_use = true;
            return CachedStatement(entry->statement, entry->in_use);
        }
    }
    // Prepared before anything is evicted, so a text that doesn't compile costs no cached
    // statement.
    auto prepared = prepare(sql);
    if (!prepared)
        return std::unexpected(std::move(prepared.error()));
    // A text whose cached statement is in use gets one of its own, as does
    // any text when every cached statement is in use.
    if (cache.index.contains(sql) ||
        (cache.entries.size() >= kStatementCacheCapacity && !cache.evict_one())) {
        // This statement is outside the cache and is finalised when its lease ends. The test for a
        // text already indexed comes first, so nothing is evicted for a statement that won't be
        // cached.
        return CachedStatement(std::move(*prepared));
    }
    cache.entries.push_front({std::string(sql), std::move(*prepared), true});
    auto& entry = cache.entries.front();
    // If the index can't take the entry, the list must not keep it either: it could never be found
    // by its text.
    try {
        // The key views the entry's own copy of the text, as the caller's may not live as long as
        // the cache.
        cache.index.emplace(entry.sql, cache.entries.begin());
    } catch (...) {
        cache.entries.pop_front();
        throw;
    }
    return CachedStatement(entry.statement, entry.in_use);
}

std::size_t Connection::cached_statement_count() const noexcept {
    return cache_->entries.size();
}

// True for an entry in use too, so it doesn't promise that the next lease will come from the
// cache.
bool Connection::is_cached(std::string_view sql) const {
    return cache_->index.contains(sql);
}

// SQLite switches autocommit off for as long as a transaction is open, including one begun by
// plain SQL.
bool Connection::in_transaction() const {
    return sqlite3_get_autocommit(db_) == 0;
}

StoreError Connection::last_error() const {
    return error_of(db_);
}

// ---- Transactions -------------------------------------------------------

std::expected<void, StoreError> Connection::prepare_control() {
    // Statements that are already prepared are kept, so after a partial failure a new call fills
    // in only the rest.
    for (std::size_t i = 0; i < kControlSql.size(); ++i) {
        if (cache_->control[i])
            continue;
        auto prepared = prepare(kControlSql[i]);
        if (!prepared)
            return std::unexpected(std::move(prepared.error()));
        cache_->control[i].emplace(std::move(*prepared));
    }
    return {};
}

std::expected<void, StoreError> Connection::run_control(Control which) {
    if (auto ready = prepare_control(); !ready)
        return ready;
    auto done = cache_->control[static_cast<std::size_t>(which)]->execute();
    if (!done)
        return std::unexpected(std::move(done.error()));
    return {};
}

void Connection::run_control_quietly(Control which) noexcept {
    // Only a begin that succeeded leads here, and begin prepared them all.
    if (auto& statement = cache_->control[static_cast<std::size_t>(which)])
        (void)statement->run_quietly();
}

// A deferred begin takes no lock yet; the first read or write does, and that is where a busy
// database shows up.
std::expected<Transaction, StoreError> Transaction::begin(Connection& connection) {
    if (auto ok = connection.run_control(Connection::Control::begin); !ok)
        return std::unexpected(std::move(ok.error()));
    return Transaction(connection);
}

// Takes the write lock at once, so a busy database is reported here and not halfway through the
// work.
std::expected<Transaction, StoreError> Transaction::begin_immediate(Connection& connection) {
    if (auto ok = connection.run_control(Connection::Control::begin_immediate); !ok)
        return std::unexpected(std::move(ok.error()));
    return Transaction(connection);
}

// SQLite rolls back by itself after some errors, such as a full disk, and a ROLLBACK would then
// fail for lack of a transaction.
Transaction::~Transaction() {
    if (connection_ != nullptr && connection_->in_transaction())
        connection_->run_control_quietly(Connection::Control::rollback);
}

std::expected<void, StoreError> Transaction::commit() {
    // Letting go of the connection first makes the destructor do nothing, whatever the outcome.
    // commit may therefore be called only once.
    Connection* connection = std::exchange(connection_, nullptr);
    auto committed = connection->run_control(Connection::Control::commit);
    // A COMMIT that fails, for instance because the database is busy, can leave the transaction
    // open. It is ended here, as the destructor no longer will.
    if (!committed && connection->in_transaction())
        connection->run_control_quietly(Connection::Control::rollback);
    return committed;
}

// Inside an open transaction this adds a savepoint to it. Otherwise it begins an immediate
// transaction first and remembers that in `outer`, since whoever began the transaction has to end
// it.
std::expected<Savepoint, StoreError> Savepoint::begin(Connection& connection) {
    const bool outer = !connection.in_transaction();
    if (outer) {
        if (auto ok = connection.run_control(Connection::Control::begin_immediate); !ok)
            return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = connection.run_control(Connection::Control::savepoint); !ok) {
        // The transaction begun just above must not outlive the failure; one that was already open
        // is left to its owner.
        if (outer && connection.in_transaction())
            connection.run_control_quietly(Connection::Control::rollback);
        return std::unexpected(std::move(ok.error()));
    }
    return Savepoint(connection, outer);
}

// Rolling back to a savepoint undoes its changes but leaves it on the stack, hence the release.
// All savepoints share one name and SQLite takes the most recent match, so nested ones must end
// innermost first. If SQLite has already ended the transaction, the first two calls fail and their
// results are ignored.
void Savepoint::roll_back(Connection& connection, bool outer) noexcept {
    connection.run_control_quietly(Connection::Control::rollback_to_savepoint);
    connection.run_control_quietly(Connection::Control::release);
    if (outer && connection.in_transaction())
        connection.run_control_quietly(Connection::Control::rollback);
}

Savepoint::~Savepoint() {
    if (connection_ != nullptr)
        roll_back(*connection_, outer_);
}

// Releasing a nested savepoint only merges its changes into the surrounding transaction, and they
// are lost if that rolls back. Only the outer one goes on to COMMIT. Like Transaction::commit, it
// gives up the connection and may be called once.
std::expected<void, StoreError> Savepoint::commit() {
    Connection* connection = std::exchange(connection_, nullptr);
    auto released = connection->run_control(Connection::Control::release);
    if (!released) {
        roll_back(*connection, outer_);
        return released;
    }
    if (!outer_)
        return released;
    auto committed = connection->run_control(Connection::Control::commit);
    if (!committed && connection->in_transaction())
        connection->run_control_quietly(Connection::Control::rollback);
    return committed;
}

std::string_view sqlite_library_version() noexcept {
    return sqlite3_libversion();
}

}  // namespace harbrook::db::sqlite
