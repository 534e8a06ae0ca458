// The GraphQL documents the project client sends and their bounds: the
// project's fields once per pass, then its items a page at a time; for the
// write-back one item, the drafts' bodies, and the four mutations. Pure;
// thread-safe. Internal to the client (and shown to the contract suite
// through the requests the fakes record).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "service/sync/project/project.hpp"

namespace harbrook::sync::project {

// Items a page: GitHub's most for one connection.
inline constexpr int kItemsPerPage = 100;
// Field values read per item: a project holds at most 50 fields, so an
// item's values never run past one page.
inline constexpr int kValuesPerItem = 50;
// Fields read with the project: the 50 a project may hold, with room.
inline constexpr int kFieldsPerProject = 100;

// GitHub refuses a query that could return more than 500,000 nodes; the
// items page may return its items and each item's values.
inline constexpr std::int64_t kNodeLimit = 500'000;
inline constexpr std::int64_t kItemsPageNodes =
    std::int64_t{kItemsPerPage} + std::int64_t{kItemsPerPage} * kValuesPerItem;
static_assert(kItemsPageNodes <= kNodeLimit, "the items page could exceed GitHub's node limit");
static_assert(kItemsPerPage <= 100 && kValuesPerItem <= 100 && kFieldsPerProject <= 100,
              "GitHub gives at most 100 nodes of a connection per request");

// operationName "ProjectFields"; variables $owner: String!, $number: Int!.
// The owner as a user or an organisation (repositoryOwner), the project's
// id and title, and its fields with their single-select options.
[[nodiscard]] std::string_view fields_query();

// operationName "ProjectItems"; variables $project: ID!, $first: Int!,
// $after: String. A page of the project's items: id, updatedAt, content
// type and title (and a draft issue's own id), field values (text, number,
// single select, date).
[[nodiscard]] std::string_view items_query();

// operationName "ProjectItem"; variables $item: ID!. One item as
// items_query reads it.
[[nodiscard]] std::string_view item_query();

// operationName "ProjectDrafts"; variables as items_query. A page of the
// project's items with each draft issue's body (where markers are found).
[[nodiscard]] std::string_view drafts_query();

// The mutations of the write-back, each with one variable $input of
// GitHub's input type: "SetProjectField" (updateProjectV2ItemFieldValue),
// "ClearProjectField" (clearProjectV2ItemFieldValue), "AddProjectDraft"
// (addProjectV2DraftIssue), "SetDraftTitle" (updateProjectV2DraftIssue).
[[nodiscard]] std::string_view set_field_mutation();
// GitHub's ProjectV2FieldValue for `value`: {"text"}, {"number"},
// {"singleSelectOptionId"} or {"date"}.
[[nodiscard]] nlohmann::json field_value_input(const FieldInput& value);
[[nodiscard]] std::string_view clear_field_mutation();
[[nodiscard]] std::string_view add_draft_mutation();
[[nodiscard]] std::string_view set_draft_title_mutation();

}  // namespace harbrook::sync::project
