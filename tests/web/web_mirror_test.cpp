// The mirror screen's writes through the whole site (guard included):
// reviving refused and dormant edits, and "Deliver now" refused while
// another runner holds the file's flush lease (naming it) or while the app
// has no way to GitHub. A pass that delivers is proven end to end against
// the fake GitHub (tests/cli/cli_serve_flush_test.cpp).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "service/db/sqlite/records.hpp"
#include "service/db/sqlite/store.hpp"
#include "service/lease/keeper.hpp"
#include "service/platform/process.hpp"
#include "service/web/delivery.hpp"
#include "service/web/guard.hpp"
#include "service/web/routes.hpp"

namespace harbrook::web {
namespace {

using nlohmann::json;

// Serves as the allowed host, the Host header and the Origin of each request, which must agree.
// Requests go straight to Site::handle, so nothing has to listen on this port.
constexpr std::string_view kHost = "127.0.0.1:8080";

// Holds an in-memory store with a queue of three edits, and builds the requests a signed-in page
// would send. Tests make a Site with site(), act through post(), and read the outcome back with
// mirror() or dormant().
class MirrorTest : public ::testing::Test {
  protected:
    // The seeding is a function of its own because the revive test calls it again before each of
    // its cases.
    void SetUp() override { seed(); }

    // Three card edits queued; C-1's refused by GitHub for good, C-2's
    // dormant after its tries.
    void seed() {
        // A new database replaces the old one and the ids are cleared, so nothing from an earlier
        // case remains and ids_[0] is again C-1's edit.
        store_ = *db::sqlite::open_app_in_memory();
        ids_.clear();
        for (const char* id : {"C-1", "C-2", "C-3"})
            ASSERT_TRUE(store_.call(&db::sqlite::Records::enqueue_pending_edit, std::string("card"),
                                    std::string(id), std::string("update_issue"),
                                    std::string("{}")));
        // The ids come from the store, so they are read back. The list is taken to be in queueing
        // order: ids_[0] is C-1's edit, ids_[1] C-2's and ids_[2] C-3's.
        auto edits = store_.call(&db::sqlite::Records::list_pending_edits);
        ASSERT_TRUE(edits && edits->size() == 3u);
        for (const auto& edit : *edits)
            ids_.push_back(edit.id);
        // One refusal is enough to make an edit dormant, without using up its tries.
        ASSERT_TRUE(store_.call(&db::sqlite::Records::refuse_pending_edit, ids_[0],
                                std::string("Validation Failed"),
                                std::string("2026-01-01T00:00:00Z")));
        // Fifteen charged tries bring C-2's edit to dormant, as the flags {true, true, false}
        // checked by the tests show. If the limit on tries rises, this count must follow.
        for (int attempt = 0; attempt < 15; ++attempt)
            ASSERT_TRUE(store_.call(&db::sqlite::Records::charge_pending_edit, ids_[1],
                                    std::string("2026-01-01T00:00:00Z")));
    }

    // A null delivery is allowed: "Deliver now" then answers 503. The cookie name "c" must match
    // the one written in post() and mirror().
    Site site(Delivery* delivery) const {
        return Site(store_, Guard(GuardConfig{{std::string(kHost)}, "c", secrets_}),
                    SiteOptions{"owner/repo", 50, "ana", delivery});
    }
    // Sends all that the guard wants of a write: Host, session cookie, Origin and CSRF token. With
    // with_csrf false only the token is left out, so a refusal can be put down to that.
    Response post(const Site& site, std::string target, std::string body,
                  bool with_csrf = true) const {
        Request request{"POST",
                        std::move(target),
                        {{"Host", std::string(kHost)},
                         {"Cookie", "c=" + secrets_.session},
                         {"Origin", fmt::format("http://{}", kHost)}},
                        std::move(body)};
        if (with_csrf)
            request.headers.emplace_back("X-CSRF-Token", secrets_.csrf);
        return site.handle(request);
    }
    // Reading needs neither Origin nor CSRF token. The status is checked with EXPECT because
    // ASSERT can only be used in a function that returns nothing.
    json mirror(const Site& site) const {
        const Response answer =
            site.handle(Request{"GET",
                                "/api/mirror",
                                {{"Host", std::string(kHost)}, {"Cookie", "c=" + secrets_.session}},
                                ""});
        EXPECT_EQ(answer.status, 200) << answer.body;
        return json::parse(answer.body);
    }
    // The dormant flags of the queue, in queue order.
    std::vector<bool> dormant(const Site& site) const {
        std::vector<bool> flags;
        const json body = mirror(site);
        for (const auto& edit : body["queue"])
            flags.push_back(edit["dormant"].get<bool>());
        return flags;
    }

    db::sqlite::SqliteStore store_ = *db::sqlite::open_app_in_memory();
    std::vector<std::int64_t> ids_;
    // Made once for each test, so every Site built in it accepts the same cookie and token.
    Secrets secrets_ = *make_secrets();
};

// The body is a function of the ids because these are known only once the case's queue has been
// seeded.
struct ReviveCase {
    std::string name;
    std::function<std::string(const std::vector<std::int64_t>&)> body;
    int status;
    std::string answer_part;          // in the answer's body
    std::vector<bool> dormant_after;  // the queue's dormant flags after
};

// "All" counts three revived although only two edits were dormant. With an unknown id among known
// ones nothing is revived: ids_[0] is valid, yet its flag stays true.
TEST_F(MirrorTest, ReviveMakesTheNamedEditsActiveAndRefusesAnUnknownIdWhole) {
    const std::vector<ReviveCase> cases = {
        {"OneRefused",
         [](auto& ids) { return fmt::format(R"({{"ids":[{}]}})", ids[0]); },
         200,
         R"("revived":1)",
         {false, true, false}},
        {"BothStuck",
         [](auto& ids) { return fmt::format(R"({{"ids":[{},{}]}})", ids[0], ids[1]); },
         200,
         R"("revived":2)",
         {false, false, false}},
        {"All",
         [](auto&) { return std::string(R"({"all":true})"); },
         200,
         R"("revived":3)",
         {false, false, false}},
        {"UnknownIdAmongKnown",
         [](auto& ids) { return fmt::format(R"({{"ids":[{},999]}})", ids[0]); },
         404,
         "no edit with id 999",
         {true, true, false}},
        {"NeitherIdsNorAll",
         [](auto&) { return std::string("{}"); },
         422,
         "ids, or all",
         {true, true, false}},
        {"IdsAndAll",
         [](auto& ids) { return fmt::format(R"({{"ids":[{}],"all":true}})", ids[0]); },
         422,
         "ids, or all",
         {true, true, false}},
        {"IdNotANumber",
         [](auto&) { return std::string(R"({"ids":["1"]})"); },
         422,
         "list of whole numbers",
         {true, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed();  // a fresh queue for each case
        const Site app = site(nullptr);
        // Checks the starting point, so that the flags compared at the end show what this request
        // did.
        ASSERT_EQ(dormant(app), (std::vector<bool>{true, true, false}));
        const Response answer = post(app, "/api/queue/revive", c.body(ids_));
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_NE(answer.body.find(c.answer_part), std::string::npos) << answer.body;
        EXPECT_EQ(dormant(app), c.dormant_after);
    }
}

// The body is the one that revives an edit in the "OneRefused" case above, so only the absent
// token can cause the 403.
TEST_F(MirrorTest, ReviveWithoutTheCsrfTokenIsRefusedAndChangesNothing) {
    const Site app = site(nullptr);
    const Response answer =
        post(app, "/api/queue/revive", fmt::format(R"({{"ids":[{}]}})", ids_[0]), false);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(dormant(app), (std::vector<bool>{true, true, false}));
}

// A client that must never be asked: the lease refuses the pass first.
ConnectGitHub no_connection() {
    // Fails without looking at the abort flag. The test of a missing token expects this very text
    // in the answer and on the mirror screen.
    return [](const std::atomic<bool>*)
               -> std::expected<std::unique_ptr<sync::github::GitHubClient>, std::string> {
        return std::unexpected(std::string("no GitHub token: set GITHUB_TOKEN"));
    };
}

TEST_F(MirrorTest, DeliverNowNamesTheRunnerHoldingTheFlushLease) {
    // The lease is taken by this same process, which is why the answer must name this process's
    // own pid and host.
    auto holder = lease::Keeper::take(store_, db::sqlite::LeaseSlot::flush());
    ASSERT_TRUE(holder);
    // Connected (a client that is never used) so that only the lease refuses.
    DeliveryOptions options;
    options.repository = sync::github::Repository{"owner", "repo"};
    // The cast gives both branches of the conditional one type; a unique_ptr and an unexpected
    // have none in common.
    options.connect = [](const std::atomic<bool>* abort) {
        sync::github::ClientOptions client;
        client.base_url = "http://127.0.0.1:9";
        client.token = "unused";
        client.abort = abort;
        auto made = sync::github::make_github_client(std::move(client));
        return made ? std::expected<std::unique_ptr<sync::github::GitHubClient>, std::string>(
                          std::move(*made))
                    : std::unexpected(std::string("cannot make a client"));
    };
    Delivery delivery(store_, std::move(options));
    const Site app = site(&delivery);
    // Null here means that delivery is possible in itself, so the 409 below comes from the lease.
    EXPECT_EQ(mirror(app)["delivery"]["unavailable"], nullptr);

    const Response answer = post(app, "/api/mirror/deliver", "{}");
    EXPECT_EQ(answer.status, 409) << answer.body;
    const json body = json::parse(answer.body);
    EXPECT_EQ(body["holder"]["pid"], platform::this_process_id());
    EXPECT_EQ(body["holder"]["host"], platform::this_host_name());
    // The compared text stops at "until", because the time that follows differs from run to run.
    EXPECT_NE(body["error"].get<std::string>().find(
                  fmt::format("(pid {} on {}) holds this file until ", platform::this_process_id(),
                              platform::this_host_name())),
              std::string::npos)
        << body;
    // A refused request must not look like a pass: none is running and none is recorded as the
    // last.
    const json after = mirror(app)["delivery"];
    EXPECT_EQ(after["running"], false);
    EXPECT_EQ(after["last"], nullptr);

    // Once the other runner has let go, the pass starts (and, with no
    // server at the address, ends having delivered nothing).
    holder->reset();
    // 202 says only that the pass was started; its outcome is not part of this answer.
    EXPECT_EQ(post(app, "/api/mirror/deliver", "{}").status, 202);
}

TEST_F(MirrorTest, DeliverNowWithoutATokenOrRepositorySaysWhatIsMissing) {
    DeliveryOptions no_token;
    no_token.repository = sync::github::Repository{"owner", "repo"};
    no_token.connect = no_connection();
    // This one has both a stated reason and a connect that fails. The stated reason must be the
    // one shown, so it goes before the result of connect.
    DeliveryOptions no_repository;
    no_repository.connect = no_connection();
    no_repository.unavailable = "Deliver now needs the repository";
    // Elements of an initializer list are const, so each pair is copied out by value; the copy of
    // the options can then be moved into Delivery.
    for (auto [options, why] :
         {std::pair{std::move(no_token), "no GitHub token: set GITHUB_TOKEN"},
          std::pair{std::move(no_repository), "Deliver now needs the repository"}}) {
        SCOPED_TRACE(why);
        Delivery delivery(store_, std::move(options));
        const Site app = site(&delivery);
        const Response answer = post(app, "/api/mirror/deliver", "{}");
        EXPECT_EQ(answer.status, 503);
        EXPECT_EQ(json::parse(answer.body)["error"], why);
        // The mirror screen gives the same reason before anyone presses the button.
        EXPECT_EQ(mirror(app)["delivery"]["unavailable"], why);
    }
    // With no Delivery at all the answer is a 503 too.
    EXPECT_EQ(post(site(nullptr), "/api/mirror/deliver", "{}").status, 503);
}

}  // namespace
}  // namespace harbrook::web
