// The sync pass: orders mapped onto cards and products, written only when a
// Shopify-owned field changed, with the cursor committed page by page so
// that a failure at any page resumes exactly. Runs against a scripted shop
// (no HTTP) that pages like Shopify's orders connection, and against the
// fake Shopify for what a pass costs in requests and points.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/db/sqlite/store.hpp"
#include "service/sync/shopify/mapping.hpp"
#include "service/sync/shopify/sync.hpp"
#include "service/utc/rfc3339.hpp"
#include "testing/fake_shopify/fake_shopify.hpp"
#include "tests/db/store_fixture.hpp"

namespace harbrook::sync::shopify {

// Runs sync_orders against an in-memory SQLite store and a ScriptedShop, then reads back the
// cards, products, queued edits and cursor row. A typical test fills shop.list with order(), calls
// pass(), edits the list the way a shop would change, and passes again, so the state under test is
// what the store holds between passes. Edits in the middle of a pass go through before_call. Tests
// that expect an error call sync_orders directly, because pass() throws on failure. The mapping
// tests need no store and look at one order at a time.
void PrintTo(const SyncError& error, std::ostream* out) {
    *out << "sync error " << static_cast<int>(error.kind) << ": " << error.message;
}

namespace {

using db::sqlite::CardRow;
using db::sqlite::ProductRow;
using db::sqlite::Records;
using db::sqlite::SqliteStore;
using db::sqlite::testing_support::ok;
using db::sqlite::testing_support::run_sql;

// Minute and second are padded to two digits, so at(5) is 2026-03-01T10:05:00Z. Both must stay
// within 0 to 59, since the scripted shop parses the text back into an instant.
std::string at(int minute, int second = 0) {
    return fmt::format("2026-03-01T10:{:02}:{:02}Z", minute, second);
}

// An empty title becomes one made from the number, so product(2) is called "Product 2".
OrderProduct product(int n, std::string title = "") {
    return OrderProduct{fmt::format("gid://shopify/Product/{}", n),
                        title.empty() ? fmt::format("Product {}", n) : title,
                        fmt::format("https://shop.example/p/{}", n), std::nullopt};
}

// Everything except updated_at follows from n or is fixed, so equal arguments give equal orders.
// Order 7 has legacy id "7", name "#1007" and customer 507. Each order starts with the same single
// product, so many orders add just one product to the store.
Order order(int n, std::string updated_at) {
    Order o;
    o.id = fmt::format("gid://shopify/Order/{}", n);
    o.legacy_id = std::to_string(n);
    o.name = fmt::format("#{}", 1000 + n);
    o.updated_at = std::move(updated_at);
    o.created_at = "2026-02-01T09:00:00Z";
    o.email = fmt::format("buyer{}@example.com", n);
    o.customer = OrderCustomer{fmt::format("gid://shopify/Customer/{}", 500 + n),
                               fmt::format("Buyer {}", n)};
    o.line_items = {OrderLineItem{"Headset", 1, product(1, "Headset")}};
    return o;
}

// The display status is also the tail of the id, so two fulfilments with the same display status
// share one id. The status is SUCCESS until a test overrides it, and the creation time is the date
// expected when no tracking time applies.
OrderFulfillment fulfillment(std::string display, std::string created = "2026-02-02T00:00:00Z") {
    OrderFulfillment f;
    f.id = "gid://shopify/Fulfillment/" + display;
    f.status = "SUCCESS";
    f.display_status = std::move(display);
    f.created_at = std::move(created);
    f.product_ids = {"gid://shopify/Product/1"};
    return f;
}

// Shopify's orders connection over a list the test edits: sorted by
// (updatedAt, id), filtered by updated_at >= since, the cursor naming the
// last order served, and the depth limit enforced. `before_call` runs before
// each call (1-based) and may edit the shop or fail the call.
class ScriptedShop final : public ShopifyClient {
  public:
    // The order of this list does not matter, because each query sorts its own copy of the
    // matches.
    std::vector<Order> list;  // the shop's orders
    int depth_limit = 25'000;
    int calls = 0;
    // Returning an error makes that call fail before any order is read; returning nullopt lets it
    // go on. The number it gets counts order pages, stamp pages and reads by id in one sequence.
    std::function<std::optional<ShopifyError>(int call, ScriptedShop&)> before_call;

    // Each page is worked out from the list as it stands at that call, not from a snapshot taken
    // at the first page. An order edited between two pages therefore moves to its new place in the
    // sequence, as the test of changes during a pass needs.
    std::expected<OrderPage, ShopifyError> orders(const OrderQuery& query) override {
        ++calls;
        // The hook runs before filtering and sorting, so an edit it makes already shows in the
        // page this call returns.
        if (before_call) {
            if (auto failure = before_call(calls, *this))
                return std::unexpected(*failure);
        }
        std::vector<Order> matching;
        for (const auto& o : list) {
            // Orders stamped exactly at the given time stay in. Only the time is compared, so all
            // orders sharing that updatedAt match, whatever their ids.
            if (query.updated_since && key(o).first < instant(*query.updated_since))
                continue;
            if (query.open_returns_only && !has_open_return(o))
                continue;
            matching.push_back(o);
        }
        std::ranges::sort(matching, [](const Order& a, const Order& b) { return key(a) < key(b); });
        std::size_t from = 0;
        int depth = 0;
        if (query.after) {
            const auto [cursor_key, cursor_depth] = parse_cursor(*query.after);
            depth = cursor_depth;
            // The cursor is a position in the sort order, not an index. If page one held orders 1
            // to 3 and order 1 then moved to the end, the next page starts at order 4; resuming at
            // index 3 would start at order 5 and lose order 4.
            while (from < matching.size() && !(cursor_key < key(matching[from])))
                ++from;
        }
        OrderPage page;
        page.requests = 1;
        for (std::size_t i = from;
             i < matching.size() && page.orders.size() < static_cast<std::size_t>(query.page_size);
             ++i) {
            page.orders.push_back(matching[i]);
        }
        const auto end = from + page.orders.size();
        page.has_next_page = end < matching.size();
        // An empty page has no last order to name, so its cursor keeps the default value.
        if (!page.orders.empty()) {
            const auto& last = key(page.orders.back());
            // The cursor holds seconds, numeric id and the number of orders served so far in this
            // chain. With pages of three, the second page's cursor ends in 3 + 3 = 6. A query
            // without a cursor starts again from zero, which is what lets a restarted query get
            // past the depth limit.
            page.end_cursor = fmt::format("{}|{}|{}", last.first.seconds, last.second,
                                          depth + static_cast<int>(page.orders.size()));
        }
        // The limit counts orders actually served, so it is checked once the page is built. With a
        // limit of 10 and 9 served, a last page of one order passes (10) and a page of three fails
        // (12). The status is 200 because GraphQL errors come inside an ordinary HTTP answer.
        if (depth + static_cast<int>(page.orders.size()) > depth_limit)
            return std::unexpected(ShopifyError{ShopifyErrorKind::graphql, 200, "too deep"});
        return page;
    }
    // Built on orders(), so stamps follow the same filters, paging and depth limit, and run the
    // hook and the call count once per page.
    std::expected<StampPage, ShopifyError> stamps(const OrderQuery& query) override {
        auto page = orders(query);
        if (!page)
            return std::unexpected(std::move(page.error()));
        StampPage stamps{{}, page->has_next_page, page->end_cursor, {}, 0, page->requests, 0};
        for (const auto& o : page->orders)
            stamps.orders.push_back(harbrook::testing::order_stamp(o));
        return stamps;
    }
    // Reads count as one call however many ids are asked for. An id that is not in the list is
    // left out without an error, so the answer can be shorter than the request; what is found
    // keeps the order of the ids.
    std::expected<OrderBatch, ShopifyError> orders_by_id(
        std::span<const std::string> ids) override {
        ++calls;
        if (before_call) {
            if (auto failure = before_call(calls, *this))
                return std::unexpected(*failure);
        }
        OrderBatch batch;
        batch.requests = 1;
        for (const auto& id : ids) {
            if (auto found = std::ranges::find(list, id, &Order::id); found != list.end()) {
                batch.orders.push_back(*found);
                // Pushed together with the order, so the two lists match index for index.
                batch.stamps.push_back(harbrook::testing::order_stamp(*found));
            }
        }
        return batch;
    }
    std::optional<std::string> answered_api_version() const override { return std::nullopt; }

    // The order must be in the list. The reference points into the vector, so it holds only until
    // an order is added or removed.
    Order& find(int n) { return *std::ranges::find(list, std::to_string(n), &Order::legacy_id); }

  private:
    using Key = std::pair<utc::UtcTime, long long>;
    // The parse result is used unchecked, so every time a test puts on an order or a query must be
    // valid RFC 3339.
    static utc::UtcTime instant(const std::string& text) { return *utc::parse_rfc3339(text); }
    // The id is compared as a number: at equal times order 3 comes before order 16, while as text
    // "16" would come first.
    static Key key(const Order& o) { return {instant(o.updated_at), std::stoll(o.legacy_id)}; }
    // One return in either of these two states is enough; CLOSED and DECLINED do not count.
    static bool has_open_return(const Order& o) {
        return std::ranges::any_of(o.returns, [](const OrderReturn& r) {
            return r.status == "OPEN" || r.status == "REQUESTED";
        });
    }
    // Reverses the text that orders() writes. Only whole seconds survive the round trip, which is
    // enough because the orders here are stamped on whole seconds.
    static std::pair<Key, int> parse_cursor(const std::string& text) {
        const auto a = text.find('|');
        const auto b = text.find('|', a + 1);
        return {Key{utc::UtcTime{std::stoll(text.substr(0, a)), 0},
                    std::stoll(text.substr(a + 1, b - a - 1))},
                std::stoi(text.substr(b + 1))};
    }
};

// Three orders to a page make short lists span several pages: seven orders take 3 + 3 + 1.
SyncOptions options_for_test() {
    SyncOptions options;
    options.shop = "team.myshopify.com";
    options.page_size = 3;
    return options;
}

// A failed sync becomes an exception, which gtest reports as a failed test, so callers can use the
// summary without checking it first.
SyncSummary pass(const SqliteStore& store, ScriptedShop& shop,
                 SyncOptions options = options_for_test()) {
    auto summary = sync_orders(store, shop, options);
    if (!summary)
        throw std::runtime_error("sync failed: " + summary.error().message);
    return *summary;
}

// Cards are looked up by the legacy number, "7", not by the gid that serves as card_id. The result
// is a copy, so a test that edits it has to save it back.
CardRow card_of(const SqliteStore& store, int n) {
    auto card =
        ok(store.call(&Records::find_card_by_shopify_order_id, std::to_string(n)), "find card");
    if (!card)
        throw std::runtime_error(fmt::format("no card for order {}", n));
    return *card;
}

// What a pass can change, whole: cards, products and the queue (with ids
// and times, so a re-queued edit shows).
struct Contents {
    std::vector<CardRow> cards;
    std::vector<ProductRow> products;
    std::vector<db::sqlite::PendingEditRow> edits;
    friend bool operator==(const Contents&, const Contents&) = default;
};

// The cursor row is not part of this, so a pass that only moves the cursor still compares equal.
Contents contents(const SqliteStore& store) {
    return {ok(store.read_all_cards(), "cards"), ok(store.read_all_products(), "products"),
            ok(store.call(&Records::list_pending_edits), "edits")};
}

std::vector<std::string> queued(const SqliteStore& store) {
    std::vector<std::string> out;
    for (const auto& edit : ok(store.call(&Records::list_pending_edits), "edits"))
        out.push_back(edit.edit_type + " " + edit.entity_id);
    return out;
}

SqliteStore product_store() {
    return ok(db::sqlite::open_app_in_memory(), "open");
}

// ---- Mapping --------------------------------------------------------------

struct StatusCase {
    std::string name;
    std::function<void(Order&)> shape;
    // An empty value means the order is expected to have no status and no date.
    ShipmentState expected;
};

void PrintTo(const StatusCase& c, std::ostream* out) {
    *out << c.name;
}

class ShipmentStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ShipmentStatusTest, MapsTheOrderOntoOneStatusAndTheTimeItWasReached) {
    // The update time at(5) differs from the order's creation time and from the fulfilment times,
    // so an expected date shows which source the mapping took it from.
    Order o = order(1, at(5));
    GetParam().shape(o);
    EXPECT_EQ(shipment_state(o), GetParam().expected);
}

OrderFulfillment with_times(OrderFulfillment f, std::optional<std::string> in_transit,
                            std::optional<std::string> delivered) {
    f.in_transit_at = std::move(in_transit);
    f.delivered_at = std::move(delivered);
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, ShipmentStatusTest,
    ::testing::Values(
        StatusCase{"NoFulfilmentIsPreparingSinceTheOrderWasPlaced",
                   [](Order&) {},
                   {"Preparing", "2026-02-01T09:00:00Z"}},
        StatusCase{"InTransitDatedWhenItLeft",
                   [](Order& o) {
                       o.fulfillments = {with_times(fulfillment("IN_TRANSIT"),
                                                    "2026-02-03T00:00:00Z", std::nullopt)};
                   },
                   {"In Transit", "2026-02-03T00:00:00Z"}},
        StatusCase{"MostAdvancedWinsDatedByItsEarliestArrival",
                   [](Order& o) {
                       // The two delivered fulfilments arrived on 6 and 5 February, with the
                       // earlier one listed last. Taking the first delivered entry would give the
                       // 6th; the expected date is the 5th.
                       o.fulfillments = {
                           with_times(fulfillment("DELIVERED"), "2026-02-03T00:00:00Z",
                                      "2026-02-06T00:00:00Z"),
                           with_times(fulfillment("IN_TRANSIT"), "2026-02-03T00:00:00Z",
                                      std::nullopt),
                           with_times(fulfillment("DELIVERED"), "2026-02-03T00:00:00Z",
                                      "2026-02-05T00:00:00Z")};
                   },
                   {"Delivered", "2026-02-05T00:00:00Z"}},
        StatusCase{"DisplayValueThatIsNoTrackingStateGivesPacking",
                   [](Order& o) { o.fulfillments = {fulfillment("FULFILLED")}; },
                   {"Packing", "2026-02-02T00:00:00Z"}},
        StatusCase{"CancelledFulfilmentIsLeftOut",
                   [](Order& o) {
                       // Covers both places a cancellation can show: f has it in the status while
                       // its display status still says in transit, and g has it only in the
                       // display status, spelled with one L. With both left out, the order counts
                       // as having no fulfilment.
                       auto f = fulfillment("IN_TRANSIT");
                       f.status = "CANCELLED";
                       auto g = fulfillment("CANCELED");
                       o.fulfillments = {f, g};
                   },
                   {"Preparing", "2026-02-01T09:00:00Z"}},
        StatusCase{"CancelledOrderWithNothingSentHasNoStatus",
                   [](Order& o) { o.cancelled_at = "2026-02-01T10:00:00Z"; },
                   {}},
        StatusCase{"CancelledOrderKeepsWhatWasAlreadySent",
                   [](Order& o) {
                       // The cancellation is dated after the delivery and neither clears the
                       // status nor changes its date.
                       o.cancelled_at = "2026-02-09T00:00:00Z";
                       o.fulfillments = {with_times(fulfillment("DELIVERED"), std::nullopt,
                                                    "2026-02-07T00:00:00Z")};
                   },
                   {"Delivered", "2026-02-07T00:00:00Z"}},
        StatusCase{"ReturnRequestedIsReturnCreated",
                   [](Order& o) {
                       o.fulfillments = {fulfillment("DELIVERED")};
                       o.returns = {{"REQUESTED", false}};
                   },
                   {"Return Created", at(5)}},
        StatusCase{"ReturnWithTrackingIsReturnUnderway",
                   [](Order& o) {
                       o.fulfillments = {fulfillment("DELIVERED")};
                       // One return whose flag is set is enough, even when another open return has
                       // none. The expected date is the order's updated_at.
                       o.returns = {{"OPEN", false}, {"OPEN", true}};
                   },
                   {"Return Underway", at(5)}},
        StatusCase{"ClosedReturnFallsBackToTheFulfilments",
                   [](Order& o) {
                       o.fulfillments = {with_times(fulfillment("DELIVERED"), std::nullopt,
                                                    "2026-02-07T00:00:00Z")};
                       // The closed return has its flag set, yet it gives no return status: the
                       // flag counts only while a return is open.
                       o.returns = {{"CLOSED", true}, {"DECLINED", false}};
                   },
                   {"Delivered", "2026-02-07T00:00:00Z"}}),
    db::sqlite::testing_support::case_name<StatusCase>);

TEST(ShopifyMapping, OrderBecomesTheShopifyOwnedFieldsOfACardAndItsProducts) {
    Order o = order(7, at(5));
    o.customer.reset();
    o.shipping_name = "Ship To";
    // Quantity 2 and a second line of the same product give 2 + 1 = 3 references, but the product
    // itself appears once in mapped.products. The strap has no product, so it adds a name, no
    // reference, and the partial_data mark.
    o.line_items = {OrderLineItem{"Headset", 2, product(1, "Headset")},
                    OrderLineItem{"Old strap", 1, std::nullopt},
                    OrderLineItem{"Headset again", 1, product(1, "Headset")}};
    const auto mapped = map_order(o);
    EXPECT_EQ(mapped.card.card_id, "gid://shopify/Order/7");
    EXPECT_EQ(mapped.card.shopify_order_id, "7");
    EXPECT_EQ(mapped.card.shopify_order_name, "#1007");
    EXPECT_EQ(mapped.card.shopify_customer_id, std::nullopt);
    EXPECT_TRUE(mapped.card.is_unassigned);
    EXPECT_EQ(mapped.card.unassigned_customer_name, "Ship To");
    EXPECT_EQ(mapped.card.recipient_name, "Ship To");
    EXPECT_TRUE(mapped.card.partial_data);  // the strap's product was deleted
    EXPECT_EQ(mapped.card.product_names,
              (std::vector<std::string>{"Headset", "Old strap", "Headset again"}));
    const std::string p1 = R"({"product_id":"gid://shopify/Product/1","serial_id":null})";
    EXPECT_EQ(mapped.card.product_refs_json, "[" + p1 + "," + p1 + "," + p1 + "]");
    ASSERT_EQ(mapped.products.size(), 1u);
    EXPECT_EQ(mapped.products[0].name, "Headset");
    EXPECT_EQ(mapped.products[0].shopify_product_url, "https://shop.example/p/1");
    EXPECT_EQ(mapped.card.last_updated_at, utc::parse_rfc3339(at(5))->seconds);
}

// ---- Change detection and ownership ----------------------------------------

TEST(ShopifySyncPass, WritesAndQueuesOnlyWhatShopifyChanged) {
    const SqliteStore store = product_store();
    ScriptedShop shop;
    for (int n = 1; n <= 4; ++n)
        shop.list.push_back(order(n, at(n)));
    const auto first = pass(store, shop);
    EXPECT_EQ(first.cards_created, 4);
    EXPECT_EQ(first.products_changed, 1);
    // Four cards and the one product they share: 4 + 1 = 5.
    EXPECT_EQ(first.edits_queued, 5);

    const Contents before = contents(store);
    const auto second = pass(store, shop);
    EXPECT_EQ(second.edits_queued, 0);
    EXPECT_EQ(second.cards_unchanged, 4);
    EXPECT_EQ(contents(store), before);

    // An edit on Shopify's side that touches nothing the card shows moves
    // updatedAt alone: still nothing written.
    shop.find(2).updated_at = at(20);
    pass(store, shop);
    EXPECT_EQ(contents(store), before);

    // One owned field: one card written, one edit queued.
    shop.find(3).email = "new@example.com";
    shop.find(3).updated_at = at(21);
    // The first pass left its edits in the queue. Without clearing them, the check below could not
    // tell what the third pass added.
    ok(store.with_connection(
           [](db::sqlite::Connection& c) { return c.batch("DELETE FROM pending_edits"); }),
       "empty the queue");
    const auto third = pass(store, shop);
    EXPECT_EQ(third.cards_changed, 1);
    EXPECT_EQ(queued(store), std::vector<std::string>{"SaveCard gid://shopify/Order/3"});
    EXPECT_EQ(card_of(store, 3).email, "new@example.com");

    // A renamed product: one product edit, however many cards carry it.
    for (auto& o : shop.list) {
        o.line_items[0].product->title = "Headset II";
        o.updated_at = at(22);
    }
    const auto fourth = pass(store, shop);
    EXPECT_EQ(fourth.products_changed, 1);
    EXPECT_EQ(fourth.cards_changed, 0);
}

TEST(ShopifySyncPass, DryRunReportsTheSameAndWritesNothing) {
    const SqliteStore store = product_store();
    ScriptedShop shop;
    for (int n = 1; n <= 5; ++n)
        shop.list.push_back(order(n, at(n)));
    const std::string empty = db::sqlite::testing_support::dump(store);
    auto options = options_for_test();
    options.dry_run = true;
    const auto looked = pass(store, shop, options);
    EXPECT_EQ(db::sqlite::testing_support::dump(store), empty);
    // Uses the same store on purpose: the counts can match only if the dry run left no cards
    // behind, since cards already stored would not be created again.
    const auto wrote = pass(store, shop);
    EXPECT_EQ(looked.cards_created, wrote.cards_created);
    EXPECT_EQ(looked.edits_queued, wrote.edits_queued);
}

struct OperatorField {
    std::string name;
    std::function<void(const SqliteStore&, CardRow&)> edit;  // on the stored card
    std::function<void(const CardRow&)> expect_kept;
};

TEST(ShopifySyncPass, NeverOverwritesWhatTheOperatorOwns) {
    const SqliteStore store = product_store();
    // Order 1 has customer 501 (500 + 1) and so matches R-MATCH. Order 2 has customer 502, which
    // matches no recipient, so its card starts unassigned and leaves room for the operator's
    // choice.
    run_sql(store,
            "INSERT INTO recipients (recipient_id, shopify_customer_id) VALUES "
            "('R-MATCH', '501'), ('R-CHOSEN', NULL)");
    ScriptedShop shop;
    shop.list = {order(1, at(1)), order(2, at(2))};
    // Quantity 2 gives the card two references to one product, so a serial can sit on one of them
    // while the other stays null.
    shop.list[1].line_items[0].quantity = 2;
    pass(store, shop);
    ASSERT_EQ(card_of(store, 1).recipient_id, "R-MATCH");  // linked by customer id
    ASSERT_TRUE(card_of(store, 2).is_unassigned);

    const std::vector<OperatorField> fields = {
        {"recipient chosen by the operator",
         [](const SqliteStore&, CardRow& card) { card.recipient_id = "R-CHOSEN"; },
         [](const CardRow& card) {
             EXPECT_EQ(card.recipient_id, "R-CHOSEN");
             EXPECT_FALSE(card.is_unassigned);
         }},
        {"serial of a product still on the order",
         [](const SqliteStore&, CardRow& card) {
             card.product_refs_json =
                 R"([{"product_id": "gid://shopify/Product/1", "serial_id": "SN-9"},)"
                 R"( {"product_id": "gid://shopify/Product/1", "serial_id": null}])";
         },
         [](const CardRow& card) {
             // The edit stored this JSON with spaces and the expected text has none, so the list
             // was written anew: the serial stays on its own reference, and the added product
             // comes last with a null serial.
             EXPECT_EQ(card.product_refs_json,
                       R"([{"product_id":"gid://shopify/Product/1","serial_id":"SN-9"},)"
                       R"({"product_id":"gid://shopify/Product/1","serial_id":null},)"
                       R"({"product_id":"gid://shopify/Product/2","serial_id":null}])");
         }},
        {"notes",
         [](const SqliteStore&, CardRow& card) {
             card.notes = {{"2026-03-01", "left at the desk", std::nullopt}};
         },
         [](const CardRow& card) {
             ASSERT_EQ(card.notes.size(), 1u);
             EXPECT_EQ(card.notes[0].content, "left at the desk");
         }},
        {"issue number",
         [](const SqliteStore& s, CardRow& card) {
             // The number goes straight to the store, not into the card copy, so it also has to
             // survive the upsert that follows these edits.
             ok(s.set_card_issue_number(card.card_id, 77), "issue");
         },
         [](const CardRow& card) { EXPECT_EQ(card.github_issue_number, 77); }},
    };
    CardRow stored = card_of(store, 2);
    // The edits pile up on one copy that is saved once, so a single pass has to keep all of them
    // together.
    for (const auto& field : fields)
        field.edit(store, stored);
    ok(store.upsert_card(stored), "operator edits");

    // Shopify changes everything it owns on order 2, and its customer now
    // matches a recipient: the operator's choice still stands.
    Order& changed = shop.find(2);
    changed.updated_at = at(30);
    changed.email = "changed@example.com";
    changed.name = "#9002";
    changed.customer = OrderCustomer{"gid://shopify/Customer/501", "Renamed"};
    changed.line_items.push_back(OrderLineItem{"Strap", 1, product(2)});
    changed.fulfillments = {fulfillment("IN_TRANSIT")};
    pass(store, shop);

    const CardRow after = card_of(store, 2);
    for (const auto& field : fields) {
        SCOPED_TRACE(field.name);
        field.expect_kept(after);
    }
    EXPECT_EQ(after.email, "changed@example.com");
    EXPECT_EQ(after.shopify_order_name, "#9002");
    EXPECT_EQ(after.recipient_name, "Renamed");
    EXPECT_EQ(after.shipment_status, "In Transit");

    // A product taken off the order takes its serials with it.
    changed.line_items = {OrderLineItem{"Strap", 1, product(2)}};
    changed.updated_at = at(31);
    pass(store, shop);
    EXPECT_EQ(card_of(store, 2).product_refs_json,
              R"([{"product_id":"gid://shopify/Product/2","serial_id":null}])");
}

TEST(ShopifySyncPass, AReturnDatesItsStatusAtFirstSightAndIsPolledWithoutAnUpdate) {
    const SqliteStore store = product_store();
    ScriptedShop shop;
    shop.list = {order(1, at(1))};
    shop.list[0].fulfillments = {fulfillment("DELIVERED")};
    pass(store, shop);
    // Older than the lookback: only the poll of open returns reads it again.
    shop.list[0].returns = {{"REQUESTED", false}};
    auto options = options_for_test();
    options.lookback = std::chrono::seconds(0);
    shop.list.push_back(order(2, at(50)));
    pass(store, shop, options);
    EXPECT_EQ(card_of(store, 1).shipment_status, "Return Created");
    EXPECT_EQ(card_of(store, 1).shipment_status_date, at(1));

    // A later edit of the order does not move the date the return was seen.
    shop.list[0].updated_at = at(55);
    shop.list[0].email = "later@example.com";
    // The one change is the email. Mapped afresh, the return would now be dated at(55), the
    // order's new updated_at, so the date below holds only if the stored one is kept while the
    // status stays the same.
    EXPECT_EQ(pass(store, shop, options).cards_changed, 1);
    EXPECT_EQ(card_of(store, 1).shipment_status_date, at(1));
}

// ---- The cursor --------------------------------------------------------------

TEST(ShopifySyncPass, TiesAtOneUpdatedAtAreNeverSkippedAcrossPages) {
    const SqliteStore store = product_store();
    ScriptedShop shop;
    for (int n = 10; n < 17; ++n)
        shop.list.push_back(order(n, at(5)));  // three pages of one updatedAt
    EXPECT_EQ(pass(store, shop).cards_created, 7);
    const auto cursor = ok(store.call(&Records::read_shopify_sync, "team.myshopify.com"), "cursor");
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->cursor_updated_at, at(5));
    // Of seven orders with equal times, the cursor names the one with the highest numeric id.
    EXPECT_EQ(cursor->cursor_order_id, "gid://shopify/Order/16");

    // One more at the same time, sorting before the cursor's order.
    shop.list.push_back(order(3, at(5)));
    // Order 3 sorts before (at(5), order 16), so a query that started strictly after the cursor
    // would miss it. The seven known orders and the shared product are unchanged, which leaves one
    // edit.
    const auto next = pass(store, shop);
    EXPECT_EQ(next.cards_created, 1);
    EXPECT_EQ(next.edits_queued, 1);
}

TEST(ShopifySyncPass, OrdersChangedDuringAPassOrCommittedLateAreReadAgain) {
    const SqliteStore store = product_store();
    ScriptedShop shop;
    for (int n = 1; n <= 9; ++n)
        shop.list.push_back(order(n, at(n)));
    // While the second page is read, an order of the first page changes.
    shop.before_call = [](int call, ScriptedShop& s) -> std::optional<ShopifyError> {
        if (call == 2) {
            s.find(1).email = "during@example.com";
            // The new time sorts after order 9, so order 1 comes up again at the end of the same
            // pass.
            s.find(1).updated_at = at(40);
        }
        return std::nullopt;
    };
    pass(store, shop);
    EXPECT_EQ(card_of(store, 1).email, "during@example.com");

    // Shopify shows an edit stamped before the cursor only after the pass
    // ended: inside the lookback, the next pass still reads it.
    shop.before_call = nullptr;
    shop.find(5).email = "late@example.com";
    // The cursor has reached at(40), so this stamp lies two minutes behind it and only the
    // lookback covers it.
    shop.find(5).updated_at = at(38);
    EXPECT_EQ(pass(store, shop).cards_changed, 1);
    EXPECT_EQ(card_of(store, 5).email, "late@example.com");
    EXPECT_EQ(pass(store, shop).edits_queued, 0);
}

TEST(ShopifySyncPass, RestartsTheQueryBeforeShopifysDepthLimit) {
    const SqliteStore store = product_store();
    ScriptedShop shop;
    // With pages of three and ten orders per query, 25 orders cannot be read through one chain of
    // cursors, so the pass has to start new queries. A restart may fall between two orders of one
    // time, and the count of 25 shows none was skipped or created twice.
    shop.depth_limit = 10;
    for (int n = 1; n <= 25; ++n)
        shop.list.push_back(order(n, at(n / 2)));  // pairs share an updatedAt
    auto options = options_for_test();
    options.max_orders_per_query = 10;
    EXPECT_EQ(pass(store, shop, options).cards_created, 25);

    // More orders at one updatedAt than one query can page through.
    for (int n = 100; n < 112; ++n)
        shop.list.push_back(order(n, at(50)));
    // A restart goes by updatedAt. With twelve orders at one time and room for ten, a new query
    // from that time would serve the same ones again, so the pass must end with an error rather
    // than loop.
    const auto stuck = sync_orders(store, shop, options);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().kind, SyncErrorKind::shopify);
}

TEST(ShopifySyncPass, SinceLaterThanTheCursorLeavesTheCursorForTheGap) {
    const SqliteStore store = product_store();
    ScriptedShop shop;
    for (int n = 1; n <= 4; ++n)
        shop.list.push_back(order(n, at(n)));
    pass(store, shop);
    const auto cursor = [&] {
        return ok(store.call(&Records::read_shopify_sync, "team.myshopify.com"), "cursor")
            ->cursor_updated_at;
    };
    shop.find(1).email = "gap@example.com";
    shop.find(1).updated_at = at(20);
    shop.find(2).email = "after@example.com";
    shop.find(2).updated_at = at(40);

    auto later = options_for_test();
    later.since = at(30);
    EXPECT_EQ(pass(store, shop, later).cards_changed, 1);  // order 2 only
    // Order 1 changed at at(20), between the cursor and since, and this pass did not read it.
    // Moving the cursor on to at(40) would put that change behind it.
    EXPECT_EQ(cursor(), at(4));

    // Starts from the old cursor and covers both edits; order 2 is already stored in its new
    // state, so only order 1 counts as changed.
    EXPECT_EQ(pass(store, shop).cards_changed, 1);  // the gap: order 1
    EXPECT_EQ(cursor(), at(40));
}

// ---- The lease -----------------------------------------------------------------

TEST(ShopifySyncPass, ASecondSyncOfTheShopIsRefusedUntilTheLeaseExpires) {
    const SqliteStore store = product_store();
    ScriptedShop shop;
    shop.list = {order(1, at(1))};
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    // Times are milliseconds since the epoch, so this lease runs for another hour.
    const db::sqlite::Lease other{"elsewhere:4242:x", 4242, "elsewhere", now + 3'600'000};
    const auto team = db::sqlite::LeaseSlot::shopify_sync("team.myshopify.com");
    ok(store.call(&Records::acquire_lease, team, other, now), "other's lease");

    const auto refused = sync_orders(store, shop, options_for_test());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SyncErrorKind::lease_held);
    EXPECT_NE(refused.error().message.find("pid 4242 on elsewhere"), std::string::npos)
        << refused.error().message;
    // No call at all: the lease is checked before the shop is asked for anything.
    EXPECT_EQ(shop.calls, 0);
    EXPECT_TRUE(ok(store.read_all_cards(), "cards").empty());

    // Another shop's lease is its own.
    auto elsewhere = options_for_test();
    elsewhere.shop = "other.myshopify.com";
    EXPECT_TRUE(sync_orders(store, shop, elsewhere));

    // Expired: taken over, and given up when the pass ends.
    ok(store.call(&Records::release_lease, team, other.holder), "release");
    // The expiry lies one millisecond before now, so the lease still has a row but no longer
    // holds.
    ok(store.call(&Records::acquire_lease, team,
                  db::sqlite::Lease{other.holder, 4242, "elsewhere", now - 1}, now),
       "expired lease");
    EXPECT_TRUE(sync_orders(store, shop, options_for_test()));
    // Counts rows for every shop, so the pass for the other shop must have given up its lease too.
    EXPECT_EQ(
        db::sqlite::testing_support::integer(store, "SELECT count(*) FROM shopify_sync_lease"), 0);
}

// ---- Faults --------------------------------------------------------------------

TEST(ShopifySyncPass, AFailureAtAnyPageResumesExactly) {
    auto shop_with_orders = [] {
        ScriptedShop shop;
        for (int n = 1; n <= 10; ++n) {
            // Orders 1 to 4 share at(3). With three to a page, the fourth falls on the second
            // page, so a failure there has to resume in the middle of a tie.
            shop.list.push_back(order(n, at(n < 5 ? 3 : n)));  // a tie across a page boundary
            shop.list.back().line_items[0].product = product(n % 3);
        }
        return shop;
    };
    const SqliteStore reference = product_store();
    ScriptedShop clean = shop_with_orders();
    // The cursor as committed before each call of a clean pass.
    std::map<int, std::optional<db::sqlite::ShopifySyncRow>> committed;
    clean.before_call = [&](int call, ScriptedShop&) -> std::optional<ShopifyError> {
        // Taken as each call begins, so entry k is what the pages before call k committed, and
        // entry 1 is empty because nothing had been written. A run that fails at call k must leave
        // exactly this row.
        committed[call] =
            ok(reference.call(&Records::read_shopify_sync, "team.myshopify.com"), "cursor");
        return std::nullopt;
    };
    pass(reference, clean);
    const int pages = clean.calls;  // the orders' pages and the returns' page
    // Ten orders at three to a page need four pages, so the loop below fails at least that many
    // different calls.
    ASSERT_GE(pages, 4);

    for (int failing = 1; failing <= pages; ++failing) {
        SCOPED_TRACE(fmt::format("failing call {}", failing));
        const SqliteStore store = product_store();
        ScriptedShop shop = shop_with_orders();
        shop.before_call = [failing](int call, ScriptedShop&) -> std::optional<ShopifyError> {
            if (call == failing)
                return ShopifyError{ShopifyErrorKind::server, 502, "bad gateway"};
            return std::nullopt;
        };
        const auto failed = sync_orders(store, shop, options_for_test());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, SyncErrorKind::shopify);
        // The cursor stands at the last order of the last committed page.
        EXPECT_EQ(ok(store.call(&Records::read_shopify_sync, "team.myshopify.com"), "cursor"),
                  committed[failing]);

        shop.before_call = nullptr;
        pass(store, shop);
        Contents got = contents(store);
        Contents want = contents(reference);
        // Queue times and ids differ between runs; what was queued may not.
        auto names = [](const Contents& c) {
            std::vector<std::string> out;
            for (const auto& e : c.edits)
                out.push_back(e.edit_type + " " + e.entity_id);
            // A resumed run may queue the same edits in another order, so both lists are sorted
            // before they are compared.
            std::ranges::sort(out);
            return out;
        };
        EXPECT_EQ(got.cards, want.cards);
        EXPECT_EQ(got.products, want.products);
        EXPECT_EQ(names(got), names(want));
        // One more pass finds nothing to write, so the resumed run left no order half done.
        EXPECT_EQ(pass(store, shop).edits_queued, 0);
    }
}

}  // namespace
}  // namespace harbrook::sync::shopify
