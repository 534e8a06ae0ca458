// open_file: a store over a database file.
//
// Opening never writes a file it has not first read and accepted: a
// read-only connection looks at the header, the application_id and the
// schema history before the connection that writes (switching the journal
// to WAL writes the header) is opened. Only an empty file, or an SQLite
// database with no application_id and no schema at all (one whose creation
// was cut short), is made into a new store.
#include <fmt/format.h>
#include <sqlite3.h>

#include <optional>
#include <system_error>
#include <utility>

#include "service/db/sqlite/access_paths.hpp"
#include "service/db/sqlite/app_migrations.hpp"
#include "service/db/sqlite/file_inspection.hpp"
#include "service/db/sqlite/file_look.hpp"
#include "service/db/sqlite/file_support.hpp"
#include "service/db/sqlite/store.hpp"

namespace harbrook::db::sqlite {
namespace {

namespace fs = std::filesystem;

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
std::expected<void, FileError> bring_up_to_date(Connection& connection, const fs::path& path,
                                                AppliedMigrations& applied) {
    auto transaction = Transaction::begin_immediate(connection);
    if (!transaction)
        return std::unexpected(sqlite_error(path, "taking the write lock", transaction.error()));
    if (auto claimed = claim(connection, path); !claimed)
        return claimed;
    auto migrated = run_migrations(connection);
    std::vector<MigrationRecord> core;
    if (migrated) {
        core = std::move(*migrated);
        // The app's tables come after the core's, under the same lock.
        if (auto indexed = connection.batch(kAccessPaths); !indexed)
            return std::unexpected(sqlite_error(path, "creating the indexes", indexed.error()));
        migrated = run_migrations(connection, kAppMigrations, kAppHistoryTable);
    }
    if (!migrated) {
        // Migrations applied before the failing one stay, as the runner says.
        if (!migrated.error().applied.empty())
            (void)transaction->commit();
        FileError error =
            file_error(FileErrorKind::migration_failed, path, failed_migrations(migrated.error()));
        error.store_error = migrated.error().cause;
        error.migration = std::move(migrated.error());
        return std::unexpected(std::move(error));
    }
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(sqlite_error(path, "committing the migrations", committed.error()));
    applied.core = std::move(core);
    applied.app = std::move(*migrated);
    return {};
}

OpenError open_error(FileError error) {
    return OpenError{std::move(error)};
}

// The path's entry: a folder, a pipe or a device is refused before SQLite
// sees it (a FIFO would block the first read for ever, and a device is no
// database; SQLite would also create companions beside either).
std::expected<void, FileError> check_entry(const fs::path& path, const fs::file_status& status,
                                           std::error_code ec) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
        const auto kind = ec == std::errc::permission_denied ? FileErrorKind::permission_denied
                                                             : FileErrorKind::io_failure;
        return std::unexpected(
            file_error(kind, path, fmt::format("the file cannot be looked at: {}", ec.message())));
    }
    if (fs::is_directory(status)) {
        return std::unexpected(
            file_error(FileErrorKind::is_directory, path, "the path names a folder, not a file"));
    }
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        return std::unexpected(file_error(
            FileErrorKind::not_a_file, path,
            "the path names a special file (a pipe, a device or a socket), not a database file"));
    }
    return {};
}

// A missing file: made here, exclusively, so that only the opener that made
// the file may take it away again; another opener's file is opened as
// found. True when this call made it.
std::expected<bool, FileError> create_missing(const fs::path& path, const fs::path& absolute,
                                              const FileOptions& options, bool may_create) {
    std::error_code ec;
    const fs::path folder = absolute.parent_path();
    if (!fs::is_directory(folder, ec)) {
        return std::unexpected(
            file_error(FileErrorKind::missing_folder, path,
                       fmt::format("the folder {} does not exist", utf8_path(folder))));
    }
    if (!may_create) {
        return std::unexpected(file_error(
            FileErrorKind::missing_file, path,
            options.read_only ? "the file does not exist (and a read-only open creates none)"
                              : "the file does not exist (and creating it was not asked for)"));
    }
    auto made = create_new_file(absolute);
    if (!made) {
        return std::unexpected(
            file_error(FileErrorKind::permission_denied, path,
                       fmt::format("the file cannot be created: {}", made.error())));
    }
    return *made;
}

// A read-only connection to judge the file through: an immutable look when
// allowed and the file has no companions, else one that takes SQLite's locks.
std::expected<Look, FileError> take_look(const fs::path& path, const fs::path& absolute,
                                         const FileOptions& options, bool immutable_allowed) {
    std::expected<Look, StoreError> opened = std::unexpected(StoreError::no_row());
    if (immutable_allowed) {
        opened = look_at(absolute);
    } else if (auto locking =
                   Connection::open(utf8_path(absolute),
                                    OpenMode{.read_only = true, .create = false, .uri = false})) {
        opened = Look{std::move(*locking), false};
    } else {
        opened = std::unexpected(std::move(locking.error()));
    }
    if (!opened)
        return std::unexpected(sqlite_error(path, "opening it to read", opened.error()));
    if (auto set = opened->connection.set_busy_timeout(options.busy_timeout); !set)
        return std::unexpected(sqlite_error(path, "setting the busy timeout", set.error()));
    return std::move(*opened);
}

// An existing file as judged, with the look it was judged through and the
// file's stamp from before that look.
struct Judged {
    FileInspection found;
    Look look;
    FileStamp stamp;
};

// Judges an existing file that holds bytes. An immutable look's inspection
// counts only when the file did not change under it; else it is taken again,
// a bounded number of times.
std::expected<Judged, FileError> judge_existing(const fs::path& path, const fs::path& absolute,
                                                const FileOptions& options, int attempts) {
    const std::string name = utf8_path(absolute);
    if (auto header = check_header(absolute); !header)
        return std::unexpected(std::move(header.error()));
    FileStamp stamp;
    std::optional<Look> connection;
    std::expected<FileInspection, FileError> found = std::unexpected(
        file_error(FileErrorKind::busy, path,
                   "the file kept changing while it was read: another program is writing it"));
    for (int attempt = 0; attempt < attempts && !connection; ++attempt) {
        stamp = stamp_of(absolute);
        auto opened = take_look(path, absolute, options, true);
        if (!opened)
            return std::unexpected(std::move(opened.error()));
        auto inspected = inspect_store_file(opened->connection, absolute, name);
        if (!opened->immutable || stamp_of(absolute) == stamp) {
            found = std::move(inspected);
            connection = std::move(*opened);
        }
    }
    if (!found && found.error().kind == FileErrorKind::corrupt) {
        // A damaged file, or one whose times are too coarse to show a
        // writer's checkpoint: a look that takes SQLite's locks tells.
        auto locked = take_look(path, absolute, options, false);
        if (!locked)
            return std::unexpected(std::move(locked.error()));
        connection = std::move(*locked);
        found = inspect_store_file(connection->connection, absolute, name);
    }
    if (!found)
        return std::unexpected(std::move(found.error()));
    return Judged{std::move(*found), std::move(*connection), std::move(stamp)};
}

// Why an open with these options may not use the judged file: a blank
// database that may not be created on, or a store that needs migrating
// under a read-only open.
std::optional<FileError> refusal(const fs::path& path, const FileInspection& found,
                                 const FileOptions& options, bool may_create) {
    if (found.blank && !may_create) {
        return file_error(FileErrorKind::foreign_application, path,
                          "the file is an SQLite database with no tables and no application_id, "
                          "not a Harbrook store (only creating a store may use it)");
    }
    if (found.pending.empty() || !options.read_only || options.older_schema_readable)
        return std::nullopt;
    if (found.core_pending == 0) {
        // The core is current; the app's own tables are not there yet (a
        // file from before they existed).
        return file_error(FileErrorKind::needs_migration, path,
                          fmt::format("the file needs migrating ({} product migrations pending), "
                                      "and a read-only open cannot migrate it",
                                      found.pending.size()));
    }
    const std::int32_t target = found.pending[found.core_pending - 1].version;
    FileError older = file_error(FileErrorKind::needs_migration, path,
                                 fmt::format("the file needs migrating (V{} → V{}), and a "
                                             "read-only open cannot migrate it",
                                             found.recorded_version, target));
    older.versions = std::pair(found.recorded_version, target);
    return older;
}

// A store this call began on a full disk is not left behind as an empty
// file that every later open would have to refuse.
void remove_if_begun_empty(const fs::path& absolute, const FileError& error) {
    if (!error.store_error || error.store_error->primary_code != SQLITE_FULL)
        return;
    const std::string name = utf8_path(absolute);
    if (!holds_no_bytes(absolute) || !holds_no_bytes(name + "-wal"))
        return;
    std::error_code ec;
    fs::remove(absolute, ec);
    fs::remove(name + "-wal", ec);
    fs::remove(name + "-shm", ec);
}

}  // namespace

std::expected<SqliteStore, OpenError> open_file(const std::filesystem::path& path,
                                                const FileOptions& options) {
    AppliedMigrations ignored;
    return open_file(path, options, ignored);
}

std::expected<SqliteStore, OpenError> open_file(const std::filesystem::path& path,
                                                const FileOptions& options,
                                                AppliedMigrations& applied) {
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
    if (auto usable = check_entry(path, status, ec); !usable)
        return std::unexpected(open_error(std::move(usable.error())));
    const bool may_create = options.create_if_missing && !options.read_only;

    bool created = false;
    std::optional<Connection> looked;  // a read-only open reads through the connection it judged
    std::unique_ptr<FileWatch> watch;  // ... and watches the file when that look is immutable
    if (!fs::exists(status)) {
        auto made = create_missing(path, absolute, options, may_create);
        if (!made)
            return std::unexpected(open_error(std::move(made.error())));
        created = *made;
    } else if (!holds_no_bytes(absolute) || !holds_no_bytes(name + "-wal")) {
        // (A new store's first pages may still be in its WAL alone.)
        auto judged = judge_existing(path, absolute, options, SqliteStore::kLookAttempts);
        if (!judged)
            return std::unexpected(open_error(std::move(judged.error())));
        if (auto refused = refusal(path, judged->found, options, may_create))
            return std::unexpected(open_error(std::move(*refused)));
        if (options.read_only) {
            if (judged->look.immutable)
                watch = watch_immutable_read(absolute, std::move(judged->stamp), options);
            looked = std::move(judged->look.connection);
        }
    } else if (!may_create) {
        return std::unexpected(open_error(
            file_error(FileErrorKind::not_a_database, path,
                       "the file is empty, not a Harbrook store (only creating a store may use "
                       "an empty file)")));
    }

    auto connection =
        looked
            ? std::expected<Connection, StoreError>(std::move(*looked))
            : Connection::open(
                  name, OpenMode{.read_only = options.read_only, .create = created, .uri = false});
    if (!connection)
        return std::unexpected(open_error(sqlite_error(path, "opening it", connection.error())));
    AppliedMigrations done{.created = created, .core = {}, .app = {}};
    std::expected<void, FileError> ready = configure(*connection, path, options);
    if (ready && !options.read_only)
        ready = bring_up_to_date(*connection, path, done);
    if (!ready) {
        { const Connection closing = std::move(*connection); }
        if (created)
            remove_if_begun_empty(absolute, ready.error());
        return std::unexpected(open_error(std::move(ready.error())));
    }
    if (created)
        sync_folder(absolute.parent_path());
    applied = std::move(done);
    SqliteStore store(std::move(*connection));
    if (watch)
        store.watch_file(std::move(watch));
    return store;
}

}  // namespace harbrook::db::sqlite
