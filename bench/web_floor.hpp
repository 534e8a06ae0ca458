// The floors of the web app's benchmark: the reads and writes behind the
// board, a search, an order's detail, a recipient's page, assigning a unit
// and writing a note, as a plain program would do them through SQLite's C
// interface: the same statement texts as the store runs (each prepared
// once), the same rows read, and the answer's JSON written by appending the
// columns' texts, unescaped. The statement texts the store does not publish
// are copied here; `web_bench --print-store-sql`
// prints what the store runs, to check them against.
//
// One thread at a time: the benchmark's.
#pragma once

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/sqlite_floor.hpp"
#include "bench/store_floor.hpp"
#include "service/db/sqlite/board.hpp"
#include "service/db/sqlite/search.hpp"

namespace harbrook::bench {

// The store's texts (service/db/sqlite: board.cpp, cards.cpp, products.cpp,
// team_writes.cpp, edit_queue.cpp, recipients.cpp, page_reads.cpp,
// shopify_sync_state.cpp).
namespace web_sql {
inline constexpr std::string_view kProductNames =
    "SELECT name FROM card_product_names WHERE card_id = ?1 ORDER BY position";
inline constexpr std::string_view kCard =
    "SELECT card_id, recipient_id, shopify_order_id, shopify_order_name, shopify_customer_id, "
    "recipient_name, email, shipment_status, shipment_status_date, partial_data, is_unassigned, "
    "unassigned_customer_name, last_updated_at, product_refs_json, github_issue_number "
    "FROM cards WHERE card_id = ?1";
inline constexpr std::string_view kCardNames =
    "SELECT card_id, name FROM card_product_names WHERE card_id = ?1 ORDER BY position";
inline constexpr std::string_view kCardNotes =
    "SELECT card_id, note_date, content, author FROM notes WHERE card_id = ?1 ORDER BY id DESC";
inline constexpr std::string_view kStamp =
    "SELECT version, shopify_order_name, recipient_id, product_refs_json FROM cards "
    "WHERE card_id = ?1";
#define HARBROOK_UNIT_ROW                                                                      \
    "SELECT serial_id, product_id, state, assigned_card_id, assigned_at, github_issue_number " \
    "FROM serial_instances WHERE "
inline constexpr std::string_view kUnitsByCard = HARBROOK_UNIT_ROW "assigned_card_id = ?1";
inline constexpr std::string_view kShops =
    "SELECT shop, cursor_updated_at, cursor_order_id, last_good_sync_at FROM shopify_sync "
    "ORDER BY shop";
inline constexpr std::string_view kRecipient =
    "SELECT recipient_id, name, discord_username, discord_user_id, shopify_customer_id, "
    "version, removed_at FROM recipients WHERE recipient_id = ?1";
inline constexpr std::string_view kExtras =
    "SELECT purpose, vision_rx_od, vision_rx_os, product_names FROM recipients "
    "WHERE recipient_id = ?1";
inline constexpr std::string_view kRecipientCards =
    "SELECT card_id, shopify_order_name, shipment_status, shipment_status_date FROM cards "
    "WHERE recipient_id = ?1 ORDER BY coalesce(shipment_status_date, '') DESC, card_id";
inline constexpr std::string_view kRecipientUnits =
    "SELECT s.serial_id, s.state, s.assigned_card_id, c.shopify_order_name, "
    "coalesce(r.name, c.recipient_name), s.github_issue_number FROM serial_instances s "
    "LEFT JOIN cards c ON c.card_id = s.assigned_card_id "
    "LEFT JOIN recipients r ON r.recipient_id = c.recipient_id "
    "WHERE c.recipient_id = ?1 ORDER BY s.serial_id, s.product_id";
inline constexpr std::string_view kRecipientNotes =
    "SELECT n.card_id, c.shopify_order_name, n.note_date, n.content, n.author "
    "FROM cards c JOIN notes n ON n.card_id = c.card_id WHERE c.recipient_id = ?1 "
    "ORDER BY n.note_date DESC, n.id DESC";
inline constexpr std::string_view kUnitBySerial =
    HARBROOK_UNIT_ROW "serial_id = ?1 ORDER BY product_id";
#undef HARBROOK_UNIT_ROW
inline constexpr std::string_view kSetRefs =
    "UPDATE cards SET product_refs_json = ?2 WHERE card_id = ?1";
inline constexpr std::string_view kSetHolding =
    "UPDATE serial_instances SET state = ?3, assigned_card_id = ?4, assigned_at = ?5 "
    "WHERE serial_id = ?1 AND product_id = ?2";
inline constexpr std::string_view kAppendNote =
    "INSERT INTO notes (card_id, note_date, content, author) VALUES (?1, ?2, ?3, ?4) "
    "RETURNING id";
}  // namespace web_sql

// The board's one-card read: the board's columns for one card id, made from
// the page's text as the store makes it (the same columns, by key).
inline std::string one_board_card_sql() {
    const std::string page(db::sqlite::board_page_sql(false));
    const std::string_view from = "FROM cards WHERE ";
    return page.substr(0, page.find(from) + from.size()) + "card_id = ?1";
}

// Appends `"column":"text",` for each column of the current row: the
// least JSON an answer needs.
inline void append_row(std::string& out, sqlite3_stmt* statement) {
    out += '{';
    const int columns = sqlite3_column_count(statement);
    for (int c = 0; c < columns; ++c) {
        out += '"';
        out += sqlite3_column_name(statement, c);
        out += "\":\"";
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
        out.append(text != nullptr ? text : "",
                   static_cast<std::size_t>(sqlite3_column_bytes(statement, c)));
        out += "\",";
    }
    out += '}';
}

// Steps `statement` (bound by the caller) to its end, appending every row;
// the number of rows.
inline int append_rows(sqlite3* db, std::string& out, sqlite3_stmt* statement) {
    int rows = 0;
    out += '[';
    for (;;) {
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
            floor_failed(db, sqlite3_sql(statement));
        append_row(out, statement);
        ++rows;
    }
    out += ']';
    sqlite3_reset(statement);
    return rows;
}

// A connection on the store file, configured as the store configures its
// own (foreign keys, WAL, synchronous FULL), with every statement the floors
// run prepared once.
struct WebFloor {
    explicit WebFloor(const std::filesystem::path& path) : db(open(path)) {}
    WebFloor(const WebFloor&) = delete;
    WebFloor& operator=(const WebFloor&) = delete;
    ~WebFloor() {
        // The statements finalize before the connection closes.
        statements_done();
    }

    sqlite3* db;
    Prepared begin{db, "BEGIN"};
    Prepared begin_immediate{db, "BEGIN IMMEDIATE"};
    Prepared commit{db, "COMMIT"};
    Prepared board_page{db, db::sqlite::board_page_sql(false)};
    Prepared board_card{db, one_board_card_sql()};
    Prepared product_names{db, web_sql::kProductNames};
    Prepared search_substring{db, db::sqlite::search_sql(true)};
    Prepared search_prefix{db, db::sqlite::search_sql(false)};
    Prepared card{db, web_sql::kCard};
    Prepared card_names{db, web_sql::kCardNames};
    Prepared card_notes{db, web_sql::kCardNotes};
    Prepared stamp{db, web_sql::kStamp};
    Prepared units_by_card{db, web_sql::kUnitsByCard};
    Prepared shops{db, web_sql::kShops};
    Prepared recipient{db, web_sql::kRecipient};
    Prepared extras{db, web_sql::kExtras};
    Prepared recipient_cards{db, web_sql::kRecipientCards};
    Prepared recipient_units{db, web_sql::kRecipientUnits};
    Prepared recipient_notes{db, web_sql::kRecipientNotes};
    Prepared unit_by_serial{db, web_sql::kUnitBySerial};
    Prepared set_refs{db, web_sql::kSetRefs};
    Prepared set_holding{db, web_sql::kSetHolding};
    // The queue's writes (and the store's savepoint around each), as the
    // store floors make them.
    FloorDatabase edits{db};
    Prepared append_note{db, web_sql::kAppendNote};

  private:
    static sqlite3* open(const std::filesystem::path& path) {
        return open_floor_file(path.c_str());
    }
    void statements_done() {
        // Finalized by the members' destructors, which run after this body;
        // closing with sqlite3_close_v2 waits for them.
        sqlite3_close_v2(db);
    }
};

// ---- The reads ---------------------------------------------------------------

// Binds and steps one statement to its end, appending its rows.
template <class... Texts>
int read_rows(WebFloor& f, std::string& out, Prepared& statement, const Texts&... texts) {
    [[maybe_unused]] int position = 0;
    (bind_text(statement, ++position, texts), ...);
    return append_rows(f.db, out, statement);
}

// The board's first page of every group, `limit` cards each, in one
// snapshot; the number of cards.
inline int floor_board(WebFloor& f, std::string& out, int limit) {
    f.begin.run();
    int cards = 0;
    std::vector<std::string> ids;
    out += "{\"groups\":[";
    for (int group = 0; group < db::sqlite::kBoardGroupCount; ++group) {
        ids.clear();
        sqlite3_bind_int(f.board_page, 1, group);
        sqlite3_bind_int(f.board_page, 2, limit + 1);
        out += '[';
        while (sqlite3_step(f.board_page) == SQLITE_ROW) {
            if (static_cast<int>(ids.size()) == limit)
                break;  // the one more that says another page follows
            append_row(out, f.board_page);
            ids.push_back(column_string(f.board_page, 0));
        }
        sqlite3_reset(f.board_page);
        for (const auto& id : ids)
            read_rows(f, out, f.product_names, id);
        out += ']';
        cards += static_cast<int>(ids.size());
    }
    out += "]}";
    f.commit.run();
    return cards;
}

// A search as the store runs it: the ids (substring or order-name prefix),
// then each card as the board shows it, in one snapshot; the number found.
inline int floor_search(WebFloor& f, std::string& out, std::string_view text) {
    f.begin.run();
    std::size_t characters = 0;
    for (const char c : text)
        characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    Prepared& ids_of =
        characters >= db::sqlite::kSearchTrigram ? f.search_substring : f.search_prefix;
    std::string first;
    std::string second;
    if (&ids_of == &f.search_substring) {
        first = fmt::format("\"{}\"", text);  // the benchmark's terms hold no quote
    } else {
        first = std::string(text);
        second = first;
        second.back() = static_cast<char>(second.back() + 1);
    }
    bind_text(ids_of, 1, first);
    bind_text(ids_of, 2, second);
    sqlite3_bind_int(ids_of, 3, db::sqlite::kSearchMax);
    std::vector<std::string> ids;
    while (sqlite3_step(ids_of) == SQLITE_ROW)
        ids.push_back(column_string(ids_of, 0));
    sqlite3_reset(ids_of);
    out += "{\"cards\":[";
    for (const auto& id : ids) {
        read_rows(f, out, f.board_card, id);
        read_rows(f, out, f.product_names, id);
    }
    out += "]}";
    f.commit.run();
    return static_cast<int>(ids.size());
}

// The statements of one page read by key, each bound to the key (the
// statements without a parameter ignore it), their rows appended; whether
// the first found a row (the record exists).
inline bool read_page(WebFloor& f, std::string& out, const std::string& key,
                      std::initializer_list<Prepared*> statements) {
    out += '{';
    for (Prepared* statement : statements) {
        bind_text(*statement, 1, key);
        if (append_rows(f.db, out, *statement) == 0 && statement == *statements.begin())
            return false;
    }
    out += '}';
    return true;
}

// An order's detail; whether the card exists.
inline bool floor_detail(WebFloor& f, std::string& out, const std::string& id) {
    return read_page(f, out, id,
                     {&f.board_card, &f.product_names, &f.card, &f.card_names, &f.card_notes,
                      &f.stamp, &f.units_by_card, &f.shops});
}

// A recipient's page; whether the recipient exists.
inline bool floor_recipient(WebFloor& f, std::string& out, const std::string& id) {
    return read_page(
        f, out, id,
        {&f.recipient, &f.extras, &f.recipient_cards, &f.recipient_units, &f.recipient_notes});
}

// ---- The writes --------------------------------------------------------------

// The card's refs (product_refs_json), read as the store reads its stamp;
// absent when there is no such card.
inline std::optional<std::string> floor_card_refs(WebFloor& f, const std::string& card_id) {
    bind_text(f.stamp, 1, card_id);
    std::optional<std::string> refs;
    if (sqlite3_step(f.stamp) == SQLITE_ROW)
        refs = column_string(f.stamp, 3);
    sqlite3_reset(f.stamp);
    return refs;
}

// Assigns the shelf's unit `serial` to the card: the unit and the card's
// refs read, the serial written into the refs' first open slot of its
// product (else appended), the unit's holding set and both edits queued, in
// one transaction. False when the unit is not on the shelf.
inline bool floor_assign(WebFloor& f, const std::string& serial, const std::string& card_id) {
    const std::string now = format_now_floor();
    f.begin_immediate.run();
    bind_text(f.unit_by_serial, 1, serial);
    const bool found = sqlite3_step(f.unit_by_serial) == SQLITE_ROW;
    const std::string product = found ? column_string(f.unit_by_serial, 1) : std::string();
    const bool available = found && column_string(f.unit_by_serial, 2) == "Available";
    sqlite3_reset(f.unit_by_serial);
    std::optional<std::string> stored = floor_card_refs(f, card_id);
    if (!available || !stored) {
        exec(f.db, "ROLLBACK");
        return false;
    }
    std::string& refs = *stored;
    const std::string open = fmt::format(R"({{"product_id":"{}","serial_id":null}})", product);
    if (const auto at = refs.find(open); at != std::string::npos) {
        refs.replace(at, open.size(),
                     fmt::format(R"({{"product_id":"{}","serial_id":"{}"}})", product, serial));
    } else {
        refs.insert(refs.size() - 1, fmt::format(R"({}{{"product_id":"{}","serial_id":"{}"}})",
                                                 refs.size() > 2 ? "," : "", product, serial));
    }
    bind_text(f.set_refs, 1, card_id);
    bind_text(f.set_refs, 2, refs);
    f.set_refs.run();
    bind_text(f.set_holding, 1, serial);
    bind_text(f.set_holding, 2, product);
    bind_text(f.set_holding, 3, "Assigned");
    bind_text(f.set_holding, 4, card_id);
    bind_text(f.set_holding, 5, now);
    f.set_holding.run();
    floor_enqueue(f.edits, "card", card_id, "SaveCard", "{}");
    floor_enqueue(f.edits, "unit", serial, "SaveUnit", "{}");
    f.commit.run();
    return true;
}

// Appends a note to the card and queues its edit, in one transaction.
// False when there is no such card.
inline bool floor_note(WebFloor& f, const std::string& card_id, const std::string& content,
                       const std::string& author) {
    const std::string now = format_now_floor();
    f.begin_immediate.run();
    if (!floor_card_refs(f, card_id)) {
        exec(f.db, "ROLLBACK");
        return false;
    }
    bind_text(f.append_note, 1, card_id);
    bind_text(f.append_note, 2, now);
    bind_text(f.append_note, 3, content);
    bind_text(f.append_note, 4, author);
    f.append_note.run();
    floor_enqueue(f.edits, "card", card_id, "SaveNote", "{}");
    f.commit.run();
    return true;
}

}  // namespace harbrook::bench
