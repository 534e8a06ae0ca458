#include "service/db/sqlite/embedded_migrations.hpp"

namespace harbrook::db::sqlite {
namespace {

constexpr std::string_view kV001 =
    R"sql(-- Initial schema of the Harbrook SQLite database, covering every entity of
-- the data flow: recipients, cards (one Shopify order each) with their product
-- names and notes, products and their serial units, card archive state, and
-- the queue of edits waiting to be written to GitHub.
--
-- Design rules recorded by what is absent:
-- * recipients carry no github_profile_url column;
-- * shipment fields (shipment_status, shipment_status_date) live on cards,
--   not on recipients;
-- * there are no scalar summary columns for a recipient's items or latest
--   note (item_summary, latest_note);
-- * products and units have no unit_refs_json or parent_ref columns: the
--   link between a product and its units is held in GitHub sub-issues.

CREATE TABLE IF NOT EXISTS recipients (
    recipient_id        TEXT PRIMARY KEY,
    github_item_id      TEXT,
    shopify_customer_id TEXT,
    discord_username    TEXT,
    discord_user_id     TEXT,
    version             INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS cards (
    card_id                  TEXT PRIMARY KEY,
    recipient_id             TEXT REFERENCES recipients(recipient_id),
    shopify_order_id         TEXT,
    shopify_customer_id      TEXT,
    recipient_name           TEXT,
    email                    TEXT,
    shipment_status          TEXT,
    shipment_status_date     TEXT,
    partial_data             INTEGER NOT NULL DEFAULT 0,
    is_unassigned            INTEGER NOT NULL DEFAULT 0,
    unassigned_customer_name TEXT,
    last_updated_at          INTEGER
);

CREATE TABLE IF NOT EXISTS card_product_names (
    id       INTEGER PRIMARY KEY AUTOINCREMENT,
    card_id  TEXT NOT NULL REFERENCES cards(card_id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    name     TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS notes (
    id        INTEGER PRIMARY KEY AUTOINCREMENT,
    card_id   TEXT NOT NULL REFERENCES cards(card_id) ON DELETE CASCADE,
    note_date TEXT NOT NULL,
    content   TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS products (
    product_id          TEXT PRIMARY KEY,
    name                TEXT NOT NULL,
    image_url           TEXT,
    shopify_product_url TEXT,
    is_serializable     INTEGER NOT NULL DEFAULT 0,
    github_issue_id     TEXT
);

CREATE TABLE IF NOT EXISTS serial_instances (
    serial_id        TEXT NOT NULL,
    product_id       TEXT NOT NULL REFERENCES products(product_id),
    state            TEXT NOT NULL DEFAULT 'Created',
    assigned_card_id TEXT REFERENCES cards(card_id),
    assigned_at      TEXT,
    PRIMARY KEY (serial_id, product_id)
);

CREATE TABLE IF NOT EXISTS archive_records (
    card_id       TEXT PRIMARY KEY REFERENCES cards(card_id),
    archive_state INTEGER NOT NULL DEFAULT 0,
    archived_at   TEXT
);

CREATE TABLE IF NOT EXISTS pending_edits (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    entity_type TEXT NOT NULL,
    entity_id   TEXT NOT NULL,
    edit_type   TEXT NOT NULL,
    payload     TEXT NOT NULL,
    created_at  TEXT NOT NULL
);
)sql";

constexpr std::string_view kV002 =
    R"sql(-- Recipient columns that mirror fields of the GitHub project: the purpose,
-- the vision prescription for the right (OD) and left (OS) eye, and the
-- product names with their Shopify URLs as parallel arrays (the n-th URL
-- belongs to the n-th name). purpose_color is derived from purpose for
-- display and is stored only for convenience.
ALTER TABLE recipients ADD COLUMN purpose              TEXT;
ALTER TABLE recipients ADD COLUMN purpose_color        TEXT;
ALTER TABLE recipients ADD COLUMN vision_rx_od         TEXT;
ALTER TABLE recipients ADD COLUMN vision_rx_os         TEXT;
ALTER TABLE recipients ADD COLUMN product_names        TEXT;
ALTER TABLE recipients ADD COLUMN product_shopify_urls TEXT;
)sql";

constexpr std::string_view kV003 =
    R"sql(-- Two-tier cache of Discord avatars: a durable copy on a GitHub branch plus a
-- local disk cache. The Discord user name and id columns exist since V001.
ALTER TABLE recipients ADD COLUMN avatar_hash TEXT;
ALTER TABLE recipients ADD COLUMN avatar_gh_sha TEXT;
)sql";

constexpr std::string_view kV004 =
    R"sql(-- GitHub issue numbers of products and units, for issue sync tracking. No unit
-- reference or parent reference columns: GitHub sub-issues carry the
-- parent/child link between a product and its units.
ALTER TABLE products ADD COLUMN github_issue_number INTEGER;
ALTER TABLE serial_instances ADD COLUMN github_issue_number INTEGER;
)sql";

constexpr std::string_view kV005 =
    R"sql(-- Structured product references on cards: a JSON array of objects with
-- "product_id" and "serial_id", replacing the free-form product names for
-- product assignment, e.g. [{"product_id":"abc","serial_id":"HMD-001"}].
ALTER TABLE cards ADD COLUMN product_refs_json TEXT DEFAULT '[]';
)sql";

constexpr std::string_view kV006 =
    R"sql(-- Cards get the number of the "hb-card" GitHub issue that mirrors each card.
-- Notes get a write-back sync time, meant for a later two-way sync.
-- Pending edits get the retry count and last attempt time that the
-- PendingEditFlusher uses for its back-off.
ALTER TABLE cards ADD COLUMN github_issue_number INTEGER;
ALTER TABLE notes ADD COLUMN synced_at TEXT;
ALTER TABLE pending_edits ADD COLUMN retry_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pending_edits ADD COLUMN last_attempted_at TEXT;
)sql";

constexpr std::string_view kV007 = R"sql(-- Renames the unit state "Created" to "Available".
UPDATE serial_instances SET state = 'Available' WHERE state = 'Created';
)sql";

constexpr std::string_view kV008 = R"sql(-- Renames card shipment statuses to the new state names.
UPDATE cards SET shipment_status = 'Preparing' WHERE shipment_status = 'Not Shipped';
UPDATE cards SET shipment_status = 'Preparing' WHERE shipment_status = 'Unfulfilled';
UPDATE cards SET shipment_status = 'Packing' WHERE shipment_status = 'Label Created';
UPDATE cards SET shipment_status = 'Packing' WHERE shipment_status = 'Shipped';
UPDATE cards SET shipment_status = 'Return In Transit' WHERE shipment_status = 'Return Initiated';
)sql";

constexpr std::string_view kV009 =
    R"sql(-- Renames "Return In Transit" to "Return Underway" in cards and units.
UPDATE cards SET shipment_status = 'Return Underway' WHERE shipment_status = 'Return In Transit';
UPDATE serial_instances SET state = 'Return Underway' WHERE state = 'Return In Transit';
)sql";

constexpr std::string_view kV010 =
    R"sql(-- Renames "Return Initiated" to "Return Created" in cards and units.
UPDATE cards SET shipment_status = 'Return Created' WHERE shipment_status = 'Return Initiated';
UPDATE serial_instances SET state = 'Return Created' WHERE state = 'Return Initiated';
)sql";

constexpr std::string_view kV011 =
    R"sql(-- The Shopify order's display name: a "#" followed by letters and digits.
ALTER TABLE cards ADD COLUMN shopify_order_name TEXT;
)sql";

constexpr std::string_view kV012 = R"sql(-- The GitHub handle of a note's author.
ALTER TABLE notes ADD COLUMN author TEXT;
)sql";

constexpr std::array<EmbeddedMigration, 12> kList = {{
    {"V001__initial_schema", kV001},
    {"V002__add_recipient_columns", kV002},
    {"V003__add_avatar_hash", kV003},
    {"V004__products_schema_fix", kV004},
    {"V005__card_product_refs", kV005},
    {"V006__card_issue_and_note_sync", kV006},
    {"V007__serial_state_rename", kV007},
    {"V008__shipment_status_rename", kV008},
    {"V009__return_underway_rename", kV009},
    {"V010__return_created_rename", kV010},
    {"V011__add_shopify_order_name", kV011},
    {"V012__notes_author", kV012},
}};

// A malformed embedded name is a programming error: refuse to build.
static_assert(all_names_well_formed(kList),
              "every embedded migration name must be V{number}__{name}");

}  // namespace

const std::array<EmbeddedMigration, 12> kEmbeddedMigrations = kList;

}  // namespace harbrook::db::sqlite
