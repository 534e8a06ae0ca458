// The project sync's pass against the fake GitHub GraphQL endpoint: new
// items become recipients, an unchanged project writes nothing, a changed
// item is rewritten, a vanished one is marked removed and comes back
// unmarked, cards are linked by customer without touching an operator's
// link, and a pass cut short on a later page loses nothing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "service/db/sqlite/app_migrations.hpp"
#include "service/sync/project/query.hpp"
#include "service/sync/project/sync.hpp"
#include "testing/fake_github/fake_github_projects.hpp"
#include "tests/db/store_fixture.hpp"

namespace harbrook::sync::project {
namespace {

using db::sqlite::CardRow;
using db::sqlite::SqliteStore;
using db::sqlite::testing_support::ok;
using db::sqlite::testing_support::run_sql;
using db::sqlite::testing_support::texts;
using testing::FakeGitHubProjects;
using testing::FakeProject;
using testing::FakeProjectItem;
using testing::ProjectFault;

constexpr std::string_view kToken = "sentinel-secret-7c2e19";

FakeProjectItem person(int n, std::string updated_at = "2026-03-01T10:00:00Z") {
    FakeProjectItem item;
    item.id = fmt::format("PVTI_{}", n);
    item.title = fmt::format("Person {}", n);
    item.updated_at = std::move(updated_at);
    item.values = {{"Title", item.title, 0},
                   {"Shopify customer", fmt::format("{}", 1000 + n), 0},
                   {"Discord", fmt::format("person{}", n), 0}};
    return item;
}

std::vector<FakeProjectItem> people(int count) {
    std::vector<FakeProjectItem> items;
    for (int n = 0; n < count; ++n)
        items.push_back(person(n));
    return items;
}

class ProjectSyncTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeProject project;
        project.owner = "harbrook-team";
        project.number = 7;
        project.fields = {{"F1", "Title", "TITLE", {}},
                          {"F2", "Shopify customer", "TEXT", {}},
                          {"F3", "Discord", "TEXT", {}}};
        server.add_project(std::move(project));
    }

    void set_items(std::vector<FakeProjectItem> items) {
        server.set_items("harbrook-team", 7, std::move(items));
    }

    std::expected<SyncSummary, SyncError> pass(bool dry_run = false) {
        ClientOptions client_options;
        client_options.base_url = server.base_url();
        client_options.token = std::string(kToken);
        client_options.max_retries = 0;
        client_options.sleep = [](std::chrono::milliseconds) {};
        auto client = make_project_client(std::move(client_options));
        EXPECT_TRUE(client);
        SyncOptions options;
        options.project = *ProjectRef::parse("harbrook-team/7");
        options.dry_run = dry_run;
        return sync_project(store, **client, options);
    }

    SyncSummary good_pass() {
        auto summary = pass();
        EXPECT_TRUE(summary) << summary.error().message;
        return summary.value_or(SyncSummary{});
    }

    // The rows the sync may write: recipients (without their ids, which are
    // random), cards' links and the queue.
    std::vector<std::string> recipients() const {
        return texts(store,
                     "SELECT github_item_id || '|' || name || '|' || project_updated_at || '|' || "
                     "coalesce(shopify_customer_id, '-') || '|' || coalesce(removed_at, 'present') "
                     "FROM recipients ORDER BY github_item_id");
    }
    std::vector<std::string> written() const {
        auto rows = texts(store,
                          "SELECT recipient_id || '|' || coalesce(name, '') || '|' || version || "
                          "'|' || coalesce(removed_at, '') FROM recipients ORDER BY 1");
        for (auto& row : texts(store,
                               "SELECT card_id || '|' || coalesce(recipient_id, '') || '|' "
                               "|| version FROM cards ORDER BY 1"))
            rows.push_back(row);
        for (auto& row :
             texts(store, "SELECT entity_id || edit_type FROM pending_edits ORDER BY id"))
            rows.push_back(row);
        return rows;
    }
    std::string recipient_of_item(int n) const {
        return texts(store, fmt::format("SELECT recipient_id FROM recipients WHERE "
                                        "github_item_id = 'PVTI_{}'",
                                        n))
            .at(0);
    }

    FakeGitHubProjects server{std::string(kToken)};
    SqliteStore store = ok(db::sqlite::open_app_in_memory(), "open");
};

TEST_F(ProjectSyncTest, NewItemsBecomeRecipientsAndAnUnchangedProjectWritesNothing) {
    set_items(people(2 * kItemsPerPage + 3));
    const SyncSummary first = good_pass();
    EXPECT_EQ(first.recipients_created, 2 * kItemsPerPage + 3);
    EXPECT_EQ(first.pages, 3);
    // The fields the fixture's project lacks, once each over three pages.
    EXPECT_EQ(first.missing_fields.size(), 5u);
    EXPECT_EQ(std::ranges::count(first.missing_fields, "Purpose"), 1);
    const auto rows = recipients();
    ASSERT_EQ(rows.size(), 2u * kItemsPerPage + 3);
    EXPECT_EQ(rows.front(), "PVTI_0|Person 0|2026-03-01T10:00:00Z|1000|present");
    const auto full =
        ok(store.call(&db::sqlite::Records::read_project_recipient, recipient_of_item(1)), "read");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->discord_username, "person1");
    EXPECT_EQ(full->recipient_id.size(), 36u) << "Harbrook's own id, not GitHub's";

    const auto before = written();
    const SyncSummary idle = good_pass();
    EXPECT_EQ(idle.recipients_unchanged, 2 * kItemsPerPage + 3);
    EXPECT_EQ(idle.recipients_created + idle.recipients_changed + idle.recipients_removed +
                  idle.edits_queued,
              0);
    EXPECT_EQ(written(), before);
}

TEST_F(ProjectSyncTest, ChangedItemsAreRewrittenVanishedOnesMarkedAndReturnedOnesUnmarked) {
    set_items(people(4));
    good_pass();
    const std::string kept_id = recipient_of_item(1);

    auto items = people(4);
    items[1] = person(1, "2026-03-02T09:00:00Z");
    items[1].title = "Person One";
    items.erase(items.begin() + 3);
    set_items(items);
    const SyncSummary changed = good_pass();
    EXPECT_EQ(changed.recipients_changed, 1);
    EXPECT_EQ(changed.recipients_removed, 1);
    EXPECT_EQ(recipient_of_item(1), kept_id) << "matched by item, not made anew";
    auto rows = recipients();
    EXPECT_EQ(rows[1], "PVTI_1|Person One|2026-03-02T09:00:00Z|1001|present");
    EXPECT_FALSE(rows[3].ends_with("present")) << rows[3];
    EXPECT_EQ(rows.size(), 4u) << "removed, never deleted";

    set_items(people(4));
    const SyncSummary back = good_pass();
    EXPECT_EQ(back.recipients_returned, 1);
    EXPECT_TRUE(recipients()[3].ends_with("present"));
}

TEST_F(ProjectSyncTest, CardsAreLinkedByCustomerAndAnOperatorsLinkIsKept) {
    set_items(people(3));
    good_pass();
    const std::string operator_choice = recipient_of_item(2);
    // Customer 1000 is item 0's, 1001 item 1's; 999 is nobody's.
    const auto card = [](std::string id, std::optional<std::string> recipient,
                         std::string customer) {
        CardRow row;
        row.card_id = std::move(id);
        row.recipient_id = std::move(recipient);
        row.shopify_customer_id = std::move(customer);
        return row;
    };
    for (const auto& row :
         {card("C-linked", std::nullopt, "1000"), card("C-operator", operator_choice, "1001"),
          card("C-stranger", std::nullopt, "999")})
        ok(store.upsert_card(row), "card");

    // The next pass links even though no item moved.
    const SyncSummary linked = good_pass();
    EXPECT_EQ(linked.cards_linked, 1);
    EXPECT_EQ(texts(store,
                    "SELECT card_id || '=' || coalesce(recipient_id, '-') FROM cards "
                    "ORDER BY card_id"),
              (std::vector<std::string>{"C-linked=" + recipient_of_item(0),
                                        "C-operator=" + operator_choice, "C-stranger=-"}));
    EXPECT_EQ(texts(store, "SELECT entity_id || ' ' || edit_type FROM pending_edits"),
              std::vector<std::string>{"C-linked SaveCard"});
    EXPECT_EQ(good_pass().cards_linked, 0);
}

TEST_F(ProjectSyncTest, APassCutShortLosesNothingAndTheNextGoesOnFromItsLastPage) {
    set_items(people(3 * kItemsPerPage));
    auto dry = pass(true);
    ASSERT_TRUE(dry) << dry.error().message;
    EXPECT_EQ(dry->recipients_created, 3 * kItemsPerPage);
    EXPECT_TRUE(recipients().empty()) << "a dry run writes nothing";

    // The fields and page 1 are answered; page 2 fails (no retries).
    server.pass_requests(2);
    server.push_fault(ProjectFault::server_error);
    auto cut = pass();
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, SyncErrorKind::github);
    EXPECT_EQ(recipients().size(), std::size_t{kItemsPerPage}) << "page 1 committed whole";

    // The next pass reads pages 2 and 3 only; not having seen page 1's
    // items itself, it marks none of them removed.
    const auto before = server.requests().size();
    const SyncSummary resumed = good_pass();
    EXPECT_EQ(resumed.recipients_created, 2 * kItemsPerPage);
    EXPECT_EQ(resumed.recipients_removed, 0);
    const auto requests = server.requests();
    ASSERT_GT(requests.size(), before + 1);
    EXPECT_NE(requests[before + 1].variables.find("\"after\":\"cursor:100\""), std::string::npos)
        << "goes on after page 1: " << requests[before + 1].variables;
    EXPECT_EQ(recipients().size(), 3u * kItemsPerPage);

    auto items = people(3 * kItemsPerPage);
    items.erase(items.begin());
    set_items(items);
    const SyncSummary full = good_pass();
    EXPECT_EQ(full.recipients_removed, 1);
    EXPECT_EQ(full.recipients_created + full.recipients_changed, 0);
}

// Replay: a project of 2,000 items that people keep editing, read by
// passes of which a tenth of the requests fail (a 502 ends the pass where it
// stands, as a kill between two pages would; a secondary limit is waited
// out). However the passes were cut, the end is one recipient per item,
// equal to the project, and a further pass writes nothing.
TEST_F(ProjectSyncTest, PassesCutAtRandomPointsEndEqualToTheProject) {
    constexpr int kItems = 2000;
    std::mt19937 random(20261218);  // fixed: a failure replays the same way
    auto items = people(kItems);
    set_items(items);
    constexpr int kScheduled = 400;
    for (int i = 0; i < kScheduled; ++i) {
        if (random() % 10 != 0)
            server.pass_requests(1);
        else
            server.push_fault(random() % 2 ? ProjectFault::server_error
                                           : ProjectFault::secondary_limit);
    }
    int passes = 0;
    int cut = 0;
    for (; std::ssize(server.requests()) < kScheduled && passes < 200; ++passes) {
        if (!pass())
            ++cut;
        // Between passes people edit a few items, remove one, bring one back.
        for (int edits = 0; edits < 5; ++edits) {
            FakeProjectItem& item = items[random() % kItems];
            item.values[2].text = fmt::format("edited{}", passes);
            item.updated_at = fmt::format("2026-04-{:02}T10:00:00Z", 1 + passes % 28);
        }
        if (passes % 3 == 0)
            std::swap(items[random() % kItems], items.back());
        set_items(passes % 2 ? std::vector(items.begin(), items.end() - 1) : items);
    }
    EXPECT_GT(cut, 0) << "the schedule cut no pass";
    set_items(items);
    // The first good pass may go on from where a cut one stood; the next
    // reads the project whole.
    good_pass();
    good_pass();

    // One recipient per item, equal to it; none removed.
    std::vector<std::string> expected;
    for (const FakeProjectItem& item : items) {
        expected.push_back(
            fmt::format("{}|{}|{}|{}", item.id, item.title, item.values[2].text, item.updated_at));
    }
    std::ranges::sort(expected);
    EXPECT_EQ(texts(store,
                    "SELECT github_item_id || '|' || name || '|' || discord_username || '|' || "
                    "project_updated_at FROM recipients WHERE removed_at IS NULL ORDER BY 1"),
              expected);
    EXPECT_EQ(texts(store, "SELECT count(*) || '' FROM recipients"),
              std::vector<std::string>{std::to_string(kItems)});

    const auto before = written();
    const SyncSummary idle = good_pass();
    EXPECT_EQ(idle.recipients_created + idle.recipients_changed + idle.recipients_removed, 0);
    EXPECT_EQ(written(), before);
}

}  // namespace
}  // namespace harbrook::sync::project
