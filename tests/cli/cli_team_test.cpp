// The commands that write the team's records, one family each: their --json
// documents, standard input as a source, and a refusal as one line with
// exit status 1 and nothing written; and the people of the team's project
// as `sync project` brings them in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "testing/fake_github/fake_github_projects.hpp"
#include "tests/cli/cli_program_fixture.hpp"

namespace harbrook::cli::testing_support {
namespace {

using nlohmann::json;

// Runs whole harbrook command lines against a freshly migrated database holding one product and
// one card, and judges them by exit status, error line and parsed JSON. Within a test the commands
// build on each other, so versions, the holder of a unit and recipient ids depend on the order of
// the calls. The project test also stands up a fake GitHub, brings its project in with sync
// project, and then asks the ordinary commands what arrived.
class TeamCommands : public Program {
  protected:
    void SetUp() override {
        Program::SetUp();
        migrate();
        run_sql(
            "INSERT INTO products (product_id, name) VALUES ('P-1', 'Headset');"
            "INSERT INTO cards (card_id, shopify_order_name) VALUES ('C-1', '#1001');");
    }
};

TEST_F(TeamCommands, UnitsAreAddedFromStdinAssignedAndRefusedWhenHeld) {
    // The dash reads the serials from standard input, one a line. The leading space, the carriage
    // return and the blank line are there to be dropped: two units come out, not three.
    const Outcome added = harbrook({"units", "add", "P-1", "-", "--json"}, {}, " SN-1\r\n\nSN-2\n");
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(json::parse(added.out).size(), 2u);

    const json assigned = json_of({"units", "assign", "SN-1", "C-1", "--json"});
    EXPECT_EQ(assigned["state"], "Assigned");
    EXPECT_EQ(assigned["assigned_card_id"], "C-1");

    expect_one_line_error(harbrook({"units", "assign", "SN-1", "C-1"}), 1,
                          "unit \"SN-1\" is Assigned, held by order #1001");
    // A word that is no unit state exits with 2, where a refusal that comes from the stored
    // records exits with 1.
    expect_one_line_error(harbrook({"units", "state", "SN-2", "Lost"}), 2,
                          "unknown unit state \"Lost\"");
    EXPECT_EQ(json_of({"units", "state", "SN-1", "Available", "--json"})["assigned_card_id"],
              nullptr);
}

TEST_F(TeamCommands, ANoteFromStdinAndALinkReachTheCard) {
    const Outcome noted =
        harbrook({"cards", "note", "C-1", "-", "--author", "ana", "--json"}, {}, "Two lines\nhere");
    ASSERT_EQ(noted.status, 0) << noted.err;
    EXPECT_EQ(json::parse(noted.out)["content"], "Two lines\nhere");
    // A note of nothing but a space counts as empty; the single note counted at the end shows that
    // it left nothing behind.
    expect_one_line_error(harbrook({"cards", "note", "C-1", " ", "--author", "ana"}), 1,
                          "the note is empty");

    const json recipient = json_of({"recipients", "add", "--name", "Ada", "--json"});
    const std::string id = recipient["recipient_id"];
    EXPECT_EQ(json_of({"cards", "link", "C-1", id, "--json"})["recipient_id"], id);
    // The card has moved on from version 1 by now, so naming that version is refused although the
    // link asked for already stands. The link above gave no version and went through.
    expect_one_line_error(harbrook({"cards", "link", "C-1", id, "--version", "1"}), 1,
                          "order #1001 changed meanwhile");
    const json card = json_of({"cards", "show", "C-1", "--json"});
    EXPECT_EQ(card["notes"].size(), 1u);
}

TEST_F(TeamCommands, RecipientsAreEditedByVersionAndListed) {
    const json added =
        json_of({"recipients", "add", "--name", "Ada", "--discord", "ada", "--json"});
    const std::string id = added["recipient_id"];
    EXPECT_EQ(json_of({"recipients", "edit", id, "--version", "1", "--name", "Ada L", "--purpose",
                       "Gift", "--json"})["version"],
              2);
    expect_one_line_error(harbrook({"recipients", "edit", id, "--version", "1", "--name", "X"}), 1,
                          "it is at version 2, not 1");
    const json listed = json_of({"recipients", "list", "--json"});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "Ada L");
    const json shown = json_of({"recipients", "show", id, "--json"});
    // The edit did not name --discord, and the handle given at the start is gone: leaving it out
    // clears it, so a caller must repeat it to keep it.
    EXPECT_EQ(shown["discord_username"], nullptr);
    EXPECT_EQ(shown["purpose"], "Gift");
    // The recipient's one project edit waits for a flush given the project.
    const json queue = json_of({"queue", "list", "--json"});
    ASSERT_EQ(queue.size(), 1u) << queue;
    EXPECT_EQ(queue[0]["edit_type"], "SaveRecipient");
    EXPECT_EQ(queue[0]["waits"], "waits for a flush or run with --project OWNER/NUMBER");
}

// From the project to the commands: `sync project` makes the item a
// recipient, links the order of the same Shopify customer, and a later
// change in the project shows in `recipients show`.
TEST_F(TeamCommands, TheProjectsPeopleBecomeRecipientsAndTheirOrdersAreLinked) {
    harbrook::testing::FakeGitHubProjects github;
    harbrook::testing::FakeProject project;
    project.owner = "harbrook-team";
    project.number = 7;
    project.fields = {{"F1", "Title", "TITLE", {}},
                      {"F2", "Shopify customer", "TEXT", {}},
                      {"F3", "Discord", "TEXT", {}}};
    github.add_project(std::move(project));
    harbrook::testing::FakeProjectItem ada;
    ada.id = "PVTI_1";
    ada.title = "Ada Lovelace";
    ada.values = {{"Title", ada.title, 0},
                  {"Shopify customer", "gid://shopify/Customer/4242", 0},
                  {"Discord", "ada", 0}};
    github.set_items("harbrook-team", 7, {ada});
    run_sql("UPDATE cards SET shopify_customer_id = '4242' WHERE card_id = 'C-1'");

    // An EXPECT is used since an ASSERT cannot leave a lambda that returns a value. With
    // exceptions off, output that is not JSON parses to a discarded value instead of throwing.
    const auto sync = [&] {
        const Outcome outcome = harbrook({"sync", "project", "--project", "harbrook-team/7",
                                          "--api-url", github.base_url(), "--json"},
                                         {{"GITHUB_TOKEN", "fake-token"}});
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        return json::parse(outcome.out, nullptr, false);
    };
    EXPECT_EQ(sync()["cards_linked"], 1);
    const json listed = json_of({"recipients", "list", "--json"});
    ASSERT_EQ(listed.size(), 1u) << listed;
    const std::string id = listed[0]["recipient_id"];
    EXPECT_EQ(listed[0]["shopify_customer_id"], "4242");
    EXPECT_EQ(json_of({"cards", "show", "C-1", "--json"})["recipient_id"], id);

    ada.values[2].text = "ada-l";
    ada.updated_at = "2026-03-02T10:00:00Z";
    // The fake was handed a copy of ada, so the edited item has to be set again before the next
    // sync can see it.
    github.set_items("harbrook-team", 7, {ada});
    sync();
    // The id from the first sync still finds the recipient, so the changed item updated it in
    // place.
    const json shown = json_of({"recipients", "show", id, "--json"});
    EXPECT_EQ(shown["discord_username"], "ada-l");
    EXPECT_EQ(shown["name"], "Ada Lovelace");
}

}  // namespace
}  // namespace harbrook::cli::testing_support
