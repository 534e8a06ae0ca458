// How a record reads as a GitHub issue: labels, title, Markdown body, and
// the hidden markers by which an issue or a note's comment is found again.
// Pure functions; safe on any thread.
//
// Never published: a card's email address and Shopify customer id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/db/sqlite/edit_kinds.hpp"
#include "service/db/sqlite/edit_queue.hpp"
#include "service/db/sqlite/records.hpp"
#include "service/sync/github/client.hpp"

namespace harbrook::sync::github {

using db::sqlite::EntityKind;

// "hb-card", "hb-product", "hb-unit": the label of the entity's issues.
[[nodiscard]] std::string_view label_for(EntityKind entity);

// "<!-- harbrook:card:C-1 -->" (the entity's stored text and its id): ends
// the body of the entity's issue.
[[nodiscard]] std::string entity_marker(EntityKind entity, std::string_view entity_id);
// "<!-- harbrook:note:C-1:42 -->": ends the comment of note row 42 of card C-1.
[[nodiscard]] std::string note_marker(std::string_view card_id, std::int64_t note_id);
// Whether `body` ends with `marker` (its last non-blank line), so that a
// marker quoted inside a value never counts.
[[nodiscard]] bool ends_with_marker(std::string_view body, std::string_view marker);

// A card: order name, recipient, shipment status and date, product names,
// and the serials of `units` (those assigned to it).
[[nodiscard]] IssueContent render_card(const db::sqlite::CardRow& card,
                                       const std::vector<db::sqlite::SerialUnitRow>& units);
// Units of a product whose issues GitHub would not take as sub-issues of
// the product's issue (past its 100 per parent, say): how many, and why
// for one of them.
struct UnattachedUnits {
    std::int64_t count = 0;
    std::string reason;
};
// A product: name, id, Shopify and image URLs, and, when some of its units
// are not its sub-issues, a line saying how many and why.
[[nodiscard]] IssueContent render_product(const db::sqlite::ProductRow& product,
                                          const UnattachedUnits& unattached = {});
// A unit: its serial, its product's id, its state, and its card, linked as
// "#N" when the card's issue number is known. Only the unit's own row is
// shown (plus that link), so renaming a product leaves unit issues current.
[[nodiscard]] IssueContent render_unit(const db::sqlite::SerialUnitRow& unit,
                                       std::optional<std::int64_t> card_issue);
// The comment that carries one note.
[[nodiscard]] std::string render_note_comment(std::string_view card_id,
                                              const db::sqlite::UnsyncedNote& note);

}  // namespace harbrook::sync::github
