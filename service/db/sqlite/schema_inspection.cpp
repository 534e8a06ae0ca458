#include "service/db/sqlite/schema_inspection.hpp"

#include <system_error>

namespace harbrook::db::sqlite {
namespace {

// Both lists' histories and what each still lacks, read through one
// connection (one snapshot). A history `migrate` refuses gives its list no
// pending migrations but the refusal.
std::expected<std::vector<MigrationListState>, StoreError> read_schema(Connection& connection) {
    auto snapshot = Transaction::begin(connection);
    if (!snapshot)
        return std::unexpected(std::move(snapshot.error()));
    std::vector<MigrationListState> lists;
    for (const auto list : {SchemaList::core, SchemaList::app}) {
        auto rows = read_schema_history(connection, list);
        if (!rows)
            return std::unexpected(std::move(rows.error()));
        lists.push_back(
            {list, std::move(*rows),
             pending_migrations(connection, migrations_of(list), history_table_of(list))});
    }
    return lists;
}

// Why a read-only open refused a file whose history may still be read.
bool history_not_current(const OpenError& error) {
    const auto* file = std::get_if<FileError>(&error.cause);
    return file != nullptr && (file->kind == FileErrorKind::newer_schema ||
                               file->kind == FileErrorKind::migration_failed);
}

}  // namespace

std::expected<std::vector<MigrationListState>, SchemaReadError> read_file_schema(
    const std::filesystem::path& path) {
    auto store = open_file(
        path, {.create_if_missing = false, .read_only = true, .older_schema_readable = true});
    std::expected<std::vector<MigrationListState>, StoreError> lists;
    if (store) {
        lists =
            store->with_connection([&](Connection& connection) { return read_schema(connection); });
    } else if (history_not_current(store.error())) {
        // A file no store may open, but a Harbrook file all the same (the
        // open checked its application id): read through a bare, read-only
        // connection.
        std::error_code unusable;
        auto connection = open_read_only_in_place(std::filesystem::absolute(path, unusable));
        if (!connection)
            return std::unexpected(std::move(connection.error()));
        lists = read_schema(*connection);
    } else {
        return std::unexpected(std::move(store.error()));
    }
    if (!lists)
        return std::unexpected(std::move(lists.error()));
    return std::move(*lists);
}

}  // namespace harbrook::db::sqlite
