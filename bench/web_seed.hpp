// A store file shaped as a team's after a few years, for the web app's
// benchmark: cards (orders) mostly delivered, two product names each, a
// third with notes, most linked to one of the recipients; units a fifth as
// many as the cards, three in five held by a card, the rest on the shelf;
// recipients a tenth as many. The file is created by the store (every
// migration, the app's included), then filled by raw SQL in one
// transaction, the search index kept by its own triggers as rows arrive.
//
// Used by one thread at a time: the benchmark's setup, before any timing.
#pragma once

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "bench/sqlite_floor.hpp"
#include "service/db/sqlite/store.hpp"

namespace harbrook::bench {

inline constexpr std::size_t kWebProducts = 20;

inline constexpr std::array<std::string_view, kWebProducts> kWebProductNames = {
    "Headset",      "Desk lamp",   "Monitor arm",   "Keyboard",      "Webcam",
    "USB cable",    "Chair",       "Charging dock", "Controller",    "Head strap",
    "Lens inserts", "Travel case", "Face cushion",  "Audio adapter", "Power bank",
    "Link cable",   "Stylus",      "Mouse",         "Headphones",    "Tripod"};

inline constexpr std::array<std::string_view, 20> kWebFirstNames = {
    "Ada",  "Alan",     "Grace",  "Edsger", "Barbara", "Donald", "Frances",
    "John", "Margaret", "Ken",    "Radia",  "Linus",   "Adele",  "Niklaus",
    "Hedy", "Dennis",   "Sophie", "Tony",   "Karen",   "Leslie"};

inline constexpr std::array<std::string_view, 25> kWebLastNames = {
    "Lovelace", "Turing",   "Hopper",   "Dijkstra", "Liskov",   "Knuth",    "Allen",
    "McCarthy", "Hamilton", "Thompson", "Perlman",  "Torvalds", "Goldberg", "Wirth",
    "Lamarr",   "Ritchie",  "Wilson",   "Hoare",    "Jones",    "Lamport",  "Backus",
    "Kay",      "Cerf",     "Moore",    "Shannon"};

inline std::string web_recipient_name(std::size_t r) {
    return fmt::format("{} {}", kWebFirstNames[r % kWebFirstNames.size()],
                       kWebLastNames[r / kWebFirstNames.size() % kWebLastNames.size()]);
}

inline std::string web_card_id(std::size_t i) {
    return fmt::format("card-{:06}", i);
}
inline std::string web_recipient_id(std::size_t r) {
    return fmt::format("rcp-{:05}", r);
}
inline std::string web_serial(std::size_t u) {
    return fmt::format("SN-{:06}", u);
}
inline std::string web_product_id(std::size_t p) {
    return fmt::format("prod-{:02}", p);
}

// The shape of a file of `cards` cards.
struct WebShape {
    std::size_t cards = 0;
    std::size_t units() const { return cards / 5; }
    std::size_t recipients() const { return cards / 10; }
    // Units u with u % 5 < 3 are held; the others are on the shelf.
    static bool held(std::size_t u) { return u % 5 < 3; }
    // The card a held unit belongs to.
    std::size_t holder(std::size_t u) const { return u * 7 % cards; }
    // Cards i with i % 10 != 0 are linked to a recipient.
    std::size_t recipient_of(std::size_t i) const { return i % recipients(); }
};

// The shipment status of card i: mostly delivered, some on the way, a few
// in each other state and some outside the board's named groups.
inline std::string_view web_status(std::size_t i) {
    static constexpr std::array<std::string_view, 20> kCycle = {
        "Delivered", "Delivered", "Delivered", "Delivered",      "Delivered",
        "Delivered", "Delivered", "Delivered", "Delivered",      "Delivered",
        "Delivered", "Delivered", "Delivered", "Delivered",      "In Transit",
        "Preparing", "Packing",   "On Hold",   "Return Created", "Return Underway"};
    return kCycle[i % kCycle.size()];
}

// Binds a copy of `text`: the seed binds texts made for the one statement.
inline void bind_copy(sqlite3_stmt* statement, int position, std::string_view text) {
    sqlite3_bind_text64(statement, position, text.data(), text.size(), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
}

// Creates `path` (removed first if present) with the store's schema and
// fills it as the shape says.
inline void seed_web_file(const std::filesystem::path& path, WebShape shape) {
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(path.string() + suffix);
    if (!db::sqlite::open_file(path))
        floor_failed(nullptr, "creating the store file");
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        floor_failed(db, "open the file to seed");
    // Foreign keys stay off while seeding: a card's product names and units
    // go in before the card, so that the search document each card's insert
    // writes is written once, whole.
    exec(db, "BEGIN");
    {
        Prepared product(db,
                         "INSERT INTO products (product_id, name, is_serializable, "
                         "github_issue_number) VALUES (?1, ?2, 1, ?3)");
        for (std::size_t p = 0; p < kWebProducts; ++p) {
            bind_copy(product, 1, web_product_id(p));
            bind_copy(product, 2, kWebProductNames[p]);
            sqlite3_bind_int64(product, 3, static_cast<sqlite3_int64>(10 + p));
            product.run();
        }
        Prepared recipient(db,
                           "INSERT INTO recipients (recipient_id, name, discord_username, "
                           "shopify_customer_id, purpose, vision_rx_od, vision_rx_os, "
                           "product_names) VALUES (?1, ?2, ?3, ?4, 'Research', '-1.25', "
                           "'-1.50', 'Headset, Head strap')");
        for (std::size_t r = 0; r < shape.recipients(); ++r) {
            bind_copy(recipient, 1, web_recipient_id(r));
            bind_copy(recipient, 2, web_recipient_name(r));
            bind_copy(recipient, 3, fmt::format("user{}", r));
            bind_copy(recipient, 4, fmt::format("{}", 7'000'000 + r));
            recipient.run();
        }
        Prepared unit(db,
                      "INSERT INTO serial_instances (serial_id, product_id, state, "
                      "assigned_card_id, assigned_at, github_issue_number) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        for (std::size_t u = 0; u < shape.units(); ++u) {
            bind_copy(unit, 1, web_serial(u));
            bind_copy(unit, 2, web_product_id(u % kWebProducts));
            bind_copy(unit, 3, WebShape::held(u) ? "Assigned" : "Available");
            if (WebShape::held(u)) {
                bind_copy(unit, 4, web_card_id(shape.holder(u)));
                bind_copy(unit, 5, "2026-02-01T10:00:00Z");
            }
            sqlite3_bind_int64(unit, 6, static_cast<sqlite3_int64>(1000 + u));
            unit.run();
        }
        Prepared name(db,
                      "INSERT INTO card_product_names (card_id, position, name) "
                      "VALUES (?1, ?2, ?3)");
        Prepared note(db,
                      "INSERT INTO notes (card_id, note_date, content, author) "
                      "VALUES (?1, ?2, ?3, 'ops-lead')");
        Prepared card(
            db,
            "INSERT INTO cards (card_id, recipient_id, shopify_order_id, shopify_customer_id, "
            "recipient_name, email, shipment_status, shipment_status_date, is_unassigned, "
            "unassigned_customer_name, last_updated_at, product_refs_json, "
            "github_issue_number, shopify_order_name) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
        for (std::size_t i = 0; i < shape.cards; ++i) {
            const std::string id = web_card_id(i);
            const std::size_t first = i % kWebProducts;
            const std::size_t second = (i / kWebProducts + 1 + first) % kWebProducts;
            for (const std::size_t p : {first, second}) {
                bind_copy(name, 1, id);
                sqlite3_bind_int64(name, 2, p == first ? 0 : 1);
                bind_copy(name, 3, kWebProductNames[p]);
                name.run();
            }
            for (std::size_t n = 0; n < i % 3; ++n) {
                bind_copy(note, 1, id);
                bind_copy(note, 2, fmt::format("2026-02-{:02}T1{}:00:00Z", 1 + i % 28, n));
                bind_copy(note, 3,
                          n == 0 ? "Packed with a spare head strap."
                                 : "Courier picked it up; tracking sent by email.");
                note.run();
            }
            // Newest first: a higher index is an older order.
            const std::size_t day = i / 40;
            const bool linked = i % 10 != 0;
            const std::string person =
                linked ? web_recipient_name(shape.recipient_of(i)) : fmt::format("Customer {}", i);
            bind_copy(card, 1, id);
            if (linked)
                bind_copy(card, 2, web_recipient_id(shape.recipient_of(i)));
            bind_copy(card, 3, fmt::format("{}", 5'000'000'000 + i));
            bind_copy(card, 4, fmt::format("{}", 7'000'000 + i % shape.recipients()));
            bind_copy(card, 5, person);
            bind_copy(card, 6, fmt::format("buyer.{}@example.org", i));
            bind_copy(card, 7, web_status(i));
            bind_copy(card, 8,
                      fmt::format("{:04}-{:02}-{:02}T{:02}:00:00Z", 2026 - day / 336,
                                  12 - day / 28 % 12, 28 - day % 28, 23 - i % 24));
            sqlite3_bind_int(card, 9, linked ? 0 : 1);
            if (!linked)
                bind_copy(card, 10, person);
            sqlite3_bind_int64(card, 11, static_cast<sqlite3_int64>(1'775'520'000 - i));
            bind_copy(card, 12,
                      fmt::format(R"([{{"product_id":"{}","serial_id":null}},)"
                                  R"({{"product_id":"{}","serial_id":null}}])",
                                  web_product_id(first), web_product_id(second)));
            if (i % 10 != 3)
                sqlite3_bind_int64(card, 13, static_cast<sqlite3_int64>(100'000 + i));
            bind_copy(card, 14, fmt::format("#{}", 1000 + shape.cards - i));
            card.run();
        }
        // A queue as a working day leaves it: some cards' edits waiting.
        Prepared edit(db,
                      "INSERT INTO pending_edits (entity_type, entity_id, edit_type, "
                      "payload, created_at) VALUES ('card', ?1, 'SaveCard', '{}', "
                      "'2026-02-01T10:00:00Z')");
        for (std::size_t i = 0; i < shape.cards; i += 97) {
            bind_copy(edit, 1, web_card_id(i));
            edit.run();
        }
    }
    exec(db, "COMMIT");
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
}

}  // namespace harbrook::bench
