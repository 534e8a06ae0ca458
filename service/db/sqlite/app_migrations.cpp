/*
 * Holds the SQL text of ten schema steps and publishes them, in order, as name and text pairs in
 * kAppMigrations. Later steps build on earlier ones: V004 alters the request_log that V001
 * creates, and V008's triggers react to updates on the same cards table that V007 gives a version
 * trigger. Nine texts are plain literals, while V008 is joined at compile time from literals and
 * two macros. The SQL comments sit inside the literals, so they are part of each migration's text.
 */
#include "service/db/sqlite/app_migrations.hpp"

namespace harbrook::db::sqlite {
namespace {

// The keys carry the "one per" rules. mirror_ledger can hold one row per (entity_type, entity_id),
// and flush_lease one row in all, because slot is the primary key and CHECK admits only 1. The two
// ON DELETE CASCADE clauses remove a note's comment record and an edit's refusal with their parent
// row, which SQLite does only on connections where foreign key enforcement is on. mirror_ledger
// has no foreign key, so deleting an entity leaves its ledger row in place.
constexpr std::string_view kV001 =
    R"sql(-- Edit delivery's durable records. One issue per entity and one comment
-- per note rest on the ledger: a creating request's first send time is
-- committed before the request and cleared only when its outcome is known.

-- Per mirrored entity: its issue, and while a creating request's outcome is
-- unknown, when the first such request was sent. For a unit, the product
-- issue it hangs under as a sub-issue, or why it could not.
CREATE TABLE mirror_ledger (
    entity_type    TEXT NOT NULL,
    entity_id      TEXT NOT NULL,
    issue_number   INTEGER,
    issue_id       INTEGER,
    create_sent_at TEXT,
    parent_number  INTEGER,
    parent_problem TEXT,
    PRIMARY KEY (entity_type, entity_id)
) WITHOUT ROWID;

-- Per note row: when its comment was first sent while the outcome is
-- unknown, the comment once posted, or why GitHub refused it for good.
CREATE TABLE note_comments (
    note_id    INTEGER PRIMARY KEY REFERENCES notes(id) ON DELETE CASCADE,
    sent_at    TEXT,
    comment_id INTEGER,
    refusal    TEXT
);

-- The one flusher allowed on this file; expires_at in ms since 1970.
CREATE TABLE flush_lease (
    slot       INTEGER PRIMARY KEY CHECK (slot = 1),
    holder     TEXT NOT NULL,
    pid        INTEGER NOT NULL,
    host       TEXT NOT NULL,
    expires_at INTEGER NOT NULL
);

-- Mutating requests of the last hour (ms since 1970), so that pacing holds
-- across runs and processes.
CREATE TABLE request_log (
    id       INTEGER PRIMARY KEY AUTOINCREMENT,
    sent_at  INTEGER NOT NULL,
    creating INTEGER NOT NULL
);
CREATE INDEX request_log_by_time ON request_log (sent_at);

-- Why GitHub refused an edit for good; goes with the edit.
CREATE TABLE edit_refusals (
    edit_id INTEGER PRIMARY KEY REFERENCES pending_edits(id) ON DELETE CASCADE,
    reason  TEXT NOT NULL
);
)sql";

// The CHECK on shopify_sync keeps the cursor whole: each IS NULL yields 0 or 1, so a row with a
// time but no order id compares 0 = 1 and is refused, while both set or both NULL pass. With shop
// as the primary key, a second lease row for the same shop cannot be inserted; a new holder has to
// replace or update the existing one.
constexpr std::string_view kV002 =
    R"sql(-- The Shopify sync's state per shop, and the index that matches an order
-- to its card.

-- How far the sync has read a shop's orders: the (updatedAt, order id) of
-- the last order written, committed with that page's cards; and when a pass
-- last reached the end of the orders.
CREATE TABLE shopify_sync (
    shop              TEXT PRIMARY KEY,
    cursor_updated_at TEXT,
    cursor_order_id   TEXT,
    last_good_sync_at TEXT,
    CHECK ((cursor_updated_at IS NULL) = (cursor_order_id IS NULL))
) WITHOUT ROWID;

-- The one sync allowed per shop; expires_at in ms since 1970.
CREATE TABLE shopify_sync_lease (
    shop       TEXT PRIMARY KEY,
    holder     TEXT NOT NULL,
    pid        INTEGER NOT NULL,
    host       TEXT NOT NULL,
    expires_at INTEGER NOT NULL
) WITHOUT ROWID;

CREATE INDEX cards_by_shopify_order_id ON cards (shopify_order_id);
)sql";

// The key includes the shop, so the same order id under two shops keeps two separate stamps. The
// stamp is one text compared as a whole: a change to how it is composed makes stored stamps differ
// and leads to full reads of those orders.
constexpr std::string_view kV003 =
    R"sql(-- What the Shopify sync last read in full of each order: the order's light
-- fields (updatedAt, return status, fulfilment status) as one text, written
-- with the order's card. A pass first reads the light fields alone and reads
-- in full only the orders whose text differs from this one.
CREATE TABLE shopify_sync_orders (
    shop     TEXT NOT NULL,
    order_id TEXT NOT NULL,
    stamp    TEXT NOT NULL,
    PRIMARY KEY (shop, order_id)
) WITHOUT ROWID;
)sql";

// The column has no default, so requests logged before this step read as NULL, just like one still
// in flight. Code that reads answered_at has to cope with both.
constexpr std::string_view kV004 =
    R"sql(-- When each logged request's answer came (ms since 1970): the gap before
-- the next mutating request counts from the previous one's answer. NULL
-- while the request is in flight, or when its process died before the
-- answer came.
ALTER TABLE request_log ADD COLUMN answered_at INTEGER;
)sql";

// In cards_board a 'Delivered' card falls in group 3; an unknown status or NULL matches no WHEN
// and falls in group 6. coalesce turns a missing date into '', which sorts below every other text
// and, unlike NULL, can be compared with a cursor. card_id comes last to break ties between equal
// dates, giving the cards of a group one fixed order. Read backwards, the index yields date and id
// both descending, so a page needs no sort.
constexpr std::string_view kV005 =
    R"sql(-- The orders board's reads: a page of one shipment-status group, newest
-- shipment date first, by keyset; and per card of a page its product names,
-- its assigned units and its queued edits, each found by key.

-- The group and sort date are the expressions the board's query writes,
-- character for character: SQLite uses an expression index only for the same
-- expression.
CREATE INDEX cards_board ON cards (
    CASE shipment_status WHEN 'Preparing' THEN 0 WHEN 'Packing' THEN 1 WHEN 'In Transit' THEN 2 WHEN 'Delivered' THEN 3 WHEN 'Return Created' THEN 4 WHEN 'Return Underway' THEN 5 ELSE 6 END,
    coalesce(shipment_status_date, ''),
    card_id
);
CREATE INDEX card_product_names_by_card ON card_product_names (card_id, position);
CREATE INDEX serial_instances_by_card ON serial_instances (assigned_card_id);
CREATE INDEX pending_edits_by_entity ON pending_edits (entity_type, entity_id);
)sql";

// One row per shop, so a shop's ranges follow one another in the same row rather than side by
// side. Both JSON columns default to '[]' and are NOT NULL, so a reader finds a list even before
// anything was added. The CHECKs refuse a status outside the three names and a negative file
// position.
constexpr std::string_view kV006 =
    R"sql(-- A shop's first import through one Shopify bulk operation: the operation's
-- id and start time, written before anything else so that a killed import
-- resumes the same operation instead of starting a second; how far its file
-- has been written (bytes, committed with each page's cards); and the orders
-- the file could not complete, read afterwards by the paced sync's reads.
-- A shop too large for one operation (TIMEOUT) is imported by ranges of
-- createdAt, one operation each: the current one's range (NULL: open) and
-- the ranges still to run after it (a JSON list of [from, before|null]).
CREATE TABLE shopify_bulk_import (
    shop           TEXT PRIMARY KEY,
    operation_id   TEXT NOT NULL,
    started_at     TEXT NOT NULL,
    status         TEXT NOT NULL CHECK (status IN ('running', 'importing', 'done')),
    file_position  INTEGER NOT NULL DEFAULT 0 CHECK (file_position >= 0),
    follow_ups     TEXT NOT NULL DEFAULT '[]',
    created_from   TEXT,
    created_before TEXT,
    ranges_left    TEXT NOT NULL DEFAULT '[]'
) WITHOUT ROWID;
)sql";

// Traced for a card at version 4: an update that leaves version alone has NEW = OLD = 4, so the
// trigger writes 5. That inner update has OLD 4 and NEW 5, the WHEN is false, and it stops there
// even with recursive triggers on. An update that itself sets a different version is not raised
// again. The row is found by NEW.card_id because the update may have changed the id. Cards that
// exist when this runs start at version 1.
constexpr std::string_view kV007 =
    R"sql(-- The team's writes: a recipient's name and removal mark, and a version
-- per card so that two people editing the same card conflict.

-- The name the team knows the recipient by; NULL until someone gives one.
ALTER TABLE recipients ADD COLUMN name TEXT;
-- When the recipient was removed (UTC text); NULL while present.
ALTER TABLE recipients ADD COLUMN removed_at TEXT;

-- Raised by one on every update of a card row, whoever writes it (the
-- Shopify sync included), so an edit made against an older version is seen
-- as a conflict. The trigger's own update leaves the version moved, so it
-- does not fire again.
ALTER TABLE cards ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
CREATE TRIGGER cards_version_bump AFTER UPDATE ON cards
WHEN NEW.version = OLD.version
BEGIN
    UPDATE cards SET version = OLD.version + 1 WHERE card_id = NEW.card_id;
END;
)sql";

// The search index's refresh of one card, keyed by `key` (an SQL expression
// of the trigger's row): its document dropped, then written again from the
// card's rows when the card exists. Every trigger of V008 runs it, so the
// text is made once here; the migration's text (and its checksum) is the
// expansion.
#define HARBROOK_SEARCH_REFRESH(key)                                                         \
    "    DELETE FROM card_search WHERE rowid = "                                             \
    "(SELECT doc FROM card_search_docs WHERE card_id = " key                                 \
    ");\n"                                                                                   \
    "    INSERT OR IGNORE INTO card_search_docs (card_id) "                                  \
    "SELECT card_id FROM cards WHERE card_id = " key                                         \
    ";\n"                                                                                    \
    "    INSERT INTO card_search (rowid, order_name, email, names, products, serials) "      \
    "SELECT d.doc, c.shopify_order_name, c.email, "                                          \
    "coalesce(c.recipient_name, '') || ' | ' || coalesce(c.unassigned_customer_name, ''), "  \
    "(SELECT group_concat(name, ' | ') FROM card_product_names WHERE card_id = c.card_id), " \
    "(SELECT group_concat(serial_id, ' | ') FROM serial_instances "                          \
    "WHERE assigned_card_id = c.card_id) "                                                   \
    "FROM cards c JOIN card_search_docs d ON d.card_id = c.card_id WHERE c.card_id = " key ";\n"
// Removes a card from the index altogether, whereas the refresh keeps its card_search_docs row and
// so its rowid. The order matters: the search row is found through card_search_docs, so deleting
// that row first would leave the card's old text in card_search with nothing pointing to it.
#define HARBROOK_SEARCH_DROP(key)                            \
    "    DELETE FROM card_search WHERE rowid = "             \
    "(SELECT doc FROM card_search_docs WHERE card_id = " key \
    ");\n"                                                   \
    "    DELETE FROM card_search_docs WHERE card_id = " key ";\n"

// A changed card is dropped under its old id and refreshed under the new one, since card_id itself
// may change. A unit moved from card A to card B refreshes both, so A loses the serial and B gains
// it. The unit update trigger needs no WHEN: for an unassigned side the key is NULL, "card_id =
// NULL" matches no row, and that refresh does nothing. The same holds for a card already deleted.
// The closing fill writes card_search_docs first because its doc numbers become the rowids of
// card_search.
constexpr std::string_view kV008 =
    R"sql(-- Search across the cards: order name, email, recipient and customer
-- names, product names and the serials of the units a card holds, as
-- substrings (FTS5's trigram tokenizer, case-insensitive). The recipient's
-- name is the card's own copy (recipient_name), so the index follows the
-- card alone. Triggers keep every card's document current in the same
-- transaction as the write; the migration fills it for the cards that exist.

-- One document per card. Its rowid comes from card_search_docs, whose
-- INTEGER PRIMARY KEY no VACUUM renumbers (cards' own rowid may change).
CREATE TABLE card_search_docs (
    doc     INTEGER PRIMARY KEY,
    card_id TEXT NOT NULL UNIQUE
);
CREATE VIRTUAL TABLE card_search USING fts5(
    order_name, email, names, products, serials,
    tokenize = 'trigram'
);

-- Queries shorter than a trigram match order names by prefix.
CREATE INDEX cards_by_order_name ON cards (shopify_order_name);

CREATE TRIGGER card_search_card_added AFTER INSERT ON cards BEGIN
)sql" HARBROOK_SEARCH_REFRESH("new.card_id") R"sql(END;
CREATE TRIGGER card_search_card_changed AFTER UPDATE OF
    card_id, shopify_order_name, email, recipient_name, unassigned_customer_name ON cards BEGIN
)sql" HARBROOK_SEARCH_DROP("old.card_id") HARBROOK_SEARCH_REFRESH("new.card_id") R"sql(END;
CREATE TRIGGER card_search_card_removed AFTER DELETE ON cards BEGIN
)sql" HARBROOK_SEARCH_DROP("old.card_id") R"sql(END;

CREATE TRIGGER card_search_name_added AFTER INSERT ON card_product_names BEGIN
)sql" HARBROOK_SEARCH_REFRESH("new.card_id") R"sql(END;
CREATE TRIGGER card_search_name_changed AFTER UPDATE ON card_product_names BEGIN
)sql" HARBROOK_SEARCH_REFRESH("old.card_id") HARBROOK_SEARCH_REFRESH("new.card_id") R"sql(END;
CREATE TRIGGER card_search_name_removed AFTER DELETE ON card_product_names BEGIN
)sql" HARBROOK_SEARCH_REFRESH("old.card_id") R"sql(END;

CREATE TRIGGER card_search_unit_added AFTER INSERT ON serial_instances
    WHEN new.assigned_card_id IS NOT NULL BEGIN
)sql" HARBROOK_SEARCH_REFRESH("new.assigned_card_id") R"sql(END;
CREATE TRIGGER card_search_unit_changed AFTER UPDATE OF serial_id, assigned_card_id
    ON serial_instances BEGIN
)sql" HARBROOK_SEARCH_REFRESH("old.assigned_card_id")
        HARBROOK_SEARCH_REFRESH("new.assigned_card_id") R"sql(END;
CREATE TRIGGER card_search_unit_removed AFTER DELETE ON serial_instances
    WHEN old.assigned_card_id IS NOT NULL BEGIN
)sql" HARBROOK_SEARCH_REFRESH("old.assigned_card_id") R"sql(END;

-- The cards that exist now.
INSERT INTO card_search_docs (card_id) SELECT card_id FROM cards ORDER BY card_id;
INSERT INTO card_search (rowid, order_name, email, names, products, serials)
SELECT d.doc, c.shopify_order_name, c.email,
       coalesce(c.recipient_name, '') || ' | ' || coalesce(c.unassigned_customer_name, ''),
       (SELECT group_concat(name, ' | ') FROM card_product_names WHERE card_id = c.card_id),
       (SELECT group_concat(serial_id, ' | ') FROM serial_instances
         WHERE assigned_card_id = c.card_id)
FROM cards c JOIN card_search_docs d ON d.card_id = c.card_id;
)sql";

// Existing recipients start with project_updated_at NULL, meaning no item has been recorded for
// them yet. Neither index is UNIQUE, so the schema does not stop two recipients from carrying the
// same github_item_id. The lease has its own table, apart from the pass's state, so taking or
// releasing it leaves the cursor as it was.
constexpr std::string_view kV009 =
    R"sql(-- The project sync's records: what it last wrote of each recipient, where a
-- project's pass stands, and the one sync allowed per project.

-- The updatedAt of the project item last written onto the recipient (RFC
-- 3339 text as GitHub sent it): a pass writes an item only when GitHub's
-- differs. A recipient follows the item whose node id is its github_item_id.
ALTER TABLE recipients ADD COLUMN project_updated_at TEXT;
CREATE INDEX recipients_by_github_item ON recipients (github_item_id);
CREATE INDEX cards_by_shopify_customer ON cards (shopify_customer_id);

-- Per project ("OWNER/NUMBER"): while a pass is under way, when it began,
-- the project's node id and the items cursor after the last page it
-- committed (written with that page's recipients), so that a pass cut short
-- goes on from there; and when a pass last reached the end.
CREATE TABLE project_sync (
    project           TEXT PRIMARY KEY,
    project_id        TEXT,
    pass_started_at   TEXT,
    pass_cursor       TEXT,
    last_good_sync_at TEXT
) WITHOUT ROWID;

-- The one sync allowed per project; expires_at in ms since 1970.
CREATE TABLE project_sync_lease (
    project    TEXT PRIMARY KEY,
    holder     TEXT NOT NULL,
    pid        INTEGER NOT NULL,
    host       TEXT NOT NULL,
    expires_at INTEGER NOT NULL
) WITHOUT ROWID;
)sql";

// With note_date second in the key, one card's notes lie together in date order, and reading them
// backwards gives newest first without a sort.
constexpr std::string_view kV010 =
    R"sql(-- A recipient's page: their cards, found by recipient, and the notes of
-- those cards, found by card, newest first.
CREATE INDEX cards_by_recipient ON cards (recipient_id);
CREATE INDEX notes_by_card ON notes (card_id, note_date);
)sql";

#undef HARBROOK_SEARCH_DROP
#undef HARBROOK_SEARCH_REFRESH

// The position in this list is the order of the migrations, so a new entry belongs at the end. The
// count stands in the type here, in the definition below and in the header, and the three must
// agree.
constexpr std::array<EmbeddedMigration, 10> kList = {{
    {"V001__edit_delivery_ledger", kV001},
    {"V002__shopify_sync_state", kV002},
    {"V003__shopify_sync_orders", kV003},
    {"V004__request_log_answers", kV004},
    {"V005__board_indexes", kV005},
    {"V006__shopify_bulk_import", kV006},
    {"V007__team_records", kV007},
    {"V008__search", kV008},
    {"V009__project_sync", kV009},
    {"V010__recipient_reads", kV010},
}};

// This can run at compile time because kList is constexpr; the header declares the public array
// only as extern const, which would not do here.
static_assert(all_names_well_formed(kList), "every app migration name must be V{number}__{name}");

}  // namespace

// A namespace-scope const has internal linkage by default; the extern declaration in the included
// header is what makes this one visible to other translation units.
const std::array<EmbeddedMigration, 10> kAppMigrations = kList;

}  // namespace harbrook::db::sqlite
