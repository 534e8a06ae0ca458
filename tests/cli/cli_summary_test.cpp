// The store's summaries for the operator program: counts, the card list,
// one card, and the schema history against this build's migrations.
#include <gtest/gtest.h>

#include "service/db/sqlite/store.hpp"
#include "tests/db/store_fixture.hpp"

namespace harbrook::db::sqlite {
namespace {

using testing_support::ok;
using testing_support::run_sql;

// Gives the count, list and load tests one shared set of records. The cards go in as B, A, C, so a
// listing in A, B, C order cannot be mere insertion order. CARD-C keeps no status on purpose: it
// supplies the nullopt group in the counts and the empty column in the list.
SqliteStore store_with_records() {
    SqliteStore store = ok(open_in_memory(), "open");
    CardRow shipped;
    shipped.card_id = "CARD-B";
    shipped.shipment_status = "Delivered";
    shipped.product_names = {"Headset", "Controller"};
    // The notes are given oldest first, while the load test expects the newest at the front, so
    // the order must come from the reading.
    shipped.notes = {{"2026-01-02", "left at door", std::nullopt},
                     {"2026-01-03", "signed", std::nullopt}};
    CardRow preparing;
    preparing.card_id = "CARD-A";
    preparing.shipment_status = "Preparing";
    CardRow unknown;
    unknown.card_id = "CARD-C";
    for (const CardRow* card : {&shipped, &preparing, &unknown})
        ok(store.upsert_card(*card), "upsert card");
    ok(store.set_card_issue_number("CARD-B", 41), "issue");
    ok(store.upsert_product({"P1", "Headset", {}, {}, {}}), "product");
    ok(store.upsert_product({"P2", "Controller", {}, {}, {}}), "product");
    ok(store.upsert_unit({"SN-1", "P1", "Available", {}, {}, {}}), "unit");
    ok(store.upsert_unit({"SN-2", "P1", "Assigned", "CARD-B", "2026-01-01T00:00:00Z", {}}), "unit");
    ok(store.upsert_unit({"SN-3", "P2", "Available", {}, {}, {}}), "unit");
    ok(store.enqueue_pending_edit("card", "CARD-A", "update", "{}"), "enqueue");
    ok(store.enqueue_pending_edit("card", "CARD-B", "update", "{}"), "enqueue");
    // Sets the retry count in the table itself, since nothing here fails an edit fifteen times.
    // The counts test then expects CARD-B's edit as dormant and CARD-A's, still fresh, as active.
    run_sql(store, "UPDATE pending_edits SET retry_count = 15 WHERE entity_id = 'CARD-B'");
    return store;
}

TEST(StoreSummary, CountsCardsProductsUnitsAndEdits) {
    const SqliteStore store = store_with_records();
    const StoreCounts counts = ok(store.call(&Records::read_counts), "counts");
    // Comparing vectors checks the order as well as the numbers: the group without a status comes
    // first, then the names alphabetically.
    EXPECT_EQ(counts.cards_by_status,
              (std::vector<CountOf>{{std::nullopt, 1}, {"Delivered", 1}, {"Preparing", 1}}));
    EXPECT_EQ(counts.products, 2);
    // Units are grouped over all products: SN-1 of P1 and SN-3 of P2 together make the 2
    // available.
    EXPECT_EQ(counts.units_by_state, (std::vector<CountOf>{{"Assigned", 1}, {"Available", 2}}));
    EXPECT_EQ(counts.active_edits, 1);
    EXPECT_EQ(counts.dormant_edits, 1);

    const SqliteStore empty = ok(open_in_memory(), "open");
    EXPECT_EQ(ok(empty.call(&Records::read_counts), "counts"), StoreCounts{});
}

TEST(StoreSummary, ListsCardsWithTheirCountsAndShowsOneWhole) {
    const SqliteStore store = store_with_records();
    // The closing 2 and 2 of CARD-B match its two product names and two notes; the other cards
    // were given neither and show 0 and 0.
    EXPECT_EQ(ok(store.call(&Records::list_cards), "list"),
              (std::vector<CardListRow>{
                  {"CARD-A", {}, {}, "Preparing", {}, 0, 0},
                  {"CARD-B", {}, {}, "Delivered", 41, 2, 2},
                  {"CARD-C", {}, {}, {}, {}, 0, 0},
              }));
    const auto card = ok(store.call(&Records::load_card, "CARD-B"), "read card");
    ASSERT_TRUE(card);
    // Product names keep the order they were stored in; sorting would put Controller first.
    EXPECT_EQ(card->product_names, (std::vector<std::string>{"Headset", "Controller"}));
    ASSERT_EQ(card->notes.size(), 2u);
    EXPECT_EQ(card->notes.front().content, "signed");  // newest first
    EXPECT_EQ(card->github_issue_number, 41);
    // An absent card is a successful read of an empty optional, so ok() must pass and only the
    // value inside is false.
    EXPECT_FALSE(ok(store.call(&Records::load_card, "CARD-Z"), "read absent card"));
}

TEST(StoreSummary, LoadsOneCardByItsKeyAsTheWholeReadBuildsIt) {
    const SqliteStore store = store_with_records();
    // Whole rows are compared, so a difference between the two ways of reading shows up here for
    // each of the three cards.
    for (const CardRow& card : ok(store.read_all_cards(), "read all"))
        EXPECT_EQ(ok(store.call(&Records::load_card, card.card_id), "load card"), card)
            << card.card_id;

    // Another program wrote a note that is not UTF-8 on one card: that card
    // fails, naming the fault, and every other card still loads.
    run_sql(store,
            "INSERT INTO notes (card_id, note_date, content) "
            "VALUES ('CARD-A', '2026-01-04', CAST(X'C328' AS TEXT))");
    // Reading all cards is all or nothing: one damaged note fails the whole read, unlike the load
    // by key below.
    EXPECT_FALSE(store.read_all_cards());
    const auto damaged = store.call(&Records::load_card, "CARD-A");
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind, StoreErrorKind::invalid_text);
    EXPECT_TRUE(ok(store.call(&Records::load_card, "CARD-B"), "load undamaged card"));
}

TEST(StoreSummary, ComparesTheHistoryWithTheEmbeddedMigrations) {
    const SqliteStore store = ok(open_in_memory(), "open");
    // One renamed, one with another checksum, one this build never had.
    run_sql(store,
            "UPDATE harbrook_schema_history SET name = 'renamed' WHERE version = 2;"
            "UPDATE harbrook_schema_history SET checksum = '1' WHERE version = 3;"
            "INSERT INTO harbrook_schema_history VALUES "
            "(99, 'from_the_future', '2030-01-01T00:00:00Z', '5');");
    const auto rows =
        ok(store.call(&Records::read_schema_history, db::sqlite::SchemaList::core), "history");
    // The twelve rows that opening the store left, plus the inserted version 99.
    ASSERT_EQ(rows.size(), 13u);
    const auto entries = compare_with_embedded(rows);
    std::vector<std::string_view> states;
    for (const auto& entry : entries)
        states.push_back(to_string(entry.state));
    // Rows run by version, so versions 2 and 3 sit at indexes 1 and 2, and version 99 comes last
    // at index 12. A new embedded migration shifts that last index and both uses of 13.
    std::vector<std::string_view> expected(13, "matches");
    expected[1] = "differs";
    expected[2] = "differs";
    expected[12] = "unknown";
    EXPECT_EQ(states, expected);
}

TEST(StoreSummary, AFileWithoutHistoryHasAnEmptyOne) {
    const SqliteStore store = ok(open_in_memory(), "open");
    run_sql(store, "DROP TABLE harbrook_schema_history;");
    // A missing history table counts as a successful read of no rows, not as an error.
    EXPECT_TRUE(
        ok(store.call(&Records::read_schema_history, db::sqlite::SchemaList::core), "history")
            .empty());
}

}  // namespace
}  // namespace harbrook::db::sqlite
