// GitHubClient: the few calls of GitHub's REST API that edit delivery and
// `token check` need, one request at a time. One implementation per
// platform (libcurl on Linux, WinHTTP on Windows) behind make_github_client.
//
// An instance is not thread-safe: one thread uses it at a time (the flusher
// owns its client for a run); another thread may only set the abort flag
// (ClientOptions::abort). Different instances share nothing. The token is
// wiped from every buffer the client made of it when the client ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbrook::sync::github {

// How the client reaches GitHub. A plain struct with defaults; the caller
// resolves the token (CredentialLoader) and hands it in.
struct ClientOptions {
    // "https://api.github.com", or "https://HOST/api/v3" for GitHub
    // Enterprise Server. Only https is accepted, except http on a loopback
    // address (127.0.0.1, ::1, localhost) for tests.
    std::string base_url = "https://api.github.com";
    std::string token;  // sent as "Authorization: Bearer <token>"; never shown
    // A PEM file of certificates to trust instead of the system's (tests).
    // Verification itself is always on.
    std::optional<std::string> ca_bundle_path;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds request_timeout{30'000};  // the whole request
    std::size_t max_response_bytes = 1024 * 1024;       // larger bodies are refused
    // When set (by any thread), the request in flight ends within about a
    // tenth of a second and no further request starts: `aborted`. Borrowed;
    // it must outlive the client.
    const std::atomic<bool>* abort = nullptr;
};

enum class GitHubErrorKind {
    invalid_options,    // the base URL is not acceptable; no request made
    transport,          // connection refused or reset, DNS, TLS, timeout
    unauthorized,       // 401: bad credentials
    forbidden,          // 403 without a limit signal: the token lacks a permission
    not_found,          // 404
    moved,              // 301 on an issue: transferred to another repository
    gone,               // 410
    rate_limited,       // 403/429 with a limit signal, or a 422 "submitted too quickly"
    rejected,           // 422: GitHub refused the content; a retry cannot succeed
    server,             // 5xx
    unexpected_status,  // any other status
    bad_response,       // body not the JSON expected, or larger than allowed
    aborted,            // the abort flag was set; GitHub may have acted on the request
};

// A failed call. `message` is built from fixed templates; any text that came
// from the server has the token removed before it is kept. For `rejected` it
// carries GitHub's reason: its "message" and the entries of "errors".
struct GitHubError {
    GitHubErrorKind kind = GitHubErrorKind::transport;
    int status = 0;  // HTTP status when one was received
    std::string message;
    // rate_limited: "retry-after" in seconds (sent as seconds or as an HTTP
    // date), and/or "x-ratelimit-reset" as seconds since 1970 (absent when
    // the server named no time). Taken as sent: the caller bounds them.
    std::optional<std::chrono::seconds> retry_after;
    std::optional<std::int64_t> reset_at;
    // moved: the "Location" GitHub named, when it named one.
    std::optional<std::string> location;

    friend bool operator==(const GitHubError&, const GitHubError&) = default;
};

[[nodiscard]] std::string_view to_string(GitHubErrorKind kind);
// One line for people, e.g. "github server error (502): ...".
[[nodiscard]] std::string to_string(const GitHubError& error);
// The form a failing check or test prints.
[[nodiscard]] std::string diagnostic(const GitHubError& error);

// The repository the calls go to, "OWNER/NAME".
struct Repository {
    std::string owner;
    std::string name;

    // Parses "OWNER/NAME" (letters, digits, '-', '_', '.'); absent when malformed.
    [[nodiscard]] static std::optional<Repository> parse(std::string_view text);
    friend bool operator==(const Repository&, const Repository&) = default;
};

struct Issue {
    std::int64_t number = 0;
    std::int64_t id = 0;  // GitHub's id of the issue, not its number (sub-issues take it)
    std::string title;
    std::string body;
    std::string state;  // "open" or "closed"
    std::vector<std::string> labels;

    friend bool operator==(const Issue&, const Issue&) = default;
};

struct Comment {
    std::int64_t id = 0;
    std::string body;

    friend bool operator==(const Comment&, const Comment&) = default;
};

// Who the token belongs to (GET /user), with the scopes GitHub reports in
// "X-OAuth-Scopes" (empty for fine-grained tokens, which report none).
struct Identity {
    std::string login;
    std::vector<std::string> scopes;
};

struct IssueContent {
    std::string title;
    std::string body;
    std::vector<std::string> labels;
};

// What creating an issue gives: its number in the repository and its id.
struct CreatedIssue {
    std::int64_t number = 0;
    std::int64_t id = 0;

    friend bool operator==(const CreatedIssue&, const CreatedIssue&) = default;
};

template <class T>
using Result = std::expected<T, GitHubError>;

class GitHubClient {
  public:
    virtual ~GitHubClient() = default;

    // GET /user.
    [[nodiscard]] virtual Result<Identity> whoami() = 0;
    // GET /repos/{owner}/{name}: succeeds when the repository is visible.
    [[nodiscard]] virtual Result<void> check_repository(const Repository& repo) = 0;
    // POST /repos/{owner}/{name}/issues; gives the new issue's number and id.
    [[nodiscard]] virtual Result<CreatedIssue> create_issue(const Repository& repo,
                                                            const IssueContent& content) = 0;
    // PATCH /repos/{owner}/{name}/issues/{number}: title, body and labels.
    // `moved` when the issue was transferred to another repository.
    [[nodiscard]] virtual Result<void> update_issue(const Repository& repo, std::int64_t number,
                                                    const IssueContent& content) = 0;
    // GET /repos/{owner}/{name}/issues?labels=L&state=all&since=T, every page.
    // `since` is a UTC text "YYYY-MM-DDTHH:MM:SSZ".
    [[nodiscard]] virtual Result<std::vector<Issue>> list_issues(const Repository& repo,
                                                                 const std::string& label,
                                                                 const std::string& since) = 0;
    // POST /repos/{owner}/{name}/issues/{number}/comments; gives the comment id.
    [[nodiscard]] virtual Result<std::int64_t> create_comment(const Repository& repo,
                                                              std::int64_t number,
                                                              const std::string& body) = 0;
    // GET /repos/{owner}/{name}/issues/{number}/comments?since=T, every page.
    [[nodiscard]] virtual Result<std::vector<Comment>> list_comments(const Repository& repo,
                                                                     std::int64_t number,
                                                                     const std::string& since) = 0;
    // POST /repos/{owner}/{name}/issues/{parent_number}/sub_issues: the issue
    // whose id is `child_issue_id` becomes a sub-issue of the parent. A child
    // that has another parent is refused (`rejected`) unless `replace_parent`;
    // so is a parent that already has GitHub's maximum of sub-issues.
    [[nodiscard]] virtual Result<void> add_sub_issue(const Repository& repo,
                                                     std::int64_t parent_number,
                                                     std::int64_t child_issue_id,
                                                     bool replace_parent) = 0;
};

// The platform's client (libcurl on Linux, WinHTTP on Windows), or an
// invalid_options error when the base URL is not acceptable.
[[nodiscard]] Result<std::unique_ptr<GitHubClient>> make_github_client(ClientOptions options);

}  // namespace harbrook::sync::github
