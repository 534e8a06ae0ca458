// Card records: the card row, its product names and its notes.
#include "service/db/sqlite/cards.hpp"

#include <algorithm>
#include <span>

#include "service/db/sqlite/row_checks.hpp"
#include "service/db/sqlite/statement_result.hpp"

namespace harbrook::db::sqlite {
namespace {

// On a known card_id this updates the row in place instead of replacing it. github_issue_number
// stands in neither list, so a number set earlier survives a save. The placeholders follow the
// argument order in write_card, so a new column has to be added to the column list, the values,
// the update list and that call together.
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
// Only the two columns that identify a note are read, and in no set order, because write_card uses
// the result just for membership tests.
constexpr std::string_view kSelectCardNotes =
    "SELECT note_date, content FROM notes WHERE card_id = ?1";
// Matches by value, not by row id, so one run removes every stored copy of the same date and
// content on that card.
constexpr std::string_view kDeleteNote =
    "DELETE FROM notes WHERE card_id = ?1 AND note_date = ?2 AND content = ?3";
constexpr std::string_view kInsertNote =
    "INSERT INTO notes (card_id, note_date, content) VALUES (?1, ?2, ?3)";

// The whole-card reads: every card, or one by its key. Each child query
// gives card_id first and runs in card_id order, so that one forward walk
// hands each card its children, for a list of one card as for every card.
constexpr std::string_view kSelectCards =
    "SELECT card_id, recipient_id, shopify_order_id, shopify_order_name, shopify_customer_id, "
    "recipient_name, email, shipment_status, shipment_status_date, partial_data, is_unassigned, "
    "unassigned_customer_name, last_updated_at, product_refs_json, github_issue_number "
    "FROM cards ORDER BY card_id";
// The column list must stay the same, in the same order, as in kSelectCards: read_card_columns
// reads both by index.
constexpr std::string_view kSelectCard =
    "SELECT card_id, recipient_id, shopify_order_id, shopify_order_name, shopify_customer_id, "
    "recipient_name, email, shipment_status, shipment_status_date, partial_data, is_unassigned, "
    "unassigned_customer_name, last_updated_at, product_refs_json, github_issue_number "
    "FROM cards WHERE card_id = ?1";
constexpr std::string_view kCountCards = "SELECT count(*) FROM cards";
constexpr std::string_view kSelectAllNames =
    "SELECT card_id, name FROM card_product_names ORDER BY card_id, position";
constexpr std::string_view kSelectCardNames =
    "SELECT card_id, name FROM card_product_names WHERE card_id = ?1 ORDER BY position";
// The order by card_id is what attach_children walks along; within a card, id DESC puts the latest
// inserted note first.
constexpr std::string_view kSelectAllNotes =
    "SELECT card_id, note_date, content, author FROM notes ORDER BY card_id, id DESC";
constexpr std::string_view kSelectCardNotesOrdered =
    "SELECT card_id, note_date, content, author FROM notes WHERE card_id = ?1 ORDER BY id DESC";

// The ORDER BY makes the pick repeatable when several cards carry the same order: for cards "a7"
// and "a9" it gives "a7".
constexpr std::string_view kSelectCardByOrder =
    "SELECT card_id FROM cards WHERE shopify_order_id = ?1 ORDER BY card_id LIMIT 1";

constexpr std::string_view kSetIssueNumber =
    "UPDATE cards SET github_issue_number = ?1 WHERE card_id = ?2";
constexpr std::string_view kSelectIssueNumber =
    "SELECT github_issue_number FROM cards WHERE card_id = ?1";

// What identifies a stored note in the diff. It owns its strings, since the row they came from is
// gone once the query has ended.
struct NoteKey {
    std::string note_date;
    std::string content;
    friend bool operator==(const NoteKey&, const NoteKey&) = default;
};

// The author takes no part, so a card whose note differs only in author counts as unchanged and
// the stored author stays.
bool same_note(const CardNoteRow& note, const NoteKey& key) {
    return note.note_date == key.note_date && note.content == key.content;
}

// Writes the card row, then its names, then its notes, and returns at the first failure with the
// earlier statements already run. It undoes nothing itself, so it must be called inside a
// savepoint, as upsert_card does.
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
    // The list index becomes the position that the reads sort by: names {"Frame", "Case"} are
    // stored at 0 and 1. The old rows are deleted first, or a list cut from three names to two
    // would keep its third.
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

    // Both loops compare against `stored` as it was before any change. With notes A and B stored
    // and B and C on the card, this loop deletes A and keeps B, and the next one skips B and
    // inserts C.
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
    // The test looks at the notes stored before the save, not at those this loop has just
    // inserted.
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

// Fills `card` in place from a row of kSelectCards or kSelectCard: the
// cards are built where they are kept, not moved there.
std::expected<void, StoreError> read_card_columns(const Row& row, CardRow& card) {
    // The indexes follow the select lists of kSelectCards and kSelectCard, and the query in
    // check_card_rows repeats that order. Values are assigned before finish gives the verdict, so
    // on an error `card` may be half filled and must not be used.
    ColumnReader read(row);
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
    // A NULL column reads as an empty JSON array, the same default a new CardRow has, so callers
    // need no null case.
    card.product_refs_json = read.optional_text(13).value_or("[]");
    card.github_issue_number = read.optional_int64(14);
    return read.finish();
}

// Runs a child query (card_id first, in card_id order) and has `add` put
// each row into its card; a row of no listed card is passed over.
template <class Add, class... Args>
std::expected<void, StoreError> attach_children(Connection& connection, std::string_view sql,
                                                std::span<CardRow> cards, Add add,
                                                const Args&... args) {
    // Kept across rows and moved only forward, which makes the whole pass linear. For cards "a"
    // and "c" and rows a, b, c: the first row goes to "a", row b moves on to "c" and is passed
    // over, and row c then matches. std::string compares by bytes, so the query has to sort by
    // bytes too, as SQLite's default collation does.
    auto card = cards.begin();
    return connection.for_each(
        sql,
        [&](const Row& row) -> std::expected<void, StoreError> {
            // A view is enough for the comparison and spares a string copy for each child row. It
            // must not be kept past this row.
            auto owner = row.text_view(0);
            if (!owner)
                return std::unexpected(std::move(owner.error()));
            while (card != cards.end() && card->card_id < *owner)
                ++card;
            // When the row's owner sorts before the current card, the card stays where it is,
            // ready for a later row.
            if (card == cards.end() || card->card_id != *owner)
                return {};
            return add(row, *card);
        },
        args...);
}

// Column 0 is the owner that attach_children has already matched. The name is appended before
// finish reports on it, so a failed row may leave an entry behind; read_cards then drops the whole
// list.
std::expected<void, StoreError> add_name(const Row& row, CardRow& card) {
    ColumnReader read(row);
    card.product_names.push_back(read.text(1));
    return read.finish();
}

// Columns 1 to 3 are the date, content and author. Only the author may be NULL.
std::expected<void, StoreError> add_note(const Row& row, CardRow& card) {
    ColumnReader read(row);
    card.notes.push_back(CardNoteRow{read.text(1), read.text(2), read.optional_text(3)});
    return read.finish();
}

// The cards of `select_cards` with their names and notes, the three queries
// given the same arguments. `expected` sizes the list before the first card:
// a list grown card by card moves every card built so far each time it
// grows, and those moves were most of a whole read's cache misses.
template <class... Args>
std::expected<std::vector<CardRow>, StoreError> read_cards(
    Connection& connection, std::size_t expected, std::string_view select_cards,
    std::string_view select_names, std::string_view select_notes, const Args&... args) {
    std::vector<CardRow> cards;
    cards.reserve(expected);
    // Each row first adds a blank card at the end of the list and then fills it there. If a row
    // fails, the cards built so far are discarded with the list.
    if (auto read = connection.for_each(
            select_cards,
            [&](const Row& row) { return read_card_columns(row, cards.emplace_back()); }, args...);
        !read) {
        return std::unexpected(std::move(read.error()));
    }
    // Children are attached only once all cards are in place: attach_children holds a span and an
    // iterator into `cards`, and adding a card could move the storage under them.
    if (auto names = attach_children(connection, select_names, cards, add_name, args...); !names) {
        return std::unexpected(std::move(names.error()));
    }
    if (auto notes = attach_children(connection, select_notes, cards, add_note, args...); !notes) {
        return std::unexpected(std::move(notes.error()));
    }
    return cards;
}

}  // namespace

// Without the savepoint, a failure at the third product name, say, would leave the card with its
// old names deleted and only two new ones stored.
std::expected<void, StoreError> CardRecords::upsert_card(const CardRow& card) {
    return in_savepoint(connection_, [&] { return write_card(connection_, card); });
}

// The count, the cards, the names and the notes come from four queries. Without a common snapshot,
// a card deleted between them by another connection could be returned stripped of its names or
// notes.
std::expected<std::vector<CardRow>, StoreError> CardRecords::read_all_cards() {
    return in_snapshot(connection_, [&]() -> std::expected<std::vector<CardRow>, StoreError> {
        // Counted in the same snapshot as the reads, so the count is exact.
        auto count =
            connection_.query_one(kCountCards, [](const Row& row) { return row.int64(0); });
        if (!count)
            return std::unexpected(std::move(count.error()));
        return read_cards(connection_, static_cast<std::size_t>(*count), kSelectCards,
                          kSelectAllNames, kSelectAllNotes);
    });
}

// Reads through the list code with a list of at most one card. For an unknown key the child
// queries still run, but with no card to attach to they add nothing, and the empty list becomes an
// absent result.
std::expected<std::optional<CardRow>, StoreError> CardRecords::load_card(
    const std::string& card_id) {
    auto cards = in_snapshot(connection_, [&] {
        return read_cards(connection_, 1, kSelectCard, kSelectCardNames, kSelectCardNotesOrdered,
                          card_id);
    });
    if (!cards)
        return std::unexpected(std::move(cards.error()));
    if (cards->empty())
        return std::nullopt;
    return std::optional<CardRow>(std::move(cards->front()));
}

std::expected<std::optional<CardRow>, StoreError> CardRecords::find_card_by_shopify_order_id(
    const std::string& order_id) {
    // One snapshot for the lookup and the card's rows.
    return in_snapshot(connection_, [&]() -> std::expected<std::optional<CardRow>, StoreError> {
        auto card_id = absent_if_no_row(connection_.query_one(
            kSelectCardByOrder, [](const Row& row) { return row.text(0); }, order_id));
        if (!card_id)
            return std::unexpected(std::move(card_id.error()));
        // There are two layers here: `card_id` holds an error or an optional, and that optional is
        // empty when no card has the order.
        if (!*card_id)
            return std::nullopt;
        // load_card enters in_snapshot again from within this one, so in_snapshot has to keep
        // working when a transaction is already open.
        return load_card(**card_id);
    });
}

// The number of changed rows is dropped, so a caller can't tell an unknown card from a successful
// update.
std::expected<void, StoreError> CardRecords::set_card_issue_number(const std::string& card_id,
                                                                   std::int64_t number) {
    return discard_count(connection_.execute(kSetIssueNumber, number, card_id));
}

std::expected<std::optional<std::int64_t>, StoreError> CardRecords::read_card_issue_number(
    const std::string& card_id) {
    auto number = absent_if_no_row(connection_.query_one(
        kSelectIssueNumber, [](const Row& row) { return row.optional_int64(0); }, card_id));
    if (!number)
        return std::unexpected(std::move(number.error()));
    // Folds two kinds of absence into one: the outer optional is empty when there is no such card,
    // the inner one when the card's number is NULL.
    return number->value_or(std::nullopt);
}

// Puts the stored rows through the same readers the real reads use, so the check and the reads
// agree on what a readable row is. Values land in one scratch card and are not kept. Each query
// appends rowid as its last column, which leaves the indexes the readers use unchanged.
std::expected<void, StoreError> check_card_rows(Connection& connection,
                                                const RowFaultReport& report) {
    CardRow scratch;
    auto card = [&](const Row& row) { return read_card_columns(row, scratch); };
    // Clears both lists before each child row; otherwise the scratch card would gather the names
    // and notes of the whole table in memory.
    auto child = [&](auto add) {
        return [&scratch, add](const Row& row) {
            scratch.product_names.clear();
            scratch.notes.clear();
            return add(row, scratch);
        };
    };
    if (auto checked = check_rows(connection,
                                  "SELECT card_id, recipient_id, shopify_order_id, "
                                  "shopify_order_name, shopify_customer_id, recipient_name, email, "
                                  "shipment_status, shipment_status_date, partial_data, "
                                  "is_unassigned, unassigned_customer_name, last_updated_at, "
                                  "product_refs_json, github_issue_number, rowid FROM cards",
                                  "cards", 0, "card_id", card, report);
        !checked) {
        return checked;
    }
    if (auto checked = check_rows(connection, "SELECT card_id, name, rowid FROM card_product_names",
                                  "card_product_names", 0, "card_id", child(add_name), report);
        !checked) {
        return checked;
    }
    return check_rows(connection, "SELECT card_id, note_date, content, author, rowid FROM notes",
                      "notes", 0, "card_id", child(add_note), report);
}

std::expected<void, StoreError> check_recipient_rows(Connection& connection,
                                                     const RowFaultReport& report) {
    // The store keeps recipients for the service that owns them: every text
    // is read as UTF-8 and the version as a 64-bit integer.
    return check_rows(
        connection,
        "SELECT recipient_id, version, github_item_id, shopify_customer_id, discord_username, "
        "discord_user_id, purpose, purpose_color, vision_rx_od, vision_rx_os, product_names, "
        "product_shopify_urls, avatar_hash, avatar_gh_sha, rowid FROM recipients",
        "recipients", 0, "recipient_id",
        [](const Row& row) {
            ColumnReader read(row);
            (void)read.text(0);
            (void)read.int64(1);
            // Stops one short of the end to leave out rowid: of the 15 columns selected, this
            // reads 2 to 13 as text that may be NULL. A column added to the query before rowid is
            // therefore checked as text as well.
            for (int column = 2; column < row.column_count() - 1; ++column)
                (void)read.optional_text(column);
            return read.finish();
        },
        report);
}

}  // namespace harbrook::db::sqlite
