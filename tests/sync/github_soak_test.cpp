// Soak: a thousand edits over three hundred entities, a fifth of GitHub's
// mutating answers failing at random (half of them after GitHub acted), and
// crashes between a response and its commit. Each round is a new flusher,
// as a new process would be: nothing but the file carries over. Time is the
// injected clock, so the day and a half the back-off can span takes seconds.
#include <algorithm>
#include <random>

#include "tests/sync/github_flusher_fixture.hpp"

namespace harbrook::sync::github::test {
namespace {

// Entities are numbered 0 to 299: 0 to 99 are cards, 100 to 199 products, 200 to 299 units. The
// test changes them in the store through edit(), which queues each change, and at the end renders
// what the store holds and compares that with the issues on the server. The store is thus the
// measure of what should have arrived.
class FlusherSoak : public FlusherFixture {
  protected:
    static constexpr int kPerKind = 100;
    static constexpr int kEdits = 1000;

    // The fixed seed makes a failing run repeat with the same standard library. An added or
    // removed pick() changes what the later ones draw.
    std::mt19937 random{20260417};

    // The distribution includes both ends, hence n - 1: pick(3) gives 0, 1 or 2. n must be at
    // least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }
    static std::string card_id(int i) { return fmt::format("C-{:03}", i); }
    static std::string product_id(int i) { return fmt::format("P-{:03}", i); }
    static std::string serial_id(int i) { return fmt::format("SN-{:03}", i); }

    void set_up_entities() {
        for (int i = 0; i < kPerKind; ++i) {
            save_product(product_id(i), fmt::format("Thing {}", i));
            db::sqlite::CardRow c;
            c.card_id = card_id(i);
            c.recipient_name = fmt::format("Recipient {}", i);
            c.email = fmt::format("r{}@example.com", i);
            c.shipment_status = "Preparing";
            ASSERT_TRUE(store.upsert_card(c));
        }
        // Units come in a second loop because each draws its product and card from the whole
        // range, so all hundred of both must be stored first.
        for (int i = 0; i < kPerKind; ++i) {
            ASSERT_TRUE(store.upsert_unit({serial_id(i), product_id(pick(kPerKind)), "Assigned",
                                           card_id(pick(kPerKind)), "2026-01-01", std::nullopt}));
        }
    }

    // Changes entity `e` (0..299) and queues its edit.
    void edit(int e, int step) {
        // The remainder is the index within a kind and the quotient the kind: e = 142 gives kind
        // 1, index 42, which is product P-042.
        const int i = e % kPerKind;
        switch (e / kPerKind) {
            case 0: {
                auto c = card(card_id(i));
                if (pick(2) == 0) {
                    // The note's index keeps its text unique within the card, which the final
                    // search by content relies on: without it, "step 30" would also be found in
                    // "step 300". The day stays within 1 to 28, valid in February: step 27 gives
                    // 28, step 28 gives 01.
                    c.notes.push_back({fmt::format("2026-02-{:02}", 1 + step % 28),
                                       fmt::format("note {} of step {}", c.notes.size(), step),
                                       std::nullopt});
                    ASSERT_TRUE(store.upsert_card(c));
                    enqueue("card", c.card_id, "SaveNote");
                } else {
                    c.shipment_status = fmt::format("Status at step {}", step);
                    ASSERT_TRUE(store.upsert_card(c));
                    enqueue("card", c.card_id, "SaveCard");
                }
                break;
            }
            case 1:
                save_product(product_id(i), fmt::format("Thing {} at step {}", i, step));
                enqueue("product", product_id(i), "SaveProduct");
                break;
            default: {
                const auto unit = store.read_unit_by_id(serial_id(i)).value().value();
                // Only the state changes. The assignment is handed back as read, so the unit keeps
                // the card it got at set-up.
                ASSERT_TRUE(store.update_unit_state(unit.serial_id, fmt::format("State {}", step),
                                                    unit.assigned_card_id, unit.assigned_at));
                enqueue("unit", unit.serial_id, "SaveUnit");
            }
        }
    }

    // Passes when the one issue equals any entry of `acceptable` in title, body and labels
    // together. The list must not be empty, since a mismatch prints its first entry.
    void expect_issue(std::string_view type, const std::string& id,
                      const std::vector<IssueContent>& acceptable) {
        const auto live = issues_of(type, id);
        // Fatal, because live[0] is read below: no issue means a lost entity, two mean a
        // duplicate.
        ASSERT_EQ(live.size(), 1u) << type << " " << id;
        const bool matches = std::ranges::any_of(acceptable, [&](const IssueContent& content) {
            return live[0].title == content.title && live[0].body == content.body &&
                   live[0].labels == content.labels;
        });
        EXPECT_TRUE(matches) << type << " " << id << ":\n"
                             << live[0].title << "\n"
                             << live[0].body << "\nwanted:\n"
                             << acceptable[0].title << "\n"
                             << acceptable[0].body;
    }
};

TEST_F(FlusherSoak, EveryEntityEndsAsOneIssueWithItsLastStateAndEveryNoteOnce) {
    set_up_entities();
    server.set_random_failures(0.2, 7);
    int crashes = 0;
    for (int step = 0; step < kEdits; ++step) {
        // Every entity is edited at least once.
        edit(step < 3 * kPerKind ? step : pick(3 * kPerKind), step);
        // Twenty rounds, at steps 49, 99 and so on to 999. The clock moves 20 seconds before each,
        // so that edits waiting out a back-off can come due.
        if (step % 50 == 49) {
            time.ms += 20'000;
            const FlushSummary summary = flusher().run_once();
            ASSERT_FALSE(summary.stop) << to_string(*summary.stop);
        }
        // Six rounds, at steps 149, 299 and so on to 899. Each of these steps also had an ordinary
        // round just above, with the clock unmoved since, so this one meets what that round left
        // in the queue.
        if (step % 150 == 149) {
            // Declared before the flusher that is given its address, so it is destroyed after it.
            CrashingClient crashing(*client, 1 + pick(3));
            auto dying = flusher({}, &crashing);
            try {
                (void)dying.run_once();
            } catch (const SimulatedCrash&) {
                // A round may also end without crashing, for example when little is left to send,
                // so crashes are counted rather than expected each time.
                ++crashes;
            }
        }
    }
    // The random failures are still switched on here, so the final drain has to retry its way
    // through them too.
    const FlushSummary last = flusher().run_until_empty();
    ASSERT_FALSE(last.stop) << to_string(*last.stop);
    // Without a single crash the checks below would say nothing about recovery.
    EXPECT_GT(crashes, 0);

    // No edit lost: all delivered, none left dormant.
    EXPECT_TRUE(queue().empty());
    // 300 in all. An issue created twice after a lost answer would make it 301, even if its marker
    // led no lookup to it.
    EXPECT_EQ(server.issues().size(), static_cast<std::size_t>(3 * kPerKind));

    const auto cards = store.read_all_cards().value();
    for (const auto& c : cards) {
        auto units = store.read_units_by_card(c.card_id).value();
        // Bodies are compared whole, so the units need one fixed order. The ids are zero-padded,
        // so text order is also number order.
        std::ranges::sort(units, {}, &db::sqlite::SerialUnitRow::serial_id);
        expect_issue("card", c.card_id, {render_card(c, units)});
        EXPECT_EQ(issues_of("card", c.card_id).at(0).number, c.github_issue_number);

        // Each note once, as the comment that carries its marker.
        const auto comments = issues_of("card", c.card_id).at(0).comments;
        EXPECT_TRUE(store.call(&Records::read_unsynced_notes, c.card_id).value().empty());
        EXPECT_EQ(comments.size(), c.notes.size()) << c.card_id;
        for (const auto& note : c.notes) {
            // Equal totals are not enough: three comments for three notes could be one note twice
            // and another missing.
            EXPECT_EQ(std::ranges::count_if(comments,
                                            [&](const testing::FakeComment& comment) {
                                                return comment.body.find(note.content) !=
                                                       std::string::npos;
                                            }),
                      1)
                << c.card_id << " " << note.content;
        }
    }
    for (int i = 0; i < kPerKind; ++i) {
        const auto product = store.read_product_by_id(product_id(i)).value().value();
        expect_issue("product", product.product_id, {render_product(product)});

        const auto unit = store.read_unit_by_id(serial_id(i)).value().value();
        // The assignment can be dereferenced because set-up gives each unit a card and edit()
        // keeps it.
        const auto card_issue = store.read_card_issue_number(*unit.assigned_card_id).value();
        // The card's link appears once the card's issue was known at a save.
        expect_issue("unit", unit.serial_id,
                     {render_unit(unit, card_issue), render_unit(unit, std::nullopt)});
        // Under its product's issue.
        EXPECT_EQ(issues_of("unit", unit.serial_id).at(0).parent,
                  issues_of("product", unit.product_id).at(0).number)
            << unit.serial_id;
    }
}

}  // namespace
}  // namespace harbrook::sync::github::test
