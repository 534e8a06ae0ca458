// The sync under faults, end to end against the fake Shopify: child
// processes run passes over one store file and are killed (SIGKILL) at
// random moments while orders change on the fake; then passes run until one
// completes. Every order must be exactly one card equal to its last state,
// no operator-owned field touched, and a further pass must queue nothing.
//
// Under the sanitizers the test runs a shorter form (fewer orders, changes
// and kills); the full form runs in the plain build.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "service/db/sqlite/store.hpp"
#include "service/sync/shopify/mapping.hpp"
#include "service/sync/shopify/sync.hpp"
#include "testing/fake_shopify/fake_shopify.hpp"
#include "tests/db/store_fixture.hpp"

namespace harbrook::sync::shopify {
namespace {

namespace fs = std::filesystem;
using db::sqlite::CardRow;
using db::sqlite::Records;
using db::sqlite::testing_support::ok;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kOrders = 500;
constexpr int kKills = 5;
#else
constexpr int kOrders = 5'000;
constexpr int kKills = 30;
#endif
constexpr int kChangesPerKill = 10;
constexpr const char* kToken = "shpat_replay0123456789";
constexpr const char* kShop = "replay.myshopify.com";
// How a child process is told its role: "STORE_PATH BASE_URL SEED".
constexpr const char* kChildVariable = "HARBROOK_SHOPIFY_REPLAY_CHILD";

std::string minute_time(int minutes, int seconds = 0) {
    return fmt::format("2026-03-{:02}T{:02}:{:02}:{:02}Z", 1 + minutes / 1440, minutes / 60 % 24,
                       minutes % 60, seconds);
}

// Fails one page (of stamps, or of orders read by id) in thirty before it is
// asked for: the pass stops there and the next one resumes from the
// committed cursor.
class FaultyClient final : public ShopifyClient {
  public:
    FaultyClient(ShopifyClient& inner, unsigned seed) : inner_(inner), random_(seed) {}
    std::expected<OrderPage, ShopifyError> orders(const OrderQuery& query) override {
        if (auto fault = scripted_fault())
            return std::unexpected(std::move(*fault));
        return inner_.orders(query);
    }
    std::expected<StampPage, ShopifyError> stamps(const OrderQuery& query) override {
        if (auto fault = scripted_fault())
            return std::unexpected(std::move(*fault));
        return inner_.stamps(query);
    }
    std::expected<std::pair<StampPage, StampPage>, ShopifyError> stamps_together(
        const OrderQuery& first, const OrderQuery& second) override {
        if (auto fault = scripted_fault())
            return std::unexpected(std::move(*fault));
        return inner_.stamps_together(first, second);
    }
    std::expected<OrderBatch, ShopifyError> orders_by_id(
        std::span<const std::string> ids) override {
        if (auto fault = scripted_fault())
            return std::unexpected(std::move(*fault));
        return inner_.orders_by_id(ids);
    }
    std::optional<std::string> answered_api_version() const override {
        return inner_.answered_api_version();
    }

  private:
    std::optional<ShopifyError> scripted_fault() {
        if (std::uniform_int_distribution(0, 29)(random_) != 0)
            return std::nullopt;
        return ShopifyError{ShopifyErrorKind::server, 502, "scripted fault"};
    }

    ShopifyClient& inner_;
    std::minstd_rand random_;
};

std::unique_ptr<ShopifyClient> client_for(const std::string& base_url) {
    ClientOptions options;
    options.shop = kShop;
    options.base_url = base_url;
    options.token = kToken;
    options.request_timeout = std::chrono::milliseconds(20'000);
    options.sleep = [](std::chrono::milliseconds) {};  // back-off costs no wall time here
    return std::move(make_shopify_client(std::move(options)).value());
}

SyncOptions sync_options() {
    SyncOptions options;
    options.shop = kShop;
    options.page_size = 100;
    return options;
}

// A child's whole life: passes, one after another, until it is killed.
[[noreturn]] void run_child(const char* role) {
    char path[4096];
    char base_url[256];
    unsigned seed = 0;
    if (std::sscanf(role, "%4095s %255s %u", path, base_url, &seed) != 3)
        std::_Exit(2);
    auto store = db::sqlite::open_file(path);
    if (!store)
        std::_Exit(3);
    auto inner = client_for(base_url);
    FaultyClient client(*inner, seed);
    for (;;)
        (void)sync_orders(*store, client, sync_options());
}

// The child role, taken before gtest starts when the variable is set.
const bool kIsChild = [] {
    if (const char* role = std::getenv(kChildVariable))
        run_child(role);
    return false;
}();

pid_t spawn_child(const fs::path& store, const std::string& base_url, unsigned seed) {
    const std::string role = fmt::format("{} {} {}", store.string(), base_url, seed);
    const pid_t pid = fork();
    if (pid == 0) {
        ::setenv(kChildVariable, role.c_str(), 1);
        ::execl("/proc/self/exe", "shopify_sync_replay_test", static_cast<char*>(nullptr));
        std::_Exit(4);
    }
    return pid;
}

// The order's n-th change: new text in fields the card shows, the
// fulfilment moving on, every third change a new line item.
void change(Order& order, int n, const std::string& at) {
    order.updated_at = at;
    order.email = fmt::format("changed{}@example.com", n);
    order.name = fmt::format("#C{}", n);
    OrderFulfillment f;
    f.id = fmt::format("gid://shopify/Fulfillment/c{}", n);
    f.status = "SUCCESS";
    f.display_status = n % 2 ? "IN_TRANSIT" : "DELIVERED";
    f.created_at = at;
    f.in_transit_at = at;
    if (n % 2 == 0)
        f.delivered_at = at;
    order.fulfillments = {f};
    if (n % 3 == 0) {
        order.line_items.push_back(OrderLineItem{
            "Strap", 1,
            OrderProduct{"gid://shopify/Product/77", "Strap", std::nullopt, std::nullopt}});
    }
}

TEST(ShopifySyncReplay, KilledPassesCatchUpToExactlyOneCardPerOrder) {
    const fs::path folder =
        fs::temp_directory_path() / fmt::format("harbrook-shopify-replay-{}", ::getpid());
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path file = folder / "store.db";

    testing::FakeShopifyOptions fake_options;
    fake_options.token = kToken;
    fake_options.bucket = false;
    testing::FakeShopify fake(fake_options);
    ASSERT_TRUE(fake.running());
    std::vector<Order> orders;
    for (int n = 0; n < kOrders; ++n)
        orders.push_back(testing::sample_order(n, minute_time(n / 10, n % 10), 1 + n % 2));
    fake.put_orders(orders);
    // One request in ten fails at the HTTP level (502, cut body, 429,
    // THROTTLED), which the client retries; one page in thirty fails
    // outright (FaultyClient), which ends the pass.
    fake.set_random_faults(0.10, 7);

    // Cards the operator made before the sync knew the orders: every 100th.
    {
        auto store = ok(db::sqlite::open_file(file), "create");
        db::sqlite::testing_support::run_sql(
            store, "INSERT INTO recipients (recipient_id) VALUES ('R-OPERATOR')");
        for (int n = 0; n < kOrders; n += 100) {
            CardRow card;
            card.card_id = fmt::format("OP-{}", n);
            card.shopify_order_id = orders[n].legacy_id;
            card.recipient_id = "R-OPERATOR";
            card.product_refs_json = fmt::format(R"([{{"product_id":"{}","serial_id":"SN-{}"}}])",
                                                 orders[n].line_items[0].product->id, n);
            card.notes = {{"2026-02-01T00:00:00Z", fmt::format("note {}", n), std::nullopt}};
            ok(store.upsert_card(card), "operator card");
            ok(store.set_card_issue_number(card.card_id, 10'000 + n), "issue");
        }
    }

    std::mt19937 random(12345);
    int changes = 0;
    // A burst of changes in one call: the fake sorts its orders on each.
    const auto apply_changes = [&](int count) {
        std::vector<Order> changed;
        for (int i = 0; i < count; ++i, ++changes) {
            Order& order = orders[static_cast<std::size_t>(random() % kOrders)];
            change(order, changes, minute_time(kOrders / 10 + 1 + changes / 60, changes % 60));
            changed.push_back(order);
        }
        fake.put_orders(std::move(changed));
    };
    const auto pause = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
    };
    for (int kill = 0; kill < kKills; ++kill) {
        const pid_t child = spawn_child(file, fake.base_url(), static_cast<unsigned>(kill));
        ASSERT_GT(child, 0);
        // Orders change while the child syncs, and the child dies at a
        // random moment.
        pause();
        apply_changes(kChangesPerKill);
        pause();
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;
    }

    auto store = ok(db::sqlite::open_file(file), "reopen");
    auto client = client_for(fake.base_url());
    int passes = 0;
    const auto catch_up_started = std::chrono::steady_clock::now();
    for (FaultyClient faulty(*client, 99);; ++passes) {
        ASSERT_LT(passes, 200) << "the sync never caught up";
        if (sync_orders(store, faulty, sync_options()))
            break;
    }

    std::fprintf(stderr, "caught up after %d failed passes in %lld ms\n", passes,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - catch_up_started)
                                            .count()));
    const auto cards = ok(store.read_all_cards(), "cards");
    EXPECT_EQ(cards.size(), static_cast<std::size_t>(kOrders));
    EXPECT_EQ(db::sqlite::testing_support::integer(
                  store,
                  "SELECT count(*) FROM (SELECT shopify_order_id FROM cards "
                  "GROUP BY shopify_order_id HAVING count(*) > 1)"),
              0);
    int mismatched = 0;
    for (int n = 0; n < kOrders; ++n) {
        const Order& order = orders[static_cast<std::size_t>(n)];
        const auto card =
            ok(store.call(&Records::find_card_by_shopify_order_id, order.legacy_id), "card");
        ASSERT_TRUE(card) << order.legacy_id;
        const CardRow want = map_order(order).card;
        const bool operator_card = n % 100 == 0;
        CardRow got = *card;
        if (operator_card) {
            EXPECT_EQ(got.card_id, fmt::format("OP-{}", n));
            EXPECT_EQ(got.recipient_id, "R-OPERATOR");
            EXPECT_EQ(got.github_issue_number, 10'000 + n);
            ASSERT_EQ(got.notes.size(), 1u);
            EXPECT_EQ(got.notes[0].content, fmt::format("note {}", n));
            EXPECT_NE(got.product_refs_json.find(fmt::format("\"SN-{}\"", n)), std::string::npos);
            // Compare the rest as a card of its own.
            got.card_id = want.card_id;
            got.recipient_id.reset();
            got.is_unassigned = true;
            got.unassigned_customer_name = want.unassigned_customer_name;
            got.github_issue_number.reset();
            got.notes.clear();
            got.product_refs_json = want.product_refs_json;
        }
        if (got != want && ++mismatched <= 5)
            ADD_FAILURE() << "order " << order.legacy_id << " differs from its card";
    }
    EXPECT_EQ(mismatched, 0);
    EXPECT_EQ(changes, kKills * kChangesPerKill);

    // Every card's edit is queued once; a further pass queues nothing.
    EXPECT_EQ(db::sqlite::testing_support::integer(
                  store, "SELECT count(*) FROM pending_edits WHERE edit_type = 'SaveCard'"),
              kOrders);
    const auto last = sync_orders(store, *client, sync_options());
    ASSERT_TRUE(last) << last.error().message;
    EXPECT_EQ(last->edits_queued, 0);
    fs::remove_all(folder);
}

}  // namespace
}  // namespace harbrook::sync::shopify
