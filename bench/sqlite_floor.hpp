// Raw sqlite3 helpers for the floors of the store benchmarks: the least a
// program must do to get the same database through SQLite's C interface, with
// none of the store's layers (statement cache, checked reads, migration
// history).
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/db/sqlite/access_paths.hpp"
#include "service/db/sqlite/embedded_migrations.hpp"

namespace harbrook::bench {

// The store's access paths, as open_in_memory creates them after the migrations.
inline constexpr std::string_view kStoreIndexes = db::sqlite::kAccessPaths;

// A floor that cannot even do its work makes the figures meaningless: stop.
[[noreturn]] inline void floor_failed(sqlite3* db, std::string_view what) {
    std::fprintf(stderr, "floor: %.*s failed: %s\n", static_cast<int>(what.size()), what.data(),
                 db != nullptr ? sqlite3_errmsg(db) : "no connection");
    std::abort();
}

inline void check(sqlite3* db, int rc, std::string_view what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        floor_failed(db, what);
}

// sqlite3_exec of a text that is not NUL-terminated by construction.
inline void exec(sqlite3* db, std::string_view sql) {
    const std::string text(sql);
    check(db, sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr), sql.substr(0, 40));
}

// Opens ":memory:" with the store's flags and foreign keys on.
inline sqlite3* open_floor_database() {
    sqlite3* db = nullptr;
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
    if (sqlite3_open_v2(":memory:", &db, flags, nullptr) != SQLITE_OK)
        floor_failed(db, "open");
    exec(db, "PRAGMA foreign_keys = ON;");
    return db;
}

// Opens a store file (already made by the store, so in WAL mode) with the
// store's settings: foreign keys on, synchronous FULL, the store's busy
// timeout.
inline sqlite3* open_floor_file(const char* path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        floor_failed(db, "open the store file");
    }
    sqlite3_busy_timeout(db, 5000);
    exec(db, "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL;");
    return db;
}

// The twelve migration texts in one transaction.
inline void apply_migrations_in_one_transaction(sqlite3* db) {
    exec(db, "BEGIN");
    for (const auto& migration : db::sqlite::kEmbeddedMigrations)
        exec(db, migration.sql);
    exec(db, "COMMIT");
}

// A prepared statement that finalizes itself.
class Prepared {
  public:
    Prepared(sqlite3* db, std::string_view sql) : db_(db) {
        check(db,
              sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                 SQLITE_PREPARE_PERSISTENT, &statement_, nullptr),
              sql.substr(0, 40));
    }
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    ~Prepared() { sqlite3_finalize(statement_); }

    sqlite3_stmt* get() const { return statement_; }
    operator sqlite3_stmt*() const { return statement_; }

    // Steps a statement that returns no rows, then resets it.
    void run() {
        check(db_, sqlite3_step(statement_), sqlite3_sql(statement_));
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }

  private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

inline void bind_text(sqlite3_stmt* statement, int position, std::string_view text) {
    sqlite3_bind_text64(statement, position, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// A copy of a TEXT column (empty for NULL).
inline std::string column_string(sqlite3_stmt* statement, int index) {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
    return std::string(data != nullptr ? data : "",
                       static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
}

}  // namespace harbrook::bench
