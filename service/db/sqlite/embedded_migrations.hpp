// The twelve schema migrations of the Harbrook database, embedded in the
// program in the order they apply. Their texts are frozen once released: a
// database records each one's checksum, so a change to any byte (comments
// included) makes every later run refuse that database. A new schema change
// is a new migration with the next version.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "service/db/sqlite/migration_name.hpp"

namespace harbrook::db::sqlite {

struct EmbeddedMigration {
    std::string_view name;  // "V{number}__{name}"
    std::string_view sql;
};

extern const std::array<EmbeddedMigration, 12> kEmbeddedMigrations;

// Whether every name of an embedded list is "V{number}__{name}": a list
// asserts it at compile time, since a malformed name is a programming error.
constexpr bool all_names_well_formed(std::span<const EmbeddedMigration> list) {
    for (const auto& migration : list) {
        if (!parse_migration_name(migration.name))
            return false;
    }
    return true;
}

}  // namespace harbrook::db::sqlite
