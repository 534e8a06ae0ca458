// What `harbrook` writes for a script to read, and the inputs it takes from
// the environment: on a pipe every value is whole, --json is one valid UTF-8
// document, a queued edit never tried is due "now", a path that is not UTF-8
// cannot end the program, and a malformed GITHUB_TOKEN never leaves it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service/db/sqlite/store.hpp"
#include "tests/cli/cli_program_fixture.hpp"

namespace harbrook::cli {
namespace {

using nlohmann::json;
using testing_support::Outcome;
using testing_support::Program;
using testing_support::run_program;

// Two ids longer than a terminal line that differ only at their ends: a cut
// would show both as the same text.
const std::string kLongId = "gid://shopify/Order/" + std::string(100, '4');

TEST_F(Program, ListsKeepEveryValueWholeOnAPipe) {
    migrate();
    {
        const auto records = store();
        for (const char* end : {"1", "2"}) {
            db::sqlite::CardRow card;
            card.card_id = kLongId + end;
            card.recipient_name = "Zoë Ångström";
            ASSERT_TRUE(records.upsert_card(card));
        }
        ASSERT_TRUE(records.enqueue_pending_edit("card", kLongId + "1", "update", "{}"));
    }

    const Outcome table = harbrook({"cards", "list"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find(kLongId + "1  -      Zoë Ångström"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find(kLongId + "2  -      Zoë Ångström"), std::string::npos) << table.out;
    const json cards = json_of({"cards", "list", "--json"});
    ASSERT_EQ(cards["cards"].size(), 2u);
    EXPECT_EQ(cards["cards"][1]["card_id"], kLongId + "2");
    EXPECT_EQ(cards["cards"][1]["recipient_name"], "Zoë Ångström");

    // An edit never tried is due now, as status says it.
    const Outcome queue = harbrook({"queue", "list"});
    ASSERT_EQ(queue.status, 0) << queue.err;
    EXPECT_NE(queue.out.find("card " + kLongId + "1  update  0        -             now       -\n"),
              std::string::npos)
        << queue.out;
    const json edits = json_of({"queue", "list", "--json"});
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0]["next_due"], nullptr);
}

TEST_F(Program, WritesValidJsonForAPathThatIsNotUtf8) {
    const std::string latin1 = (folder_ / "caf\xe9.db").string();  // "café" in Latin-1
    const Outcome created =
        run_program({HARBROOK_PROGRAM, "--db", latin1, "migrate"}, environment());
    ASSERT_EQ(created.status, 0) << created.err;
    const Outcome status =
        run_program({HARBROOK_PROGRAM, "--db", latin1, "status", "--json"}, environment());
    ASSERT_EQ(status.status, 0) << status.err;
    const json document = json::parse(status.out);  // throws on text that is not UTF-8
    EXPECT_EQ(document["file"]["path"], (folder_ / "caf\xef\xbf\xbd.db").string());
}

TEST_F(Program, CheckNamesEveryRowTheStoreCannotRead) {
    migrate();
    // Written by another program: SQLite takes these rows, the store's reads
    // refuse them.
    run_sql(
        "INSERT INTO cards (card_id, email, partial_data, is_unassigned, product_refs_json) "
        "VALUES ('CARD-A', CAST(X'E92E6F7267' AS TEXT), 0, 0, '[]'), "
        "('CARD-B', NULL, 5000000000, 0, '[]'), ('CARD-C', NULL, 0, 0, '[]');"
        "INSERT INTO notes (card_id, note_date, content) VALUES ('CARD-C', '2026-01-01', "
        "CAST(X'FF' AS TEXT));"
        "INSERT INTO products (product_id, name, is_serializable) VALUES ('P1', X'01', 1);"
        "INSERT INTO recipients (recipient_id, discord_username, version) VALUES "
        "('R-1', CAST(X'FF' AS TEXT), 1), ('R-2', NULL, 'two'), ('R-3', 'ok', 3);");
    const Outcome check = harbrook({"check"});
    EXPECT_EQ(check.status, 1) << check.err;
    EXPECT_EQ(check.out,
              "recipients recipient_id \"R-1\": discord_username is not valid UTF-8\n"
              "recipients recipient_id \"R-2\": version holds TEXT, which the field cannot take\n"
              "cards card_id \"CARD-A\": email is not valid UTF-8\n"
              "cards card_id \"CARD-B\": partial_data holds 5000000000, out of the field's range\n"
              "notes card_id \"CARD-C\": content is not valid UTF-8\n"
              "products product_id \"P1\": name holds BLOB, which the field cannot take\n");
}

// An index whose root page is garbage: check keeps the problems SQLite
// listed before its check stopped, says where it stopped, and still reads
// every table's rows.
TEST_F(Program, CheckKeepsWhatSqliteListedOnADamagedIndex) {
    migrate();
    run_sql(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
        "INSERT INTO cards (card_id, partial_data, is_unassigned, product_refs_json) "
        "SELECT printf('C-%04d', i), 0, 0, '[]' FROM n;"
        "INSERT INTO cards (card_id, email, partial_data, is_unassigned, product_refs_json) "
        "VALUES ('C-BAD', CAST(X'E9' AS TEXT), 0, 0, '[]');");
    std::int64_t root = 0, page_size = 0;
    {
        auto connection = db::sqlite::Connection::open(db_);
        ASSERT_TRUE(connection);
        auto one = [&](const std::string& sql) {
            return connection
                ->query_one(sql, [](const db::sqlite::Row& row) { return row.int64(0); })
                .value_or(0);
        };
        root =
            one("SELECT rootpage FROM sqlite_schema WHERE type = 'index' AND tbl_name = "
                "'cards' AND name LIKE 'sqlite_autoindex%'");
        page_size = one("PRAGMA page_size");
    }  // the last connection's close leaves every page in the main file
    ASSERT_GT(root, 1);
    {
        std::fstream file(db_, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp((root - 1) * page_size);
        const std::string garbage(static_cast<std::size_t>(page_size), '\x5a');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }

    const Outcome check = harbrook({"check"});
    EXPECT_EQ(check.status, 1) << check.err;
    const auto at = [&](const std::string& line) { return check.out.find(line); };
    const auto stop = at("the integrity check stopped where the file is damaged\n");
    ASSERT_NE(stop, std::string::npos) << check.out;
    // SQLite's own words first: "Page N: ..." in older releases, "Tree N page N: ..." in newer.
    std::string lowered = check.out;
    std::ranges::transform(lowered, lowered.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_LT(lowered.find(fmt::format("page {}:", root)), stop) << check.out;
    EXPECT_NE(at("cards card_id \"C-BAD\": email is not valid UTF-8\n"), std::string::npos)
        << check.out;
}

TEST_F(Program, RefusesAGitHubTokenThatIsNotOneLineOfVisibleAscii) {
    // Refused before any request: the address given answers nothing.
    for (const auto& [token, cause] :
         {std::pair<std::string, std::string>{"ghp_secret\n", "GITHUB_TOKEN ends in a line break"},
          {"ghp_secret\r\nX-Extra: 1", "more than one line"},
          {"ghp secret", "not visible ASCII"}}) {
        const Outcome outcome =
            harbrook({"token", "check", "github", "--api-url", "http://127.0.0.1:9"},
                     {{"GITHUB_TOKEN", token}});
        testing_support::expect_one_line_error(outcome, 1, cause);
        EXPECT_EQ(outcome.err.find("ghp_secret"), std::string::npos) << outcome.err;
    }
}

TEST_F(Program, EachCommandsHelpShowsTheGlobalOptionsExamplesAndEnvironment) {
    struct HelpCase {
        std::vector<std::string> command;
        bool reads_token;
    };
    for (const auto& [command, reads_token] :
         {HelpCase{{"status"}, false}, HelpCase{{"cards", "show"}, false},
          HelpCase{{"flush"}, true}, HelpCase{{"token", "check"}, true}}) {
        auto args = command;
        args.push_back("--help");
        const Outcome help = harbrook_plain(args);
        ASSERT_EQ(help.status, 0) << help.err;
        EXPECT_NE(help.out.find("  --db PATH"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("Examples:\n  harbrook " + command.front()), std::string::npos)
            << help.out;
        EXPECT_EQ(help.out.find("GITHUB_TOKEN") != std::string::npos, reads_token) << help.out;
    }
}

}  // namespace
}  // namespace harbrook::cli
