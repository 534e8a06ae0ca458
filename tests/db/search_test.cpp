// Search across the cards: each searched field found by a substring in any
// case, short queries by order-name prefix, FTS5's syntax in the user's text
// taken literally, an index that follows every write of a card, its product
// names and its units, a migration that indexes the cards already there, and
// plans that never scan the cards.
#include "service/db/sqlite/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "service/db/sqlite/app_migrations.hpp"
#include "service/db/sqlite/migration.hpp"
#include "service/db/sqlite/store.hpp"
#include "tests/db/store_fixture.hpp"

namespace harbrook::db::sqlite {
namespace {

using testing_support::ok;
using testing_support::query_plan;

CardRow card(std::string id, std::string order, std::string recipient,
             std::vector<std::string> products) {
    CardRow row;
    row.card_id = std::move(id);
    row.shopify_order_name = std::move(order);
    row.recipient_name = std::move(recipient);
    row.email = row.card_id + "@mail.example";
    row.product_names = std::move(products);
    return row;
}

SerialUnitRow unit(std::string serial, std::optional<std::string> card_id) {
    return SerialUnitRow{std::move(serial), "lamp", "Assigned", std::move(card_id), {}, {}};
}

std::vector<std::string> ids_of(const std::vector<BoardCard>& cards) {
    std::vector<std::string> ids;
    for (const auto& found : cards)
        ids.push_back(found.card_id);
    std::ranges::sort(ids);
    return ids;
}

class SearchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ok(store_.upsert_product(ProductRow{"lamp", "Desk lamp", {}, {}, {}}), "product");
        save(card("ada", "#1001", "Ada Lovelace", {"Desk lamp", "Monitor arm"}));
        save(card("grace", "#1002", "Grace Hopper", {"Keyboard"}));
        save(card("alan", "#2001", "Alan Turing", {}));
        CardRow unassigned = card("guest", "#3001", "", {});
        unassigned.recipient_name.reset();
        unassigned.is_unassigned = true;
        unassigned.unassigned_customer_name = "Barbara Liskov";
        save(unassigned);
        ok(store_.upsert_unit(unit("SN-7731", "grace")), "unit");
    }
    void save(const CardRow& row) { ok(store_.upsert_card(row), row.card_id); }
    std::vector<std::string> find(std::string_view query) {
        return ids_of(ok(store_.with_connection([&](Connection& connection) {
            return search_cards(connection, query, kSearchMax);
        }),
                         query));
    }

    SqliteStore store_ = ok(open_app_in_memory(), "open");
};

struct SearchCase {
    std::string name;
    std::string query;
    std::vector<std::string> ids;
};

TEST_F(SearchTest, FindsEachFieldBySubstringAndShortQueriesByOrderPrefix) {
    const std::vector<SearchCase> cases = {
        {"recipient_inside_the_name_any_case", "LOVEL", {"ada"}},
        {"customer_of_an_unassigned_card", "liskov", {"guest"}},
        {"order_name", "#2001", {"alan"}},
        {"email", "grace@mail", {"grace"}},
        {"product_name", "onitor", {"ada"}},
        {"serial_of_a_held_unit", "7731", {"grace"}},
        {"shared_text_finds_every_card", "mail.example", {"ada", "alan", "grace", "guest"}},
        {"spaces_around_are_ignored", "  turing ", {"alan"}},
        {"no_match", "zzz", {}},
        {"empty", "   ", {}},
        {"short_prefix_with_its_hash", "#1", {"ada", "grace"}},
        {"short_prefix_without_the_hash", "20", {"alan"}},
        {"short_text_inside_a_name_is_not_a_prefix", "da", {}},
        // What FTS5 would read as syntax is text to match.
        {"quote_and_operators", "\"a\" OR b*", {}},
        {"column_filter", "email:ada", {}},
    };
    for (const auto& test : cases)
        EXPECT_EQ(find(test.query), test.ids) << test.name;
}

TEST_F(SearchTest, FollowsEveryWriteOfACardItsProductsAndItsUnits) {
    // A renamed recipient, replaced products, a unit moved to another card,
    // a unit and a card removed: each old text is gone, each new one found.
    save(card("ada", "#1001", "Ada Byron", {"Webcam"}));
    EXPECT_EQ(find("lovelace"), std::vector<std::string>{});
    EXPECT_EQ(find("byron"), std::vector<std::string>{"ada"});
    EXPECT_EQ(find("monitor"), std::vector<std::string>{});
    EXPECT_EQ(find("webcam"), std::vector<std::string>{"ada"});

    ok(store_.update_unit_state("SN-7731", "Assigned", "alan", std::nullopt), "move");
    EXPECT_EQ(find("SN-77"), std::vector<std::string>{"alan"});
    ok(store_.with_connection([](Connection& connection) {
        return connection.execute("DELETE FROM serial_instances WHERE serial_id = 'SN-7731'");
    }),
       "remove unit");
    EXPECT_EQ(find("SN-77"), std::vector<std::string>{});

    ok(store_.with_connection([](Connection& connection) {
        return connection.execute("DELETE FROM cards WHERE card_id = 'grace'");
    }),
       "remove card");
    EXPECT_EQ(find("hopper"), std::vector<std::string>{});
    EXPECT_EQ(find("#1"), std::vector<std::string>{"ada"});
}

TEST(SearchMigration, IndexesTheCardsThatExistBeforeIt) {
    // The core's schema with a card and a unit, then the app's list.
    const SqliteStore store = ok(open_in_memory(), "open");
    ok(store.upsert_product(ProductRow{"lamp", "Desk lamp", {}, {}, {}}), "product");
    ok(store.upsert_card(card("old", "#0001", "Katherine Johnson", {"Desk lamp"})), "card");
    ok(store.upsert_unit(unit("OLD-42", "old")), "unit");
    const auto found =
        ok(store.with_connection(
               [](Connection& connection) -> std::expected<std::vector<BoardCard>, StoreError> {
                   if (auto migrated = run_migrations(connection, kAppMigrations, kAppHistoryTable);
                       !migrated)
                       return std::unexpected(StoreError::misuse(to_string(migrated.error())));
                   std::vector<BoardCard> all;
                   for (const char* query : {"johnson", "desk", "OLD-4", "#0"}) {
                       auto cards = search_cards(connection, query, kSearchMax);
                       if (!cards)
                           return std::unexpected(cards.error());
                       all.insert(all.end(), cards->begin(), cards->end());
                   }
                   return all;
               }),
           "migrate and search");
    EXPECT_EQ(ids_of(found), (std::vector<std::string>{"old", "old", "old", "old"}));
}

TEST_F(SearchTest, RefusesALimitOutOfRange) {
    for (const int limit : {0, kSearchMax + 1}) {
        const auto got = store_.with_connection(
            [&](Connection& connection) { return search_cards(connection, "lamp", limit); });
        ASSERT_FALSE(got) << limit;
        EXPECT_EQ(got.error().kind, StoreErrorKind::misuse);
    }
}

// Neither query reads every card: the substring query asks the search
// index, the prefix query walks the order names' index.
TEST_F(SearchTest, QueriesNeverScanTheCards) {
    const auto plans = ok(store_.with_connection([](Connection& connection) {
        const std::int64_t rows = 50;
        return std::expected<std::pair<std::string, std::string>, StoreError>(
            std::pair{query_plan(connection, search_sql(true), "\"lamp\"", "", rows),
                      query_plan(connection, search_sql(false), "#1", "#2", rows)});
    }),
                          "plans");
    EXPECT_NE(plans.first.find("VIRTUAL TABLE INDEX"), std::string::npos) << plans.first;
    EXPECT_EQ(plans.first.find("SCAN d"), std::string::npos) << plans.first;
    EXPECT_NE(plans.second.find("cards_by_order_name"), std::string::npos) << plans.second;
    EXPECT_EQ(plans.second.find("SCAN cards"), std::string::npos) << plans.second;
}

}  // namespace
}  // namespace harbrook::db::sqlite
