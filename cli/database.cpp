#include "cli/database.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace harbrook::cli {
namespace {

using db::sqlite::FileError;
using db::sqlite::FileErrorKind;
using db::sqlite::FileOptions;
using db::sqlite::SchemaHistoryRow;
using db::sqlite::SqliteStore;

CliError open_failure(const db::sqlite::OpenError& error) {
    if (const auto* file = std::get_if<FileError>(&error.cause))
        return file_failure(*file);
    return CliError{CliErrorKind::database, to_string(error)};
}

std::expected<SqliteStore, CliError> open_with(const Context& context, const FileOptions& options) {
    auto store = db::sqlite::open_file(context.database, options);
    if (!store)
        return std::unexpected(open_failure(store.error()));
    return std::move(*store);
}

// Why a read-only open refused a file whose history may still be read.
bool history_not_current(const db::sqlite::OpenError& error) {
    const auto* file = std::get_if<FileError>(&error.cause);
    return file != nullptr && (file->kind == FileErrorKind::newer_schema ||
                               file->kind == FileErrorKind::migration_failed);
}

}  // namespace

CliError file_failure(const FileError& error) {
    const std::string path = db::sqlite::utf8_path(error.path);
    switch (error.kind) {
        case FileErrorKind::missing_file:
            return CliError{CliErrorKind::no_database,
                            fmt::format("no database file at {} (create one with: harbrook "
                                        "migrate)",
                                        path)};
        case FileErrorKind::missing_folder:
            return CliError{CliErrorKind::no_database,
                            fmt::format("cannot use {}: {} (harbrook creates no folder but "
                                        "its default one)",
                                        path, error.cause)};
        case FileErrorKind::needs_migration:
            if (error.versions) {
                return CliError{CliErrorKind::bad_database,
                                fmt::format("{} needs migrating (V{} → V{}): run harbrook "
                                            "migrate, after taking a copy with harbrook backup",
                                            path, error.versions->first, error.versions->second)};
            }
            return CliError{CliErrorKind::bad_database,
                            fmt::format("{} needs migrating (its product tables are missing): run "
                                        "harbrook migrate, after taking a copy with harbrook "
                                        "backup",
                                        path)};
        case FileErrorKind::not_a_file:
        case FileErrorKind::not_a_database:
        case FileErrorKind::corrupt:
        case FileErrorKind::foreign_application:
        case FileErrorKind::newer_schema:
        case FileErrorKind::migration_failed:
            return CliError{CliErrorKind::bad_database, to_string(error)};
        default:
            return CliError{CliErrorKind::file, to_string(error)};
    }
}

CliError store_failure(const Context& context, const db::sqlite::StoreError& error) {
    return CliError{CliErrorKind::database,
                    fmt::format("database error in {}: {}", db::sqlite::utf8_path(context.database),
                                to_string(error))};
}

std::expected<SqliteStore, CliError> open_database(const Context& context) {
    return open_with(context, FileOptions{.create_if_missing = false});
}

std::expected<SqliteStore, CliError> open_database_read_only(const Context& context) {
    return open_with(context, FileOptions{.create_if_missing = false, .read_only = true});
}

std::expected<SqliteStore, CliError> open_database_as_it_is(const Context& context) {
    return open_with(
        context,
        FileOptions{.create_if_missing = false, .read_only = true, .older_schema_readable = true});
}

std::expected<std::vector<db::sqlite::MigrationRecord>, CliError> pending_migrations_of_file(
    const Context& context, db::sqlite::SchemaList list) {
    auto store = open_database_as_it_is(context);
    if (!store)
        return std::unexpected(std::move(store.error()));
    auto pending = store->with_connection([list](db::sqlite::Connection& connection) {
        return db::sqlite::pending_migrations(connection, db::sqlite::migrations_of(list),
                                              db::sqlite::history_table_of(list));
    });
    if (!pending) {
        return std::unexpected(
            CliError{CliErrorKind::bad_database,
                     fmt::format("{}: {}", db::sqlite::utf8_path(context.database),
                                 to_string(pending.error()))});
    }
    return std::move(*pending);
}

std::expected<std::vector<SchemaHistoryRow>, CliError> read_history_of_file(
    const Context& context, db::sqlite::SchemaList list) {
    auto store = db::sqlite::open_file(
        context.database,
        {.create_if_missing = false, .read_only = true, .older_schema_readable = true});
    if (store) {
        auto rows = store->read_schema_history(list);
        if (!rows)
            return std::unexpected(store_failure(context, rows.error()));
        return std::move(*rows);
    }
    if (!history_not_current(store.error()))
        return std::unexpected(open_failure(store.error()));

    // A file no store may open, but a Harbrook file all the same (the open
    // checked its application id): read its history through a bare,
    // read-only connection.
    std::error_code unusable;
    auto connection =
        db::sqlite::open_to_look(std::filesystem::absolute(context.database, unusable));
    if (!connection)
        return std::unexpected(store_failure(context, connection.error()));
    auto rows = db::sqlite::read_schema_history(*connection, list);
    if (!rows)
        return std::unexpected(store_failure(context, rows.error()));
    return std::move(*rows);
}

std::expected<Migrated, CliError> migrate_database(const Context& context) {
    std::error_code error;
    const bool existed = std::filesystem::exists(context.database, error);
    std::vector<SchemaHistoryRow> before;
    std::vector<SchemaHistoryRow> before_product;
    if (existed) {
        // A file whose history cannot be read is left to open_file to name.
        if (auto rows = read_history_of_file(context))
            before = std::move(*rows);
        if (auto rows = read_history_of_file(context, db::sqlite::SchemaList::product))
            before_product = std::move(*rows);
    } else if (context.database_is_default) {
        const auto folder = context.database.parent_path();
        if (std::filesystem::create_directories(folder, error); error) {
            return std::unexpected(CliError{
                CliErrorKind::file, fmt::format("cannot create the folder {}: {}",
                                                db::sqlite::utf8_path(folder), error.message())});
        }
    }

    auto store = open_with(context, FileOptions{.create_if_missing = true});
    if (!store)
        return std::unexpected(std::move(store.error()));
    auto after = store->read_schema_history();
    if (!after)
        return std::unexpected(store_failure(context, after.error()));
    auto after_product = store->read_schema_history(db::sqlite::SchemaList::product);
    if (!after_product)
        return std::unexpected(store_failure(context, after_product.error()));

    const auto added = [](std::vector<SchemaHistoryRow>& rows,
                          const std::vector<SchemaHistoryRow>& earlier) {
        std::erase_if(rows, [&](const SchemaHistoryRow& row) {
            return std::ranges::find(earlier, row.version, &SchemaHistoryRow::version) !=
                   earlier.end();
        });
        return std::move(rows);
    };
    return Migrated{std::move(*store), !existed, added(*after, before),
                    added(*after_product, before_product)};
}

}  // namespace harbrook::cli
