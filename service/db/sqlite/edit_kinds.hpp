// The kinds of queued edits: the entity an edit is for and what it does,
// each with the text that pending_edits and mirror_ledger store for it,
// and the queue's one rule on retries (the dormant threshold).
//
// The stored texts are the file's format and never change; every place
// that writes or reads them converts here. Code that acts on a kind
// switches on the enum (no default), so a new kind fails to compile until
// every such place handles it. Constants and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harbrook::db::sqlite {

// An edit with this many failed attempts, or more, is dormant: it stays
// queued but no longer counts as pending and is no longer delivered. The
// store's queries bind it; the flusher's back-off counts up to it.
inline constexpr std::int64_t kDormantRetryCount = 15;

enum class EntityKind { card, product, unit, recipient };

enum class EditKind {
    save_card,       // the card's issue from its row
    save_note,       // the card's unsynced notes as comments on its issue
    save_product,    // the product's issue from its row
    save_unit,       // the unit's issue (one per serial) from its row
    save_recipient,  // the recipient's project item (a draft when new) from its row
};

// "card", "product", "unit", "recipient".
[[nodiscard]] constexpr std::string_view stored_text(EntityKind kind) {
    switch (kind) {
        case EntityKind::card:
            return "card";
        case EntityKind::product:
            return "product";
        case EntityKind::unit:
            return "unit";
        case EntityKind::recipient:
            return "recipient";
    }
    return {};
}

// "SaveCard", "SaveNote", "SaveProduct", "SaveUnit", "SaveRecipient".
[[nodiscard]] constexpr std::string_view stored_text(EditKind kind) {
    switch (kind) {
        case EditKind::save_card:
            return "SaveCard";
        case EditKind::save_note:
            return "SaveNote";
        case EditKind::save_product:
            return "SaveProduct";
        case EditKind::save_unit:
            return "SaveUnit";
        case EditKind::save_recipient:
            return "SaveRecipient";
    }
    return {};
}

// The entity every edit of `kind` is for.
[[nodiscard]] constexpr EntityKind entity_of(EditKind kind) {
    switch (kind) {
        case EditKind::save_card:
        case EditKind::save_note:
            return EntityKind::card;
        case EditKind::save_product:
            return EntityKind::product;
        case EditKind::save_unit:
            return EntityKind::unit;
        case EditKind::save_recipient:
            return EntityKind::recipient;
    }
    return EntityKind::card;
}

// The kind a stored text names; absent for any other text (a row written
// by a newer program, or by hand).
[[nodiscard]] constexpr std::optional<EntityKind> entity_kind_from(std::string_view text) {
    for (const EntityKind kind :
         {EntityKind::card, EntityKind::product, EntityKind::unit, EntityKind::recipient}) {
        if (stored_text(kind) == text)
            return kind;
    }
    return std::nullopt;
}
[[nodiscard]] constexpr std::optional<EditKind> edit_kind_from(std::string_view text) {
    for (const EditKind kind : {EditKind::save_card, EditKind::save_note, EditKind::save_product,
                                EditKind::save_unit, EditKind::save_recipient}) {
        if (stored_text(kind) == text)
            return kind;
    }
    return std::nullopt;
}

// Queues an edit of `kind` for `entity_id` on anything that takes the
// stored texts (the store, a batch, a dry run's stand-in), so that a caller
// names the kind once and cannot pair it with the wrong entity type.
template <class Queue>
[[nodiscard]] auto enqueue_edit(Queue& queue, EditKind kind, const std::string& entity_id,
                                const std::string& payload) {
    return queue.enqueue_pending_edit(std::string(stored_text(entity_of(kind))), entity_id,
                                      std::string(stored_text(kind)), payload);
}

}  // namespace harbrook::db::sqlite
