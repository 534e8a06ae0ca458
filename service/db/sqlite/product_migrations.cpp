/*
 * Embeds the SQL text of the edit delivery schema and exports it in a list that pairs a name with
 * each text. The list is first built private to this unit, where its names are checked during
 * compilation, and then copied into the exported array. No SQL runs here; the tables appear when a
 * runner applies the list to a store.
 */
#include "service/db/sqlite/product_migrations.hpp"

namespace harbrook::db::sqlite {
namespace {

// The SQL comments sit inside the raw string, so they belong to the migration's text as much as
// the statements do. In flush_lease the primary key together with CHECK (slot = 1) leaves room for
// a single row. The two ON DELETE CASCADE clauses take effect only on a connection that has
// SQLite's foreign keys switched on.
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

constexpr std::array<EmbeddedMigration, 1> kList = {{
    {"V001__edit_delivery_ledger", kV001},
}};

// A misspelt name stops the build here instead of surfacing when a store is opened.
static_assert(all_names_well_formed(kList),
              "every product migration name must be V{number}__{name}");

}  // namespace

const std::array<EmbeddedMigration, 1> kProductMigrations = kList;

}  // namespace harbrook::db::sqlite
