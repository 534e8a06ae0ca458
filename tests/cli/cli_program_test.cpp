// `harbrook` driven as a subprocess, as an operator runs it: every command
// over a fresh file, the --json documents parsed, and the bad inputs with
// their exit status and their one line on standard error.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "service/db/sqlite/store.hpp"
#include "service/version.hpp"
#include "tests/cli/cli_program_fixture.hpp"

namespace harbrook::cli {
namespace {

using nlohmann::json;
using testing_support::expect_one_line_error;
using testing_support::Outcome;
using testing_support::Program;
using testing_support::run_program;

// The first migrate has to come before the reads, because status, info and the others refuse a
// path with no database file. After it, each read must answer with an empty result and not with an
// error.
TEST_F(Program, MigratesAFreshFileOnceAndEveryReadCommandSeesItEmpty) {
    const Outcome first = harbrook({"migrate"});
    ASSERT_EQ(first.status, 0) << first.err;
    // starts_with pins the order as well as the text: the line about the new file comes first,
    // then the first migration.
    EXPECT_TRUE(first.out.starts_with("created " + db_ + "\napplied V001__initial_schema\n"))
        << first.out;
    // The two lines are searched for as one string, so the last core migration must be followed
    // directly by the first product one. The product list begins only when the core list is done.
    EXPECT_NE(
        first.out.find("applied V012__notes_author\napplied product V001__edit_delivery_ledger\n"),
        std::string::npos)
        << first.out;
    // The second run compares the whole output, so a single stray "applied" line would fail it.
    const Outcome again = harbrook({"migrate"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, db_ + " is current\n");

    const json info = json_of({"info", "--json"});
    // This stops the test when the count is off, because the reads below go up to info[21] and an
    // index past the end of a const json array is undefined behaviour.
    ASSERT_EQ(info.size(), 22u);  // the core's twelve, then the app's ten
    for (const json& migration : info) {
        EXPECT_EQ(migration["checksum_state"], "matches") << migration;
        EXPECT_TRUE(migration["applied_on"].is_string()) << migration;
    }
    EXPECT_EQ(info[0]["version"], 1);
    EXPECT_EQ(info[0]["name"], "initial_schema");
    EXPECT_EQ(info[0]["list"], "core");
    // Version numbers start again at 1 in the product list, so product version n sits at index n +
    // 11: version 1 at 12, version 7 at 18. A new core migration shifts all of these indexes by
    // one.
    EXPECT_EQ(info[12]["list"], "product");
    EXPECT_EQ(info[12]["version"], 1);
    EXPECT_EQ(info[12]["name"], "edit_delivery_ledger");
    EXPECT_EQ(info[13]["name"], "shopify_sync_state");
    EXPECT_EQ(info[14]["name"], "shopify_sync_orders");
    EXPECT_EQ(info[15]["name"], "request_log_answers");
    EXPECT_EQ(info[16]["name"], "board_indexes");
    EXPECT_EQ(info[17]["name"], "shopify_bulk_import");
    EXPECT_EQ(info[18]["version"], 7);
    EXPECT_EQ(info[18]["name"], "team_records");
    EXPECT_EQ(info[19]["name"], "search");
    EXPECT_EQ(info[20]["name"], "project_sync");
    EXPECT_EQ(info[21]["name"], "recipient_reads");

    const json status = json_of({"status", "--json"});
    EXPECT_EQ(status["cards_by_status"], json::array());
    EXPECT_EQ(status["products"], 0);
    // The whole object is compared, so an extra or missing key fails too. With nothing queued,
    // next_due is null and not an empty string.
    EXPECT_EQ(status["queue"],
              (json{{"active", 0}, {"dormant", 0}, {"due_now", 0}, {"next_due", nullptr}}));
    EXPECT_EQ(status["file"]["path"], db_);
    EXPECT_GT(status["file"]["size_bytes"].get<std::int64_t>(), 0);
    EXPECT_EQ(json_of({"queue", "list", "--json"}), json::array());
    // The cards come inside an object under "cards", while the queue list is a bare array; a
    // script that reads both has to treat them differently.
    EXPECT_EQ(json_of({"cards", "list", "--json"}), (json{{"cards", json::array()}}));

    const Outcome check = harbrook({"check"});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "ok: no integrity problems in " + db_ + "\n");
}

// The fixture's harbrook() would add --db, so the program is run directly to make it choose its
// own path.
TEST_F(Program, CreatesTheDefaultFileInTheUsersDataFolder) {
    // HOME already points into the temporary folder, so both default locations stay inside it and
    // TearDown removes them.
    auto env = environment();
    env["XDG_DATA_HOME"] = (folder_ / "data").string();
    const Outcome outcome = run_program({HARBROOK_PROGRAM, "migrate"}, env);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(std::filesystem::exists(folder_ / "data" / "harbrook" / "harbrook.db"));
    // Without XDG_DATA_HOME the path is built from HOME: <HOME>/.local/share/harbrook/harbrook.db.
    // The file made by the first run lies elsewhere, so this run has to create its own file and
    // the folders above it.
    env.erase("XDG_DATA_HOME");
    const Outcome fallback = run_program({HARBROOK_PROGRAM, "migrate"}, env);
    ASSERT_EQ(fallback.status, 0) << fallback.err;
    EXPECT_TRUE(std::filesystem::exists(folder_ / ".local" / "share" / "harbrook" / "harbrook.db"));
}

// One set of records is written through the store and then read back through status, queue and
// cards. The revive steps come last because they change the queue that the earlier checks count.
TEST_F(Program, ShowsRecordsAndTheQueueAndRevivesEdits) {
    migrate();
    {
        // The store lives only in this block, so it is gone before the program opens the same
        // file.
        const auto records = store();
        db::sqlite::CardRow card;
        card.card_id = "CARD-1";
        card.shopify_order_name = "#1001";
        card.recipient_name = "Ann";
        card.shipment_status = "In Transit";
        card.product_names = {"Headset"};
        // The notes go in oldest first, the first without an author; cards show must give them
        // back in the opposite order.
        card.notes = {{"2026-01-01", "packed", std::nullopt}, {"2026-01-02", "sent", "bo"}};
        ASSERT_TRUE(records.upsert_card(card));
        ASSERT_TRUE(records.set_card_issue_number("CARD-1", 7));
        ASSERT_TRUE(records.upsert_product({"P1", "Headset", {}, {}, {}}));
        // The unit names product P1 and card CARD-1, so both are written before it.
        ASSERT_TRUE(records.upsert_unit({"SN-1", "P1", "Assigned", "CARD-1", "2026-01-01", 9}));
        // Two edits are queued so that each can take a different state: the card's stays untried,
        // the unit's is made dormant below.
        ASSERT_TRUE(records.enqueue_pending_edit("card", "CARD-1", "update", "{}"));
        ASSERT_TRUE(records.enqueue_pending_edit("unit", "SN-1", "update", "{}"));
        // The retry count and attempt time are set by plain SQL, which gets the edit to 15
        // attempts without running any delivery. The lambda returns the result of the batch, so a
        // failed update fails the assertion.
        ASSERT_TRUE(records.with_connection([](db::sqlite::Connection& connection) {
            return connection.batch(
                "UPDATE pending_edits SET retry_count = 15, last_attempted_at = "
                "'2026-01-01T00:00:00Z' WHERE entity_id = 'SN-1'");
        }));
    }

    const json status = json_of({"status", "--json"});
    EXPECT_EQ(status["cards_by_status"], (json::parse(R"([{"status":"In Transit","count":1}])")));
    EXPECT_EQ(status["units_by_state"], (json::parse(R"([{"state":"Assigned","count":1}])")));
    // The two queued edits split here: the card's, with 0 retries, is active and due, and the
    // unit's, with 15, is dormant and counted in neither of the other two figures.
    EXPECT_EQ(status["queue"]["active"], 1);
    EXPECT_EQ(status["queue"]["dormant"], 1);
    EXPECT_EQ(status["queue"]["due_now"], 1);

    const json active = json_of({"queue", "list", "--json"});
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0]["entity_type"], "card");
    EXPECT_EQ(active[0]["entity_id"], "CARD-1");
    EXPECT_EQ(active[0]["edit_type"], "update");
    EXPECT_EQ(active[0]["retry_count"], 0);
    EXPECT_EQ(active[0]["last_attempted_at"], nullptr);
    EXPECT_EQ(active[0]["next_due"], nullptr);  // never attempted: due now
    const json dormant = json_of({"queue", "list", "--dormant", "--json"});
    ASSERT_EQ(dormant.size(), 1u);
    EXPECT_EQ(dormant[0]["entity_id"], "SN-1");
    EXPECT_EQ(dormant[0]["retry_count"], 15);
    // A dormant edit has no next attempt, so next_due is null here as well. Null alone therefore
    // does not mean due now; the dormant list or the retry count tells the two cases apart.
    EXPECT_EQ(dormant[0]["next_due"], nullptr);

    const json list = json_of({"cards", "list", "--json"});
    // The list gives counts where cards show gives contents: one product name makes product_count
    // 1, and two notes make note_count 2. Comparing the whole object also catches an added field.
    EXPECT_EQ(list["cards"][0], (json{{"card_id", "CARD-1"},
                                      {"shopify_order_name", "#1001"},
                                      {"recipient_name", "Ann"},
                                      {"shipment_status", "In Transit"},
                                      {"github_issue_number", 7},
                                      {"product_count", 1},
                                      {"note_count", 2}}));
    const json card = json_of({"cards", "show", "CARD-1", "--json"});
    EXPECT_EQ(card["product_names"], json::array({"Headset"}));
    EXPECT_EQ(card["notes"][0]["content"], "sent");  // newest first
    EXPECT_EQ(card["notes"][1]["content"], "packed");
    EXPECT_EQ(card["units"][0]["serial_id"], "SN-1");
    EXPECT_EQ(card["github_issue_number"], 7);
    // The plain output is matched with its padding and its line end, so a number such as 70 would
    // not pass for 7.
    const Outcome shown = harbrook({"cards", "show", "CARD-1"});
    EXPECT_NE(shown.out.find("issue      7\n"), std::string::npos) << shown.out;

    // The database assigns the id, so it is taken from the JSON and turned into an argument.
    const std::string dormant_id = std::to_string(dormant[0]["id"].get<std::int64_t>());
    // A good id is sent along with one that does not exist. The command must refuse both together,
    // not revive the first and then fail on the second.
    expect_one_line_error(harbrook({"queue", "revive", dormant_id, "999"}), 1,
                          "no edit with id 999");
    EXPECT_EQ(json_of({"queue", "list", "--dormant", "--json"}).size(), 1u)  // nothing changed
        << "a refused revive changed the queue";
    const Outcome revived = harbrook({"queue", "revive", dormant_id});
    EXPECT_EQ(revived.status, 0) << revived.err;
    EXPECT_EQ(revived.out, "revived 1 edits\n");
    const json after = json_of({"queue", "list", "--json"});
    // Both edits are active now. The unit's was queued second, so it is the one at index 1.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1]["retry_count"], 0);
    // The attempt time stays: the flusher searches from it for an issue a
    // lost response may have created.
    EXPECT_EQ(after[1]["last_attempted_at"], "2026-01-01T00:00:00Z");
}

// Two kinds of foreign history are tried in turn: a known migration with another checksum, then a
// migration this build has no entry for.
TEST_F(Program, InfoFlagsHistoryThisBuildDoesNotKnow) {
    migrate();
    // Core versions start at 1 and the array at 0, so version 4 is read back as entry 3.
    run_sql("UPDATE harbrook_schema_history SET checksum = '1' WHERE version = 4;");
    const Outcome differs = harbrook({"info", "--json"});
    // The command exits 1 but still writes the full document, so standard output can be parsed
    // even on this failure.
    EXPECT_EQ(differs.status, 1);
    EXPECT_EQ(json::parse(differs.out)[3]["checksum_state"], "differs");

    // Version 13 is one past the twelve core migrations. The changed checksum of version 4 is
    // still in the file and would give status 1 by itself, so it is the text checks below that
    // show the unknown row was noticed.
    run_sql(
        "INSERT INTO harbrook_schema_history VALUES (13, 'later', '2030-01-01T00:00:00Z', '1');");
    const Outcome unknown = harbrook({"info"});
    EXPECT_EQ(unknown.status, 1) << unknown.err;
    EXPECT_NE(unknown.out.find("13       later"), std::string::npos) << unknown.out;
    EXPECT_NE(unknown.out.find("unknown"), std::string::npos) << unknown.out;
    // The other commands refuse the file, naming the newer migration.
    expect_one_line_error(harbrook({"status"}), 1, "V013__later");
    // Even migrate refuses, though bringing a file up to date is its job: this one is already
    // ahead of the build.
    expect_one_line_error(harbrook({"migrate"}), 1, "V013__later");
}

TEST_F(Program, BacksUpToANewFileThatChecksClean) {
    migrate();
    // One product makes the copy differ from a freshly migrated file, so the count of 1 below
    // shows that records were copied and not just the schema.
    ASSERT_TRUE(store().upsert_product({"P1", "Headset", {}, {}, {}}));
    const std::string copy = (folder_ / "copy.db").string();
    const Outcome backup = harbrook({"backup", copy});
    ASSERT_EQ(backup.status, 0) << backup.err;
    EXPECT_EQ(backup.out, "backed up " + db_ + " to " + copy + "\n");

    // The program is run directly because harbrook() would put the original file after --db.
    const Outcome copied =
        run_program({HARBROOK_PROGRAM, "--db", copy, "status", "--json"}, environment());
    EXPECT_EQ(json::parse(copied.out)["products"], 1);
    EXPECT_EQ(run_program({HARBROOK_PROGRAM, "--db", copy, "check"}, environment()).status, 0);
    // The copy now exists, so the same command must refuse to overwrite it.
    expect_one_line_error(harbrook({"backup", copy}), 1, "backup target " + copy + " exists");
}

TEST_F(Program, CheckReportsADamagedFile) {
    migrate();
    {
        const auto records = store();
        // 200 names of 200 bytes are 40,000 bytes of text, enough for the file to reach well past
        // the range overwritten below, which ends at byte 24,576.
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(
                records.upsert_product({fmt::format("P{}", i), std::string(200, 'x'), {}, {}, {}}));
    }
    // Overwrite a page in the middle of the file with garbage.
    {
        // Opening for both reading and writing keeps the contents; an output stream opened with
        // out alone would empty the file first.
        std::fstream file(db_, std::ios::in | std::ios::out | std::ios::binary);
        // The offset is 20,480 bytes, five pages of 4096. The header at the start of the file
        // stays whole, so the file is still recognised as a database and the damage has to be
        // found by the check itself.
        file.seekp(4096 * 5);
        const std::string garbage(4096, '\x5a');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    const Outcome check = harbrook({"check"});
    EXPECT_EQ(check.status, 1) << check.out << check.err;
    // The report may come on either stream and its wording depends on what was hit, so the test
    // asks only that something was said.
    EXPECT_NE(check.out + check.err, "");
}

// One row of the table below. The rows are filled by position, so a new field belongs at the end
// with a default, as migrated has.
struct BadInput {
    // It becomes the last part of the test's name, so GoogleTest needs it to be unique and made of
    // letters, digits and underscores.
    std::string name;
    std::vector<std::string> args;  // after the program and --db
    // In the table, 2 means the command line itself was refused and 1 means that it was accepted
    // but the command could not be carried out.
    int status;
    // A part of the error line, not the whole of it.
    std::string cause;
    // When false, no file is made at the --db path.
    bool migrated = true;
};

// GoogleTest finds this function by argument-dependent lookup and prints the row's name in a
// failure instead of its raw bytes.
void PrintTo(const BadInput& c, std::ostream* out) {
    *out << c.name;
}

class ProgramBadInput : public Program, public testing::WithParamInterface<BadInput> {};

TEST_P(ProgramBadInput, ExitsWithItsStatusAndOneLineNamingTheCause) {
    const BadInput& input = GetParam();
    if (input.migrated)
        migrate();
    expect_one_line_error(harbrook(input.args), input.status, input.cause);
}

// The rows flush_on_missing_file and no_token have the same arguments and differ only in whether
// the file exists, so together they fix an order: flush looks for the database before it looks for
// a token. The environment holds no token unless a test adds one, which no_token relies on.
INSTANTIATE_TEST_SUITE_P(
    Cli, ProgramBadInput,
    testing::Values(
        BadInput{"no_command", {}, 2, "no command given"},
        BadInput{"unknown_command", {"bogus"}, 2, "unknown command \"bogus\""},
        BadInput{"unknown_option", {"status", "--bogus"}, 2, "--bogus"},
        BadInput{"malformed_repository",
                 {"flush", "--repo", "no-slash"},
                 2,
                 "malformed repository \"no-slash\": expected OWNER/NAME"},
        BadInput{"flush_without_repository", {"flush"}, 2, "--repo"},
        BadInput{"once_and_until_empty",
                 {"flush", "--repo", "a/b", "--once", "--until-empty"},
                 2,
                 "--once excludes --until-empty"},
        BadInput{"flush_field_of_no_column",
                 {"flush", "--repo", "a/b", "--field", "colour=Colour"},
                 2,
                 "--field \"colour=Colour\""},
        BadInput{"revive_without_ids", {"queue", "revive"}, 2, "edit ids or --all"},
        BadInput{"token_for_unknown_service", {"token", "set", "gitlab"}, 2, "gitlab"},
        BadInput{"status_on_missing_file", {"status"}, 1, "no database file at", false},
        BadInput{"info_on_missing_file", {"info"}, 1, "no database file at", false},
        BadInput{"queue_on_missing_file", {"queue", "list"}, 1, "no database file at", false},
        BadInput{"cards_on_missing_file", {"cards", "list"}, 1, "no database file at", false},
        BadInput{"check_on_missing_file", {"check"}, 1, "no database file at", false},
        BadInput{"backup_of_missing_file",
                 {"backup", "/tmp/never-written.db"},
                 1,
                 "no database file at",
                 false},
        BadInput{
            "flush_on_missing_file", {"flush", "--repo", "a/b"}, 1, "no database file at", false},
        BadInput{"unknown_card", {"cards", "show", "CARD-404"}, 1, "no card \"CARD-404\""},
        BadInput{"no_token", {"flush", "--repo", "a/b"}, 1, "no GitHub token"},
        BadInput{"no_credential_store",
                 {"token", "set", "github"},
                 1,
                 "no credential store on this platform"}),
    [](const testing::TestParamInfo<BadInput>& info) { return info.param.name; });

TEST_F(Program, RefusesAFileOfAnotherKind) {
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the program runs.
    std::ofstream(db_) << "a shopping list, not a database\n";
    expect_one_line_error(harbrook({"status"}), 1, "not an SQLite database");
    // migrate creates a file that is missing, but must not treat one with other contents as new.
    expect_one_line_error(harbrook({"migrate"}), 1, "not an SQLite database");
}

TEST_F(Program, RefusesATokenFileOthersMayRead) {
    migrate();
    const auto token_file = folder_ / "token";
    std::ofstream(token_file) << "ghp_do_not_show\n";
    ::chmod(token_file.c_str(), 0644);
    // Mode 0644 lets the group and others read the file. It is set with chmod because the mode of
    // a new file depends on the umask of whoever runs the tests.
    const Outcome outcome =
        harbrook({"flush", "--repo", "a/b", "--token-file", token_file.string()});
    expect_one_line_error(outcome, 1, "chmod 600");
    // The error may name the file but must not repeat what is in it.
    EXPECT_EQ(outcome.err.find("ghp_do_not_show"), std::string::npos);
}

TEST_F(Program, EveryCommandHasHelpAndTheProgramAVersion) {
    // The empty first entry asks for the help of the program itself. Each run goes without --db,
    // so help has to work with no database.
    for (const auto& command : std::vector<std::vector<std::string>>{{},
                                                                     {"migrate"},
                                                                     {"info"},
                                                                     {"status"},
                                                                     {"queue", "list"},
                                                                     {"queue", "revive"},
                                                                     {"cards", "list"},
                                                                     {"cards", "show"},
                                                                     {"flush"},
                                                                     {"backup"},
                                                                     {"check"},
                                                                     {"token", "set"},
                                                                     {"token", "check"}}) {
        auto args = command;
        args.push_back("--help");
        const Outcome help = harbrook_plain(args);
        // The expected text grows by one word at a time: {"queue", "list"} gives "Usage: harbrook
        // queue list".
        std::string usage = "Usage: harbrook";
        for (const auto& word : command)
            usage += " " + word;
        EXPECT_EQ(help.status, 0) << usage << help.err;
        EXPECT_NE(help.out.find(usage), std::string::npos) << help.out;
    }
    const Outcome version = harbrook_plain({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, fmt::format("harbrook {}\n", kVersion));
}

}  // namespace
}  // namespace harbrook::cli
