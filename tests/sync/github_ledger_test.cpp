// The mirror ledger against the fake GitHub: a lost answer, a re-queue, a
// failed retry hours later or a note queued behind a failed save never gives
// an entity a second issue or a note a second comment; pacing holds across
// flushers on one file; a refusal sets one edit aside and holds back nothing.
// Each run that follows a fault uses a new flusher, as a new process would.
#include <algorithm>

#include "tests/sync/github_flusher_fixture.hpp"

namespace harbrook::sync::github::test {
namespace {

using testing::Fault;

class LedgerTest : public FlusherFixture {
  protected:
    void save_card(const std::string& id, const std::string& status,
                   std::vector<db::sqlite::CardNoteRow> notes = {}) {
        db::sqlite::CardRow c;
        c.card_id = id;
        c.recipient_name = "Bob";
        c.shipment_status = status;
        c.notes = std::move(notes);
        ASSERT_TRUE(store.upsert_card(c));
    }

    // Runs a fresh flusher (a new process) until the queue is empty.
    FlushSummary drain() { return flusher().run_until_empty(); }

    std::size_t comments_with(const testing::FakeIssue& issue, std::string_view text) const {
        return static_cast<std::size_t>(std::ranges::count_if(
            issue.comments, [&](const auto& c) { return c.body.find(text) != std::string::npos; }));
    }
};

// GitHub acted, its answer was lost, and the card was saved and queued
// again (its edit row replaced) before the next run: whether the lost
// request created the card's issue or its note's comment, there is one.
TEST_F(LedgerTest, ALostAnswerThenARequeueStillGivesOneIssueAndOneComment) {
    struct Case {
        const char* name;
        const char* edit;
        const char* lost;        // the request whose answer is lost
        const char* body_shows;  // a note's save leaves the card's body alone
        std::size_t comments;
    };
    const Case cases[] = {
        {"issue", "SaveCard", "POST /repos/harbrook/mirror/issues", "Shipped", 0},
        {"comment", "SaveNote", "POST /repos/harbrook/mirror/issues/", "Preparing", 1},
    };
    const std::vector<db::sqlite::CardNoteRow> notes{
        {"2026-05-01", "left at the door", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("C-") + c.name;
        save_card(id, "Preparing", notes);
        enqueue("card", id, c.edit);
        server.push_fault(Fault::applied_then_error, c.lost);
        EXPECT_EQ(flusher().run_once().failed, 1);
        save_card(id, "Shipped", notes);
        enqueue("card", id, c.edit);
        time.ms += 60'000;
        EXPECT_EQ(drain().delivered, 1);

        const auto live = issues_of("card", id);
        ASSERT_EQ(live.size(), 1u);
        EXPECT_NE(live[0].body.find(c.body_shows), std::string::npos) << live[0].body;
        EXPECT_EQ(card(id).github_issue_number, live[0].number);
        EXPECT_EQ(comments_with(live[0], "left at the door"), c.comments);
    }
    EXPECT_TRUE(store.call(&Records::read_unsynced_notes, "C-comment").value().empty());
}

// A lost create, then a retry half an hour later that fails after or
// before finding the issue: the search starts from the first send, not
// from the latest attempt, so the third run still finds it.
TEST_F(LedgerTest, TheSearchForALostIssueNeverSlidesForward) {
    struct Case {
        const char* name;
        Fault fault;
        const char* prefix;
    };
    const Case cases[] = {{"listing_fails", Fault::bad_gateway_html, "GET "},
                          {"update_of_the_found_issue_fails", Fault::server_error, "PATCH "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("P-") + c.name;
        save_product(id, "Headset");
        enqueue("product", id, "SaveProduct");
        server.push_fault(Fault::applied_then_error, "POST ");
        EXPECT_EQ(flusher().run_once().failed, 1);

        time.ms += 30 * 60'000;
        server.push_fault(c.fault, c.prefix);
        EXPECT_EQ(flusher().run_once().failed, 1);

        time.ms += 5 * 60'000;
        EXPECT_EQ(drain().delivered, 1);
        ASSERT_EQ(issues_of("product", id).size(), 1u);
        EXPECT_EQ(store.read_product_by_id(id).value()->github_issue_number,
                  issues_of("product", id)[0].number);
    }
}

// The card's save failed after GitHub created its issue and waits out its
// back-off; the note, queued meanwhile and never attempted, must find that
// issue rather than create another.
TEST_F(LedgerTest, ANoteQueuedWhileTheCardsSaveBacksOffUsesTheSameIssue) {
    save_card("C-1", "Preparing", {{"2026-05-01", "fragile", std::nullopt}});
    enqueue("card", "C-1", "SaveCard");
    server.push_fault(Fault::applied_then_error, "POST ");
    EXPECT_EQ(flusher().run_once().failed, 1);

    enqueue("card", "C-1", "SaveNote");
    time.ms += 1'000;
    EXPECT_EQ(flusher().run_once().delivered, 1);  // the note; the save still backs off
    EXPECT_EQ(drain().delivered, 1);
    const auto live = issues_of("card", "C-1");
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(comments_with(live[0], "fragile"), 1u);
}

// Five creates an hour, ten edits over two flushers on the same file: the
// second flusher's first create waits for the hour that the first began.
TEST_F(LedgerTest, TheHourlyCapHoldsAcrossFlushers) {
    FlusherOptions options;
    options.limits.max_creates_per_hour = 5;
    const auto queue_products = [&](int from) {
        for (int i = from; i < from + 5; ++i) {
            save_product(fmt::format("P-{}", i), "Thing");
            enqueue("product", fmt::format("P-{}", i), "SaveProduct");
        }
    };
    const std::int64_t start = time.ms;
    queue_products(0);
    EXPECT_EQ(flusher(options).run_once().delivered, 5);
    EXPECT_LT(time.since(start), std::chrono::minutes(1));
    queue_products(5);
    EXPECT_EQ(flusher(options).run_once().delivered, 5);
    EXPECT_GE(time.since(start), std::chrono::hours(1));
    EXPECT_EQ(server.issues().size(), 10u);
}

// A note GitHub refuses for good: its edit goes dormant at once with the
// reason, the card's other notes still go, and a later note is not held
// back by it.
TEST_F(LedgerTest, ARefusedNoteGoesDormantWithItsReasonAndHoldsNothingBack) {
    save_card("C-1", "Preparing");
    enqueue("card", "C-1", "SaveCard");
    ASSERT_EQ(drain().delivered, 1);

    save_card("C-1", "Preparing",
              {{"2026-05-02", "second", std::nullopt}, {"2026-05-01", "first", std::nullopt}});
    enqueue("card", "C-1", "SaveNote");
    server.push_fault(Fault::unprocessable, "POST /repos/harbrook/mirror/issues/");
    const FlushSummary refused = flusher().run_once();
    EXPECT_EQ(refused.dormant, 1);
    const auto edits = queue();
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].retry_count, kDormantRetryCount);
    const auto reasons = store.call(&Records::list_edit_refusals).value();
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0].edit_id, edits[0].id);
    EXPECT_NE(reasons[0].reason.find("422"), std::string::npos) << reasons[0].reason;

    save_card("C-1", "Preparing",
              {{"2026-05-03", "third", std::nullopt},
               {"2026-05-02", "second", std::nullopt},
               {"2026-05-01", "first", std::nullopt}});
    enqueue("card", "C-1", "SaveNote");
    EXPECT_EQ(drain().delivered, 1);
    const auto live = issues_of("card", "C-1");
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(comments_with(live[0], "first"), 0u);
    EXPECT_EQ(comments_with(live[0], "second"), 1u);
    EXPECT_EQ(comments_with(live[0], "third"), 1u);
    EXPECT_TRUE(store.call(&Records::list_edit_refusals).value().empty());  // went with its edit
}

// Unit issues hang under their product's issue once both exist, whichever
// came first; a unit moved to another product moves with it; past GitHub's
// 100 sub-issues a unit is still delivered, and the ledger says why it is
// not under its product.
TEST_F(LedgerTest, UnitIssuesAreSubIssuesOfTheirProductsIssue) {
    save_product("P-1", "Headset");
    save_product("P-2", "Dock");
    for (int i = 0; i <= 100; ++i) {
        const std::string serial = fmt::format("SN-{:03}", i);
        ASSERT_TRUE(store.upsert_unit(
            {serial, "P-1", "Available", std::nullopt, std::nullopt, std::nullopt}));
        enqueue("unit", serial, "SaveUnit");
    }
    enqueue("product", "P-1", "SaveProduct");
    enqueue("product", "P-2", "SaveProduct");
    const FlusherOptions fast{.pacing = false};
    const FlushSummary first = flusher(fast).run_until_empty();
    EXPECT_EQ(first.delivered, 104) << "P-1 saved again to say a unit is left out";
    EXPECT_EQ(first.failed, 0);
    const auto product_body = [&] { return issues_of("product", "P-1").at(0).body; };
    EXPECT_NE(product_body().find("`1 of its units could not be made sub-issues of this issue; "
                                  "one reason: not a sub-issue of product issue #"),
              std::string::npos)
        << product_body();

    const auto parent_of = [&](const std::string& serial) {
        return issues_of("unit", serial).at(0).parent;
    };
    const auto product_issue = [&](const std::string& id) {
        return issues_of("product", id).at(0).number;
    };
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(parent_of(fmt::format("SN-{:03}", i)), product_issue("P-1")) << i;
    EXPECT_EQ(parent_of("SN-100"), std::nullopt);
    const auto problems = store.call(&Records::list_mirror_problems).value();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].entity_id, "SN-100");
    EXPECT_NE(problems[0].problem.find("100"), std::string::npos) << problems[0].problem;

    ASSERT_TRUE(store.with_connection([](db::sqlite::Connection& c) {
        return c.batch("UPDATE serial_instances SET product_id = 'P-2' WHERE serial_id = 'SN-000'");
    }));
    enqueue("unit", "SN-000", "SaveUnit");
    enqueue("product", "P-1", "SaveProduct");  // room again under P-1 for SN-100
    EXPECT_EQ(flusher(fast).run_until_empty().delivered, 3);
    EXPECT_EQ(parent_of("SN-000"), product_issue("P-2"));
    EXPECT_EQ(parent_of("SN-100"), product_issue("P-1"));
    EXPECT_TRUE(store.call(&Records::list_mirror_problems).value().empty());
    EXPECT_EQ(product_body().find("Units not attached"), std::string::npos) << product_body();
}

}  // namespace
}  // namespace harbrook::sync::github::test
