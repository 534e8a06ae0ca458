// The GitHub client against the fake GitHub: the calls, the headers, every
// failure the client maps, TLS verification, and the token kept out of every
// error even when the server echoes it back.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "service/sync/github/client.hpp"
#include "testing/fake_github/fake_github.hpp"

namespace harbrook::sync::github {
namespace {

using testing::FakeGitHub;
using testing::FakeGitHubOptions;
using testing::Fault;

constexpr std::string_view kSentinel = "sentinel-secret-7f3a9c";

const Repository kRepo{"harbrook", "mirror"};

std::unique_ptr<GitHubClient> client_for(const std::string& base_url, std::string token,
                                         std::optional<std::string> ca = std::nullopt) {
    ClientOptions options;
    options.base_url = base_url;
    options.token = std::move(token);
    options.ca_bundle_path = std::move(ca);
    options.connect_timeout = std::chrono::milliseconds(2000);
    // Long enough for an ordinary answer under a sanitizer on a machine busy
    // with other tests, well short of the fake's delayed answer (which the
    // fake's teardown cuts short).
    options.request_timeout = std::chrono::milliseconds(5000);
    auto client = make_github_client(options);
    EXPECT_TRUE(client) << diagnostic(client.error());
    return client ? std::move(*client) : nullptr;
}

class GitHubClientTest : public ::testing::Test {
  protected:
    static FakeGitHubOptions fake_options() {
        FakeGitHubOptions options;
        options.token = std::string(kSentinel);
        options.now = [] { return std::int64_t{1'800'000'000}; };
        options.delay = std::chrono::seconds(60);
        options.echo_token = true;
        return options;
    }
    FakeGitHub server{fake_options()};
    std::unique_ptr<GitHubClient> client = client_for(server.base_url(), std::string(kSentinel));
};

TEST_F(GitHubClientTest, IssuesCommentsAndListingsRoundTrip) {
    ASSERT_TRUE(server.running());
    auto created = client->create_issue(kRepo, {"T1", "body one", {"hb-card"}});
    ASSERT_TRUE(created) << diagnostic(created.error());
    const auto* number = &created->number;
    auto other = client->create_issue(kRepo, {"T2", "body two", {"hb-unit"}});
    ASSERT_TRUE(other);
    ASSERT_TRUE(client->update_issue(kRepo, *number, {"T1b", "body one b", {"hb-card"}}));

    auto listed = client->list_issues(kRepo, "hb-card", "2020-01-01T00:00:00Z");
    ASSERT_TRUE(listed) << diagnostic(listed.error());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].number, *number);
    EXPECT_EQ((*listed)[0].id, created->id);
    EXPECT_NE(created->id, created->number);
    EXPECT_EQ((*listed)[0].title, "T1b");
    EXPECT_EQ((*listed)[0].body, "body one b");
    EXPECT_EQ((*listed)[0].labels, std::vector<std::string>{"hb-card"});
    // Nothing was updated after the fake's clock.
    auto later = client->list_issues(kRepo, "hb-card", "2030-01-01T00:00:00Z");
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->empty());

    auto comment = client->create_comment(kRepo, *number, "a note");
    ASSERT_TRUE(comment) << diagnostic(comment.error());
    auto comments = client->list_comments(kRepo, *number, "2020-01-01T00:00:00Z");
    ASSERT_TRUE(comments);
    ASSERT_EQ(comments->size(), 1u);
    EXPECT_EQ((*comments)[0], (Comment{*comment, "a note"}));

    auto me = client->whoami();
    ASSERT_TRUE(me);
    EXPECT_EQ(me->login, "fake-user");
    EXPECT_EQ(me->scopes, (std::vector<std::string>{"repo", "read:org"}));
    EXPECT_TRUE(client->check_repository(kRepo));

    for (const auto& request : server.requests()) {
        SCOPED_TRACE(request.method + " " + request.path);
        EXPECT_EQ(request.authorization, "Bearer " + std::string(kSentinel));
        EXPECT_EQ(request.accept, "application/vnd.github+json");
        EXPECT_EQ(request.api_version, "2022-11-28");
        EXPECT_TRUE(request.user_agent.starts_with("harbrook/"));
    }
}

TEST_F(GitHubClientTest, ListingsFollowEveryPage) {
    for (int i = 0; i < 230; ++i)
        ASSERT_TRUE(client->create_issue(kRepo, {"T", "b", {"hb-product"}}));
    auto listed = client->list_issues(kRepo, "hb-product", "2020-01-01T00:00:00Z");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 230u);
}

struct FaultCase {
    std::string name;
    Fault fault;
    GitHubErrorKind kind;
    int status;
    std::optional<std::chrono::seconds> retry_after;
    bool reset_at;
    std::string reason = {};  // part of the message: GitHub's own words
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class GitHubClientFaultTest : public GitHubClientTest,
                              public ::testing::WithParamInterface<FaultCase> {};

// Every failure keeps the token out, although the fake quotes the request's
// Authorization header in each error body it sends.
TEST_P(GitHubClientFaultTest, MapsTheFaultAndNeverShowsTheToken) {
    const FaultCase& c = GetParam();
    server.push_fault(c.fault, "POST ");
    auto created = client->create_issue(kRepo, {"T", "b", {"hb-card"}});
    ASSERT_FALSE(created);
    const GitHubError& error = created.error();
    EXPECT_EQ(error.kind, c.kind) << diagnostic(error);
    EXPECT_EQ(error.status, c.status) << diagnostic(error);
    EXPECT_EQ(error.retry_after, c.retry_after);
    EXPECT_EQ(error.reset_at.has_value(), c.reset_at);
    EXPECT_NE(error.message.find(c.reason), std::string::npos) << diagnostic(error);
    for (const std::string& text : {error.message, to_string(error), diagnostic(error)})
        EXPECT_EQ(text.find(kSentinel), std::string::npos) << text;
    // The connection is still usable after the fault.
    EXPECT_TRUE(client->create_issue(kRepo, {"T", "b", {"hb-card"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, GitHubClientFaultTest,
    ::testing::Values(
        FaultCase{"server_error", Fault::server_error, GitHubErrorKind::server, 500, {}, false, {}},
        FaultCase{"bad_gateway_html",
                  Fault::bad_gateway_html,
                  GitHubErrorKind::server,
                  502,
                  {},
                  false,
                  {}},
        FaultCase{"delay", Fault::delay, GitHubErrorKind::transport, 0, {}, false, {}},
        FaultCase{"reset", Fault::reset, GitHubErrorKind::transport, 0, {}, false, {}},
        FaultCase{
            "unauthorized", Fault::unauthorized, GitHubErrorKind::unauthorized, 401, {}, false, {}},
        FaultCase{"secondary_limit",
                  Fault::secondary_limit,
                  GitHubErrorKind::rate_limited,
                  403,
                  std::chrono::seconds(30),
                  false,
                  {}},
        FaultCase{"exhausted", Fault::exhausted, GitHubErrorKind::rate_limited, 403, {}, true, {}},
        FaultCase{"too_many", Fault::too_many, GitHubErrorKind::rate_limited, 429, {}, false, {}},
        FaultCase{"unprocessable",
                  Fault::unprocessable,
                  GitHubErrorKind::rejected,
                  422,
                  {},
                  false,
                  "Validation Failed: body is too long (maximum is 65536 characters)"},
        FaultCase{"too_quickly",
                  Fault::too_quickly,
                  GitHubErrorKind::rate_limited,
                  422,
                  {},
                  false,
                  "was submitted too quickly"},
        FaultCase{"forbidden",
                  Fault::forbidden,
                  GitHubErrorKind::forbidden,
                  403,
                  {},
                  false,
                  "Resource not accessible by personal access token"},
        FaultCase{"moved", Fault::moved, GitHubErrorKind::moved, 301, {}, false, {}},
        FaultCase{"malformed_json",
                  Fault::malformed_json,
                  GitHubErrorKind::bad_response,
                  0,
                  {},
                  false,
                  {}},
        FaultCase{"oversized", Fault::oversized, GitHubErrorKind::bad_response, 0, {}, false, {}},
        FaultCase{"not_found", Fault::not_found, GitHubErrorKind::not_found, 404, {}, false, {}},
        FaultCase{"gone", Fault::gone, GitHubErrorKind::gone, 410, {}, false, {}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// GitHub answers 301 for reading or updating a transferred issue; comments
// on it document only 410.
TEST_F(GitHubClientTest, TransferredIssueIsMovedNotUnexpected) {
    auto created = client->create_issue(kRepo, {"T", "b", {"hb-card"}});
    ASSERT_TRUE(created);
    server.transfer_issue(created->number);

    auto updated = client->update_issue(kRepo, created->number, {"T2", "b", {"hb-card"}});
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().kind, GitHubErrorKind::moved) << diagnostic(updated.error());
    ASSERT_TRUE(updated.error().location);
    EXPECT_TRUE(updated.error().location->ends_with(fmt::format("/issues/{}", created->number)));

    auto comment = client->create_comment(kRepo, created->number, "a note");
    ASSERT_FALSE(comment);
    EXPECT_EQ(comment.error().kind, GitHubErrorKind::gone) << diagnostic(comment.error());
}

// A sub-issue is named by its id; a child has one parent unless it is
// moved on purpose; a parent takes at most GitHub's 100.
TEST_F(GitHubClientTest, SubIssuesByIdOneParentAtMostAHundred) {
    auto parent = client->create_issue(kRepo, {"P", "b", {"hb-product"}});
    auto other = client->create_issue(kRepo, {"Q", "b", {"hb-product"}});
    auto child = client->create_issue(kRepo, {"U", "b", {"hb-unit"}});
    ASSERT_TRUE(parent && other && child);
    const auto parent_of = [&](std::int64_t number) {
        for (const auto& issue : server.issues()) {
            if (issue.number == number)
                return issue.parent;
        }
        return std::optional<std::int64_t>();
    };

    auto by_number = client->add_sub_issue(kRepo, parent->number, child->number, false);
    ASSERT_FALSE(by_number);
    EXPECT_EQ(by_number.error().kind, GitHubErrorKind::not_found);

    ASSERT_TRUE(client->add_sub_issue(kRepo, parent->number, child->id, false));
    EXPECT_EQ(parent_of(child->number), parent->number);

    auto second_parent = client->add_sub_issue(kRepo, other->number, child->id, false);
    ASSERT_FALSE(second_parent);
    EXPECT_EQ(second_parent.error().kind, GitHubErrorKind::rejected);
    EXPECT_NE(second_parent.error().message.find("only have one parent"), std::string::npos)
        << diagnostic(second_parent.error());
    EXPECT_EQ(parent_of(child->number), parent->number);

    ASSERT_TRUE(client->add_sub_issue(kRepo, other->number, child->id, true));
    EXPECT_EQ(parent_of(child->number), other->number);

    for (std::size_t i = 1; i < testing::kMaxSubIssues; ++i) {
        auto unit = client->create_issue(kRepo, {"U", "b", {"hb-unit"}});
        ASSERT_TRUE(unit);
        ASSERT_TRUE(client->add_sub_issue(kRepo, other->number, unit->id, false));
    }
    auto extra = client->create_issue(kRepo, {"U", "b", {"hb-unit"}});
    ASSERT_TRUE(extra);
    auto over = client->add_sub_issue(kRepo, other->number, extra->id, false);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, GitHubErrorKind::rejected) << diagnostic(over.error());
    EXPECT_FALSE(parent_of(extra->number));
}

TEST(GitHubClientOptions, AcceptsHttpsAndLoopbackHttpOnly) {
    const std::pair<std::string_view, bool> cases[] = {
        {"https://api.github.com", true},
        {"https://ghe.example.com/api/v3/", true},
        {"http://127.0.0.1:8080", true},
        {"http://localhost:1", true},
        {"http://[::1]:99", true},
        {"http://api.github.com", false},
        {"http://127.0.0.1.example.com", false},
        {"https://user:secret@api.github.com", false},
        {"ftp://api.github.com", false},
        {"https://api.github.com/?x=1", false},
        {"", false},
    };
    for (const auto& [url, accepted] : cases) {
        ClientOptions options;
        options.base_url = std::string(url);
        options.token = "token";
        auto made = make_github_client(options);
        EXPECT_EQ(made.has_value(), accepted) << url;
        if (!made) {
            EXPECT_EQ(made.error().kind, GitHubErrorKind::invalid_options) << url;
        }
    }

    ClientOptions remote;
    remote.base_url = "http://example.com/" + std::string(kSentinel);
    remote.token = std::string(kSentinel);
    auto refused = make_github_client(remote);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, GitHubErrorKind::invalid_options);
    EXPECT_EQ(to_string(refused.error()).find(kSentinel), std::string::npos);
}

TEST(GitHubClientTransport, RefusedConnectionIsATransportFailure) {
    int port = 0;
    {
        FakeGitHub gone;  // a port that was just free and is free again
        port = gone.port();
    }
    auto client = client_for("http://127.0.0.1:" + std::to_string(port), std::string(kSentinel));
    auto me = client->whoami();
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error().kind, GitHubErrorKind::transport);
}

// An HTTP server that answers the first request it reads, keeps that
// connection open, and closes the connection of every later request without
// a byte of answer: a connection that dies just after a request went out.
class DroppingServer {
  public:
    DroppingServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~DroppingServer() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            ::close(listener_);
    }
    DroppingServer(const DroppingServer&) = delete;
    DroppingServer& operator=(const DroppingServer&) = delete;

    [[nodiscard]] std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
    [[nodiscard]] int requests() const { return requests_; }

  private:
    // Waits for `fd` to be readable, giving up when the server stops.
    bool readable(int fd) const {
        while (!stop_) {
            pollfd poll_fd{fd, POLLIN, 0};
            if (::poll(&poll_fd, 1, 50) > 0)
                return true;
        }
        return false;
    }

    // Reads more of `fd` into `data`; false at its end or when stopping.
    bool read_more(int fd, std::string& data) const {
        char buffer[4096];
        if (!readable(fd))
            return false;
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        data.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    // Reads one request (headers and a Content-Length body); false at end.
    bool read_request(int fd) const {
        std::string data;
        std::size_t end = std::string::npos;
        while ((end = data.find("\r\n\r\n")) == std::string::npos) {
            if (!read_more(fd, data))
                return false;
        }
        std::string headers = data.substr(0, end);
        for (char& c : headers)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t length = 0;
        if (const auto at = headers.find("content-length:"); at != std::string::npos)
            length = std::stoul(headers.substr(at + 15));
        while (data.size() < end + 4 + length) {
            if (!read_more(fd, data))
                return false;
        }
        return true;
    }

    void serve() {
        while (readable(listener_)) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0)
                continue;
            while (read_request(fd)) {
                if (++requests_ == 1) {
                    constexpr std::string_view answer =
                        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        "Content-Length: 2\r\n\r\n{}";
                    if (::write(fd, answer.data(), answer.size()) < 0)
                        break;
                    continue;
                }
                break;
            }
            ::close(fd);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_ = false;
    std::atomic<int> requests_ = 0;
    std::thread thread_;
};

// A request whose connection dies before any answer may have been acted on:
// the transport reports it and never sends it again by itself.
TEST(GitHubClientTransport, NeverRepeatsARequestOnADeadConnection) {
    DroppingServer server;
    auto client = client_for(server.base_url(), std::string(kSentinel));
    ASSERT_TRUE(client->check_repository(kRepo));  // the connection is now kept open

    auto created = client->create_issue(kRepo, {"T", "b", {"hb-card"}});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, GitHubErrorKind::transport) << diagnostic(created.error());
    EXPECT_EQ(server.requests(), 2);
}

TEST(GitHubClientTls, RefusesTheSelfSignedCertificateUnlessItIsTheCaBundle) {
    testing::TemporaryCertificate certificate;
    ASSERT_TRUE(certificate.ok());
    FakeGitHubOptions options;
    options.token = std::string(kSentinel);
    options.cert_path = certificate.cert_path();
    options.key_path = certificate.key_path();
    FakeGitHub server(options);
    ASSERT_TRUE(server.running());
    ASSERT_TRUE(server.base_url().starts_with("https://"));

    auto untrusting = client_for(server.base_url(), std::string(kSentinel));
    auto refused = untrusting->whoami();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, GitHubErrorKind::transport) << diagnostic(refused.error());
    EXPECT_TRUE(server.requests().empty());

    auto trusting = client_for(server.base_url(), std::string(kSentinel), certificate.cert_path());
    auto accepted = trusting->whoami();
    ASSERT_TRUE(accepted) << diagnostic(accepted.error());
    EXPECT_EQ(accepted->login, "fake-user");
}

TEST(GitHubRepository, ParsesOwnerAndName) {
    EXPECT_EQ(Repository::parse("octo-org/mirror.repo"), (Repository{"octo-org", "mirror.repo"}));
    for (std::string_view bad : {"", "owner", "/name", "owner/", "a/b/c", "a b/c", "../x", "o/.."})
        EXPECT_FALSE(Repository::parse(bad)) << bad;
}

}  // namespace
}  // namespace harbrook::sync::github
