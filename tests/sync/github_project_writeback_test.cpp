// The flusher's write-back of recipients to the team's project, against the
// fake GitHub GraphQL endpoint: a team edit becomes one mutation per changed
// field (and none when nothing differs), waits without a project, a new
// recipient becomes one draft item even when the creating answer is lost,
// and a project change newer than the pending edit wins.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/db/sqlite/app_migrations.hpp"
#include "service/db/sqlite/edit_kinds.hpp"
#include "service/sync/github/flusher.hpp"
#include "service/sync/project/sync.hpp"
#include "service/sync/project/writeback.hpp"
#include "service/work/team_actions.hpp"
#include "testing/fake_github/fake_github_projects.hpp"
#include "tests/db/store_fixture.hpp"

namespace harbrook::sync::github {
namespace {

using db::sqlite::RecipientRow;
using db::sqlite::SqliteStore;
using db::sqlite::testing_support::ok;
using db::sqlite::testing_support::texts;
using testing::FakeGitHubProjects;
using testing::FakeProject;
using testing::FakeProjectItem;
using testing::ProjectFault;

constexpr std::string_view kToken = "sentinel-secret-4b81aa";

class ProjectWriteBackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeProject project;
        project.owner = "harbrook-team";
        project.number = 7;
        project.fields = {{"F1", "Title", "TITLE", {}},
                          {"F2",
                           "Purpose",
                           "SINGLE_SELECT",
                           {{"O1", "Research", "BLUE"}, {"O2", "Gift", "GREEN"}}},
                          {"F3", "Discord", "TEXT", {}},
                          {"F4", "Discord ID", "NUMBER", {}},
                          {"F5", "Shopify customer", "TEXT", {}}};
        FakeProjectItem bo;
        bo.id = "PVTI_1";
        bo.title = "Bo";
        bo.values = {{"Purpose", "Research", 0},
                     {"Discord", "bo", 0},
                     {"Discord ID", "", 42},
                     {"Shopify customer", "1001", 0}};
        project.items = {bo};
        server.add_project(std::move(project));

        project::ClientOptions options;
        options.base_url = server.base_url();
        options.token = std::string(kToken);
        options.max_retries = 0;
        options.sleep = [](std::chrono::milliseconds) {};
        project_client = std::move(project::make_project_client(std::move(options)).value());
        ClientOptions rest;  // never called: only recipients' edits are queued
        rest.base_url = server.base_url();
        rest.token = std::string(kToken);
        github_client = std::move(make_github_client(rest).value());
    }

    // The project read into the store, as `sync project` does.
    void sync_project() {
        project::SyncOptions options;
        options.project = ref;
        ASSERT_TRUE(project::sync_project(store, *project_client, options));
    }

    FlushSummary flush(bool with_project = true) {
        FlusherOptions options;
        options.pacing = false;
        if (with_project)
            options.project = ProjectWriteBack{project_client.get(), ref, {}};
        PendingEditFlusher flusher(store, *github_client, Repository{"harbrook-team", "orders"},
                                   options, clock);
        return flusher.run_once();
    }

    // How many requests of each mutation the fake received.
    std::map<std::string, int> mutations() const {
        std::map<std::string, int> counts;
        for (const auto& request : server.requests()) {
            if (request.operation != "ProjectFields" && request.operation != "ProjectItems" &&
                request.operation != "ProjectItem" && request.operation != "ProjectDrafts")
                ++counts[request.operation];
        }
        return counts;
    }

    std::vector<FakeProjectItem> items() const { return server.items("harbrook-team", 7); }
    static std::string value(const FakeProjectItem& item, const std::string& field) {
        const auto found = std::ranges::find(item.values, field, &testing::FakeFieldValue::field);
        if (found == item.values.end())
            return "(none)";
        return found->text.empty() ? fmt::format("{}", found->number) : found->text;
    }

    RecipientRow bo() const {
        const auto id =
            texts(store, "SELECT recipient_id FROM recipients WHERE github_item_id = 'PVTI_1'");
        return ok(store.call(&db::sqlite::Records::read_recipient, id.at(0)), "read").value();
    }
    std::vector<std::string> queue() const {
        return texts(store,
                     "SELECT entity_type || ' ' || edit_type || ' ' || retry_count FROM "
                     "pending_edits ORDER BY id");
    }

    FakeGitHubProjects server{std::string(kToken)};
    SqliteStore store = ok(db::sqlite::open_app_in_memory(), "open");
    std::unique_ptr<project::ProjectClient> project_client;
    std::unique_ptr<GitHubClient> github_client;
    const project::ProjectRef ref = *project::ProjectRef::parse("harbrook-team/7");
    // The flusher's clock: real time (the queue's and the fake's times are
    // real) plus an offset a test moves on to make a charged edit due.
    std::chrono::hours offset{0};
    FlusherClock clock{[this] { return std::chrono::system_clock::now() + offset; },
                       [](std::chrono::milliseconds) {}};
};

TEST_F(ProjectWriteBackTest, AnEditIsOneMutationPerChangedFieldAndNothingOnceEqual) {
    sync_project();
    RecipientRow edit = bo();
    edit.name = "Bo Lund";                // the draft's title
    edit.discord_username = "bo_lund";    // set
    edit.discord_user_id = std::nullopt;  // cleared
    ASSERT_TRUE(work::edit_recipient(store, edit));

    // Without the project the edit waits, neither sent nor charged.
    const FlushSummary waiting = flush(/*with_project=*/false);
    EXPECT_EQ(waiting.waiting_for_project, 1);
    EXPECT_EQ(waiting.delivered + waiting.failed, 0);
    EXPECT_EQ(queue(), std::vector<std::string>{"recipient SaveRecipient 0"});
    EXPECT_EQ(server.requests().size(), 2u);  // only the sync's two reads

    const FlushSummary sent = flush();
    EXPECT_EQ(sent.delivered, 1);
    EXPECT_EQ(mutations(),
              (std::map<std::string, int>{
                  {"ClearProjectField", 1}, {"SetDraftTitle", 1}, {"SetProjectField", 1}}));
    const FakeProjectItem item = items().at(0);
    EXPECT_EQ(item.title, "Bo Lund");
    EXPECT_EQ(value(item, "Discord"), "bo_lund");
    EXPECT_EQ(value(item, "Discord ID"), "(none)");
    EXPECT_EQ(value(item, "Purpose"), "Research");  // not the team's to change here
    EXPECT_EQ(queue(), std::vector<std::string>{});

    // A second flush, and the same edit queued again, send nothing.
    EXPECT_EQ(flush().delivered, 0);
    ASSERT_TRUE(db::sqlite::enqueue_edit(store, db::sqlite::EditKind::save_recipient,
                                         bo().recipient_id, "{}"));
    EXPECT_EQ(flush().delivered, 1);
    EXPECT_EQ(mutations(),
              (std::map<std::string, int>{
                  {"ClearProjectField", 1}, {"SetDraftTitle", 1}, {"SetProjectField", 1}}));
}

TEST_F(ProjectWriteBackTest, ANewRecipientIsOneDraftItemEvenAfterALostAnswer) {
    RecipientRow fields;
    fields.name = "Cy";
    fields.discord_username = "cy";
    const RecipientRow cy = ok(work::add_recipient(store, fields), "add");

    // The project's fields, then the draft: GitHub makes it and the answer is lost.
    server.pass_requests(1);
    server.push_fault(ProjectFault::lost_answer);
    const FlushSummary lost = flush();
    EXPECT_EQ(lost.failed, 1);
    ASSERT_EQ(items().size(), 2u);

    offset = std::chrono::hours(1);  // the charged edit falls due
    const FlushSummary adopted = flush();
    EXPECT_EQ(adopted.delivered, 1);
    const auto all = items();
    ASSERT_EQ(all.size(), 2u) << "a second draft was made";
    const FakeProjectItem& draft = all.at(1);
    EXPECT_EQ(draft.title, "Cy");
    EXPECT_EQ(draft.body, fmt::format("<!-- harbrook:recipient:{} -->", cy.recipient_id));
    EXPECT_EQ(value(draft, "Discord"), "cy");
    EXPECT_EQ(mutations().at("AddProjectDraft"), 1);
    EXPECT_EQ(texts(store, "SELECT github_item_id FROM recipients"),
              std::vector<std::string>{draft.id});
    EXPECT_EQ(texts(store, "SELECT coalesce(create_sent_at, 'settled') FROM mirror_ledger"),
              std::vector<std::string>{"settled"});
}

TEST_F(ProjectWriteBackTest, AProjectChangeNewerThanThePendingEditWinsAndTheEditIsDropped) {
    sync_project();
    RecipientRow edit = bo();
    edit.discord_username = "harbrook_says";
    ASSERT_TRUE(work::edit_recipient(store, edit));
    // Someone edits the item in the project after the edit was queued.
    auto changed = items();
    changed.at(0).values.at(1).text = "project_says";
    changed.at(0).updated_at = "2099-01-01T00:00:00Z";
    server.set_items("harbrook-team", 7, changed);

    const FlushSummary summary = flush();
    EXPECT_EQ(summary.dormant, 1);
    EXPECT_EQ(mutations(), (std::map<std::string, int>{}));
    EXPECT_EQ(value(items().at(0), "Discord"), "project_says");
    const auto refusals = ok(store.call(&db::sqlite::Records::list_edit_refusals), "refusals");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_TRUE(
        refusals[0].reason.starts_with("dropped: the project's item changed at "
                                       "2099-01-01T00:00:00Z"))
        << refusals[0].reason;
}

// The loop whole: read from the project, a purpose changed in Harbrook,
// written to the item once, and the next sync pass reads nothing new.
TEST_F(ProjectWriteBackTest, APurposeChangedInHarbrookReachesTheItemOnce) {
    sync_project();
    RecipientRow edit = bo();
    edit.purpose = "Gift";
    ASSERT_TRUE(work::edit_recipient(store, edit));
    EXPECT_EQ(flush().delivered, 1);
    EXPECT_EQ(flush().delivered, 0);
    EXPECT_EQ(value(items().at(0), "Purpose"), "Gift");
    EXPECT_EQ(mutations(), (std::map<std::string, int>{{"SetProjectField", 1}}));

    // The option's colour comes with it, as the sync would have read it.
    const auto before = texts(store, "SELECT version || purpose || purpose_color FROM recipients");
    EXPECT_EQ(before, std::vector<std::string>{"2GiftGREEN"});
    project::SyncOptions options;
    options.project = ref;
    const auto pass = project::sync_project(store, *project_client, options);
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->recipients_changed, 0);
    EXPECT_EQ(texts(store, "SELECT version || purpose || purpose_color FROM recipients"), before);
}

// The plan alone: what is written of an item, or why nothing can be.
TEST(ProjectWritePlan, WritesOnlyWhatDiffersAndRefusesWhatTheProjectCannotHold) {
    project::Project board;
    board.fields = {{"F2", "Purpose", "SINGLE_SELECT", {{"O1", "Research", "BLUE"}}},
                    {"F3", "Discord", "TEXT", {}},
                    {"F4", "Discord ID", "NUMBER", {}}};
    project::ItemState issue;
    issue.item.content_type = "Issue";
    issue.item.title = "Bo";
    issue.item.values = {{"Discord", project::ValueKind::text, "bo", 0, ""},
                         {"Discord ID", project::ValueKind::number, "", 42, ""}};
    const auto columns = [](std::optional<std::string> discord_id,
                            std::optional<std::string> purpose) {
        return project::TeamColumns{"Bo Lund", "bo", std::move(discord_id), std::nullopt,
                                    std::move(purpose)};
    };
    // The same values (a number field's in its text form): nothing, and an
    // issue's title is never written.
    const auto same = project::plan_item_write(board, issue, columns("42", std::nullopt));
    ASSERT_TRUE(same) << same.error();
    EXPECT_TRUE(same->changes.empty());
    EXPECT_FALSE(same->title);

    const auto purpose = project::plan_item_write(board, issue, columns("42", "Research"));
    ASSERT_TRUE(purpose) << purpose.error();
    ASSERT_EQ(purpose->changes.size(), 1u);
    EXPECT_EQ(purpose->changes[0].value,
              (project::FieldInput{project::ValueKind::single_select, "O1", 0}));
    EXPECT_EQ(purpose->changes[0].color, "BLUE");

    const struct {
        std::optional<std::string> discord_id, purpose;
        std::string why;
    } refused[] = {{"forty-two", std::nullopt, "Discord ID is a number field"},
                   {"42", "Gift", "Purpose has no option \"Gift\""}};
    for (const auto& row : refused) {
        const auto plan =
            project::plan_item_write(board, issue, columns(row.discord_id, row.purpose));
        ASSERT_FALSE(plan);
        EXPECT_TRUE(plan.error().starts_with(row.why)) << plan.error();
    }
}

}  // namespace
}  // namespace harbrook::sync::github
