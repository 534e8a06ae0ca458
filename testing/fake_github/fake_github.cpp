#include "testing/fake_github/fake_github.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "service/utc/rfc3339.hpp"
#include "testing/fake_github/github_objects.hpp"
#include "testing/fake_server/fake_server.hpp"

namespace harbrook::testing {
namespace {

using nlohmann::json;

// Issue ids are far from issue numbers, so a test that mixes them up fails.
constexpr std::int64_t kFirstIssueId = 3'000'000'000;

// Read in both directions, by fault_name and parse_fault. A Fault without a row here is named
// "unknown" and cannot be queued through /_fake/fault.
constexpr std::pair<Fault, std::string_view> kFaultNames[] = {
    {Fault::server_error, "server_error"},
    {Fault::bad_gateway_html, "bad_gateway_html"},
    {Fault::delay, "delay"},
    {Fault::reset, "reset"},
    {Fault::unauthorized, "unauthorized"},
    {Fault::secondary_limit, "secondary_limit"},
    {Fault::exhausted, "exhausted"},
    {Fault::too_many, "too_many"},
    {Fault::retry_after_date, "retry_after_date"},
    {Fault::retry_after_huge, "retry_after_huge"},
    {Fault::reset_far, "reset_far"},
    {Fault::unprocessable, "unprocessable"},
    {Fault::too_quickly, "too_quickly"},
    {Fault::forbidden, "forbidden"},
    {Fault::moved, "moved"},
    {Fault::malformed_json, "malformed_json"},
    {Fault::oversized, "oversized"},
    {Fault::not_found, "not_found"},
    {Fault::gone, "gone"},
    {Fault::applied_then_error, "applied_then_error"},
    {Fault::applied_then_reset, "applied_then_reset"},
};

// An HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::int64_t seconds) {
    // gmtime_r fills our own `parts`, so server threads share no static buffer. The text is 29
    // characters in the C locale, well inside the 64 bytes.
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[64];
    const std::size_t size = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(text, size);
}

// Empty parts are dropped: "a,,b" gives {"a","b"}, and "" gives no labels, which list_issues takes
// as no label filter.
std::vector<std::string> split_labels(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        // For the last part `comma` is npos, so the count is larger than what is left and substr
        // stops at the end of the text.
        std::string part = text.substr(start, comma - start);
        if (!part.empty())
            out.push_back(std::move(part));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return out;
}

// Splits after the leading slash: "/repos/o/n/issues/7" gives {"repos","o","n","issues","7"}, and
// route relies on those positions. Empty parts are kept, so a trailing slash adds an empty last
// part and changes the count route tests.
std::vector<std::string> path_parts(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 1;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        parts.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

}  // namespace

std::string_view fault_name(Fault fault) {
    for (const auto& [value, name] : kFaultNames) {
        if (value == fault)
            return name;
    }
    return "unknown";
}

// The match is exact, case included; handle turns an absent result into a 400.
std::optional<Fault> parse_fault(std::string_view name) {
    for (const auto& [value, fault_text] : kFaultNames) {
        if (fault_text == name)
            return value;
    }
    return std::nullopt;
}

// What the server's handler and FakeGitHub's methods share. The helpers below take no lock
// themselves: handle holds the mutex around them, and the public methods lock before touching a
// guarded member.
struct FakeGitHub::State {
    explicit State(FakeGitHubOptions o) : options(std::move(o)) {}

    FakeGitHubOptions options;

    mutable std::mutex mutex;
    // Borrows `mutex`, so it must be declared after it. The members below are destroyed before it,
    // which is why ~FakeGitHub stops the server first.
    FakeServer server{mutex, "github"};
    // Each entry is a fault and the prefix of "METHOD target" it waits for; handle uses an entry
    // once.
    std::deque<std::pair<Fault, std::string>> faults;  // guarded by mutex
    double failure_rate = 0;                           // guarded by mutex
    std::mt19937 random;                               // guarded by mutex
    std::vector<FakeIssue> issues;                     // guarded by mutex
    std::vector<FakeRequest> requests;                 // guarded by mutex
    // One counter for all issues, so a comment id is unique across the whole fake.
    std::int64_t next_comment_id = 1000;               // guarded by mutex

    // Unix time in seconds, from the test's clock when it gave one. It runs with the mutex held,
    // so options.now must not call a FakeGitHub method that locks: the mutex is not recursive.
    std::int64_t now() const {
        if (options.now)
            return options.now();
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    github_objects::Site site() const {
        const bool tls = options.cert_path.has_value();
        return {fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", server.port()),
                options.owner, options.name};
    }

    json issue_json(const FakeIssue& issue) const { return github_objects::issue(site(), issue); }

    void error(httplib::Response& res, int status, std::string message,
               const httplib::Request& req) const {
        // With echo_token the answer repeats the Authorization header, so a client that logs or
        // stores error texts as received would show its token there.
        if (options.echo_token)
            message += fmt::format(" (you sent {})", req.get_header_value("Authorization"));
        res.status = status;
        res.set_content(github_objects::error(message).dump(), "application/json");
    }

    // A 422 as GitHub words it: a summary, and the reason in "errors".
    void validation_failed(httplib::Response& res, std::string reason,
                           const httplib::Request& req) const {
        if (options.echo_token)
            reason += fmt::format(" (you sent {})", req.get_header_value("Authorization"));
        res.status = 422;
        json body = github_objects::error("Validation Failed");
        body["errors"] =
            json::array({json{{"resource", "Issue"}, {"code", "custom"}, {"message", reason}}});
        res.set_content(body.dump(), "application/json");
    }

    // GitHub's limits, in characters: a title or body past them is refused
    // with the reason GitHub gives. True when it answered.
    bool refuse_too_long(const json& body, httplib::Response& res,
                         const httplib::Request& req) const {
        // Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx: "é"
        // is 0xC3 0xA9, and 0xA9 & 0xC0 is 0x80, so it counts as one.
        const auto characters = [](const std::string& text) {
            return std::ranges::count_if(
                text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
        };
        // The limits are inclusive: a title of 256 characters passes and one of 257 is refused.
        // The title is tested first, so it is the one named when both are too long.
        for (const auto& [field, limit] : {std::pair{"title", 256}, std::pair{"body", 65'536}}) {
            // `contains` must come first: operator[] on a const json may not be used with an
            // absent key. A field that is not a string is passed over here.
            if (body.contains(field) && body[field].is_string() &&
                characters(body[field].get<std::string>()) > limit) {
                validation_failed(
                    res, fmt::format("{} is too long (maximum is {} characters)", field, limit),
                    req);
                return true;
            }
        }
        return false;
    }

    // GitHub's answer for a transferred issue: 301 naming where it went.
    void moved(httplib::Response& res, const httplib::Request& req) const {
        // Keeps the path from "/issues" on: "/repos/o/n/issues/7" moves to
        // "/repositories/42/issues/7". route knows no "/repositories" path, so following the
        // address with the right token ends in a 404.
        const auto issues_at = req.path.find("/issues");
        const std::string location =
            fmt::format("http://127.0.0.1:{}/repositories/42{}", server.port(),
                        issues_at == std::string::npos ? "" : req.path.substr(issues_at));
        res.status = 301;
        res.set_header("Location", location);
        json body = github_objects::error("Moved Permanently");
        body["url"] = location;
        res.set_content(body.dump(), "application/json");
    }

    // Answers with `fault`. Called with the lock held; releases it to wait.
    void apply_fault(Fault fault, const httplib::Request& req, httplib::Response& res,
                     std::unique_lock<std::mutex>& lock) {
        // For the applied_then faults `res` already holds route's answer, and the status and body
        // set here replace it; the change to the issues stays.
        switch (fault) {
            case Fault::server_error:
                return error(res, 500, "Server Error", req);
            case Fault::bad_gateway_html:
            case Fault::applied_then_error:
                res.status = 502;
                res.set_content(
                    "<html><body><h1>502 Bad Gateway</h1>" +
                        (options.echo_token ? req.get_header_value("Authorization") : "") +
                        "</body></html>",
                    "text/html");
                return;
            case Fault::delay:
                // The lock is free during the wait, so other requests are served meanwhile. The
                // delayed request itself is not routed: it changes nothing and gets an empty
                // object.
                server.hold_back(lock, options.delay);
                res.status = 200;
                res.set_content("{}", "application/json");
                return;
            case Fault::reset:
            case Fault::applied_then_reset:
                res.status = 200;
                res.body.clear();  // an applied request's answer is cut short
                // Promises 1000 bytes but sends 10 and gives up, so the client sees a success
                // status followed by a broken connection.
                res.set_content_provider(1000, "application/json",
                                         [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                             sink.write("{\"number\":", 10);
                                             return false;  // closes the connection mid-body
                                         });
                return;
            case Fault::unauthorized:
                return error(res, 401, "Bad credentials", req);
            // A 403 like `forbidden` and `exhausted`: only the headers and the message tell a
            // client whether waiting helps.
            case Fault::secondary_limit:
                res.set_header("retry-after", "30");
                return error(res, 403,
                             "You have exceeded a secondary rate limit. Please wait a few "
                             "minutes before you try again.",
                             req);
            case Fault::exhausted:
                res.set_header("x-ratelimit-remaining", "0");
                // The reset is a Unix time, not a duration: at 1000 the header says "1120".
                res.set_header("x-ratelimit-reset", std::to_string(now() + 120));
                return error(res, 403, "API rate limit exceeded", req);
            // No header says how long to wait, so the client must choose its own delay.
            case Fault::too_many:
                return error(res, 429, "Too Many Requests", req);
            case Fault::retry_after_date:
                // The date comes from the same clock as retry-after, so the two differ by 120
                // seconds even when the client's clock disagrees.
                res.set_header("date", http_date(now()));
                res.set_header("retry-after", http_date(now() + 120));
                return error(res, 429, "Too Many Requests", req);
            case Fault::retry_after_huge:
                // In seconds this is more than 300 years and does not fit in 32 bits, so it tries
                // both the client's parsing and its cap on waiting.
                res.set_header("retry-after", "10000000000");
                return error(res, 403, "You have exceeded a secondary rate limit.", req);
            case Fault::reset_far:
                res.set_header("x-ratelimit-remaining", "0");
                // The same digits as a Unix time, which falls in the year 2286.
                res.set_header("x-ratelimit-reset", "10000000000");
                return error(res, 403, "API rate limit exceeded", req);
            case Fault::unprocessable:
                return validation_failed(res, "body is too long (maximum is 65536 characters)",
                                         req);
            case Fault::too_quickly:
                return validation_failed(res, "was submitted too quickly", req);
            case Fault::forbidden:
                return error(res, 403, "Resource not accessible by personal access token", req);
            case Fault::moved:
                return moved(res, req);
            case Fault::malformed_json:
                // The status says success, so only parsing the body, cut off after the comma,
                // reveals the failure.
                res.status = req.method == "POST" ? 201 : 200;
                res.set_content("{\"number\": 12,", "application/json");
                return;
            case Fault::oversized: {
                res.status = req.method == "POST" ? 201 : 200;
                // Well-formed JSON of a little over 2 MiB: a client refuses it only by limiting
                // the size it reads, not by parsing.
                std::string body = "{\"number\": 1, \"padding\": \"";
                body.append(2 * 1024 * 1024, 'x');
                body += "\"}";
                res.set_content(body, "application/json");
                return;
            }
            case Fault::not_found:
                return error(res, 404, "Not Found", req);
            case Fault::gone:
                return error(res, 410, "Gone", req);
        }
    }

    // Also finds deleted and transferred issues, so callers check the flags. The pointer goes into
    // the vector: use it under the lock and not past a push_back to `issues`.
    FakeIssue* find_issue(std::int64_t number) {
        for (auto& issue : issues) {
            if (issue.number == number)
                return &issue;
        }
        return nullptr;
    }

    // The API itself. Called with the lock held.
    void route(const httplib::Request& req, httplib::Response& res) {
        // Tested before the path, so a wrong token gets 401 even where the path would be a 404.
        // Faults picked by handle come earlier still.
        if (req.get_header_value("Authorization") != "Bearer " + options.token)
            return error(res, 401, "Bad credentials", req);
        const auto parts = path_parts(req.path);
        if (req.method == "GET" && req.path == "/user") {
            res.set_header("X-OAuth-Scopes", "repo, read:org");
            res.set_content(github_objects::authenticated_user(site(), "fake-user", now()).dump(),
                            "application/json");
            return;
        }
        // The size test must stay first, as it guards the three indexes. Owner and name are
        // compared with case.
        if (parts.size() < 3 || parts[0] != "repos" || parts[1] != options.owner ||
            parts[2] != options.name) {
            return error(res, 404, "Not Found", req);
        }
        // Read once, so a new issue's created_at and updated_at are equal.
        const std::int64_t now_s = now();
        if (parts.size() == 3 && req.method == "GET") {
            const auto open = std::ranges::count_if(issues, [](const FakeIssue& issue) {
                return !issue.deleted && !issue.transferred && issue.state == "open";
            });
            res.set_content(github_objects::repository(site(), open, now_s).dump(),
                            "application/json");
            return;
        }
        if (parts.size() < 4 || parts[3] != "issues")
            return error(res, 404, "Not Found", req);

        if (parts.size() == 4 && req.method == "POST") {
            // The false turns off exceptions: text that is not JSON gives a discarded value, which
            // is no object and so ends in the 422.
            const json body = json::parse(req.body, nullptr, false);
            if (!body.is_object() || !body.contains("title") || !body["title"].is_string())
                return error(res, 422, "Validation Failed", req);
            if (refuse_too_long(body, res, req))
                return;
            FakeIssue issue;
            // Issues are only flagged as deleted, never erased, so size + 1 is always a new
            // number. The third issue gets number 3 and id 3'000'000'021, which also exceeds a
            // signed 32-bit integer.
            issue.number = static_cast<std::int64_t>(issues.size()) + 1;
            issue.id = kFirstIssueId + issue.number * 7;
            issue.title = body["title"];
            issue.body = body.value("body", "");
            if (body.contains("labels"))
                issue.labels = body["labels"].get<std::vector<std::string>>();
            issue.created_at = issue.updated_at = now_s;
            issues.push_back(issue);
            res.status = 201;
            res.set_content(issue_json(issue).dump(), "application/json");
            return;
        }
        if (parts.size() == 4 && req.method == "GET")
            return list_issues(req, res);

        std::int64_t number = 0;
        try {
            // The "x" makes stoll throw, so a PATCH on the issue collection itself, which has no
            // number, ends in the same 404 as a number that does not parse.
            number = std::stoll(parts.size() > 4 ? parts[4] : "x");
        } catch (...) {
            return error(res, 404, "Not Found", req);
        }
        // Stays valid for the rest of route, since nothing below adds to `issues`. Deletion is
        // tested before transfer, so an issue with both flags answers 404.
        FakeIssue* issue = find_issue(number);
        if (issue == nullptr || issue->deleted)
            return error(res, 404, "Not Found", req);
        if (issue->transferred) {
            // Documented for reading and updating an issue; the other calls
            // on it document no 301.
            if (parts.size() == 5)
                return moved(res, req);
            return error(res, 410, "This issue was moved", req);
        }

        if (parts.size() == 5 && req.method == "GET") {
            res.set_content(issue_json(*issue).dump(), "application/json");
            return;
        }
        if (parts.size() == 6 && parts[5] == "sub_issues" && req.method == "POST")
            return add_sub_issue(*issue, req, res);
        if (parts.size() == 5 && req.method == "PATCH") {
            const json body = json::parse(req.body, nullptr, false);
            if (!body.is_object())
                return error(res, 422, "Validation Failed", req);
            if (refuse_too_long(body, res, req))
                return;
            // Only the fields given change. Labels are replaced as a whole, so [] clears them.
            if (body.contains("title"))
                issue->title = body["title"];
            if (body.contains("body"))
                issue->body = body["body"];
            if (body.contains("labels"))
                issue->labels = body["labels"].get<std::vector<std::string>>();
            // Moves even when the object held none of these fields, so the issue shows up again in
            // a listing by `since`.
            issue->updated_at = now_s;
            res.set_content(issue_json(*issue).dump(), "application/json");
            return;
        }
        if (parts.size() == 6 && parts[5] == "comments" && req.method == "POST") {
            const json body = json::parse(req.body, nullptr, false);
            if (!body.is_object() || !body.contains("body") || !body["body"].is_string())
                return error(res, 422, "Validation Failed", req);
            if (refuse_too_long(body, res, req))
                return;
            FakeComment comment{next_comment_id++, body["body"], now_s};
            issue->comments.push_back(comment);
            // A comment counts as an update of its issue, so a client polling the list with
            // `since` learns of it.
            issue->updated_at = now_s;
            res.status = 201;
            res.set_content(github_objects::comment(site(), issue->number, comment).dump(),
                            "application/json");
            return;
        }
        if (parts.size() == 6 && parts[5] == "comments" && req.method == "GET") {
            // Filters on when the comment was made, with the bound included. Comments come oldest
            // first, unlike issues in list_issues.
            const std::int64_t since = since_of(req);
            json items = json::array();
            for (const auto& comment : issue->comments) {
                if (comment.created_at >= since)
                    items.push_back(github_objects::comment(site(), issue->number, comment));
            }
            res.set_content(page_of(items, req).dump(), "application/json");
            return;
        }
        return error(res, 404, "Not Found", req);
    }

    // Links a child, named by its id and not its number, under `parent`. The link is stored only
    // in the child's `parent` field, so there is no list of children to keep in step.
    void add_sub_issue(FakeIssue& parent, const httplib::Request& req, httplib::Response& res) {
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("sub_issue_id") ||
            !body["sub_issue_id"].is_number_integer())
            return error(res, 422, "Invalid request: sub_issue_id is not an integer", req);
        const bool replace = body.value("replace_parent", false);
        const auto id = body["sub_issue_id"].get<std::int64_t>();
        const auto child = std::ranges::find(issues, id, &FakeIssue::id);
        if (child == issues.end() || child->deleted)
            return error(res, 404, "Not Found", req);
        if (child->number == parent.number)
            return validation_failed(res, "An issue cannot be a sub-issue of itself", req);
        // Comes before the test on replace_parent, so adding a child again to the parent it has is
        // refused even with that flag.
        if (child->parent == parent.number)
            return validation_failed(res, "Issue may not contain duplicate sub-issues", req);
        if (child->parent && !replace)
            return validation_failed(res, "Sub issue may only have one parent", req);
        // Counted from the children's side on each call. Deleted and transferred children still
        // hold their place, since nothing here clears their parent.
        const auto children =
            std::ranges::count(issues, std::optional(parent.number), &FakeIssue::parent);
        if (static_cast<std::size_t>(children) >= kMaxSubIssues)
            return validation_failed(res, "Parent cannot have more than 100 sub-issues", req);
        // Overwriting the field is the whole move: the child leaves its old parent, whose
        // updated_at does not change.
        child->parent = parent.number;
        parent.updated_at = now();
        res.status = 201;
        res.set_content(issue_json(parent).dump(), "application/json");
    }

    // An absent or unreadable `since` gives 0, so nothing is filtered out.
    static std::int64_t since_of(const httplib::Request& req) {
        if (!req.has_param("since"))
            return 0;
        const auto parsed = utc::parse_rfc3339(req.get_param_value("since"));
        return parsed ? parsed->seconds : 0;
    }

    // Pages count from 1: page 2 of 30 holds the items at 30 to 59. A page past the end is an
    // empty array, and the array carries no total, so a client asks on until a page comes back
    // short.
    static json page_of(const json& items, const httplib::Request& req) {
        const std::size_t per_page =
            req.has_param("per_page") ? std::stoul(req.get_param_value("per_page")) : 30;
        const std::size_t page =
            req.has_param("page") ? std::stoul(req.get_param_value("page")) : 1;
        json out = json::array();
        for (std::size_t i = (page - 1) * per_page; i < items.size() && i < page * per_page; ++i)
            out.push_back(items[i]);
        return out;
    }

    // An issue must carry every label asked for; no labels asked for lets all through. Without
    // `state` only open issues are listed, and `since` compares with updated_at, bound included.
    void list_issues(const httplib::Request& req, httplib::Response& res) {
        const auto wanted = split_labels(req.get_param_value("labels"));
        const std::string state = req.has_param("state") ? req.get_param_value("state") : "open";
        const std::int64_t since = since_of(req);
        json items = json::array();
        // Newest by creation, not by update. An issue created between two page requests pushes the
        // others down by one, so the last item of page 1 comes again as the first of page 2.
        for (auto it = issues.rbegin(); it != issues.rend(); ++it) {  // newest first
            const FakeIssue& issue = *it;
            if (issue.deleted || issue.transferred || issue.updated_at < since)
                continue;
            if (state != "all" && issue.state != state)
                continue;
            if (!std::ranges::all_of(wanted, [&](const std::string& label) {
                    return std::ranges::find(issue.labels, label) != issue.labels.end();
                })) {
                continue;
            }
            items.push_back(issue_json(issue));
        }
        res.set_content(page_of(items, req).dump(), "application/json");
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        // A unique_lock because the delay fault must release it midway. Otherwise it is held until
        // the answer is built, so requests are applied one at a time.
        std::unique_lock lock(mutex);
        // Answered before the logging, the choice of fault and the token check, so a test's
        // control calls neither appear in requests() nor use up a fault.
        if (req.path == "/_fake/fault" && req.method == "POST") {
            const auto fault = parse_fault(req.body);
            if (!fault) {
                res.status = 400;
                return;
            }
            // Without the parameter the prefix is empty and matches whichever request comes next.
            faults.emplace_back(*fault, req.get_param_value("prefix"));
            res.status = 204;
            return;
        }
        // Logged before it is answered, so refused and failed requests are in the log too.
        requests.push_back(FakeRequest{
            req.method, req.target, req.get_header_value("Authorization"),
            req.get_header_value("Accept"), req.get_header_value("X-GitHub-Api-Version"),
            req.get_header_value("User-Agent"),
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count(),
            std::nullopt});
        // The target includes the query. The match is by prefix only: "POST /repos/o/n/issues"
        // also catches a POST to "/repos/o/n/issues/7/comments".
        const std::string line = req.method + " " + req.target;
        std::optional<Fault> fault;
        // The oldest matching entry wins; entries that do not match stay queued for later
        // requests.
        if (auto found = std::ranges::find_if(
                faults, [&](const auto& entry) { return line.starts_with(entry.second); });
            found != faults.end()) {
            // Copied before the erase, which destroys the entry.
            fault = found->first;
            faults.erase(found);
        } else if (failure_rate > 0 && req.method != "GET") {
            // Reached only when no queued fault matched, and not for GET. Draws lie in [0, 1), so
            // a rate of 1 fails every such request. The generator advances per request, so a seed
            // repeats its failures only if the requests come in the same order.
            std::uniform_real_distribution<double> draw(0, 1);
            if (draw(random) < failure_rate) {
                // A second draw picks the kind: at a rate of 0.2, about 10% fail unapplied, 5% are
                // applied and answer 502, and 5% are applied and cut off.
                const double kind = draw(random);
                fault = kind < 0.5    ? Fault::server_error
                        : kind < 0.75 ? Fault::applied_then_error
                                      : Fault::applied_then_reset;
            }
        }
        // back() is still this request's entry, because the lock has been held since it was added.
        requests.back().fault = fault;
        if (fault)
            server.mark_fault(res, fault_name(*fault));
        // These faults make the change and then hide it, which shows whether a client that retries
        // creates a second issue or comment.
        const bool applied =
            fault == Fault::applied_then_error || fault == Fault::applied_then_reset;
        // The other faults return without calling route, so the stored issues are untouched.
        if (fault && !applied)
            return apply_fault(*fault, req, res, lock);
        route(req, res);
        if (fault)
            apply_fault(*fault, req, res, lock);
    }
};

// Builds the transport, sends every path to State::handle and starts serving last, once the
// handlers are in place. TLS needs both the certificate and the key path; otherwise the server
// speaks plain HTTP.
FakeGitHub::FakeGitHub(FakeGitHubOptions options)
    : state_(std::make_unique<State>(std::move(options))) {
    auto& s = *state_;
    std::unique_ptr<httplib::Server> server;
    if (s.options.cert_path && s.options.key_path) {
        server = std::make_unique<httplib::SSLServer>(s.options.cert_path->c_str(),
                                                      s.options.key_path->c_str());
    } else {
        server = std::make_unique<httplib::Server>();
    }
    // Captures the State on the heap, which outlives the server's run because the destructor stops
    // the server first.
    const auto handler = [&s](const httplib::Request& req, httplib::Response& res) {
        s.handle(req, res);
    };
    // Only these methods are registered; a PUT or DELETE does not reach handle and so is not
    // logged.
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Patch(".*", handler);
    s.server.start(std::move(server));
}

// Must come before state_ is destroyed, since running handlers use its issues and log.
FakeGitHub::~FakeGitHub() {
    state_->server.stop();
}

bool FakeGitHub::running() const {
    return state_->server.running();
}

int FakeGitHub::port() const {
    return state_->server.port();
}

std::string FakeGitHub::base_url() const {
    const bool tls = state_->options.cert_path.has_value();
    return fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", state_->server.port());
}

// Faults with the same prefix are used in the order pushed, one per request; an empty prefix
// matches any request.
void FakeGitHub::push_fault(Fault fault, std::string prefix) {
    std::lock_guard lock(state_->mutex);
    state_->faults.emplace_back(fault, std::move(prefix));
}

// Seeding restarts the sequence, so a test can repeat a run. A probability of 0 turns random
// failures off; queued faults still apply.
void FakeGitHub::set_random_failures(double probability, std::uint32_t seed) {
    std::lock_guard lock(state_->mutex);
    state_->failure_rate = probability;
    state_->random.seed(seed);
}

// A copy, so the caller can read it without the lock. Deleted and transferred issues are included,
// with their flags set.
std::vector<FakeIssue> FakeGitHub::issues() const {
    std::lock_guard lock(state_->mutex);
    return state_->issues;
}

std::vector<FakeRequest> FakeGitHub::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

// Empties the log only; issues and queued faults stay.
void FakeGitHub::clear_requests() {
    std::lock_guard lock(state_->mutex);
    state_->requests.clear();
}

// Only sets a flag, so the number is not given out again. route then answers 404 and listings
// leave the issue out. An unknown number is ignored.
void FakeGitHub::delete_issue(std::int64_t number) {
    std::lock_guard lock(state_->mutex);
    if (auto* issue = state_->find_issue(number))
        issue->deleted = true;
}

// Afterwards reading or updating the issue answers 301, its other calls 410, and listings leave it
// out.
void FakeGitHub::transfer_issue(std::int64_t number) {
    std::lock_guard lock(state_->mutex);
    if (auto* issue = state_->find_issue(number))
        issue->transferred = true;
}

namespace {

// The free function is part of the type, so these pointers store no deleter and cannot be built
// with the wrong one.
template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so the extension is freed here whether or not it was added; -1 appends it.
bool add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr)
        return false;
    const bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

bool write_pem(const std::string& path, const std::function<int(FILE*)>& write) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = write(file) == 1;
    // fclose comes first in the expression so that the file is closed even after a failed write.
    // Its result counts too, because buffered data may fail only at that point.
    return std::fclose(file) == 0 && written;
}

}  // namespace

// Each failure returns before ok_ is assigned, so ok_ is set only by the two file writes at the
// end. The order matters: version, names, key and extensions go in before signing, because the
// signature covers them.
TemporaryCertificate::TemporaryCertificate() {
    std::random_device device;
    const auto folder = std::filesystem::temp_directory_path() /
                        fmt::format("harbrook-tls-{:08x}{:08x}", device(), device());
    std::error_code code;
    // False also when the folder already exists, so a name clash gives up rather than sharing it.
    // folder_ is set only after this, so the destructor removes only a folder made here.
    if (!std::filesystem::create_directory(folder, code))
        return;
    folder_ = folder.string();
    cert_path_ = (folder / "cert.pem").string();
    key_path_ = (folder / "key.pem").string();

    KeyPtr key(EVP_EC_gen("P-256"));
    CertPtr cert(X509_new());
    if (!key || !cert)
        return;
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour ago, which tolerates a slightly slow clock, until 24 hours from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    // Points into the certificate, which keeps ownership; it must not be freed. Setting it as the
    // issuer below makes the certificate self-signed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    // Clients check an IP address against the subject alternative name, so the CN alone would not
    // do. CA:TRUE and keyCertSign let a client load cert.pem itself as its root.
    if (!add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1") ||
        !add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign")) {
        return;
    }
    // Returns the signature's size, so 0 means failure.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        return;
    // The key is written only once the certificate has been, and without a cipher, so the server
    // can load it with no password.
    ok_ = write_pem(cert_path_, [&](FILE* f) { return PEM_write_X509(f, cert.get()); }) &&
          write_pem(key_path_, [&](FILE* f) {
              return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          });
}

TemporaryCertificate::~TemporaryCertificate() {
    if (!folder_.empty()) {
        // The error_code form reports failure without throwing, as a destructor must not throw; a
        // folder that cannot be removed is left behind.
        std::error_code code;
        std::filesystem::remove_all(folder_, code);
    }
}

}  // namespace harbrook::testing
