// Small helpers shared by the SQLite store's test binaries: unwrapping
// results with a readable failure, single-column queries over a connection,
// and printers so that gtest shows errors as text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/error.hpp"
#include "service/db/sqlite/migration.hpp"
#include "service/db/sqlite/store.hpp"

namespace harbrook::db::sqlite {

inline void PrintTo(const StoreError& error, std::ostream* out) {
    *out << diagnostic(error);
}
inline void PrintTo(const MigrationError& error, std::ostream* out) {
    *out << diagnostic(error);
}
template <class T>
requires(!std::is_void_v<T>) void PrintTo(const std::expected<T, StoreError>& result,
                                          std::ostream* out) {
    if (result)
        *out << ::testing::PrintToString(*result);
    else
        *out << diagnostic(result.error());
}
inline void PrintTo(StoreErrorKind kind, std::ostream* out) {
    *out << to_string(kind);
}
inline void PrintTo(StorageClass storage_class, std::ostream* out) {
    *out << to_string(storage_class);
}

namespace testing_support {

// SQLite's extended result code for a broken foreign key.
inline constexpr int kSqliteConstraintForeignKey = 787;
// SQLite's primary result code for a constraint failure.
inline constexpr int kSqliteConstraint = 19;

template <class E>
std::string describe(const E& error) {
    return diagnostic(error);
}

// The value of a result that must succeed; otherwise the test fails with the
// label and the error (gtest reports the exception as a failure).
template <class T, class E>
T ok(std::expected<T, E> result, std::string_view label) {
    if (!result)
        throw std::runtime_error(std::string(label) + ": " + describe(result.error()));
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

inline SqliteStore open_store() {
    return ok(open_in_memory(), "open_in_memory");
}

// A fresh private in-memory connection with foreign keys on and no schema.
inline Connection open_connection() {
    Connection connection = ok(Connection::open(":memory:"), "open");
    ok(connection.batch("PRAGMA foreign_keys = ON;"), "foreign keys");
    return connection;
}

// Every row's first column as text (NULL reads as "<null>").
template <class... Args>
std::vector<std::string> texts(Connection& connection, std::string_view sql, const Args&... args) {
    return ok(connection.query_all(
                  sql,
                  [](const Row& row) -> std::expected<std::string, StoreError> {
                      auto value = row.optional_text(0);
                      if (!value)
                          return std::unexpected(value.error());
                      return value->value_or("<null>");
                  },
                  args...),
              sql);
}

// SQLite's plan for `sql` with `args` bound, one detail per line.
template <class... Args>
std::string query_plan(Connection& connection, std::string_view sql, const Args&... args) {
    const auto details = ok(connection.query_all(
                                "EXPLAIN QUERY PLAN " + std::string(sql),
                                [](const Row& row) { return row.text(3); }, args...),
                            sql);
    std::string lines;
    for (const auto& detail : details)
        lines += detail + "\n";
    return lines;
}

// The first column of the first row as an integer.
template <class... Args>
std::int64_t integer(Connection& connection, std::string_view sql, const Args&... args) {
    return ok(connection.query_one(
                  sql, [](const Row& row) { return row.int64(0); }, args...),
              sql);
}

inline std::vector<std::string> texts(const SqliteStore& store, std::string_view sql) {
    return store.with_connection([&](Connection& connection) { return texts(connection, sql); });
}

inline std::int64_t integer(const SqliteStore& store, std::string_view sql) {
    return store.with_connection([&](Connection& connection) { return integer(connection, sql); });
}

inline void run_sql(const SqliteStore& store, std::string_view sql) {
    ok(store.with_connection([&](Connection& connection) { return connection.batch(sql); }), sql);
}

// Every row of every table, and the schema itself, as text: two dumps are
// equal exactly when nothing was written. Time stamps, which differ from run
// to run, are left out.
inline std::string dump(const SqliteStore& store) {
    auto text =
        store.with_connection([](Connection& connection) -> std::expected<std::string, StoreError> {
            auto line = [](const Row& row) { return row.text(0); };
            auto schema = connection.query_all(
                "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master "
                "ORDER BY type, name",
                line);
            if (!schema)
                return std::unexpected(schema.error());
            auto tables = connection.query_all(
                "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", line);
            if (!tables)
                return std::unexpected(tables.error());
            std::string out;
            for (const auto& entry : *schema)
                out += entry + "\n";
            for (const std::string& table : *tables) {
                auto columns = connection.query_all(
                    "SELECT name FROM pragma_table_info(?1) ORDER BY cid", line, table);
                if (!columns)
                    return std::unexpected(columns.error());
                std::string select = "SELECT ''";
                for (const auto& column : *columns) {
                    if (column != "applied_on" && column != "created_at")
                        select += " || quote(\"" + column + "\") || '|'";
                }
                select += " FROM \"" + table + "\" ORDER BY 1";
                auto rows = connection.prepare(select);
                if (!rows)
                    return std::unexpected(rows.error());
                auto values = rows->query_all(line);
                if (!values)
                    return std::unexpected(values.error());
                out += "== " + table + "\n";
                for (const auto& value : *values)
                    out += value + "\n";
            }
            return out;
        });
    return ok(std::move(text), "dump");
}

// A store holding one record of every kind: card CARD-1 (two product names,
// two notes), product PROD-1 with unit SN-1, one queued edit of CARD-1.
inline SqliteStore seeded_store() {
    SqliteStore store = open_store();
    CardRow card;
    card.card_id = "CARD-1";
    card.recipient_name = "Test User";
    card.product_names = {"Headset", "Controller"};
    card.notes = {{"2026-01-01", "kept", std::nullopt}, {"2026-01-02", "dropped", std::nullopt}};
    ok(store.upsert_card(card), "seed card");
    ok(store.upsert_product({"PROD-1", "Headset", std::nullopt, std::nullopt, 5}), "seed product");
    ok(store.upsert_unit({"SN-1", "PROD-1", "Available", std::nullopt, std::nullopt, std::nullopt}),
       "seed unit");
    ok(store.enqueue_pending_edit("card", "CARD-1", "SaveNote", "{\"v\":1}"), "seed edit");
    return store;
}

// Table-driven cases print and are named by their `name` member.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

}  // namespace testing_support
}  // namespace harbrook::db::sqlite
