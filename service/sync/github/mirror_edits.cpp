// What each kind of edit publishes: a card's, product's or unit's issue
// from its current row, a card's notes as comments. The ledger's protocol
// they publish through is in issue_mirror.cpp.
#include <fmt/format.h>

#include <algorithm>

#include "service/sync/github/issue_mirror.hpp"
#include "service/sync/github/render.hpp"

namespace harbrook::sync::github {

using db::sqlite::EditKind;
using db::sqlite::EntityKind;

// The pair of kinds is checked before any store read or request, so a mismatched row ends as
// Failed with nothing touched. Each save method answers with a Step whose error side already is
// the Outcome to hand back, which is why both branches at the end simply return what they hold.
Outcome IssueMirror::deliver(const db::sqlite::PendingEditRow& edit) {
    const auto entity = db::sqlite::entity_kind_from(edit.entity_type);
    if (!entity)
        return Failed{fmt::format("unknown entity type {:?}", edit.entity_type)};
    const auto kind = db::sqlite::edit_kind_from(edit.edit_type);
    // The order of the two tests matters: `*kind` may only be read once it is known to be set. The
    // second test catches two known kinds that do not belong together, such as a card entity with
    // save_unit.
    if (!kind || db::sqlite::entity_of(*kind) != *entity) {
        return Failed{fmt::format("unknown edit type {:?} for entity type {:?}", edit.edit_type,
                                  edit.entity_type)};
    }
    Step<Delivered> result = [&] {
        switch (*kind) {
            case EditKind::save_card:
                return save_card(edit.entity_id);
            case EditKind::save_note:
                return save_notes(edit.entity_id);
            case EditKind::save_product:
                return save_product(edit.entity_id);
            case EditKind::save_unit:
                return save_unit(edit.entity_id);
            case EditKind::save_recipient:  // the flusher hands these to the RecipientMirror
                return Step<Delivered>(std::unexpected(
                    Failed{"a recipient's edit is written to the project, not to an issue"}));
        }
        // Reached only when the value matches no case above. With no default label, compilers that
        // check switches over enums can point here when a new EditKind is added.
        return Step<Delivered>(
            std::unexpected(Failed{fmt::format("unknown edit type {:?}", edit.edit_type)}));
    }();
    if (!result)
        return std::move(result.error());
    return std::move(*result);
}

// Unwraps two layers: the Step's error is a store failure and passes through as it is, while an
// empty row means there is no such card and becomes Failed. Callers therefore get either a row or
// an outcome to return.
Step<db::sqlite::CardRow> IssueMirror::find_card(const std::string& card_id) const {
    auto card = from_store(store_.call(&db::sqlite::Records::load_card, card_id));
    if (!card)
        return std::unexpected(std::move(card.error()));
    if (!*card)
        return std::unexpected(Failed{fmt::format("card {:?} does not exist", card_id)});
    return std::move(**card);
}

Step<IssueContent> IssueMirror::card_content(const db::sqlite::CardRow& card) const {
    auto units = from_store(store_.read_units_by_card(card.card_id));
    if (!units)
        return std::unexpected(std::move(units.error()));
    // Sorting by serial_id makes the order given to render_card independent of the order in which
    // the store returned the rows.
    std::ranges::sort(*units, {}, &db::sqlite::SerialUnitRow::serial_id);
    return render_card(card, *units);
}

// The ledger holds the issue once ensure_issue is done; the run's commit of
// the outcome only deletes the edit.
Step<Delivered> IssueMirror::save_card(const std::string& card_id) {
    auto card = find_card(card_id);
    if (!card)
        return std::unexpected(std::move(card.error()));
    auto content = card_content(*card);
    if (!content)
        return std::unexpected(std::move(content.error()));
    auto number = ensure_issue(EntityKind::card, card_id, card->github_issue_number, *content);
    if (!number)
        return std::unexpected(std::move(number.error()));
    return Delivered{};
}

Step<Delivered> IssueMirror::save_notes(const std::string& card_id) {
    auto card = find_card(card_id);
    if (!card)
        return std::unexpected(std::move(card.error()));
    // The edit names a card, not a note, so one delivery takes all the notes still unsynced at
    // this moment. A later edit of the same card can then find none left.
    auto notes = from_store(store_.call(&db::sqlite::Records::read_unsynced_notes, card->card_id));
    if (!notes)
        return std::unexpected(std::move(notes.error()));
    // Nothing left to post counts as delivered. Returning here also means that no issue is created
    // for the card merely because a note edit was queued.
    if (notes->empty())
        return Delivered{};
    return post_notes(*card, *notes);
}

// The units are read once and used twice: first to count the parent problems already in the
// ledger, which go into the body, then to link each unit once the product's issue exists. The
// links must come last because they need that issue.
Step<Delivered> IssueMirror::save_product(const std::string& product_id) {
    auto product = from_store(store_.read_product_by_id(product_id));
    if (!product)
        return std::unexpected(std::move(product.error()));
    if (!*product)
        return std::unexpected(Failed{fmt::format("product {:?} does not exist", product_id)});
    auto units = from_store(store_.read_units_by_product(product_id));
    if (!units)
        return std::unexpected(std::move(units.error()));
    // The body says how many units GitHub would not take under it;
    // link_unit queues this save again whenever that changes.
    UnattachedUnits unattached;
    const std::string unit_type(db::sqlite::stored_text(EntityKind::unit));
    for (const db::sqlite::SerialUnitRow& unit : *units) {
        auto entry =
            from_store(store_.call(&db::sqlite::Records::read_mirror, unit_type, unit.serial_id));
        if (!entry)
            return std::unexpected(std::move(entry.error()));
        if (*entry && (*entry)->parent_problem) {
            // The post-increment is zero only for the first unit with a problem, so the body gives
            // that unit's reason along with the full count. Three such units with different
            // reasons give a count of 3 and the first one's text.
            if (unattached.count++ == 0)
                unattached.reason = *(*entry)->parent_problem;
        }
    }
    auto number = ensure_issue(EntityKind::product, product_id, (*product)->github_issue_number,
                               render_product(**product, unattached));
    if (!number)
        return std::unexpected(std::move(number.error()));
    // Units delivered before their product's issue existed hang under it now.
    for (const db::sqlite::SerialUnitRow& unit : *units) {
        // The first link error ends the delivery with the product's issue already in place, and
        // the units after it are not tried in this pass.
        if (auto linked = link_unit(unit.serial_id, unit.product_id); !linked)
            return std::unexpected(std::move(linked.error()));
    }
    return Delivered{};
}

Step<Delivered> IssueMirror::save_unit(const std::string& serial_id) {
    auto unit = from_store(store_.read_unit_by_id(serial_id));
    if (!unit)
        return std::unexpected(std::move(unit.error()));
    if (!*unit)
        return std::unexpected(Failed{fmt::format("unit {:?} does not exist", serial_id)});
    std::optional<std::int64_t> card_issue;
    // A unit with no assigned card is rendered with an empty card issue; only an assigned one
    // costs the extra store read.
    if ((*unit)->assigned_card_id) {
        auto number = from_store(store_.read_card_issue_number(*(*unit)->assigned_card_id));
        if (!number)
            return std::unexpected(std::move(number.error()));
        card_issue = *number;
    }
    // The issue has to be ensured before link_unit, which hangs it under the product's. If the
    // product has no issue yet, the link is left to the loop at the end of save_product.
    auto number = ensure_issue(EntityKind::unit, serial_id, (*unit)->github_issue_number,
                               render_unit(**unit, card_issue));
    if (!number)
        return std::unexpected(std::move(number.error()));
    if (auto linked = link_unit((*unit)->serial_id, (*unit)->product_id); !linked)
        return std::unexpected(std::move(linked.error()));
    return Delivered{};
}

}  // namespace harbrook::sync::github
