// Opening a store: open_in_memory (open, foreign keys, the migration runner
// with its history table, and the store's indexes) against the floor of the
// raw C interface opening ":memory:" with the same flags and running the
// same twelve migration texts in one transaction.
#include <benchmark/benchmark.h>

#include "bench/ratio_main.hpp"
#include "bench/sqlite_floor.hpp"
#include "service/db/sqlite/store.hpp"

namespace {

using namespace harbrook::bench;

void open_store_core(benchmark::State& state) {
    for (auto _ : state) {
        auto store = harbrook::db::sqlite::open_in_memory();
        if (!store) {
            state.SkipWithError("open_in_memory failed");
            break;
        }
        benchmark::DoNotOptimize(store);
    }
}

void open_store_floor(benchmark::State& state) {
    for (auto _ : state) {
        sqlite3* db = open_floor_database();
        apply_migrations_in_one_transaction(db);
        benchmark::DoNotOptimize(db);
        sqlite3_close(db);
    }
}

// The floor with the store's six indexes as well, in the same transaction:
// shows how much of the gap the indexes alone account for.
void open_store_floor_with_indexes(benchmark::State& state) {
    for (auto _ : state) {
        sqlite3* db = open_floor_database();
        exec(db, "BEGIN");
        for (const auto& migration : harbrook::db::sqlite::kEmbeddedMigrations)
            exec(db, migration.sql);
        exec(db, kStoreIndexes);
        exec(db, "COMMIT");
        benchmark::DoNotOptimize(db);
        sqlite3_close(db);
    }
}

BENCHMARK(open_store_core)->Name("open_in_memory/core/12")->Unit(benchmark::kMicrosecond);
BENCHMARK(open_store_floor)->Name("open_in_memory/floor/12")->Unit(benchmark::kMicrosecond);
BENCHMARK(open_store_core)->Name("open_in_memory_indexed/core/12")->Unit(benchmark::kMicrosecond);
BENCHMARK(open_store_floor_with_indexes)
    ->Name("open_in_memory_indexed/floor/12")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return harbrook::bench::ratio_main(argc, argv);
}
