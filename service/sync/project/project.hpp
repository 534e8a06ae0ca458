// A GitHub Project (Projects V2) as the client reads it: the project with
// its fields, and its items with their values by field name. Plain values;
// safe to share once built.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace harbrook::sync::project {

enum class OwnerKind { organization, user };

// One option of a single-select field; `color` as GitHub names it ("GRAY",
// "BLUE", "GREEN", ...).
struct SelectOption {
    std::string id;
    std::string name;
    std::string color;

    friend bool operator==(const SelectOption&, const SelectOption&) = default;
};

struct ProjectField {
    std::string id;
    std::string name;
    std::string data_type;  // GitHub's ProjectV2FieldType: "TEXT", "NUMBER", "SINGLE_SELECT", ...
    std::vector<SelectOption> options;  // single-select fields only

    friend bool operator==(const ProjectField&, const ProjectField&) = default;
};

struct Project {
    std::string id;  // the project's node id
    std::string title;
    std::string owner_login;
    OwnerKind owner_kind = OwnerKind::organization;
    std::vector<ProjectField> fields;

    friend bool operator==(const Project&, const Project&) = default;
};

enum class ValueKind { text, number, single_select, date };

// An item's value of one field. `text` holds the text, the option's name or
// the date ("YYYY-MM-DD"); `number` a number field's value; `color` the
// chosen option's colour.
struct FieldValue {
    std::string field;  // the field's name
    ValueKind kind = ValueKind::text;
    std::string text;
    double number = 0;
    std::string color;

    friend bool operator==(const FieldValue&, const FieldValue&) = default;
};

struct ProjectItem {
    std::string id;                  // the item's node id
    std::string updated_at;          // RFC 3339 UTC as GitHub sent it
    std::string content_type;        // "DraftIssue", "Issue", "PullRequest"; empty when redacted
    std::string title;               // the content's title: the person's name
    std::vector<FieldValue> values;  // values of the fields the item has set

    // The value of the field named `name`, if the item has one.
    [[nodiscard]] const FieldValue* value(std::string_view name) const;

    friend bool operator==(const ProjectItem&, const ProjectItem&) = default;
};

// A value written to an item's field: text, a number, or a single-select
// option by its id (in `text`).
struct FieldInput {
    ValueKind kind = ValueKind::text;  // text, number or single_select
    std::string text;
    double number = 0;

    friend bool operator==(const FieldInput&, const FieldInput&) = default;
};

}  // namespace harbrook::sync::project
