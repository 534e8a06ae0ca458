// The team's actions: what a person does to the records from the command
// line or the web pages (assign a unit to an order, write a note, link an
// order to its recipient, add units, change a unit's state, add or edit a
// recipient). Each action checks its input, then makes its row changes and
// queues the GitHub edits they need in one write_batch: it completes whole
// or leaves rows and queue as they were. A refusal is an ActionError whose
// kind the caller maps to its own status (HTTP, exit status) and whose
// message it shows as it is.
//
// Any thread may call them: each takes the store's lock for its whole run
// (SqliteStore), and the store is borrowed for the call. Times come from
// the caller's `now`, stored as utc::format_utc_time texts. Every text
// given must be UTF-8; single-line fields (serials, names, handles) must
// also hold no control character.
//
// A recipient's add or edit queues the recipient's SaveRecipient edit in
// the same transaction: the flusher writes it to the GitHub Project item
// (a draft item for a new recipient) when it is given the project.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "service/db/sqlite/cards.hpp"
#include "service/db/sqlite/products.hpp"
#include "service/db/sqlite/recipients.hpp"
#include "service/work/action_error.hpp"
#include "service/work/unit_state.hpp"

namespace harbrook::db::sqlite {
class SqliteStore;
}

namespace harbrook::work {

using Clock = std::chrono::system_clock;

// Limits on what a person may enter, in bytes.
inline constexpr std::size_t kMaxNoteBytes = 10'000;
inline constexpr std::size_t kMaxNameBytes = 200;  // names, handles, ids
inline constexpr std::size_t kMaxSerialBytes = 100;
// The most serials one add_units call takes (a pasted list).
inline constexpr std::size_t kMaxUnitsPerAdd = 1'000;

// A unit named by its serial, and by its product when the serial alone is
// ambiguous (the same serial stored under several products is refused
// without one, naming the products).
struct UnitPick {
    std::string serial_id;
    std::optional<std::string> product_id;
};

// Assigns the unit to the card: the unit must be "Available" (else a
// conflict naming its state and the order that holds it). It becomes
// "Assigned" to the card at `now`; its serial fills the card's first ref of
// that product without a serial, or is appended as a new ref
// {"product_id","serial_id"}. Queues the card's and the unit's edits. The
// unit as stored after.
[[nodiscard]] std::expected<db::sqlite::SerialUnitRow, ActionError> assign_unit(
    const db::sqlite::SqliteStore& store, const UnitPick& unit, const std::string& card_id,
    Clock::time_point now);

// Puts an assigned (or returning) unit back on the shelf: "Available", no
// card, no time; its serial is cleared from the holder's refs (the ref's
// slot for the ordered product stays). A unit held by no card is refused
// (conflict). Queues the holder's and the unit's edits. The unit as stored
// after.
[[nodiscard]] std::expected<db::sqlite::SerialUnitRow, ActionError> unassign_unit(
    const db::sqlite::SqliteStore& store, const UnitPick& unit);

// Sets the unit's state. "Assigned" is refused (invalid: assign_unit names
// the card); "Available" on a held unit unassigns it as unassign_unit does;
// a return state keeps the holder. Queues the unit's edit (and the holder's
// when it is released). The unit as stored after.
[[nodiscard]] std::expected<db::sqlite::SerialUnitRow, ActionError> set_unit_state(
    const db::sqlite::SqliteStore& store, const UnitPick& unit, UnitState state);

// Adds "Available" units of the product, one per serial, in the order
// given: all or none. Refused when the product is unknown, the list is
// empty or longer than kMaxUnitsPerAdd, a serial is empty, too long or
// repeated in the list (invalid), or already stored for the product
// (conflict naming every such serial). Queues each unit's edit. The units
// as stored.
[[nodiscard]] std::expected<std::vector<db::sqlite::SerialUnitRow>, ActionError> add_units(
    const db::sqlite::SqliteStore& store, const std::string& product_id,
    std::span<const std::string> serials);

// Appends a note to the card, dated `now`, by `author`; notes are never
// edited. Queues the card's note edit, so the flusher posts it once as a
// comment on the card's issue. Refused when the card is unknown, the text
// is empty (after trimming spaces) or over kMaxNoteBytes, or the author is
// empty. The note as stored.
[[nodiscard]] std::expected<db::sqlite::CardNoteRow, ActionError> add_note(
    const db::sqlite::SqliteStore& store, const std::string& card_id, const std::string& content,
    const std::string& author, Clock::time_point now);

// Links the card to the recipient (absent unlinks it) when the card's
// version is `card_version`, else a conflict carrying the current version.
// Queues the card's edit. The card's new version.
[[nodiscard]] std::expected<std::int64_t, ActionError> link_recipient(
    const db::sqlite::SqliteStore& store, const std::string& card_id,
    const std::optional<std::string>& recipient_id, std::int64_t card_version);

// Adds a recipient with a new UUID v4 id and version 1 from the team's
// fields of `fields` (its id, version and removed_at are ignored). A name is
// required. The recipient as stored.
[[nodiscard]] std::expected<db::sqlite::RecipientRow, ActionError> add_recipient(
    const db::sqlite::SqliteStore& store, const db::sqlite::RecipientRow& fields);

// Replaces the team's fields of the recipient edited.recipient_id when its
// stored version is edited.version, else a conflict carrying the recipient
// as stored now. A name is required. The recipient as stored after (its
// version raised by one).
[[nodiscard]] std::expected<db::sqlite::RecipientRow, ActionError> edit_recipient(
    const db::sqlite::SqliteStore& store, const db::sqlite::RecipientRow& edited);

}  // namespace harbrook::work
