// The project client against the fake GitHub GraphQL endpoint: a project
// read across pages with every kind of value, the owner as user or
// organisation, and the failures and limits the client meets: 401, NOT_FOUND
// with status 200, a secondary limit, an exhausted rate limit, 5xx.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "service/sync/project/client.hpp"
#include "service/sync/project/query.hpp"
#include "testing/fake_github/fake_github_projects.hpp"

namespace harbrook::sync::project {
namespace {

using std::chrono::milliseconds;
using testing::FakeFieldValue;
using testing::FakeGitHubProjects;
using testing::FakeProject;
using testing::FakeProjectField;
using testing::FakeProjectItem;
using testing::ProjectFault;

constexpr std::string_view kToken = "sentinel-secret-4b1d07";
constexpr std::int64_t kNow = 1'800'000'000;

// A project of `count` items; every third item an Issue, with each kind of
// value on the first.
FakeProject recipients(std::string owner, bool organization, int count) {
    FakeProject project;
    project.owner = std::move(owner);
    project.organization = organization;
    project.number = 7;
    project.fields = {
        {"F1", "Title", "TITLE", {}},
        {"F2", "Purpose", "SINGLE_SELECT", {{"O1", "Research", "BLUE"}, {"O2", "Demo", "RED"}}},
        {"F3", "Shopify customer", "NUMBER", {}},
        {"F4", "Discord", "TEXT", {}},
        {"F5", "Shipped", "DATE", {}},
    };
    for (int i = 0; i < count; ++i) {
        FakeProjectItem item;
        item.id = fmt::format("PVTI_{}", i);
        item.title = fmt::format("Person {}", i);
        item.content_type = i % 3 == 2 ? "Issue" : "DraftIssue";
        item.values = {{"Title", item.title, 0}};
        if (i == 0) {
            item.values.push_back(FakeFieldValue{"Purpose", "Demo", 0});
            item.values.push_back(FakeFieldValue{"Shopify customer", "", 1234567});
            item.values.push_back(FakeFieldValue{"Discord", "ada#1", 0});
            item.values.push_back(FakeFieldValue{"Shipped", "2026-02-03", 0});
        }
        project.items.push_back(std::move(item));
    }
    return project;
}

class ProjectClientTest : public ::testing::Test {
  protected:
    std::unique_ptr<ProjectClient> client() {
        ClientOptions options;
        options.base_url = server.base_url();
        options.token = std::string(kToken);
        options.request_timeout = milliseconds(5000);
        options.sleep = [this](milliseconds wait) {
            sleeps.push_back(wait);
            if (on_sleep)
                on_sleep();
        };
        options.now = [] { return utc::UtcTime{kNow, 0}; };
        auto made = make_project_client(std::move(options));
        EXPECT_TRUE(made) << to_string(made.error());
        return made ? std::move(*made) : nullptr;
    }

    FakeGitHubProjects server{std::string(kToken)};
    std::vector<milliseconds> sleeps;
    std::function<void()> on_sleep;
};

TEST_F(ProjectClientTest, ReadsEveryItemAcrossPagesWithItsValues) {
    server.add_project(recipients("harbrook-team", true, 2 * kItemsPerPage + 5));
    auto c = client();
    auto read = read_project(*c, *ProjectRef::parse("harbrook-team/7"));
    ASSERT_TRUE(read) << to_string(read.error());

    EXPECT_EQ(read->pages, 3);
    EXPECT_EQ(read->project.owner_kind, OwnerKind::organization);
    EXPECT_EQ(read->project.fields.size(), 5u);
    EXPECT_EQ(read->project.fields[1].options,
              (std::vector<SelectOption>{{"O1", "Research", "BLUE"}, {"O2", "Demo", "RED"}}));
    ASSERT_EQ(read->items.size(), 2u * kItemsPerPage + 5);
    for (std::size_t i = 0; i < read->items.size(); ++i)
        ASSERT_EQ(read->items[i].id, fmt::format("PVTI_{}", i)) << "items lost or repeated";
    EXPECT_EQ(read->items[2].content_type, "Issue");

    const ProjectItem& first = read->items.front();
    EXPECT_EQ(first.title, "Person 0");
    EXPECT_EQ(first.updated_at, "2026-03-01T10:00:00Z");
    const std::vector<FieldValue> expected{
        {"Title", ValueKind::text, "Person 0", 0, ""},
        {"Purpose", ValueKind::single_select, "Demo", 0, "RED"},
        {"Shopify customer", ValueKind::number, "", 1234567, ""},
        {"Discord", ValueKind::text, "ada#1", 0, ""},
        {"Shipped", ValueKind::date, "2026-02-03", 0, ""},
    };
    EXPECT_EQ(first.values, expected);

    // One fields query, then three pages, each after the previous cursor.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].operation, "ProjectFields");
    EXPECT_NE(requests[2].variables.find("\"after\":\"cursor:100\""), std::string::npos)
        << requests[2].variables;
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(ProjectClientTest, AUserOwnerIsReadAsAUser) {
    server.add_project(recipients("ada", false, 1));
    auto c = client();
    auto project = c->project(*ProjectRef::parse("ada/7"));
    ASSERT_TRUE(project) << to_string(project.error());
    EXPECT_EQ(project->owner_kind, OwnerKind::user);
    EXPECT_EQ(project->owner_login, "ada");
}

// The project the token cannot see (NOT_FOUND with 200), a number the owner
// lacks, an owner GitHub does not know: each names the project and the scope.
TEST_F(ProjectClientTest, AProjectOutOfSightIsNotFoundNamingProjectAndScope) {
    FakeProject hidden = recipients("harbrook-team", true, 1);
    hidden.visible = false;
    server.add_project(std::move(hidden));
    for (const char* ref : {"harbrook-team/7", "harbrook-team/8", "nobody/7"}) {
        auto c = client();
        auto project = c->project(*ProjectRef::parse(ref));
        ASSERT_FALSE(project) << ref;
        EXPECT_EQ(project.error().kind, ProjectErrorKind::not_found) << ref;
        EXPECT_NE(project.error().message.find(ref), std::string::npos) << project.error().message;
        EXPECT_NE(project.error().message.find("read:project"), std::string::npos);
    }
}

TEST_F(ProjectClientTest, BadCredentialsFailWithoutShowingTheToken) {
    server.push_fault(ProjectFault::unauthorized);
    auto c = client();
    auto project = c->project(*ProjectRef::parse("harbrook-team/7"));
    ASSERT_FALSE(project);
    EXPECT_EQ(project.error().kind, ProjectErrorKind::unauthorized);
    EXPECT_EQ(to_string(project.error()).find(kToken), std::string::npos);
}

// Limits are waited out, never a failure: a secondary limit for its
// retry-after; an exhausted rateLimit until resetAt, before the request that
// would be refused; RATE_LIMITED with 200 until x-ratelimit-reset.
TEST_F(ProjectClientTest, LimitsAreWaitedOutAndThePassCompletes) {
    server.add_project(recipients("harbrook-team", true, 2 * kItemsPerPage + 5));

    server.push_fault(ProjectFault::secondary_limit);
    auto c = client();
    ASSERT_TRUE(read_project(*c, *ProjectRef::parse("harbrook-team/7")));
    EXPECT_EQ(sleeps, (std::vector<milliseconds>{std::chrono::seconds(7)}));

    // Two points left: the third request waits for the reset (the sleep is
    // when the fake's limit resets), and GitHub never refuses one.
    sleeps.clear();
    server.set_rate_limit(2, kNow + 600);
    on_sleep = [this] { server.set_rate_limit(5000, kNow + 3600); };
    const std::size_t before = server.requests().size();
    auto read = read_project(*client(), *ProjectRef::parse("harbrook-team/7"));
    ASSERT_TRUE(read) << to_string(read.error());
    EXPECT_EQ(read->items.size(), 2u * kItemsPerPage + 5);
    EXPECT_EQ(sleeps, (std::vector<milliseconds>{std::chrono::seconds(601)}));
    EXPECT_EQ(server.requests().size() - before, 4u) << "a request was refused";

    sleeps.clear();
    server.set_rate_limit(0, kNow + 30);
    auto limited = client();
    ASSERT_TRUE(limited->project(*ProjectRef::parse("harbrook-team/7")));
    EXPECT_EQ(sleeps, (std::vector<milliseconds>{std::chrono::seconds(31)}));
    EXPECT_EQ(limited->tally().limit_waits, 1);
}

TEST_F(ProjectClientTest, ServerErrorsAreRetriedThenReported) {
    server.add_project(recipients("harbrook-team", true, 1));
    server.push_fault(ProjectFault::server_error);
    auto c = client();
    ASSERT_TRUE(c->project(*ProjectRef::parse("harbrook-team/7")));
    EXPECT_EQ(sleeps.size(), 1u);

    for (int i = 0; i < 4; ++i)
        server.push_fault(ProjectFault::server_error);
    auto failed = client()->project(*ProjectRef::parse("harbrook-team/7"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ProjectErrorKind::server);
}

}  // namespace
}  // namespace harbrook::sync::project
