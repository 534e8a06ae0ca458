// The store's record operations against the floor of the raw C interface
// doing the same statements, savepoints and reads on a database with the
// same schema and indexes:
//   upsert_card       re-saving a stored card with changed fields and the
//                     same notes (names rewritten, notes diffed, none written)
//   read_all_cards    every card with its product names and notes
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
#include "service/db/sqlite/records.hpp"
#include "service/db/sqlite/store.hpp"

namespace {

using harbrook::db::sqlite::CardNoteRow;
using harbrook::db::sqlite::CardRow;
using harbrook::db::sqlite::SqliteStore;
using namespace harbrook::bench;

// A stride coprime with every size used, so the writes visit the rows out of
// key order and come back to each only after all others.
constexpr std::size_t kStride = 7919;
constexpr std::int64_t kQueuedEdits = 100'000;

CardRow make_card(std::size_t i) {
    CardRow card;
    card.card_id = fmt::format("card-{:06}", i);
    card.shopify_order_id = fmt::format("5{:011}", 4'000'000 + i);
    card.shopify_order_name = fmt::format("#HB{:06}", i);
    card.shopify_customer_id = fmt::format("7{:011}", 9'000'000 + i);
    card.recipient_name = fmt::format("Recipient Number {}", i);
    card.email = fmt::format("recipient.{}@example.org", i);
    card.shipment_status = "Preparing";
    card.shipment_status_date = "2026-04-07";
    card.is_unassigned = i % 7 == 0;
    if (card.is_unassigned)
        card.unassigned_customer_name = fmt::format("Customer {}", i);
    card.last_updated_at = 1'775'520'000 + static_cast<std::int64_t>(i);
    card.product_refs_json =
        fmt::format(R"([{{"product_id":"prod-headset","serial_id":"HMD-{:06}"}}])", i);
    card.product_names = {"Headset", "Controller pair", "Charging cable"};
    card.notes = {
        CardNoteRow{"2026-04-01", fmt::format("Packed with tracking number 1Z{:010}", i), {}},
        CardNoteRow{"2026-04-03", "Customer confirmed the delivery address", {}},
    };
    return card;
}

// The cards of one size, shared by core and floor; the upserts change a
// card's fields in place before saving it again.
std::vector<CardRow>& cards_of(std::size_t count) {
    static std::map<std::size_t, std::vector<CardRow>> all;
    auto& cards = all[count];
    if (cards.empty()) {
        cards.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            cards.push_back(make_card(i));
    }
    return cards;
}

// The next card to re-save: a new shipment status and update time, the same
// notes and product names.
CardRow& next_changed_card(std::vector<CardRow>& cards, std::size_t& cursor) {
    cursor = (cursor + kStride) % cards.size();
    CardRow& card = cards[cursor];
    card.shipment_status = *card.shipment_status == "Preparing" ? "Packing" : "Preparing";
    *card.last_updated_at += 1;
    return card;
}

std::string format_now_floor() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, size);
}

std::string entity_id_of(std::int64_t i) {
    return fmt::format("C-{:06}", i);
}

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

// The databases the upserts re-save cards in are not the ones read whole:
// the rows the upserts rewrite spread out over the tables, by as much as
// the number of upserts run, which differs between core and floor.
enum class Use { upsert, read };

SqliteStore& core_cards(Use use, std::size_t count) {
    static std::map<std::pair<Use, std::size_t>, SqliteStore*> stores;
    auto& store = stores[{use, count}];
    if (store == nullptr) {
        store = &open_core();
        for (const CardRow& card : cards_of(count)) {
            if (!store->upsert_card(card)) {
                std::fprintf(stderr, "core fill failed\n");
                std::abort();
            }
        }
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

constexpr std::string_view kUpsertCard =
    "INSERT INTO cards (card_id, recipient_id, shopify_order_id, shopify_order_name, "
    "shopify_customer_id, recipient_name, email, shipment_status, shipment_status_date, "
    "partial_data, is_unassigned, unassigned_customer_name, last_updated_at, product_refs_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
    "ON CONFLICT(card_id) DO UPDATE SET "
    "recipient_id = excluded.recipient_id, shopify_order_id = excluded.shopify_order_id, "
    "shopify_order_name = excluded.shopify_order_name, "
    "shopify_customer_id = excluded.shopify_customer_id, "
    "recipient_name = excluded.recipient_name, email = excluded.email, "
    "shipment_status = excluded.shipment_status, "
    "shipment_status_date = excluded.shipment_status_date, "
    "partial_data = excluded.partial_data, is_unassigned = excluded.is_unassigned, "
    "unassigned_customer_name = excluded.unassigned_customer_name, "
    "last_updated_at = excluded.last_updated_at, product_refs_json = excluded.product_refs_json";

// The floor's database with its statements, prepared once.
struct FloorDatabase {
    sqlite3* db;
    Prepared savepoint{db, "SAVEPOINT harbrook_write"};
    Prepared release{db, "RELEASE harbrook_write"};
    Prepared upsert_card{db, kUpsertCard};
    Prepared delete_names{db, "DELETE FROM card_product_names WHERE card_id = ?1"};
    Prepared insert_name{
        db, "INSERT INTO card_product_names (card_id, position, name) VALUES (?1, ?2, ?3)"};
    Prepared select_card_notes{db, "SELECT note_date, content FROM notes WHERE card_id = ?1"};
    Prepared delete_note{
        db, "DELETE FROM notes WHERE card_id = ?1 AND note_date = ?2 AND content = ?3"};
    Prepared insert_note{db, "INSERT INTO notes (card_id, note_date, content) VALUES (?1, ?2, ?3)"};
    Prepared select_cards{
        db,
        "SELECT card_id, recipient_id, shopify_order_id, shopify_order_name, shopify_customer_id, "
        "recipient_name, email, shipment_status, shipment_status_date, partial_data, "
        "is_unassigned, unassigned_customer_name, last_updated_at, product_refs_json, "
        "github_issue_number FROM cards ORDER BY card_id"};
    Prepared select_all_names{
        db, "SELECT card_id, name FROM card_product_names ORDER BY card_id, position"};
    Prepared select_all_notes{
        db, "SELECT card_id, note_date, content, author FROM notes ORDER BY card_id, id DESC"};
    Prepared delete_earlier{db,
                            "DELETE FROM pending_edits WHERE entity_type = ?1 AND entity_id = ?2 "
                            "AND edit_type = ?3"};
    Prepared insert_edit{db,
                         "INSERT INTO pending_edits (entity_type, entity_id, edit_type, payload, "
                         "created_at, retry_count) VALUES (?1, ?2, ?3, ?4, ?5, 0)"};
    Prepared count_active{db, "SELECT COUNT(*) FROM pending_edits WHERE retry_count < 15"};
};

FloorDatabase& open_floor() {
    sqlite3* db = open_floor_database();
    apply_migrations_in_one_transaction(db);
    exec(db, kStoreIndexes);
    return *new FloorDatabase{db};  // kept for the whole run
}

void bind_optional_text(sqlite3_stmt* statement, int position,
                        const std::optional<std::string>& text) {
    if (text)
        bind_text(statement, position, *text);
    else
        sqlite3_bind_null(statement, position);
}

void bind_optional_int(sqlite3_stmt* statement, int position,
                       const std::optional<std::int64_t>& value) {
    if (value)
        sqlite3_bind_int64(statement, position, *value);
    else
        sqlite3_bind_null(statement, position);
}

std::optional<std::string> optional_column(sqlite3_stmt* statement, int index) {
    if (sqlite3_column_type(statement, index) == SQLITE_NULL)
        return std::nullopt;
    return column_string(statement, index);
}

std::optional<std::int64_t> optional_int_column(sqlite3_stmt* statement, int index) {
    if (sqlite3_column_type(statement, index) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_int64(statement, index);
}

void floor_upsert_card(FloorDatabase& f, const CardRow& card) {
    f.savepoint.run();

    sqlite3_stmt* s = f.upsert_card;
    bind_text(s, 1, card.card_id);
    bind_optional_text(s, 2, card.recipient_id);
    bind_optional_text(s, 3, card.shopify_order_id);
    bind_optional_text(s, 4, card.shopify_order_name);
    bind_optional_text(s, 5, card.shopify_customer_id);
    bind_optional_text(s, 6, card.recipient_name);
    bind_optional_text(s, 7, card.email);
    bind_optional_text(s, 8, card.shipment_status);
    bind_optional_text(s, 9, card.shipment_status_date);
    sqlite3_bind_int64(s, 10, card.partial_data ? 1 : 0);
    sqlite3_bind_int64(s, 11, card.is_unassigned ? 1 : 0);
    bind_optional_text(s, 12, card.unassigned_customer_name);
    bind_optional_int(s, 13, card.last_updated_at);
    bind_text(s, 14, card.product_refs_json);
    f.upsert_card.run();

    bind_text(f.delete_names, 1, card.card_id);
    f.delete_names.run();
    for (std::size_t i = 0; i < card.product_names.size(); ++i) {
        bind_text(f.insert_name, 1, card.card_id);
        sqlite3_bind_int64(f.insert_name, 2, static_cast<std::int64_t>(i));
        bind_text(f.insert_name, 3, card.product_names[i]);
        f.insert_name.run();
    }

    struct Key {
        std::string note_date, content;
    };
    std::vector<Key> stored;
    sqlite3_stmt* q = f.select_card_notes;
    bind_text(q, 1, card.card_id);
    int rc;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW)
        stored.push_back(Key{column_string(q, 0), column_string(q, 1)});
    check(f.db, rc, "select notes");
    sqlite3_reset(q);
    sqlite3_clear_bindings(q);

    auto same = [](const CardNoteRow& note, const Key& key) {
        return note.note_date == key.note_date && note.content == key.content;
    };
    for (const Key& key : stored) {
        if (std::ranges::any_of(card.notes, [&](const auto& note) { return same(note, key); }))
            continue;
        bind_text(f.delete_note, 1, card.card_id);
        bind_text(f.delete_note, 2, key.note_date);
        bind_text(f.delete_note, 3, key.content);
        f.delete_note.run();
    }
    for (const CardNoteRow& note : card.notes) {
        if (std::ranges::any_of(stored, [&](const auto& key) { return same(note, key); }))
            continue;
        bind_text(f.insert_note, 1, card.card_id);
        bind_text(f.insert_note, 2, note.note_date);
        bind_text(f.insert_note, 3, note.content);
        f.insert_note.run();
    }

    f.release.run();
}

std::vector<CardRow> floor_read_all_cards(FloorDatabase& f) {
    std::vector<CardRow> cards;
    sqlite3_stmt* s = f.select_cards;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        CardRow& card = cards.emplace_back();
        card.card_id = column_string(s, 0);
        card.recipient_id = optional_column(s, 1);
        card.shopify_order_id = optional_column(s, 2);
        card.shopify_order_name = optional_column(s, 3);
        card.shopify_customer_id = optional_column(s, 4);
        card.recipient_name = optional_column(s, 5);
        card.email = optional_column(s, 6);
        card.shipment_status = optional_column(s, 7);
        card.shipment_status_date = optional_column(s, 8);
        card.partial_data = sqlite3_column_int(s, 9) != 0;
        card.is_unassigned = sqlite3_column_int(s, 10) != 0;
        card.unassigned_customer_name = optional_column(s, 11);
        card.last_updated_at = optional_int_column(s, 12);
        card.product_refs_json = optional_column(s, 13).value_or("[]");
        card.github_issue_number = optional_int_column(s, 14);
    }
    check(f.db, rc, "select cards");
    sqlite3_reset(s);

    struct CardName {
        std::string card_id, name;
    };
    std::vector<CardName> names;
    s = f.select_all_names;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        names.push_back(CardName{column_string(s, 0), column_string(s, 1)});
    check(f.db, rc, "select names");
    sqlite3_reset(s);

    struct CardNote {
        std::string card_id;
        CardNoteRow note;
    };
    std::vector<CardNote> notes;
    s = f.select_all_notes;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        notes.push_back(
            CardNote{column_string(s, 0),
                     CardNoteRow{column_string(s, 1), column_string(s, 2), optional_column(s, 3)}});
    }
    check(f.db, rc, "select notes");
    sqlite3_reset(s);

    auto name = names.begin();
    auto note = notes.begin();
    for (CardRow& card : cards) {
        while (name != names.end() && name->card_id < card.card_id)
            ++name;
        for (; name != names.end() && name->card_id == card.card_id; ++name)
            card.product_names.push_back(std::move(name->name));
        while (note != notes.end() && note->card_id < card.card_id)
            ++note;
        for (; note != notes.end() && note->card_id == card.card_id; ++note)
            card.notes.push_back(std::move(note->note));
    }
    return cards;
}

void floor_enqueue(FloorDatabase& f, const std::string& entity_type, const std::string& entity_id,
                   const std::string& edit_type, const std::string& payload) {
    const std::string created_at = format_now_floor();
    f.savepoint.run();
    bind_text(f.delete_earlier, 1, entity_type);
    bind_text(f.delete_earlier, 2, entity_id);
    bind_text(f.delete_earlier, 3, edit_type);
    f.delete_earlier.run();
    bind_text(f.insert_edit, 1, entity_type);
    bind_text(f.insert_edit, 2, entity_id);
    bind_text(f.insert_edit, 3, edit_type);
    bind_text(f.insert_edit, 4, payload);
    bind_text(f.insert_edit, 5, created_at);
    f.insert_edit.run();
    f.release.run();
}

std::int64_t floor_count_active(FloorDatabase& f) {
    sqlite3_stmt* s = f.count_active;
    check(f.db, sqlite3_step(s), "count");
    const std::int64_t count = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    return count;
}

FloorDatabase& floor_cards(Use use, std::size_t count) {
    static std::map<std::pair<Use, std::size_t>, FloorDatabase*> databases;
    auto& database = databases[{use, count}];
    if (database == nullptr) {
        database = &open_floor();
        for (const CardRow& card : cards_of(count))
            floor_upsert_card(*database, card);
    }
    return *database;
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
    SqliteStore& store = core_cards(Use::upsert, count);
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
    FloorDatabase& database = floor_cards(Use::upsert, count);
    auto& cards = cards_of(count);
    static std::size_t cursor = 0;
    for (auto _ : state)
        floor_upsert_card(database, next_changed_card(cards, cursor));
    per_card(state, 1);
}

void read_all_cards_core(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    SqliteStore& store = core_cards(Use::read, count);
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
    FloorDatabase& database = floor_cards(Use::read, count);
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
