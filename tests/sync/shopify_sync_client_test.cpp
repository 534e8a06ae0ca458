// The Shopify client against the fake Shopify: orders read back whole
// (nested pages included), cursor pagination and filters, pacing by the cost
// bucket on an injected clock, every scripted fault, version fall-forward,
// and the token kept out of every text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "service/db/sqlite/store.hpp"
#include "service/sync/shopify/bulk_operation.hpp"
#include "service/sync/shopify/client.hpp"
#include "service/sync/shopify/sync.hpp"
#include "testing/fake_shopify/fake_shopify.hpp"

namespace harbrook::sync::shopify {

// An order as a failing expectation shows it.
void PrintTo(const Order& order, std::ostream* out) {
    *out << fmt::format("Order{{{} {} updated {} lines {} fulfilments {} returns {}}}", order.id,
                        order.name, order.updated_at, order.line_items.size(),
                        order.fulfillments.size(), order.returns.size());
}

namespace {

using testing::FakeShopify;
using testing::FakeShopifyOptions;
using testing::sample_order;
using testing::ShopifyFault;

constexpr std::string_view kToken = "shpat_sentinel7f3a9c";

OrderQuery query_of(int page_size, std::optional<std::string> since = std::nullopt,
                    bool open_returns_only = false) {
    OrderQuery query;
    query.page_size = page_size;
    query.updated_since = std::move(since);
    query.open_returns_only = open_returns_only;
    return query;
}

std::string at(int minute, int second = 0) {
    return fmt::format("2026-03-01T10:{:02}:{:02}Z", minute, second);
}

// A clock the client's waits advance and the fake's bucket reads.
class FakeClock {
  public:
    void sleep(std::chrono::milliseconds duration) {
        micros_ += std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
        std::lock_guard lock(mutex_);
        sleeps_.push_back(duration);
    }
    double seconds() const { return static_cast<double>(micros_.load()) / 1e6; }
    std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::time_point(std::chrono::microseconds(micros_.load()));
    }
    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

  private:
    std::atomic<std::int64_t> micros_{0};
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

class ShopifyClientTest : public ::testing::Test {
  protected:
    FakeShopifyOptions fake_options() {
        FakeShopifyOptions options;
        options.token = std::string(kToken);
        options.now = [this] { return clock.seconds(); };
        options.delay = std::chrono::seconds(60);
        options.echo_token = true;
        return options;
    }

    ClientOptions client_options() {
        ClientOptions options;
        options.shop = "harbrook-test.myshopify.com";
        options.base_url = fake.base_url();
        options.token = std::string(kToken);
        options.connect_timeout = std::chrono::milliseconds(2000);
        // Long enough for an ordinary answer on a busy machine under a
        // sanitizer; the fake holds a delayed answer until its teardown.
        options.request_timeout = std::chrono::milliseconds(5000);
        options.max_retries = 2;
        options.sleep = [this](std::chrono::milliseconds d) { clock.sleep(d); };
        options.now = [this] { return clock.now(); };
        return options;
    }

    std::unique_ptr<ShopifyClient> client(ClientOptions options) {
        auto made = make_shopify_client(std::move(options));
        EXPECT_TRUE(made) << to_string(made.error());
        return made ? std::move(*made) : nullptr;
    }
    std::unique_ptr<ShopifyClient> client() { return client(client_options()); }

    // Every order the query gives, page after page.
    std::vector<Order> read_all(ShopifyClient& shopify, OrderQuery query, int* pages = nullptr) {
        std::vector<Order> out;
        for (int page = 0; page < 1000; ++page) {
            auto answer = shopify.orders(query);
            EXPECT_TRUE(answer) << to_string(answer.error());
            if (!answer)
                break;
            out.insert(out.end(), answer->orders.begin(), answer->orders.end());
            if (pages)
                ++*pages;
            if (!answer->has_next_page)
                break;
            query.after = answer->end_cursor;
        }
        return out;
    }

    FakeClock clock;
    FakeShopify fake{fake_options()};
};

// ---- Mapping ------------------------------------------------------------------

struct MappingCase {
    const char* name;
    Order order;
};

Order with(Order order, const std::function<void(Order&)>& change) {
    change(order);
    return order;
}

std::vector<MappingCase> mapping_cases() {
    return {
        {"plain", sample_order(1, at(0), 2, 1)},
        {"guest_without_customer_email_or_address", with(sample_order(2, at(0)),
                                                         [](Order& o) {
                                                             o.customer.reset();
                                                             o.email.reset();
                                                             o.shipping_name.reset();
                                                         })},
        {"deleted_product", with(sample_order(3, at(0), 2, 1),
                                 [](Order& o) {
                                     o.line_items[1].product.reset();
                                     o.fulfillments[0].product_ids.pop_back();
                                 })},
        {"product_without_url_or_image", with(sample_order(4, at(0)),
                                              [](Order& o) {
                                                  o.line_items[0].product->online_store_url.reset();
                                                  o.line_items[0].product->image_url.reset();
                                              })},
        {"cancelled_order_and_fulfilment", with(sample_order(5, at(0), 1, 2),
                                                [](Order& o) {
                                                    o.cancelled_at = at(0);
                                                    o.fulfillments[0].status = "CANCELLED";
                                                    o.fulfillments[0].display_status.reset();
                                                    o.fulfillments[1].display_status = "DELIVERED";
                                                    o.fulfillments[1].delivered_at = at(0);
                                                })},
        {"returns_requested_and_underway",
         with(sample_order(6, at(0), 1, 1),
              [](Order& o) {
                  o.returns = {{"REQUESTED", false}, {"OPEN", true}};
              })},
        // Past every nested first page: line items, fulfilments, their line
        // items and returns all need follow-up queries.
        {"more_than_one_page_of_everything",
         with(sample_order(7, at(0), 230, 4),
              [](Order& o) {
                  o.returns = {{"CLOSED", true}, {"OPEN", false}, {"REQUESTED", true}};
              })},
    };
}

TEST_F(ShopifyClientTest, OrdersReadBackAsStoredIncludingNestedPages) {
    ASSERT_TRUE(fake.running());
    auto shopify = client();
    for (const auto& [name, order] : mapping_cases()) {
        SCOPED_TRACE(name);
        fake.put_order(order);
        auto page = shopify->orders(OrderQuery{});
        ASSERT_TRUE(page) << to_string(page.error());
        ASSERT_EQ(page->orders.size(), 1U);
        EXPECT_EQ(page->orders[0], order);
        fake.remove_order(order.id);
    }
    // The large order needed follow-ups: its 230 line items in pages of 3
    // then 100, its 4 fulfilments (its fulfillmentsCount) in one more query,
    // then the 230 line items of each in pages of 3 then 100: 12 calls of
    // 303 points, three to a request; its 3 returns in pages of 1 then 50.
    // The one with two returns needed one query; the one with two
    // fulfilments none, its count saying it had them all.
    const auto requests = fake.requests();
    const auto count = [&](std::string_view operation) {
        return std::ranges::count(requests, operation, &testing::FakeShopifyRequest::operation);
    };
    EXPECT_EQ(count("OrderLineItems"), 3);
    EXPECT_EQ(count("OrderFulfillments"), 1);
    EXPECT_EQ(count("FulfillmentLineItems"), 4 * 3 / 3);
    EXPECT_EQ(count("OrderReturns"), 1 + 1);
}

// ---- Pagination and filters ---------------------------------------------------

TEST_F(ShopifyClientTest, PagesFollowUpdatedAtThenIdWithTiesAndFilters) {
    std::vector<Order> orders;
    for (int i = 0; i < 23; ++i) {
        // Eight orders share one updatedAt: a page boundary falls among them.
        orders.push_back(sample_order(i, i >= 5 && i < 13 ? at(5) : at(i)));
    }
    orders[20].returns = {{"REQUESTED", false}};
    orders[3].returns = {{"OPEN", true}};
    orders[4].returns = {{"CLOSED", false}};
    fake.put_orders(orders);
    auto shopify = client();

    int pages = 0;
    const auto all = read_all(*shopify, query_of(5), &pages);
    EXPECT_EQ(pages, 5);
    EXPECT_EQ(all, fake.orders());  // each once, sorted by (updatedAt, numeric id)

    const auto since = read_all(*shopify, query_of(4, at(5)));
    EXPECT_EQ(since.size(), 18U);
    EXPECT_TRUE(std::ranges::all_of(since, [](const Order& o) { return o.updated_at >= at(5); }));

    const auto returns = read_all(*shopify, query_of(50, std::nullopt, true));
    ASSERT_EQ(returns.size(), 2U);
    EXPECT_EQ(returns[0].id, orders[3].id);
    EXPECT_EQ(returns[1].id, orders[20].id);

    // A time that is not RFC 3339 never reaches the search text.
    auto bad = shopify->orders(query_of(50, "2026-01-01' OR id:>0"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ShopifyErrorKind::invalid_options);
}

TEST_F(ShopifyClientTest, PageSizeKeepsTheRequestedCostUnderTheSingleQueryMaximum) {
    for (int i = 0; i < 300; ++i)
        fake.put_order(sample_order(i, at(i / 60, i % 60)));
    auto shopify = client();
    auto page = shopify->orders(query_of(250));
    ASSERT_TRUE(page) << to_string(page.error());
    EXPECT_EQ(page->page_size, max_orders_per_query());
    EXPECT_EQ(static_cast<int>(page->orders.size()), max_orders_per_query());
    // The fake reads the cost from the query text; the client's own figure
    // agrees with it, and one more order would pass the maximum.
    const double requested = fake.requests().back().requested_cost;
    EXPECT_EQ(requested, 2 + max_orders_per_query() * order_query_cost_per_order());
    EXPECT_EQ(page->bucket.requested_query_cost, requested);
    EXPECT_LE(requested, 1000);
    EXPECT_GT(requested + order_query_cost_per_order(), 1000);
}

TEST_F(ShopifyClientTest, AnOrderChangedBetweenPagesIsSeenAgainInItsNewState) {
    for (int i = 0; i < 10; ++i)
        fake.put_order(sample_order(i, at(i)));
    const std::string moved = sample_order(1, at(1)).id;
    // By value: the fake's server thread runs the hook, and the test's
    // locals end without any ordering against that thread.
    fake.after_next_page([moved, changed_at = at(30)](std::vector<Order>& orders) {
        auto found = std::ranges::find(orders, moved, &Order::id);
        found->updated_at = changed_at;
        found->name = "#changed";
    });
    auto shopify = client();
    const auto all = read_all(*shopify, query_of(4));
    ASSERT_EQ(all.size(), 11U);
    EXPECT_EQ(all[1].id, moved);
    EXPECT_EQ(all.back().id, moved);
    EXPECT_EQ(all.back().name, "#changed");
}

TEST_F(ShopifyClientTest, APassAsksForBothQueriesFirstPagesInOneRequest) {
    // Orders ten minutes apart, so that the lookback re-reads one; every
    // tenth has a return in progress. Both queries take several pages of
    // two at first; the idle pass asks for pages that hold them.
    std::vector<Order> orders;
    for (int i = 0; i < 30; ++i) {
        orders.push_back(
            sample_order(i, fmt::format("2026-03-01T{:02}:{:02}:00Z", i / 6, i % 6 * 10)));
        if (i % 10 == 0)
            orders.back().returns = {{"OPEN", false}};
    }
    fake.put_orders(orders);
    auto store = db::sqlite::open_app_in_memory();
    ASSERT_TRUE(store);
    auto shopify = client();
    SyncOptions options;
    options.shop = "harbrook-test.myshopify.com";
    options.page_size = 2;
    auto first = sync_orders(*store, *shopify, options);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->orders_read, 30 + 3);
    EXPECT_EQ(first->cards_created, 30);
    ASSERT_TRUE(first->cursor);
    EXPECT_EQ(first->cursor->order_id, orders.back().id);  // the open returns never move it
    const auto together = fake.requests().front();
    EXPECT_LE(together.requested_cost, 1000);
    EXPECT_NE(together.body.find("page1: orders("), std::string::npos);

    fake.clear_requests();
    options.page_size = 50;
    auto idle = sync_orders(*store, *shopify, options);
    ASSERT_TRUE(idle) << idle.error().message;
    EXPECT_EQ(idle->requests, 1);
    EXPECT_EQ(fake.requests().size(), 1U);
    EXPECT_EQ(idle->orders_read, 1 + 3);
    EXPECT_EQ(idle->edits_queued, 0);
    EXPECT_EQ(idle->cursor->order_id, orders.back().id);
}

TEST_F(ShopifyClientTest, DeepPaginationPastTheLimitIsAQueryError) {
    FakeShopifyOptions options = fake_options();
    options.max_paginated_objects = 10;
    FakeShopify limited(options);
    for (int i = 0; i < 20; ++i)
        limited.put_order(sample_order(i, at(i)));
    ClientOptions shallow = client_options();
    shallow.base_url = limited.base_url();
    auto shopify = client(shallow);
    OrderQuery query = query_of(4);
    for (int page = 0; page < 2; ++page) {  // objects 1 to 8
        auto answer = shopify->orders(query);
        ASSERT_TRUE(answer) << to_string(answer.error());
        query.after = answer->end_cursor;
    }
    auto past = shopify->orders(query);  // would reach object 12
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind, ShopifyErrorKind::graphql);
    EXPECT_NE(past.error().message.find("Pagination beyond 10 objects"), std::string::npos)
        << past.error().message;
}

// ---- The cost bucket -----------------------------------------------------------

TEST_F(ShopifyClientTest, PacingKeepsThrottlingRareWithoutWaitingLongerThanTheBucketNeeds) {
    std::vector<Order> orders;
    for (int i = 0; i < 2000; ++i)
        orders.push_back(sample_order(i, at(i / 60 % 60, i % 60)));
    fake.put_orders(orders);
    auto shopify = client();
    OrderQuery query = query_of(250);
    int requests = 0;
    int throttled = 0;
    double spent = 0;
    for (;;) {
        auto page = shopify->orders(query);
        ASSERT_TRUE(page) << to_string(page.error());
        requests += page->requests;
        throttled += page->throttled_answers;
        spent += page->bucket.actual_query_cost;
        if (!page->has_next_page)
            break;
        query.after = page->end_cursor;
    }
    ASSERT_GE(requests, 100);
    EXPECT_LE(throttled * 100, requests);
    // The bucket restores 50 points a second: once its first 1,000 are
    // spent, the pace is what the answers actually cost. Each wait may add
    // its margin and a rounding millisecond.
    EXPECT_LE(clock.seconds(), spent / 50 + requests * 0.025);
    EXPECT_GE(clock.seconds(), (spent - 1000) / 50);
}

// A shop shaped like the team's: 2,000 orders a minute apart, one in three
// sent in two fulfilments, 64 with a return in progress, 200 sharing one
// updatedAt from a bulk edit. A pass right after the first lists the
// lookback and the open returns by stamp in one request and reads nothing
// in full; one after ten orders changed reads just those in full, in one
// request.
TEST_F(ShopifyClientTest, AnIdlePassCostsOneLightRequestAndChangedOrdersOneMore) {
    const auto minute = [](int m) {
        return fmt::format("2026-03-{:02}T{:02}:{:02}:00Z", 1 + m / 1440, m / 60 % 24, m % 60);
    };
    std::vector<Order> orders;
    for (int i = 0; i < 2000; ++i)
        orders.push_back(
            sample_order(i, minute(i < 200 ? 30 : 60 + i), 1 + i % 2, 1 + (i % 3 == 0)));
    for (int k = 0; k < 64; ++k)
        orders[7 + k * 31].returns = {{k % 2 ? "OPEN" : "REQUESTED", k % 4 == 1}};
    fake.put_orders(orders);
    auto store = db::sqlite::open_app_in_memory();
    ASSERT_TRUE(store);
    auto shopify = client();
    SyncOptions options;
    options.shop = "harbrook-test.myshopify.com";
    auto first = sync_orders(*store, *shopify, options);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(first->cards_created, 2000);

    const auto requested = [&] {
        double points = 0;
        for (const auto& request : fake.requests())
            points += request.requested_cost;
        return points;
    };
    fake.clear_requests();
    auto idle = sync_orders(*store, *shopify, options);
    ASSERT_TRUE(idle) << idle.error().message;
    EXPECT_EQ(idle->requests, 1);
    EXPECT_EQ(fake.requests().size(), 1U);
    const double idle_points = requested();
    EXPECT_LT(idle_points, 300);
    EXPECT_EQ(idle->edits_queued, 0);

    // Ten orders change, one of them only in its return, which does not
    // move its updatedAt: the two first pages' changed orders are read in
    // full together, in one request.
    for (int k = 0; k < 9; ++k) {
        Order& changed = orders[1990 - k * 150];
        changed.updated_at = minute(2100);
        changed.email = fmt::format("changed{}@example.com", k);
    }
    orders[7].returns = {{"OPEN", true}};
    fake.put_orders(orders);
    fake.clear_requests();
    auto busy = sync_orders(*store, *shopify, options);
    ASSERT_TRUE(busy) << busy.error().message;
    EXPECT_EQ(busy->cards_changed, 10);
    EXPECT_EQ(busy->requests, 2);
    EXPECT_EQ(
        std::ranges::count(fake.requests(), "OrdersById", &testing::FakeShopifyRequest::operation),
        1);
    EXPECT_EQ(requested(), idle_points + 10 * order_query_cost_per_order());
    const auto card =
        store->call(&db::sqlite::Records::find_card_by_shopify_order_id, orders[7].legacy_id);
    ASSERT_TRUE(card && *card);
    EXPECT_EQ((*card)->shipment_status, "Return Underway");
}

TEST_F(ShopifyClientTest, TheBucketAdmitsOnTheRequestedCostAndChargesTheActual) {
    // Three orders of one line item on a page asking for ten: the answer
    // holds 2 for the connection and, per order, 1 for itself, 1 each for
    // its customer, shipping address (null or not) and fulfilment count,
    // 2 + 3 for its line item (with product and image), 2 for its empty
    // fulfilments and 2 for its empty returns.
    for (int i = 0; i < 3; ++i)
        fake.put_order(sample_order(i, at(i)));
    auto nobody = sample_order(3, at(3));
    nobody.customer.reset();
    nobody.shipping_name.reset();
    fake.put_order(nobody);
    auto shopify = client();
    auto page = shopify->orders(query_of(10));
    ASSERT_TRUE(page) << to_string(page.error());
    const auto answered = fake.requests().back();
    EXPECT_EQ(answered.requested_cost, 2 + 10 * order_query_cost_per_order());
    EXPECT_EQ(answered.actual_cost, 2 + 4 * 13);
    EXPECT_EQ(page->bucket.requested_query_cost, answered.requested_cost);
    EXPECT_EQ(page->bucket.actual_query_cost, answered.actual_cost);
    EXPECT_EQ(page->bucket.currently_available, 1000 - answered.actual_cost);
}

TEST_F(ShopifyClientTest, ThrottledAnswersWaitTheirTimeAndAreNeverRetries) {
    for (int i = 0; i < 30; ++i)
        fake.put_order(sample_order(i, at(i)));
    ClientOptions options = client_options();
    options.max_retries = 0;
    auto shopify = client(options);
    ASSERT_TRUE(shopify->orders(query_of(5)));

    // Another app empties the bucket: the client's estimate is stale, the
    // answer is THROTTLED and says how much is left.
    fake.spend(1000);
    auto page = shopify->orders(query_of(5));
    ASSERT_TRUE(page) << to_string(page.error());
    EXPECT_EQ(page->requests, 2);
    EXPECT_EQ(page->throttled_answers, 1);
    const auto requests = fake.requests();
    const auto& refused = requests[requests.size() - 2];
    ASSERT_TRUE(refused.throttled);
    const double wait_s = (refused.requested_cost - refused.available) / 50;
    const auto waited = clock.sleeps().back();
    EXPECT_GE(waited.count(), wait_s * 1000);
    EXPECT_LE(waited.count(), wait_s * 1000 + 30);

    // A 429 waits its Retry-After.
    fake.push_fault(ShopifyFault::too_many);
    page = shopify->orders(query_of(5));
    ASSERT_TRUE(page) << to_string(page.error());
    EXPECT_EQ(page->throttled_answers, 1);
    EXPECT_GE(clock.sleeps().back(), std::chrono::milliseconds(2000));
    EXPECT_LE(clock.sleeps().back(), std::chrono::milliseconds(2030));
}

// ---- Faults -------------------------------------------------------------------

struct FaultCase {
    const char* name;
    ShopifyFault fault;
    int times;                                // pushed in a row; the client allows 2 retries
    std::optional<ShopifyErrorKind> failure;  // absent: the call succeeds
    int requests;
};

TEST_F(ShopifyClientTest, FaultsAreRetriedBoundedOrStopAtOnce) {
    const FaultCase cases[] = {
        {"bad_gateway_retried", ShopifyFault::bad_gateway_html, 2, std::nullopt, 3},
        {"bad_gateway_spent", ShopifyFault::bad_gateway_html, 3, ShopifyErrorKind::server, 3},
        {"cut_body_retried", ShopifyFault::cut_body, 2, std::nullopt, 3},
        {"cut_body_spent", ShopifyFault::cut_body, 3, ShopifyErrorKind::transport, 3},
        {"delay_past_the_time_limit_retried", ShopifyFault::delay, 1, std::nullopt, 2},
        {"unauthorized", ShopifyFault::unauthorized, 1, ShopifyErrorKind::unauthorized, 1},
        {"forbidden", ShopifyFault::forbidden, 1, ShopifyErrorKind::forbidden, 1},
    };
    fake.put_order(sample_order(1, at(1)));
    ClientOptions options = client_options();
    // Generous for an ordinary answer, short of the fake's held one.
    options.request_timeout = std::chrono::milliseconds(3000);
    auto shopify = client(options);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.times; ++i)
            fake.push_fault(c.fault);
        fake.clear_requests();
        const auto slept = clock.sleeps().size();
        auto page = shopify->orders(OrderQuery{});
        EXPECT_EQ(static_cast<int>(fake.requests().size()), c.requests);
        if (!c.failure) {
            ASSERT_TRUE(page) << to_string(page.error());
            EXPECT_EQ(page->requests, c.requests);
            EXPECT_EQ(page->orders.size(), 1U);
            // One back-off per retry, each at least a second.
            const auto sleeps = clock.sleeps();
            ASSERT_EQ(sleeps.size() - slept, static_cast<std::size_t>(c.requests - 1));
            for (auto i = slept; i < sleeps.size(); ++i)
                EXPECT_GE(sleeps[i], std::chrono::seconds(1));
        } else {
            ASSERT_FALSE(page);
            EXPECT_EQ(page.error().kind, *c.failure) << to_string(page.error());
            EXPECT_EQ(to_string(page.error()).find(kToken), std::string::npos);
        }
    }
}

TEST_F(ShopifyClientTest, AMixOfFaultsStillReadsEveryOrderOnce) {
    for (int i = 0; i < 200; ++i)
        fake.put_order(sample_order(i, at(i / 60, i % 60), 1, 1));
    fake.set_random_faults(0.1, 22);
    ClientOptions options = client_options();
    options.max_retries = 4;
    auto shopify = client(options);
    const auto all = read_all(*shopify, query_of(5));
    EXPECT_EQ(all, fake.orders());
    const auto requests = fake.requests();
    EXPECT_GT(std::ranges::count_if(requests, [](const auto& r) { return r.status != 200; }), 3);
}

TEST_F(ShopifyClientTest, AnAbortStopsBeforeTheNextRequest) {
    std::atomic<bool> abort{false};
    ClientOptions options = client_options();
    options.abort = &abort;
    auto shopify = client(options);
    ASSERT_TRUE(shopify->orders(OrderQuery{}));
    abort = true;
    fake.clear_requests();
    auto page = shopify->orders(OrderQuery{});
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind, ShopifyErrorKind::aborted);
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ShopifyClientTest, ARetiredVersionIsAnsweredByANewerOne) {
    auto current = client();
    ASSERT_TRUE(current->orders(OrderQuery{}));
    EXPECT_EQ(current->answered_api_version(), std::nullopt);

    ClientOptions old = client_options();
    old.api_version = "2024-04";
    auto retired = client(old);
    ASSERT_TRUE(retired->orders(OrderQuery{}));
    EXPECT_EQ(retired->answered_api_version(), "2025-10");

    ClientOptions future = client_options();
    future.api_version = "2099-01";
    auto unknown = client(future);
    auto page = unknown->orders(OrderQuery{});
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind, ShopifyErrorKind::not_found);
}

// ---- Options and the token ----------------------------------------------------

// The bulk operation's two documents through the client (the contract
// suite holds them to the schema): started, refused while another runs,
// read by its id as Shopify reports it, and an unknown id.
TEST_F(ShopifyClientTest, ABulkOperationIsStartedAndReadByItsId) {
    fake.put_order(testing::sample_order(1, "2026-03-01T10:00:00Z", 2, 1));
    fake.with_bulk([](testing::FakeBulk& bulk) {
        bulk.scripts.push_back({testing::FakeBulkStep{"RUNNING", std::nullopt, false},
                                testing::FakeBulkStep{"COMPLETED", std::nullopt, false}});
        bulk.refuse_next = "A bulk query operation for this app and shop is already in progress";
    });
    auto shopify = client();
    const auto refused = start_bulk_operation(*shopify, bulk_orders_query());
    ASSERT_TRUE(refused) << to_string(refused.error());
    ASSERT_TRUE(std::holds_alternative<BulkRefused>(*refused));
    EXPECT_EQ(std::get<BulkRefused>(*refused).code, "OPERATION_IN_PROGRESS");

    const auto started = start_bulk_operation(*shopify, bulk_orders_query());
    ASSERT_TRUE(started) << to_string(started.error());
    const auto& operation = std::get<BulkOperation>(*started);
    EXPECT_EQ(operation.status, BulkStatus::created);
    const auto running = read_bulk_operation(*shopify, operation.id);
    ASSERT_TRUE(running) << to_string(running.error());
    EXPECT_EQ(running->status, BulkStatus::running);
    EXPECT_FALSE(running->url);
    const auto completed = read_bulk_operation(*shopify, operation.id);
    ASSERT_TRUE(completed) << to_string(completed.error());
    EXPECT_EQ(completed->status, BulkStatus::completed);
    // The order, its 2 line items, its fulfilment's 2 line items.
    EXPECT_EQ(completed->object_count, 5);
    ASSERT_TRUE(completed->url);
    EXPECT_TRUE(completed->url->starts_with(fake.base_url()));

    const auto unknown = read_bulk_operation(*shopify, "gid://shopify/BulkOperation/1");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, ShopifyErrorKind::not_found);
}

TEST_F(ShopifyClientTest, OptionsAreCheckedBeforeAnyRequestAndNeverShowTheToken) {
    struct Case {
        const char* name;
        std::function<void(ClientOptions&)> change;
    };
    const Case cases[] = {
        {"shop_upper_case", [](ClientOptions& o) { o.shop = "Harbrook.myshopify.com"; }},
        {"shop_other_domain", [](ClientOptions& o) { o.shop = "harbrook.example.com"; }},
        {"shop_empty_name", [](ClientOptions& o) { o.shop = ".myshopify.com"; }},
        {"shop_with_path", [](ClientOptions& o) { o.shop = "a.myshopify.com/x.myshopify.com"; }},
        {"version_month_13", [](ClientOptions& o) { o.api_version = "2026-13"; }},
        {"version_word", [](ClientOptions& o) { o.api_version = "latest"; }},
        {"token_empty", [](ClientOptions& o) { o.token.clear(); }},
        {"token_with_space", [](ClientOptions& o) { o.token = std::string(kToken) + " x"; }},
        {"token_two_lines", [](ClientOptions& o) { o.token = std::string(kToken) + "\nX: y"; }},
        {"token_not_ascii", [](ClientOptions& o) { o.token = std::string(kToken) + "\xc3\xa9"; }},
        {"plain_http_elsewhere", [](ClientOptions& o) { o.base_url = "http://example.com"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientOptions options = client_options();
        c.change(options);
        auto made = make_shopify_client(options);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind, ShopifyErrorKind::invalid_options);
        EXPECT_EQ(to_string(made.error()).find(kToken), std::string::npos);
    }
    EXPECT_TRUE(fake.requests().empty());

    // A wrong token is refused by the fake, which quotes it back.
    ClientOptions wrong = client_options();
    wrong.token = "shpat_wrong0000";
    auto page = client(wrong)->orders(OrderQuery{});
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind, ShopifyErrorKind::unauthorized);
    EXPECT_EQ(to_string(page.error()).find("shpat_wrong0000"), std::string::npos);
    EXPECT_EQ(fake.requests().back().token, "shpat_wrong0000");
}

}  // namespace
}  // namespace harbrook::sync::shopify
