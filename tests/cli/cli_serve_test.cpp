// `harbrook serve` as a user runs it: the printed address opens the board
// over the file, SIGTERM ends it with status 0, the token shows nowhere but
// on standard output, and the command line's refusals (another address
// without a shared secret, every address at once, a bad port or repository).
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "service/db/sqlite/store.hpp"
#include "tests/cli/cli_program_fixture.hpp"
#include "tests/cli/cli_served_app.hpp"

namespace harbrook::cli::testing_support {
namespace {

using nlohmann::json;

class ServeTest : public Program {
  protected:
    void SetUp() override {
        Program::SetUp();
        ASSERT_EQ(harbrook({"migrate"}).status, 0);
        const auto store = db::sqlite::open_file(db_);
        ASSERT_TRUE(store);
        db::sqlite::CardRow card;
        card.card_id = "C-1";
        card.shopify_order_name = "#1001";
        card.shipment_status = "Packing";
        ASSERT_TRUE(store->upsert_card(card));
    }

    // Starts the server and waits for its address.
    Served serve(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"serve", "--no-browser"};
        args.insert(args.end(), extra.begin(), extra.end());
        return Served::from(start(args));
    }
};

Reply get(const std::string& host, const std::string& target, const std::string& cookie = "") {
    return web_get(host, target, cookie);
}

TEST_F(ServeTest, ThePrintedAddressOpensTheBoardAndSigtermStopsWithStatusZero) {
    Served served = serve();
    EXPECT_EQ(served.host.rfind("127.0.0.1:", 0), 0u) << served.host;
    EXPECT_EQ(served.token.size(), 64u);
    EXPECT_EQ(get(served.host, "/api/board").status, 401);
    const auto trade = get(served.host, "/?token=" + served.token);
    ASSERT_EQ(trade.status, 303);
    const std::string cookie =
        trade.header("set-cookie").substr(0, trade.header("set-cookie").find(';'));
    const auto board = get(served.host, "/api/board?group=1", cookie);
    ASSERT_EQ(board.status, 200);
    EXPECT_EQ(json::parse(board.body)["cards"][0]["order"], "#1001");

    served.child->signal(SIGTERM);
    const Outcome outcome = served.child->finish();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err.find(served.token), std::string::npos);
    EXPECT_NE(outcome.err.find("stopped serving"), std::string::npos);
}

TEST_F(ServeTest, AnotherAddressServesWithTheSharedSecretAndAWarning) {
    const auto token_path = folder_ / "serve-token";
    std::ofstream(token_path) << "shared-secret-of-the-team\n";
    ::chmod(token_path.c_str(), 0600);
    // 127.0.0.2 is loopback too on Linux, yet not the default address.
    Served served = serve({"--listen", "127.0.0.2", "--token-file", token_path.string()});
    EXPECT_EQ(served.host.rfind("127.0.0.2:", 0), 0u);
    EXPECT_EQ(served.token, "shared-secret-of-the-team");
    EXPECT_EQ(get(served.host, "/?token=" + served.token).status, 303);
    served.child->signal(SIGINT);
    const Outcome outcome = served.child->finish();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_NE(outcome.err.find("warning: serving on 127.0.0.2"), std::string::npos);
    EXPECT_EQ(outcome.err.find("shared-secret"), std::string::npos);
}

TEST_F(ServeTest, RefusesWhatTheCommandLineCannotServeSafely) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{"serve", "--listen", "192.0.2.1"}, 2, "--token-file"},
        {{"serve", "--listen", "0.0.0.0", "--token-file", "x"}, 2, "not every address"},
        {{"serve", "--listen", "example.com", "--token-file", db_}, 1, ""},
        {{"serve", "--port", "70000"}, 2, "--port"},
        {{"serve", "--repo", "not a repo"}, 2, "malformed repository"},
        // Deliver now's token: a file given that cannot be read stops the
        // start rather than leaving the button to find out.
        {{"serve", "--repo", "a/b", "--github-token-file", "/nonexistent"}, 1, "token file"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(test.args, " ")));
        const Outcome outcome = harbrook(test.args);
        EXPECT_EQ(outcome.status, test.status) << outcome.err;
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find(test.says), std::string::npos) << outcome.err;
    }
    std::filesystem::remove(db_);
    const Outcome missing = harbrook({"serve", "--no-browser"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no database file"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace harbrook::cli::testing_support
