// The team's actions: input checks first, then one write_batch of row
// changes and queued edits.
#include "service/work/team_actions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "service/api/items/uuid.hpp"
#include "service/db/sqlite/edit_kinds.hpp"
#include "service/db/sqlite/store.hpp"
#include "service/text/utf8.hpp"
#include "service/utc/timestamp.hpp"

namespace harbrook::work {
namespace {

using db::sqlite::CardNoteRow;
using db::sqlite::EditKind;
using db::sqlite::RecipientRow;
using db::sqlite::Records;
using db::sqlite::SerialUnitRow;
using db::sqlite::StoreError;
using nlohmann::json;

// The edits the flusher delivers by reading the entity's current row; the
// payload carries nothing.
constexpr const char* kNoPayload = "{}";

// The result type of the actions. A StoreError handed to std::unexpected fits it too, through
// ActionError's implicit constructor, and arrives as kind store.
template <class T>
using Acted = std::expected<T, ActionError>;

ActionError refused(ActionErrorKind kind, std::string message) {
    return ActionError(kind, std::move(message));
}

// The one check of every text a person enters: present, within `max_bytes`,
// UTF-8, and for a single-line field free of control characters.
std::optional<ActionError> check_text(std::string_view label, std::string_view text,
                                      std::size_t max_bytes, bool single_line = true) {
    // Covers the empty text as well, since the search then finds nothing. The order of the tests
    // decides the message: a blank text that is also too long is called empty.
    const auto blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (blank)
        return refused(ActionErrorKind::invalid, fmt::format("{} is empty", label));
    if (text.size() > max_bytes) {
        return refused(ActionErrorKind::invalid,
                       fmt::format("{} is longer than {} bytes", label, max_bytes));
    }
    if (!text::is_valid_utf8(text))
        return refused(ActionErrorKind::invalid, fmt::format("{} is not valid UTF-8", label));
    const bool control = std::ranges::any_of(text, [&](char c) {
        // Where char is signed, a byte such as 0xC3 from an accented letter would be -61 and count
        // as below 0x20; the cast prevents that. With `single_line` false, newline, tab and CR
        // pass, while other bytes below 0x20, and 0x7F, are still refused.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && !(!single_line && (c == '\n' || c == '\t' || c == '\r'))) ||
               byte == 0x7F;
    });
    if (control) {
        return refused(ActionErrorKind::invalid,
                       fmt::format("{} holds a control character", label));
    }
    return std::nullopt;
}

// The same for a field that may be left out.
std::optional<ActionError> check_optional(std::string_view label,
                                          const std::optional<std::string>& text) {
    // Left out and blank are different: no value passes, but a present "" reaches check_text and
    // is refused as empty.
    return text ? check_text(label, *text, kMaxNameBytes) : std::nullopt;
}

std::optional<ActionError> check_recipient_fields(const RecipientRow& fields) {
    // All five checks run while the list is built; the loop then returns the first failure in this
    // order. A missing name is checked as "" and so refused, which makes the name the one required
    // field.
    for (auto checked : {check_text("the name", fields.name.value_or(""), kMaxNameBytes),
                         check_optional("the Discord username", fields.discord_username),
                         check_optional("the Discord user id", fields.discord_user_id),
                         check_optional("the Shopify customer id", fields.shopify_customer_id),
                         check_optional("the purpose", fields.purpose)}) {
        if (checked)
            return checked;
    }
    return std::nullopt;
}

// Queues the edits of `kind` for each id, stopping at the first failure.
Acted<void> queue(Records& records, EditKind kind, std::initializer_list<std::string> ids) {
    // Works on the caller's Records, so the edits are queued in the same batch as the row changes
    // they stand for. The caller must pass a failure on, not go on without the edit.
    for (const auto& id : ids) {
        if (auto queued = db::sqlite::enqueue_edit(records, kind, id, kNoPayload); !queued)
            return std::unexpected(queued.error());
    }
    return {};
}

// How a message names a card: its order name when it has one.
std::string card_label(Records& records, const std::string& card_id) {
    // Serves only to word a message, so a failed read is no error here: it falls back to the
    // quoted id. A card with order name #1001 gives "order #1001", one without gives card "C-1".
    const auto stamp = records.read_card_stamp(card_id);
    if (stamp && *stamp && (*stamp)->shopify_order_name)
        return fmt::format("order {}", *(*stamp)->shopify_order_name);
    return fmt::format("card {:?}", card_id);
}

// The one unit `pick` names.
Acted<SerialUnitRow> find_unit(Records& records, const UnitPick& pick) {
    // A serial may be stored under several products, so this can return more than one unit. With a
    // product the match is exact; without one the serial must belong to a single unit, since
    // taking the first could change a unit the user did not mean.
    auto units = records.read_units_by_serial(pick.serial_id);
    if (!units)
        return std::unexpected(units.error());
    if (pick.product_id) {
        const auto found = std::ranges::find(*units, *pick.product_id, &SerialUnitRow::product_id);
        if (found == units->end()) {
            return std::unexpected(refused(
                ActionErrorKind::not_found,
                fmt::format("no unit {:?} of product {:?}", pick.serial_id, *pick.product_id)));
        }
        return *found;
    }
    if (units->empty()) {
        return std::unexpected(
            refused(ActionErrorKind::not_found, fmt::format("no unit {:?}", pick.serial_id)));
    }
    if (units->size() > 1) {
        std::vector<std::string> products;
        for (const auto& unit : *units)
            products.push_back(fmt::format("{:?}", unit.product_id));
        return std::unexpected(refused(
            ActionErrorKind::invalid,
            fmt::format("serial {:?} is stored under several products ({}): name the product",
                        pick.serial_id, fmt::join(products, ", "))));
    }
    return units->front();
}

// The card's refs as a JSON array of objects.
Acted<json> card_refs(const std::string& card_id, const std::string& stored) {
    // With exceptions off, broken text parses to a discarded value, which is not an array and gets
    // the same refusal. Requiring objects matters to names() and assign_unit: they call value() on
    // each ref, which throws on anything else. An empty array passes.
    auto refs = json::parse(stored, nullptr, /*allow_exceptions=*/false);
    if (!refs.is_array() || !std::ranges::all_of(refs, &json::is_object)) {
        return std::unexpected(
            refused(ActionErrorKind::store,
                    fmt::format("card {:?} has product refs that are not a JSON array of "
                                "objects; nothing was changed",
                                card_id)));
    }
    return refs;
}

// A missing key reads as null, which never equals a string, so a ref without a serial names no
// unit. Both ids are compared because two products may share a serial.
bool names(const json& ref, const SerialUnitRow& unit) {
    return ref.value("product_id", json()) == unit.product_id &&
           ref.value("serial_id", json()) == unit.serial_id;
}

// Rewrites the card's refs by `change`, when it changed them.
template <class Change>
Acted<void> change_refs(Records& records, const std::string& card_id, Change&& change) {
    auto stamp = records.read_card_stamp(card_id);
    if (!stamp)
        return std::unexpected(stamp.error());
    if (!*stamp)  // the holder is gone; the unit's row still changes
        return {};
    auto refs = card_refs(card_id, (*stamp)->product_refs_json);
    if (!refs)
        return std::unexpected(refs.error());
    // `change` edits the parsed refs in place and reports whether it did; if it returns false, its
    // edits are not stored.
    if (!change(*refs))
        return {};
    if (auto set = records.set_card_refs(card_id, refs->dump()); !set)
        return std::unexpected(set.error());
    return {};
}

// Puts a held unit back on the shelf in `state`, clearing its serial from
// the holder's refs, and queues both edits.
Acted<SerialUnitRow> release(Records& records, SerialUnitRow unit, UnitState state) {
    // Kept before the reset below, which clears the only record in `unit` of the card whose refs
    // must be cleaned.
    const auto holder = unit.assigned_card_id;
    unit.state = std::string(stored_text(state));
    unit.assigned_card_id.reset();
    unit.assigned_at.reset();
    if (auto set = records.set_unit_holding(unit.serial_id, unit.product_id, unit.state,
                                            std::nullopt, std::nullopt);
        !set) {
        return std::unexpected(set.error());
    }
    if (holder) {
        auto changed = change_refs(records, *holder, [&](json& refs) {
            bool any = false;
            // Every ref that names the unit is emptied, not just the first. The ref stays, so the
            // card keeps its place for the product and assign_unit can fill it again:
            // {"product_id": "P1", "serial_id": "S1"} becomes {"product_id": "P1", "serial_id":
            // null}.
            for (auto& ref : refs) {
                if (names(ref, unit)) {
                    ref["serial_id"] = nullptr;
                    any = true;
                }
            }
            return any;
        });
        if (!changed)
            return std::unexpected(changed.error());
        // Queued whether or not a ref changed; change_refs reports only failure or success, not
        // which of the two happened.
        if (auto queued = queue(records, EditKind::save_card, {*holder}); !queued)
            return std::unexpected(queued.error());
    }
    if (auto queued = queue(records, EditKind::save_unit, {unit.serial_id}); !queued)
        return std::unexpected(queued.error());
    return unit;
}

}  // namespace

// Changes both sides of the holding in one batch, the card's refs and the unit's row, and queues
// an edit for each. The unit, the card, the unit's state and the form of the refs are all checked
// before the first write, so a refusal comes with nothing changed.
Acted<SerialUnitRow> assign_unit(const db::sqlite::SqliteStore& store, const UnitPick& pick,
                                 const std::string& card_id, Clock::time_point now) {
    return store.write_batch([&](Records& records) -> Acted<SerialUnitRow> {
        auto unit = find_unit(records, pick);
        if (!unit)
            return unit;
        auto stamp = records.read_card_stamp(card_id);
        // Two separate questions: `stamp` tells whether the read worked, `*stamp` whether the card
        // exists. The same pair of tests follows the other reads of a single row in this file.
        if (!stamp)
            return std::unexpected(stamp.error());
        if (!*stamp) {
            return std::unexpected(
                refused(ActionErrorKind::not_found, fmt::format("no card {:?}", card_id)));
        }
        // Available is the only state to assign from, so giving a unit again to the card that
        // already holds it is a conflict too. A unit can be in another state without a card; the
        // message then ends after the state.
        if (unit->state != stored_text(UnitState::available)) {
            const auto holder =
                unit->assigned_card_id
                    ? fmt::format(", held by {}", card_label(records, *unit->assigned_card_id))
                    : std::string();
            return std::unexpected(
                refused(ActionErrorKind::conflict,
                        fmt::format("unit {:?} is {}{}", unit->serial_id, unit->state, holder)));
        }
        auto refs = card_refs(card_id, (*stamp)->product_refs_json);
        if (!refs)
            return std::unexpected(refs.error());
        // If the refs already name this unit they are left alone, so it is not listed twice; the
        // unit's row and both edits still follow.
        if (std::ranges::none_of(*refs, [&](const json& ref) { return names(ref, *unit); })) {
            // Fills the first ref of the same product that has no serial, and adds a new ref only
            // when there is none. With two open refs for P1, assigning S1 fills the first and
            // leaves the second for the next unit. A missing serial_id counts as open.
            const auto open = std::ranges::find_if(*refs, [&](const json& ref) {
                return ref.value("product_id", json()) == unit->product_id &&
                       ref.value("serial_id", json()).is_null();
            });
            if (open != refs->end())
                (*open)["serial_id"] = unit->serial_id;
            else
                refs->push_back({{"product_id", unit->product_id}, {"serial_id", unit->serial_id}});
            if (auto set = records.set_card_refs(card_id, refs->dump()); !set)
                return std::unexpected(set.error());
        }
        // State and card have to change together: this function goes by the state to see whether a
        // unit is free, while unassign_unit goes by the card.
        unit->state = std::string(stored_text(UnitState::assigned));
        unit->assigned_card_id = card_id;
        unit->assigned_at = utc::format_utc_time(now);
        if (auto set = records.set_unit_holding(unit->serial_id, unit->product_id, unit->state,
                                                unit->assigned_card_id, unit->assigned_at);
            !set) {
            return std::unexpected(set.error());
        }
        if (auto queued = queue(records, EditKind::save_card, {card_id}); !queued)
            return std::unexpected(queued.error());
        if (auto queued = queue(records, EditKind::save_unit, {unit->serial_id}); !queued)
            return std::unexpected(queued.error());
        return unit;
    });
}

Acted<SerialUnitRow> unassign_unit(const db::sqlite::SqliteStore& store, const UnitPick& pick) {
    return store.write_batch([&](Records& records) -> Acted<SerialUnitRow> {
        auto unit = find_unit(records, pick);
        if (!unit)
            return unit;
        // Goes by the holder, not the state. A unit that set_unit_state moved to another state
        // while its card kept it can still be unassigned, and it becomes available whatever its
        // state was.
        if (!unit->assigned_card_id) {
            return std::unexpected(refused(
                ActionErrorKind::conflict,
                fmt::format("unit {:?} is {}, held by no card", unit->serial_id, unit->state)));
        }
        return release(records, std::move(*unit), UnitState::available);
    });
}

Acted<SerialUnitRow> set_unit_state(const db::sqlite::SqliteStore& store, const UnitPick& pick,
                                    UnitState state) {
    // Refused before the batch opens, because this function is given no card to record as the
    // holder. In this file only assign_unit sets that state.
    if (state == UnitState::assigned) {
        return std::unexpected(refused(
            ActionErrorKind::invalid,
            "a unit becomes Assigned only by assigning it to a card (units assign SERIAL CARD)"));
    }
    return store.write_batch([&](Records& records) -> Acted<SerialUnitRow> {
        auto unit = find_unit(records, pick);
        if (!unit)
            return unit;
        // An available unit must have no holder, so a held one goes through release, which also
        // clears the card's refs and queues the card's edit. An unheld unit has no card to change
        // and takes the plain path below.
        if (state == UnitState::available && unit->assigned_card_id)
            return release(records, std::move(*unit), state);
        // The card and the time are written back unchanged: in any state other than available a
        // held unit stays with its card, whose refs still name it. That is why only the unit's
        // edit is queued.
        unit->state = std::string(stored_text(state));
        if (auto set = records.set_unit_holding(unit->serial_id, unit->product_id, unit->state,
                                                unit->assigned_card_id, unit->assigned_at);
            !set) {
            return std::unexpected(set.error());
        }
        if (auto queued = queue(records, EditKind::save_unit, {unit->serial_id}); !queued)
            return std::unexpected(queued.error());
        return unit;
    });
}

Acted<std::vector<SerialUnitRow>> add_units(const db::sqlite::SqliteStore& store,
                                            const std::string& product_id,
                                            std::span<const std::string> serials) {
    if (serials.empty())
        return std::unexpected(refused(ActionErrorKind::invalid, "no serial was given"));
    if (serials.size() > kMaxUnitsPerAdd) {
        return std::unexpected(
            refused(ActionErrorKind::invalid,
                    fmt::format("{} serials were given; at most {} are added at once",
                                serials.size(), kMaxUnitsPerAdd)));
    }
    // The views point into `serials`, which outlives this call, so no text is copied. Serials are
    // compared byte by byte: "a1" and "A1" are two.
    std::set<std::string_view> seen;
    std::vector<std::string> repeated;
    for (const auto& serial : serials) {
        // A malformed serial ends the check at once, while repeats are gathered so that one
        // message names them all: S1, S2, S1 reports "S1", and a third S1 would list it again.
        if (auto bad = check_text(fmt::format("serial {:?}", serial), serial, kMaxSerialBytes))
            return std::unexpected(std::move(*bad));
        if (!seen.insert(serial).second)
            repeated.push_back(fmt::format("{:?}", serial));
    }
    if (!repeated.empty()) {
        return std::unexpected(
            refused(ActionErrorKind::invalid,
                    fmt::format("serials given more than once: {}", fmt::join(repeated, ", "))));
    }
    return store.write_batch([&](Records& records) -> Acted<std::vector<SerialUnitRow>> {
        auto product = records.read_product_by_id(product_id);
        if (!product)
            return std::unexpected(product.error());
        if (!*product) {
            return std::unexpected(
                refused(ActionErrorKind::not_found, fmt::format("no product {:?}", product_id)));
        }
        // The whole list is compared with the store before the first insert, so a taken serial
        // leaves no part of the list added and the message can name all of them. Only this
        // product's units count; the same serial under another product is no conflict.
        std::vector<std::string> taken;
        for (const auto& serial : serials) {
            auto stored = records.read_units_by_serial(serial);
            if (!stored)
                return std::unexpected(stored.error());
            if (std::ranges::find(*stored, product_id, &SerialUnitRow::product_id) !=
                stored->end()) {
                taken.push_back(fmt::format("{:?}", serial));
            }
        }
        if (!taken.empty()) {
            return std::unexpected(
                refused(ActionErrorKind::conflict,
                        fmt::format("product {:?} already has units {}; none was added", product_id,
                                    fmt::join(taken, ", "))));
        }
        std::vector<SerialUnitRow> added;
        added.reserve(serials.size());
        for (const auto& serial : serials) {
            // Filled by position, so the values must follow the order of SerialUnitRow's members.
            // A new unit starts out available and without a card.
            SerialUnitRow unit{
                serial,       product_id,   std::string(stored_text(UnitState::available)),
                std::nullopt, std::nullopt, std::nullopt};
            if (auto inserted = records.insert_unit(unit); !inserted)
                return std::unexpected(inserted.error());
            if (auto queued = queue(records, EditKind::save_unit, {serial}); !queued)
                return std::unexpected(queued.error());
            // Moved only once the insert is done with it; the rows are returned in the order the
            // serials were given.
            added.push_back(std::move(unit));
        }
        return added;
    });
}

Acted<CardNoteRow> add_note(const db::sqlite::SqliteStore& store, const std::string& card_id,
                            const std::string& content, const std::string& author,
                            Clock::time_point now) {
    // The note may run over several lines, the author may not. Both are checked before the batch
    // opens, so malformed text never reaches the store.
    if (auto bad = check_text("the note", content, kMaxNoteBytes, /*single_line=*/false))
        return std::unexpected(std::move(*bad));
    if (auto bad = check_text("the author", author, kMaxNameBytes))
        return std::unexpected(std::move(*bad));
    return store.write_batch([&](Records& records) -> Acted<CardNoteRow> {
        auto stamp = records.read_card_stamp(card_id);
        if (!stamp)
            return std::unexpected(stamp.error());
        if (!*stamp) {
            return std::unexpected(
                refused(ActionErrorKind::not_found, fmt::format("no card {:?}", card_id)));
        }
        // The time is formatted once, so the date returned is the one that was stored.
        CardNoteRow note{utc::format_utc_time(now), content, author};
        if (auto appended = records.append_note(card_id, note.note_date, content, author);
            !appended) {
            return std::unexpected(appended.error());
        }
        // The queued id is the card's; the edit does not say which of its notes is new.
        if (auto queued = queue(records, EditKind::save_note, {card_id}); !queued)
            return std::unexpected(queued.error());
        return note;
    });
}

// `card_version` is the version the caller last saw. The link is written only if the card is still
// at it, so two people changing the same order cannot overwrite each other unnoticed. Without a
// recipient id the lookup is skipped and the empty value is passed on.
Acted<std::int64_t> link_recipient(const db::sqlite::SqliteStore& store, const std::string& card_id,
                                   const std::optional<std::string>& recipient_id,
                                   std::int64_t card_version) {
    return store.write_batch([&](Records& records) -> Acted<std::int64_t> {
        auto stamp = records.read_card_stamp(card_id);
        if (!stamp)
            return std::unexpected(stamp.error());
        if (!*stamp) {
            return std::unexpected(
                refused(ActionErrorKind::not_found, fmt::format("no card {:?}", card_id)));
        }
        if (recipient_id) {
            auto recipient = records.read_recipient(*recipient_id);
            if (!recipient)
                return std::unexpected(recipient.error());
            // A removed recipient still has a row, so finding one is not enough; it is refused in
            // the same words as an unknown id.
            if (!*recipient || (*recipient)->removed_at) {
                return std::unexpected(refused(ActionErrorKind::not_found,
                                               fmt::format("no recipient {:?}", *recipient_id)));
            }
        }
        auto linked = records.set_card_recipient(card_id, recipient_id, card_version);
        if (!linked)
            return std::unexpected(linked.error());
        // The read worked and the card exists, so false is taken as a version mismatch. A page
        // opened at version 3 after the card moved on to 4 is told "it is at version 4, not 3".
        if (!*linked) {
            ActionError conflict(
                ActionErrorKind::conflict,
                fmt::format("{} changed meanwhile: it is at version {}, not {}",
                            card_label(records, card_id), (*stamp)->version, card_version));
            // Marks the conflict as one about a card: Site::write tests this field to decide
            // whether to send the current card along.
            conflict.current_card_version = (*stamp)->version;
            return std::unexpected(std::move(conflict));
        }
        if (auto queued = queue(records, EditKind::save_card, {card_id}); !queued)
            return std::unexpected(queued.error());
        // Read again so that the caller gets the version its next edit has to name. If no row
        // comes back, the fallback counts one up from the version given, 3 to 4.
        auto after = records.read_card_stamp(card_id);
        if (!after)
            return std::unexpected(after.error());
        return *after ? (*after)->version : card_version + 1;
    });
}

Acted<RecipientRow> add_recipient(const db::sqlite::SqliteStore& store,
                                  const RecipientRow& fields) {
    if (auto bad = check_recipient_fields(fields))
        return std::unexpected(std::move(*bad));
    // Made before the batch opens, so a failing random source is reported without the store being
    // touched.
    const auto id = api::items::new_uuid_v4();
    if (!id) {
        return std::unexpected(refused(ActionErrorKind::store,
                                       "the system's random source failed; nothing was added"));
    }
    return store.write_batch([&](Records& records) -> Acted<RecipientRow> {
        RecipientRow row = fields;
        // Replaces whatever id `fields` carried; the web route sends an empty one.
        row.recipient_id = *id;
        if (auto inserted = records.insert_recipient(row); !inserted)
            return std::unexpected(inserted.error());
        // The project gets a draft item for the new recipient (flush --project).
        if (auto queued = queue(records, EditKind::save_recipient, {*id}); !queued)
            return std::unexpected(queued.error());
        // The row is read back and not returned from `row`, so the caller gets what the store
        // holds, including the version to send with a later edit. Finding no row straight after
        // the insert is reported as a store failure.
        auto stored = records.read_recipient(*id);
        if (!stored)
            return std::unexpected(stored.error());
        if (!*stored)
            return std::unexpected(StoreError::no_row());
        return **stored;
    });
}

Acted<RecipientRow> edit_recipient(const db::sqlite::SqliteStore& store,
                                   const RecipientRow& edited) {
    if (auto bad = check_recipient_fields(edited))
        return std::unexpected(std::move(*bad));
    return store.write_batch([&](Records& records) -> Acted<RecipientRow> {
        // Besides a store failure there are three outcomes: no row for an unknown id, a row with
        // `applied` false when the version differs, and a row with `applied` true. In the last
        // two, `current` is the recipient as stored.
        auto updated = records.update_recipient(edited);
        if (!updated)
            return std::unexpected(updated.error());
        if (!*updated) {
            return std::unexpected(refused(ActionErrorKind::not_found,
                                           fmt::format("no recipient {:?}", edited.recipient_id)));
        }
        if (!(*updated)->applied) {
            ActionError conflict(
                ActionErrorKind::conflict,
                fmt::format("recipient {:?} changed meanwhile: it is at version {}, not {}",
                            edited.recipient_id, (*updated)->current.version, edited.version));
            // Site::write sends this back with its 409, so the page can show the stored values;
            // without it the answer would hold only the message.
            conflict.current_recipient = (*updated)->current;
            return std::unexpected(std::move(conflict));
        }
        // Comes after the conflict test, so an edit that was not applied queues nothing.
        if (auto queued = queue(records, EditKind::save_recipient, {edited.recipient_id}); !queued)
            return std::unexpected(queued.error());
        return (*updated)->current;
    });
}

}  // namespace harbrook::work
