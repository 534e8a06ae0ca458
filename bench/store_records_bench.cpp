// The store's record operations against the floor of the raw C interface
// doing the same statements, savepoints and reads on a database with the
// same schema and indexes:
//   upsert_card       re-saving a stored card with changed fields and the
//                     same notes (names rewritten, notes diffed, none written)
//   read_all_cards    every card with its product names and notes
//   load_card         one card by its key, with its product names and notes
//   visit_card_list   every card's list row, one at a time, none kept
//   enqueue_pending_edit  replacing a queued edit of a stored entity
//   count_active_pending_edits
// Each database is filled once, before any timing, and shared by the runs of
// its benchmark; the timed writes keep the number of rows unchanged.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/ratio_main.hpp"
#include "bench/sqlite_floor.hpp"
#include "bench/store_floor.hpp"
#include "service/db/sqlite/records.hpp"
#include "service/db/sqlite/store.hpp"

namespace {

using harbrook::db::sqlite::CardNoteRow;
using harbrook::db::sqlite::CardRow;
using harbrook::db::sqlite::Records;
using harbrook::db::sqlite::SqliteStore;
using namespace harbrook::bench;

constexpr std::int64_t kQueuedEdits = 100'000;

const std::string kEntityType = "card";
const std::string kEditType = "SaveNote";
const std::string kPayload =
    R"({"note_date":"2026-04-07","content":"Customer asked for a replacement strap"})";

// ---- Core -----------------------------------------------------------------

SqliteStore& open_core() {
    auto store = harbrook::db::sqlite::open_in_memory();
    if (!store) {
        std::fprintf(stderr, "open_in_memory failed: %s\n", to_string(store.error()).c_str());
        std::abort();
    }
    return *new SqliteStore(std::move(*store));  // kept for the whole run
}

// The databases the upserts re-save cards in (core_upsert_cards,
// floor_upsert_cards) are not the ones read (read_databases): the rows the
// upserts rewrite spread out over the tables, by as much as the number of
// upserts run, which differs between core and floor.

void core_fill(SqliteStore& store, const CardRow& card) {
    if (!store.upsert_card(card)) {
        std::fprintf(stderr, "core fill failed\n");
        std::abort();
    }
}

SqliteStore& core_upsert_cards(std::size_t count) {
    static std::map<std::size_t, SqliteStore*> stores;
    auto& store = stores[count];
    if (store == nullptr) {
        store = &open_core();
        for (const CardRow& card : cards_of(count))
            core_fill(*store, card);
    }
    return *store;
}

SqliteStore& core_edits() {
    static SqliteStore* store = nullptr;
    if (store == nullptr) {
        store = &open_core();
        for (std::int64_t i = 0; i < kQueuedEdits; ++i) {
            if (!store->enqueue_pending_edit(kEntityType, entity_id_of(i), kEditType, kPayload)) {
                std::fprintf(stderr, "core fill failed\n");
                std::abort();
            }
        }
    }
    return *store;
}

// ---- Floor ----------------------------------------------------------------

FloorDatabase& open_floor() {
    sqlite3* db = open_floor_database();
    apply_migrations_in_one_transaction(db);
    exec(db, kStoreIndexes);
    return *new FloorDatabase{db};  // kept for the whole run
}

std::int64_t floor_count_active(FloorDatabase& f) {
    sqlite3_stmt* s = f.count_active;
    check(f.db, sqlite3_step(s), "count");
    const std::int64_t count = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    return count;
}

FloorDatabase& floor_upsert_cards(std::size_t count) {
    static std::map<std::size_t, FloorDatabase*> databases;
    auto& database = databases[count];
    if (database == nullptr) {
        database = &open_floor();
        for (const CardRow& card : cards_of(count))
            floor_upsert_card(*database, card);
    }
    return *database;
}

// The databases read whole or by key, core and floor of one size filled
// together, card by card in turn. An in-memory database's pages are heap
// blocks allocated as it fills: filled apart, one of the two would take the
// blocks that the benchmarks run before it left scattered and the other
// fresh ones, and the ratio would measure the heap instead of the reads.
struct ReadDatabases {
    SqliteStore* core = nullptr;
    FloorDatabase* floor = nullptr;
};

ReadDatabases& read_databases(std::size_t count) {
    static std::map<std::size_t, ReadDatabases> all;
    auto& databases = all[count];
    if (databases.core == nullptr) {
        databases.core = &open_core();
        databases.floor = &open_floor();
        for (const CardRow& card : cards_of(count)) {
            core_fill(*databases.core, card);
            floor_upsert_card(*databases.floor, card);
        }
    }
    return databases;
}

FloorDatabase& floor_edits() {
    static FloorDatabase* database = nullptr;
    if (database == nullptr) {
        database = &open_floor();
        for (std::int64_t i = 0; i < kQueuedEdits; ++i)
            floor_enqueue(*database, kEntityType, entity_id_of(i), kEditType, kPayload);
    }
    return *database;
}

// ---- Benchmarks -------------------------------------------------------------

// Per-card time as a counter: seconds per processed card.
void per_card(benchmark::State& state, double cards_per_iteration) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cards_per_iteration));
    state.counters["per_card"] =
        benchmark::Counter(cards_per_iteration, benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
}

void upsert_card_core(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    SqliteStore& store = core_upsert_cards(count);
    auto& cards = cards_of(count);
    static std::size_t cursor = 0;
    for (auto _ : state) {
        if (!store.upsert_card(next_changed_card(cards, cursor))) {
            state.SkipWithError("upsert_card failed");
            break;
        }
    }
    per_card(state, 1);
}

void upsert_card_floor(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    FloorDatabase& database = floor_upsert_cards(count);
    auto& cards = cards_of(count);
    static std::size_t cursor = 0;
    for (auto _ : state)
        floor_upsert_card(database, next_changed_card(cards, cursor));
    per_card(state, 1);
}

void read_all_cards_core(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    SqliteStore& store = *read_databases(count).core;
    for (auto _ : state) {
        auto cards = store.read_all_cards();
        if (!cards || cards->size() != count) {
            state.SkipWithError("read_all_cards failed");
            break;
        }
        benchmark::DoNotOptimize(cards);
    }
    per_card(state, static_cast<double>(count));
}

void read_all_cards_floor(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    FloorDatabase& database = *read_databases(count).floor;
    for (auto _ : state) {
        auto cards = floor_read_all_cards(database);
        if (cards.size() != count) {
            state.SkipWithError("floor read failed");
            break;
        }
        benchmark::DoNotOptimize(cards);
    }
    per_card(state, static_cast<double>(count));
}

// The keys the by-key reads visit, out of key order, made before timing.
std::vector<std::string> keys_of(std::size_t count) {
    std::vector<std::string> keys;
    keys.reserve(count);
    for (std::size_t i = 0, at = 0; i < count; ++i, at = (at + kStride) % count)
        keys.push_back(cards_of(count)[at].card_id);
    return keys;
}

void load_card_core(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    SqliteStore& store = *read_databases(count).core;
    const std::vector<std::string> keys = keys_of(count);
    std::size_t at = 0;
    for (auto _ : state) {
        auto card = store.call(&Records::load_card, keys[at]);
        if (!card || !*card) {
            state.SkipWithError("load_card failed");
            break;
        }
        benchmark::DoNotOptimize(card);
        at = (at + 1) % count;
    }
    per_card(state, 1);
}

void load_card_floor(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    FloorDatabase& database = *read_databases(count).floor;
    const std::vector<std::string> keys = keys_of(count);
    std::size_t at = 0;
    for (auto _ : state) {
        auto card = floor_load_card(database, keys[at]);
        if (!card) {
            state.SkipWithError("floor load failed");
            break;
        }
        benchmark::DoNotOptimize(card);
        at = (at + 1) % count;
    }
    per_card(state, 1);
}

void visit_card_list_core(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    SqliteStore& store = *read_databases(count).core;
    for (auto _ : state) {
        std::size_t seen = 0;
        auto listed = store.visit_card_list([&](const auto& row) {
            benchmark::DoNotOptimize(row);
            ++seen;
        });
        if (!listed || seen != count) {
            state.SkipWithError("visit_card_list failed");
            break;
        }
    }
    per_card(state, static_cast<double>(count));
}

void visit_card_list_floor(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    FloorDatabase& database = *read_databases(count).floor;
    for (auto _ : state) {
        std::size_t seen = 0;
        floor_visit_card_list(database, [&](const auto& row) {
            benchmark::DoNotOptimize(row);
            ++seen;
        });
        if (seen != count) {
            state.SkipWithError("floor list failed");
            break;
        }
    }
    per_card(state, static_cast<double>(count));
}

void enqueue_core(benchmark::State& state) {
    SqliteStore& store = core_edits();
    static std::int64_t cursor = 0;
    // The ids are made before timing; the edits replace queued ones.
    std::vector<std::string> ids;
    for (std::int64_t i = 0; i < kQueuedEdits; ++i)
        ids.push_back(entity_id_of(i));
    for (auto _ : state) {
        cursor = (cursor + static_cast<std::int64_t>(kStride)) % kQueuedEdits;
        if (!store.enqueue_pending_edit(kEntityType, ids[static_cast<std::size_t>(cursor)],
                                        kEditType, kPayload)) {
            state.SkipWithError("enqueue_pending_edit failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void enqueue_floor(benchmark::State& state) {
    FloorDatabase& database = floor_edits();
    static std::int64_t cursor = 0;
    std::vector<std::string> ids;
    for (std::int64_t i = 0; i < kQueuedEdits; ++i)
        ids.push_back(entity_id_of(i));
    for (auto _ : state) {
        cursor = (cursor + static_cast<std::int64_t>(kStride)) % kQueuedEdits;
        floor_enqueue(database, kEntityType, ids[static_cast<std::size_t>(cursor)], kEditType,
                      kPayload);
    }
    state.SetItemsProcessed(state.iterations());
}

void count_core(benchmark::State& state) {
    SqliteStore& store = core_edits();
    for (auto _ : state) {
        auto count = store.count_active_pending_edits();
        if (!count || *count != kQueuedEdits) {
            state.SkipWithError("count_active_pending_edits failed");
            break;
        }
        benchmark::DoNotOptimize(count);
    }
}

void count_floor(benchmark::State& state) {
    FloorDatabase& database = floor_edits();
    for (auto _ : state) {
        const std::int64_t count = floor_count_active(database);
        if (count != kQueuedEdits) {
            state.SkipWithError("floor count failed");
            break;
        }
        benchmark::DoNotOptimize(count);
    }
}

BENCHMARK(upsert_card_core)
    ->Name("upsert_card/core")
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(upsert_card_floor)
    ->Name("upsert_card/floor")
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(read_all_cards_core)
    ->Name("read_all_cards/core")
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(read_all_cards_floor)
    ->Name("read_all_cards/floor")
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(load_card_core)->Name("load_card/core")->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(load_card_floor)->Name("load_card/floor")->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(visit_card_list_core)
    ->Name("visit_card_list/core")
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(visit_card_list_floor)
    ->Name("visit_card_list/floor")
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(enqueue_core)->Name("enqueue_pending_edit/core/100000")->Unit(benchmark::kMicrosecond);
BENCHMARK(enqueue_floor)->Name("enqueue_pending_edit/floor/100000")->Unit(benchmark::kMicrosecond);
BENCHMARK(count_core)
    ->Name("count_active_pending_edits/core/100000")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(count_floor)
    ->Name("count_active_pending_edits/floor/100000")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return harbrook::bench::ratio_main(argc, argv);
}
