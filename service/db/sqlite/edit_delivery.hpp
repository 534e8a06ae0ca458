// The records of edit delivery that the store hands out: queued edits as
// rows, and the notes of a card not yet posted to its issue. Plain values;
// reads hand back copies owned by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace harbrook::db::sqlite {

// One row of pending_edits. Dormant once retry_count reaches 15.
struct PendingEditRow {
    std::int64_t id = 0;  // queue order: a re-queued edit gets a larger id
    std::string entity_type;
    std::string entity_id;
    std::string edit_type;
    std::string payload;
    std::string created_at;
    std::int64_t retry_count = 0;
    std::optional<std::string> last_attempted_at;

    friend bool operator==(const PendingEditRow&, const PendingEditRow&) = default;
};

// A note whose synced_at is still NULL, with its row id.
struct UnsyncedNote {
    std::int64_t id = 0;
    std::string note_date;
    std::string content;
    std::optional<std::string> author;

    friend bool operator==(const UnsyncedNote&, const UnsyncedNote&) = default;
};

// The GitHub issue number to store for an entity when an edit finishes:
// entity_type "card", "product" or "unit" (for a unit, every row with that
// serial, as set_unit_issue_number does).
struct IssueNumberChange {
    std::string entity_type;
    std::string entity_id;
    std::int64_t number = 0;

    friend bool operator==(const IssueNumberChange&, const IssueNumberChange&) = default;
};

}  // namespace harbrook::db::sqlite
