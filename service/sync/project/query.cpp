// The documents' text. Every abstract type is asked its __typename, so that
// a value is read by what it is and never guessed from which members it has.
#include "service/sync/project/query.hpp"

#include <fmt/format.h>

#include <string>

namespace harbrook::sync::project {
namespace {

constexpr std::string_view kRateLimit = "rateLimit { cost remaining resetAt }";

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
        nodes {{
          id
          updatedAt
          content {{
            __typename
            ... on DraftIssue {{ title }}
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
      }}
    }}
  }}
  {}
}}
fragment FieldName on ProjectV2FieldConfiguration {{
  __typename
  ... on ProjectV2FieldCommon {{ name }}
}})",
        kValuesPerItem, kRateLimit);
}

}  // namespace

std::string_view fields_query() {
    static const std::string text = make_fields_query();
    return text;
}

std::string_view items_query() {
    static const std::string text = make_items_query();
    return text;
}

}  // namespace harbrook::sync::project
