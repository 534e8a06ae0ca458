// A fake of GitHub's GraphQL endpoint for the project client's tests: the
// projects of users and organisations with their fields and items, read by
// the client's queries (ProjectFields, ProjectItems, ProjectItem,
// ProjectDrafts) with cursor pagination and `rateLimit` in every answer,
// and changed by its mutations (an item's field set or cleared, a draft
// item added, a draft's title set; each moves the item's updatedAt to now); scripted faults (a
// secondary limit, 401, 5xx) and the answers GitHub gives with status 200 and `errors[]`
// (NOT_FOUND, RATE_LIMITED). On 127.0.0.1 with an ephemeral port; the destructor stops it. It
// answers the client's documents, not any GraphQL: the shape of each answer is the one those
// documents select.
//
// Threads: the server answers on threads of its own; every public member may
// be called from any thread (one lock guards the fake's state).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace harbrook::testing {

struct FakeSelectOption {
    std::string id;
    std::string name;
    std::string color = "GRAY";
};

struct FakeProjectField {
    std::string id;
    std::string name;
    std::string data_type = "TEXT";  // "TEXT", "NUMBER", "SINGLE_SELECT", "DATE", "TITLE", ...
    std::vector<FakeSelectOption> options;
};

// An item's value: `text` is the text, the date or the chosen option's
// name (the option's colour is the field's); `number` a number field's.
struct FakeFieldValue {
    std::string field;  // the field's name
    std::string text;
    double number = 0;
};

struct FakeProjectItem {
    std::string id;
    std::string content_type = "DraftIssue";  // "Issue", "PullRequest"; "" for content hidden
    std::string title;
    std::string updated_at = "2026-03-01T10:00:00Z";
    std::vector<FakeFieldValue> values;
    std::string body;      // a draft issue's body
    std::string draft_id;  // a draft issue's own id; made up from the item's when empty
};

struct FakeProject {
    std::string owner;
    bool organization = true;
    std::int32_t number = 1;
    std::string id;  // the node id; made up from owner and number when empty
    std::string title = "Recipients";
    bool visible = true;  // false: as for a token without read:project
    std::vector<FakeProjectField> fields;
    std::vector<FakeProjectItem> items;
};

enum class ProjectFault {
    secondary_limit,  // 403, GitHub's secondary-limit message, retry-after: 7
    unauthorized,     // 401 "Bad credentials"
    server_error,     // 502 with a JSON message
    lost_answer,      // a mutation is carried out, then answered 502 (its answer lost)
};

struct FakeGraphQLRequest {
    std::string operation;  // operationName
    std::string variables;  // as sent (JSON)
    std::optional<ProjectFault> fault;
};

class FakeGitHubProjects {
  public:
    // `token`: the one Bearer token accepted. `scopes`: the X-OAuth-Scopes
    // header sent on every answer; none when absent (a fine-grained token).
    explicit FakeGitHubProjects(std::string token = "fake-token",
                                std::optional<std::string> scopes = "repo, read:project");
    ~FakeGitHubProjects();
    FakeGitHubProjects(const FakeGitHubProjects&) = delete;
    FakeGitHubProjects& operator=(const FakeGitHubProjects&) = delete;

    [[nodiscard]] bool running() const;
    // "http://127.0.0.1:PORT": the REST base URL; GraphQL is at "/graphql".
    [[nodiscard]] std::string base_url() const;

    void add_project(FakeProject project);
    // Replaces the items of the project `owner`/`number` (added before), as
    // people editing the project would.
    void set_items(const std::string& owner, std::int32_t number,
                   std::vector<FakeProjectItem> items);
    // The next GraphQL request is answered with `fault`; faults queue.
    void push_fault(ProjectFault fault);
    // The next `count` requests are answered as usual: a fault pushed after
    // this call strikes the request after them.
    void pass_requests(int count);
    // The primary limit: points left, and when it resets (seconds since
    // 1970). Each query costs one point; with none left GitHub answers 200
    // with RATE_LIMITED, unanswered.
    void set_rate_limit(int remaining, std::int64_t reset_at);
    [[nodiscard]] std::vector<FakeGraphQLRequest> requests() const;
    // The items of the project `owner`/`number` as they are now.
    [[nodiscard]] std::vector<FakeProjectItem> items(const std::string& owner,
                                                     std::int32_t number) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace harbrook::testing
