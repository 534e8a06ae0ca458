// A shop's first import through a bulk operation, from the file's download
// to the last commit: 10,000 orders shaped as the team's (one or two line
// items, most fulfilled, a closed return now and then, a cancelled one) as
// the JSONL file the fake Shopify serves on 127.0.0.1. The core is
// import_orders_in_bulk, timed from the poll that finds the operation
// COMPLETED to the commit of the file's last page (the operation's start
// and the hand-over to the paced sync are outside); the floor downloads the
// same file with libcurl, parses it line by line as it streams in with
// nlohmann_json (the product's JSON library), maps each order with the
// product's map_order and writes the same rows (cards, product names,
// products, queued edits, order stamps, the file position per page) with
// raw sqlite3, one transaction per page of 250 orders, the lookups a plain
// program needs included. Each iteration writes into a new store file.
//
//   bulk_import_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving
//
// Peak memory: bulk_import_peak_rss/N serves a file of N orders from this
// process and runs the import in a child process, which reports its VmHWM.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "bench/peak_memory.hpp"
#include "bench/ratio_main.hpp"
#include "bench/sqlite_floor.hpp"
#include "bench/store_file.hpp"
#include "bench/store_floor.hpp"
#include "service/db/sqlite/store.hpp"
#include "service/sync/shopify/bulk_import.hpp"
#include "service/sync/shopify/client.hpp"
#include "service/sync/shopify/mapping.hpp"
#include "testing/fake_shopify/fake_shopify.hpp"

namespace {

using namespace harbrook;
using namespace harbrook::sync::shopify;
using nlohmann::json;

constexpr int kOrders = 10'000;
constexpr const char* kToken = "shpat_bench";
constexpr const char* kShop = "bench.myshopify.com";
constexpr std::size_t kPageSize = 250;

std::vector<Order> shop_orders(int count) {
    std::vector<Order> orders;
    orders.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        Order order =
            testing::sample_order(i,
                                  fmt::format("2026-{:02}-{:02}T{:02}:{:02}:00Z",
                                              1 + i / 40'000 % 12, 1 + i % 28, i / 60 % 24, i % 60),
                                  1 + i % 2, i % 5 == 0 ? 0 : 1);
        if (i % 7 == 3)
            order.returns.push_back(OrderReturn{"CLOSED", false});
        if (i % 13 == 6)
            order.cancelled_at = order.updated_at;
        orders.push_back(std::move(order));
    }
    return orders;
}

std::unique_ptr<testing::FakeShopify> make_server(int orders) {
    testing::FakeShopifyOptions options;
    options.token = kToken;
    options.bucket = false;
    auto fake = std::make_unique<testing::FakeShopify>(options);
    fake->put_orders(shop_orders(orders));
    return fake;
}

testing::FakeShopify& server() {
    static const auto fake = make_server(kOrders);
    return *fake;
}

std::filesystem::path folder() {
    return std::filesystem::temp_directory_path() /
           fmt::format("harbrook-bulk-bench-{}", ::getpid());
}

std::unique_ptr<ShopifyClient> make_client(const std::string& base_url) {
    ClientOptions options;
    options.shop = kShop;
    options.base_url = base_url;
    options.token = kToken;
    return std::move(make_shopify_client(std::move(options)).value());
}

// One import into a new file; the seconds from the poll that found the
// operation done to the last page's commit, or a negative number.
double timed_import(const std::string& base_url, std::int64_t expected) {
    auto store = db::sqlite::open_file(bench::fresh_store_file(folder()));
    auto client = make_client(base_url);
    if (!store)
        return -1;
    BulkImportOptions options;
    options.shop = kShop;
    options.page_size = kPageSize;
    options.sleep = [](std::chrono::milliseconds) {};
    using Clock = std::chrono::steady_clock;
    Clock::time_point started{};
    Clock::time_point last{};
    auto summary = import_orders_in_bulk(*store, *client, options, [&](const BulkProgress& p) {
        if (!p.writing && p.status == BulkStatus::completed)
            started = Clock::now();
        if (p.writing)
            last = Clock::now();
    });
    if (!summary || summary->orders_read != expected || started == Clock::time_point{})
        return -1;
    return std::chrono::duration<double>(last - started).count();
}

void import_core(benchmark::State& state) {
    auto& fake = server();
    for (auto _ : state) {
        const double seconds = timed_import(fake.base_url(), kOrders);
        if (seconds < 0) {
            state.SkipWithError("the import failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * kOrders);
}

// ---- Floor ----------------------------------------------------------------------

std::optional<std::string> text(const json& node, const char* name) {
    const auto it = node.find(name);
    return it != node.end() && it->is_string() ? std::optional(it->get<std::string>())
                                               : std::nullopt;
}

// The rows of one file, written a page at a time as its lines arrive.
struct FloorImport {
    explicit FloorImport(bench::FloorDatabase& database) : f(database) {}

    bench::FloorDatabase& f;
    std::string pending;  // a line not yet ended
    std::int64_t position = 0;
    std::vector<Order> page;
    std::vector<OrderStamp> stamps;                            // one per order of the page
    std::unordered_map<std::string, std::size_t> open;         // order id -> index in page
    std::unordered_map<std::string, std::string> fulfilments;  // fulfilment id -> order id
    std::int64_t written = 0;

    bench::Prepared begin{f.db, "BEGIN IMMEDIATE"};
    bench::Prepared find_card{f.db, "SELECT card_id FROM cards WHERE shopify_order_id = ?1"};
    bench::Prepared find_recipient{
        f.db, "SELECT recipient_id FROM recipients WHERE shopify_customer_id IN (?1, ?2)"};
    bench::Prepared insert_product{
        f.db,
        "INSERT INTO products (product_id, name, image_url, shopify_product_url) "
        "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (product_id) DO NOTHING"};
    bench::Prepared stamp{f.db,
                          "INSERT INTO shopify_sync_orders (shop, order_id, stamp) VALUES "
                          "(?1, ?2, ?3) ON CONFLICT (shop, order_id) DO UPDATE SET stamp = "
                          "excluded.stamp"};
    bench::Prepared position_row{
        f.db,
        "INSERT INTO shopify_bulk_import (shop, operation_id, started_at, status, "
        "file_position) VALUES (?1, 'gid://shopify/BulkOperation/1', '2026-12-01T00:00:00Z', "
        "'importing', ?2) ON CONFLICT (shop) DO UPDATE SET file_position = ?2"};

    bool found(bench::Prepared& lookup, const std::string& a, const std::string& b = {}) {
        bench::bind_text(lookup, 1, a);
        if (sqlite3_bind_parameter_count(lookup) > 1)
            bench::bind_text(lookup, 2, b);
        const bool row = sqlite3_step(lookup) == SQLITE_ROW;
        sqlite3_reset(lookup);
        return row;
    }

    void write_page(std::int64_t end) {
        begin.run();
        for (const Order& order : page) {
            auto mapped = map_order(order);
            if (found(find_card, order.legacy_id))
                std::abort();  // a first import finds no card
            if (order.customer)
                (void)found(find_recipient,
                            order.customer->id.substr(order.customer->id.rfind('/') + 1),
                            order.customer->id);
            bench::floor_upsert_card(f, mapped.card);
            bench::floor_enqueue(f, "card", mapped.card.card_id, "SaveCard", "{}");
            // A product new to the file is inserted and its edit queued.
            for (const auto& product : mapped.products) {
                bench::bind_text(insert_product, 1, product.product_id);
                bench::bind_text(insert_product, 2, product.name);
                bench::bind_optional_text(insert_product, 3, product.image_url);
                bench::bind_optional_text(insert_product, 4, product.shopify_product_url);
                insert_product.run();
                if (sqlite3_changes(f.db) > 0)
                    bench::floor_enqueue(f, "product", product.product_id, "SaveProduct", "{}");
            }
            bench::bind_text(stamp, 1, kShop);
            bench::bind_text(stamp, 2, order.id);
            const std::string stamp_text =
                to_text(stamps[static_cast<std::size_t>(&order - page.data())]);
            bench::bind_text(stamp, 3, stamp_text);
            stamp.run();
        }
        bench::bind_text(position_row, 1, kShop);
        sqlite3_bind_int64(position_row, 2, end);
        position_row.run();
        f.commit.run();
        written += static_cast<std::int64_t>(page.size());
        page.clear();
        stamps.clear();
        open.clear();
    }

    void line(std::string_view line_text, std::int64_t at) {
        const json node = json::parse(line_text, nullptr, false);
        const auto id = text(node, "id").value_or("");
        const auto parent = text(node, "__parentId");
        if (!parent) {
            if (page.size() >= kPageSize)
                write_page(at);
            Order order;
            order.id = id;
            order.legacy_id = text(node, "legacyResourceId").value_or("");
            order.name = text(node, "name").value_or("");
            order.updated_at = text(node, "updatedAt").value_or("");
            order.created_at = text(node, "createdAt");
            order.cancelled_at = text(node, "cancelledAt");
            order.email = text(node, "email");
            if (const auto c = node.find("customer"); c != node.end() && c->is_object())
                order.customer = OrderCustomer{text(*c, "id").value_or(""),
                                               text(*c, "displayName").value_or("")};
            if (const auto a = node.find("shippingAddress"); a != node.end() && a->is_object())
                order.shipping_name = text(*a, "name");
            for (const json& each : node.value("fulfillments", json::array())) {
                fulfilments[text(each, "id").value_or("")] = id;
                order.fulfillments.push_back(OrderFulfillment{text(each, "id").value_or(""),
                                                              text(each, "status").value_or(""),
                                                              text(each, "displayStatus"),
                                                              text(each, "createdAt").value_or(""),
                                                              text(each, "inTransitAt"),
                                                              text(each, "deliveredAt"),
                                                              {}});
            }
            stamps.push_back(OrderStamp{id, order.updated_at,
                                        text(node, "returnStatus").value_or(""),
                                        text(node, "displayFulfillmentStatus").value_or("")});
            open[id] = page.size();
            page.push_back(std::move(order));
            return;
        }
        const bool of_fulfilment = parent->starts_with("gid://shopify/Fulfillment/");
        const auto owner = open.find(of_fulfilment ? fulfilments[*parent] : *parent);
        if (owner == open.end())
            return;  // a child that outlived its page: the product reads it again
        Order& order = page[owner->second];
        const json product = of_fulfilment
                                 ? node.value("lineItem", json::object()).value("product", json())
                                 : node.value("product", json());
        if (of_fulfilment) {
            for (auto& fulfilment : order.fulfillments)
                if (fulfilment.id == *parent && product.is_object())
                    fulfilment.product_ids.push_back(text(product, "id").value_or(""));
        } else if (id.starts_with("gid://shopify/LineItem/")) {
            OrderLineItem line_item{text(node, "title").value_or(""),
                                    node.value("quantity", std::int64_t{0}), std::nullopt};
            if (product.is_object()) {
                const json image = product.value("featuredImage", json());
                line_item.product = OrderProduct{
                    text(product, "id").value_or(""), text(product, "title").value_or(""),
                    text(product, "onlineStoreUrl"),
                    image.is_object() ? text(image, "url") : std::nullopt};
            }
            order.line_items.push_back(std::move(line_item));
        } else {
            order.returns.push_back(OrderReturn{text(node, "status").value_or(""), false});
        }
    }

    void feed(std::string_view piece) {
        for (auto newline = piece.find('\n'); newline != std::string_view::npos;
             newline = piece.find('\n')) {
            pending.append(piece.substr(0, newline));
            const std::int64_t at = position;
            position += static_cast<std::int64_t>(pending.size() + 1);
            if (!pending.empty())
                line(pending, at);
            pending.clear();
            piece.remove_prefix(newline + 1);
        }
        pending.append(piece);
    }
};

void import_floor(benchmark::State& state) {
    auto& fake = server();
    // The file the core's first import was served: the operation of the
    // orders as they stand.
    if (timed_import(fake.base_url(), kOrders) < 0) {
        state.SkipWithError("setup failed");
        return;
    }
    const std::string url = fake.base_url() + "/bulk/1.jsonl";
    for (auto _ : state) {
        const auto path = bench::fresh_store_file(folder());
        sqlite3* db = bench::open_floor_file(path.c_str());
        const auto started = std::chrono::steady_clock::now();
        std::int64_t written = 0;
        {
            bench::FloorDatabase f{db};
            FloorImport import(f);
            CURL* easy = curl_easy_init();
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(
                easy, CURLOPT_WRITEFUNCTION,
                +[](char* data, std::size_t size, std::size_t count, void* out) {
                    static_cast<FloorImport*>(out)->feed(std::string_view(data, size * count));
                    return size * count;
                });
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &import);
            long status = 0;
            const bool fetched =
                curl_easy_perform(easy) == CURLE_OK &&
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                status == 200;
            curl_easy_cleanup(easy);
            if (!import.pending.empty())
                import.line(import.pending, import.position);
            import.write_page(import.position + static_cast<std::int64_t>(import.pending.size()));
            written = fetched ? import.written : -1;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        sqlite3_close(db);
        if (written != kOrders) {
            state.SkipWithError("the floor did not write every order");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kOrders);
}

// ---- Peak memory ------------------------------------------------------------------

// The child: one import of the fake's orders at `base_url`; prints its
// VmHWM before and after, and the seconds the import took.
int rss_child(const std::string& base_url, std::int64_t orders) {
    const long before = bench::vm_hwm_kb();
    const double seconds = timed_import(base_url, orders);
    std::error_code ignored;
    std::filesystem::remove_all(folder(), ignored);
    if (seconds < 0)
        return 1;
    fmt::print("{} {} {:.3f}\n", before, bench::vm_hwm_kb(), seconds);
    return 0;
}

void peak_rss(benchmark::State& state) {
    const auto orders = static_cast<int>(state.range(0));
    const auto fake = make_server(orders);
    bench::run_memory_child(state, fmt::format("--rss-child {} {}", fake->base_url(), orders),
                            "import_s");
}

BENCHMARK(import_core)
    ->Name("bulk_import/core/10000")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(import_floor)
    ->Name("bulk_import/floor/10000")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(peak_rss)
    ->Name("bulk_import_peak_rss")
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--rss-child")
        return rss_child(argv[2], std::stoll(argv[3]));
    return harbrook::bench::ratio_main(argc, argv, folder());
}
