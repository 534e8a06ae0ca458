// The product's own schema: the tables that the operations product adds to
// the core's twelve migrations (edit delivery's ledger, lease, pacing log
// and its answers, refusals; the Shopify sync's cursor and lease per shop
// and what it last read of each order), as a second ordered list with a
// history table of its own.
//
// The same runner applies them with the same rules (run_migrations with
// kProductHistoryTable): open_file runs them after the core's list, in the
// same write transaction; open_product_in_memory does the same for the
// product's tests. open_in_memory, the self-check's store, stays exactly the
// core's twelve.
//
// Adding a product migration: append {"V{next}__{name}", kV00N} to the list
// in product_migrations.cpp and raise the array's size here. Never edit a
// released text (comments included): every file records its checksum and a
// changed text makes later runs refuse the file. A product migration may
// refer to core tables; the core's never refer to the product's.
#pragma once

#include <array>
#include <string_view>

#include "service/db/sqlite/embedded_migrations.hpp"

namespace harbrook::db::sqlite {

inline constexpr std::string_view kProductHistoryTable = "harbrook_product_schema_history";

extern const std::array<EmbeddedMigration, 6> kProductMigrations;

}  // namespace harbrook::db::sqlite
