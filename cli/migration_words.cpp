#include "cli/migration_words.hpp"

#include <fmt/format.h>

namespace harbrook::cli {

using db::sqlite::MigrationErrorKind;

std::string migration_label(const db::sqlite::MigrationRecord& migration) {
    return fmt::format("{}{:03}__{}",
                       migration.prefix == db::sqlite::MigrationPrefix::versioned ? 'V' : 'U',
                       migration.version, migration.name);
}

std::string plain_words(const db::sqlite::MigrationError& error) {
    // An error without the migrations its kind names can only be told as
    // the runner told it.
    if (!error.migration)
        return to_string(error);
    const std::string label = migration_label(*error.migration);
    switch (error.kind) {
        case MigrationErrorKind::repeated_version:
            return fmt::format("migration {} is repeated, migration versions must be unique",
                               label);
        case MigrationErrorKind::missing_version:
            return fmt::format("migration {} is missing from the filesystem", label);
        case MigrationErrorKind::divergent_version:
            if (!error.embedded)
                break;
            if (error.embedded->name != error.migration->name) {
                return fmt::format("the file's migration {} is {} in this build", label,
                                   migration_label(*error.embedded));
            }
            return fmt::format("checksum of {} differs from this build's", label);
        case MigrationErrorKind::invalid_name:
        case MigrationErrorKind::invalid_version:
        case MigrationErrorKind::database_failure:
            break;
    }
    return to_string(error);
}

}  // namespace harbrook::cli
