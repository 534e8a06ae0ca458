// Reading GitHub's GraphQL answers about a project: the project and its
// fields, a page of items, the rate limit every answer reports, and the
// kinds of `errors[]` an answer carries. Nothing here sends a request.
// Internal to the client; pure; thread-safe.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "service/sync/project/project.hpp"
#include "service/utc/rfc3339.hpp"

namespace harbrook::sync::project {

// `rateLimit { cost remaining resetAt }` of an answer.
struct RateLimit {
    int cost = 1;
    int remaining = 0;
    utc::UtcTime reset_at;

    friend bool operator==(const RateLimit&, const RateLimit&) = default;
};

struct ItemPage {
    std::vector<ProjectItem> items;
    std::optional<std::string> next_cursor;  // present when another page follows
};

// What an answer's `errors[]` say, by GitHub's "type" of the first entry
// that has one.
enum class AnswerErrorKind { none, not_found, forbidden, insufficient_scopes, rate_limited, other };

struct AnswerErrors {
    AnswerErrorKind kind = AnswerErrorKind::none;
    std::string words;  // the entries' messages joined by "; ", as sent
};

[[nodiscard]] AnswerErrors errors_of(const nlohmann::json& answer);

// The answer's rate limit, when it reports a whole one.
[[nodiscard]] std::optional<RateLimit> rate_limit_of(const nlohmann::json& data);

// A fault names where in the answer it was ("repositoryOwner.projectV2: no
// id").
using Fault = std::string;

// The project of a ProjectFields answer's data; absent (and no fault) when
// GitHub answered that the owner or the project is not there.
[[nodiscard]] std::expected<std::optional<Project>, Fault> project_of(const nlohmann::json& data);

// The page of a ProjectItems answer's data.
[[nodiscard]] std::expected<ItemPage, Fault> item_page_of(const nlohmann::json& data);

// One item as a write needs it: the item, and its draft issue's own id
// (empty unless the content is a DraftIssue).
struct ItemState {
    ProjectItem item;
    std::string draft_id;
};
// The item of a ProjectItem answer's data; absent when the node is gone.
[[nodiscard]] std::expected<std::optional<ItemState>, Fault> item_state_of(
    const nlohmann::json& data);

// An item a ProjectDrafts page holds; `body` empty unless a draft issue's.
struct DraftEntry {
    std::string item_id;
    std::string updated_at;
    std::string body;
};
struct DraftPage {
    std::vector<DraftEntry> items;
    std::optional<std::string> next_cursor;
};
[[nodiscard]] std::expected<DraftPage, Fault> draft_page_of(const nlohmann::json& data);

// The item a mutation answered with: data.<root>.<member> { id updatedAt }.
struct ItemStamp {
    std::string id;
    std::string updated_at;
};
[[nodiscard]] std::expected<ItemStamp, Fault> item_stamp_of(const nlohmann::json& data,
                                                            const char* root, const char* member);

}  // namespace harbrook::sync::project
