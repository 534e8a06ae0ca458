// A shop's first import through a bulk operation, against the fake Shopify:
// the cards it writes are those a paced sync writes of the same shop; each
// end of the operation is handled as Shopify means it; and an import stopped
// at any point (while waiting, mid-file) resumes the same operation and ends
// with every order exactly one card.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "service/db/sqlite/store.hpp"
#include "service/sync/shopify/bulk_file.hpp"
#include "service/sync/shopify/bulk_import.hpp"
#include "service/sync/shopify/sync.hpp"
#include "testing/fake_shopify/fake_shopify.hpp"
#include "tests/db/store_fixture.hpp"

namespace harbrook::sync::shopify {

void PrintTo(const SyncError& error, std::ostream* out) {
    *out << "sync error " << static_cast<int>(error.kind) << ": " << error.message;
}

namespace {

using db::sqlite::SqliteStore;
using db::sqlite::testing_support::integer;
using db::sqlite::testing_support::ok;
using harbrook::testing::FakeBulk;
using harbrook::testing::FakeBulkStep;
using harbrook::testing::FakeShopify;
using harbrook::testing::FakeShopifyOptions;
using harbrook::testing::sample_order;

constexpr const char* kShop = "bulk.myshopify.com";

// A shop of `count` orders shaped as the team's: one or two line items, most
// sent, some with returns (one open with tracking, which the bulk query
// cannot see), a cancelled one.
std::vector<Order> shop_orders(int count) {
    std::vector<Order> orders;
    for (int i = 0; i < count; ++i) {
        Order order = sample_order(i, fmt::format("2026-11-{:02}T10:{:02}:00Z", 1 + i % 28, i % 60),
                                   1 + i % 2, i % 3 == 0 ? 0 : 1);
        if (i % 7 == 3)
            order.returns.push_back(OrderReturn{"CLOSED", false});
        if (i % 11 == 5)
            order.returns.push_back(OrderReturn{"OPEN", true});
        if (i % 13 == 6)
            order.cancelled_at = order.updated_at;
        orders.push_back(std::move(order));
    }
    return orders;
}

template <class T>
T done(std::expected<T, SyncError> result, std::string_view label) {
    if (!result)
        ADD_FAILURE() << label << ": " << result.error().message;
    return result ? std::move(*result) : T{};
}

FakeBulkStep step(std::string status, std::optional<std::string> code = std::nullopt,
                  bool partial = false) {
    return FakeBulkStep{std::move(status), std::move(code), partial};
}

// Time for the client's back-off and the polling: advanced by the waits,
// never slept.
struct FakeTime {
    std::chrono::steady_clock::time_point now{};
    std::chrono::milliseconds waited{0};
};

class BulkImportTest : public ::testing::Test {
  protected:
    BulkImportTest() {
        FakeShopifyOptions options;
        options.bucket = false;
        fake = std::make_unique<FakeShopify>(options);
    }

    std::unique_ptr<ShopifyClient> client(int retries = 0) {
        ClientOptions options;
        options.shop = kShop;
        options.base_url = fake->base_url();
        options.token = "shpat_fake0123456789";
        options.max_retries = retries;
        options.sleep = [](std::chrono::milliseconds) {};
        return std::move(make_shopify_client(std::move(options)).value());
    }

    BulkImportOptions import_options() {
        BulkImportOptions options;
        options.shop = kShop;
        options.page_size = 7;
        options.sleep = [this](std::chrono::milliseconds wait) {
            time.now += wait;
            time.waited += wait;
        };
        options.now = [this] { return time.now; };
        return options;
    }

    std::expected<BulkImportSummary, SyncError> import(
        const BulkImportOptions& options,
        const std::function<void(const BulkProgress&)>& progress = {}) {
        auto shopify = client();
        return import_orders_in_bulk(store, *shopify, options, progress);
    }

    void with_bulk(const std::function<void(FakeBulk&)>& use) { fake->with_bulk(use); }

    int started() {
        int count = 0;
        with_bulk([&](FakeBulk& bulk) { count = bulk.started(); });
        return count;
    }

    // What the paced sync writes of the fake's shop, from the beginning.
    std::pair<std::vector<db::sqlite::CardRow>, std::vector<db::sqlite::ProductRow>> paced() {
        SqliteStore reference = ok(db::sqlite::open_app_in_memory(), "open");
        auto shopify = client();
        SyncOptions options;
        options.shop = kShop;
        (void)done(sync_orders(reference, *shopify, options), "paced sync");
        return {ok(reference.read_all_cards(), "cards"),
                ok(reference.read_all_products(), "products")};
    }

    void expect_as_paced() {
        const auto [cards, products] = paced();
        EXPECT_EQ(ok(store.read_all_cards(), "cards"), cards);
        EXPECT_EQ(ok(store.read_all_products(), "products"), products);
        // One queued edit a card and a product: none written twice.
        EXPECT_EQ(integer(store, "SELECT count(*) FROM pending_edits WHERE edit_type = 'SaveCard'"),
                  static_cast<std::int64_t>(cards.size()));
    }

    FakeTime time;
    std::unique_ptr<FakeShopify> fake;
    SqliteStore store = ok(db::sqlite::open_app_in_memory(), "open");
};

// Children written after their order, next to it or after the next order's
// line, across pages of several sizes: the cards are the paced sync's, and
// the paced sync takes over from the operation's start.
struct LayoutCase {
    const char* name;
    bool interleaved;
    std::size_t page_size;
};

class BulkLayoutTest : public BulkImportTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(BulkLayoutTest, WritesTheCardsThePacedSyncWrites) {
    fake->put_orders(shop_orders(60));
    with_bulk([](FakeBulk& bulk) {
        bulk.interleaved = GetParam().interleaved;
        bulk.scripts.push_back({step("CREATED"), step("RUNNING"), step("COMPLETED")});
    });
    auto options = import_options();
    options.page_size = GetParam().page_size;
    const auto summary = done(import(options), "import");

    EXPECT_EQ(summary.outcome, BulkOutcome::imported);
    EXPECT_EQ(summary.orders_read, 60);
    EXPECT_EQ(started(), 1);
    expect_as_paced();
    // The cursor at the operation's start: the paced sync reads from there
    // less the lookback.
    ASSERT_TRUE(summary.cursor);
    EXPECT_EQ(summary.cursor->updated_at, "2026-12-01T00:00:00Z");
    EXPECT_FALSE(ok(wants_bulk_import(store, kShop), "wants"));
    // The file's host never sees the token.
    with_bulk([](FakeBulk& bulk) {
        ASSERT_EQ(bulk.file_requests().size(), 1u);
        EXPECT_EQ(bulk.file_requests()[0].shopify_token, "");
        EXPECT_EQ(bulk.file_requests()[0].authorization, "");
    });
    // A paced pass after it finds nothing to write.
    auto shopify = client();
    SyncOptions paced_options;
    paced_options.shop = kShop;
    const auto next = done(sync_orders(store, *shopify, paced_options), "paced pass");
    EXPECT_EQ(next.edits_queued, 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, BulkLayoutTest,
                         ::testing::Values(LayoutCase{"adjacent_one_page", false, 250},
                                           LayoutCase{"adjacent_small_pages", false, 7},
                                           LayoutCase{"interleaved_small_pages", true, 7},
                                           LayoutCase{"interleaved_single_orders", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each end of an operation, as a script of the polls of the operations
// started in turn.
struct EndCase {
    const char* name;
    std::vector<std::vector<FakeBulkStep>> scripts;
    bool refuse = false;
    // Expected: an error whose message holds this, or else the outcome.
    const char* error = nullptr;
    BulkOutcome outcome = BulkOutcome::imported;
    int operations = 1;
    bool cards_written = true;
};

class BulkEndTest : public BulkImportTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(BulkEndTest, HandlesTheEnd) {
    const EndCase& end = GetParam();
    fake->put_orders(shop_orders(20));
    with_bulk([&](FakeBulk& bulk) {
        for (const auto& script : end.scripts)
            bulk.scripts.push_back(script);
        if (end.refuse)
            bulk.refuse_next =
                "A bulk query operation for this app and shop is already in progress: "
                "gid://shopify/BulkOperation/99.";
    });
    const auto result = import(import_options());
    if (end.error != nullptr) {
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message.find(end.error), std::string::npos)
            << result.error().message;
        EXPECT_EQ(result.error().message.find("shpat_"), std::string::npos);
    } else {
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->outcome, end.outcome);
    }
    EXPECT_EQ(started(), end.operations);
    const auto cards = ok(store.read_all_cards(), "cards").size();
    EXPECT_EQ(cards, end.cards_written ? 20u : 0u);
}

const FakeBulkStep kFailedInternal = step("FAILED", "INTERNAL_SERVER_ERROR");

INSTANTIATE_TEST_SUITE_P(
    Ends, BulkEndTest,
    ::testing::Values(EndCase{"completed_after_running",
                              {{step("RUNNING"), step("RUNNING"), step("COMPLETED")}}},
                      EndCase{"access_denied_names_the_scopes",
                              {{step("FAILED", "ACCESS_DENIED")}},
                              false,
                              "read_orders",
                              BulkOutcome::imported,
                              1,
                              false},
                      EndCase{"internal_error_retried_once",
                              {{kFailedInternal}, {step("COMPLETED")}},
                              false,
                              nullptr,
                              BulkOutcome::imported,
                              2},
                      EndCase{"internal_error_twice_falls_back",
                              {{kFailedInternal}, {kFailedInternal}},
                              false,
                              nullptr,
                              BulkOutcome::fall_back,
                              2,
                              false},
                      // Its partial data is left: the halves read every order.
                      EndCase{"timeout_splits_the_shop_in_two_halves",
                              {{step("FAILED", "TIMEOUT", true)}},
                              false,
                              nullptr,
                              BulkOutcome::imported,
                              3},
                      EndCase{"other_failure_with_partial_data_falls_back_after_writing_it",
                              {{step("FAILED", "INTERNAL_SERVER_ERROR", true)},
                               {step("FAILED", "INTERNAL_SERVER_ERROR", true)}},
                              false,
                              nullptr,
                              BulkOutcome::fall_back,
                              2},
                      EndCase{"canceled_says_so",
                              {{step("RUNNING"), step("CANCELED")}},
                              false,
                              "canceled",
                              BulkOutcome::imported,
                              1,
                              false},
                      EndCase{"expired_starts_again",
                              {{step("EXPIRED")}, {step("COMPLETED")}},
                              false,
                              nullptr,
                              BulkOutcome::imported,
                              2},
                      EndCase{"another_operation_running_is_named",
                              {},
                              true,
                              "BulkOperation/99",
                              BulkOutcome::imported,
                              0,
                              false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BulkImportTest, CompletedWithoutAFileIsAShopWithoutOrders) {
    const auto summary = done(import(import_options()), "import");
    EXPECT_EQ(summary.orders_read, 0);
    ASSERT_TRUE(summary.cursor);
    with_bulk([](FakeBulk& bulk) { EXPECT_TRUE(bulk.file_requests().empty()); });
    EXPECT_FALSE(ok(wants_bulk_import(store, kShop), "wants"));
}

// Stopped while waiting (the wait limit, a failed poll) or mid-file (a kill
// after some pages): the next run takes up the same operation, from the
// page after the last committed one, and every order is one card.
TEST_F(BulkImportTest, AnImportStoppedAnywhereResumesTheSameOperation) {
    fake->put_orders(shop_orders(60));
    with_bulk([](FakeBulk& bulk) {
        bulk.interleaved = true;
        bulk.scripts.push_back(
            {step("RUNNING"), step("RUNNING"), step("RUNNING"), step("COMPLETED")});
    });
    EXPECT_TRUE(ok(wants_bulk_import(store, kShop), "wants"));

    auto options = import_options();
    options.wait_limit = std::chrono::milliseconds(1'500);
    const auto waited = import(options);
    ASSERT_FALSE(waited);
    EXPECT_NE(waited.error().message.find("still RUNNING"), std::string::npos);
    EXPECT_TRUE(ok(wants_bulk_import(store, kShop), "wants"));

    fake->push_fault(harbrook::testing::ShopifyFault::bad_gateway_html);
    ASSERT_FALSE(import(import_options()));

    // Stopped once two pages are committed.
    std::atomic<bool> abort{false};
    options = import_options();
    options.abort = &abort;
    const auto stopped = import(options, [&](const BulkProgress& progress) {
        if (progress.orders_written >= 14)
            abort = true;
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, SyncErrorKind::aborted);
    const auto written = ok(store.read_all_cards(), "cards").size();
    EXPECT_GE(written, 14u);
    EXPECT_LT(written, 60u);
    const auto position = integer(store, "SELECT file_position FROM shopify_bulk_import");
    EXPECT_GT(position, 0);

    const auto summary = done(import(import_options()), "resumed import");
    EXPECT_TRUE(summary.resumed);
    EXPECT_EQ(summary.operations_started, 0);
    EXPECT_EQ(started(), 1);
    expect_as_paced();
}

// A shop too large for one operation: each operation over more than 12
// orders times out, so the shop is halved by createdAt until every range
// fits, one operation after another. Stopped in the middle of a range's
// file, the next run resumes that range's operation and runs only the
// ranges left; the ranges cover the shop once, and the paced sync takes
// over from the first operation's start.
TEST_F(BulkImportTest, ATimedOutOperationIsSplitByCreatedAtUntilEachRangeFits) {
    fake->put_orders(shop_orders(60));
    with_bulk([](FakeBulk& bulk) { bulk.timeout_over = 12; });

    std::atomic<bool> abort{false};
    auto options = import_options();
    options.abort = &abort;
    const auto stopped = import(options, [&](const BulkProgress& progress) {
        if (progress.orders_written >= 20)
            abort = true;
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, SyncErrorKind::aborted);
    const int before_resume = started();

    const auto summary = done(import(import_options()), "resumed import");
    EXPECT_TRUE(summary.resumed);
    EXPECT_EQ(summary.outcome, BulkOutcome::imported);
    std::vector<std::pair<std::string, std::string>> ranges;
    with_bulk([&](FakeBulk& bulk) { ranges = bulk.ranges(); });
    ASSERT_EQ(static_cast<int>(ranges.size()), before_resume + summary.operations_started);
    // The whole shop first, then its halves: every range that completed
    // ends where the next begins, the last one open.
    EXPECT_EQ(ranges.front(), std::pair(std::string(), std::string()));
    std::vector<std::pair<std::string, std::string>> completed;
    for (const auto& range : ranges) {
        const auto inside = std::ranges::count_if(shop_orders(60), [&](const Order& order) {
            const std::string created = order.created_at.value_or("");
            return (range.first.empty() || created >= range.first) &&
                   (range.second.empty() || created < range.second);
        });
        if (inside <= 12)
            completed.push_back(range);
    }
    ASSERT_GE(completed.size(), 5u);
    for (std::size_t i = 1; i < completed.size(); ++i)
        EXPECT_EQ(completed[i - 1].second, completed[i].first) << i;
    EXPECT_TRUE(completed.back().second.empty());
    ASSERT_TRUE(summary.cursor);
    EXPECT_EQ(summary.cursor->updated_at, "2026-12-01T00:00:00Z");
    EXPECT_FALSE(ok(wants_bulk_import(store, kShop), "wants"));
    expect_as_paced();
}

// The reader alone: a page ends only where an order begins, so its position
// is where a resumed import starts; a child whose order is already out is
// named for a follow-up.
TEST(BulkFileReaderTest, PagesEndWhereAnOrderBegins) {
    const std::string file =
        "{\"id\":\"gid://shopify/Order/"
        "1\",\"legacyResourceId\":\"1\",\"updatedAt\":\"2026-01-01T00:00:00Z\"}\n"
        "{\"id\":\"gid://shopify/LineItem/"
        "11\",\"title\":\"A\",\"quantity\":1,\"__parentId\":\"gid://shopify/Order/1\"}\n"
        "{\"id\":\"gid://shopify/Order/"
        "2\",\"legacyResourceId\":\"2\",\"updatedAt\":\"2026-01-01T00:00:00Z\"}\n"
        "{\"id\":\"gid://shopify/LineItem/"
        "12\",\"title\":\"B\",\"quantity\":1,\"__parentId\":\"gid://shopify/Order/1\"}\n"
        "{\"id\":\"gid://shopify/Return/13\",\"status\":\"OPEN\",\"__parentId\":\"gid://shopify/"
        "Order/2\"}";
    std::vector<BulkPage> pages;
    BulkFileReader reader(0, 1, [&](BulkPage& page) -> std::expected<void, std::string> {
        pages.push_back(page);
        return {};
    });
    // Cut in pieces of three bytes: lines end anywhere in a piece.
    for (std::size_t at = 0; at < file.size(); at += 3)
        ASSERT_TRUE(reader.feed(std::string_view(file).substr(at, 3)));
    ASSERT_TRUE(reader.finish());
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].orders.size(), 1u);
    EXPECT_EQ(pages[0].orders[0].line_items.size(), 1u);
    EXPECT_EQ(pages[0].end_position,
              static_cast<std::int64_t>(file.find("{\"id\":\"gid://shopify/Order/2\"")));
    EXPECT_EQ(pages[1].end_position, static_cast<std::int64_t>(file.size()));
    // Order 1's late line item, and order 2's open return (its reverse
    // deliveries are beyond a bulk query).
    EXPECT_EQ(pages[1].follow_ups,
              (std::vector<std::string>{"gid://shopify/Order/1", "gid://shopify/Order/2"}));

    BulkFileReader refusing(0, 1, [](BulkPage&) -> std::expected<void, std::string> { return {}; });
    const auto refused = refusing.feed("{\"id\":\"gid://shopify/Order/1\"\n");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("byte 0"), std::string::npos);
}

}  // namespace
}  // namespace harbrook::sync::shopify
