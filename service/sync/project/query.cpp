// The documents' text. Every abstract type is asked its __typename, so that
// a value is read by what it is and never guessed from which members it has.
#include "service/sync/project/query.hpp"

#include <fmt/format.h>

#include <string>

namespace harbrook::sync::project {
namespace {

constexpr std::string_view kRateLimit = "rateLimit { cost remaining resetAt }";

// An item: its id and updatedAt, its content's title (and a draft issue's
// own id, which its title is written through), its values by field name.
// The items page and the one item read before a write select it alike.
std::string item_fragment() {
    return fmt::format(
        R"(fragment Item on ProjectV2Item {{
  id
  updatedAt
  content {{
    __typename
    ... on DraftIssue {{ id title }}
    ... on Issue {{ title }}
    ... on PullRequest {{ title }}
  }}
  fieldValues(first: {}) {{
    nodes {{
      __typename
      ... on ProjectV2ItemFieldTextValue {{ text field {{ ...FieldName }} }}
      ... on ProjectV2ItemFieldNumberValue {{ number field {{ ...FieldName }} }}
      ... on ProjectV2ItemFieldSingleSelectValue {{ name color field {{ ...FieldName }} }}
      ... on ProjectV2ItemFieldDateValue {{ date field {{ ...FieldName }} }}
    }}
  }}
}}
fragment FieldName on ProjectV2FieldConfiguration {{
  __typename
  ... on ProjectV2FieldCommon {{ name }}
}})",
        kValuesPerItem);
}

std::string make_fields_query() {
    return fmt::format(
        R"(query ProjectFields($owner: String!, $number: Int!) {{
  repositoryOwner(login: $owner) {{
    __typename
    login
    ... on ProjectV2Owner {{
      projectV2(number: $number) {{
        id
        title
        fields(first: {}) {{
          nodes {{
            __typename
            ... on ProjectV2FieldCommon {{ id name dataType }}
            ... on ProjectV2SingleSelectField {{ options {{ id name color }} }}
          }}
        }}
      }}
    }}
  }}
  {}
}})",
        kFieldsPerProject, kRateLimit);
}

std::string make_items_query() {
    return fmt::format(
        R"(query ProjectItems($project: ID!, $first: Int!, $after: String) {{
  node(id: $project) {{
    __typename
    ... on ProjectV2 {{
      items(first: $first, after: $after) {{
        pageInfo {{ hasNextPage endCursor }}
        nodes {{ ...Item }}
      }}
    }}
  }}
  {}
}}
{})",
        kRateLimit, item_fragment());
}

// One item, as the items page reads it, before a write.
std::string make_item_query() {
    return fmt::format(
        R"(query ProjectItem($item: ID!) {{
  node(id: $item) {{
    __typename
    ...Item
  }}
  {}
}}
{})",
        kRateLimit, item_fragment());
}

std::string make_drafts_query() {
    return fmt::format(
        R"(query ProjectDrafts($project: ID!, $first: Int!, $after: String) {{
  node(id: $project) {{
    __typename
    ... on ProjectV2 {{
      items(first: $first, after: $after) {{
        pageInfo {{ hasNextPage endCursor }}
        nodes {{
          id
          updatedAt
          content {{
            __typename
            ... on DraftIssue {{ body }}
          }}
        }}
      }}
    }}
  }}
  {}
}})",
        kRateLimit);
}

}  // namespace

std::string_view item_query() {
    static const std::string text = make_item_query();
    return text;
}

std::string_view drafts_query() {
    static const std::string text = make_drafts_query();
    return text;
}

// Mutations select only what the flusher records; the Mutation root has no
// rateLimit field, so their cost is not reported.
nlohmann::json field_value_input(const FieldInput& value) {
    switch (value.kind) {
        case ValueKind::number:
            return {{"number", value.number}};
        case ValueKind::single_select:
            return {{"singleSelectOptionId", value.text}};
        case ValueKind::date:
            return {{"date", value.text}};
        case ValueKind::text:
            break;
    }
    return {{"text", value.text}};
}

std::string_view set_field_mutation() {
    return R"(mutation SetProjectField($input: UpdateProjectV2ItemFieldValueInput!) {
  updateProjectV2ItemFieldValue(input: $input) { projectV2Item { id updatedAt } }
})";
}

std::string_view clear_field_mutation() {
    return R"(mutation ClearProjectField($input: ClearProjectV2ItemFieldValueInput!) {
  clearProjectV2ItemFieldValue(input: $input) { projectV2Item { id updatedAt } }
})";
}

std::string_view add_draft_mutation() {
    return R"(mutation AddProjectDraft($input: AddProjectV2DraftIssueInput!) {
  addProjectV2DraftIssue(input: $input) { projectItem { id updatedAt } }
})";
}

std::string_view set_draft_title_mutation() {
    return R"(mutation SetDraftTitle($input: UpdateProjectV2DraftIssueInput!) {
  updateProjectV2DraftIssue(input: $input) { draftIssue { id title } }
})";
}

std::string_view fields_query() {
    static const std::string text = make_fields_query();
    return text;
}

std::string_view items_query() {
    static const std::string text = make_items_query();
    return text;
}

}  // namespace harbrook::sync::project
