// The flusher against the fake GitHub: what each edit publishes, how
// failures are charged, rate limits paused, stops obeyed, lost issues
// replaced, requests paced, crashes recovered without duplicates.
#include "tests/sync/github_flusher_fixture.hpp"

namespace harbrook::sync::github::test {
namespace {

using testing::Fault;

class FlusherTest : public FlusherFixture {
  protected:
    // The customer id and email are there to be looked for in the published body, where they must
    // not appear.
    void save_card_c1() {
        db::sqlite::CardRow c;
        c.card_id = "C-1";
        c.shopify_order_name = "#1001";
        c.shopify_customer_id = "cust-998877";
        c.recipient_name = "Alice";
        c.email = "alice@example.com";
        c.shipment_status = "In Transit";
        c.shipment_status_date = "2026-04-01";
        c.product_names = {"Headset"};
        // The later note is listed first, so comments in date order prove that the flusher sorts
        // them and does not follow insertion order.
        c.notes = {{"2026-04-02", "second", std::nullopt}, {"2026-04-01", "first", std::nullopt}};
        ASSERT_TRUE(store.upsert_card(c));
    }
};

// The queue order matters: the card goes before the unit, so its issue number exists when the
// unit's body is rendered, and the note edit finds the card's issue already created.
TEST_F(FlusherTest, PublishesEachEntityOnceAndEachNoteOnce) {
    save_product("P-1", "Headset");
    save_card_c1();
    ASSERT_TRUE(store.upsert_unit({"SN-1", "P-1", "Assigned", "C-1", "2026-04-01", std::nullopt}));
    enqueue("card", "C-1", "SaveCard");
    enqueue("product", "P-1", "SaveProduct");
    enqueue("unit", "SN-1", "SaveUnit");
    enqueue("card", "C-1", "SaveNote");

    auto flush = flusher();
    const FlushSummary summary = flush.run_once();
    EXPECT_EQ(summary.delivered, 4);
    EXPECT_EQ(summary.failed, 0);
    EXPECT_FALSE(summary.stop);
    EXPECT_TRUE(queue().empty());

    const auto cards = issues_of("card", "C-1");
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].labels, std::vector<std::string>{"hb-card"});
    EXPECT_EQ(card("C-1").github_issue_number, cards[0].number);
    EXPECT_NE(cards[0].body.find("In Transit"), std::string::npos);
    // The unit's own edit comes later in the queue, yet the card already names SN-1, because the
    // body is rendered from the stored rows.
    EXPECT_NE(cards[0].body.find("SN-1"), std::string::npos);
    for (const std::string_view secret : {"alice@example.com", "cust-998877"})
        EXPECT_EQ(cards[0].body.find(secret), std::string::npos) << secret;
    // Oldest note first, each once.
    ASSERT_EQ(cards[0].comments.size(), 2u);
    EXPECT_NE(cards[0].comments[0].body.find("first"), std::string::npos);
    EXPECT_NE(cards[0].comments[1].body.find("second"), std::string::npos);
    // Each posted comment marks its note as synced, which is what keeps the second SaveNote below
    // from posting it again.
    EXPECT_TRUE(store.call(&Records::read_unsynced_notes, "C-1").value().empty());

    const auto units = issues_of("unit", "SN-1");
    ASSERT_EQ(units.size(), 1u);
    // The unit refers to its card by issue number, for example "#1", which works because the card
    // was published earlier in the same pass.
    EXPECT_NE(units[0].body.find(fmt::format("#{}", cards[0].number)), std::string::npos);
    EXPECT_EQ(store.read_unit_by_id("SN-1").value()->github_issue_number, units[0].number);
    EXPECT_EQ(issues_of("product", "P-1").size(), 1u);

    // A later save updates the same issue; notes already posted stay single.
    auto changed = card("C-1");
    changed.shipment_status = "Delivered";
    ASSERT_TRUE(store.upsert_card(changed));
    enqueue("card", "C-1", "SaveCard");
    enqueue("card", "C-1", "SaveNote");
    // The SaveNote finds no unsynced note, posts nothing and still counts as delivered, so it
    // leaves the queue.
    EXPECT_EQ(flush.run_once().delivered, 2);
    const auto updated = issues_of("card", "C-1");
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_NE(updated[0].body.find("Delivered"), std::string::npos);
    EXPECT_EQ(updated[0].comments.size(), 2u);
    // One issue each for the card, the product and the unit; a fourth would mean that the update
    // had created a new one.
    EXPECT_EQ(server.issues().size(), 3u);
}

// GitHub refuses a title over 256 characters and a body over 65,536 on
// every try (the fake too): such content is cut, delivered at once, and
// holds nothing back.
TEST_F(FlusherTest, ContentOverGitHubsLimitsIsDeliveredCut) {
    // The title adds "Product " in front of the name: 8 + 255 = 263 characters, just over the
    // limit of 256.
    save_product("P-1", std::string(255, 'n'));
    db::sqlite::CardRow c;
    c.card_id = "C-1";
    // The oversized note has the earlier date and is posted first, so the arrival of "after" shows
    // that it does not block the notes behind it.
    c.notes = {{"2026-04-02", "after", std::nullopt},
               {"2026-04-01", std::string(70'000, 'x'), std::nullopt}};
    ASSERT_TRUE(store.upsert_card(c));
    enqueue("product", "P-1", "SaveProduct");
    // No SaveCard is queued, so delivering the note has to create the card's issue before it can
    // comment on it.
    enqueue("card", "C-1", "SaveNote");

    const FlushSummary summary = flusher().run_once();
    // The reason is streamed only when there is one; indexing an empty list would be undefined
    // behaviour.
    EXPECT_EQ(summary.failed, 0) << (summary.failures.empty() ? "" : summary.failures[0].reason);
    EXPECT_EQ(summary.delivered, 2);
    ASSERT_EQ(issues_of("product", "P-1").size(), 1u);
    EXPECT_TRUE(issues_of("product", "P-1")[0].title.ends_with("…"));
    const auto cards = issues_of("card", "C-1");
    ASSERT_EQ(cards.size(), 1u);
    ASSERT_EQ(cards[0].comments.size(), 2u);
    // The cut comment tells its reader that text was left out, so the shortening is visible on the
    // issue.
    EXPECT_NE(cards[0].comments[0].body.find("left out"), std::string::npos);
    EXPECT_NE(cards[0].comments[1].body.find("after"), std::string::npos);
}

// Every failing request is charged with a reason, which never carries the
// token although the fake echoes it in its error bodies.
TEST_F(FlusherTest, ChargesEveryKindOfFailureWithAReasonWithoutTheToken) {
    // (A 422 is a refusal, not a charge: github_ledger_test.)
    const Fault faults[] = {Fault::server_error,      Fault::bad_gateway_html, Fault::reset,
                            Fault::malformed_json,    Fault::oversized,        Fault::delay,
                            Fault::applied_then_error};
    // With pacing off, no wait for a slot moves the clock during a pass, so the recorded attempt
    // time can be compared with the current one.
    auto flush = flusher(FlusherOptions{.pacing = false});
    for (const Fault fault : faults) {
        SCOPED_TRACE(testing::fault_name(fault));
        // Each fault gets a product of its own, so an issue left by one round cannot be taken for
        // another's.
        const std::string id = std::string("P-") + std::string(testing::fault_name(fault));
        save_product(id, "Thing");
        enqueue("product", id, "SaveProduct");
        // Tied to POST requests, so the fault meets the create and not one of the flusher's reads.
        server.push_fault(fault, "POST ");
        const FlushSummary summary = flush.run_once();
        EXPECT_EQ(summary.failed, 1);
        ASSERT_EQ(summary.failures.size(), 1u);
        EXPECT_EQ(summary.failures[0].reason.find(kSentinel), std::string::npos)
            << summary.failures[0].reason;
        // The edits of earlier rounds were delivered, so the last row is the one that has just
        // failed.
        const auto edit = queue().back();
        EXPECT_EQ(edit.retry_count, 1);
        EXPECT_EQ(edit.last_attempted_at,
                  utc::format_utc_timestamp(static_cast<std::uint64_t>(time.seconds())));
        // Reviving resets the retry count to 0 but keeps the last attempt time, so the edit is
        // still held by the first back-off: 15 s plus less than 10 s of jitter. The 30 s step
        // below clears both.
        ASSERT_TRUE(store.call(&Records::revive_all_pending_edits));
        time.ms += 30'000;  // past the back-off of a first attempt
        // After applied_then_error the issue already exists on the fake, so this delivery has to
        // find it by its marker and not create another.
        EXPECT_EQ(flush.run_once().delivered, 1);
    }
    // The lost response of applied_then_error was adopted, not duplicated.
    EXPECT_EQ(issues_of("product", "P-applied_then_error").size(), 1u);
}

TEST_F(FlusherTest, BacksOffAfterEachFailureUntilDormant) {
    save_product("P-1", "Headset");
    enqueue("product", "P-1", "SaveProduct");
    // Exactly as many faults as an edit has attempts: a sixteenth attempt would succeed and show
    // up as a delivery.
    for (int i = 0; i < 15; ++i)
        server.push_fault(Fault::server_error, "POST ");
    auto flush = flusher();

    EXPECT_EQ(flush.run_once().failed, 1);
    // Not due again before its back-off.
    time.ms += 15'000 - 1'000;
    // Only 14 s have passed, while one failure calls for at least backoff_floor(1), which is 16 s.
    // The pass therefore sends nothing and charges nothing.
    EXPECT_EQ(flush.run_once().failed, 0);

    // This start lies 14 s after the first failure, so the first remaining wait is already partly
    // spent; the 15 s allowance below covers that.
    const std::int64_t start = time.ms;
    const FlushSummary summary = flush.run_until_empty();
    // One failure was charged before, so the other 14 bring the count to 15, where the edit goes
    // dormant and the run has nothing more to wait for.
    EXPECT_EQ(summary.failed, 14);
    EXPECT_EQ(summary.dormant, 1);
    EXPECT_EQ(summary.still_due, 0);
    EXPECT_EQ(queue().at(0).retry_count, 15);
    EXPECT_EQ(store.count_active_pending_edits().value(), 0);
    // Fifteen failures span about a day and a half.
    std::chrono::seconds floors{0};
    // Starts at 1 because the first attempt needed no wait. The floors for 1 to 14 add up to
    // 127'897 s, about 35.5 hours, and the jitter adds less than 1'190 s, so the total stays well
    // under the 48 hours allowed.
    for (int n = 1; n < 15; ++n)
        floors += backoff_floor(n);
    EXPECT_GE(time.since(start), floors - std::chrono::seconds(15));
    EXPECT_LT(time.since(start), std::chrono::hours(48));
    EXPECT_TRUE(issues_of("product", "P-1").empty());
}

// The three edits that cannot be delivered stand ahead of the good one, so its delivery shows that
// the pass goes on after each failure.
TEST_F(FlusherTest, UnknownOrMissingEntitiesAreChargedAndNeverBlockTheQueue) {
    enqueue("widget", "W-1", "SaveWidget");
    enqueue("card", "C-404", "SaveCard");
    // The entity type is known but the edit type belongs to a card. P-1 is also never stored, so
    // the reason expected below shows that the edit type is checked before the product is looked
    // up.
    enqueue("product", "P-1", "SaveCard");
    save_product("P-2", "Headset");
    enqueue("product", "P-2", "SaveProduct");
    const FlushSummary summary = flusher().run_once();
    EXPECT_EQ(summary.delivered, 1);
    // An ASSERT, since the lines below index three failures.
    ASSERT_EQ(summary.failed, 3);
    EXPECT_NE(summary.failures[0].reason.find("unknown entity type"), std::string::npos);
    EXPECT_NE(summary.failures[1].reason.find("does not exist"), std::string::npos);
    EXPECT_NE(summary.failures[2].reason.find("unknown edit type"), std::string::npos);
}

// The run says why and until when it waits, so that a caller never reads
// the queue to guess: the slot of the next mutating request, then (nothing
// due) the next edit's back-off, which the summary of a single pass names.
TEST_F(FlusherTest, ReportsWhyAndUntilWhenItWaits) {
    for (const char* id : {"P-1", "P-2"}) {
        save_product(id, "Headset");
        enqueue("product", id, "SaveProduct");
    }
    // The queue is served in order, so this single fault falls on P-1 and P-2 is delivered.
    server.push_fault(Fault::server_error, "POST ");
    std::vector<FlushWait> waits;
    FlushControl control;
    // Progress is also reported without a wait, so only the reports that carry one are kept.
    control.on_progress = [&](const FlushProgress& p) {
        if (p.wait)
            waits.push_back(*p.wait);
    };
    auto flush = flusher();
    const TimePoint start(std::chrono::milliseconds(time.ms.load()));
    const FlushSummary pass = flush.run_once(control);
    EXPECT_EQ(pass.delivered, 1);
    // P-1 is still queued but inside its back-off, and such an edit is not counted as due;
    // `next_due` reports it instead.
    EXPECT_EQ(pass.still_due, 0);
    // P-1 failed at `start`: due after its first back-off and jitter.
    ASSERT_TRUE(pass.next_due);
    // With one failure the floor is 16 s and the jitter span 20 s, so the edit falls due from 16 s
    // up to, but not including, 36 s after the start.
    EXPECT_GE(*pass.next_due, start + backoff_floor(1));
    EXPECT_LT(*pass.next_due, start + backoff_floor(1) + backoff_jitter_span(1));
    // P-1's request goes out at once; only P-2's has to wait for its slot.
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].reason, FlushWaitReason::pacing);
    EXPECT_GT(waits[0].until, start);

    waits.clear();
    const FlushSummary rest = flush.run_until_empty(control);
    EXPECT_EQ(rest.delivered, 1);
    // The queue is empty now, so there is no next edit to name.
    EXPECT_FALSE(rest.next_due);
    ASSERT_FALSE(waits.empty());
    // Exact equality shows that the jittered delay is not drawn again: this run waits until the
    // very time the earlier pass announced.
    EXPECT_EQ(waits[0], (FlushWait{FlushWaitReason::next_due, *pass.next_due}));
}

// `at_least` is the pause expected from the fault, and also the base of the upper bound, which
// allows 5 s more.
struct PauseCase {
    std::string name;
    Fault fault;
    std::chrono::seconds at_least;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of its raw bytes.
void PrintTo(const PauseCase& c, std::ostream* os) {
    *os << c.name;
}

using FlusherPauseTest = FlusherTableTest<PauseCase>;

TEST_P(FlusherPauseTest, RateLimitsPauseTheFlushWithoutCharging) {
    save_product("P-1", "Headset");
    enqueue("product", "P-1", "SaveProduct");
    // One fault only, so the same edit succeeds when it is sent again after the pause, within the
    // same pass.
    server.push_fault(GetParam().fault, "POST ");
    std::optional<TimePoint> paused_until;
    FlushControl control;
    // Pacing waits are reported through the same callback, so the reason has to be checked before
    // the time is kept.
    control.on_progress = [&](const FlushProgress& p) {
        if (p.wait && p.wait->reason == FlushWaitReason::rate_limit)
            paused_until = p.wait->until;
    };
    const std::int64_t start = time.ms;
    const FlushSummary summary = flusher().run_once(control);
    EXPECT_EQ(summary.delivered, 1);
    EXPECT_EQ(summary.failed, 0);
    ASSERT_TRUE(paused_until);
    // This checks the wait that was announced; the next line checks that the clock really moved
    // that far.
    EXPECT_GE(*paused_until - TimePoint(std::chrono::milliseconds(start)), GetParam().at_least);
    EXPECT_GE(time.since(start), GetParam().at_least);
    EXPECT_LT(time.since(start), GetParam().at_least + std::chrono::seconds(5));
    EXPECT_EQ(issues_of("product", "P-1").size(), 1u);
}

// Where GitHub names a time, the pause follows it, as with the 30 s of "secondary_retry_after",
// whose run must take from 30 s to under 35 s. "no_time_given" expects a fallback of 60 s.
INSTANTIATE_TEST_SUITE_P(
    Limits, FlusherPauseTest,
    ::testing::Values(
        PauseCase{"secondary_retry_after", Fault::secondary_limit, std::chrono::seconds(30)},
        PauseCase{"remaining_zero_until_reset", Fault::exhausted, std::chrono::seconds(120)},
        PauseCase{"no_time_given", Fault::too_many, std::chrono::seconds(60)},
        PauseCase{"retry_after_as_a_date", Fault::retry_after_date, std::chrono::seconds(120)},
        PauseCase{"created_too_quickly", Fault::too_quickly, std::chrono::seconds(60)}),
    case_name);

// Whatever a rate limit does to an edit (held, then delivered; left due by
// a stop or by a cancel during the pause), every edit the run counted ends
// in one bucket of its summary, beside a failure and a refusal in the same
// run: delivered, charged (dormant or not), or still due.
TEST_F(FlusherTest, TheSummaryAddsUpWhenARateLimitHoldsAnEdit) {
    // Two of the four edits fail in each case, so `delivered` and `still_due` must add up to the
    // other two.
    struct Case {
        const char* name;
        Fault fault;
        bool cancel_in_pause;
        std::int64_t delivered, still_due;
    };
    const Case cases[] = {
        {"paused_then_delivered", Fault::too_many, false, 2, 0},
        {"stopped_past_an_hour", Fault::retry_after_huge, false, 0, 2},
        {"cancelled_while_paused", Fault::too_many, true, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The order of these names matches the order of the faults pushed below: the first product
        // gets the server error, the second the refusal, the third the rate limit, and the fourth
        // none.
        for (const char* kind : {"failed", "refused", "held", "after"}) {
            const std::string id = fmt::format("P-{}-{}", c.name, kind);
            save_product(id, "Headset");
            enqueue("product", id, "SaveProduct");
        }
        server.push_fault(Fault::server_error, "POST ");
        server.push_fault(Fault::unprocessable, "POST ");
        server.push_fault(c.fault, "POST ");
        std::atomic<bool> cancel{false};
        FlushControl control;
        control.cancel = &cancel;
        // The flag is raised from inside the report of the pause, so the cancel takes effect
        // during that wait and not between two edits.
        control.on_progress = [&](const FlushProgress& p) {
            if (p.wait && p.wait->reason == FlushWaitReason::rate_limit && c.cancel_in_pause)
                cancel = true;
        };
        const FlushSummary summary = flusher().run_once(control);
        EXPECT_EQ(summary.delivered, c.delivered);
        EXPECT_EQ(summary.failed, 2);
        // The refused edit goes dormant at once and is counted in `failed` as well, so `dormant`
        // must not be added to the sum below.
        EXPECT_EQ(summary.dormant, 1);
        EXPECT_EQ(summary.still_due, c.still_due);
        // For a pause that ends in delivery this is 2 + 2 + 0; for a stop or a cancel it is 0 + 2
        // + 2.
        EXPECT_EQ(summary.delivered + summary.failed + summary.still_due, 4);

        // The next case starts from an empty queue.
        time.ms += 3'600'000;
        (void)flusher().run_until_empty();
        // A run until empty still leaves dormant edits such as the refused one, so they are
        // removed by row id, with no issue number to store.
        for (const auto& edit : queue())
            ASSERT_TRUE(store.call(&Records::finish_pending_edit, edit.id, std::nullopt));
    }
}

TEST_F(FlusherTest, BadCredentialsAndAMissingRepositoryStopWithoutCharging) {
    save_product("P-1", "Headset");
    enqueue("product", "P-1", "SaveProduct");
    // Used up by the first run, so the second run's stop comes from the missing repository alone.
    server.push_fault(Fault::unauthorized, "POST ");
    FlushSummary summary = flusher().run_until_empty();
    ASSERT_TRUE(summary.stop);
    EXPECT_EQ(summary.stop->kind, FlushStopKind::bad_credentials);
    EXPECT_EQ(to_string(*summary.stop).find(kSentinel), std::string::npos);

    summary = flusher({}, nullptr, Repository{"harbrook", "absent"}).run_until_empty();
    ASSERT_TRUE(summary.stop);
    EXPECT_EQ(summary.stop->kind, FlushStopKind::repository_missing);
    // `summary` now holds the second run only; the retry count of 0 below covers both.
    EXPECT_EQ(summary.failed, 0);

    const auto edit = queue().at(0);
    EXPECT_EQ(edit.retry_count, 0);
    EXPECT_TRUE(server.issues().empty());
}

// `says` is a piece of text that the stop's message must contain, so that a person learns the
// cause and not just the kind.
struct StopCase {
    std::string name;
    Fault fault;
    FlushStopKind kind;
    std::string says;
};
void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

using FlusherStopTest = FlusherTableTest<StopCase>;

// A wait past the longest pause (however large the number GitHub sends) and
// a token without the permission stop the run at once, charging nothing.
TEST_P(FlusherStopTest, StopsAtOnceWithoutCharging) {
    const StopCase& c = GetParam();
    save_product("P-1", "Headset");
    enqueue("product", "P-1", "SaveProduct");
    server.push_fault(c.fault, "POST ");
    const std::int64_t start = time.ms;
    const FlushSummary summary = flusher().run_until_empty();
    ASSERT_TRUE(summary.stop);
    EXPECT_EQ(summary.stop->kind, c.kind) << to_string(*summary.stop);
    const std::string text = to_string(*summary.stop);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find(kSentinel), std::string::npos) << text;
    // Measured on the fake clock: a run that slept through the requested wait would have moved it
    // much further.
    EXPECT_LT(time.since(start), std::chrono::seconds(5));
    EXPECT_EQ(summary.failed, 0);
    EXPECT_EQ(queue().at(0).retry_count, 0);
    EXPECT_TRUE(server.issues().empty());
}

// "until 2" matches the first digit of the year in the time shown, so the cases need not repeat
// the exact moment.
INSTANTIATE_TEST_SUITE_P(
    Stops, FlusherStopTest,
    ::testing::Values(StopCase{"retry_after_huge", Fault::retry_after_huge,
                               FlushStopKind::long_rate_limit, "GitHub asks to wait until 2"},
                      StopCase{"reset_far", Fault::reset_far, FlushStopKind::long_rate_limit,
                               "GitHub asks to wait until 2"},
                      StopCase{"forbidden", Fault::forbidden, FlushStopKind::forbidden,
                               "Resource not accessible by personal access token"}),
    case_name);

// The stored number points to an issue that can no longer be updated, so the second save has to
// create a new issue and store its number over the old one.
TEST_F(FlusherTest, ReplacesAnIssueDeletedOrMovedOnGitHub) {
    for (const bool transferred : {false, true}) {
        SCOPED_TRACE(transferred ? "transferred" : "deleted");
        const std::string id = transferred ? "P-moved" : "P-deleted";
        save_product(id, "Headset");
        // The first save must go through before there is an issue to lose.
        enqueue("product", id, "SaveProduct");
        auto flush = flusher();
        ASSERT_EQ(flush.run_once().delivered, 1);
        const auto first = store.read_product_by_id(id).value()->github_issue_number.value();
        transferred ? server.transfer_issue(first) : server.delete_issue(first);

        save_product(id, "Headset v2");
        enqueue("product", id, "SaveProduct");
        ASSERT_EQ(flush.run_once().delivered, 1);
        const auto second = store.read_product_by_id(id).value()->github_issue_number.value();
        EXPECT_NE(second, first);
        // Deleted and transferred issues are filtered out here, so the one that remains must be
        // the replacement.
        const auto live = issues_of("product", id);
        ASSERT_EQ(live.size(), 1u);
        EXPECT_EQ(live[0].number, second);
        // The replacement carries the newer name, so it was rendered from the current row and not
        // copied from the lost issue.
        EXPECT_EQ(live[0].title, "Product Headset v2");
    }
}

// `at_least` is the time that the limits force on `creates` requests; the run may take less than 2
// s more.
struct PacingCase {
    std::string name;
    FlusherOptions options;
    int creates;
    std::chrono::seconds at_least;
};
void PrintTo(const PacingCase& c, std::ostream* os) {
    *os << c.name;
}

using FlusherPacingTest = FlusherTableTest<PacingCase>;

TEST_P(FlusherPacingTest, KeepsToTheSecondaryLimits) {
    const PacingCase& c = GetParam();
    for (int i = 0; i < c.creates; ++i) {
        // Padding the number to three digits gives ids of equal length, P-000 to P-080 in the
        // largest case.
        save_product(fmt::format("P-{:03}", i), "Thing");
        enqueue("product", fmt::format("P-{:03}", i), "SaveProduct");
    }
    const std::int64_t start = time.ms;
    // A single pass delivers them all, because it sleeps until the next slot instead of returning
    // when a limit is reached.
    EXPECT_EQ(flusher(c.options).run_once().delivered, c.creates);
    EXPECT_GE(time.since(start), c.at_least);
    EXPECT_LT(time.since(start), c.at_least + std::chrono::seconds(2));
}

// Passing an interval of 0 removes the gap between requests, so that any delay comes from the
// count per minute or per hour.
FlusherOptions limits(std::chrono::milliseconds interval, int per_minute, int per_hour) {
    FlusherOptions options;
    options.limits.min_gap = interval;
    options.limits.max_creates_per_minute = per_minute;
    options.limits.max_creates_per_hour = per_hour;
    return options;
}

// Six requests have five gaps, hence 5 s. With 80 a minute, the 81st waits for the first minute to
// pass. With 5 an hour, 11 creates go as 5 at the start, 5 after 3600 s and 1 after 7200 s.
INSTANTIATE_TEST_SUITE_P(
    Limits, FlusherPacingTest,
    ::testing::Values(PacingCase{"one_second_apart", FlusherOptions{}, 6, std::chrono::seconds(5)},
                      PacingCase{"per_minute", limits(std::chrono::milliseconds(0), 80, 500), 81,
                                 std::chrono::seconds(60)},
                      PacingCase{"per_hour", limits(std::chrono::milliseconds(0), 1000, 5), 11,
                                 std::chrono::seconds(7200)},
                      PacingCase{"off", FlusherOptions{.pacing = false}, 20,
                                 std::chrono::seconds(0)}),
    case_name);

// GitHub asks for a second between mutating requests: each one goes a
// second after the previous one's answer, however long that answer took,
// whatever the request (issues created and updated, a comment, a sub-issue).
struct GapCase {
    std::string name;
    std::chrono::milliseconds latency;
};
void PrintTo(const GapCase& c, std::ostream* os) {
    *os << c.name;
}

using FlusherGapTest = FlusherTableTest<GapCase>;

// The four edits together lead to each kind of mutating request, so a kind that skipped the pacing
// would show as a wrong gap.
TEST_P(FlusherGapTest, EachMutatingRequestGoesASecondAfterThePreviousAnswer) {
    save_product("P-1", "Headset");
    db::sqlite::CardRow c;
    c.card_id = "C-1";
    c.recipient_name = "Alice";
    c.notes = {{"2026-04-01", "first", std::nullopt}};
    ASSERT_TRUE(store.upsert_card(c));
    ASSERT_TRUE(store.upsert_unit({"SN-1", "P-1", "Assigned", "C-1", "2026-04-01", std::nullopt}));
    enqueue("product", "P-1", "SaveProduct");
    enqueue("unit", "SN-1", "SaveUnit");
    enqueue("card", "C-1", "SaveNote");
    enqueue("card", "C-1", "SaveCard");

    // Shares the fixture's clock with the flusher, so the latency counts as time spent waiting for
    // the answer.
    LatentClient latent(*client, time, GetParam().latency);
    const FlushSummary summary = flusher({}, &latent).run_until_empty();
    EXPECT_EQ(summary.delivered, 4);
    // The product takes one create; the unit a create and then its link as a sub-issue. The note
    // finds no issue for its card, so it creates one before commenting, which leaves the SaveCard
    // only an update.
    const std::vector<std::string> calls = {"create issue", "create issue",   "add sub-issue",
                                            "create issue", "create comment", "update issue"};
    ASSERT_EQ(latent.spans.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(latent.spans[i].call, calls[i]);
        if (i > 0) {
            // Measured from the previous answer and not from its sending: with a latency of 2500
            // ms, a request sent at 0 is answered at 2500 and the next one goes at 3500.
            EXPECT_EQ(latent.spans[i].sent_ms - latent.spans[i - 1].answered_ms, 1000)
                << "before request " << i << ", " << calls[i];
        }
    }
    // The file's log has each request as it went and was answered, for
    // another run's pacing.
    const auto log = store.call(&Records::read_request_log, 0).value();
    // An ASSERT, since the loop below indexes the log by the number of calls.
    ASSERT_EQ(log.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(log[i].sent_at_ms, latent.spans[i].sent_ms);
        EXPECT_EQ(log[i].answered_at_ms, latent.spans[i].answered_ms);
    }
}

// The three cases lie on both sides of the 1000 ms gap. At 700 ms, requests go 1700 ms apart,
// where a gap counted from the sending would give 1000.
INSTANTIATE_TEST_SUITE_P(Latencies, FlusherGapTest,
                         ::testing::Values(GapCase{"instant", std::chrono::milliseconds(0)},
                                           GapCase{"under_the_gap", std::chrono::milliseconds(700)},
                                           GapCase{"over_the_gap",
                                                   std::chrono::milliseconds(2500)}),
                         case_name);

// Another run on the file has a request in flight (logged, not answered)
// when this run's first request is due: that request waits for the answer
// and then the gap; when no answer comes (the other run's process died),
// for the bound on an answer and then the gap.
struct InFlightCase {
    std::string name;
    std::optional<std::chrono::milliseconds> answered_after;  // never when absent
    std::chrono::milliseconds first_request_after;
};
void PrintTo(const InFlightCase& c, std::ostream* os) {
    *os << c.name;
}

using FlusherInFlightTest = FlusherTableTest<InFlightCase>;

// The other run is played by a row in the request log, which is how runs on the same file learn of
// each other's requests.
TEST_P(FlusherInFlightTest, AnotherRunsRequestInFlightHoldsTheNextRequestBack) {
    const InFlightCase& c = GetParam();
    const std::int64_t start = time.ms;
    // Logged without an answer time, which marks the request as still in flight; the returned id
    // is needed to record the answer later.
    const std::int64_t other =
        store.call(&Records::log_request, db::sqlite::LoggedRequest{start, false, std::nullopt})
            .value();
    save_product("P-1", "Headset");
    enqueue("product", "P-1", "SaveProduct");

    // The other run's answer is recorded once the fake clock reaches it.
    FlusherClock clock = time.clock();
    // Replaces the fixture's sleep: it advances the clock in the same way but can also record the
    // other run's answer. The test is for equality, so the answer is recorded only if a sleep ends
    // exactly on that millisecond.
    clock.sleep = [&](std::chrono::milliseconds duration) {
        time.ms += duration.count();
        if (c.answered_after && time.ms == start + c.answered_after->count()) {
            ASSERT_TRUE(store.call(&db::sqlite::Records::record_answer, other, time.ms));
        }
    };
    LatentClient latent(*client, time, std::chrono::milliseconds(0));
    // Built directly and not through `flusher()`, which would pass the fixture's own clock without
    // the changed sleep.
    PendingEditFlusher flush(store, latent, kRepo, {}, clock);
    EXPECT_EQ(flush.run_once().delivered, 1);
    ASSERT_EQ(latent.spans.size(), 1u);
    EXPECT_EQ(latent.spans[0].sent_ms - start, c.first_request_after.count());
}

// An answer after 3000 ms plus the gap of 1000 ms gives 4000 ms. Without an answer, the default
// bound on an unanswered request takes the place of the 3000 ms.
INSTANTIATE_TEST_SUITE_P(OtherRuns, FlusherInFlightTest,
                         ::testing::Values(InFlightCase{"answered", std::chrono::milliseconds(3000),
                                                        std::chrono::milliseconds(4000)},
                                           InFlightCase{"never_answered", std::nullopt,
                                                        PacingLimits{}.longest_unanswered +
                                                            std::chrono::seconds(1)}),
                         case_name);

TEST_F(FlusherTest, CancelLetsTheRequestInFlightFinishAndCommit) {
    for (const char* id : {"P-1", "P-2", "P-3"}) {
        save_product(id, "Thing");
        enqueue("product", id, "SaveProduct");
    }
    std::atomic<bool> cancel{false};
    FlushControl control;
    control.cancel = &cancel;
    // Raises the flag as soon as the first delivery is reported, when that edit is finished and
    // the second has not been sent.
    control.on_progress = [&](const FlushProgress& p) {
        if (p.delivered == 1)
            cancel = true;
    };
    const FlushSummary summary = flusher().run_until_empty(control);
    EXPECT_TRUE(summary.cancelled);
    EXPECT_EQ(summary.delivered, 1);
    // The two edits not reached are still counted as due, and the retry count of 0 below shows
    // that a cancel charges nothing.
    EXPECT_EQ(summary.still_due, 2);
    EXPECT_EQ(server.issues().size(), 1u);
    for (const auto& edit : queue())
        EXPECT_EQ(edit.retry_count, 0);
}

TEST_F(FlusherTest, ACrashBetweenResponseAndCommitLeavesNoDuplicate) {
    // The issue, then each of the two notes' comments.
    for (int crash_on = 1; crash_on <= 3; ++crash_on) {
        SCOPED_TRACE(crash_on);
        const std::string id = fmt::format("C-{}", crash_on);
        db::sqlite::CardRow c;
        c.card_id = id;
        c.recipient_name = "Bob";
        // Inserted newest first, so the comments are expected in the opposite order: "one", then
        // "two".
        c.notes = {{"2026-01-02", "two", std::nullopt}, {"2026-01-01", "one", std::nullopt}};
        ASSERT_TRUE(store.upsert_card(c));
        enqueue("card", id, "SaveNote");

        CrashingClient crashing(*client, crash_on);
        auto dying = flusher({}, &crashing);
        // The exception leaves after the fake has stored the issue or comment but before the store
        // learns of it. At 1, for example, the issue exists while the card has no number.
        EXPECT_THROW((void)dying.run_once(), SimulatedCrash);

        // The process starts again with the queue as the database kept it.
        const FlushSummary summary = flusher().run_until_empty();
        // The crash came before the edit was finished, so it is still queued, and the new flusher,
        // which uses the plain client, delivers it.
        EXPECT_EQ(summary.delivered, 1);
        const auto live = issues_of("card", id);
        ASSERT_EQ(live.size(), 1u);
        // The number may come from an issue created before the crash, found again by its marker
        // and stored now.
        EXPECT_EQ(card(id).github_issue_number, live[0].number);
        // When the crash falls on the first comment, "one" is on the issue but not marked as
        // synced; posting it again would make three.
        ASSERT_EQ(live[0].comments.size(), 2u);
        EXPECT_NE(live[0].comments[0].body.find("one"), std::string::npos);
        EXPECT_NE(live[0].comments[1].body.find("two"), std::string::npos);
    }
}

}  // namespace
}  // namespace harbrook::sync::github::test
