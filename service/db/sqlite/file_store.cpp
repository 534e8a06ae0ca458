// open_file, and the store operations that concern the database file as a
// whole: check_integrity and backup_to.
//
// Opening never writes a file it has not first read and accepted: a
// read-only connection looks at the header, the application_id and the
// schema history before the connection that writes (switching the journal
// to WAL writes the header) is opened. Only an empty file, or an SQLite
// database with no application_id and no schema at all (one whose creation
// was cut short), is made into a new store.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "service/db/sqlite/access_paths.hpp"
#include "service/db/sqlite/embedded_migrations.hpp"
#include "service/db/sqlite/product_migrations.hpp"
#include "service/db/sqlite/statement_result.hpp"
#include "service/db/sqlite/store.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace harbrook::db::sqlite {
namespace {

namespace fs = std::filesystem;

FileError file_error(FileErrorKind kind, const fs::path& path, std::string cause,
                     std::optional<StoreError> store_error = std::nullopt) {
    return FileError{kind, path, std::move(cause), std::move(store_error), std::nullopt};
}

// A failure of SQLite on the file, sorted by what it says about the file.
FileError sqlite_error(const fs::path& path, std::string_view doing, StoreError error) {
    FileErrorKind kind = FileErrorKind::io_failure;
    std::string_view meaning;
    switch (error.primary_code) {
        case SQLITE_NOTADB:
            kind = FileErrorKind::not_a_database;
            meaning = "the file is not an SQLite database";
            break;
        case SQLITE_CORRUPT:
            kind = FileErrorKind::corrupt;
            meaning = "the database is damaged";
            break;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
        case SQLITE_CANTOPEN:
            kind = FileErrorKind::permission_denied;
            meaning = "the file or its folder may not be used as asked";
            break;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            kind = FileErrorKind::busy;
            meaning = "other connections held the file longer than the busy timeout";
            break;
        case SQLITE_FULL:
            meaning = "the disk is full";
            break;
        default:
            meaning = "the file could not be read or written";
            break;
    }
    std::string cause = fmt::format("{} ({}: {})", meaning, doing, to_string(error));
    return file_error(kind, path, std::move(cause), std::move(error));
}

std::string hex(std::int64_t id) {
    return fmt::format("0x{:08x}", static_cast<std::uint32_t>(id));
}

std::expected<std::int64_t, StoreError> pragma_int(Connection& connection, std::string_view sql) {
    return connection.query_one(sql, [](const Row& row) { return row.int64(0); });
}

// Makes a created or renamed file's directory entry durable (POSIX: the
// entry lives in the folder, which fsync of the file does not cover).
void sync_folder(const fs::path& folder) {
#ifndef _WIN32
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
#else
    (void)folder;
#endif
}

// The first bytes of every SQLite database file, its format's signature.
constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};
constexpr std::uintmax_t kSqliteHeaderSize = 100;

// A file too short for SQLite's header, or without its signature, is not a
// database: refused before SQLite reads it.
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

// What the read-only look at an existing, non-empty file found.
struct Inspection {
    bool blank = false;    // an SQLite database with no application_id and no schema
    bool current = false;  // every embedded migration is recorded
};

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

// Whether the history table `table` records every migration of `list`; a
// version the list does not know means a newer Harbrook wrote the file.
std::expected<bool, FileError> history_is_current(Connection& connection, const fs::path& path,
                                                  std::string_view table,
                                                  std::span<const EmbeddedMigration> list) {
    auto has_history = pragma_int(
        connection, fmt::format("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND "
                                "name = '{}'",
                                table));
    if (!has_history)
        return std::unexpected(sqlite_error(path, "reading the schema", has_history.error()));
    if (*has_history == 0)
        return false;

    struct Applied {
        std::int32_t version;
        std::string name;
    };
    auto applied = connection.query_all(
        fmt::format("SELECT version, name FROM {} ORDER BY version", table), [](const Row& row) {
            ColumnReader read(row);
            return read.finish(Applied{read.int32(0), read.text(1)});
        });
    if (!applied)
        return std::unexpected(sqlite_error(path, "reading the schema history", applied.error()));

    std::size_t known = 0;
    for (const Applied& row : *applied) {
        const bool embedded = std::ranges::any_of(list, [&](const auto& m) {
            auto parsed = parse_migration_name(m.name);
            return parsed && parsed->version == row.version;
        });
        if (!embedded) {
            return std::unexpected(file_error(
                FileErrorKind::newer_schema, path,
                fmt::format("the file was written by a newer Harbrook: its schema history "
                            "({}) holds migration V{}__{}, which this build does not know",
                            table, row.version, row.name)));
        }
        ++known;
    }
    return known == list.size();
}

std::expected<Inspection, FileError> inspect(const fs::path& path, const std::string& name,
                                             const FileOptions& options) {
    auto connection = Connection::open(name, OpenMode{.read_only = true, .uri = false});
    if (!connection)
        return std::unexpected(sqlite_error(path, "opening it to read", connection.error()));
    if (auto set = connection->set_busy_timeout(options.busy_timeout); !set)
        return std::unexpected(sqlite_error(path, "setting the busy timeout", set.error()));

    auto application_id = pragma_int(*connection, "PRAGMA application_id");
    if (!application_id) {
        return std::unexpected(
            sqlite_error(path, "reading the application_id", application_id.error()));
    }
    auto objects = pragma_int(*connection, "SELECT count(*) FROM sqlite_schema");
    if (!objects)
        return std::unexpected(sqlite_error(path, "reading the schema", objects.error()));
    if (auto short_file = check_length(*connection, path, name))
        return std::unexpected(std::move(*short_file));

    if (*application_id != kHarbrookApplicationId) {
        if (*application_id == 0 && *objects == 0)
            return Inspection{.blank = true};
        return std::unexpected(file_error(
            FileErrorKind::foreign_application, path,
            *application_id == 0
                ? std::string("the file is an SQLite database of another application (it has "
                              "tables but no application_id)")
                : fmt::format("the file is an SQLite database of another application "
                              "(application_id {}, a Harbrook store has {})",
                              hex(*application_id), hex(kHarbrookApplicationId))));
    }

    auto core = history_is_current(*connection, path, kHistoryTable, kEmbeddedMigrations);
    if (!core)
        return std::unexpected(std::move(core.error()));
    auto product = history_is_current(*connection, path, kProductHistoryTable, kProductMigrations);
    if (!product)
        return std::unexpected(std::move(product.error()));
    return Inspection{.current = *core && *product};
}

// Under the write lock: claims a blank database for Harbrook, or checks that
// the application_id is still ours.
std::expected<void, FileError> claim(Connection& connection, const fs::path& path) {
    auto application_id = pragma_int(connection, "PRAGMA application_id");
    if (!application_id)
        return std::unexpected(
            sqlite_error(path, "reading the application_id", application_id.error()));
    if (*application_id == kHarbrookApplicationId)
        return {};
    auto objects = pragma_int(connection, "SELECT count(*) FROM sqlite_schema");
    if (!objects)
        return std::unexpected(sqlite_error(path, "reading the schema", objects.error()));
    if (*application_id != 0 || *objects != 0) {
        return std::unexpected(file_error(FileErrorKind::foreign_application, path,
                                          "the file became an SQLite database of another "
                                          "application while it was being opened"));
    }
    if (auto set =
            connection.batch(fmt::format("PRAGMA application_id = {}", kHarbrookApplicationId));
        !set) {
        return std::unexpected(sqlite_error(path, "writing the application_id", set.error()));
    }
    return {};
}

// Under the write lock: the application_id, every migration and the access
// paths, committed together.
std::expected<void, FileError> bring_up_to_date(Connection& connection, const fs::path& path) {
    auto transaction = Transaction::begin_immediate(connection);
    if (!transaction)
        return std::unexpected(sqlite_error(path, "taking the write lock", transaction.error()));
    if (auto claimed = claim(connection, path); !claimed)
        return claimed;
    auto migrated = run_migrations(connection);
    if (migrated) {
        // The product's tables come after the core's, under the same lock.
        if (auto indexed = connection.batch(kAccessPaths); !indexed)
            return std::unexpected(sqlite_error(path, "creating the indexes", indexed.error()));
        migrated = run_migrations(connection, kProductMigrations, kProductHistoryTable);
    }
    if (!migrated) {
        // Migrations applied before the failing one stay, as the runner says.
        if (!migrated.error().applied.empty())
            (void)transaction->commit();
        FileError error = file_error(
            FileErrorKind::migration_failed, path,
            fmt::format("the schema migrations failed: {}", to_string(migrated.error())));
        error.store_error = migrated.error().cause;
        error.migration = std::move(migrated.error());
        return std::unexpected(std::move(error));
    }
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(sqlite_error(path, "committing the migrations", committed.error()));
    return {};
}

std::expected<void, FileError> configure(Connection& connection, const fs::path& path,
                                         const FileOptions& options) {
    if (auto set = connection.set_busy_timeout(options.busy_timeout); !set)
        return std::unexpected(sqlite_error(path, "setting the busy timeout", set.error()));
    if (!options.read_only && connection.read_only()) {
        return std::unexpected(
            file_error(FileErrorKind::permission_denied, path, "the file may not be written"));
    }
    // Foreign keys must be on before any other statement, the migrations included.
    if (auto on = connection.batch("PRAGMA foreign_keys = ON;"); !on)
        return std::unexpected(sqlite_error(path, "enforcing foreign keys", on.error()));
    if (!options.read_only) {
        auto mode = connection.query_one("PRAGMA journal_mode = WAL",
                                         [](const Row& row) { return row.text(0); });
        if (!mode)
            return std::unexpected(sqlite_error(path, "switching to WAL", mode.error()));
        if (*mode != "wal") {
            return std::unexpected(file_error(
                FileErrorKind::io_failure, path,
                fmt::format("the journal could not be switched to WAL (it stayed {})", *mode)));
        }
    }
    const std::string_view synchronous = options.durability == Durability::full
                                             ? "PRAGMA synchronous = FULL"
                                             : "PRAGMA synchronous = NORMAL";
    if (auto set = connection.batch(synchronous); !set)
        return std::unexpected(sqlite_error(path, "setting the durability", set.error()));
    return {};
}

OpenError open_error(FileError error) {
    return OpenError{std::move(error)};
}

}  // namespace

std::expected<SqliteStore, OpenError> open_file(const std::filesystem::path& path,
                                                const FileOptions& options) {
    std::error_code ec;
    // Absolute, so that no name can start with "file:" and be taken for a URI.
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) {
        return std::unexpected(
            open_error(file_error(FileErrorKind::io_failure, path,
                                  fmt::format("the path is unusable: {}", ec.message()))));
    }
    const std::string name = utf8_path(absolute);
    const auto status = fs::status(absolute, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        const auto kind = ec == std::errc::permission_denied ? FileErrorKind::permission_denied
                                                             : FileErrorKind::io_failure;
        return std::unexpected(open_error(
            file_error(kind, path, fmt::format("the file cannot be looked at: {}", ec.message()))));
    }
    if (fs::is_directory(status)) {
        return std::unexpected(open_error(
            file_error(FileErrorKind::is_directory, path, "the path names a folder, not a file")));
    }

    bool created = false;
    bool current = false;
    if (!fs::exists(status)) {
        const fs::path folder = absolute.parent_path();
        if (!fs::is_directory(folder, ec)) {
            return std::unexpected(open_error(
                file_error(FileErrorKind::missing_folder, path,
                           fmt::format("the folder {} does not exist", utf8_path(folder)))));
        }
        if (!options.create_if_missing || options.read_only) {
            return std::unexpected(open_error(
                file_error(FileErrorKind::missing_file, path,
                           options.read_only
                               ? "the file does not exist (and a read-only open creates none)"
                               : "the file does not exist (and creating it was not asked for)")));
        }
        created = true;
    } else if (fs::file_size(absolute, ec) > 0 || ec || fs::file_size(name + "-wal", ec) > 0) {
        // (A new store's first pages may still be in its WAL alone.)
        if (auto header = check_header(absolute); !header)
            return std::unexpected(open_error(std::move(header.error())));
        auto found = inspect(absolute, name, options);
        if (!found)
            return std::unexpected(open_error(std::move(found.error())));
        current = found->current;
    }
    if (options.read_only && !current) {
        return std::unexpected(open_error(file_error(
            FileErrorKind::migration_failed, path,
            "the file is not a current Harbrook store, and a read-only open cannot create or "
            "migrate one")));
    }

    auto connection = Connection::open(
        name, OpenMode{.read_only = options.read_only, .create = created, .uri = false});
    if (!connection)
        return std::unexpected(open_error(sqlite_error(path, "opening it", connection.error())));
    if (auto configured = configure(*connection, path, options); !configured)
        return std::unexpected(open_error(std::move(configured.error())));
    if (!options.read_only) {
        if (auto ready = bring_up_to_date(*connection, path); !ready)
            return std::unexpected(open_error(std::move(ready.error())));
    }
    if (created)
        sync_folder(absolute.parent_path());
    return SqliteStore(std::move(*connection));
}

std::expected<std::vector<std::string>, StoreError> SqliteStore::check_integrity() const {
    return with_connection(
        [&](Connection& connection) -> std::expected<std::vector<std::string>, StoreError> {
            auto problems = connection.query_all("PRAGMA integrity_check",
                                                 [](const Row& row) { return row.text(0); });
            if (!problems)
                return problems;
            if (problems->size() == 1 && problems->front() == "ok")
                problems->clear();
            auto orphans = connection.query_all("PRAGMA foreign_key_check", [](const Row& row) {
                ColumnReader read(row);
                const std::string table = read.text(0);
                const std::optional<std::int64_t> rowid = read.optional_int64(1);
                const std::string parent = read.text(2);
                return read.finish(fmt::format(
                    "row {} of {} refers to a missing row of {}",
                    rowid ? std::to_string(*rowid) : std::string("(no rowid)"), table, parent));
            });
            if (!orphans)
                return std::unexpected(std::move(orphans.error()));
            problems->insert(problems->end(), orphans->begin(), orphans->end());
            return problems;
        });
}

std::expected<void, FileError> SqliteStore::backup_to(const std::filesystem::path& target) const {
    std::error_code ec;
    const fs::path absolute = fs::absolute(target, ec);
    if (ec) {
        return std::unexpected(file_error(FileErrorKind::io_failure, target,
                                          fmt::format("the path is unusable: {}", ec.message())));
    }
    if (fs::is_directory(absolute, ec)) {
        return std::unexpected(
            file_error(FileErrorKind::is_directory, target, "the path names a folder, not a file"));
    }
    const fs::path folder = absolute.parent_path();
    if (!fs::is_directory(folder, ec)) {
        return std::unexpected(
            file_error(FileErrorKind::missing_folder, target,
                       fmt::format("the folder {} does not exist", utf8_path(folder))));
    }

    // The copy is built under a name of its own and renamed into place
    // complete, so a reader of `target` never sees half a backup.
    fs::path partial = absolute;
    partial += ".partial";
    const auto discard = [&] {
        fs::remove(partial, ec);
        fs::remove(fs::path(partial) += "-journal", ec);
    };
    discard();
    {
        auto copy = Connection::open(utf8_path(partial), OpenMode{.uri = false});
        if (!copy)
            return std::unexpected(sqlite_error(target, "creating the copy", copy.error()));
        auto copied =
            with_connection([&](Connection& connection) { return connection.copy_to(*copy); });
        if (!copied) {
            discard();
            return std::unexpected(sqlite_error(target, "copying the database", copied.error()));
        }
    }
    fs::rename(partial, absolute, ec);
    if (ec) {
        discard();
        return std::unexpected(file_error(
            FileErrorKind::io_failure, target,
            fmt::format("the finished copy could not be renamed into place: {}", ec.message())));
    }
    sync_folder(folder);
    return {};
}

}  // namespace harbrook::db::sqlite
