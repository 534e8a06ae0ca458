// `harbrook sync shopify`, `status` and `harbrook run` as an operator runs
// them, against the fake Shopify (and, for `run`, the fake GitHub) on
// 127.0.0.1: the summary and its JSON, a second sync that finds nothing,
// refused tokens, a dry run that leaves the file's bytes alone, and the loop
// end to end with its failures, its stop and SIGTERM.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testing/fake_github/fake_github.hpp"
#include "testing/fake_shopify/fake_shopify.hpp"
#include "tests/cli/cli_program_fixture.hpp"
#include "tests/cli/cli_served_app.hpp"
#include "tests/support/eventually.hpp"

namespace harbrook::cli {
namespace {

// The decimal number at `at` in `text` when `suffix` follows it.
std::optional<int> number_then(std::string_view text, std::size_t at, std::string_view suffix) {
    // Only plain digits are taken, with no sign or leading space. For "cycle 12: " with `at` 6 and
    // suffix ": ", `end` stops at 8, the suffix matches there and the result is 12.
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    // No digit gives nullopt, and so does an `at` past the end, before substr could throw. More
    // than nine digits are refused because 999999999 still fits an int, so std::stoi below cannot
    // overflow.
    if (end == at || end - at > 9 || text.substr(end, suffix.size()) != suffix)
        return std::nullopt;
    return std::stoi(std::string(text.substr(at, end - at)));
}

namespace fake = harbrook::testing;
using nlohmann::json;
using testing_support::expect_one_line_error;
using testing_support::Outcome;
using testing_support::Program;

constexpr const char* kShop = "acme.myshopify.com";
constexpr const char* kShopifyToken = "shpat_cli_sync_test_0123456789";
constexpr const char* kGitHubToken = "ghp_cli_sync_test_0123456789";

fake::FakeShopifyOptions shopify_options() {
    fake::FakeShopifyOptions options;
    options.token = kShopifyToken;
    options.echo_token = true;  // a refusal quotes the token: the program must not
    // Most tests run without the bucket; SyncOnTerminal turns it on because its live line shows
    // it.
    options.bucket = false;
    return options;
}

fake::FakeGitHubOptions github_options() {
    fake::FakeGitHubOptions options;
    options.token = kGitHubToken;
    return options;
}

// Reads in binary so that the comparison is of exact bytes. A file that cannot be opened gives an
// empty string, not a failure.
std::string bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void expect_no_secret(const Outcome& outcome) {
    // Both tokens are looked for in both streams, whichever of them the command needed, because
    // tokens() hands over the two together.
    for (const char* token : {kShopifyToken, kGitHubToken}) {
        EXPECT_EQ(outcome.out.find(token), std::string::npos) << outcome.out;
        EXPECT_EQ(outcome.err.find(token), std::string::npos) << outcome.err;
    }
}

// An order in transit; `delivered` moves it on, updated a minute later.
sync::shopify::Order order(int number, bool delivered = false) {
    // The changed order is updated at 10:01, later than the 10:00 cursor that a sync of the plain
    // order leaves behind, so a sync going on from that cursor has something new to read.
    auto order = fake::sample_order(number, "2026-12-01T10:00:00Z", 1, 1);
    if (delivered) {
        order.updated_at = "2026-12-01T10:01:00Z";
        order.fulfillments[0].display_status = "DELIVERED";
        order.fulfillments[0].delivered_at = order.updated_at;
    }
    return order;
}

// Each test gets its own fixture object, hence its own fake Shopify and a freshly migrated file;
// orders and faults do not carry over from one test to the next.
class Sync : public Program {
  protected:
    // The options come in as a parameter because the fake is built here, before SetUp runs; a
    // derived fixture that needs others must pass them through its constructor.
    explicit Sync(fake::FakeShopifyOptions options = shopify_options())
        : shopify_(std::move(options)) {}

    void SetUp() override {
        Program::SetUp();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // fake that did not start.
        ASSERT_TRUE(shopify_.running());
        migrate();
    }

    // The extra arguments go last, after the shop and the fake's address, so a test adds only the
    // flags it is about.
    std::vector<std::string> sync_args(std::vector<std::string> more = {},
                                       std::string shop = kShop) const {
        std::vector<std::string> args{"sync",          "shopify",   "--shop",
                                      std::move(shop), "--api-url", shopify_.base_url()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // Tokens travel in the environment rather than among the arguments. A test for a missing or
    // wrong token passes its own map instead.
    static std::map<std::string, std::string> tokens() {
        return {{"SHOPIFY_ACCESS_TOKEN", kShopifyToken}, {"GITHUB_TOKEN", kGitHubToken}};
    }

    // This is a real sync, not a query: it writes cards and moves the cursor, so calling it twice
    // is not the same as calling it once. It must exit 0 for the output to be worth parsing.
    json sync_json() const {
        const Outcome outcome = harbrook(sync_args({"--json"}), tokens());
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        expect_no_secret(outcome);
        return json::parse(outcome.out);
    }

    fake::FakeShopify shopify_;
};

TEST_F(Sync, ReportsWhatItDidAndASecondSyncOverTheSameOrdersWritesAndQueuesNothing) {
    shopify_.put_orders({order(1), order(2), order(3)});
    // Without --no-bulk a shop's first sync is a bulk import, which writes a note to standard
    // error and would break the check for an empty one below.
    const Outcome first = harbrook(sync_args({"--no-bulk"}), tokens());
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "") << "no live line and no note off a terminal";
    expect_no_secret(first);
    // The newline ends each number, so a 3 cannot pass by being the start of 30.
    for (const char* line : {"orders read       3\n", "cards created     3\n",
                             "cards changed     0\n", "cards unchanged   0\n"})
        EXPECT_NE(first.out.find(line), std::string::npos) << first.out;
    // Kept as the mark for the second sync: the queue must have exactly this size afterwards,
    // which shows that nothing was queued even if the summary's own count were wrong.
    const auto queued = json_of({"queue", "list", "--json"}).size();
    EXPECT_GE(queued, 3u) << "a SaveCard edit per new card at least";
    EXPECT_EQ(json_of({"cards", "list", "--json"})["cards"].size(), 3u);

    const json second = sync_json();
    EXPECT_EQ(second["shop"], kShop);
    EXPECT_EQ(second["cards_created"], 0) << second;
    EXPECT_EQ(second["cards_changed"], 0) << second;
    EXPECT_EQ(second["products_changed"], 0) << second;
    EXPECT_EQ(second["edits_queued"], 0) << second;
    EXPECT_EQ(json_of({"queue", "list", "--json"}).size(), queued);
    // A fatal check, because the lines below index into the cursor and also compare it with the
    // one that status reports.
    ASSERT_TRUE(second["cursor"].is_object()) << second;
    // All three orders carry this same updated_at, so the time does not tell which of them the
    // cursor stands on; its order_id does, and the text form of status must show that.
    EXPECT_EQ(second["cursor"]["updated_at"], "2026-12-01T10:00:00Z");

    // The cursor and the time of the last good sync, in both forms.
    const json status = json_of({"status", "--json"});
    // Asserted before shops[0] is read; one synced shop must give exactly one entry.
    ASSERT_EQ(status["shops"].size(), 1u) << status;
    EXPECT_EQ(status["shops"][0]["shop"], kShop);
    EXPECT_EQ(status["shops"][0]["cursor"], second["cursor"]);
    EXPECT_TRUE(status["shops"][0]["last_good_sync_at"].is_string()) << status;
    const Outcome text = harbrook({"status"});
    EXPECT_NE(text.out.find(fmt::format("{} ", kShop)), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(second["cursor"]["order_id"].get<std::string>()), std::string::npos)
        << text.out;
}

class SyncOnTerminal : public Sync {
  protected:
    // Static because it runs while the base class is still to be constructed, when no member may
    // be used yet.
    static fake::FakeShopifyOptions with_bucket() {
        auto options = shopify_options();
        options.bucket = true;
        options.restore_rate = 1000;  // the waits a page's cost brings stay short
        return options;
    }
    SyncOnTerminal() : Sync(with_bucket()) {}
};

// A shop with no cursor yet is imported through one bulk operation unless
// --no-bulk says otherwise; once it has a cursor, a sync reads page by page.
TEST_F(Sync, AShopsFirstSyncIsABulkImportAndTheNextOneReadsPageByPage) {
    shopify_.put_orders({order(1), order(2), order(3)});
    // The same arguments are used for both syncs here; only the cursor stored by the first one
    // makes the second read page by page.
    const Outcome first = harbrook(sync_args(), tokens());
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.err.find("harbrook: bulk import "), std::string::npos) << first.err;
    EXPECT_NE(first.err.find(": 3 orders, 3 cards created, "), std::string::npos) << first.err;
    EXPECT_EQ(json_of({"cards", "list", "--json"})["cards"].size(), 3u);

    const Outcome next = harbrook(sync_args(), tokens());
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.err, "") << "no second bulk import";

    // The two flags contradict each other, so this is a command line error with status 2, even
    // though the shop could be synced.
    EXPECT_EQ(harbrook(sync_args({"--bulk", "--no-bulk"}), tokens()).status, 2);
}

TEST_F(SyncOnTerminal, RedrawsOneLiveLineWithTheBucketThenPrintsTheSummary) {
    std::vector<sync::shopify::Order> orders;
    for (int n = 1; n <= 30; ++n)
        orders.push_back(order(n));
    shopify_.put_orders(std::move(orders));
    // On a terminal the live line and the summary arrive in one text, so the checks below search
    // that text for both.
    const std::string written = harbrook_on_terminal(sync_args({"--no-bulk"}), tokens());

    // The carriage return in front shows that the line was redrawn from its start and not printed
    // as a new line.
    EXPECT_NE(written.find("\r30 orders read, 30 cards created, 0 changed, bucket "),
              std::string::npos)
        << written;
    EXPECT_NE(written.find("/1000"), std::string::npos) << written;
    // The terminal sequence that erases to the end of the line; without it, a shorter text would
    // leave the tail of a longer one standing.
    EXPECT_NE(written.find("\x1b[K"), std::string::npos) << written;
    // The terminal turns each newline into a carriage return and a newline, so the summary lines
    // end in \r\n here and in a plain \n on a pipe.
    EXPECT_NE(written.find("orders read       30\r\n"), std::string::npos) << written;
    EXPECT_EQ(written.find(kShopifyToken), std::string::npos);
}

TEST_F(Sync, DryRunReadsShopifyAndLeavesTheFileByteForByte) {
    shopify_.put_orders({order(1), order(2)});
    // A real sync first, so that the file holds both cards and a cursor, and the dry run has one
    // changed card to find rather than two new ones.
    ASSERT_EQ(harbrook(sync_args(), tokens()).status, 0);
    shopify_.put_order(order(2, true));
    // Taken after the order changed on the fake but before the dry run, so any difference later is
    // the dry run's doing.
    const std::string before = bytes_of(db_);

    const Outcome dry = harbrook(sync_args({"--dry-run", "--json"}), tokens());
    ASSERT_EQ(dry.status, 0) << dry.err;
    const json summary = json::parse(dry.out);
    EXPECT_EQ(summary["dry_run"], true);
    EXPECT_EQ(summary["cards_changed"], 1) << summary;
    EXPECT_EQ(bytes_of(db_), before);
    // SQLite can keep committed changes in this file beside the database, so equal bytes in the
    // main file alone would not prove that nothing was written.
    EXPECT_FALSE(std::filesystem::exists(db_ + "-wal"));

    // What the dry run saw is still there for the real one.
    EXPECT_EQ(sync_json()["cards_changed"], 1);
}

struct RefusedCase {
    // Serves as the GoogleTest name, so it must be unique and hold only letters, digits and
    // underscores. The test body also compares it to pick the case that needs a token file.
    std::string name;
    std::vector<std::string> args;  // after the sync arguments
    std::string shop;
    std::map<std::string, std::string> env;
    // 1 when the token is missing, unusable or refused, 2 when the command line itself is wrong.
    int status;
    std::string cause;
};

// GoogleTest finds this through the argument's type, so it must stay in RefusedCase's namespace.
// It prints the name alone, which keeps the environment with its token out of the test's messages.
void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.name;
}

class SyncRefused : public Sync, public ::testing::WithParamInterface<RefusedCase> {};

// Each refusal is one line naming its cause, shows no token and writes no
// card.
TEST_P(SyncRefused, ExitsWithOneLineNamingTheCause) {
    const RefusedCase& c = GetParam();
    // There is an order to import, so an empty card list at the end is due to the refusal and not
    // to an empty shop.
    shopify_.put_order(order(1));
    std::vector<std::string> args = sync_args(c.args, c.shop);
    std::map<std::string, std::string> env = c.env;
    // The file's path lies in the test's own folder and is not known when the table is built, so
    // this case is recognised by name. Renaming the row without this line would leave the run with
    // no token file.
    if (c.name == "token_file_others_may_read") {
        const std::string file = (folder_ / "token").string();
        std::ofstream(file) << kShopifyToken << "\n";
        ::chmod(file.c_str(), 0644);
        // This row's environment is empty, so the file is the only source of a token and its mode,
        // 0644, is the only thing to refuse.
        args.insert(args.end(), {"--token-file", file});
    }
    const Outcome outcome = harbrook(args, env);
    expect_one_line_error(outcome, c.status, c.cause);
    expect_no_secret(outcome);
    EXPECT_EQ(json_of({"cards", "list", "--json"})["cards"].size(), 0u);
}

// The rows with malformed or conflicting arguments carry the right token, so the argument alone
// causes the refusal. In the line break row the expected cause is the variable's name: the error
// has to say where the bad token came from without quoting it.
INSTANTIATE_TEST_SUITE_P(
    Causes, SyncRefused,
    ::testing::Values(
        RefusedCase{"wrong_token",
                    {},
                    kShop,
                    {{"SHOPIFY_ACCESS_TOKEN", "shpat_wrong"}},
                    1,
                    "Shopify refused the token"},
        RefusedCase{"no_token", {}, kShop, {}, 1, "no Shopify token"},
        RefusedCase{"token_with_line_break",
                    {},
                    kShop,
                    {{"SHOPIFY_ACCESS_TOKEN", std::string(kShopifyToken) + "\nX-Other: 1"}},
                    1,
                    "SHOPIFY_ACCESS_TOKEN"},
        RefusedCase{
            "token_file_others_may_read", {}, kShop, {}, 1, "is accessible by group or others"},
        RefusedCase{"not_a_shop_domain",
                    {},
                    "acme.example.com",
                    {{"SHOPIFY_ACCESS_TOKEN", kShopifyToken}},
                    2,
                    "malformed shop"},
        RefusedCase{"since_not_a_time",
                    {"--since", "yesterday"},
                    kShop,
                    {{"SHOPIFY_ACCESS_TOKEN", kShopifyToken}},
                    2,
                    "malformed time"},
        RefusedCase{"since_with_full",
                    {"--since", "2026-12-01", "--full"},
                    kShop,
                    {{"SHOPIFY_ACCESS_TOKEN", kShopifyToken}},
                    2,
                    "excludes"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// `harbrook run` between the two fakes, with a short interval.
class Run : public Sync {
  protected:
    Run() : github_(github_options()) {}

    // Both base addresses point at the fakes. The interval stands as an element of its own, "1s",
    // because the test with --serve finds it by that value and replaces it.
    std::vector<std::string> run_args() const {
        return {"run",
                "--repo",
                "harbrook/mirror",
                "--shop",
                kShop,
                "--interval",
                "1s",
                "--api-url",
                github_.base_url(),
                "--shopify-api-url",
                shopify_.base_url()};
    }

    // The body of order #1001's issue (its products have issues of their
    // own); empty until it exists.
    std::string card_issue() const {
        // The trailing space keeps "Order #1001 " from matching an order such as #10010.
        for (const auto& issue : github_.issues()) {
            if (issue.title.starts_with("Order #1001 "))
                return issue.body;
        }
        return {};
    }

    // Counts the numbered cycle lines, whatever they report. The text searched for is 8 characters
    // long, so at + 8 is where the number starts: "Z cycle 2: " counts, while "cycle 1 done; next
    // in " does not, having no colon after its number.
    static int cycle_lines(const std::string& err) {
        int count = 0;
        for (std::size_t at = err.find("Z cycle "); at != std::string::npos;
             at = err.find("Z cycle ", at + 1)) {
            count += number_then(err, at + 8, ": ").has_value() ? 1 : 0;
        }
        return count;
    }

    fake::FakeGitHub github_;
};

// The cycle line that synced a changed card and delivered, as "cycle N: M
// orders read, 0 cards created, 1 changed, Q edits queued; D edits
// delivered" with D at least 1.
std::optional<int> cycle_that_changed_a_card(const std::string& err) {
    // For "cycle 3: 1 orders read, 0 cards created, 1 changed, 2 edits queued; 2 edits delivered"
    // the first number is 3, the next starts after that digit and ": ", and the last starts 15
    // characters into " edits queued; ", just past it. With 2 delivered, the result is 3.
    std::size_t line_start = 0;
    while (line_start < err.size()) {
        // The last line may have no newline yet, since read_until calls this on whatever has
        // arrived; min then ends the line at the end of the text. A line cut short lacks " edits
        // delivered" and is not taken, so a later call sees it whole.
        const std::size_t line_end = std::min(err.find('\n', line_start), err.size());
        const std::string_view line(err.data() + line_start, line_end - line_start);
        line_start = line_end + 1;
        const std::size_t at = line.find("cycle ");
        if (at == std::string_view::npos)
            continue;
        const auto cycle = number_then(line, at + 6, ": ");
        // The text after the number is fixed, so a cycle that created a card or changed none is
        // passed over here.
        const auto read = cycle ? number_then(line, at + 6 + std::to_string(*cycle).size() + 2,
                                              " orders read, 0 cards created, 1 changed, ")
                                : std::nullopt;
        const std::size_t queued = line.find(" edits queued; ");
        const auto delivered = read && queued != std::string_view::npos
                                   ? number_then(line, queued + 15, " edits delivered")
                                   : std::nullopt;
        // A cycle that changed the card but delivered nothing does not count; the search goes on
        // with the next line.
        if (delivered && *delivered >= 1)
            return cycle;
    }
    return std::nullopt;
}

TEST_F(Run, AnOrderChangedOnShopifyReachesItsIssueWithinTwoCyclesAndSigtermEndsWithASummary) {
    shopify_.put_order(order(1));
    // The order is in place before the program starts, so the first cycle can already create its
    // issue.
    auto run = start(run_args(), tokens());
    ASSERT_TRUE(fake::eventually([&] { return !card_issue().empty(); }));
    const std::string before = card_issue();

    // Cycles logged so far: the change can only be missed by the one in
    // flight, so the next but one must carry it to GitHub.
    int logged = 0;
    // The lambda sees all of standard error so far on each call, so `logged` ends as the number of
    // cycle lines read when the wait stopped.
    ASSERT_TRUE(run->read_until([&](const std::string& err) {
        logged = cycle_lines(err);
        return logged >= 1;
    }));
    // The same order number with a later update, so the sync meets a change to a known card and
    // not a new one.
    shopify_.put_order(order(1, true));
    ASSERT_TRUE(fake::eventually([&] { return card_issue() != before; }));
    EXPECT_NE(card_issue().find("Delivered"), std::string::npos) << card_issue();
    const auto issues = github_.issues().size();
    // The issue can change on GitHub before the cycle's line is logged. Waiting for the line
    // before the signal keeps the stop from cutting it off, and guarantees a value for the
    // dereference further down.
    ASSERT_TRUE(run->read_until(
        [](const std::string& err) { return cycle_that_changed_a_card(err).has_value(); }));

    run->signal(SIGTERM);
    const Outcome outcome = run->finish();
    // The program has to handle the signal and end by itself: had SIGTERM killed it, the status
    // would be 128 + 15 = 143.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // With one cycle logged before the change, the cycle that carries it may be number 3 at the
    // latest. The outcome holds the whole of standard error, including what the earlier waits
    // read.
    EXPECT_LE(*cycle_that_changed_a_card(outcome.err), logged + 2) << outcome.err;
    EXPECT_NE(outcome.out.find("cycles failed     0\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("edits delivered   "), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.err.find("interrupted"), std::string::npos) << outcome.err;
    expect_no_secret(outcome);
    EXPECT_EQ(github_.issues().size(), issues) << "the change edits the issue, adds none";
}

TEST_F(Run, WithServeTheAppAnswersBesideTheLoopAndShowsItsLastFlush) {
    shopify_.put_order(order(1));
    std::vector<std::string> args = run_args();
    // A cycle an hour: a second cycle comes only from the app's Deliver now.
    *std::ranges::find(args, "1s") = "1h";
    args.insert(args.end(), {"--serve", "--no-browser", "--author", "ana"});
    // Blocks until the address is printed and the program says it serves, and throws otherwise, so
    // the session below has a server to sign in to.
    auto served = testing_support::Served::from(start(args, tokens()));
    const testing_support::AppSession app(served);
    json delivery;
    // The app may answer before the first cycle has flushed, so this polls. A missing key reads as
    // null on a json that is not const, which here means waiting on, and `delivery` keeps the last
    // answer for the checks below.
    ASSERT_TRUE(fake::eventually([&] {
        delivery = app.get_json("/api/mirror")["delivery"];
        return !delivery["last"].is_null();
    }));
    EXPECT_EQ(delivery["last"]["by"], "loop");
    EXPECT_EQ(delivery["last"]["stopped"], nullptr) << delivery;
    EXPECT_FALSE(app.get_json("/api/mirror")["shops"][0]["last_good_sync_at"].is_null());
    // The loop holds the flush lease: Deliver now wakes it for its next
    // cycle at once.
    const auto deliver = app.post("/api/mirror/deliver", json::object());
    // 202 says the request was accepted, not that the delivery is done, so the next check waits
    // for the cycle itself.
    EXPECT_EQ(deliver.status, 202) << deliver.body;
    // read_until gives up after 60 seconds by default, far short of the one hour interval, so a
    // second cycle within that time can only come from the request.
    EXPECT_TRUE(served.child->read_until(
        [](const std::string& err) { return err.find(" cycle 2: ") != std::string::npos; }));

    served.child->signal(SIGTERM);
    const Outcome outcome = served.child->finish();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("cycles failed     0\n"), std::string::npos) << outcome.out;
    expect_no_secret(outcome);
}

TEST_F(Run, ACycleThatFailsIsReportedAndTheNextOneCarriesOn) {
    // More server errors than the client retries: the first cycle's sync fails.
    for (int i = 0; i < 5; ++i)
        shopify_.push_fault(fake::ShopifyFault::bad_gateway_html);
    shopify_.put_order(order(1));
    auto run = start(run_args(), tokens());
    // An issue appears only once a later cycle has read the order, so this wait itself shows that
    // the loop went on after the failure.
    ASSERT_TRUE(fake::eventually([&] { return !card_issue().empty(); }));
    ASSERT_TRUE(run->read_until(
        [](const std::string& err) { return err.find("1 cards created") != std::string::npos; }));
    run->signal(SIGTERM);
    const Outcome outcome = run->finish();
    // A failed cycle is reported and counted, yet the run still ends with 0 when it is told to
    // stop; a refused token, below, is the failure that ends it with 1.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.err.find("cycle 1: sync failed: "), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("<html"), std::string::npos) << "the HTML body is not shown";
    // Exactly one: the cycles after the first must have succeeded.
    EXPECT_NE(outcome.out.find("cycles failed     1\n"), std::string::npos) << outcome.out;
}

TEST_F(Run, OnATerminalTheCycleLinesScrollAboveALiveLineThatCountsDown) {
    shopify_.put_order(order(1));
    std::vector<std::string> args = run_args();
    args.emplace_back("--no-bulk");  // the live line of a paced cycle
    // The loop does not end by itself, so the last argument names the text after which it gets
    // SIGTERM. By then the first cycle's line and the countdown have both been drawn.
    const std::string written = harbrook_on_terminal(args, tokens(), "cycle 1 done; next in ");

    const std::size_t first_cycle = written.find(" cycle 1: 1 orders read, 1 cards created");
    // Fatal, because the position is used below as the place to search back from.
    ASSERT_NE(first_cycle, std::string::npos) << written;
    // A finished cycle's line replaces the live line and stays on its own line.
    EXPECT_EQ(written.rfind("\r\x1b[K", first_cycle), written.rfind('\r', first_cycle)) << written;
    // The live line starts right at the carriage return, with no time in front, unlike the logged
    // line of the same cycle.
    EXPECT_NE(written.find("\rcycle 1 done; next in "), std::string::npos) << written;
    EXPECT_NE(written.find("cycles            "), std::string::npos) << written;
    EXPECT_EQ(written.find(kShopifyToken), std::string::npos);
    EXPECT_EQ(written.find(kGitHubToken), std::string::npos);
}

TEST_F(Run, ARefusedTokenEndsTheRunWithExitOne) {
    shopify_.put_order(order(1));
    auto env = tokens();
    // Only the Shopify token is wrong; the GitHub one stays good, so the refusal can come from one
    // side alone.
    env["SHOPIFY_ACCESS_TOKEN"] = "shpat_wrong";
    auto run = start(run_args(), env);
    // No signal is sent: the program must end by itself, and finish() throws if it is still
    // running after a minute.
    const Outcome outcome = run->finish();
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_NE(outcome.err.find("harbrook: Shopify refused the token"), std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.out.find("cycles            1\n"), std::string::npos) << outcome.out;
    // The first sync was refused, so there was no card to deliver and GitHub must have been left
    // without an issue.
    EXPECT_TRUE(github_.issues().empty());
    expect_no_secret(outcome);
}

}  // namespace
}  // namespace harbrook::cli
