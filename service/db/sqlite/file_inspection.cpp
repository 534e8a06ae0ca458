// Judging an existing file before anything writes to it: its header, then
// from one read snapshot its application_id, schema, length and history.
#include "service/db/sqlite/file_inspection.hpp"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

#include "service/db/sqlite/app_migrations.hpp"
#include "service/db/sqlite/embedded_migrations.hpp"
#include "service/db/sqlite/file_support.hpp"
#include "service/db/sqlite/summary.hpp"

namespace harbrook::db::sqlite {
namespace {

namespace fs = std::filesystem;

// The first bytes of every SQLite database file, its format's signature.
constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};

// The file's size and header against the page count SQLite reports: a file
// cut short (with no WAL that could hold the missing pages) is damaged.
std::optional<FileError> check_length(Connection& connection, const fs::path& path,
                                      const std::string& name) {
    std::error_code ec;
    if (fs::exists(name + "-wal", ec))
        return std::nullopt;
    const auto size = fs::file_size(path, ec);
    auto pages = pragma_int(connection, "PRAGMA page_count");
    auto page_size = pragma_int(connection, "PRAGMA page_size");
    if (ec || !pages || !page_size)
        return std::nullopt;
    if (static_cast<std::uintmax_t>(*pages) * static_cast<std::uintmax_t>(*page_size) > size) {
        return file_error(FileErrorKind::corrupt, path,
                          fmt::format("the database is damaged: its header counts {} pages of {} "
                                      "bytes but the file holds {} bytes",
                                      *pages, *page_size, size));
    }
    return std::nullopt;
}

FileError foreign(const fs::path& path, std::int64_t application_id) {
    return file_error(FileErrorKind::foreign_application, path,
                      application_id == 0
                          ? std::string("the file is an SQLite database of another application "
                                        "(it has tables but no application_id)")
                          : fmt::format("the file is an SQLite database of another application "
                                        "(application_id {}, a Harbrook store has {})",
                                        hex(application_id), hex(kHarbrookApplicationId)));
}

// The lists of migrations that open_file applies, in the order it applies
// them; another list is one more entry here.
constexpr SchemaList kMigrationLists[] = {SchemaList::core, SchemaList::app};

FileError refused_history(const fs::path& path, MigrationError error) {
    FileError refused =
        error.kind == MigrationErrorKind::missing_version
            ? file_error(
                  FileErrorKind::newer_schema, path,
                  fmt::format("the file was written by a newer Harbrook: {}", to_string(error)))
            : file_error(FileErrorKind::migration_failed, path, failed_migrations(error));
    refused.store_error = error.cause;
    refused.migration = std::move(error);
    return refused;
}

}  // namespace

std::string failed_migrations(const MigrationError& error) {
    if (error.cause && error.cause->kind == StoreErrorKind::sqlite_failure)
        return fmt::format("the schema migrations failed: the file {}", plain_cause(*error.cause));
    return fmt::format("the schema migrations failed: {}", to_string(error));
}

std::expected<void, FileError> check_header(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size == 0)
        return {};  // empty: the store's first pages are in its WAL
    std::ifstream in(path, std::ios::binary);
    std::string magic(kSqliteMagic.size(), '\0');
    if (!in.read(magic.data(), static_cast<std::streamsize>(magic.size()))) {
        if (!in.is_open()) {
            return std::unexpected(
                file_error(FileErrorKind::permission_denied, path, "the file cannot be read"));
        }
    }
    if (size < kSqliteHeaderSize || magic != kSqliteMagic) {
        return std::unexpected(file_error(
            FileErrorKind::not_a_database, path,
            size < kSqliteHeaderSize
                ? fmt::format("the file is not an SQLite database (only {} bytes, shorter than "
                              "SQLite's header)",
                              size)
                : std::string("the file is not an SQLite database (no SQLite signature)")));
    }
    return {};
}

std::expected<FileInspection, FileError> inspect_store_file(
    Connection& connection, const fs::path& path, const std::string& name,
    const std::function<void()>& between_reads) {
    // Every read below decides together, so all of them come from one
    // snapshot: another opener may commit a new store's creation at any
    // moment, and an application_id from before it with tables from after
    // it would make a good store look like another application's.
    auto snapshot = Transaction::begin(connection);
    if (!snapshot)
        return std::unexpected(sqlite_error(path, "starting to read", snapshot.error()));
    auto application_id = pragma_int(connection, "PRAGMA application_id");
    if (!application_id) {
        return std::unexpected(
            sqlite_error(path, "reading the application_id", application_id.error()));
    }
    if (between_reads)
        between_reads();
    auto objects = pragma_int(connection, "SELECT count(*) FROM sqlite_schema");
    if (!objects)
        return std::unexpected(sqlite_error(path, "reading the schema", objects.error()));
    auto user_version = pragma_int(connection, "PRAGMA user_version");
    if (!user_version)
        return std::unexpected(
            sqlite_error(path, "reading the user_version", user_version.error()));
    if (auto short_file = check_length(connection, path, name))
        return std::unexpected(std::move(*short_file));

    if (*application_id != kHarbrookApplicationId) {
        // A creation cut short leaves no mark at all; a program that set its
        // user_version made the file its own, even with no table yet.
        if (*application_id == 0 && *objects == 0 && *user_version == 0)
            return FileInspection{.blank = true, .pending = {}, .recorded_version = 0};
        if (*objects == 0) {
            return std::unexpected(file_error(
                FileErrorKind::foreign_application, path,
                fmt::format("the file is an SQLite database of another application (no tables, "
                            "but application_id {} and user_version {})",
                            hex(*application_id), *user_version)));
        }
        return std::unexpected(foreign(path, *application_id));
    }
    FileInspection found;
    for (const SchemaList list : kMigrationLists) {
        auto of_list = pending_migrations(connection, migrations_of(list), history_table_of(list));
        if (!of_list)
            return std::unexpected(refused_history(path, std::move(of_list.error())));
        found.pending.insert(found.pending.end(), of_list->begin(), of_list->end());
        if (list == SchemaList::core)
            found.core_pending = found.pending.size();
    }
    auto recorded = pragma_int(
        connection, fmt::format("SELECT coalesce(max(version), 0) FROM {}", kHistoryTable));
    if (recorded)
        found.recorded_version = static_cast<std::int32_t>(*recorded);
    return found;
}

}  // namespace harbrook::db::sqlite
