// The Windows (WinHTTP) GitHub client against the fake GitHub that
// scripts/windows-check starts on 127.0.0.1 (HARBROOK_FAKE_GITHUB_URL, with
// the token in HARBROOK_FAKE_GITHUB_TOKEN and error bodies that echo it).
// Faults are scripted through the fake's control endpoint.
#include <gtest/gtest.h>

#include <cstdlib>

#include "service/net/http/transport.hpp"
#include "service/sync/github/client.hpp"

namespace harbrook::sync::github {
namespace {

const Repository kRepo{"harbrook", "mirror"};

// getenv returns null for an unset variable, and building a std::string from null is undefined, so
// unset becomes "". SetUp then treats unset and empty alike.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

class WindowsGitHubClient : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so no test dereferences the
        // null client.
        if (base_url.empty() || token.empty())
            GTEST_SKIP() << "HARBROOK_FAKE_GITHUB_URL and _TOKEN are not set";
        ClientOptions options;
        options.base_url = base_url;
        options.token = token;
        // Short enough to keep the "delay" case quick. That case expects a transport error, so it
        // depends on the fake holding its reply for longer than this.
        options.request_timeout = std::chrono::milliseconds(500);
        auto made = make_github_client(options);
        ASSERT_TRUE(made) << diagnostic(made.error());
        client = std::move(*made);
    }

    // The next POST gets `fault`.
    void push_fault(std::string_view fault) {
        // The fault is scripted over a transport of its own, so the client under test takes no
        // part in the setup. The function returns void because the ASSERT macros need a plain
        // return.
        auto transport = net::http::make_platform_transport(net::http::TransportOptions{});
        ASSERT_TRUE(transport);
        net::http::Request request;
        request.method = "POST";
        // %20 is an encoded space, so the prefix reads "POST " with the separator after the method
        // included.
        request.url = base_url + "/_fake/fault?prefix=POST%20";
        request.body = std::string(fault);
        auto sent = (*transport)->send(request);
        ASSERT_TRUE(sent);
        ASSERT_EQ(sent->status, 204);
    }

    // GoogleTest builds a new fixture for each test, and these initializers run before SetUp,
    // which reads both strings.
    std::string base_url = env("HARBROOK_FAKE_GITHUB_URL");
    std::string token = env("HARBROOK_FAKE_GITHUB_TOKEN");
    std::unique_ptr<GitHubClient> client;
};

TEST_F(WindowsGitHubClient, IssuesCommentsAndListingsRoundTrip) {
    auto created = client->create_issue(kRepo, {"T1", "body", {"hb-card"}});
    ASSERT_TRUE(created) << diagnostic(created.error());
    const auto number = created->number;
    ASSERT_TRUE(client->update_issue(kRepo, number, {"T1b", "body b", {"hb-card"}}));
    // A date far in the past keeps the since filter from hiding the issue just written.
    auto listed = client->list_issues(kRepo, "hb-card", "2000-01-01T00:00:00Z");
    ASSERT_TRUE(listed) << diagnostic(listed.error());
    ASSERT_FALSE(listed->empty());
    EXPECT_EQ(listed->front().title, "T1b");
    auto comment = client->create_comment(kRepo, number, "a note");
    ASSERT_TRUE(comment);
    auto comments = client->list_comments(kRepo, number, "2000-01-01T00:00:00Z");
    ASSERT_TRUE(comments);
    // The issue is new, so the one comment made above is the only one expected.
    EXPECT_EQ(comments->size(), 1u);
    auto me = client->whoami();
    ASSERT_TRUE(me) << diagnostic(me.error());
    EXPECT_EQ(me->login, "fake-user");
    // Vector equality checks order as well as content.
    EXPECT_EQ(me->scopes, (std::vector<std::string>{"repo", "read:org"}));
}

TEST_F(WindowsGitHubClient, MapsEveryFaultAndNeverShowsTheToken) {
    const std::pair<std::string_view, GitHubErrorKind> cases[] = {
        {"server_error", GitHubErrorKind::server},
        {"bad_gateway_html", GitHubErrorKind::server},
        {"delay", GitHubErrorKind::transport},
        {"reset", GitHubErrorKind::transport},
        {"unauthorized", GitHubErrorKind::unauthorized},
        {"secondary_limit", GitHubErrorKind::rate_limited},
        {"exhausted", GitHubErrorKind::rate_limited},
        {"too_many", GitHubErrorKind::rate_limited},
        {"unprocessable", GitHubErrorKind::rejected},
        {"malformed_json", GitHubErrorKind::bad_response},
        {"oversized", GitHubErrorKind::bad_response},
        {"not_found", GitHubErrorKind::not_found},
        {"gone", GitHubErrorKind::gone},
    };
    // A fault hits one POST, so each round scripts one and uses it up with create_issue. If the
    // client repeated the POST by itself, the second try would miss the fault and could succeed,
    // failing the ASSERT_FALSE.
    for (const auto& [fault, kind] : cases) {
        SCOPED_TRACE(std::string(fault));
        push_fault(fault);
        auto created = client->create_issue(kRepo, {"T", "b", {"hb-card"}});
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().kind, kind) << diagnostic(created.error());
        // Both renderings are searched, since either may carry text from the reply. The token is
        // non-empty here because SetUp skips otherwise; an empty one would be found at position 0
        // in any text.
        for (const std::string& text : {to_string(created.error()), diagnostic(created.error())})
            EXPECT_EQ(text.find(token), std::string::npos) << text;
    }
}

TEST_F(WindowsGitHubClient, RefusesACaBundleItCannotHonour) {
    ClientOptions options;
    options.base_url = base_url;
    options.ca_bundle_path = "C:\\ca.pem";
    // The refusal must come from the factory itself, before there is a client to send anything.
    auto made = make_github_client(options);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, GitHubErrorKind::invalid_options);
}

}  // namespace
}  // namespace harbrook::sync::github
