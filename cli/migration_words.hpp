// How `harbrook` tells the operator about migrations: each named as the
// migration lists write it (V003__add_avatar_hash), and the runner's refusals
// in plain sentences. Built from an error's kind and the migrations it
// carries, never from its text, whose fixed form belongs to the runner. Pure
// functions; safe on any thread.
#pragma once

#include <string>

#include "service/db/sqlite/migration.hpp"

namespace harbrook::cli {

// "V003__add_avatar_hash": the prefix, the version with at least three
// digits, "__" and the name.
[[nodiscard]] std::string migration_label(const db::sqlite::MigrationRecord& migration);

// Why the runner refused a history or failed, in one sentence naming the
// migrations by their labels: "checksum of V003__add_avatar_hash differs from
// this build's". A failure of the database itself, and a malformed name,
// keep the runner's own text.
[[nodiscard]] std::string plain_words(const db::sqlite::MigrationError& error);

}  // namespace harbrook::cli
