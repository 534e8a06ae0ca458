// From the app to GitHub, end to end: `harbrook serve` over a file whose
// card and unit already have issues on the fake GitHub; a note written and
// a unit assigned through the app's HTTP API (cookie, CSRF token and
// Origin, as the page sends them); the mirror's "Deliver now" runs a pass.
// The note arrives as exactly one comment on the card's issue, the card's
// and the unit's issues are updated once each, and a flush after it sends
// nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "service/db/sqlite/records.hpp"
#include "testing/fake_github/fake_github.hpp"
#include "tests/cli/cli_program_fixture.hpp"
#include "tests/cli/cli_served_app.hpp"
#include "tests/support/eventually.hpp"

namespace harbrook::cli::testing_support {
namespace {

namespace fake = harbrook::testing;
using nlohmann::json;

// The fake GitHub is set to this token and the program gets the same one through its environment.
// It is distinctive enough to be searched for in the program's output at the end.
constexpr const char* kToken = "ghp_serve_flush_test_token_0123456789";
constexpr const char* kNote = "shipped with spare strap";

// SetUp brings the file and the fake to a settled state: a product, a unit and a card, each
// already delivered once. What a test then sees on the fake comes from its own actions.
class ServeFlush : public Program {
  protected:
    // The options are filled in by a lambda called on the spot, because the fake takes them in the
    // initializer list, before the constructor body could set the token.
    ServeFlush()
        : github_([] {
              fake::FakeGitHubOptions accepting;
              accepting.token = kToken;
              return accepting;
          }()) {}

    void SetUp() override {
        // The base class makes the folder and the database path, which migrate() needs.
        Program::SetUp();
        ASSERT_TRUE(github_.running());
        migrate();
        const auto records = store();
        ASSERT_TRUE(records.upsert_product(db::sqlite::ProductRow{"lamp", "Lamp", {}, {}, {}}));
        // The unit starts as Available and on no card, so assigning it later is a real change that
        // has to reach its issue.
        ASSERT_TRUE(
            records.upsert_unit(db::sqlite::SerialUnitRow{"L-1", "lamp", "Available", {}, {}, {}}));
        db::sqlite::CardRow card;
        card.card_id = "C-1";
        card.shopify_order_name = "#1001";
        card.shipment_status = "Preparing";
        card.product_names = {"Lamp"};
        ASSERT_TRUE(records.upsert_card(card));
        for (const auto& [type, id, edit] :
             {std::tuple{"product", "lamp", "SaveProduct"}, std::tuple{"unit", "L-1", "SaveUnit"},
              std::tuple{"card", "C-1", "SaveCard"}})
            ASSERT_TRUE(records.enqueue_pending_edit(type, id, edit, "{}"));
        // Every record gets its issue before the app is used.
        const Outcome first = harbrook(flush_args({"--until-empty"}), token());
        ASSERT_EQ(first.status, 0) << first.err;
        // There are two layers to check: whether the read worked, and whether the card has a
        // number. The unit below has a third, since the row itself may be absent.
        const auto card_issue = records.read_card_issue_number("C-1");
        ASSERT_TRUE(card_issue && *card_issue);
        card_issue_ = **card_issue;
        const auto unit = records.call(&db::sqlite::Records::read_unit_by_id, std::string("L-1"));
        ASSERT_TRUE(unit && *unit && (*unit)->github_issue_number);
        unit_issue_ = *(*unit)->github_issue_number;
        // The requests of the first flush are dropped here, so writes() counts only what follows.
        github_.clear_requests();
    }

    std::vector<std::string> flush_args(std::vector<std::string> more) const {
        std::vector<std::string> args{"flush", "--repo", "harbrook/mirror", "--api-url",
                                      github_.base_url()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    static std::map<std::string, std::string> token() { return {{"GITHUB_TOKEN", kToken}}; }

    // The requests that changed something on GitHub, as "METHOD path".
    std::vector<std::string> writes() const {
        // Reads are left out because a delivery may look things up; the tests count only changes.
        std::vector<std::string> sent;
        for (const auto& request : github_.requests())
            if (request.method != "GET")
                sent.push_back(request.method + " " + request.path);
        // Sorting keeps the comparison independent of the order of delivery, so the expected list
        // has to be sorted as well.
        std::ranges::sort(sent);
        return sent;
    }
    // Issue 3 gives "/repos/harbrook/mirror/issues/3", in the form the fake records paths.
    std::string issue_path(std::int64_t number) const {
        return fmt::format("/repos/harbrook/mirror/issues/{}", number);
    }

    fake::FakeGitHub github_;
    // Both numbers are read back from the database after the first flush, since the fake hands
    // them out.
    std::int64_t card_issue_ = 0;
    std::int64_t unit_issue_ = 0;
};

TEST_F(ServeFlush, ANoteAndAnAssignmentMadeInTheAppReachGitHubOnce) {
    // serve runs until it is signalled, so it is started as a child and not run to its end like
    // the other commands.
    Served served = Served::from(start({"serve", "--no-browser", "--repo", "harbrook/mirror",
                                        "--api-url", github_.base_url(), "--author", "ana"},
                                       token()));
    const AppSession app(served);
    const Reply noted = app.post("/api/cards/C-1/notes", {{"content", kNote}});
    ASSERT_EQ(noted.status, 200) << noted.body;
    const Reply assigned = app.post("/api/cards/C-1/units", {{"serial", "L-1"}});
    ASSERT_EQ(assigned.status, 200) << assigned.body;
    // Two posts make three edits, because the assignment changes the card as well as the unit.
    EXPECT_EQ(app.get_json("/api/mirror")["queue"].size(), 3u);  // note, card, unit

    const Reply deliver = app.post("/api/mirror/deliver", json::object());
    // 202 means that the pass was accepted, not that it is finished, so the result has to be
    // polled for.
    ASSERT_EQ(deliver.status, 202) << deliver.body;
    json delivery;
    // Both conditions are needed: before the pass begins nothing may be running yet, and only a
    // filled "last" shows that one has ended. The variable is declared outside the lambda so that
    // the checks below read the same answer that ended the wait.
    ASSERT_TRUE(fake::eventually([&] {
        delivery = app.get_json("/api/mirror")["delivery"];
        return !delivery["running"].get<bool>() && !delivery["last"].is_null();
    }));
    EXPECT_EQ(delivery["last"]["by"], "app");
    EXPECT_EQ(delivery["last"]["delivered"], 3) << delivery;
    EXPECT_EQ(delivery["last"]["stopped"], nullptr) << delivery;
    EXPECT_EQ(app.get_json("/api/mirror")["queue"], json::array());

    // The note becomes a comment, and the card and the unit each get one update. Comparing the
    // full list also rules out a repeated request or a newly created issue.
    std::vector<std::string> expected = {"PATCH " + issue_path(card_issue_),
                                         "PATCH " + issue_path(unit_issue_),
                                         "POST " + issue_path(card_issue_) + "/comments"};
    std::ranges::sort(expected);
    EXPECT_EQ(writes(), expected);
    // The issues are kept in a local copy, so the iterators found in it stay valid for the checks.
    const auto issues = github_.issues();
    const auto card = std::ranges::find(issues, card_issue_, &fake::FakeIssue::number);
    ASSERT_NE(card, issues.end());
    // The card was set up without notes, so the single comment can only be the one written in the
    // app.
    ASSERT_EQ(card->comments.size(), 1u);
    EXPECT_NE(card->comments[0].body.find(kNote), std::string::npos) << card->comments[0].body;
    const auto unit = std::ranges::find(issues, unit_issue_, &fake::FakeIssue::number);
    ASSERT_NE(unit, issues.end());
    EXPECT_NE(unit->body.find("Assigned"), std::string::npos) << unit->body;

    // A second flush, while the app still serves, finds nothing to send.
    github_.clear_requests();
    // This flush is a separate process on the file the app still has open, so the two must be able
    // to share it.
    const Outcome again = harbrook(flush_args({"--once"}), token());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("delivered    0"), std::string::npos) << again.out;
    EXPECT_EQ(writes(), std::vector<std::string>());

    // SIGTERM has to come before finish(), which waits for the exit. A stop asked for in this way
    // counts as success, with status 0.
    served.child->signal(SIGTERM);
    const Outcome stopped = served.child->finish();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.out.find(kToken), std::string::npos);
    EXPECT_EQ(stopped.err.find(kToken), std::string::npos);
}

// start() gets no extra environment here, so GITHUB_TOKEN is unset. The server still starts; only
// the delivery is refused, with an error that names the variable.
TEST_F(ServeFlush, DeliverNowWithoutATokenSaysWhereOneIsLookedFor) {
    Served served = Served::from(start(
        {"serve", "--no-browser", "--repo", "harbrook/mirror", "--api-url", github_.base_url()}));
    const AppSession app(served);
    const Reply deliver = app.post("/api/mirror/deliver", json::object());
    EXPECT_EQ(deliver.status, 503);
    EXPECT_NE(json::parse(deliver.body)["error"].get<std::string>().find("GITHUB_TOKEN"),
              std::string::npos)
        << deliver.body;
    // This counts reads too, unlike writes(): without a token, GitHub must not be contacted at
    // all.
    EXPECT_EQ(github_.requests().size(), 0u);
    served.child->signal(SIGTERM);
    EXPECT_EQ(served.child->finish().status, 0);
}

}  // namespace
}  // namespace harbrook::cli::testing_support
