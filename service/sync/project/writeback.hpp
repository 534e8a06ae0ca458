// What the flusher writes to a recipient's project item: the team's columns
// of a recipient against the item's values as the project holds them, read
// through the same field names and normal forms as the project sync
// (mapping.hpp), so that a column already equal is never written again.
// Pure; thread-safe.
//
// Columns written, by the field they map to: discord_username,
// discord_user_id, shopify_customer_id and purpose (a single select: the
// option of that name). The name is the draft issue's title; an issue's or
// pull request's title belongs to its repository and is left alone. The
// columns only the project sets (purpose colour, prescriptions, products)
// are never written from Harbrook.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "service/sync/project/decode.hpp"
#include "service/sync/project/mapping.hpp"
#include "service/sync/project/project.hpp"

namespace harbrook::sync::project {

// The team's columns of a recipient, as Harbrook holds them.
struct TeamColumns {
    std::string name;
    std::optional<std::string> discord_username;
    std::optional<std::string> discord_user_id;
    std::optional<std::string> shopify_customer_id;
    std::optional<std::string> purpose;
};

// One field to write: `value`, or cleared when absent. `purpose` marks the
// purpose's field, whose option's colour (`color`; none when cleared) the
// recipient's purpose_color takes once written.
struct FieldChange {
    std::string field_id;
    std::string field_name;
    std::optional<FieldInput> value;
    bool purpose = false;
    std::optional<std::string> color;

    friend bool operator==(const FieldChange&, const FieldChange&) = default;
};

struct ItemWrite {
    std::vector<FieldChange> changes;  // in the order of the columns above
    // The draft issue's new title; never set for an issue or a pull
    // request, whose title belongs to its repository.
    std::optional<std::string> title;
};

// The writes that make `state`'s item hold `columns`. A field the project
// lacks is left out (the sync reports it). An error says why a value cannot
// be written at all (no option of that name; a number field given text;
// a field of a type Harbrook does not write): no retry can fix it.
[[nodiscard]] std::expected<ItemWrite, std::string> plan_item_write(const Project& project,
                                                                    const ItemState& state,
                                                                    const TeamColumns& columns,
                                                                    const FieldNames& names = {});

}  // namespace harbrook::sync::project
