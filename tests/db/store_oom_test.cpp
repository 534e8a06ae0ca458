// Out-of-memory fault injection: SQLite's allocator fails its k-th
// allocation, for k = 1, 2, 3, ... until k lies beyond the operation's last
// allocation. Every failed run must return an error value (no crash, no
// exception, no leak) and leave the database exactly as it was; a failed
// open leaves nothing. A run that succeeds although an allocation failed
// (SQLite recovers from some by itself) must have done the whole work.
// Exhausted memory, where every allocation fails (C++'s operator new too),
// must never end the process from a destructor.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "service/db/sqlite/store.hpp"
#include "tests/db/store_fixture.hpp"

namespace {
// While set, every operator new of this program fails. Process state by
// nature, like SQLite's allocator below.
std::atomic<bool> g_new_fails{false};

void* allocate(std::size_t size) noexcept {
    if (g_new_fails.load(std::memory_order_relaxed))
        return nullptr;
    return std::malloc(size != 0 ? size : 1);
}
}  // namespace

// The replaceable allocation functions, every plain form of them, so that
// what one form allocates the others free (the sanitizers check the pairing).
// The deletes stay out of line: inlined, g++ would take their free() for a
// mismatch with the built-in operator new.
void* operator new(std::size_t size) {
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace harbrook::db::sqlite {
namespace {

using testing_support::dump;
using testing_support::open_store;
using testing_support::seeded_store;

// The injector is process state by nature: SQLite takes one allocator for
// the whole process, before it is first initialised.
sqlite3_mem_methods g_system{};
std::atomic<long> g_countdown{-1};     // -1: never fail
std::atomic<bool> g_fired{false};      // the armed failure has happened
std::atomic<bool> g_exhausted{false};  // every allocation fails

bool should_fail() {
    if (g_exhausted.load(std::memory_order_relaxed))
        return true;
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

struct WriteCase {
    const char* name;
    std::function<std::expected<void, StoreError>(const SqliteStore&)> write;
};

void PrintTo(const WriteCase& c, std::ostream* out) {
    *out << c.name;
}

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

// Memory runs out while a write holds its savepoint open: the write's own
// code throws bad_alloc, and the savepoint's destructor must roll back
// without allocating. The store ends poisoned, as any exception inside the
// lock leaves it; the process goes on.
struct ExhaustionCase {
    const char* name;
    bool cxx_heap;     // operator new fails
    bool sqlite_heap;  // SQLite's allocator fails
};

void PrintTo(const ExhaustionCase& c, std::ostream* out) {
    *out << c.name;
}

class MemoryExhausted : public ::testing::TestWithParam<ExhaustionCase> {};

TEST_P(MemoryExhausted, InsideASavepointPoisonsTheStore) {
    const SqliteStore store = open_store();
    bool threw = false;
    try {
        (void)store.with_connection([&](Connection& connection) {
            return in_savepoint(connection, [&]() -> std::expected<void, StoreError> {
                if (auto written = connection.execute(
                        "INSERT INTO products (product_id, name) VALUES ('P', 'N')");
                    !written) {
                    return std::unexpected(written.error());
                }
                g_new_fails = GetParam().cxx_heap;
                g_exhausted = GetParam().sqlite_heap;
                throw std::bad_alloc();
            });
        });
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    g_new_fails = false;
    g_exhausted = false;
    EXPECT_TRUE(threw);
    EXPECT_TRUE(store.is_poisoned());
    EXPECT_THROW((void)store.read_all_products(), StorePoisoned);
}

INSTANTIATE_TEST_SUITE_P(Store, MemoryExhausted,
                         ::testing::Values(ExhaustionCase{"CxxHeap", true, false},
                                           ExhaustionCase{"BothHeaps", true, true}),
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
