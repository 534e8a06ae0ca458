// The orders board's reads: groups in display order, newest first, keyset
// pages that cover a group exactly once, each card's fields and issue state,
// a plan that reads only the page through the board's index, and the change
// stamp another connection's write moves.
#include "service/db/sqlite/board.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "service/db/sqlite/store.hpp"
#include "tests/db/store_fixture.hpp"

namespace harbrook::db::sqlite {
namespace {

using testing_support::ok;
using testing_support::run_sql;

// Saves cards through the store and reads them back as board pages, checking their order, the
// paging and what a card shows. A page is chosen by a group number, a limit and an optional
// cursor; the cursor a page returns goes into the next read, and none means the group is finished.
// The plan test looks at SQLite's query plan instead of rows. The change stamp test needs two
// connections to one database, so it uses a file on disk where the others keep their store in
// memory.
CardRow card_in(std::string id, std::optional<std::string> status,
                std::optional<std::string> date) {
    CardRow card;
    card.card_id = std::move(id);
    card.shipment_status = std::move(status);
    card.shipment_status_date = std::move(date);
    return card;
}

std::vector<std::string> ids_of(const BoardPage& page) {
    std::vector<std::string> ids;
    for (const auto& card : page.cards)
        ids.push_back(card.card_id);
    return ids;
}

class BoardTest : public ::testing::Test {
  protected:
    BoardPage page(int group, const std::optional<BoardCursor>& after, int limit) {
        return ok(store_.with_connection([&](Connection& connection) {
            return read_board_page(connection, group, after, limit);
        }),
                  "page");
    }
    void save(const CardRow& card) { ok(store_.upsert_card(card), card.card_id); }

    SqliteStore store_ = ok(open_app_in_memory(), "open");
};

TEST_F(BoardTest, GroupsInDisplayOrderNewestFirstWithOtherStatusesLast) {
    save(card_in("A", "Packing", "2026-01-02T00:00:00Z"));
    save(card_in("B", "Preparing", "2026-01-01T00:00:00Z"));
    save(card_in("C", "Preparing", "2026-01-03T00:00:00Z"));
    save(card_in("D", "Preparing", "2026-01-03T00:00:00Z"));  // same date: by id, descending
    save(card_in("E", "Preparing", std::nullopt));            // no date: last
    save(card_in("F", "Cancelled", "2026-01-05T00:00:00Z"));
    save(card_in("G", std::nullopt, "2026-01-06T00:00:00Z"));
    save(card_in("H", "Return Underway", "2026-01-01T00:00:00Z"));
    const auto pages = ok(store_.with_connection([](Connection& connection) {
        return read_board_first_pages(connection, 10);
    }),
                          "first pages");
    ASSERT_EQ(pages.size(), static_cast<std::size_t>(kBoardGroupCount));
    EXPECT_EQ(ids_of(pages[0]), (std::vector<std::string>{"D", "C", "B", "E"}));
    EXPECT_EQ(ids_of(pages[1]), (std::vector<std::string>{"A"}));
    EXPECT_EQ(ids_of(pages[5]), (std::vector<std::string>{"H"}));
    // A missing status and one outside the named groups land together, and only the date ranks
    // them: G of 6 January comes before F of the 5th.
    EXPECT_EQ(ids_of(pages[kBoardOtherGroup]), (std::vector<std::string>{"G", "F"}));
    // Ten is more than any group holds here, so no page, the empty ones included, may offer a
    // cursor.
    for (const auto& page : pages)
        EXPECT_FALSE(page.next);
}

TEST_F(BoardTest, KeysetPagesCoverAGroupExactlyOnceWhileCardsArrive) {
    // The dates repeat every three cards: P2 and P5 fall on the 3rd, P1 and P4 on the 2nd, P0, P3
    // and P6 on the 1st. Pages of three then read P5 P2 P4, P1 P6 P3, P0, so both page breaks fall
    // between cards of one date and the cursor must tell them apart by id.
    for (int i = 0; i < 7; ++i)
        save(card_in(fmt::format("P{}", i), "Preparing", fmt::format("2026-01-0{}", i % 3 + 1)));
    std::vector<std::string> seen;
    std::optional<BoardCursor> after;
    int pages = 0;
    do {
        const auto got = page(0, after, 3);
        const auto ids = ids_of(got);
        seen.insert(seen.end(), ids.begin(), ids.end());
        after = got.next;
        ++pages;
        // A newer card arriving meanwhile lands before the cursor: the pages
        // already read do not shift.
        if (pages == 1)
            save(card_in("NEW", "Preparing", "2026-02-01"));
    } while (after);
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"P5", "P2", "P4", "P1", "P6", "P3", "P0"}));
}

TEST_F(BoardTest, CardShowsItsRecipientProductsUnitsAndIssueState) {
    CardRow assigned = card_in("C-1", "Packing", "2026-01-01");
    assigned.shopify_order_name = "#1001";
    assigned.recipient_name = "Ada";
    // The repeated Lamp stays and the order is kept: product names are a list, not a set.
    assigned.product_names = {"Lamp", "Cable", "Lamp"};
    save(assigned);
    CardRow unassigned = card_in("C-2", "Packing", "2026-01-02");
    // For an unassigned card the board shows unassigned_customer_name, here Grace, in place of
    // recipient_name.
    unassigned.is_unassigned = true;
    unassigned.recipient_name = "Shop name";
    unassigned.unassigned_customer_name = "Grace";
    save(unassigned);
    save(card_in("C-3", "Packing", "2026-01-03"));
    save(card_in("C-4", "Packing", "2026-01-04"));
    ok(store_.upsert_product(ProductRow{"P", "Lamp", {}, {}, {}}), "product");
    for (const char* serial : {"S1", "S2"})
        ok(store_.upsert_unit(SerialUnitRow{serial, "P", "Assigned", "C-1", {}, {}}), serial);
    ok(store_.set_card_issue_number("C-1", 12), "issue");
    // C-4 gets an issue number and, below, a refused edit: the refusal wins, so the card does not
    // show as delivered.
    ok(store_.set_card_issue_number("C-4", 14), "issue");
    ok(store_.enqueue_pending_edit("card", "C-2", "SaveCard", "{}"), "queued");
    ok(store_.enqueue_pending_edit("card", "C-4", "SaveCard", "{}"), "refused");
    // The queued edit's id is not at hand, so it is looked up by card. C-2 gets no such row and
    // stays queued.
    run_sql(store_,
            "INSERT INTO edit_refusals (edit_id, reason) SELECT id, 'gone' FROM pending_edits "
            "WHERE entity_id = 'C-4'");

    const auto cards = page(1, std::nullopt, 10).cards;
    ASSERT_EQ(cards.size(), 4u);
    EXPECT_EQ(cards[3], (BoardCard{"C-1",
                                   "#1001",
                                   "Ada",
                                   "Packing",
                                   "2026-01-01",
                                   {"Lamp", "Cable", "Lamp"},
                                   2,
                                   IssueState::delivered,
                                   12}));
    EXPECT_EQ(cards[2].recipient, "Grace");
    EXPECT_EQ(cards[2].issue, IssueState::queued);
    EXPECT_EQ(cards[1].issue, IssueState::none);
    EXPECT_EQ(cards[1].recipient, std::nullopt);
    EXPECT_EQ(cards[0].issue, IssueState::refused);
}

TEST_F(BoardTest, RefusesAGroupOrLimitOutOfRange) {
    // Each pair breaks one bound: a group below zero, a group one past the last, a limit of zero
    // and a limit one above the maximum.
    for (const auto& [group, limit] :
         {std::pair{-1, 1}, {kBoardGroupCount, 1}, {0, 0}, {0, kBoardPageMax + 1}}) {
        const auto got = store_.with_connection([&](Connection& connection) {
            return read_board_page(connection, group, std::nullopt, limit);
        });
        ASSERT_FALSE(got) << group << " " << limit;
        EXPECT_EQ(got.error().kind, StoreErrorKind::misuse);
    }
}

// Each page query walks the board's index in order: no scan of the cards
// table, no sort of the group, whatever the number of cards.
TEST_F(BoardTest, PageQueriesReadOnlyThePageThroughTheBoardIndex) {
    for (const bool after : {false, true}) {
        const std::string plan_sql = "EXPLAIN QUERY PLAN " + std::string(board_page_sql(after));
        const auto plan = ok(store_.with_connection([&](Connection& connection) {
            auto statement = connection.prepare(plan_sql);
            if (!statement)
                return std::expected<std::string, StoreError>(std::unexpected(statement.error()));
            std::string lines;
            auto line = [&](const Row& row) -> std::expected<void, StoreError> {
                // Column 3, counted from zero, is the text of a plan step in EXPLAIN QUERY PLAN
                // output.
                auto detail = row.text(3);
                if (!detail)
                    return std::unexpected(detail.error());
                lines += *detail + "\n";
                return {};
            };
            // The plan is reported without running the query, so these values only fill its
            // parameters; the cursor form takes a date and an id more.
            const std::int64_t group = 0;
            const std::int64_t rows = 51;
            auto read = after ? statement->for_each(line, group, rows, "2026", "C")
                              : statement->for_each(line, group, rows);
            if (!read)
                return std::expected<std::string, StoreError>(std::unexpected(read.error()));
            return std::expected<std::string, StoreError>(lines);
        }),
                             "plan");
        EXPECT_NE(plan.find("USING INDEX cards_board"), std::string::npos) << plan;
        // SQLite names a TEMP B-TREE where it must sort by itself, which would mean reading the
        // whole group before the first row.
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
        // SCAN means a walk over the whole table, SEARCH a lookup. Units and queued edits must be
        // looked up, or a page would slow down as those tables grow.
        EXPECT_EQ(plan.find("SCAN serial_instances"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("SCAN pending_edits"), std::string::npos) << plan;
    }
}

TEST(BoardChanges, DataVersionMovesWhenAnotherConnectionWrites) {
    const auto path =
        std::filesystem::temp_directory_path() /
        fmt::format("harbrook-board-{}.db", ::testing::UnitTest::GetInstance()->random_seed());
    std::filesystem::remove(path);
    {
        // The inner block closes both stores before their files are removed.
        const SqliteStore reader = ok(open_file(path), "reader");
        const SqliteStore writer = ok(open_file(path), "writer");
        auto version = [](const SqliteStore& store) {
            return ok(store.with_connection(
                          [](Connection& connection) { return read_data_version(connection); }),
                      "version");
        };
        // A stamp means something only against an earlier one from the same connection, so reader
        // and writer each keep their own.
        const auto before = version(reader);
        const auto writer_before = version(writer);
        ok(writer.upsert_card(card_in("C-1", "Preparing", std::nullopt)), "write");
        EXPECT_NE(version(reader), before);
        EXPECT_EQ(version(writer), writer_before);  // its own write does not count
    }
    // Write-ahead logging may leave -wal and -shm files beside the database; removing a file that
    // is not there is no error.
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(path.string() + suffix);
}

}  // namespace
}  // namespace harbrook::db::sqlite
