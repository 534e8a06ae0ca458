// The GitHub REST client over the platform's transport: URLs, headers, JSON,
// and the mapping of responses onto GitHubError. Shared by both platforms.
#include "service/sync/github/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "service/net/http/base_url.hpp"
#include "service/net/http/retry_after.hpp"
#include "service/net/http/token_transport.hpp"
#include "service/security/redact.hpp"
#include "service/security/secure_wipe.hpp"
#include "service/text/ascii.hpp"
#include "service/text/utf8.hpp"

namespace harbrook::sync::github {
namespace {

using nlohmann::json;
namespace http = net::http;

// Serves both as the query parameter and as the measure of a full page in list_pages. GitHub caps
// a page at 100 items, so a larger value here would make a full page look short and end the
// listing after the first one.
constexpr std::size_t kPerPage = 100;
constexpr int kMaxPages = 100;                    // 10,000 items: far past any real listing
constexpr std::size_t kServerMessageLimit = 400;  // bytes of GitHub's reason kept

std::string percent_encode(std::string_view text) {
    std::string out;
    // The bytes are read as unsigned, so one above 0x7F formats as two hex digits rather than as a
    // negative number. A UTF-8 "é" becomes %C3%A9, a space %20, and the colon of a time text %3A.
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Public methods build a path and hand it to call(), directly or through object_of() or
// list_pages(). call() turns a failed transfer or a status outside 2xx into a GitHubError, so what
// comes back from it is a 2xx response whose body still has to be checked. The token lives in
// api_, which also redacts server text before it is stored in an error or an Identity.
class RestClient final : public GitHubClient {
  public:
    RestClient(std::unique_ptr<http::Transport> transport, std::string base_url, std::string token,
               std::size_t max_bytes)
        : api_(std::move(transport), std::move(token), "Authorization", "Bearer "),
          base_url_(std::move(base_url)),
          max_bytes_(max_bytes) {}

    Result<Identity> whoami() override {
        auto response = call("GET", "/user", {});
        if (!response)
            return std::unexpected(std::move(response.error()));
        auto body = parse_body(*response, "GET /user");
        if (!body)
            return std::unexpected(std::move(body.error()));
        // The member test has to come before operator[], which on a non-const json would insert a
        // null "login" when there is none and would throw on an array or a number.
        if (!body->is_object() || !body->contains("login") || !(*body)["login"].is_string())
            return std::unexpected(bad_response("GET /user", "no login"));
        Identity identity;
        identity.login = api_.redact((*body)["login"].get<std::string>());
        // Splits the header at commas and trims spaces: "repo, read:org" gives "repo" and
        // "read:org". Blank entries are dropped, and a missing header leaves the list empty
        // without being an error.
        if (auto scopes = response->header("x-oauth-scopes")) {
            std::string_view rest = *scopes;
            while (!rest.empty()) {
                const auto comma = rest.find(',');
                std::string_view scope = rest.substr(0, comma);
                while (scope.starts_with(' '))
                    scope.remove_prefix(1);
                while (scope.ends_with(' '))
                    scope.remove_suffix(1);
                if (!scope.empty())
                    identity.scopes.push_back(api_.redact(std::string(scope)));
                // The last entry has no comma after it. Its npos must be handled apart, because
                // npos + 1 wraps to 0 and substr(0) would return the same text again, so the loop
                // would not end.
                rest =
                    comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        }
        return identity;
    }

    Result<void> check_repository(const Repository& repo) override {
        // A 2xx status is the whole answer; the body is not parsed. A repository the token cannot
        // see comes back as the error call() made of the status, such as not_found for a 404.
        auto response = call("GET", repo_path(repo), {});
        if (!response)
            return std::unexpected(std::move(response.error()));
        return {};
    }

    Result<CreatedIssue> create_issue(const Repository& repo,
                                      const IssueContent& content) override {
        const std::string path = repo_path(repo) + "/issues";
        auto created = object_of("POST", path, issue_json(content));
        if (!created)
            return std::unexpected(std::move(created.error()));
        // Both members are required. A bad_response from here follows a 2xx, so GitHub may have
        // created the issue although the caller gets no number for it; a blind repeat could create
        // a second one.
        auto number = integer_member(*created, "number", "POST " + path);
        auto id = integer_member(*created, "id", "POST " + path);
        if (!number)
            return std::unexpected(std::move(number.error()));
        if (!id)
            return std::unexpected(std::move(id.error()));
        return CreatedIssue{*number, *id};
    }

    Result<void> update_issue(const Repository& repo, std::int64_t number,
                              const IssueContent& content) override {
        const std::string path = fmt::format("{}/issues/{}", repo_path(repo), number);
        // Title, body and labels are sent together, and GitHub replaces the issue's labels with
        // the list given, so the caller must pass the complete set, not just additions.
        auto response = call("PATCH", path, issue_json(content).dump());
        if (!response)
            return std::unexpected(std::move(response.error()));
        // The answer is checked for being JSON and then dropped; unlike object_of(), this does not
        // require an object.
        auto body = parse_body(*response, "PATCH " + path);
        if (!body)
            return std::unexpected(std::move(body.error()));
        return {};
    }

    Result<std::vector<Issue>> list_issues(const Repository& repo, const std::string& label,
                                           const std::string& since) override {
        // Label and time are encoded because they go into the query: a raw '&' in a label would
        // start a new parameter. The path must keep its '?', since list_pages() appends further
        // parameters with '&'.
        const std::string path =
            fmt::format("{}/issues?labels={}&state=all&since={}", repo_path(repo),
                        percent_encode(label), percent_encode(since));
        return list_pages<Issue>(path, [](const json& item) -> std::optional<Issue> {
            // The number identifies the issue, so an item without an integer one gives nullopt,
            // which makes list_pages() fail the whole listing. The contains() test comes first
            // because operator[] on a const json requires the key to exist.
            if (!item.is_object() || !item.contains("number") ||
                !item["number"].is_number_integer())
                return std::nullopt;
            Issue issue;
            issue.number = item["number"].get<std::int64_t>();
            // The other members are optional: a missing id stays 0, and a missing or null text,
            // such as the body of an issue written without one, becomes an empty string.
            if (const auto id = item.find("id"); id != item.end() && id->is_number_integer())
                issue.id = id->get<std::int64_t>();
            issue.title = string_member(item, "title");
            issue.body = string_member(item, "body");
            issue.state = string_member(item, "state");
            if (item.contains("labels") && item["labels"].is_array()) {
                // A label may arrive as a plain string or as an object with a "name"; both forms
                // end up as the bare name. Elements of other types are skipped.
                for (const json& label : item["labels"]) {
                    if (label.is_string())
                        issue.labels.push_back(label.get<std::string>());
                    else if (label.is_object())
                        issue.labels.push_back(string_member(label, "name"));
                }
            }
            return issue;
        });
    }

    Result<std::int64_t> create_comment(const Repository& repo, std::int64_t number,
                                        const std::string& body) override {
        const std::string path = fmt::format("{}/issues/{}/comments", repo_path(repo), number);
        // The comment's id is taken from the answer, and its absence is a bad_response even though
        // the comment may already have been posted.
        auto created = object_of("POST", path, json{{"body", body}});
        if (!created)
            return std::unexpected(std::move(created.error()));
        return integer_member(*created, "id", "POST " + path);
    }

    Result<std::vector<Comment>> list_comments(const Repository& repo, std::int64_t number,
                                               const std::string& since) override {
        const std::string path = fmt::format("{}/issues/{}/comments?since={}", repo_path(repo),
                                             number, percent_encode(since));
        return list_pages<Comment>(path, [](const json& item) -> std::optional<Comment> {
            // As with issues, the identifier is mandatory and one item without it fails the
            // listing, while a missing body is read as empty.
            if (!item.is_object() || !item.contains("id") || !item["id"].is_number_integer())
                return std::nullopt;
            return Comment{item["id"].get<std::int64_t>(), string_member(item, "body")};
        });
    }

    Result<void> add_sub_issue(const Repository& repo, std::int64_t parent_number,
                               std::int64_t child_issue_id, bool replace_parent) override {
        // The parent goes into the path by its issue number, the child into the JSON by its id.
        // Both are plain 64-bit integers, so the compiler will not notice if they are swapped.
        const std::string path =
            fmt::format("{}/issues/{}/sub_issues", repo_path(repo), parent_number);
        auto added =
            object_of("POST", path,
                      json{{"sub_issue_id", child_issue_id}, {"replace_parent", replace_parent}});
        if (!added)
            return std::unexpected(std::move(added.error()));
        return {};
    }

  private:
    static std::string repo_path(const Repository& repo) {
        // Owner and name are inserted without escaping. This relies on the character set that
        // Repository::parse admits, so a Repository filled in by hand must keep to it.
        return fmt::format("/repos/{}/{}", repo.owner, repo.name);
    }

    static json issue_json(const IssueContent& content) {
        // The texts must be valid UTF-8: dump(), which serialises this object later, throws on
        // invalid sequences in its default mode.
        return json{{"title", content.title}, {"body", content.body}, {"labels", content.labels}};
    }

    static std::string string_member(const json& object, const char* name) {
        // Absent, null and wrongly typed members all give an empty string, so callers cannot tell
        // them apart. Members that must exist are checked separately, as integer_member() does for
        // integers.
        const auto found = object.find(name);
        return found != object.end() && found->is_string() ? found->get<std::string>()
                                                           : std::string();
    }

    GitHubError bad_response(const std::string& what, std::string_view why) const {
        // The status stays 0 although a 2xx was received; `what`, the method and path, tells the
        // reader which call it was.
        return GitHubError{GitHubErrorKind::bad_response,
                           0,
                           fmt::format("github sent an unexpected response to {}: {}", what, why),
                           std::nullopt,
                           std::nullopt,
                           std::nullopt};
    }

    Result<json> parse_body(const http::Response& response, const std::string& what) const {
        // With exceptions off, a syntax error yields a discarded value instead of a throw. An
        // empty body is also discarded, so a 204 answer would end here as bad_response.
        json body = json::parse(response.body, nullptr, /*allow_exceptions=*/false);
        if (body.is_discarded())
            return std::unexpected(bad_response(what, "the body is not JSON"));
        return body;
    }

    // Sends `body` (JSON) and gives the object answered.
    Result<json> object_of(const char* method, const std::string& path, const json& body) {
        auto response = call(method, path, body.dump());
        if (!response)
            return std::unexpected(std::move(response.error()));
        const std::string what = fmt::format("{} {}", method, path);
        auto parsed = parse_body(*response, what);
        if (!parsed)
            return std::unexpected(std::move(parsed.error()));
        if (!parsed->is_object())
            return std::unexpected(bad_response(what, "not an object"));
        return parsed;
    }

    Result<std::int64_t> integer_member(const json& object, const char* member,
                                        const std::string& what) const {
        const auto found = object.find(member);
        // Accepts signed and unsigned JSON integers but not 42.0 or "42", so an identifier is
        // never rounded or converted from text.
        if (found == object.end() || !found->is_number_integer())
            return std::unexpected(bad_response(what, fmt::format("no integer \"{}\"", member)));
        return found->get<std::int64_t>();
    }

    template <class T, class Map>
    Result<std::vector<T>> list_pages(const std::string& path, Map&& map) {
        std::vector<T> items;
        // Pages count from 1 and a page shorter than kPerPage ends the listing. 250 items take
        // three requests (100, 100, 50); exactly 200 also take three, the last one empty. An error
        // on a later page discards what earlier pages gave, so the caller does not mistake part of
        // a listing for the whole.
        for (int page = 1; page <= kMaxPages; ++page) {
            const std::string paged = fmt::format("{}&per_page={}&page={}", path, kPerPage, page);
            auto response = call("GET", paged, {});
            if (!response)
                return std::unexpected(std::move(response.error()));
            const std::string what = "GET " + paged;
            auto body = parse_body(*response, what);
            if (!body)
                return std::unexpected(std::move(body.error()));
            if (!body->is_array())
                return std::unexpected(bad_response(what, "not a list"));
            for (const json& item : *body) {
                auto mapped = map(item);
                if (!mapped)
                    return std::unexpected(bad_response(what, "an item lacks its number"));
                items.push_back(std::move(*mapped));
            }
            if (body->size() < kPerPage)
                return items;
        }
        return items;
    }

    // One request; any status but 2xx becomes the GitHubError it stands for.
    Result<http::Response> call(const char* method, const std::string& path, std::string body) {
        http::Request request;
        request.method = method;
        request.url = base_url_ + path;
        request.headers = {
            {"Accept", "application/vnd.github+json"},
            {"X-GitHub-Api-Version", "2022-11-28"},
        };
        // Calls without a body pass an empty string and so send no Content-Type. The test must
        // stay above the move below, which leaves `body` unspecified.
        if (!body.empty())
            request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(body);

        // Names the request in error messages by method and path, without the base URL. It is
        // built before the send because the request is moved away there.
        const std::string what = fmt::format("{} {}", method, path);
        auto response = api_.send(std::move(request));
        if (!response)
            return std::unexpected(transport_error(response.error(), what));
        if (response->status >= 200 && response->status < 300)
            return std::move(*response);
        return std::unexpected(status_error(*response, what));
    }

    GitHubError transport_error(const http::TransportError& error, const std::string& what) const {
        // An abort and an oversized body get kinds of their own, so that neither is taken for a
        // network failure. The status is 0 in all three results, since no usable response exists.
        const http::FailureClass failure = http::classify(error.kind);
        if (failure == http::FailureClass::aborted) {
            return GitHubError{GitHubErrorKind::aborted,
                               0,
                               fmt::format("{} aborted", what),
                               std::nullopt,
                               std::nullopt,
                               std::nullopt};
        }
        if (failure == http::FailureClass::too_large) {
            return GitHubError{
                GitHubErrorKind::bad_response,
                0,
                fmt::format("github's response to {} is larger than {} bytes", what, max_bytes_),
                std::nullopt,
                std::nullopt,
                std::nullopt};
        }
        // Unlike the two messages above, this one includes the transport's free-form detail, so
        // the finished text passes through redaction.
        return GitHubError{
            GitHubErrorKind::transport,
            0,
            api_.redact(fmt::format("{} {}: {}", what, http::cause_of(error.kind), error.detail)),
            std::nullopt,
            std::nullopt,
            std::nullopt};
    }

    GitHubError status_error(const http::Response& response, const std::string& what) const {
        // GitHub's own explanation, when the body is its usual JSON object.
        const std::string server_message =
            text::clip_utf8(api_.redact(reason_of(json::parse(response.body, nullptr, false))),
                            kServerMessageLimit);
        GitHubError error;
        error.status = response.status;
        const auto retry_after = http::retry_after_seconds(response);
        const auto remaining = response.header("x-ratelimit-remaining");
        // A reset value that does not parse as an integer is treated as absent; the error then
        // carries no reset time instead of a wrong one.
        const auto reset = response.header("x-ratelimit-reset").and_then([](std::string_view v) {
            return text::parse_int64(v);
        });
        // Lower-cased once for matching, so the phrases searched for below must be written in
        // lower case. The message keeps GitHub's own spelling.
        const std::string reason = text::ascii_lower(server_message);
        const bool secondary = reason.find("secondary rate limit") != std::string::npos;
        const bool exhausted = remaining && *remaining == "0";
        // GitHub refuses content created too fast with a 422, not a 403.
        const bool too_quickly = reason.find("submitted too quickly") != std::string::npos;
        const int status = response.status;
        // This test must precede the plain 403 and 422 branches, which would otherwise claim these
        // responses. A 403 with "retry-after: 60" is rate_limited with 60 s; a 403 with 57
        // requests remaining and no other signal is forbidden. A 429 needs no signal, so both
        // times can be absent. An exhausted quota counts only with a 403: a 404 carrying a
        // remaining of "0" is still not_found.
        if ((status == 403 && (retry_after || exhausted || secondary)) || status == 429 ||
            (status == 422 && too_quickly)) {
            error.kind = GitHubErrorKind::rate_limited;
            if (retry_after)
                error.retry_after = std::chrono::seconds(*retry_after);
            if (reset)
                error.reset_at = *reset;
        } else if (status == 301) {
            error.kind = GitHubErrorKind::moved;
            // A 301 without a Location is still `moved`, with the field left empty, so the caller
            // must test it before use.
            if (const auto location = response.header("location"))
                error.location = api_.redact(std::string(*location));
        } else if (status == 401) {
            error.kind = GitHubErrorKind::unauthorized;
        } else if (status == 403) {
            error.kind = GitHubErrorKind::forbidden;
        } else if (status == 404) {
            error.kind = GitHubErrorKind::not_found;
        } else if (status == 410) {
            error.kind = GitHubErrorKind::gone;
        } else if (status == 422) {
            error.kind = GitHubErrorKind::rejected;
        } else if (status >= 500 && status < 600) {
            error.kind = GitHubErrorKind::server;
        } else {
            // Takes what no branch above names, for example a 302, 400 or 409.
            error.kind = GitHubErrorKind::unexpected_status;
        }
        error.message = fmt::format("{} answered {}", what, status);
        // The {:?} format quotes the text and escapes line breaks and control characters, so
        // whatever the server wrote stays on one line of the message.
        if (!server_message.empty())
            error.message += fmt::format(": {:?}", server_message);
        return error;
    }

    // GitHub's "message" followed by what each entry of "errors" says (a
    // text, or an object with a "message" or with "field" and "code").
    static std::string reason_of(const json& body) {
        // A body that failed to parse arrives as a discarded value, which is not an object and
        // gives an empty reason. For the message "Validation Failed" and one error with field
        // "title" and code "missing_field", the result is "Validation Failed: title
        // missing_field".
        if (!body.is_object())
            return {};
        std::string reason = string_member(body, "message");
        const auto errors = body.find("errors");
        if (errors == body.end() || !errors->is_array())
            return reason;
        std::string details;
        for (const json& entry : *errors) {
            std::string detail;
            if (entry.is_string()) {
                detail = entry.get<std::string>();
            } else if (entry.is_object()) {
                detail = string_member(entry, "message");
                if (detail.empty()) {
                    detail = fmt::format("{} {}", string_member(entry, "field"),
                                         string_member(entry, "code"));
                }
            }
            // A single space is what the format above leaves when field and code are both missing;
            // such an entry says nothing and would otherwise add a stray separator.
            if (detail.empty() || detail == " ")
                continue;
            details += (details.empty() ? "" : "; ") + detail;
        }
        if (details.empty())
            return reason;
        return reason.empty() ? details : fmt::format("{}: {}", reason, details);
    }

    // Not const in use: send() is called from non-const methods, while the const error builders
    // need just redact().
    http::TokenTransport api_;
    std::string base_url_;
    // Used for the wording of the too-large error; the limit itself is given to the transport in
    // make_github_client(), so both must receive the same number.
    std::size_t max_bytes_;
};

}  // namespace

std::optional<Repository> Repository::parse(std::string_view text) {
    // Splits at the first slash. "a/b/c" leaves the name "b/c", which fails because '/' is not
    // among the permitted characters; "a/" and "/b" fail on their empty part.
    const auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const std::string_view owner = text.substr(0, slash);
    const std::string_view name = text.substr(slash + 1);
    const auto valid = [](std::string_view part) {
        // "." and ".." consist of permitted characters but are refused by name, since as path
        // segments they could make the URL point elsewhere.
        return !part.empty() && part != "." && part != ".." &&
               std::ranges::all_of(part, [](char c) {
                   return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
               });
    };
    if (!valid(owner) || !valid(name))
        return std::nullopt;
    return Repository{std::string(owner), std::string(name)};
}

Result<std::unique_ptr<GitHubClient>> make_github_client(ClientOptions options) {
    // However this ends, this copy of the token is wiped.
    const security::WipeOnExit wiped(options.token);
    auto base_url = http::normalise_base_url(options.base_url);
    if (!base_url) {
        // The rejected URL is quoted back to the user, so it is redacted in case the token was
        // pasted into it.
        return std::unexpected(GitHubError{
            GitHubErrorKind::invalid_options, 0,
            fmt::format("base URL {:?} is not https (http is accepted on a loopback address only)",
                        security::redact(options.base_url, options.token)),
            std::nullopt, std::nullopt, std::nullopt});
    }
    // The fields are filled by position and must follow the order in which TransportOptions
    // declares them. The abort pointer is passed on as it is, not copied into a flag of our own.
    auto transport = http::make_platform_transport(
        http::TransportOptions{options.ca_bundle_path, options.connect_timeout,
                               options.request_timeout, options.max_response_bytes, options.abort});
    if (!transport) {
        return std::unexpected(
            GitHubError{GitHubErrorKind::invalid_options, 0,
                        security::redact(std::move(transport.error()), options.token), std::nullopt,
                        std::nullopt, std::nullopt});
    }
    // The token is moved out last because both error returns above still need it for redaction.
    return std::make_unique<RestClient>(std::move(*transport), std::move(*base_url),
                                        std::move(options.token), options.max_response_bytes);
}

}  // namespace harbrook::sync::github
