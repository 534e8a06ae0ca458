// The card and edit floors shared by the store benchmarks: a card as the
// benchmarks save it, and the store's card and edit operations written
// directly against SQLite's C interface, on a database the caller opens
// (in memory or on a file).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/sqlite_floor.hpp"
#include "service/db/sqlite/records.hpp"
#include "service/db/sqlite/summary.hpp"

namespace harbrook::bench {

using db::sqlite::CardNoteRow;
using db::sqlite::CardRow;

// Makes predictable cards and saves, loads and queues them with prepared SQLite statements.
// cards_of keeps the cards from make_card, next_changed_card alters one, and floor_upsert_card
// writes it; floor_read_all_cards and floor_load_card bring cards back through floor_fill_card. A
// FloorDatabase carries the connection and statements through all of these, so the tables must
// exist before it is built. Text is bound without a copy, so a bound string must stay alive and
// unchanged until its statement has run. A SQLite error caught by check ends the program, which is
// why no function here rolls back.
inline CardRow make_card(std::size_t i) {
    CardRow card;
    // Padding to six digits makes text order equal number order below 1,000,000, so ORDER BY
    // card_id returns the cards in the order they were made.
    card.card_id = fmt::format("card-{:06}", i);
    // For i = 42 this gives 500004000042: the 5, then 4000042 padded to eleven digits.
    card.shopify_order_id = fmt::format("5{:011}", 4'000'000 + i);
    card.shopify_order_name = fmt::format("#HB{:06}", i);
    card.shopify_customer_id = fmt::format("7{:011}", 9'000'000 + i);
    card.recipient_name = fmt::format("Recipient Number {}", i);
    card.email = fmt::format("recipient.{}@example.org", i);
    card.shipment_status = "Preparing";
    card.shipment_status_date = "2026-04-07";
    // True for 0, 7, 14 and so on, which is 1,429 of 10,000 cards. The rest leave
    // unassigned_customer_name unset, so both the NULL and the text binding get used.
    card.is_unassigned = i % 7 == 0;
    if (card.is_unassigned)
        card.unassigned_customer_name = fmt::format("Customer {}", i);
    card.last_updated_at = 1'775'520'000 + static_cast<std::int64_t>(i);
    // Doubled braces are how fmt writes a literal brace. For i = 42 the result is
    // [{"product_id":"prod-headset","serial_id":"HMD-000042"}].
    card.product_refs_json =
        fmt::format(R"([{{"product_id":"prod-headset","serial_id":"HMD-{:06}"}}])", i);
    card.product_names = {"Headset", "Controller pair", "Charging cable"};
    // The empty third field is the author, which insert_note does not write either. The two notes
    // differ in date and content, the pair by which floor_upsert_card tells notes apart.
    card.notes = {
        CardNoteRow{"2026-04-01", fmt::format("Packed with tracking number 1Z{:010}", i), {}},
        CardNoteRow{"2026-04-03", "Customer confirmed the delivery address", {}},
    };
    return card;
}

// A stride coprime with every size used, so the writes visit the rows out of
// key order and come back to each only after all others.
inline constexpr std::size_t kStride = 7919;

// The cards of one size, shared by core and floor; the upserts change a
// card's fields in place before saving it again.
inline std::vector<CardRow>& cards_of(std::size_t count) {
    // Map elements stay where they are when another size is added, so references returned earlier
    // remain valid.
    static std::map<std::size_t, std::vector<CardRow>> all;
    auto& cards = all[count];
    // An empty vector means this size has not been built yet. Later calls return the cards as the
    // upserts left them, not as make_card made them.
    if (cards.empty()) {
        cards.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            cards.push_back(make_card(i));
    }
    return cards;
}

// The next card to re-save: a new shipment status and update time, the same
// notes and product names.
inline CardRow& next_changed_card(std::vector<CardRow>& cards, std::size_t& cursor) {
    // The cursor moves before it is used: with 10,000 cards, starting at 0, the first card is 7919
    // and the second 5838. The vector must not be empty, or the remainder would divide by zero.
    cursor = (cursor + kStride) % cards.size();
    CardRow& card = cards[cursor];
    // Flipping between two values means each save changes the stored row. The status and update
    // time are dereferenced unchecked, which relies on make_card having set both.
    card.shipment_status = *card.shipment_status == "Preparing" ? "Packing" : "Preparing";
    *card.last_updated_at += 1;
    return card;
}

inline std::string entity_id_of(std::int64_t i) {
    return fmt::format("C-{:06}", i);
}

// UTC time to the second, in the form 2026-04-07T09:30:00Z. Those 20 characters fit the buffer
// with room to spare; strftime would return 0, and so an empty string, if they did not.
inline std::string format_now_floor() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, size);
}

// The parameter numbers must match the binds in floor_upsert_card. An existing row is updated in
// place, not deleted and inserted again as REPLACE would do, so columns missing from the list,
// such as github_issue_number, keep their values.
inline constexpr std::string_view kUpsertCard =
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

// The floor's database with its statements, prepared once.
struct FloorDatabase {
    // Must stay the first member: members are initialized in declaration order, and each statement
    // below is prepared on this connection. The struct does not close it, and the statements have
    // to be finalized before anyone else does.
    sqlite3* db;
    // A plain BEGIN is deferred: it takes no lock itself, and the snapshot starts with the first
    // SELECT after it.
    Prepared begin{db, "BEGIN"};
    Prepared commit{db, "COMMIT"};
    // With no transaction open, a savepoint starts one and its release commits it. Inside a
    // transaction it only nests, so the write functions work in both settings.
    Prepared savepoint{db, "SAVEPOINT harbrook_write"};
    Prepared release{db, "RELEASE harbrook_write"};
    Prepared upsert_card{db, kUpsertCard};
    Prepared delete_names{db, "DELETE FROM card_product_names WHERE card_id = ?1"};
    Prepared insert_name{
        db, "INSERT INTO card_product_names (card_id, position, name) VALUES (?1, ?2, ?3)"};
    // Unordered, because the result is only searched for matching notes and never shown.
    Prepared select_card_notes{db, "SELECT note_date, content FROM notes WHERE card_id = ?1"};
    Prepared delete_note{
        db, "DELETE FROM notes WHERE card_id = ?1 AND note_date = ?2 AND content = ?3"};
    Prepared insert_note{db, "INSERT INTO notes (card_id, note_date, content) VALUES (?1, ?2, ?3)"};
    // The column order is a contract with floor_fill_card, which reads by index 0 to 14.
    // select_card lists the same columns, so change all three together.
    Prepared select_cards{
        db,
        "SELECT card_id, recipient_id, shopify_order_id, shopify_order_name, shopify_customer_id, "
        "recipient_name, email, shipment_status, shipment_status_date, partial_data, "
        "is_unassigned, unassigned_customer_name, last_updated_at, product_refs_json, "
        "github_issue_number FROM cards ORDER BY card_id"};
    // Sorted by card_id first because floor_read_all_cards merges these rows with the cards in one
    // forward pass. The same holds for select_all_notes.
    Prepared select_all_names{
        db, "SELECT card_id, name FROM card_product_names ORDER BY card_id, position"};
    Prepared select_all_notes{
        db, "SELECT card_id, note_date, content, author FROM notes ORDER BY card_id, id DESC"};
    Prepared select_card{
        db,
        "SELECT card_id, recipient_id, shopify_order_id, shopify_order_name, shopify_customer_id, "
        "recipient_name, email, shipment_status, shipment_status_date, partial_data, "
        "is_unassigned, unassigned_customer_name, last_updated_at, product_refs_json, "
        "github_issue_number FROM cards WHERE card_id = ?1"};
    Prepared select_card_names{
        db, "SELECT name FROM card_product_names WHERE card_id = ?1 ORDER BY position"};
    Prepared select_card_notes_newest_first{
        db, "SELECT note_date, content, author FROM notes WHERE card_id = ?1 ORDER BY id DESC"};
    // The counts are subqueries, so a card with no names or notes still appears, with 0.
    Prepared list_cards{db,
                        "SELECT c.card_id, c.shopify_order_name, c.recipient_name, "
                        "c.shipment_status, c.github_issue_number, "
                        "(SELECT COUNT(*) FROM card_product_names p WHERE p.card_id = c.card_id), "
                        "(SELECT COUNT(*) FROM notes n WHERE n.card_id = c.card_id) "
                        "FROM cards c ORDER BY c.card_id"};
    // Type, id and edit type together identify a queued edit; the payload plays no part in the
    // match.
    Prepared delete_earlier{db,
                            "DELETE FROM pending_edits WHERE entity_type = ?1 AND entity_id = ?2 "
                            "AND edit_type = ?3"};
    Prepared insert_edit{db,
                         "INSERT INTO pending_edits (entity_type, entity_id, edit_type, payload, "
                         "created_at, retry_count) VALUES (?1, ?2, ?3, ?4, ?5, 0)"};
    // Leaves out edits whose retry_count has reached 15.
    Prepared count_active{db, "SELECT COUNT(*) FROM pending_edits WHERE retry_count < 15"};
};

// An unset value is stored as NULL, while a set but empty string is stored as empty text, so the
// two stay distinct when optional_column reads them back.
inline void bind_optional_text(sqlite3_stmt* statement, int position,
                               const std::optional<std::string>& text) {
    if (text)
        bind_text(statement, position, *text);
    else
        sqlite3_bind_null(statement, position);
}

inline void bind_optional_int(sqlite3_stmt* statement, int position,
                              const std::optional<std::int64_t>& value) {
    if (value)
        sqlite3_bind_int64(statement, position, *value);
    else
        sqlite3_bind_null(statement, position);
}

inline std::optional<std::string> optional_column(sqlite3_stmt* statement, int index) {
    // The type is asked for before the text is fetched, since SQLite leaves the type undefined
    // after a conversion. Without this test column_string would turn NULL into an empty string.
    if (sqlite3_column_type(statement, index) == SQLITE_NULL)
        return std::nullopt;
    return column_string(statement, index);
}

inline std::optional<std::int64_t> optional_int_column(sqlite3_stmt* statement, int index) {
    // SQLite returns 0 for a NULL read as an integer, so this test is what separates an unset
    // value from a real 0.
    if (sqlite3_column_type(statement, index) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_int64(statement, index);
}

inline void floor_upsert_card(FloorDatabase& f, const CardRow& card) {
    // Holds the card, its names and its notes together, so that a reader on another connection
    // sees either the old card or the new one whole.
    f.savepoint.run();

    // The binds go through the raw handle, while the Prepared object's run steps, resets and
    // clears it. That clearing is why card_id is bound afresh for each statement run below.
    sqlite3_stmt* s = f.upsert_card;
    bind_text(s, 1, card.card_id);
    bind_optional_text(s, 2, card.recipient_id);
    bind_optional_text(s, 3, card.shopify_order_id);
    bind_optional_text(s, 4, card.shopify_order_name);
    bind_optional_text(s, 5, card.shopify_customer_id);
    bind_optional_text(s, 6, card.recipient_name);
    bind_optional_text(s, 7, card.email);
    bind_optional_text(s, 8, card.shipment_status);
    bind_optional_text(s, 9, card.shipment_status_date);
    // SQLite has no boolean type, so the flags are stored as 1 and 0.
    sqlite3_bind_int64(s, 10, card.partial_data ? 1 : 0);
    sqlite3_bind_int64(s, 11, card.is_unassigned ? 1 : 0);
    bind_optional_text(s, 12, card.unassigned_customer_name);
    bind_optional_int(s, 13, card.last_updated_at);
    bind_text(s, 14, card.product_refs_json);
    f.upsert_card.run();

    // The names are replaced as a whole. Deleting first leaves no stale tail when the list
    // shrinks: going from five names to three would otherwise keep positions 3 and 4.
    bind_text(f.delete_names, 1, card.card_id);
    f.delete_names.run();
    for (std::size_t i = 0; i < card.product_names.size(); ++i) {
        bind_text(f.insert_name, 1, card.card_id);
        // Positions count from 0 in vector order, and the reads sort by them to restore that
        // order.
        sqlite3_bind_int64(f.insert_name, 2, static_cast<std::int64_t>(i));
        bind_text(f.insert_name, 3, card.product_names[i]);
        f.insert_name.run();
    }

    struct Key {
        std::string note_date, content;
    };
    // The stored notes are copied out in full before the note table is changed, so the deletes and
    // inserts below never run under an open cursor on the same rows.
    std::vector<Key> stored;
    sqlite3_stmt* q = f.select_card_notes;
    bind_text(q, 1, card.card_id);
    int rc;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW)
        stored.push_back(Key{column_string(q, 0), column_string(q, 1)});
    // The loop ends on any code other than a row, so an error must be told from the normal end. A
    // list cut short would make stored notes look new and insert them twice.
    check(f.db, rc, "select notes");
    // SQLite refuses new bindings on a statement that has been stepped and not reset. Clearing
    // then drops the pointer into the caller's card.
    sqlite3_reset(q);
    sqlite3_clear_bindings(q);

    // The author is not compared, so notes that differ in nothing else count as the same.
    auto same = [](const CardNoteRow& note, const Key& key) {
        return note.note_date == key.note_date && note.content == key.content;
    };
    // Notes are compared, not rewritten. With A and B stored and B and C on the card, this loop
    // deletes A, the next inserts C, and B keeps its row, id and author. Re-saving a card with
    // unchanged notes writes no notes at all.
    for (const Key& key : stored) {
        if (std::ranges::any_of(card.notes, [&](const auto& note) { return same(note, key); }))
            continue;
        bind_text(f.delete_note, 1, card.card_id);
        bind_text(f.delete_note, 2, key.note_date);
        bind_text(f.delete_note, 3, key.content);
        f.delete_note.run();
    }
    for (const CardNoteRow& note : card.notes) {
        if (std::ranges::any_of(stored, [&](const auto& key) { return same(note, key); }))
            continue;
        bind_text(f.insert_note, 1, card.card_id);
        bind_text(f.insert_note, 2, note.note_date);
        bind_text(f.insert_note, 3, note.content);
        f.insert_note.run();
    }

    // Commits the card if the caller has no transaction open; otherwise the changes wait for the
    // caller's COMMIT.
    f.release.run();
}

// A row of select_cards or select_card into `card`.
inline void floor_fill_card(sqlite3_stmt* s, CardRow& card) {
    // Fills the fields held in the cards table alone; product_names and notes are left for the
    // caller to add from their own queries.
    card.card_id = column_string(s, 0);
    card.recipient_id = optional_column(s, 1);
    card.shopify_order_id = optional_column(s, 2);
    card.shopify_order_name = optional_column(s, 3);
    card.shopify_customer_id = optional_column(s, 4);
    card.recipient_name = optional_column(s, 5);
    card.email = optional_column(s, 6);
    card.shipment_status = optional_column(s, 7);
    card.shipment_status_date = optional_column(s, 8);
    // A NULL flag reads as 0 and so becomes false.
    card.partial_data = sqlite3_column_int(s, 9) != 0;
    card.is_unassigned = sqlite3_column_int(s, 10) != 0;
    card.unassigned_customer_name = optional_column(s, 11);
    card.last_updated_at = optional_int_column(s, 12);
    // The field is a plain string, so a NULL column becomes an empty JSON array and not an empty
    // string, which would not be valid JSON.
    card.product_refs_json = optional_column(s, 13).value_or("[]");
    card.github_issue_number = optional_int_column(s, 14);
}

// Every card with its names and notes, in one snapshot as the store reads
// them.
inline std::vector<CardRow> floor_read_all_cards(FloorDatabase& f) {
    std::vector<CardRow> cards;
    // Three separate SELECTs follow. Without one transaction around them, a write in between could
    // pair cards with names or notes of another moment.
    f.begin.run();
    sqlite3_stmt* s = f.select_cards;
    int rc;
    // Rows are filled in place in the vector. Growth may move the cards, so iterators into it are
    // taken only after this loop.
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        floor_fill_card(s, cards.emplace_back());
    check(f.db, rc, "select cards");
    sqlite3_reset(s);

    // Names and notes come in card_id order too: one forward walk hands
    // each row to its card, as the store does.
    auto owner_of = [&](sqlite3_stmt* statement, auto card) {
        // A view of SQLite's own buffer, which saves a string per row. It lasts until the
        // statement is stepped or reset, so it must not be kept beyond this call.
        const std::string_view id(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                                  static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
        // The bytewise comparison agrees with SQLite's default BINARY collation. Under a different
        // sort order the walk would run past cards and lose their rows.
        while (card != cards.end() && card->card_id < id)
            ++card;
        // The iterator came in by value, so a row with no card returns the end and leaves the
        // caller's place untouched. With cards A and C and rows A, B, C, row B is skipped and row
        // C is still found from A.
        return card != cards.end() && card->card_id == id ? card : cards.end();
    };
    s = f.select_all_names;
    // The step sits in the condition, so the loop needs no increment. Further rows of one card
    // match at once, which keeps the whole pass proportional to cards plus names.
    for (auto card = cards.begin(); (rc = sqlite3_step(s)) == SQLITE_ROW;) {
        if (auto owner = owner_of(s, card); owner != cards.end()) {
            owner->product_names.push_back(column_string(s, 1));
            card = owner;
        }
    }
    check(f.db, rc, "select names");
    sqlite3_reset(s);
    s = f.select_all_notes;
    // Starts again from the first card, since the notes are a second sorted list of their own.
    for (auto card = cards.begin(); (rc = sqlite3_step(s)) == SQLITE_ROW;) {
        if (auto owner = owner_of(s, card); owner != cards.end()) {
            owner->notes.push_back(
                CardNoteRow{column_string(s, 1), column_string(s, 2), optional_column(s, 3)});
            card = owner;
        }
    }
    check(f.db, rc, "select notes");
    sqlite3_reset(s);
    // Comes after the statements are reset, so no read is still open when the snapshot is given
    // up.
    f.commit.run();
    return cards;
}

// One card by its key with its names and notes, in one snapshot as the
// store reads it.
inline std::optional<CardRow> floor_load_card(FloorDatabase& f, const std::string& card_id) {
    std::optional<CardRow> card;
    f.begin.run();
    sqlite3_stmt* s = f.select_card;
    bind_text(s, 1, card_id);
    int rc = sqlite3_step(s);
    // One step is enough, as card_id is the table's conflict key and matches at most one row. No
    // row leaves the optional empty, and check accepts both outcomes.
    if (rc == SQLITE_ROW)
        floor_fill_card(s, card.emplace());
    check(f.db, rc, "select card");
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    // An unknown id skips the two child queries but still reaches the commit below, so the
    // transaction is closed on both paths.
    if (card) {
        s = f.select_card_names;
        bind_text(s, 1, card_id);
        while ((rc = sqlite3_step(s)) == SQLITE_ROW)
            card->product_names.push_back(column_string(s, 0));
        check(f.db, rc, "select names");
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        s = f.select_card_notes_newest_first;
        bind_text(s, 1, card_id);
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            card->notes.push_back(
                CardNoteRow{column_string(s, 0), column_string(s, 1), optional_column(s, 2)});
        }
        check(f.db, rc, "select notes");
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    // Without this the next BEGIN on the connection would fail, since SQLite does not nest
    // transactions.
    f.commit.run();
    return card;
}

// The card list's rows, one at a time into one reused record, each handed
// to `visit`.
template <class Visit>
void floor_visit_card_list(FloorDatabase& f, Visit&& visit) {
    // The record is overwritten for each row, so `visit` must copy whatever it wants to keep. No
    // BEGIN is needed, because a single SELECT already sees one consistent state.
    db::sqlite::CardListRow row;
    sqlite3_stmt* s = f.list_cards;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        row.card_id = column_string(s, 0);
        row.shopify_order_name = optional_column(s, 1);
        row.recipient_name = optional_column(s, 2);
        row.shipment_status = optional_column(s, 3);
        row.github_issue_number = optional_int_column(s, 4);
        row.product_count = sqlite3_column_int64(s, 5);
        row.note_count = sqlite3_column_int64(s, 6);
        visit(row);
    }
    check(f.db, rc, "list cards");
    sqlite3_reset(s);
}

inline void floor_enqueue(FloorDatabase& f, const std::string& entity_type,
                          const std::string& entity_id, const std::string& edit_type,
                          const std::string& payload) {
    // Kept in a local that outlives insert_edit's run, because the bind stores a pointer to the
    // text and not a copy.
    const std::string created_at = format_now_floor();
    f.savepoint.run();
    // Deleting before inserting leaves one row for this type, id and edit type. The replacement is
    // a new row with a fresh created_at and a retry_count of 0, so earlier failed tries no longer
    // count.
    bind_text(f.delete_earlier, 1, entity_type);
    bind_text(f.delete_earlier, 2, entity_id);
    bind_text(f.delete_earlier, 3, edit_type);
    f.delete_earlier.run();
    bind_text(f.insert_edit, 1, entity_type);
    bind_text(f.insert_edit, 2, entity_id);
    bind_text(f.insert_edit, 3, edit_type);
    bind_text(f.insert_edit, 4, payload);
    bind_text(f.insert_edit, 5, created_at);
    f.insert_edit.run();
    // Makes the delete and the insert take effect together, so no other connection can find the
    // old edit gone and the new one not yet there.
    f.release.run();
}

}  // namespace harbrook::bench
