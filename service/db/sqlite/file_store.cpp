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
#include <cctype>
#include <chrono>
#include <fstream>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "service/db/sqlite/access_paths.hpp"
#include "service/db/sqlite/embedded_migrations.hpp"
#include "service/db/sqlite/file_inspection.hpp"
#include "service/db/sqlite/product_migrations.hpp"
#include "service/db/sqlite/record_operations.hpp"
#include "service/db/sqlite/statement_result.hpp"
#include "service/db/sqlite/store.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#else
#include <windows.h>
#endif

namespace harbrook::db::sqlite {
namespace {

namespace fs = std::filesystem;

FileError file_error(FileErrorKind kind, const fs::path& path, std::string cause,
                     std::optional<StoreError> store_error = std::nullopt) {
    return FileError{kind,         path,        std::move(cause), std::move(store_error),
                     std::nullopt, std::nullopt};
}

// A failure of SQLite on the file, sorted by what it says about the file.
// The cause is in plain words; SQLite's codes stay in `store_error`.
FileError sqlite_error(const fs::path& path, std::string_view doing, StoreError error) {
    FileErrorKind kind = FileErrorKind::io_failure;
    switch (error.primary_code) {
        case SQLITE_NOTADB:
            kind = FileErrorKind::not_a_database;
            break;
        case SQLITE_CORRUPT:
            kind = FileErrorKind::corrupt;
            break;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
        case SQLITE_CANTOPEN:
            kind = FileErrorKind::permission_denied;
            break;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            kind = FileErrorKind::busy;
            break;
        default:
            break;
    }
    std::string cause = fmt::format("{}: the file {}", doing, plain_cause(error));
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

// Creates an empty file at `path` unless a file has that name: true when
// this call made it, false when the name was taken.
std::expected<bool, std::string> create_new_file(const fs::path& path) {
#ifndef _WIN32
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (errno == EEXIST)
        return false;
    return std::unexpected(std::string(std::strerror(errno)));
#else
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return true;
    }
    if (GetLastError() == ERROR_FILE_EXISTS)
        return false;
    return std::unexpected(std::system_category().message(static_cast<int>(GetLastError())));
#endif
}

// A file this process created exclusively, under a name no one else chose,
// beside the file it will become; removed when dropped unless moved into
// place.
class ScratchFile {
  public:
    static std::expected<ScratchFile, std::string> create_beside(const fs::path& target) {
        std::random_device seed;
        for (int attempt = 0; attempt < 16; ++attempt) {
            fs::path path = target.parent_path() / fmt::format(".{}.{:08x}.partial",
                                                               utf8_path(target.filename()),
                                                               static_cast<std::uint32_t>(seed()));
            auto made = create_new_file(path);
            if (!made)
                return std::unexpected(std::move(made.error()));
            if (*made)
                return ScratchFile(std::move(path));
        }
        return std::unexpected(std::string("every name tried was taken"));
    }
    ScratchFile(ScratchFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    ScratchFile& operator=(ScratchFile&&) = delete;
    ~ScratchFile() {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    const fs::path& path() const { return path_; }

    // Gives the file the name `target` unless a file has that name.
    std::expected<void, std::string> move_to(const fs::path& target) {
#ifndef _WIN32
        int rc = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the no-replace rename: a link fails as well
            // when the name is taken.
            rc = ::link(path_.c_str(), target.c_str());
            if (rc == 0) {
                std::error_code ec;
                fs::remove(path_, ec);
            }
        }
        if (rc != 0) {
            return std::unexpected(errno == EEXIST ? std::string("a file of that name appeared "
                                                                 "while the copy was made, and "
                                                                 "was left as it is")
                                                   : std::string(std::strerror(errno)));
        }
#else
        if (!MoveFileExW(path_.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
            const DWORD code = GetLastError();
            return std::unexpected(code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS
                                       ? std::string("a file of that name appeared while the "
                                                     "copy was made, and was left as it is")
                                       : std::system_category().message(static_cast<int>(code)));
        }
#endif
        path_.clear();
        return {};
    }

  private:
    explicit ScratchFile(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// Whether the file is missing or holds no byte (one that cannot be looked
// at is not: reading it will say why).
bool holds_no_bytes(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? ec == std::errc::no_such_file_or_directory : size == 0;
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
constexpr SchemaList kMigrationLists[] = {SchemaList::core, SchemaList::product};

// Why the migrations failed, in plain words where SQLite failed.
std::string failed_migrations(const MigrationError& error) {
    if (error.cause && error.cause->kind == StoreErrorKind::sqlite_failure)
        return fmt::format("the schema migrations failed: the file {}", plain_cause(*error.cause));
    return fmt::format("the schema migrations failed: {}", to_string(error));
}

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

namespace {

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
        // The product's tables come after the core's, under the same lock.
        if (auto indexed = connection.batch(kAccessPaths); !indexed)
            return std::unexpected(sqlite_error(path, "creating the indexes", indexed.error()));
        migrated = run_migrations(connection, kProductMigrations, kProductHistoryTable);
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
    applied.product = std::move(*migrated);
    return {};
}

std::expected<void, FileError> configure(Connection& connection, const fs::path& path,
                                         const FileOptions& options) {
    if (auto set = connection.set_busy_timeout(options.busy_timeout); !set)
        return std::unexpected(sqlite_error(path, "setting the busy timeout", set.error()));
    if (!options.read_only && connection.read_only()) {
        return std::unexpected(file_error(FileErrorKind::permission_denied, path,
                                          "the file is read-only (this program may not write it)"));
    }
    // Foreign keys must be on before any other statement, the migrations included.
    if (auto on = connection.batch("PRAGMA foreign_keys = ON;"); !on)
        return std::unexpected(sqlite_error(path, "enforcing foreign keys", on.error()));
    if (!options.read_only) {
        // SQLite does not wait for the lock this switch takes when another
        // opener holds it (the wait could deadlock), so it is tried again
        // here until the busy timeout is spent.
        const auto deadline = std::chrono::steady_clock::now() + options.busy_timeout;
        auto mode = connection.query_one("PRAGMA journal_mode = WAL",
                                         [](const Row& row) { return row.text(0); });
        while (!mode && mode.error().primary_code == SQLITE_BUSY &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            mode = connection.query_one("PRAGMA journal_mode = WAL",
                                        [](const Row& row) { return row.text(0); });
        }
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

// Whether the file's header says WAL mode (its read and write versions are
// 2). A rollback-journal file is written in place, so only a reader that
// takes SQLite's locks may read it; such a reader leaves nothing beside it.
bool in_wal_mode(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char header[20] = {};
    return in.read(header, sizeof header) && header[18] == 2 && header[19] == 2;
}

// The file as an SQLite URI that opens it immutable: nothing is locked and
// no companion file is made or read.
std::string immutable_uri(const fs::path& absolute) {
    std::string path = utf8_path(absolute);
    std::ranges::replace(path, '\\', '/');
    if (!path.starts_with('/'))
        path.insert(0, 1, '/');  // "C:/x" becomes "/C:/x"
    std::string uri = "file:";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || std::string_view("/-._~:").find(c) != std::string_view::npos)
            uri += c;
        else
            uri += fmt::format("%{:02X}", byte);
    }
    return uri + "?immutable=1";
}

OpenError open_error(FileError error) {
    return OpenError{std::move(error)};
}

// What shows that no writer touched a file: its identity, size and times,
// its header (the change counter, the page count), and its companions. A
// writer on a WAL file without a -wal creates one, and its checkpoint
// rewrites the main file; a kernel with fine-grained file times gives every
// such write a new time.
struct FileStamp {
    struct Entry {
        bool exists = false;
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modified_ns = 0, changed_ns = 0;
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    Entry file, wal, journal;
    std::string header;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp::Entry stamp_entry(const fs::path& path) {
    FileStamp::Entry entry;
#ifndef _WIN32
    struct stat found {};
    if (::stat(path.c_str(), &found) != 0)
        return entry;
    entry.exists = true;
    entry.device = static_cast<std::uint64_t>(found.st_dev);
    entry.inode = static_cast<std::uint64_t>(found.st_ino);
    entry.size = static_cast<std::uint64_t>(found.st_size);
    entry.modified_ns = std::int64_t{found.st_mtim.tv_sec} * 1'000'000'000 + found.st_mtim.tv_nsec;
    entry.changed_ns = std::int64_t{found.st_ctim.tv_sec} * 1'000'000'000 + found.st_ctim.tv_nsec;
#else
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec)
        return entry;
    entry.exists = true;
    entry.size = size;
    entry.modified_ns = fs::last_write_time(path, ec).time_since_epoch().count();
#endif
    return entry;
}

FileStamp stamp_of(const fs::path& absolute) {
    FileStamp stamp;
    stamp.file = stamp_entry(absolute);
    fs::path wal = absolute;
    wal += "-wal";
    stamp.wal = stamp_entry(wal);
    fs::path journal = absolute;
    journal += "-journal";
    stamp.journal = stamp_entry(journal);
    std::ifstream in(absolute, std::ios::binary);
    stamp.header.assign(kSqliteHeaderSize, '\0');
    in.read(stamp.header.data(), static_cast<std::streamsize>(kSqliteHeaderSize));
    stamp.header.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return stamp;
}

// A read-only connection to an existing file, and whether it is an
// immutable look (see open_to_look).
struct Look {
    Connection connection;
    bool immutable = false;
};

std::expected<Look, StoreError> look_at(const fs::path& absolute) {
    const std::string name = utf8_path(absolute);
    std::error_code ec;
    const bool immutable = in_wal_mode(absolute) && !fs::exists(name + "-wal", ec) &&
                           !fs::exists(name + "-journal", ec);
    auto connection =
        immutable
            ? Connection::open(immutable_uri(absolute),
                               OpenMode{.read_only = true, .create = false, .uri = true})
            : Connection::open(name, OpenMode{.read_only = true, .create = false, .uri = false});
    if (!connection)
        return std::unexpected(std::move(connection.error()));
    return Look{std::move(*connection), immutable};
}

// The watch over a read-only store's immutable look: a new look, set up as
// open_file sets up its connection, each time the file changed.
class LookWatch final : public FileWatch {
  public:
    LookWatch(fs::path absolute, FileStamp stamp, FileOptions options)
        : absolute_(std::move(absolute)), stamp_(std::move(stamp)), options_(options) {}

    bool changed() const override { return stamp_of(absolute_) != stamp_; }

    std::expected<Reopened, StoreError> reopen() override {
        FileStamp stamp = stamp_of(absolute_);  // before the look: later changes show
        auto look = look_at(absolute_);
        if (!look)
            return std::unexpected(std::move(look.error()));
        const auto refused = [](FileError error) {
            return std::unexpected(
                error.store_error.value_or(StoreError::misuse(std::move(error.cause))));
        };
        if (auto ready = configure(look->connection, absolute_, options_); !ready)
            return refused(std::move(ready.error()));
        // The file at the path may be another one now: judged again.
        if (auto judged = inspect_store_file(look->connection, absolute_, utf8_path(absolute_));
            !judged)
            return refused(std::move(judged.error()));
        stamp_ = std::move(stamp);
        return Reopened{std::move(look->connection), look->immutable};
    }

  private:
    fs::path absolute_;
    FileStamp stamp_;
    FileOptions options_;
};

}  // namespace

std::expected<Connection, StoreError> open_to_look(const std::filesystem::path& absolute) {
    auto look = look_at(absolute);
    if (!look)
        return std::unexpected(std::move(look.error()));
    return std::move(look->connection);
}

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
    // A FIFO would block the first read for ever, and a device is no
    // database: neither reaches SQLite, which would also create companions
    // beside it.
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        return std::unexpected(open_error(file_error(
            FileErrorKind::not_a_file, path,
            "the path names a special file (a pipe, a device or a socket), not a database file")));
    }
    const bool may_create = options.create_if_missing && !options.read_only;

    bool created = false;
    std::optional<Connection> looked;  // a read-only open reads through the connection it judged
    std::unique_ptr<FileWatch> watch;  // ... and watches the file when that look is immutable
    if (!fs::exists(status)) {
        const fs::path folder = absolute.parent_path();
        if (!fs::is_directory(folder, ec)) {
            return std::unexpected(open_error(
                file_error(FileErrorKind::missing_folder, path,
                           fmt::format("the folder {} does not exist", utf8_path(folder)))));
        }
        if (!may_create) {
            return std::unexpected(open_error(
                file_error(FileErrorKind::missing_file, path,
                           options.read_only
                               ? "the file does not exist (and a read-only open creates none)"
                               : "the file does not exist (and creating it was not asked for)")));
        }
        // Made here, exclusively, so that only the opener that made the file
        // may take it away again; another opener's file is opened as found.
        auto made = create_new_file(absolute);
        if (!made) {
            return std::unexpected(open_error(
                file_error(FileErrorKind::permission_denied, path,
                           fmt::format("the file cannot be created: {}", made.error()))));
        }
        created = *made;
    } else if (!holds_no_bytes(absolute) || !holds_no_bytes(name + "-wal")) {
        // (A new store's first pages may still be in its WAL alone.)
        if (auto header = check_header(absolute); !header)
            return std::unexpected(open_error(std::move(header.error())));
        const auto look = [&](bool immutable_allowed) -> std::expected<Look, FileError> {
            std::expected<Look, StoreError> opened = std::unexpected(StoreError::no_row());
            if (immutable_allowed) {
                opened = look_at(absolute);
            } else if (auto locking = Connection::open(
                           name, OpenMode{.read_only = true, .create = false, .uri = false})) {
                opened = Look{std::move(*locking), false};
            } else {
                opened = std::unexpected(std::move(locking.error()));
            }
            if (!opened)
                return std::unexpected(sqlite_error(path, "opening it to read", opened.error()));
            if (auto set = opened->connection.set_busy_timeout(options.busy_timeout); !set)
                return std::unexpected(sqlite_error(path, "setting the busy timeout", set.error()));
            return std::move(*opened);
        };
        // An immutable look's inspection counts only when the file did not
        // change under it; else it is taken again, a bounded number of times.
        FileStamp stamp;
        std::optional<Look> connection;
        std::expected<FileInspection, FileError> found =
            std::unexpected(file_error(FileErrorKind::busy, path,
                                       "the file kept changing while it was read: another "
                                       "program is writing it"));
        for (int attempt = 0; attempt < SqliteStore::kLookAttempts && !connection; ++attempt) {
            stamp = stamp_of(absolute);
            auto opened = look(true);
            if (!opened)
                return std::unexpected(open_error(std::move(opened.error())));
            auto inspected = inspect_store_file(opened->connection, absolute, name);
            if (!opened->immutable || stamp_of(absolute) == stamp) {
                found = std::move(inspected);
                connection = std::move(*opened);
            }
        }
        if (!found && found.error().kind == FileErrorKind::corrupt) {
            // A damaged file, or one whose times are too coarse to show a
            // writer's checkpoint: a look that takes SQLite's locks tells.
            auto locked = look(false);
            if (!locked)
                return std::unexpected(open_error(std::move(locked.error())));
            connection = std::move(*locked);
            found = inspect_store_file(connection->connection, absolute, name);
        }
        if (!found)
            return std::unexpected(open_error(std::move(found.error())));
        if (found->blank && !may_create) {
            return std::unexpected(open_error(file_error(
                FileErrorKind::foreign_application, path,
                "the file is an SQLite database with no tables and no application_id, not a "
                "Harbrook store (only creating a store may use it)")));
        }
        if (!found->pending.empty() && options.read_only && !options.older_schema_readable) {
            if (found->core_pending == 0) {
                // The core is current; the product's own tables are not there
                // yet (a file from before they existed).
                return std::unexpected(open_error(file_error(
                    FileErrorKind::needs_migration, path,
                    fmt::format("the file needs migrating ({} product migrations pending), and "
                                "a read-only open cannot migrate it",
                                found->pending.size()))));
            }
            const std::int32_t target = found->pending[found->core_pending - 1].version;
            FileError older =
                file_error(FileErrorKind::needs_migration, path,
                           fmt::format("the file needs migrating (V{} → V{}), and a read-only open "
                                       "cannot migrate it",
                                       found->recorded_version, target));
            older.versions = std::pair(found->recorded_version, target);
            return std::unexpected(open_error(std::move(older)));
        }
        if (options.read_only) {
            if (connection->immutable)
                watch = std::make_unique<LookWatch>(absolute, std::move(stamp), options);
            looked = std::move(connection->connection);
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
    AppliedMigrations done{.created = created, .core = {}, .product = {}};
    std::expected<void, FileError> ready = configure(*connection, path, options);
    if (ready && !options.read_only)
        ready = bring_up_to_date(*connection, path, done);
    if (!ready) {
        { const Connection closing = std::move(*connection); }
        // A store this call began on a full disk is not left behind as an
        // empty file that every later open would have to refuse.
        if (created && ready.error().store_error &&
            ready.error().store_error->primary_code == SQLITE_FULL && holds_no_bytes(absolute) &&
            holds_no_bytes(name + "-wal")) {
            fs::remove(absolute, ec);
            fs::remove(name + "-wal", ec);
            fs::remove(name + "-shm", ec);
        }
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

std::string record_ops::describe_row_fault(const Row& row, const StoreError& fault) {
    const std::string column = row.column_name(fault.column_index);
    switch (fault.kind) {
        case StoreErrorKind::invalid_text:
            return fmt::format("{} is not valid UTF-8", column);
        case StoreErrorKind::integer_out_of_range:
            return fmt::format("{} holds {}, out of the field's range", column, fault.value);
        case StoreErrorKind::column_type:
            return fmt::format("{} holds {}, which the field cannot take", column,
                               to_string(fault.found));
        default:
            return to_string(fault);
    }
}

std::expected<std::vector<std::string>, StoreError> SqliteStore::check_integrity() const {
    return with_connection(
        [&](Connection& connection) -> std::expected<std::vector<std::string>, StoreError> {
            // Every check looks at one snapshot, so a writer's commit between
            // them cannot make a later one report on a file an earlier one did
            // not see.
            auto snapshot = Transaction::begin(connection);
            if (!snapshot)
                return std::unexpected(std::move(snapshot.error()));
            std::vector<std::string> problems;
            // SQLite lists what it finds row by row; on a damaged page (an
            // index's root, say) a check may stop partway with an error.
            // What was listed before stays, the stop follows it, and the
            // next check still runs: a damaged index hides no table's rows.
            auto stopped = [&](std::string_view check, const StoreError& error) {
                problems.push_back(
                    error.primary_code == SQLITE_CORRUPT
                        ? fmt::format("the {} stopped where the file is damaged", check)
                        : fmt::format("the {} stopped: the file {}", check, plain_cause(error)));
            };
            auto listed = connection.for_each(
                "PRAGMA integrity_check", [&](const Row& row) -> std::expected<void, StoreError> {
                    auto text = row.text(0);
                    if (!text)
                        return std::unexpected(std::move(text.error()));
                    if (*text != "ok")
                        problems.push_back(std::move(*text));
                    return {};
                });
            if (!listed)
                stopped("integrity check", listed.error());
            auto orphans = connection.for_each("PRAGMA foreign_key_check", [&](const Row& row) {
                ColumnReader read(row);
                const std::string table = read.text(0);
                const std::optional<std::int64_t> rowid = read.optional_int64(1);
                const std::string parent = read.text(2);
                auto status = read.finish();
                if (status) {
                    problems.push_back(fmt::format(
                        "row {} of {} refers to a missing row of {}",
                        rowid ? std::to_string(*rowid) : std::string("(no rowid)"), table, parent));
                }
                return status;
            });
            if (!orphans)
                stopped("foreign key check", orphans.error());
            // Rows SQLite accepts but the store cannot read (text of another
            // encoding, flags and integers out of range), each by its key.
            // The store's reads know only the current schema: an older file
            // (checked as it is, before migrating) has columns still missing,
            // and its rows are read again once it is migrated.
            auto pending = pending_migrations(connection);
            if (!pending || !pending->empty())
                return problems;
            const record_ops::RowFaultReport report =
                [&](std::string_view table, const std::string& key, const std::string& fault) {
                    problems.push_back(fmt::format("{} {}: {}", table, key, fault));
                };
            for (auto check : {record_ops::check_recipient_rows, record_ops::check_card_rows,
                               record_ops::check_product_rows, record_ops::check_edit_rows}) {
                if (auto checked = check(connection, report); !checked)
                    stopped("row check", checked.error());
            }
            return problems;
        });
}

std::expected<void, FileError> SqliteStore::backup_to(const std::filesystem::path& target,
                                                      const std::atomic<bool>* cancel) const {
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

    // The copy is built in a file of its own, created here and so removed
    // on failure (nothing else is), then given the target's name by a step
    // that refuses to replace a file: a file that appeared at the target
    // meanwhile, another backup's included, stays as it is.
    auto scratch = ScratchFile::create_beside(absolute);
    if (!scratch) {
        return std::unexpected(file_error(
            FileErrorKind::permission_denied, target,
            fmt::format("no file can be created in {}: {}", utf8_path(folder), scratch.error())));
    }
    {
        auto copy =
            Connection::open(utf8_path(scratch->path()), OpenMode{.create = false, .uri = false});
        if (!copy)
            return std::unexpected(sqlite_error(target, "creating the copy", copy.error()));
        // No journal: a copy cut short is discarded whole, so none is needed
        // and none is left beside it.
        if (auto off = copy->batch("PRAGMA journal_mode = OFF"); !off)
            return std::unexpected(sqlite_error(target, "creating the copy", off.error()));
        auto copied = with_connection(
            [&](Connection& connection) { return connection.copy_to(*copy, cancel); });
        if (!copied)
            return std::unexpected(sqlite_error(target, "copying the database", copied.error()));
    }
    if (auto placed = scratch->move_to(absolute); !placed) {
        return std::unexpected(file_error(
            FileErrorKind::io_failure, target,
            fmt::format("the finished copy could not be given its name: {}", placed.error())));
    }
    sync_folder(folder);
    return {};
}

}  // namespace harbrook::db::sqlite
