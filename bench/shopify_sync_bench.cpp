// A first import's fetch half: the Shopify client paging through 10,000
// orders on the fake Shopify (bucket off), against the floor of the same
// requests with the same bodies through libcurl alone on one reused handle,
// each answer parsed with nlohmann_json. Both reach the same server on
// 127.0.0.1; the ratio is what the client's pacing, checking and mapping
// onto Order add to the HTTP round trips and the parse.
//
// Run with --benchmark_repetitions=3 --benchmark_enable_random_interleaving
// for interleaved rounds.
//
// The write half: the same import's pages written by the sync pass into a
// new store file, against raw sqlite3 writing the same rows.
//
// The paced sync: the pass against the fake with Shopify's bucket on (1,000
// points, 50 a second, real time), over orders shaped as the team's are (two
// line items, one fulfilment, a return now and then). Its floor is the
// bucket's allowance itself: the restore rate over the actual cost per order
// as the fake charged it. The bucket starts full, and a page asks for
// nearly all of it, so the second page already waits for the bucket: what is
// measured, from the second page's answer to the one before the last, is the
// steady pace, without the first full bucket's burst nor the tail (the last
// page waits for a whole page's cost and holds what is left). The whole
// pass's figure is printed beside it. (Draining the bucket first, as
// another app would, costs a fresh client one THROTTLED answer: it learns
// the level from its first answer.) It prints the requested and actual cost
// per order, the orders per second reached and allowed, their ratio and the
// THROTTLED answers per 100 requests; then what an idle pass (a second one
// over the same orders) costs in requests. Run it alone
// (--benchmark_filter=paced): it takes about a minute and a half.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "bench/ratio_main.hpp"
#include "bench/sqlite_floor.hpp"
#include "bench/store_file.hpp"
#include "bench/store_floor.hpp"
#include "service/db/sqlite/store.hpp"
#include "service/sync/shopify/client.hpp"
#include "service/sync/shopify/mapping.hpp"
#include "service/sync/shopify/sync.hpp"
#include "testing/fake_shopify/fake_shopify.hpp"

namespace {

using namespace harbrook;
using namespace harbrook::sync::shopify;

constexpr int kOrders = 10'000;
constexpr const char* kToken = "shpat_bench";

testing::FakeShopify& server() {
    static testing::FakeShopify fake{[] {
        testing::FakeShopifyOptions options;
        options.token = kToken;
        options.bucket = false;
        return options;
    }()};
    static const bool filled = [] {
        std::vector<Order> orders;
        for (int i = 0; i < kOrders; ++i) {
            orders.push_back(testing::sample_order(
                i, fmt::format("2026-03-01T{:02}:{:02}:{:02}Z", i / 3600, i / 60 % 60, i % 60), 2,
                1));
        }
        fake.put_orders(std::move(orders));
        return true;
    }();
    (void)filled;
    return fake;
}

std::unique_ptr<ShopifyClient> make_client() {
    ClientOptions options;
    options.shop = "bench.myshopify.com";
    options.base_url = server().base_url();
    options.token = kToken;
    return std::move(make_shopify_client(std::move(options)).value());
}

// Every page of a first import; the number of orders read.
std::int64_t import_all(ShopifyClient& client, int& requests) {
    OrderQuery query;
    query.page_size = 250;
    std::int64_t read = 0;
    for (;;) {
        auto page = client.orders(query);
        if (!page)
            return -1;
        read += static_cast<std::int64_t>(page->orders.size());
        requests += page->requests;
        if (!page->has_next_page)
            return read;
        query.after = page->end_cursor;
    }
}

void fetch_core(benchmark::State& state) {
    auto client = make_client();
    int requests = 0;
    for (auto _ : state) {
        requests = 0;
        if (import_all(*client, requests) != kOrders) {
            state.SkipWithError("the import did not read every order");
            break;
        }
    }
    state.counters["requests"] = requests;
    state.counters["cost_per_order"] = order_query_cost_per_order();
    state.counters["orders_per_query"] = max_orders_per_query();
    state.SetItemsProcessed(state.iterations() * kOrders);
}

void fetch_floor(benchmark::State& state) {
    // The bodies the client sends, recorded by the fake on one import.
    server().clear_requests();
    {
        auto client = make_client();
        int requests = 0;
        if (import_all(*client, requests) != kOrders) {
            state.SkipWithError("setup failed");
            return;
        }
    }
    std::vector<std::string> bodies;
    for (const auto& request : server().requests())
        bodies.push_back(request.body);
    server().clear_requests();

    const std::string url = server().base_url() + "/admin/api/2026-10/graphql.json";
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const char* header :
         {"Content-Type: application/json", "Accept: application/json",
          "User-Agent: harbrook/bench", "X-Shopify-Access-Token: shpat_bench", "Expect:"}) {
        headers = curl_slist_append(headers, header);
    }
    std::string response;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION,
        +[](char* data, std::size_t size, std::size_t count, void* out) {
            static_cast<std::string*>(out)->append(data, size * count);
            return size * count;
        });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response);
    for (auto _ : state) {
        std::size_t orders = 0;
        for (const std::string& body : bodies) {
            response.clear();
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body.size()));
            long status = 0;
            if (curl_easy_perform(easy) != CURLE_OK ||
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
                status != 200) {
                state.SkipWithError("a request failed");
                break;
            }
            const auto parsed = nlohmann::json::parse(response, nullptr, false);
            if (parsed.contains("data") && parsed["data"].contains("page0"))
                orders += parsed["data"]["page0"]["nodes"].size();
        }
        if (orders != static_cast<std::size_t>(kOrders)) {
            state.SkipWithError("the floor did not read every order");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kOrders);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
}

// ---- The write half --------------------------------------------------------
// A first import's pages, fetched once, written into a new store file: the
// pass (mapping, comparing with what is stored, one write_batch per page
// with the queued edits and the cursor) against the floor of the same rows
// written through raw sqlite3, one transaction per page, the lookups a
// plain program needs (the order's card, the product) included.

const std::vector<OrderPage>& fetched_pages() {
    static const std::vector<OrderPage> pages = [] {
        std::vector<OrderPage> out;
        auto client = make_client();
        OrderQuery query;
        query.page_size = 250;
        for (;;) {
            auto page = client->orders(query);
            if (!page)
                std::abort();
            out.push_back(*page);
            if (!page->has_next_page)
                return out;
            query.after = page->end_cursor;
        }
    }();
    return pages;
}

// Hands out the fetched pages in turn, listed by stamp and then read by
// id; the open-returns query finds none.
class FetchedPages final : public ShopifyClient {
  public:
    std::expected<OrderPage, ShopifyError> orders(const OrderQuery& query) override {
        if (query.open_returns_only)
            return OrderPage{};
        return fetched_pages()[next_++];
    }
    std::expected<StampPage, ShopifyError> stamps(const OrderQuery& query) override {
        if (query.open_returns_only)
            return StampPage{};
        const OrderPage& page = fetched_pages()[next_++];
        StampPage listed;
        listed.has_next_page = page.has_next_page;
        listed.end_cursor = page.end_cursor;
        for (const auto& order : page.orders)
            listed.orders.push_back(testing::order_stamp(order));
        return listed;
    }
    // From the page listed last: a pass reads a page's changed orders
    // before it lists the next.
    std::expected<OrderBatch, ShopifyError> orders_by_id(
        std::span<const std::string> ids) override {
        OrderBatch batch;
        for (const auto& order : fetched_pages()[next_ - 1].orders) {
            if (std::ranges::find(ids, order.id) != ids.end()) {
                batch.orders.push_back(order);
                batch.stamps.push_back(testing::order_stamp(order));
            }
        }
        return batch;
    }
    std::optional<std::string> answered_api_version() const override { return std::nullopt; }

  private:
    std::size_t next_ = 0;
};

std::filesystem::path folder() {
    return std::filesystem::temp_directory_path() /
           fmt::format("harbrook-shopify-bench-{}", ::getpid());
}

void write_core(benchmark::State& state) {
    (void)fetched_pages();
    SyncOptions options;
    options.shop = "bench.myshopify.com";
    options.page_size = 250;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = db::sqlite::open_file(bench::fresh_store_file(folder()));
        FetchedPages client;
        state.ResumeTiming();
        auto summary = sync_orders(*store, client, options);
        if (!summary || summary->cards_created != kOrders) {
            state.SkipWithError("the pass did not write every order");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kOrders);
}

// The same rows as the pass writes on a first import, through the store
// floors' raw card and edit writes (bench/store_floor.hpp) plus the lookups
// and the product and cursor rows a plain program needs.
void write_floor(benchmark::State& state) {
    (void)fetched_pages();
    for (auto _ : state) {
        state.PauseTiming();
        const auto path = bench::fresh_store_file(folder());
        sqlite3* db = bench::open_floor_file(path.c_str());
        state.ResumeTiming();
        {
            bench::FloorDatabase f{db};
            bench::Prepared find_card(db, "SELECT card_id FROM cards WHERE shopify_order_id = ?1");
            bench::Prepared find_product(db,
                                         "SELECT product_id FROM products WHERE product_id = ?1");
            bench::Prepared insert_product(
                db,
                "INSERT INTO products (product_id, name, image_url, shopify_product_url) "
                "VALUES (?1, ?2, ?3, ?4)");
            bench::Prepared write_cursor(
                db,
                "INSERT INTO shopify_sync (shop, cursor_updated_at, cursor_order_id) "
                "VALUES ('bench.myshopify.com', ?1, ?2) ON CONFLICT (shop) DO UPDATE SET "
                "cursor_updated_at = excluded.cursor_updated_at, "
                "cursor_order_id = excluded.cursor_order_id");
            const auto found = [](bench::Prepared& lookup, const std::string& key) {
                bench::bind_text(lookup, 1, key);
                const bool row = sqlite3_step(lookup) == SQLITE_ROW;
                sqlite3_reset(lookup);
                return row;
            };
            for (const OrderPage& page : fetched_pages()) {
                bench::exec(db, "BEGIN IMMEDIATE");
                for (const Order& order : page.orders) {
                    const auto mapped = map_order(order);
                    if (found(find_card, order.legacy_id))
                        std::abort();  // a first import finds no card
                    bench::floor_upsert_card(f, mapped.card);
                    bench::floor_enqueue(f, "card", mapped.card.card_id, "SaveCard", "{}");
                    for (const auto& product : mapped.products) {
                        if (found(find_product, product.product_id))
                            continue;
                        bench::bind_text(insert_product, 1, product.product_id);
                        bench::bind_text(insert_product, 2, product.name);
                        bench::bind_optional_text(insert_product, 3, product.image_url);
                        bench::bind_optional_text(insert_product, 4, product.shopify_product_url);
                        insert_product.run();
                        bench::floor_enqueue(f, "product", product.product_id, "SaveProduct", "{}");
                    }
                }
                if (!page.orders.empty()) {
                    bench::bind_text(write_cursor, 1, page.orders.back().updated_at);
                    bench::bind_text(write_cursor, 2, page.orders.back().id);
                    write_cursor.run();
                }
                bench::exec(db, "COMMIT");
            }
        }
        sqlite3_close(db);
    }
    state.SetItemsProcessed(state.iterations() * kOrders);
}

// ---- The paced sync -----------------------------------------------------------

constexpr int kPacedOrders = 150;

testing::FakeShopify& paced_server() {
    static testing::FakeShopify fake{[] {
        testing::FakeShopifyOptions options;
        options.token = kToken;
        return options;  // the bucket on: 1,000 points, 50 a second
    }()};
    static const bool filled = [] {
        std::vector<Order> orders;
        for (int i = 0; i < kPacedOrders; ++i) {
            orders.push_back(testing::sample_order(
                i, fmt::format("2026-03-01T{:02}:{:02}:00Z", i / 60, i % 60), 2, 1));
            if (i % 20 == 0)
                orders.back().returns = {{"CLOSED", true}};
        }
        fake.put_orders(std::move(orders));
        return true;
    }();
    (void)filled;
    return fake;
}

struct PacedFigures {
    double requested_per_order = 0;  // what the orders query asks for each
    double actual_per_order = 0;
    double reached = 0;  // orders per second, second page's answer to the one before the last
    double whole = 0;    // orders per second, the whole pass
    double allowed = 0;  // restore rate over the actual cost per order
    int requests = 0;
    int throttled = 0;
};

void paced_sync(benchmark::State& state) {
    auto& fake = paced_server();
    PacedFigures figures;
    std::int64_t idle_requests = 0;
    double idle_cost = 0;
    double idle_requested = 0;
    for (auto _ : state) {
        auto store = db::sqlite::open_app_in_memory();
        ClientOptions client_options;
        client_options.shop = "bench.myshopify.com";
        client_options.base_url = fake.base_url();
        client_options.token = kToken;
        auto client = make_shopify_client(std::move(client_options));
        if (!store || !client) {
            state.SkipWithError("setup failed");
            break;
        }
        SyncOptions options;
        options.shop = "bench.myshopify.com";
        // Stamp pages the size of a request of orders read by id, so that
        // the pace is measured over several pages.
        options.page_size = max_orders_by_id_per_query();
        fake.clear_requests();
        using Clock = std::chrono::steady_clock;
        std::vector<std::pair<Clock::time_point, std::int64_t>> pages;
        const auto started = Clock::now();
        auto summary = sync_orders(*store, **client, options, [&](const SyncProgress& progress) {
            if (pages.empty() || progress.orders_read > pages.back().second)
                pages.emplace_back(Clock::now(), progress.orders_read);
        });
        if (!summary || summary->orders_read < kPacedOrders || pages.size() < 4) {
            state.SkipWithError("the paced pass failed");
            break;
        }
        double actual = 0;
        for (const auto& request : fake.requests())
            actual += request.actual_cost;
        const auto orders = static_cast<double>(summary->orders_read);
        figures.requested_per_order = order_query_cost_per_order();
        figures.actual_per_order = actual / orders;
        figures.reached =
            static_cast<double>(pages[pages.size() - 2].second - pages[1].second) /
            std::chrono::duration<double>(pages[pages.size() - 2].first - pages[1].first).count();
        figures.whole = static_cast<double>(summary->orders_read) /
                        std::chrono::duration<double>(pages.back().first - started).count();
        figures.allowed = 50 / figures.actual_per_order;
        figures.requests = static_cast<int>(summary->requests);
        figures.throttled = static_cast<int>(summary->throttled_answers);

        fake.clear_requests();
        options.page_size = SyncOptions{}.page_size;
        auto idle = sync_orders(*store, **client, options);
        if (!idle) {
            state.SkipWithError("the idle pass failed");
            break;
        }
        idle_requests = idle->requests;
        for (const auto& request : fake.requests()) {
            idle_cost += request.actual_cost;
            idle_requested += request.requested_cost;
        }
    }
    state.counters["actual_cost_per_order"] = figures.actual_per_order;
    state.counters["orders_per_s"] = figures.reached;
    state.counters["allowed_per_s"] = figures.allowed;
    state.counters["idle_requests"] = static_cast<double>(idle_requests);
    state.counters["idle_requested_points"] = idle_requested;
    fmt::print(
        "paced sync of {} orders, bucket 1000 points at 50/s:\n"
        "  cost per order: requested {:.1f}, actual {:.1f} (page of {} orders)\n"
        "  orders/s: reached {:.3f}, allowed {:.3f}, ratio {:.3f} (whole pass {:.3f})\n"
        "  THROTTLED: {} of {} requests ({:.2f} per 100)\n"
        "  idle pass: {} request(s), requested cost {:.0f}, actual cost {:.0f}\n",
        kPacedOrders, figures.requested_per_order, figures.actual_per_order, max_orders_per_query(),
        figures.reached, figures.allowed,
        figures.allowed > 0 ? figures.reached / figures.allowed : 0, figures.whole,
        figures.throttled, figures.requests,
        figures.requests > 0 ? 100.0 * figures.throttled / figures.requests : 0, idle_requests,
        idle_requested, idle_cost);
}

BENCHMARK(fetch_core)->Name("shopify_first_import_fetch/core/10000")->Unit(benchmark::kMillisecond);
BENCHMARK(fetch_floor)
    ->Name("shopify_first_import_fetch/floor/10000")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(write_core)->Name("shopify_first_import_write/core/10000")->Unit(benchmark::kMillisecond);
BENCHMARK(write_floor)
    ->Name("shopify_first_import_write/floor/10000")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(paced_sync)
    ->Name("shopify_paced_sync/150")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    return harbrook::bench::ratio_main(argc, argv, folder());
}
