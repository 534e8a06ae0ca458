// The SQLite access layer beneath the store and the store's own frame:
// typed column reads and their failures, binding, misuse refusals, SQLite
// failures, transactions and savepoints, the store's lock and its poisoning.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/error.hpp"
#include "service/db/sqlite/store.hpp"
#include "tests/db/store_fixture.hpp"

namespace harbrook::db::sqlite {
namespace {

using namespace testing_support;
using namespace std::string_literals;

// --- Column conversions -----------------------------------------------------

enum class Field { text, optional_text, int32, int64, optional_int64 };

// What a read gives: its value printed as text ("<absent>" for absent), or
// the error.
std::expected<std::string, StoreError> read_field(const Row& row, Field field, int index) {
    auto print = [](const auto& result) -> std::expected<std::string, StoreError> {
        if (!result)
            return std::unexpected(result.error());
        using V = std::remove_cvref_t<decltype(*result)>;
        if constexpr (std::is_same_v<V, std::string>) {
            return *result;
        } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
            return result->value_or("<absent>");
        } else if constexpr (std::is_same_v<V, std::optional<std::int64_t>>) {
            return *result ? std::to_string(**result) : std::string("<absent>");
        } else {
            return std::to_string(*result);
        }
    };
    switch (field) {
        case Field::text:
            return print(row.text(index));
        case Field::optional_text:
            return print(row.optional_text(index));
        case Field::int32:
            return print(row.int32(index));
        case Field::int64:
            return print(row.int64(index));
        case Field::optional_int64:
            return print(row.optional_int64(index));
    }
    return std::unexpected(StoreError::misuse("unknown field"));
}

struct ConversionCase {
    std::string name;
    std::string select;  // one row; the column read is the last one
    int index;
    Field field;
    std::expected<std::string, StoreError> expected;
};

void PrintTo(const ConversionCase& c, std::ostream* out) {
    *out << c.name;
}

std::expected<std::string, StoreError> value(std::string text) {
    return text;
}
std::unexpected<StoreError> failure(StoreError error) {
    return std::unexpected(std::move(error));
}

class ColumnConversion : public testing::TestWithParam<ConversionCase> {};

TEST_P(ColumnConversion, ReadsOrRefusesTheStoredValue) {
    const ConversionCase& c = GetParam();
    Connection connection = open_connection();
    auto statement = ok(connection.prepare(c.select), "prepare");
    auto result =
        statement.query_one([&](const Row& row) { return read_field(row, c.field, c.index); });
    EXPECT_EQ(result, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Row, ColumnConversion,
    testing::Values(
        ConversionCase{"TextReadsText", "SELECT 'héllo' AS v", 0, Field::text, value("héllo")},
        ConversionCase{"TextReadsEmptyText", "SELECT '' AS v", 0, Field::text, value("")},
        ConversionCase{"TextRefusesNull", "SELECT NULL AS v", 0, Field::text,
                       failure(StoreError::column_type(0, "v", StorageClass::null))},
        ConversionCase{"TextRefusesInteger", "SELECT 1 AS v", 0, Field::text,
                       failure(StoreError::column_type(0, "v", StorageClass::integer))},
        ConversionCase{"TextRefusesReal", "SELECT 1.5 AS v", 0, Field::text,
                       failure(StoreError::column_type(0, "v", StorageClass::real))},
        ConversionCase{"TextRefusesBlob", "SELECT x'41' AS v", 0, Field::text,
                       failure(StoreError::column_type(0, "v", StorageClass::blob))},
        ConversionCase{"TextRefusesInvalidUtf8", "SELECT CAST(x'ff' AS TEXT) AS v", 0, Field::text,
                       failure(StoreError::invalid_text(0))},
        ConversionCase{"TextRefusesOverlongUtf8", "SELECT CAST(x'c0af' AS TEXT) AS v", 0,
                       Field::text, failure(StoreError::invalid_text(0))},
        ConversionCase{"TextRefusesSurrogate", "SELECT CAST(x'eda080' AS TEXT) AS v", 0,
                       Field::text, failure(StoreError::invalid_text(0))},
        ConversionCase{"TextRefusesTruncatedSequence", "SELECT CAST(x'41e282' AS TEXT) AS v", 0,
                       Field::text, failure(StoreError::invalid_text(0))},
        ConversionCase{"TextRefusesBeyondUnicode", "SELECT CAST(x'f4908080' AS TEXT) AS v", 0,
                       Field::text, failure(StoreError::invalid_text(0))},
        ConversionCase{"TextReadsFourByteSequence", "SELECT CAST(x'f09f9880' AS TEXT) AS v", 0,
                       Field::text, value("\xf0\x9f\x98\x80")},
        ConversionCase{"InvalidTextNamesItsColumn", "SELECT 'a' AS a, CAST(x'80' AS TEXT) AS b", 1,
                       Field::optional_text, failure(StoreError::invalid_text(1))},
        ConversionCase{"OptionalTextReadsNullAsAbsent", "SELECT NULL AS v", 0, Field::optional_text,
                       value("<absent>")},
        ConversionCase{"OptionalTextRefusesInteger", "SELECT 7 AS v", 0, Field::optional_text,
                       failure(StoreError::column_type(0, "v", StorageClass::integer))},
        ConversionCase{"Int64ReadsLargest", "SELECT 9223372036854775807 AS v", 0, Field::int64,
                       value("9223372036854775807")},
        ConversionCase{"Int64RefusesNumericText", "SELECT '12' AS v", 0, Field::int64,
                       failure(StoreError::column_type(0, "v", StorageClass::text))},
        ConversionCase{"Int64RefusesWholeReal", "SELECT 1.0 AS v", 0, Field::int64,
                       failure(StoreError::column_type(0, "v", StorageClass::real))},
        ConversionCase{"Int64RefusesNull", "SELECT 1 AS a, NULL AS b", 1, Field::int64,
                       failure(StoreError::column_type(1, "b", StorageClass::null))},
        ConversionCase{"Int32ReadsUpperBound", "SELECT 2147483647 AS v", 0, Field::int32,
                       value("2147483647")},
        ConversionCase{"Int32ReadsLowerBound", "SELECT -2147483648 AS v", 0, Field::int32,
                       value("-2147483648")},
        ConversionCase{"Int32RefusesAboveRange", "SELECT 2147483648 AS v", 0, Field::int32,
                       failure(StoreError::integer_out_of_range(0, 2147483648))},
        ConversionCase{"Int32RefusesBelowRange", "SELECT 0 AS a, -2147483649 AS b", 1, Field::int32,
                       failure(StoreError::integer_out_of_range(1, -2147483649))},
        ConversionCase{"Int32RefusesThirtyThreeBits", "SELECT 4294967296 AS v", 0, Field::int32,
                       failure(StoreError::integer_out_of_range(0, 4294967296))},
        ConversionCase{"Int32RefusesText", "SELECT 'x' AS v", 0, Field::int32,
                       failure(StoreError::column_type(0, "v", StorageClass::text))},
        ConversionCase{"OptionalInt64ReadsNullAsAbsent", "SELECT NULL AS v", 0,
                       Field::optional_int64, value("<absent>")},
        ConversionCase{"OptionalInt64ReadsValue", "SELECT -5 AS v", 0, Field::optional_int64,
                       value("-5")},
        ConversionCase{"OptionalInt64RefusesReal", "SELECT 2.5 AS v", 0, Field::optional_int64,
                       failure(StoreError::column_type(0, "v", StorageClass::real))}),
    case_name<ConversionCase>);

TEST(ColumnReader, KeepsTheFirstFailure) {
    Connection connection = open_connection();
    struct Pair {
        std::string a;
        std::int32_t b;
    };
    auto result = connection.query_one("SELECT NULL AS a, 4294967296 AS b", [](const Row& row) {
        ColumnReader read(row);
        return read.finish(Pair{read.text(0), read.int32(1)});
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), StoreError::column_type(0, "a", StorageClass::null));
}

TEST(ColumnReader, FlagReadsEveryNonZeroValueAsTrue) {
    Connection connection = open_connection();
    auto flags =
        ok(connection.query_all("SELECT column1 FROM (VALUES (0), (1), (-1), (2147483647))",
                                [](const Row& row) {
                                    ColumnReader read(row);
                                    return read.finish(read.flag(0));
                                }),
           "query");
    EXPECT_EQ(flags, (std::vector<bool>{false, true, true, true}));
}

TEST(Query, ListReadStopsAtTheFirstFailureWithNoPartialList) {
    Connection connection = open_connection();
    ok(connection.batch("CREATE TABLE t (k INTEGER PRIMARY KEY, v); "
                        "INSERT INTO t VALUES (1, 10), (2, NULL), (3, 30);"),
       "seed");
    auto result = connection.query_all("SELECT v FROM t ORDER BY k",
                                       [](const Row& row) { return row.int64(0); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), StoreError::column_type(0, "v", StorageClass::null));
    // The cached statement was reset: it runs again at once.
    ok(connection.batch("UPDATE t SET v = 20 WHERE k = 2"), "mend");
    EXPECT_EQ(ok(connection.query_all("SELECT v FROM t ORDER BY k",
                                      [](const Row& row) { return row.int64(0); }),
                 "again"),
              (std::vector<std::int64_t>{10, 20, 30}));
}

TEST(Query, SingleRowReadGivesNoRowOnlyWhenNothingMatches) {
    Connection connection = open_connection();
    ok(connection.batch("CREATE TABLE t (k TEXT PRIMARY KEY);"), "schema");
    auto none = connection.query_one(
        "SELECT k FROM t WHERE k = ?1", [](const Row& row) { return row.text(0); }, "a");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), StoreError::no_row());
    ok(connection.batch("INSERT INTO t VALUES ('a'), ('b');"), "seed");
    EXPECT_EQ(ok(connection.query_one("SELECT k FROM t ORDER BY k DESC",
                                      [](const Row& row) { return row.text(0); }),
                 "first"),
              "b");
}

// --- Binding ------------------------------------------------------------------

TEST(Bind, EachValueBindsWithItsStorageClass) {
    Connection connection = open_connection();
    struct Bound {
        std::string types;
        std::string text;
        std::int64_t large;
    };
    const std::optional<std::string> absent;
    const std::optional<std::int64_t> absent_number;
    const std::optional<std::int64_t> present_number = -7;
    auto bound = ok(connection.query_one(
                        "SELECT typeof(?1) || ',' || typeof(?2) || ',' || typeof(?3) || ',' || "
                        "typeof(?4) || ',' || typeof(?5) || ',' || typeof(?6) || ',' || "
                        "typeof(?7) || ',' || ?5 || ',' || ?6 || ',' || ?7, ?1, ?4",
                        [](const Row& row) {
                            ColumnReader read(row);
                            return read.finish(Bound{read.text(0), read.text(1), read.int64(2)});
                        },
                        std::string("it's; \"quoted\""), absent, absent_number,
                        std::numeric_limits<std::int64_t>::min(), true, false, present_number),
                    "bind");
    EXPECT_EQ(bound.types, "text,null,null,integer,integer,integer,integer,1,0,-7");
    EXPECT_EQ(bound.text, "it's; \"quoted\"");
    EXPECT_EQ(bound.large, std::numeric_limits<std::int64_t>::min());
}

TEST(Bind, AnEmptyTextIsPresentNotNull) {
    Connection connection = open_connection();
    const std::optional<std::string> empty_optional = std::string();
    const auto types = ok(connection.query_one(
                              "SELECT typeof(?1) || ',' || typeof(?2) || ',' || typeof(?3) || ',' "
                              "|| typeof(?4)",
                              [](const Row& row) { return row.text(0); }, std::string_view(),
                              std::string_view(""), std::string(), empty_optional),
                          "bind");
    EXPECT_EQ(types, "text,text,text,text");
}

// --- Refusals of the access layer ----------------------------------------------

struct MisuseCase {
    std::string name;
    std::function<std::expected<void, StoreError>(Connection&)> attempt;
};

void PrintTo(const MisuseCase& c, std::ostream* out) {
    *out << c.name;
}

std::expected<void, StoreError> as_void(auto result) {
    if (!result)
        return std::unexpected(result.error());
    return {};
}

class Misuse : public testing::TestWithParam<MisuseCase> {};

TEST_P(Misuse, IsRefusedAndTheConnectionStaysUsable) {
    Connection connection = open_connection();
    ok(connection.batch("CREATE TABLE t (a TEXT, b TEXT);"), "schema");
    auto result = GetParam().attempt(connection);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, StoreErrorKind::misuse) << diagnostic(result.error());
    EXPECT_FALSE(result.error().message.empty());
    // Nothing was written, and the connection goes on working.
    EXPECT_EQ(integer(connection, "SELECT COUNT(*) FROM t"), 0);
    ok(connection.execute("INSERT INTO t (a, b) VALUES (?1, ?2)", "x", "y"), "insert");
    EXPECT_EQ(integer(connection, "SELECT COUNT(*) FROM t"), 1);
}

constexpr std::string_view kInsert = "INSERT INTO t (a, b) VALUES (?1, ?2)";

INSTANTIATE_TEST_SUITE_P(
    Connection, Misuse,
    testing::Values(
        MisuseCase{"TooFewParameters",
                   [](Connection& c) { return as_void(c.execute(kInsert, "only one")); }},
        MisuseCase{"TooManyParameters",
                   [](Connection& c) { return as_void(c.execute(kInsert, "a", "b", "c")); }},
        MisuseCase{"NoParametersForAParameterisedStatement",
                   [](Connection& c) {
                       return as_void(c.query_all("SELECT a FROM t WHERE a = ?1",
                                                  [](const Row& row) { return row.text(0); }));
                   }},
        MisuseCase{
            "ZeroByteInPreparedText",
            [](Connection& c) { return as_void(c.prepare("INSERT INTO t (a) VALUES ('x')\0"s)); }},
        MisuseCase{"ZeroByteInBatch",
                   [](Connection& c) { return c.batch("INSERT INTO t (a) VALUES ('x');\0"s); }},
        MisuseCase{
            "ZeroByteInsideALiteral",
            [](Connection& c) { return as_void(c.execute("INSERT INTO t (a) VALUES ('x\0y')"s)); }},
        MisuseCase{"RowReturningStatementExecuted",
                   [](Connection& c) { return as_void(c.execute("SELECT 1")); }},
        MisuseCase{"RowReturningChangeExecuted",
                   [](Connection& c) {
                       return as_void(
                           c.execute("INSERT INTO t (a, b) VALUES ('x', 'y') RETURNING a"));
                   }},
        MisuseCase{"RequiredColumnPastTheEnd",
                   [](Connection& c) {
                       return as_void(c.query_one("SELECT 'a', 'b'",
                                                  [](const Row& row) { return row.text(2); }));
                   }},
        MisuseCase{"OptionalColumnPastTheEnd",
                   [](Connection& c) {
                       return as_void(c.query_one(
                           "SELECT 'a'", [](const Row& row) { return row.optional_int64(1); }));
                   }},
        MisuseCase{"NegativeColumnIndex",
                   [](Connection& c) {
                       return as_void(c.query_one(
                           "SELECT 'a'", [](const Row& row) { return row.optional_text(-1); }));
                   }},
        MisuseCase{"TwoStatementsPrepared",
                   [](Connection& c) {
                       return as_void(c.prepare("INSERT INTO t (a) VALUES ('x'); SELECT 2"));
                   }},
        MisuseCase{"SecondStatementAfterAComment",
                   [](Connection& c) {
                       return as_void(
                           c.prepare("INSERT INTO t (a) VALUES ('x'); /* c */ DELETE FROM t"));
                   }},
        MisuseCase{"EmptyStatement",
                   [](Connection& c) { return as_void(c.prepare("  -- nothing here\n")); }}),
    case_name<MisuseCase>);

TEST(Prepare, AcceptsOneStatementFollowedByBlanksAndComments) {
    Connection connection = open_connection();
    auto statement = connection.prepare("SELECT 1; -- trailing\n /* block */ ;\n");
    ASSERT_TRUE(statement) << diagnostic(statement.error());
    EXPECT_EQ(ok(statement->query_one([](const Row& row) { return row.int64(0); }), "run"), 1);
}

TEST(SqliteFailure, CarriesSqlitesCodesAndMessage) {
    Connection connection = open_connection();
    auto syntax = connection.prepare("SELEC 1");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().kind, StoreErrorKind::sqlite_failure);
    EXPECT_EQ(syntax.error().primary_code, 1);
    EXPECT_NE(syntax.error().message.find("syntax error"), std::string::npos)
        << syntax.error().message;

    ok(connection.batch("CREATE TABLE t (k TEXT PRIMARY KEY);"), "schema");
    ok(connection.execute("INSERT INTO t VALUES (?1)", "a"), "first");
    auto duplicate = connection.execute("INSERT INTO t VALUES (?1)", "a");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().kind, StoreErrorKind::sqlite_failure);
    EXPECT_EQ(duplicate.error().primary_code, kSqliteConstraint);
    EXPECT_EQ(duplicate.error().extended_code, 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
    EXPECT_EQ(duplicate.error().message, "UNIQUE constraint failed: t.k");
    // The cached statement was reset and runs again with other values.
    ok(connection.execute("INSERT INTO t VALUES (?1)", "b"), "second");
}

TEST(Batch, StopsAtTheFirstFailureKeepingEarlierStatements) {
    Connection connection = open_connection();
    auto result = connection.batch(
        "CREATE TABLE t (k INTEGER PRIMARY KEY); INSERT INTO t VALUES (1); "
        "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, StoreErrorKind::sqlite_failure);
    EXPECT_EQ(texts(connection, "SELECT CAST(k AS TEXT) FROM t ORDER BY k"),
              std::vector<std::string>{"1"});
}

// --- The statement cache: re-entry, exceptions, its bound ------------------------

// Three rows, k = 1, 2, 3.
Connection connection_with_three_rows() {
    Connection connection = open_connection();
    ok(connection.batch("CREATE TABLE t (k INTEGER PRIMARY KEY); "
                        "INSERT INTO t VALUES (1), (2), (3);"),
       "seed");
    return connection;
}

constexpr std::string_view kFrom = "SELECT k FROM t WHERE k >= ?1 ORDER BY k";

std::expected<std::vector<std::int64_t>, StoreError> keys_from(Connection& connection,
                                                               std::int64_t first) {
    return connection.query_all(
        kFrom, [](const Row& row) { return row.int64(0); }, first);
}

TEST(StatementCache, ANestedQueryOfTheSameTextLeavesTheOuterQueryItsRows) {
    Connection connection = connection_with_three_rows();
    // Each row maps to the number of rows from it on, read with the same text.
    auto counts = connection.query_all(
        kFrom,
        [&](const Row& row) -> std::expected<std::size_t, StoreError> {
            auto inner = keys_from(connection, ok(row.int64(0), "key"));
            if (!inner)
                return std::unexpected(inner.error());
            return inner->size();
        },
        std::int64_t{1});
    EXPECT_EQ(ok(counts, "outer"), (std::vector<std::size_t>{3, 2, 1}));
    // The cached statement was given back and serves the next use.
    EXPECT_EQ(ok(keys_from(connection, 2), "again"), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(connection.cached_statement_count(), 1u);
}

TEST(StatementCache, AThrowingMapperLeavesTheStatementReadyForItsNextUse) {
    Connection connection = connection_with_three_rows();
    EXPECT_THROW(
        (void)connection.query_all(
            kFrom, [](const Row&) -> std::expected<int, StoreError> { throw 1; }, std::int64_t{1}),
        int);
    EXPECT_EQ(ok(keys_from(connection, 1), "again"), (std::vector<std::int64_t>{1, 2, 3}));
    // A statement left part-way would still hold its read of t.
    ok(connection.batch("DROP TABLE t"), "drop");
}

TEST(StatementCache, AStatementRunFromItsOwnMapperIsRefused) {
    Connection connection = connection_with_three_rows();
    auto statement = ok(connection.prepare(kFrom), "prepare");
    std::vector<StoreError> inner_errors;
    auto outer = statement.query_all(
        [&](const Row& row) {
            auto inner =
                statement.query_one([](const Row& r) { return r.int64(0); }, std::int64_t{1});
            if (!inner)
                inner_errors.push_back(inner.error());
            return row.int64(0);
        },
        std::int64_t{1});
    EXPECT_EQ(ok(outer, "outer"), (std::vector<std::int64_t>{1, 2, 3}));
    ASSERT_EQ(inner_errors.size(), 3u);
    EXPECT_EQ(inner_errors[0].kind, StoreErrorKind::misuse) << diagnostic(inner_errors[0]);
}

std::string numbered_select(std::size_t n) {
    return "SELECT " + std::to_string(n);
}

TEST(StatementCache, KeepsItsCapacityEvictingTheLeastRecentlyUsed) {
    Connection connection = open_connection();
    const std::string kept = "SELECT 'kept'";
    for (std::size_t n = 0; n < 3 * Connection::kStatementCacheCapacity; ++n) {
        ok(connection.query_one(kept, [](const Row& row) { return row.text(0); }), "kept");
        ok(connection.query_one(numbered_select(n), [](const Row& row) { return row.int64(0); }),
           "numbered");
        ASSERT_LE(connection.cached_statement_count(), Connection::kStatementCacheCapacity);
        ASSERT_TRUE(connection.is_cached(kept)) << "after " << n;
    }
    EXPECT_EQ(connection.cached_statement_count(), Connection::kStatementCacheCapacity);
    EXPECT_TRUE(connection.is_cached(kept));
    const std::size_t last = 3 * Connection::kStatementCacheCapacity - 1;
    EXPECT_TRUE(connection.is_cached(numbered_select(last)));
    EXPECT_TRUE(
        connection.is_cached(numbered_select(last + 2 - Connection::kStatementCacheCapacity)));
    EXPECT_FALSE(
        connection.is_cached(numbered_select(last + 1 - Connection::kStatementCacheCapacity)));
}

TEST(StatementCache, NeverEvictsAStatementInUse) {
    Connection connection = connection_with_three_rows();
    std::size_t next = 0;
    // Each outer row runs more texts than the cache holds.
    auto keys = connection.query_all(
        kFrom,
        [&](const Row& row) {
            for (std::size_t i = 0; i < 2 * Connection::kStatementCacheCapacity; ++i) {
                ok(connection.query_one(numbered_select(next++),
                                        [](const Row& r) { return r.int64(0); }),
                   "numbered");
            }
            return row.int64(0);
        },
        std::int64_t{1});
    EXPECT_EQ(ok(keys, "outer"), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_TRUE(connection.is_cached(kFrom));
    EXPECT_LE(connection.cached_statement_count(), Connection::kStatementCacheCapacity);
}

// --- Transactions and savepoints ------------------------------------------------

TEST(Transaction, RollsBackUnlessCommitted) {
    Connection connection = open_connection();
    ok(connection.batch("CREATE TABLE t (v TEXT);"), "schema");
    {
        auto transaction = ok(Transaction::begin(connection), "begin");
        ok(connection.batch("INSERT INTO t VALUES ('dropped');"), "insert");
        EXPECT_TRUE(connection.in_transaction());
    }
    EXPECT_FALSE(connection.in_transaction());
    {
        auto transaction = ok(Transaction::begin(connection), "begin");
        ok(connection.batch("INSERT INTO t VALUES ('kept');"), "insert");
        ok(transaction.commit(), "commit");
    }
    EXPECT_EQ(texts(connection, "SELECT v FROM t"), std::vector<std::string>{"kept"});
}

TEST(Savepoint, NestedFailureUndoesOnlyItsOwnWork) {
    Connection connection = open_connection();
    ok(connection.batch("CREATE TABLE t (v TEXT);"), "schema");
    auto outer = ok(Transaction::begin(connection), "begin");
    ok(connection.batch("INSERT INTO t VALUES ('outer');"), "outer insert");
    auto failed = in_savepoint(connection, [&]() -> std::expected<void, StoreError> {
        ok(connection.batch("INSERT INTO t VALUES ('inner');"), "inner insert");
        return std::unexpected(StoreError::misuse("stop"));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), StoreError::misuse("stop"));
    EXPECT_TRUE(connection.in_transaction());
    ok(in_savepoint(connection,
                    [&] { return connection.batch("INSERT INTO t VALUES ('second');"); }),
       "second savepoint");
    ok(outer.commit(), "commit");
    EXPECT_EQ(texts(connection, "SELECT v FROM t ORDER BY rowid"),
              (std::vector<std::string>{"outer", "second"}));
}

TEST(Savepoint, OutsideATransactionCommitsOrLeavesNothing) {
    Connection connection = open_connection();
    ok(connection.batch("CREATE TABLE t (v TEXT NOT NULL);"), "schema");
    auto failed = in_savepoint(connection, [&] {
        return connection.batch("INSERT INTO t VALUES ('a'); INSERT INTO t VALUES (NULL);");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, StoreErrorKind::sqlite_failure);
    EXPECT_FALSE(connection.in_transaction());
    EXPECT_EQ(integer(connection, "SELECT COUNT(*) FROM t"), 0);
    ok(in_savepoint(connection, [&] { return connection.batch("INSERT INTO t VALUES ('b');"); }),
       "commit");
    EXPECT_FALSE(connection.in_transaction());
    EXPECT_EQ(texts(connection, "SELECT v FROM t"), std::vector<std::string>{"b"});
}

// --- The store: open, foreign keys, independence, the lock ------------------------

TEST(OpenInMemory, EnforcesForeignKeys) {
    const SqliteStore store = open_store();
    EXPECT_EQ(integer(store, "PRAGMA foreign_keys"), 1);
}

TEST(OpenInMemory, StoresHoldSeparateDatabases) {
    const SqliteStore first = open_store();
    const SqliteStore second = open_store();
    CardRow card;
    card.card_id = "CARD-ONLY-IN-FIRST";
    ok(first.upsert_card(card), "upsert");
    ok(second.enqueue_pending_edit("card", "C-2", "SaveNote", "{}"), "enqueue");
    EXPECT_EQ(ok(first.read_all_cards(), "read first").size(), 1u);
    EXPECT_TRUE(ok(second.read_all_cards(), "read second").empty());
    EXPECT_EQ(ok(first.count_active_pending_edits(), "count first"), 0);
    EXPECT_EQ(ok(second.count_active_pending_edits(), "count second"), 1);
}

struct ForeignKeyCase {
    std::string name;
    std::function<std::expected<void, StoreError>(const SqliteStore&)> write;
};

void PrintTo(const ForeignKeyCase& c, std::ostream* out) {
    *out << c.name;
}

class ForeignKeyRefusal : public testing::TestWithParam<ForeignKeyCase> {};

TEST_P(ForeignKeyRefusal, GivesTheConstraintFailureAndKeepsTheStoreUsable) {
    const SqliteStore store = open_store();
    ok(store.upsert_product(ProductRow{"P-1", "Product", {}, {}, {}}), "product");
    CardRow card;
    card.card_id = "C-1";
    ok(store.upsert_card(card), "card");
    ok(store.upsert_unit(SerialUnitRow{"SN-1", "P-1", "Available", {}, {}, {}}), "unit");

    auto result = GetParam().write(store);
    ASSERT_FALSE(result);
    const StoreError& error = result.error();
    EXPECT_EQ(error.kind, StoreErrorKind::sqlite_failure);
    EXPECT_EQ(error.primary_code, kSqliteConstraint);
    EXPECT_EQ(error.extended_code, kSqliteConstraintForeignKey);
    EXPECT_EQ(error.message, "FOREIGN KEY constraint failed");
    EXPECT_FALSE(store.is_poisoned());

    // Nothing of the refused write is stored, and the store goes on working.
    EXPECT_EQ(ok(store.read_all_cards(), "cards").size(), 1u);
    EXPECT_EQ(ok(store.read_units_by_product("P-1"), "units"),
              (std::vector<SerialUnitRow>{{"SN-1", "P-1", "Available", {}, {}, {}}}));
    EXPECT_EQ(integer(store, "SELECT COUNT(*) FROM serial_instances"), 1);
    CardRow next;
    next.card_id = "C-2";
    ok(store.upsert_card(next), "card after the failure");
    EXPECT_EQ(ok(store.read_all_cards(), "cards after").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Store, ForeignKeyRefusal,
    testing::Values(ForeignKeyCase{"UnitOfAMissingProduct",
                                   [](const SqliteStore& s) {
                                       return s.upsert_unit(SerialUnitRow{
                                           "SN-2", "NO-SUCH-PRODUCT", "Available", {}, {}, {}});
                                   }},
                    ForeignKeyCase{"UnitAssignedToAMissingCard",
                                   [](const SqliteStore& s) {
                                       return s.upsert_unit(SerialUnitRow{
                                           "SN-2", "P-1", "Assigned", "NO-SUCH-CARD", {}, {}});
                                   }},
                    ForeignKeyCase{"ConflictUpdateAssigningAMissingCard",
                                   [](const SqliteStore& s) {
                                       return s.upsert_unit(SerialUnitRow{
                                           "SN-1", "P-1", "Assigned", "NO-SUCH-CARD", {}, {}});
                                   }},
                    ForeignKeyCase{"StateUpdateAssigningAMissingCard",
                                   [](const SqliteStore& s) {
                                       return s.update_unit_state("SN-1", "Assigned",
                                                                  "NO-SUCH-CARD",
                                                                  "2026-04-07T00:00:00Z");
                                   }},
                    ForeignKeyCase{"CardOfAMissingRecipient",
                                   [](const SqliteStore& s) {
                                       CardRow card;
                                       card.card_id = "C-NEW";
                                       card.recipient_id = "NO-SUCH-RECIPIENT";
                                       card.product_names = {"Name"};
                                       card.notes = {{"2026-01-01", "note", {}}};
                                       return s.upsert_card(card);
                                   }}),
    case_name<ForeignKeyCase>);

TEST(StoreLock, AnExceptionInsideTheLockPoisonsTheStoreForGood) {
    const SqliteStore store = open_store();
    EXPECT_FALSE(store.is_poisoned());
    EXPECT_THROW(store.with_connection([](Connection&) -> int { throw std::logic_error("boom"); }),
                 std::logic_error);
    EXPECT_TRUE(store.is_poisoned());

    bool ran = false;
    EXPECT_THROW(store.with_connection([&](Connection&) {
        ran = true;
        return 0;
    }),
                 StorePoisoned);
    EXPECT_FALSE(ran);
    EXPECT_THROW((void)store.read_all_cards(), StorePoisoned);
    EXPECT_THROW((void)store.enqueue_pending_edit("card", "C-1", "SaveNote", "{}"), StorePoisoned);
    EXPECT_THROW((void)store.count_active_pending_edits(), StorePoisoned);
    EXPECT_THROW((void)store.upsert_product(ProductRow{"P", "N", {}, {}, {}}), StorePoisoned);
}

TEST(StoreLock, ReturnedErrorsDoNotPoison) {
    const SqliteStore store = open_store();
    auto failed = store.with_connection(
        [](Connection& connection) { return connection.batch("INSERT INTO nowhere VALUES (1)"); });
    ASSERT_FALSE(failed);
    EXPECT_FALSE(store.is_poisoned());
    EXPECT_FALSE(store.upsert_unit(SerialUnitRow{"SN", "NO-PRODUCT", "Available", {}, {}, {}}));
    EXPECT_FALSE(store.is_poisoned());
    EXPECT_EQ(ok(store.count_active_pending_edits(), "count"), 0);
}

TEST(StoreLock, AnOperationFromInsideTheLockOnTheSameThreadIsRefusedNotAWaitForever) {
    const SqliteStore store = open_store();
    const StoreError reentered = StoreError::misuse(StoreReentered::kWhat);
    auto outer = store.with_connection([&](Connection& connection) {
        EXPECT_EQ(store.read_all_cards(), std::unexpected(reentered));
        EXPECT_EQ(store.upsert_product(ProductRow{"P", "N", {}, {}, {}}),
                  std::unexpected(reentered));
        EXPECT_THROW(store.with_connection([](Connection&) { return 0; }), StoreReentered);
        EXPECT_FALSE(store.is_poisoned());
        // The outer operation goes on with its connection.
        return connection.execute("INSERT INTO products (product_id, name) VALUES ('Q', 'M')");
    });
    EXPECT_EQ(ok(outer, "outer write"), 1);
    EXPECT_FALSE(store.is_poisoned());
    // Nothing of the refused calls was written; the store works as before.
    EXPECT_EQ(texts(store, "SELECT product_id FROM products"), std::vector<std::string>{"Q"});
    ok(store.upsert_product(ProductRow{"P", "N", {}, {}, {}}), "after");
}

TEST(StoreLock, PoisoningOneStoreLeavesAnotherAlone) {
    const SqliteStore poisoned = open_store();
    const SqliteStore healthy = open_store();
    EXPECT_THROW(poisoned.with_connection([](Connection&) -> int { throw 1; }), int);
    EXPECT_TRUE(poisoned.is_poisoned());
    EXPECT_FALSE(healthy.is_poisoned());
    ok(healthy.enqueue_pending_edit("card", "C-1", "SaveNote", "{}"), "enqueue");
    EXPECT_EQ(ok(healthy.count_active_pending_edits(), "count"), 1);
}

}  // namespace
}  // namespace harbrook::db::sqlite
