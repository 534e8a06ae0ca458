// ProjectClient: reading a GitHub Project (Projects V2) over GitHub's
// GraphQL API: the project with its fields, then its items a page at a
// time; and the flusher's write-back (an item's fields, draft items). Every answer's rateLimit is
// kept and the next request waits until resetAt when it would cost more than remains; a secondary
// limit (403/429 with retry-after) is waited out, never a failure mid-pass. One implementation over
// the platform's HTTP transport behind make_project_client.
//
// An instance is not thread-safe: one thread uses it at a time; another
// thread may only set the abort flag (ClientOptions::abort). The token is
// wiped from every buffer the client made of it when the client ends.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/sync/project/decode.hpp"
#include "service/sync/project/options.hpp"
#include "service/sync/project/project.hpp"

namespace harbrook::sync::project {

enum class ProjectErrorKind {
    invalid_options,  // the base URL is not acceptable; no request made
    transport,        // connection refused or reset, DNS, TLS, timeout (after retries)
    unauthorized,     // 401: bad credentials
    forbidden,        // 403 without a limit signal, or errors[] FORBIDDEN/INSUFFICIENT_SCOPES
    not_found,        // no such owner, or a project the token cannot see
    rate_limited,     // still limited after the most waits a call allows
    server,           // 5xx after retries
    graphql,          // 200 with errors[] of another kind
    bad_response,     // not the JSON expected, or larger than allowed
    aborted,
};

// A failed call. `message` comes from fixed templates naming the project
// and the operation; text from GitHub has the token removed.
struct ProjectError {
    ProjectErrorKind kind = ProjectErrorKind::transport;
    int status = 0;  // HTTP status when one was received
    std::string message;

    friend bool operator==(const ProjectError&, const ProjectError&) = default;
};

[[nodiscard]] std::string_view to_string(ProjectErrorKind kind);
// One line for people: "github project not found: ...".
[[nodiscard]] std::string to_string(const ProjectError& error);

template <class T>
using Result = std::expected<T, ProjectError>;

// What the client did to get its answers, for a pass's summary.
struct ClientTally {
    int requests = 0;                     // HTTP requests sent (retries included)
    int limit_waits = 0;                  // waits for a secondary limit or an exhausted rateLimit
    std::optional<RateLimit> rate_limit;  // as the last answer reported it
};

class ProjectClient {
  public:
    virtual ~ProjectClient() = default;
    // The project `ref` names, with its fields. `not_found` names the
    // project and the read:project scope when the owner has no such project
    // or the token cannot see it.
    [[nodiscard]] virtual Result<Project> project(const ProjectRef& ref) = 0;
    // One page of a project's items (kItemsPerPage), after `after` (the
    // previous page's cursor) or from the first.
    [[nodiscard]] virtual Result<ItemPage> items(const std::string& project_id,
                                                 const std::optional<std::string>& after) = 0;
    [[nodiscard]] virtual const ClientTally& tally() const = 0;

    // The write-back's reads: one item (absent when it is gone), and a page
    // of the project's items with their drafts' bodies.
    [[nodiscard]] virtual Result<std::optional<ItemState>> item(const std::string& item_id) = 0;
    [[nodiscard]] virtual Result<DraftPage> drafts(const std::string& project_id,
                                                   const std::optional<std::string>& after) = 0;
    // The write-back's mutations. Each is sent once: a 5xx or a lost
    // connection is reported, never retried, since GitHub may have acted
    // (limits are still waited out: a limited request was not acted on).
    // Each gives the item as the answer names it (its new updatedAt).
    [[nodiscard]] virtual Result<ItemStamp> set_field(const std::string& project_id,
                                                      const std::string& item_id,
                                                      const std::string& field_id,
                                                      const FieldInput& value) = 0;
    [[nodiscard]] virtual Result<ItemStamp> clear_field(const std::string& project_id,
                                                        const std::string& item_id,
                                                        const std::string& field_id) = 0;
    [[nodiscard]] virtual Result<ItemStamp> add_draft(const std::string& project_id,
                                                      const std::string& title,
                                                      const std::string& body) = 0;
    [[nodiscard]] virtual Result<void> set_draft_title(const std::string& draft_id,
                                                       const std::string& title) = 0;
};

[[nodiscard]] Result<std::unique_ptr<ProjectClient>> make_project_client(ClientOptions options);

// A project read whole: the project with its fields, and every item.
struct ProjectRead {
    Project project;
    std::vector<ProjectItem> items;
    int pages = 0;
};

// Reads the project's fields once, then every page of its items.
[[nodiscard]] Result<ProjectRead> read_project(ProjectClient& client, const ProjectRef& ref);

}  // namespace harbrook::sync::project
