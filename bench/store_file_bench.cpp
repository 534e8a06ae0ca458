// The store over a database file against the floor of the raw C interface on
// a file opened the same way (WAL, the same synchronous level, foreign keys,
// the same schema and indexes):
//   upsert_card           re-saving a stored card, synchronous FULL (and
//                         NORMAL beside it, for the cost of a durable write)
//   enqueue_pending_edit  replacing a queued edit, synchronous FULL
//   write_batch           10,000 cards re-saved in one transaction
//   read_all_cards        100,000 cards read from the file
// The files live in the system's temp folder: a sync's cost is that disk's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio_main.hpp"
#include "bench/sqlite_floor.hpp"
#include "bench/store_floor.hpp"
#include "service/db/sqlite/store.hpp"

namespace {

using harbrook::db::sqlite::Durability;
using harbrook::db::sqlite::Records;
using harbrook::db::sqlite::SqliteStore;
using harbrook::db::sqlite::StoreError;
using namespace harbrook::bench;
namespace fs = std::filesystem;

// Times the same saves, edits and reads twice: through the store, and through raw SQLite calls on
// an equally filled file. A template flag, kCore, picks the side, and core_file or floor_file
// builds the database for a fill and durability on first request, then hands back the same one.
// That building happens before the timed loop starts, so its cost stays out of the figures. Both
// sides draw on the same in-memory cards from cards_of, which the upserts change in place, so the
// benchmarks must run one at a time. Databases are never closed during the run, as later
// benchmarks reuse them.
constexpr std::size_t kStoredCards = 10'000;
constexpr std::size_t kReadCards = 100'000;
constexpr std::int64_t kQueuedEdits = 10'000;

// One folder for the run's files, emptied at the start.
const fs::path& bench_folder() {
    // The lambda runs on the first call alone. Later calls must not empty the folder again,
    // because databases opened by then still live in it.
    static const fs::path folder = [] {
        fs::path path = fs::temp_directory_path() / "harbrook-store-file-bench";
        fs::remove_all(path);
        fs::create_directories(path);
        return path;
    }();
    return folder;
}

// Held as std::string because floor_enqueue takes its arguments by const std::string&: a literal
// would build a temporary string in each timed call.
const std::string kEntityType = "card";
const std::string kEditType = "SaveNote";
const std::string kPayload = R"({"note_date":"2026-04-07","content":"Replacement strap"})";

// For failures while a database is being set up, where no figure could mean anything. Inside the
// timed loops a store failure is reported with SkipWithError instead, which lets the other
// benchmarks go on.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// What a file holds before timing starts.
enum class Fill { cards, many_cards, edits };

// Both fill routines handle Fill::edits before they ask for a card count, so the smaller count
// serves Fill::cards in practice.
std::size_t cards_in(Fill fill) {
    return fill == Fill::many_cards ? kReadCards : kStoredCards;
}

// ---- Core -----------------------------------------------------------------

SqliteStore& core_file(Fill fill, Durability durability) {
    // Keyed by fill and durability, so upsert_card at full durability and write_batch work on the
    // same store, while the normal-durability run has a file of its own.
    static std::map<std::pair<Fill, Durability>, SqliteStore*> stores;
    // The first lookup inserts a null pointer, which is the sign that this store has yet to be
    // built. Map elements do not move, so the reference stays good for the assignment below.
    auto& store = stores[{fill, durability}];
    if (store != nullptr)
        return *store;
    // The enum values keep the file names apart: Fill::edits is 2, so its store is core-2-, then
    // the durability's number, then .db.
    const fs::path path = bench_folder() / fmt::format("core-{}-{}.db", static_cast<int>(fill),
                                                       static_cast<int>(durability));
    auto opened = harbrook::db::sqlite::open_file(path, {.durability = durability});
    if (!opened)
        fail("open_file: " + to_string(opened.error()));
    store = new SqliteStore(std::move(*opened));  // kept for the whole run
    // Filling in one batch avoids paying for a durable commit per row. The callback returns at the
    // first row that fails, and that error is then fatal.
    auto filled = store->write_batch([&](Records& batch) -> std::expected<void, StoreError> {
        if (fill == Fill::edits) {
            for (std::int64_t i = 0; i < kQueuedEdits; ++i) {
                if (auto done = batch.enqueue_pending_edit(kEntityType, entity_id_of(i), kEditType,
                                                           kPayload);
                    !done)
                    return done;
            }
            return {};
        }
        for (const CardRow& card : cards_of(cards_in(fill))) {
            if (auto done = batch.upsert_card(card); !done)
                return done;
        }
        return {};
    });
    if (!filled)
        fail("core fill: " + to_string(filled.error()));
    return *store;
}

// ---- Floor ----------------------------------------------------------------

FloorDatabase& floor_file(Fill fill, Durability durability) {
    // The same scheme as core_file, with the prefix "floor-" in the file name so that the two
    // sides never open each other's database.
    static std::map<std::pair<Fill, Durability>, FloorDatabase*> databases;
    auto& database = databases[{fill, durability}];
    if (database != nullptr)
        return *database;
    const fs::path path = bench_folder() / fmt::format("floor-{}-{}.db", static_cast<int>(fill),
                                                       static_cast<int>(durability));
    sqlite3* db = nullptr;
    // Opened here and not with open_floor_file, whose flags lack SQLITE_OPEN_CREATE and so need a
    // file that exists.
    if (sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        floor_failed(db, "open");
    }
    exec(db, "PRAGMA foreign_keys = ON");
    exec(db, "PRAGMA journal_mode = WAL");
    // In WAL mode FULL syncs the log at each commit, while NORMAL leaves syncing to checkpoints.
    // That difference is what the two upsert pairs show.
    exec(db, durability == Durability::full ? "PRAGMA synchronous = FULL"
                                            : "PRAGMA synchronous = NORMAL");
    // The tables must exist before the indexes are created and before FloorDatabase prepares its
    // statements, since preparing against a missing table fails.
    apply_migrations_in_one_transaction(db);
    exec(db, kStoreIndexes);
    database = new FloorDatabase{db};  // kept for the whole run
    // Within this outer transaction the savepoints of floor_enqueue and floor_upsert_card merely
    // nest, so 10,000 rows cost one commit at the end and not 10,000.
    exec(db, "BEGIN IMMEDIATE");
    if (fill == Fill::edits) {
        for (std::int64_t i = 0; i < kQueuedEdits; ++i)
            floor_enqueue(*database, kEntityType, entity_id_of(i), kEditType, kPayload);
    } else {
        for (const CardRow& card : cards_of(cards_in(fill)))
            floor_upsert_card(*database, card);
    }
    exec(db, "COMMIT");
    return *database;
}

// ---- Benchmarks -------------------------------------------------------------

template <bool kCore>
void upsert_card(benchmark::State& state, Durability durability) {
    auto& cards = cards_of(kStoredCards);
    // Static, so it carries on when the library calls the function again with another iteration
    // count. Core and floor are separate instantiations and have a cursor each; the full and
    // normal runs of one side share it.
    static std::size_t cursor = 0;
    if constexpr (kCore) {
        SqliteStore& store = core_file(Fill::cards, durability);
        for (auto _ : state) {
            // SkipWithError does not leave the loop by itself, hence the break. The floor needs no
            // such test, as its helpers abort on an error.
            if (!store.upsert_card(next_changed_card(cards, cursor))) {
                state.SkipWithError("upsert_card failed");
                break;
            }
        }
    } else {
        FloorDatabase& database = floor_file(Fill::cards, durability);
        for (auto _ : state)
            floor_upsert_card(database, next_changed_card(cards, cursor));
    }
    state.SetItemsProcessed(state.iterations());
}

template <bool kCore>
void enqueue(benchmark::State& state) {
    static std::int64_t cursor = 0;
    std::vector<std::string> ids;
    // The ids are formatted ahead of the timed loop, so neither side's figure includes that work.
    for (std::int64_t i = 0; i < kQueuedEdits; ++i)
        ids.push_back(entity_id_of(i));
    auto next_id = [&]() -> const std::string& {
        // From 0 the cursor goes to 7919, then 15838 % 10000 = 5838, then 3757. Each id is already
        // queued by the fill, so an enqueue replaces a row and the queue stays at 10,000.
        cursor = (cursor + static_cast<std::int64_t>(kStride)) % kQueuedEdits;
        return ids[static_cast<std::size_t>(cursor)];
    };
    if constexpr (kCore) {
        SqliteStore& store = core_file(Fill::edits, Durability::full);
        for (auto _ : state) {
            if (!store.enqueue_pending_edit(kEntityType, next_id(), kEditType, kPayload)) {
                state.SkipWithError("enqueue_pending_edit failed");
                break;
            }
        }
    } else {
        FloorDatabase& database = floor_file(Fill::edits, Durability::full);
        // No transaction is open here, so the savepoint inside floor_enqueue is the outermost one
        // and its release is a full durable commit.
        for (auto _ : state)
            floor_enqueue(database, kEntityType, next_id(), kEditType, kPayload);
    }
    state.SetItemsProcessed(state.iterations());
}

template <bool kCore>
void write_batch(benchmark::State& state) {
    auto& cards = cards_of(kStoredCards);
    static std::size_t cursor = 0;
    if constexpr (kCore) {
        SqliteStore& store = core_file(Fill::cards, Durability::full);
        for (auto _ : state) {
            auto done = store.write_batch([&](Records& batch) -> std::expected<void, StoreError> {
                // The stride is coprime with 10,000, so this many steps save each card exactly
                // once per batch, in scattered order.
                for (std::size_t i = 0; i < cards.size(); ++i) {
                    if (auto saved = batch.upsert_card(next_changed_card(cards, cursor)); !saved)
                        return saved;
                }
                return {};
            });
            if (!done) {
                state.SkipWithError("write_batch failed");
                break;
            }
        }
    } else {
        FloorDatabase& database = floor_file(Fill::cards, Durability::full);
        for (auto _ : state) {
            // Takes the write lock at the start. The savepoints inside floor_upsert_card then
            // nest, leaving the COMMIT below as the one durable write per iteration.
            exec(database.db, "BEGIN IMMEDIATE");
            for (std::size_t i = 0; i < cards.size(); ++i)
                floor_upsert_card(database, next_changed_card(cards, cursor));
            exec(database.db, "COMMIT");
        }
    }
    // One iteration saves 10,000 cards, so the item rate is per card and can be set beside that of
    // the single upserts.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cards.size()));
}

template <bool kCore>
void read_all_cards(benchmark::State& state) {
    if constexpr (kCore) {
        SqliteStore& store = core_file(Fill::many_cards, Durability::full);
        for (auto _ : state) {
            auto cards = store.read_all_cards();
            // The count is checked as well as the error, so a short read cannot pass as a fast
            // one.
            if (!cards || cards->size() != kReadCards) {
                state.SkipWithError("read_all_cards failed");
                break;
            }
            // Keeps the optimizer from dropping a result that nothing else uses. The vector is
            // freed inside the loop, on the floor side too, so both figures include that.
            benchmark::DoNotOptimize(cards);
        }
    } else {
        FloorDatabase& database = floor_file(Fill::many_cards, Durability::full);
        for (auto _ : state) {
            auto cards = floor_read_all_cards(database);
            benchmark::DoNotOptimize(cards);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kReadCards));
}

// These four wrappers fix the durability, because a function given to BENCHMARK takes the state
// and nothing more.
void upsert_full_core(benchmark::State& state) {
    upsert_card<true>(state, Durability::full);
}
void upsert_full_floor(benchmark::State& state) {
    upsert_card<false>(state, Durability::full);
}
void upsert_normal_core(benchmark::State& state) {
    upsert_card<true>(state, Durability::normal);
}
void upsert_normal_floor(benchmark::State& state) {
    upsert_card<false>(state, Durability::normal);
}

// The names within a pair differ only in "core" or "floor", and the last part is the number of
// rows stored.
BENCHMARK(upsert_full_core)->Name("upsert_card_full/core/10000")->Unit(benchmark::kMicrosecond);
BENCHMARK(upsert_full_floor)->Name("upsert_card_full/floor/10000")->Unit(benchmark::kMicrosecond);
BENCHMARK(upsert_normal_core)->Name("upsert_card_normal/core/10000")->Unit(benchmark::kMicrosecond);
BENCHMARK(upsert_normal_floor)
    ->Name("upsert_card_normal/floor/10000")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(enqueue<true>)
    ->Name("enqueue_pending_edit_full/core/10000")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(enqueue<false>)
    ->Name("enqueue_pending_edit_full/floor/10000")
    ->Unit(benchmark::kMicrosecond);
// Milliseconds here and for the full reads, because one iteration handles thousands of rows.
BENCHMARK(write_batch<true>)->Name("write_batch_full/core/10000")->Unit(benchmark::kMillisecond);
BENCHMARK(write_batch<false>)->Name("write_batch_full/floor/10000")->Unit(benchmark::kMillisecond);
BENCHMARK(read_all_cards<true>)
    ->Name("read_all_cards_file/core/100000")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(read_all_cards<false>)
    ->Name("read_all_cards_file/floor/100000")
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The BENCHMARK lines register themselves during static initialization, so the list is complete
// before main starts.
int main(int argc, char** argv) {
    return harbrook::bench::ratio_main(argc, argv);
}
