// Out-of-memory fault injection: SQLite's allocator fails its k-th
// allocation, for k = 1, 2, 3, ... until k lies beyond the operation's last
// allocation. Every failed run must return an error value (no crash, no
// exception, no leak) and leave the database exactly as it was; a failed
// open leaves nothing. A run that succeeds although an allocation failed
// (SQLite recovers from some by itself) must have done the whole work.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "service/db/sqlite/store.hpp"

namespace harbrook::db::sqlite {
namespace {

// The injector is process state by nature: SQLite takes one allocator for
// the whole process, before it is first initialised.
sqlite3_mem_methods g_system{};
std::atomic<long> g_countdown{-1};  // -1: never fail
std::atomic<bool> g_fired{false};   // the armed failure has happened

bool should_fail() {
    long left = g_countdown.load();
    while (left > 0) {
        if (g_countdown.compare_exchange_weak(left, left - 1)) {
            if (left != 1)
                return false;
            g_fired = true;
            return true;
        }
    }
    return false;
}

void* failing_malloc(int size) {
    return should_fail() ? nullptr : g_system.xMalloc(size);
}
void* failing_realloc(void* p, int size) {
    return should_fail() ? nullptr : g_system.xRealloc(p, size);
}

class FailingAllocator : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_system), SQLITE_OK);
        sqlite3_mem_methods methods = g_system;
        methods.xMalloc = failing_malloc;
        methods.xRealloc = failing_realloc;
        ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MALLOC, &methods), SQLITE_OK)
            << "SQLite was initialised before the allocator could be installed";
        // Without lookaside every small allocation goes through the injector too.
        ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0), SQLITE_OK);
        ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
    }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new FailingAllocator);

// Fails the k-th allocation from now on, for the life of the object.
class Armed {
  public:
    explicit Armed(long k) {
        g_fired = false;
        g_countdown = k;
    }
    ~Armed() { g_countdown = -1; }
    // Whether the k-th allocation happened (and failed) while armed.
    static bool fired() { return g_fired; }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
};

// Every row of every table (and the schema itself), as text.
std::string dump(const SqliteStore& store) {
    auto text =
        store.with_connection([](Connection& connection) -> std::expected<std::string, StoreError> {
            std::string out;
            auto tables = connection.query_all(
                "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
                [](const Row& row) { return row.text(0); });
            if (!tables)
                return std::unexpected(tables.error());
            auto schema = connection.query_all(
                "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master "
                "ORDER BY type, name",
                [](const Row& row) { return row.text(0); });
            if (!schema)
                return std::unexpected(schema.error());
            for (const auto& line : *schema)
                out += line + "\n";
            for (const std::string& table : *tables) {
                auto columns = connection.query_all(
                    "SELECT name FROM pragma_table_info(?1) ORDER BY cid",
                    [](const Row& row) { return row.text(0); }, table);
                if (!columns)
                    return std::unexpected(columns.error());
                std::string select = "SELECT ''";
                for (const auto& column : *columns) {
                    // Time stamps differ from run to run.
                    if (column == "applied_on" || column == "created_at")
                        continue;
                    select += " || quote(\"" + column + "\") || '|'";
                }
                select += " FROM \"" + table + "\" ORDER BY 1";
                auto rows = connection.prepare(select);
                if (!rows)
                    return std::unexpected(rows.error());
                auto values = rows->query_all([](const Row& row) { return row.text(0); });
                if (!values)
                    return std::unexpected(values.error());
                out += "== " + table + "\n";
                for (const auto& value : *values)
                    out += value + "\n";
            }
            return out;
        });
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

SqliteStore seeded_store() {
    auto store = open_in_memory();
    EXPECT_TRUE(store.has_value());
    CardRow card;
    card.card_id = "CARD-1";
    card.recipient_name = "Test User";
    card.product_names = {"Headset", "Controller"};
    card.notes = {{"2026-01-01", "kept", std::nullopt}, {"2026-01-02", "dropped", std::nullopt}};
    EXPECT_TRUE(store->upsert_card(card));
    EXPECT_TRUE(store->upsert_product({"PROD-1", "Headset", std::nullopt, std::nullopt, 5}));
    EXPECT_TRUE(store->upsert_unit(
        {"SN-1", "PROD-1", "Available", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_TRUE(store->enqueue_pending_edit("card", "CARD-1", "SaveNote", "{\"v\":1}"));
    return std::move(*store);
}

struct WriteCase {
    const char* name;
    std::function<std::expected<void, StoreError>(const SqliteStore&)> write;
};

class OutOfMemory : public ::testing::TestWithParam<WriteCase> {};

TEST_P(OutOfMemory, FailedWriteLeavesTheDatabaseAsItWas) {
    std::string written;
    {
        SqliteStore reference = seeded_store();
        ASSERT_TRUE(GetParam().write(reference).has_value());
        written = dump(reference);
    }
    long failure_points = 0;
    for (long k = 1;; ++k) {
        ASSERT_LT(k, 100'000) << "the write never finished";
        SqliteStore store = seeded_store();
        const std::string before = dump(store);
        std::expected<void, StoreError> result;
        bool fired = false;
        {
            Armed armed(k);
            result = GetParam().write(store);
            fired = Armed::fired();
        }
        if (result) {
            // A success did the whole write, nothing less, even when SQLite
            // got over the failed allocation by itself.
            ASSERT_EQ(dump(store), written) << "after failing allocation " << k;
            if (!fired)
                break;  // k lies beyond the write's last allocation
            continue;
        }
        ++failure_points;
        ASSERT_EQ(dump(store), before)
            << "after failing allocation " << k << ": " << to_string(result.error());
        // Still usable afterwards.
        ASSERT_TRUE(GetParam().write(store).has_value()) << "allocation " << k;
    }
    std::cout << GetParam().name << ": " << failure_points << " failure points\n";
    RecordProperty("failure_points", std::to_string(failure_points));
}

CardRow changed_card() {
    CardRow card;
    card.card_id = "CARD-1";
    card.recipient_name = "Changed";
    card.product_names = {"Cable", "Headset", "Dongle"};
    card.notes = {{"2026-01-01", "kept", std::nullopt}, {"2026-02-01", "new", std::nullopt}};
    return card;
}

INSTANTIATE_TEST_SUITE_P(
    Store, OutOfMemory,
    ::testing::Values(
        WriteCase{"upsert_card",
                  [](const SqliteStore& s) { return s.upsert_card(changed_card()); }},
        WriteCase{"upsert_product",
                  [](const SqliteStore& s) {
                      return s.upsert_product({"PROD-1", "Renamed", "img", std::nullopt, 9});
                  }},
        WriteCase{"upsert_unit",
                  [](const SqliteStore& s) {
                      return s.upsert_unit(
                          {"SN-2", "PROD-1", "Assigned", "CARD-1", "2026-04-07T00:00:00Z", 3});
                  }},
        WriteCase{"update_unit_state",
                  [](const SqliteStore& s) {
                      return s.update_unit_state("SN-1", "Assigned", "CARD-1",
                                                 "2026-04-07T00:00:00Z");
                  }},
        WriteCase{"set_unit_issue_number",
                  [](const SqliteStore& s) { return s.set_unit_issue_number("SN-1", 77); }},
        WriteCase{"set_card_issue_number",
                  [](const SqliteStore& s) { return s.set_card_issue_number("CARD-1", 42); }},
        WriteCase{"enqueue_pending_edit",
                  [](const SqliteStore& s) {
                      return s.enqueue_pending_edit("card", "CARD-1", "SaveNote", "{\"v\":2}");
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutOfMemoryOpen, FailedOpenLeavesNothingBehind) {
    // Warm up SQLite's process-wide state, then measure from a quiet baseline.
    std::string complete;
    {
        auto warm = open_in_memory();
        ASSERT_TRUE(warm.has_value());
        complete = dump(*warm);
    }
    const sqlite3_int64 baseline = sqlite3_memory_used();
    long failure_points = 0;
    for (long k = 1;; ++k) {
        ASSERT_LT(k, 1'000'000) << "open never finished";
        std::expected<SqliteStore, OpenError> store = std::unexpected(OpenError{});
        bool fired = false;
        {
            Armed armed(k);
            store = open_in_memory();
            fired = Armed::fired();
        }
        if (store) {
            ASSERT_EQ(dump(*store), complete) << "after failing allocation " << k;
            if (!fired)
                break;  // k lies beyond the open's last allocation
            continue;
        }
        ++failure_points;
        ASSERT_EQ(sqlite3_memory_used(), baseline)
            << "after failing allocation " << k << ": " << to_string(store.error());
    }
    std::cout << "open_in_memory: " << failure_points << " failure points\n";
    RecordProperty("failure_points", std::to_string(failure_points));
}

}  // namespace
}  // namespace harbrook::db::sqlite
