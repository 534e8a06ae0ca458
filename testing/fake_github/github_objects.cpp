/*
 * Turns the fake's small records into JSON bodies with the keys of GitHub's REST objects: user,
 * repository, issue, comment and error. The functions keep no state; the caller passes the site,
 * the record and, where needed, the current time, and the same input gives the same output within
 * a run. The public builders lean on the private ones for the nested user and label objects, for
 * node ids and for times. API and page links start at site.base_url.
 */
#include "testing/fake_github/github_objects.hpp"

#include <fmt/format.h>

#include <functional>

#include "service/utc/timestamp.hpp"

namespace harbrook::testing::github_objects {
namespace {

using nlohmann::json;

// The fake's bot, the author of everything it holds.
constexpr std::string_view kLogin = "fake-user";
// The signed-in user and the author of every issue and comment share this id, so they read as one
// account even when authenticated_user is given a login other than kLogin. The repository's owner
// gets the next number, 583232.
constexpr std::int64_t kUserId = 583231;
// A time before anything the fake holds: the repository's and the user's birth.
constexpr std::int64_t kCreated = 1'500'000'000;

// A negative time becomes 0, the start of 1970. Cast as it stands, -1 would wrap to
// 18446744073709551615, since the count is unsigned.
std::string time_text(std::int64_t seconds) {
    return utc::format_utc_timestamp(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
}

// Pads the number to twelve digits: prefix "I" and id 42 give "I_kw000000000042". The prefix keeps
// an issue and a comment with equal numbers apart, as "I" and "IC".
std::string node_id(std::string_view prefix, std::int64_t id) {
    return fmt::format("{}_kw{:012}", prefix, id);
}

// The short form of a user, nested in other objects and the base of authenticated_user. Parts such
// as {/other_user} are URI templates for the client to fill in; they are appended with + because
// inside a fmt format string the braces would be read as replacement fields.
json simple_user(const Site& site, std::string_view login, std::int64_t id) {
    const std::string url = fmt::format("{}/users/{}", site.base_url, login);
    return json{{"login", login},
                {"id", id},
                {"node_id", node_id("U", id)},
                {"avatar_url", fmt::format("{}/avatars/u/{}", site.base_url, id)},
                {"gravatar_id", ""},
                {"url", url},
                {"html_url", fmt::format("{}/{}", site.base_url, login)},
                {"followers_url", url + "/followers"},
                {"following_url", url + "/following{/other_user}"},
                {"gists_url", url + "/gists{/gist_id}"},
                {"starred_url", url + "/starred{/owner}{/repo}"},
                {"subscriptions_url", url + "/subscriptions"},
                {"organizations_url", url + "/orgs"},
                {"repos_url", url + "/repos"},
                {"events_url", url + "/events{/privacy}"},
                {"received_events_url", url + "/received_events"},
                {"type", "User"},
                {"site_admin", false}};
}

std::string repository_url(const Site& site) {
    return fmt::format("{}/repos/{}/{}", site.base_url, site.owner, site.name);
}

std::string html_url(const Site& site) {
    return fmt::format("{}/{}/{}", site.base_url, site.owner, site.name);
}

json label(const Site& site, std::string_view name) {
    // Made from the name alone, so a label has the same id on every issue without a table of
    // labels. std::hash promises equal results only within one run, so a test must not expect a
    // particular value. The remainder keeps the id below 1,000,000,000, and two names may in
    // principle share one.
    const auto id = static_cast<std::int64_t>(std::hash<std::string_view>{}(name) % 1'000'000'000);
    return json{{"id", id},
                {"node_id", node_id("LA", id)},
                {"url", fmt::format("{}/labels/{}", repository_url(site), name)},
                {"name", name},
                {"description", nullptr},
                {"color", "ededed"},
                {"default", false}};
}

}  // namespace

json authenticated_user(const Site& site, std::string_view login, std::int64_t now) {
    json user = simple_user(site, login, kUserId);
    // Adds these keys to the short user in place. created_at is fixed while updated_at is the
    // caller's now, so two calls for one login at different times differ in that field alone.
    user.update(json{{"name", nullptr},
                     {"company", nullptr},
                     {"blog", ""},
                     {"location", nullptr},
                     {"email", nullptr},
                     {"hireable", nullptr},
                     {"bio", nullptr},
                     {"public_repos", 1},
                     {"public_gists", 0},
                     {"followers", 0},
                     {"following", 0},
                     {"created_at", time_text(kCreated)},
                     {"updated_at", time_text(now)},
                     {"private_gists", 0},
                     {"total_private_repos", 1},
                     {"owned_private_repos", 1},
                     {"disk_usage", 10},
                     {"collaborators", 0},
                     {"two_factor_authentication", true}});
    return user;
}

// The caller's count fills both open_issues and open_issues_count and is not checked against any
// list. pushed_at and updated_at follow now, so the repository looks freshly changed at each call.
json repository(const Site& site, std::int64_t open_issues, std::int64_t now) {
    const std::string url = repository_url(site);
    const std::string html = html_url(site);
    // The path goes in as an argument, which fmt copies unread, so at("issues{/number}") keeps its
    // braces. Written into the format string they would have to be doubled.
    const auto at = [&](std::string_view path) { return fmt::format("{}/{}", url, path); };
    return json{{"id", 1296269},
                {"node_id", node_id("R", 1296269)},
                {"name", site.name},
                {"full_name", fmt::format("{}/{}", site.owner, site.name)},
                {"owner", simple_user(site, site.owner, kUserId + 1)},
                {"private", true},
                {"html_url", html},
                {"description", nullptr},
                {"fork", false},
                {"url", url},
                {"archive_url", at("{archive_format}{/ref}")},
                {"assignees_url", at("assignees{/user}")},
                {"blobs_url", at("git/blobs{/sha}")},
                {"branches_url", at("branches{/branch}")},
                {"collaborators_url", at("collaborators{/collaborator}")},
                {"comments_url", at("comments{/number}")},
                {"commits_url", at("commits{/sha}")},
                {"compare_url", at("compare/{base}...{head}")},
                {"contents_url", at("contents/{+path}")},
                {"contributors_url", at("contributors")},
                {"deployments_url", at("deployments")},
                {"downloads_url", at("downloads")},
                {"events_url", at("events")},
                {"forks_url", at("forks")},
                {"git_commits_url", at("git/commits{/sha}")},
                {"git_refs_url", at("git/refs{/sha}")},
                {"git_tags_url", at("git/tags{/sha}")},
                {"git_url", fmt::format("git://127.0.0.1/{}/{}.git", site.owner, site.name)},
                {"hooks_url", at("hooks")},
                {"issue_comment_url", at("issues/comments{/number}")},
                {"issue_events_url", at("issues/events{/number}")},
                {"issues_url", at("issues{/number}")},
                {"keys_url", at("keys{/key_id}")},
                {"labels_url", at("labels{/name}")},
                {"languages_url", at("languages")},
                {"merges_url", at("merges")},
                {"milestones_url", at("milestones{/number}")},
                {"notifications_url", at("notifications{?since,all,participating}")},
                {"pulls_url", at("pulls{/number}")},
                {"releases_url", at("releases{/id}")},
                {"ssh_url", fmt::format("git@127.0.0.1:{}/{}.git", site.owner, site.name)},
                {"stargazers_url", at("stargazers")},
                {"statuses_url", at("statuses/{sha}")},
                {"subscribers_url", at("subscribers")},
                {"subscription_url", at("subscription")},
                {"tags_url", at("tags")},
                {"teams_url", at("teams")},
                {"trees_url", at("git/trees{/sha}")},
                {"clone_url", html + ".git"},
                {"mirror_url", nullptr},
                {"svn_url", html},
                {"homepage", nullptr},
                {"language", nullptr},
                {"forks", 0},
                {"forks_count", 0},
                {"stargazers_count", 0},
                {"watchers", 0},
                {"watchers_count", 0},
                {"size", 108},
                {"default_branch", "main"},
                {"open_issues", open_issues},
                {"open_issues_count", open_issues},
                {"has_issues", true},
                {"has_projects", false},
                {"has_wiki", false},
                {"has_pages", false},
                {"has_discussions", false},
                {"archived", false},
                {"disabled", false},
                {"license", nullptr},
                {"pushed_at", time_text(now)},
                {"created_at", time_text(kCreated)},
                {"updated_at", time_text(now)},
                {"network_count", 0},
                {"subscribers_count", 1}};
}

json issue(const Site& site, const FakeIssue& issue) {
    json labels = json::array();
    for (const auto& name : issue.labels)
        labels.push_back(label(site, name));
    const std::string url = fmt::format("{}/issues/{}", repository_url(site), issue.number);
    // An empty body is sent as null, so a client must accept both. state_reason and closed_at are
    // set only for "closed": the reason is then "completed" in every case, and the time is
    // borrowed from updated_at, so whatever moves updated_at on a closed issue moves closed_at
    // with it.
    json out{
        {"id", issue.id},
        {"node_id", node_id("I", issue.id)},
        {"url", url},
        {"repository_url", repository_url(site)},
        {"labels_url", url + "/labels{/name}"},
        {"comments_url", url + "/comments"},
        {"events_url", url + "/events"},
        {"html_url", fmt::format("{}/issues/{}", html_url(site), issue.number)},
        {"number", issue.number},
        {"state", issue.state},
        {"state_reason", issue.state == "closed" ? json("completed") : json(nullptr)},
        {"title", issue.title},
        {"body", issue.body.empty() ? json(nullptr) : json(issue.body)},
        {"user", simple_user(site, kLogin, kUserId)},
        {"labels", labels},
        {"assignee", nullptr},
        {"assignees", json::array()},
        {"milestone", nullptr},
        {"locked", false},
        {"active_lock_reason", nullptr},
        {"comments", issue.comments.size()},
        {"closed_at", issue.state == "closed" ? json(time_text(issue.updated_at)) : json(nullptr)},
        {"created_at", time_text(issue.created_at)},
        {"updated_at", time_text(issue.updated_at)},
        {"author_association", "OWNER"}};
    // Without a parent the key is left out altogether rather than sent as null. The parent is held
    // as an issue number, so a parent of 7 ends the link in /issues/7.
    if (issue.parent)
        out["parent_issue_url"] = fmt::format("{}/issues/{}", repository_url(site), *issue.parent);
    return out;
}

// The issue number serves the links only. For comment 345 on issue 12 the API url ends in
// /issues/comments/345, without the issue, while html_url ends in /issues/12#issuecomment-345.
// updated_at repeats created_at, so a comment never looks edited.
json comment(const Site& site, std::int64_t issue_number, const FakeComment& comment) {
    return json{{"id", comment.id},
                {"node_id", node_id("IC", comment.id)},
                {"url", fmt::format("{}/issues/comments/{}", repository_url(site), comment.id)},
                {"html_url", fmt::format("{}/issues/{}#issuecomment-{}", html_url(site),
                                         issue_number, comment.id)},
                {"body", comment.body},
                {"user", simple_user(site, kLogin, kUserId)},
                {"created_at", time_text(comment.created_at)},
                {"updated_at", time_text(comment.created_at)},
                {"issue_url", fmt::format("{}/issues/{}", repository_url(site), issue_number)},
                {"author_association", "OWNER"}};
}

// Makes the body alone; the caller has to set the HTTP status itself.
json error(std::string_view message) {
    return json{{"message", message}, {"documentation_url", "https://docs.github.com/rest"}};
}

}  // namespace harbrook::testing::github_objects
