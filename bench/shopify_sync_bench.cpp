// A first import's fetch half: the Shopify client paging through 10,000
// orders on the fake Shopify (bucket off), against the floor of the same
// requests with the same bodies through libcurl alone on one reused handle,
// each answer parsed with nlohmann_json. Both reach the same server on
// 127.0.0.1; the ratio is what the client's pacing, checking and mapping
// onto Order add to the HTTP round trips and the parse.
//
// Run with --benchmark_repetitions=3 --benchmark_enable_random_interleaving
// for interleaved rounds.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "bench/ratio_main.hpp"
#include "service/sync/shopify/client.hpp"
#include "tests/fake_shopify/fake_shopify.hpp"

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
            if (parsed.contains("data") && parsed["data"].contains("orders"))
                orders += parsed["data"]["orders"]["nodes"].size();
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

BENCHMARK(fetch_core)->Name("shopify_first_import_fetch/core/10000")->Unit(benchmark::kMillisecond);
BENCHMARK(fetch_floor)
    ->Name("shopify_first_import_fetch/floor/10000")
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return harbrook::bench::ratio_main(argc, argv);
}
