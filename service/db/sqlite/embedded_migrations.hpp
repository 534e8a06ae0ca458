// The twelve schema migrations of the Harbrook database, embedded in the
// program in the order they apply. Their texts are frozen once released: a
// database records each one's checksum, so a change to any byte (comments
// included) makes every later run refuse that database. A new schema change
// is a new migration with the next version.
#pragma once

#include <array>
#include <string_view>

namespace harbrook::db::sqlite {

struct EmbeddedMigration {
    std::string_view name;  // "V{number}__{name}"
    std::string_view sql;
};

extern const std::array<EmbeddedMigration, 12> kEmbeddedMigrations;

}  // namespace harbrook::db::sqlite
