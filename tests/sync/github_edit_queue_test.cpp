// The store's side of edit delivery and the back-off: the kinds' stored
// texts, finishing an edit only by its row id, charging, reviving, the notes
// still to be posted, and the bounds of each delay.
#include <gtest/gtest.h>

#include "service/db/sqlite/edit_kinds.hpp"
#include "service/db/sqlite/store.hpp"
#include "service/sync/github/backoff.hpp"

namespace harbrook {
namespace {

using db::sqlite::IssueNumberChange;
using db::sqlite::Records;

class EditQueueTest : public ::testing::Test {
  protected:
    db::sqlite::SqliteStore store = db::sqlite::open_app_in_memory().value();

    std::vector<db::sqlite::PendingEditRow> queue() const {
        return store.call(&Records::list_pending_edits).value();
    }
    std::int64_t only_id() const { return queue().at(0).id; }
};

// The stored texts are the file's format: each kind keeps its text, every
// text reads back as its kind, and a typed edit is queued under them.
TEST_F(EditQueueTest, KindsAreQueuedUnderTheirStoredTexts) {
    using db::sqlite::EditKind;
    const struct {
        EditKind edit;
        std::string_view edit_text;
        std::string_view entity_text;
    } kinds[] = {
        {EditKind::save_card, "SaveCard", "card"},
        {EditKind::save_note, "SaveNote", "card"},
        {EditKind::save_product, "SaveProduct", "product"},
        {EditKind::save_unit, "SaveUnit", "unit"},
        {EditKind::save_recipient, "SaveRecipient", "recipient"},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.edit_text);
        EXPECT_EQ(db::sqlite::edit_kind_from(kind.edit_text), kind.edit);
        EXPECT_EQ(db::sqlite::entity_kind_from(kind.entity_text), entity_of(kind.edit));
        ASSERT_TRUE(db::sqlite::enqueue_edit(store, kind.edit, "X-1", "{}"));
        const auto queued = queue().back();
        EXPECT_EQ(queued.entity_type, kind.entity_text);
        EXPECT_EQ(queued.edit_type, kind.edit_text);
    }
    EXPECT_FALSE(db::sqlite::edit_kind_from("savecard"));
    EXPECT_FALSE(db::sqlite::entity_kind_from("widget"));
}

TEST_F(EditQueueTest, FinishDeletesByRowIdAndStoresTheNumberTogether) {
    ASSERT_TRUE(store.upsert_product({"P-1", "Headset", std::nullopt, std::nullopt, std::nullopt}));
    ASSERT_TRUE(
        store.upsert_unit({"SN-1", "P-1", "Available", std::nullopt, std::nullopt, std::nullopt}));
    db::sqlite::CardRow card;
    card.card_id = "C-1";
    ASSERT_TRUE(store.upsert_card(card));

    const std::pair<std::string, std::string> entities[] = {
        {"card", "C-1"}, {"product", "P-1"}, {"unit", "SN-1"}};
    std::int64_t number = 40;
    for (const auto& [type, id] : entities) {
        SCOPED_TRACE(type);
        ASSERT_TRUE(store.enqueue_pending_edit(type, id, "Save", "{}"));
        const std::int64_t in_flight = queue().back().id;
        // Queued again while the request was in flight: a new row.
        ASSERT_TRUE(store.enqueue_pending_edit(type, id, "Save", "{\"v\":2}"));
        ASSERT_TRUE(store.call(&Records::finish_pending_edit, in_flight,
                               IssueNumberChange{type, id, ++number}));
        ASSERT_EQ(queue().size(), 1u);
        EXPECT_EQ(queue()[0].payload, "{\"v\":2}");
        ASSERT_TRUE(store.call(&Records::finish_pending_edit, queue()[0].id, std::nullopt));
        EXPECT_TRUE(queue().empty());
    }
    EXPECT_EQ(store.read_card_issue_number("C-1").value(), 41);
    EXPECT_EQ(store.read_product_by_id("P-1").value()->github_issue_number, 42);
    EXPECT_EQ(store.read_unit_by_id("SN-1").value()->github_issue_number, 43);

    // An unknown entity type changes nothing, the edit included.
    ASSERT_TRUE(store.enqueue_pending_edit("widget", "W-1", "Save", "{}"));
    auto refused =
        store.call(&Records::finish_pending_edit, only_id(), IssueNumberChange{"widget", "W-1", 1});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, db::sqlite::StoreErrorKind::misuse);
    EXPECT_EQ(queue().size(), 1u);
}

TEST_F(EditQueueTest, ChargingAndReviving) {
    ASSERT_TRUE(store.enqueue_pending_edit("card", "C-1", "SaveNote", "{}"));
    ASSERT_TRUE(store.enqueue_pending_edit("card", "C-2", "SaveNote", "{}"));
    const std::int64_t first = queue()[0].id;
    const std::int64_t second = queue()[1].id;

    ASSERT_TRUE(store.call(&Records::charge_pending_edit, first, "2026-01-01T00:00:00Z"));
    EXPECT_EQ(queue()[0].retry_count, 1);
    EXPECT_EQ(queue()[0].last_attempted_at, "2026-01-01T00:00:00Z");
    EXPECT_EQ(queue()[1].last_attempted_at, std::nullopt);
    for (int i = 1; i < 15; ++i)
        ASSERT_TRUE(store.call(&Records::charge_pending_edit, first, "2026-01-02T00:00:00Z"));
    EXPECT_EQ(queue()[0].retry_count, 15);
    // Dormant edits stay listed, in queue order, but are no longer active.
    EXPECT_EQ(queue().size(), 2u);
    ASSERT_EQ(store.read_active_pending_edits().value().size(), 1u);
    EXPECT_EQ(store.read_active_pending_edits().value()[0].id, second);

    const std::int64_t ids[] = {first, 9999};
    EXPECT_EQ(
        store.call(&Records::revive_pending_edits, std::span<const std::int64_t>(ids)).value(), 1);
    EXPECT_EQ(queue()[0].retry_count, 0);
    EXPECT_EQ(queue()[0].last_attempted_at, "2026-01-02T00:00:00Z");  // the trace stays
    ASSERT_TRUE(store.call(&Records::charge_pending_edit, second, "2026-01-03T00:00:00Z"));
    EXPECT_EQ(store.call(&Records::revive_all_pending_edits).value(), 2);
    EXPECT_EQ(store.count_active_pending_edits().value(), 2);
}

TEST_F(EditQueueTest, UnsyncedNotesComeOldestFirstUntilSynced) {
    db::sqlite::CardRow card;
    card.card_id = "C-1";
    card.notes = {{"2026-03-02", "b", std::nullopt},
                  {"2026-03-01", "a2", std::nullopt},
                  {"2026-03-01", "a1", std::nullopt}};
    ASSERT_TRUE(store.upsert_card(card));
    auto notes = store.call(&Records::read_unsynced_notes, "C-1").value();
    ASSERT_EQ(notes.size(), 3u);
    // By date, then by row: a2 was inserted before a1.
    EXPECT_EQ(notes[0].content, "a2");
    EXPECT_EQ(notes[1].content, "a1");
    EXPECT_EQ(notes[2].content, "b");
    // Posting a note's comment is what marks it synced.
    ASSERT_TRUE(
        store.call(&Records::record_note_comment, notes[0].id, 7001, "2026-03-03T00:00:00Z"));
    EXPECT_EQ(store.call(&Records::read_unsynced_notes, "C-1").value().size(), 2u);
    EXPECT_TRUE(store.call(&Records::read_unsynced_notes, "C-404").value().empty());
}

TEST(Backoff, EachDelayLiesInItsJitterWindow) {
    using std::chrono::seconds;
    const std::pair<int, seconds> floors[] = {
        {0, seconds(15)}, {1, seconds(16)}, {5, seconds(640)}, {14, seconds(38431)}};
    for (const auto& [n, floor] : floors) {
        EXPECT_EQ(sync::github::backoff_floor(n), floor);
        EXPECT_EQ(sync::github::backoff_jitter_span(n), seconds(10 * (n + 1)));
        for (int draw = 0; draw < 50; ++draw) {
            const auto delay = sync::github::backoff_delay(n);
            EXPECT_GE(delay, floor);
            EXPECT_LT(delay, floor + sync::github::backoff_jitter_span(n));
        }
    }
    // The fifteen delays before an edit goes dormant span about a day and a half.
    seconds total{0};
    for (int n = 0; n < 15; ++n)
        total += sync::github::backoff_floor(n);
    EXPECT_GT(total, std::chrono::hours(30));
    EXPECT_LT(total, std::chrono::hours(48));
}

}  // namespace
}  // namespace harbrook
