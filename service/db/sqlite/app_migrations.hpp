// The app's own migration list: the tables that Harbrook adds to the core's
// twelve migrations (edit delivery's ledger, lease, pacing log and its
// answers, refusals; the Shopify sync's cursor and lease per shop and what it
// last read of each order; the board's indexes; the team's records: a
// recipient's name and removal mark, a card's version; the cards' search
// index; the project sync's state, lease and stamp per recipient; the
// indexes of a recipient's page), as a second ordered list with a history
// table of its own. "App" is Harbrook as a program, as against the core
// records it shares; it has nothing to do with Shopify's products.
//
// The same runner applies them with the same rules (run_migrations with
// kAppHistoryTable): open_file runs them after the core's list, in the same
// write transaction; open_app_in_memory does the same for the app's tests.
// open_in_memory, the self-check's store, stays exactly the core's twelve.
//
// Adding a migration to this list: append {"V{next}__{name}", kV00N} to the
// list in app_migrations.cpp and raise the array's size here. Never edit a
// released text (comments included): every file records its checksum and a
// changed text makes later runs refuse the file. An app migration may refer
// to core tables; the core's never refer to the app's.
#pragma once

#include <array>
#include <string_view>

#include "service/db/sqlite/embedded_migrations.hpp"

namespace harbrook::db::sqlite {

// The history table's name is written in every store file, so it keeps the
// list's first name.
inline constexpr std::string_view kAppHistoryTable = "harbrook_product_schema_history";

extern const std::array<EmbeddedMigration, 10> kAppMigrations;

}  // namespace harbrook::db::sqlite
