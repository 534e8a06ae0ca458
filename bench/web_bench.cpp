// The web app's server time on a team's file of 100,000 cards, 20,000
// units and 10,000 recipients (bench/web_seed.hpp): the site's handler
// (web::Site::handle, guard and JSON included) for the board's first page,
// a search (one case per kind of term a person types), an order's detail
// and a recipient's page, and the team's actions assigning a unit and
// writing a note (service/work/team_actions.hpp); each against the floor
// of the same statements through SQLite's C interface on the same file
// (bench/web_floor.hpp). Every case also reports the p50 and p99 of its
// iterations (microseconds), each iteration timed on its own. The "_store"
// cases run the board, recipient and two search reads through the store
// alone (no route, no JSON) against the same floors: the handler's share is
// the difference.
//
// The reads share one file, the writes a copy of it. Each assign is
// undone after its iteration (untimed), so every iteration finds the same
// shelf.
//
//   web_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving
//
// Peak memory: web_peak_rss/N runs a child process over a file of N cards
// that serves every read a few hundred times and walks the largest group to
// its end, and reports its VmHWM.
//
//   web_bench --print-store-sql   prints the statements the store runs for
//                                 each case, to check the floor's against
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/peak_memory.hpp"
#include "bench/ratio_main.hpp"
#include "bench/web_floor.hpp"
#include "bench/web_seed.hpp"
#include "service/db/sqlite/page_reads.hpp"
#include "service/db/sqlite/store.hpp"
#include "service/web/routes.hpp"
#include "service/work/team_actions.hpp"

namespace {

using namespace harbrook;
using namespace harbrook::bench;

constexpr std::size_t kCards = 100'000;
constexpr std::size_t kStride = 7919;  // prime: visits every key out of order
const std::string kAuthor = "ops-bench";
const std::string kNote = "Shipped with a spare head strap; tracking sent to the customer.";

// The terms a person types, by kind (the case's last name part).
const std::vector<std::pair<std::string, std::string>>& search_terms() {
    static const std::vector<std::pair<std::string, std::string>> terms = {
        {"name", "Lovelace"},     {"order", "#1042"}, {"serial", "SN-001232"},
        {"email", "buyer.4242@"}, {"product", "Hea"}, {"prefix", "10"}};
    return terms;
}

std::filesystem::path bench_folder() {
    return std::filesystem::temp_directory_path() /
           fmt::format("harbrook-web-bench-{}", ::getpid());
}

struct WebFiles {
    std::filesystem::path read;
    std::filesystem::path write;
};

// The files of `cards` cards: seeded once per run, the write file a copy.
const WebFiles& web_files(std::size_t cards) {
    static std::map<std::size_t, WebFiles> all;
    auto& files = all[cards];
    if (files.read.empty()) {
        std::filesystem::create_directories(bench_folder());
        files.read = bench_folder() / fmt::format("read-{}.db", cards);
        files.write = bench_folder() / fmt::format("write-{}.db", cards);
        seed_web_file(files.read, WebShape{cards});
        std::filesystem::copy_file(files.read, files.write,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    return files;
}

// The store and the site over it, as `harbrook serve` makes them.
struct Core {
    explicit Core(const std::filesystem::path& path)
        : store(open(path)),
          secrets(web::make_secrets().value()),
          site(store, web::Guard(web::GuardConfig{{"127.0.0.1:8080"}, "hb", secrets}),
               web::SiteOptions{std::string("owner/repo"), 50, kAuthor}) {}

    web::Request get(std::string target) const {
        return web::Request{"GET",
                            std::move(target),
                            {{"Host", "127.0.0.1:8080"}, {"Cookie", "hb=" + secrets.session}},
                            {}};
    }

    static db::sqlite::SqliteStore open(const std::filesystem::path& path) {
        auto store = db::sqlite::open_file(path);
        if (!store)
            floor_failed(nullptr, "open_file");
        return std::move(*store);
    }

    db::sqlite::SqliteStore store;
    web::Secrets secrets;
    web::Site site;
};

Core& core_reads() {
    static Core* core = new Core(web_files(kCards).read);  // kept for the whole run
    return *core;
}
Core& core_writes() {
    static Core* core = new Core(web_files(kCards).write);
    return *core;
}
WebFloor& floor_reads() {
    static WebFloor* floor = new WebFloor(web_files(kCards).read);
    return *floor;
}
WebFloor& floor_writes() {
    static WebFloor* floor = new WebFloor(web_files(kCards).write);
    return *floor;
}

// Each iteration's time, reported as p50 and p99 counters.
class Samples {
  public:
    explicit Samples(benchmark::State& state) : state_(state) {
        samples_.reserve(static_cast<std::size_t>(
            std::min<benchmark::IterationCount>(state.max_iterations, 1 << 20)));
    }
    Samples(const Samples&) = delete;
    Samples& operator=(const Samples&) = delete;
    ~Samples() {
        if (samples_.empty())
            return;
        std::ranges::sort(samples_);
        const auto at = [&](double q) {
            return samples_[std::min(samples_.size() - 1,
                                     static_cast<std::size_t>(q * samples_.size()))];
        };
        state_.counters["p50_us"] = at(0.50);
        state_.counters["p99_us"] = at(0.99);
    }

    // Runs `work` (returning whether it did its work) and records its time.
    template <class Work>
    bool time(Work&& work) {
        const auto started = std::chrono::steady_clock::now();
        const bool done = work();
        samples_.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
                .count());
        return done;
    }

  private:
    benchmark::State& state_;
    std::vector<double> samples_;
};

// Runs the benchmark loop over `work(i)`, i counting iterations, and
// `untimed(i)` (when given) after each with the timing paused.
template <class Work, class Untimed = std::nullptr_t>
void run_timed(benchmark::State& state, const char* failure, Work&& work,
               Untimed&& untimed = nullptr) {
    Samples samples(state);
    std::size_t i = 0;
    for (auto _ : state) {
        if (!samples.time([&] { return work(i); })) {
            state.SkipWithError(failure);
            break;
        }
        if constexpr (!std::is_same_v<std::decay_t<Untimed>, std::nullptr_t>) {
            state.PauseTiming();
            untimed(i);
            state.ResumeTiming();
        }
        ++i;
    }
}

std::string card_at(std::size_t i) {
    return web_card_id(i * kStride % kCards);
}
std::string recipient_at(std::size_t i) {
    const WebShape shape{kCards};
    return web_recipient_id(i * kStride % shape.recipients());
}
// The i-th unit on the shelf (units u with u % 5 >= 3).
std::string shelf_unit_at(std::size_t i) {
    const WebShape shape{kCards};
    const std::size_t shelf = shape.units() / 5 * 2;
    const std::size_t k = i * kStride % shelf;
    return web_serial(k / 2 * 5 + 3 + k % 2);
}

// ---- Reads -------------------------------------------------------------------

bool answered(const web::Response& response) {
    benchmark::DoNotOptimize(response.body.data());
    return response.status == 200;
}

void board_core(benchmark::State& state) {
    Core& core = core_reads();
    const auto request = core.get("/api/board");
    run_timed(state, "board failed",
              [&](std::size_t) { return answered(core.site.handle(request)); });
}
void board_floor(benchmark::State& state) {
    WebFloor& f = floor_reads();
    std::string out;
    run_timed(state, "floor board failed", [&](std::size_t) {
        out.clear();
        return floor_board(f, out, 50) > 0;
    });
}

void search_core(benchmark::State& state, std::size_t t) {
    Core& core = core_reads();
    const auto& term = search_terms()[t].second;
    std::string escaped;
    for (const char c : term)
        escaped += c == '#' ? std::string("%23") : std::string(1, c);
    const auto request = core.get("/api/search?q=" + escaped);
    run_timed(state, "search failed",
              [&](std::size_t) { return answered(core.site.handle(request)); });
}
void search_floor(benchmark::State& state, std::size_t t) {
    WebFloor& f = floor_reads();
    const auto& term = search_terms()[t].second;
    std::string out;
    run_timed(state, "floor search failed", [&](std::size_t) {
        out.clear();
        return floor_search(f, out, term) > 0;
    });
}

// A read by key (a card, a recipient): the site's answer for `route` and the
// key, the keys visited out of order.
void keyed_core(benchmark::State& state, const char* route, std::string (*key_at)(std::size_t)) {
    Core& core = core_reads();
    std::vector<web::Request> requests;
    for (std::size_t i = 0; i < 1000; ++i)
        requests.push_back(core.get(route + key_at(i)));
    run_timed(state, "the read failed", [&](std::size_t i) {
        return answered(core.site.handle(requests[i % requests.size()]));
    });
}
void keyed_floor(benchmark::State& state, bool (*read)(WebFloor&, std::string&, const std::string&),
                 std::string (*key_at)(std::size_t)) {
    WebFloor& f = floor_reads();
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < 1000; ++i)
        keys.push_back(key_at(i));
    std::string out;
    run_timed(state, "the floor's read failed", [&](std::size_t i) {
        out.clear();
        return read(f, out, keys[i % keys.size()]);
    });
}

// The same reads through the store alone, no route and no JSON: what the
// handler adds to the store shows as the difference.
void board_store(benchmark::State& state) {
    const auto& store = core_reads().store;
    run_timed(state, "board read failed", [&](std::size_t) {
        auto pages = store.with_connection([](db::sqlite::Connection& connection) {
            return db::sqlite::read_board_first_pages(connection, 50);
        });
        benchmark::DoNotOptimize(pages);
        return pages.has_value();
    });
}

void search_store(benchmark::State& state, std::size_t t) {
    const auto& store = core_reads().store;
    const auto& term = search_terms()[t].second;
    run_timed(state, "search read failed", [&](std::size_t) {
        auto cards = store.with_connection([&](db::sqlite::Connection& connection) {
            return db::sqlite::search_cards(connection, term, db::sqlite::kSearchMax);
        });
        benchmark::DoNotOptimize(cards);
        return cards.has_value() && !cards->empty();
    });
}

void recipient_store(benchmark::State& state) {
    const auto& store = core_reads().store;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < 1000; ++i)
        ids.push_back(recipient_at(i));
    run_timed(state, "recipient read failed", [&](std::size_t i) {
        const std::string& id = ids[i % ids.size()];
        auto row = store.with_records(
            [&](db::sqlite::Records& records) { return records.read_recipient(id); });
        auto read = store.with_connection([&](db::sqlite::Connection& connection) {
            auto extras = db::sqlite::read_recipient_extras(connection, id);
            auto cards = db::sqlite::read_recipient_cards(connection, id);
            auto units = db::sqlite::read_recipient_units(connection, id);
            auto notes = db::sqlite::read_recipient_notes(connection, id);
            benchmark::DoNotOptimize(cards);
            benchmark::DoNotOptimize(units);
            benchmark::DoNotOptimize(notes);
            return extras && cards && units && notes;
        });
        return row && *row && read;
    });
}

// ---- Writes ------------------------------------------------------------------

// Puts the unit back on the shelf through the team's own action.
void put_back(const std::string& serial) {
    if (!work::unassign_unit(core_writes().store, work::UnitPick{serial, std::nullopt}))
        floor_failed(nullptr, "unassign");
}

// The units and cards the assigns use, made before timing; each iteration
// takes the next pair and puts the unit back after.
struct AssignPlan {
    std::vector<std::string> serials;
    std::vector<std::string> cards;
    AssignPlan() {
        for (std::size_t i = 0; i < 1000; ++i) {
            serials.push_back(shelf_unit_at(i));
            cards.push_back(card_at(i + 17));
        }
    }
};

void assign_core(benchmark::State& state) {
    const auto& store = core_writes().store;
    const AssignPlan plan;
    run_timed(
        state, "assign failed",
        [&](std::size_t i) {
            return work::assign_unit(
                       store, work::UnitPick{plan.serials[i % plan.serials.size()], std::nullopt},
                       plan.cards[i % plan.cards.size()], work::Clock::now())
                .has_value();
        },
        [&](std::size_t i) { put_back(plan.serials[i % plan.serials.size()]); });
}
void assign_floor(benchmark::State& state) {
    WebFloor& f = floor_writes();
    (void)core_writes();
    const AssignPlan plan;
    run_timed(
        state, "floor assign failed",
        [&](std::size_t i) {
            return floor_assign(f, plan.serials[i % plan.serials.size()],
                                plan.cards[i % plan.cards.size()]);
        },
        [&](std::size_t i) { put_back(plan.serials[i % plan.serials.size()]); });
}

void note_core(benchmark::State& state) {
    const auto& store = core_writes().store;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < 1000; ++i)
        ids.push_back(card_at(i + 29));
    run_timed(state, "note failed", [&](std::size_t i) {
        return work::add_note(store, ids[i % ids.size()], kNote, kAuthor, work::Clock::now())
            .has_value();
    });
}
void note_floor(benchmark::State& state) {
    WebFloor& f = floor_writes();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < 1000; ++i)
        ids.push_back(card_at(i + 29));
    run_timed(state, "floor note failed",
              [&](std::size_t i) { return floor_note(f, ids[i % ids.size()], kNote, kAuthor); });
}

BENCHMARK(board_core)->Name("board_first_page/core/100000")->Unit(benchmark::kMicrosecond);
BENCHMARK(board_floor)->Name("board_first_page/floor/100000")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(keyed_core, detail, "/api/cards/", card_at)
    ->Name("order_detail/core/100000")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(keyed_floor, detail, floor_detail, card_at)
    ->Name("order_detail/floor/100000")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(keyed_core, recipient, "/api/recipients/", recipient_at)
    ->Name("recipient_page/core/100000")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(keyed_floor, recipient, floor_recipient, recipient_at)
    ->Name("recipient_page/floor/100000")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(board_store)->Name("board_first_page_store/core/100000")->Unit(benchmark::kMicrosecond);
BENCHMARK(board_floor)->Name("board_first_page_store/floor/100000")->Unit(benchmark::kMicrosecond);
BENCHMARK(recipient_store)->Name("recipient_page_store/core/100000")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(keyed_floor, recipient_store, floor_recipient, recipient_at)
    ->Name("recipient_page_store/floor/100000")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(assign_core)->Name("assign_unit/core/100000")->Unit(benchmark::kMicrosecond);
BENCHMARK(assign_floor)->Name("assign_unit/floor/100000")->Unit(benchmark::kMicrosecond);
BENCHMARK(note_core)->Name("write_note/core/100000")->Unit(benchmark::kMicrosecond);
BENCHMARK(note_floor)->Name("write_note/floor/100000")->Unit(benchmark::kMicrosecond);

// One search case per term: "search/core/<kind>" and its floor.
const bool kSearchCases = [] {
    for (std::size_t t = 0; t < search_terms().size(); ++t) {
        const auto& kind = search_terms()[t].first;
        benchmark::RegisterBenchmark(fmt::format("search/core/{}", kind).c_str(), search_core, t)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(fmt::format("search/floor/{}", kind).c_str(), search_floor, t)
            ->Unit(benchmark::kMicrosecond);
        if (kind != "prefix" && kind != "order")
            continue;
        benchmark::RegisterBenchmark(fmt::format("search_store/core/{}", kind).c_str(),
                                     search_store, t)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(fmt::format("search_store/floor/{}", kind).c_str(),
                                     search_floor, t)
            ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

// ---- Peak memory ---------------------------------------------------------------

// The child: every read a few hundred times over a file of `cards` cards,
// then the largest group walked to its end; prints VmHWM before and after.
int rss_child(const std::filesystem::path& path, std::size_t cards) {
    const long before = vm_hwm_kb();
    Core core(path);
    const WebShape shape{cards};
    std::size_t served = 0;
    for (std::size_t i = 0; i < 300; ++i) {
        served += answered(core.site.handle(core.get("/api/board")));
        const auto& term = search_terms()[i % search_terms().size()].second;
        served += answered(core.site.handle(
            core.get("/api/search?q=" + (term.starts_with('#') ? "%23" + term.substr(1) : term))));
        served +=
            answered(core.site.handle(core.get("/api/cards/" + web_card_id(i * kStride % cards))));
        served += answered(core.site.handle(
            core.get("/api/recipients/" + web_recipient_id(i * kStride % shape.recipients()))));
    }
    // The "Delivered" group, the largest, page by page to its end.
    std::string target = "/api/board?group=3&limit=200";
    for (;;) {
        const auto page = core.site.handle(core.get(target));
        const auto json = nlohmann::json::parse(page.body, nullptr, false);
        if (page.status != 200 || json.is_discarded())
            return 1;
        served += json["cards"].size();
        if (json["next"].is_null())
            break;
        target = fmt::format("/api/board?group=3&limit=200&after_date={}&after_id={}",
                             json["next"]["date"].get<std::string>(),
                             json["next"]["id"].get<std::string>());
    }
    fmt::print("{} {} {}\n", before, vm_hwm_kb(), served);
    return 0;
}

void peak_rss(benchmark::State& state) {
    const auto cards = static_cast<std::size_t>(state.range(0));
    run_memory_child(state,
                     fmt::format("--rss-child '{}' {}", web_files(cards).read.string(), cards),
                     "answers");
}
BENCHMARK(peak_rss)
    ->Name("web_peak_rss")
    ->RangeMultiplier(10)
    ->Range(10'000, 100'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- The store's statements ------------------------------------------------------

int print_statement(unsigned, void*, void*, void* text) {
    fmt::print("  {}\n", static_cast<const char*>(text));
    return 0;
}

int trace_statements(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, print_statement, nullptr);
    return SQLITE_OK;
}

// Each case once over a small file, every statement the store runs printed.
int print_store_sql() {
    const auto path = bench_folder() / "statements.db";
    std::filesystem::create_directories(bench_folder());
    seed_web_file(path, WebShape{1000});
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(trace_statements));
    Core core(path);
    const auto show = [&](std::string_view name, const std::string& target) {
        fmt::print("== {} ({})\n", name, target);
        return answered(core.site.handle(core.get(target)));
    };
    bool done = show("board", "/api/board") && show("search", "/api/search?q=Lovelace") &&
                show("search, short", "/api/search?q=10") &&
                show("order detail", "/api/cards/" + web_card_id(7)) &&
                show("recipient page", "/api/recipients/" + web_recipient_id(7));
    fmt::print("== assign unit\n");
    done = done && work::assign_unit(core.store, work::UnitPick{web_serial(3), std::nullopt},
                                     web_card_id(8), work::Clock::now());
    fmt::print("== write note\n");
    done = done && work::add_note(core.store, web_card_id(8), kNote, kAuthor, work::Clock::now());
    std::error_code ignored;
    std::filesystem::remove_all(bench_folder(), ignored);
    return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--rss-child")
        return rss_child(argv[2], std::stoul(argv[3]));
    if (argc == 2 && std::string_view(argv[1]) == "--print-store-sql")
        return print_store_sql();
    return harbrook::bench::ratio_main(argc, argv, bench_folder());
}
