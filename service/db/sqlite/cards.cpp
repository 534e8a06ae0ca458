// Card records: the card row, its product names and its notes.
#include <algorithm>

#include "service/db/sqlite/record_operations.hpp"
#include "service/db/sqlite/statement_result.hpp"
#include "service/db/sqlite/store.hpp"

namespace harbrook::db::sqlite {
namespace {

constexpr std::string_view kUpsertCard =
    "INSERT INTO cards (card_id, recipient_id, shopify_order_id, shopify_order_name, "
    "shopify_customer_id, recipient_name, email, shipment_status, shipment_status_date, "
    "partial_data, is_unassigned, unassigned_customer_name, last_updated_at, product_refs_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
    "ON CONFLICT(card_id) DO UPDATE SET "
    "recipient_id = excluded.recipient_id, shopify_order_id = excluded.shopify_order_id, "
    "shopify_order_name = excluded.shopify_order_name, "
    "shopify_customer_id = excluded.shopify_customer_id, "
    "recipient_name = excluded.recipient_name, email = excluded.email, "
    "shipment_status = excluded.shipment_status, "
    "shipment_status_date = excluded.shipment_status_date, "
    "partial_data = excluded.partial_data, is_unassigned = excluded.is_unassigned, "
    "unassigned_customer_name = excluded.unassigned_customer_name, "
    "last_updated_at = excluded.last_updated_at, product_refs_json = excluded.product_refs_json";
constexpr std::string_view kDeleteNames = "DELETE FROM card_product_names WHERE card_id = ?1";
constexpr std::string_view kInsertName =
    "INSERT INTO card_product_names (card_id, position, name) VALUES (?1, ?2, ?3)";
constexpr std::string_view kSelectCardNotes =
    "SELECT note_date, content FROM notes WHERE card_id = ?1";
constexpr std::string_view kDeleteNote =
    "DELETE FROM notes WHERE card_id = ?1 AND note_date = ?2 AND content = ?3";
constexpr std::string_view kInsertNote =
    "INSERT INTO notes (card_id, note_date, content) VALUES (?1, ?2, ?3)";

constexpr std::string_view kSelectCards =
    "SELECT card_id, recipient_id, shopify_order_id, shopify_order_name, shopify_customer_id, "
    "recipient_name, email, shipment_status, shipment_status_date, partial_data, is_unassigned, "
    "unassigned_customer_name, last_updated_at, product_refs_json, github_issue_number "
    "FROM cards ORDER BY card_id";
constexpr std::string_view kSelectOneCard =
    "SELECT card_id, recipient_id, shopify_order_id, shopify_order_name, shopify_customer_id, "
    "recipient_name, email, shipment_status, shipment_status_date, partial_data, is_unassigned, "
    "unassigned_customer_name, last_updated_at, product_refs_json, github_issue_number "
    "FROM cards WHERE card_id = ?1";
constexpr std::string_view kSelectCardNames =
    "SELECT card_id, name FROM card_product_names WHERE card_id = ?1 ORDER BY position";
constexpr std::string_view kSelectCardNotesNewestFirst =
    "SELECT card_id, note_date, content, author FROM notes WHERE card_id = ?1 ORDER BY id DESC";
constexpr std::string_view kSelectAllNames =
    "SELECT card_id, name FROM card_product_names ORDER BY card_id, position";
constexpr std::string_view kSelectAllNotes =
    "SELECT card_id, note_date, content, author FROM notes ORDER BY card_id, id DESC";

constexpr std::string_view kSetIssueNumber =
    "UPDATE cards SET github_issue_number = ?1 WHERE card_id = ?2";
constexpr std::string_view kSelectIssueNumber =
    "SELECT github_issue_number FROM cards WHERE card_id = ?1";

struct NoteKey {
    std::string note_date;
    std::string content;
    friend bool operator==(const NoteKey&, const NoteKey&) = default;
};

bool same_note(const CardNoteRow& note, const NoteKey& key) {
    return note.note_date == key.note_date && note.content == key.content;
}

std::expected<void, StoreError> write_card(Connection& connection, const CardRow& card) {
    if (auto written = discard_count(connection.execute(
            kUpsertCard, card.card_id, card.recipient_id, card.shopify_order_id,
            card.shopify_order_name, card.shopify_customer_id, card.recipient_name, card.email,
            card.shipment_status, card.shipment_status_date, card.partial_data, card.is_unassigned,
            card.unassigned_customer_name, card.last_updated_at, card.product_refs_json));
        !written) {
        return written;
    }

    // Product names are rewritten whole, in list order.
    if (auto deleted = discard_count(connection.execute(kDeleteNames, card.card_id)); !deleted) {
        return deleted;
    }
    for (std::size_t i = 0; i < card.product_names.size(); ++i) {
        if (auto inserted = discard_count(connection.execute(
                kInsertName, card.card_id, static_cast<std::int64_t>(i), card.product_names[i]));
            !inserted) {
            return inserted;
        }
    }

    // Notes change only where they differ, so a kept note keeps its row.
    auto stored = connection.query_all(
        kSelectCardNotes,
        [](const Row& row) {
            ColumnReader read(row);
            return read.finish(NoteKey{read.text(0), read.text(1)});
        },
        card.card_id);
    if (!stored)
        return std::unexpected(std::move(stored.error()));

    for (const NoteKey& key : *stored) {
        if (std::ranges::any_of(card.notes,
                                [&](const auto& note) { return same_note(note, key); })) {
            continue;
        }
        if (auto deleted = discard_count(
                connection.execute(kDeleteNote, card.card_id, key.note_date, key.content));
            !deleted) {
            return deleted;
        }
    }
    for (const CardNoteRow& note : card.notes) {
        if (std::ranges::any_of(*stored, [&](const auto& key) { return same_note(note, key); })) {
            continue;
        }
        if (auto inserted = discard_count(
                connection.execute(kInsertNote, card.card_id, note.note_date, note.content));
            !inserted) {
            return inserted;
        }
    }
    return {};
}

std::expected<CardRow, StoreError> map_card(const Row& row) {
    ColumnReader read(row);
    CardRow card;
    card.card_id = read.text(0);
    card.recipient_id = read.optional_text(1);
    card.shopify_order_id = read.optional_text(2);
    card.shopify_order_name = read.optional_text(3);
    card.shopify_customer_id = read.optional_text(4);
    card.recipient_name = read.optional_text(5);
    card.email = read.optional_text(6);
    card.shipment_status = read.optional_text(7);
    card.shipment_status_date = read.optional_text(8);
    card.partial_data = read.flag(9);
    card.is_unassigned = read.flag(10);
    card.unassigned_customer_name = read.optional_text(11);
    card.last_updated_at = read.optional_int64(12);
    card.product_refs_json = read.optional_text(13).value_or("[]");
    card.github_issue_number = read.optional_int64(14);
    return read.finish(std::move(card));
}

struct CardName {
    std::string card_id;
    std::string name;
};

struct CardNote {
    std::string card_id;
    CardNoteRow note;
};

// Every card, or only the card `only` names (through the by-key indexes).
std::expected<std::vector<CardRow>, StoreError> read_cards(Connection& connection,
                                                           const std::string* only = nullptr) {
    const auto map_name = [](const Row& row) {
        ColumnReader read(row);
        return read.finish(CardName{read.text(0), read.text(1)});
    };
    const auto map_note = [](const Row& row) {
        ColumnReader read(row);
        return read.finish(
            CardNote{read.text(0), CardNoteRow{read.text(1), read.text(2), read.optional_text(3)}});
    };
    auto cards = only ? connection.query_all(kSelectOneCard, map_card, *only)
                      : connection.query_all(kSelectCards, map_card);
    if (!cards)
        return std::unexpected(std::move(cards.error()));
    auto names = only ? connection.query_all(kSelectCardNames, map_name, *only)
                      : connection.query_all(kSelectAllNames, map_name);
    if (!names)
        return std::unexpected(std::move(names.error()));
    auto notes = only ? connection.query_all(kSelectCardNotesNewestFirst, map_note, *only)
                      : connection.query_all(kSelectAllNotes, map_note);
    if (!notes)
        return std::unexpected(std::move(notes.error()));

    // All three lists are in card_id order (the same byte-wise
    // comparison), so one forward walk hands each card its children.
    auto name = names->begin();
    auto note = notes->begin();
    for (CardRow& card : *cards) {
        while (name != names->end() && name->card_id < card.card_id)
            ++name;
        for (; name != names->end() && name->card_id == card.card_id; ++name) {
            card.product_names.push_back(std::move(name->name));
        }
        while (note != notes->end() && note->card_id < card.card_id)
            ++note;
        for (; note != notes->end() && note->card_id == card.card_id; ++note) {
            card.notes.push_back(std::move(note->note));
        }
    }
    return cards;
}

}  // namespace

namespace record_ops {

std::expected<void, StoreError> upsert_card(Connection& connection, const CardRow& card) {
    return in_savepoint(connection, [&] { return write_card(connection, card); });
}

std::expected<std::vector<CardRow>, StoreError> read_all_cards(Connection& connection,
                                                               const std::string* only) {
    if (connection.in_transaction())
        return read_cards(connection, only);
    // Three queries: without one snapshot, another connection's commit
    // between them could pair cards with names or notes of another state.
    auto transaction = Transaction::begin(connection);
    if (!transaction)
        return std::unexpected(std::move(transaction.error()));
    auto cards = read_cards(connection, only);
    if (!cards)
        return cards;
    if (auto ended = transaction->commit(); !ended)
        return std::unexpected(std::move(ended.error()));
    return cards;
}

std::expected<void, StoreError> set_card_issue_number(Connection& connection,
                                                      const std::string& card_id,
                                                      std::int64_t number) {
    return discard_count(connection.execute(kSetIssueNumber, number, card_id));
}

std::expected<std::optional<std::int64_t>, StoreError> read_card_issue_number(
    Connection& connection, const std::string& card_id) {
    auto number = absent_if_no_row(connection.query_one(
        kSelectIssueNumber, [](const Row& row) { return row.optional_int64(0); }, card_id));
    if (!number)
        return std::unexpected(std::move(number.error()));
    return number->value_or(std::nullopt);
}

}  // namespace record_ops

std::expected<void, StoreError> SqliteStore::upsert_card(const CardRow& card) const {
    return with_connection([&](Connection& c) { return record_ops::upsert_card(c, card); });
}

std::expected<std::vector<CardRow>, StoreError> SqliteStore::read_all_cards() const {
    return with_connection([&](Connection& c) { return record_ops::read_all_cards(c); });
}

std::expected<void, StoreError> SqliteStore::set_card_issue_number(const std::string& card_id,
                                                                   std::int64_t number) const {
    return with_connection(
        [&](Connection& c) { return record_ops::set_card_issue_number(c, card_id, number); });
}

std::expected<std::optional<std::int64_t>, StoreError> SqliteStore::read_card_issue_number(
    const std::string& card_id) const {
    return with_connection(
        [&](Connection& c) { return record_ops::read_card_issue_number(c, card_id); });
}

std::expected<std::optional<CardRow>, StoreError> SqliteStore::load_card(
    const std::string& card_id) const {
    return with_connection([&](Connection& c) -> std::expected<std::optional<CardRow>, StoreError> {
        auto cards = record_ops::read_all_cards(c, &card_id);
        if (!cards)
            return std::unexpected(std::move(cards.error()));
        if (cards->empty())
            return std::nullopt;
        return std::optional<CardRow>(std::move(cards->front()));
    });
}

std::expected<void, StoreError> StoreBatch::upsert_card(const CardRow& card) {
    return record_ops::upsert_card(connection_, card);
}

std::expected<std::vector<CardRow>, StoreError> StoreBatch::read_all_cards() {
    return record_ops::read_all_cards(connection_);
}

std::expected<void, StoreError> StoreBatch::set_card_issue_number(const std::string& card_id,
                                                                  std::int64_t number) {
    return record_ops::set_card_issue_number(connection_, card_id, number);
}

std::expected<std::optional<std::int64_t>, StoreError> StoreBatch::read_card_issue_number(
    const std::string& card_id) {
    return record_ops::read_card_issue_number(connection_, card_id);
}

}  // namespace harbrook::db::sqlite
