// A store over a database file: opening it (open_file, file_open.cpp), the
// read-only look that leaves the file's folder as it was
// (open_read_only_in_place, file_look.cpp), and the options that say how.
// The operations on the file as a whole (check_integrity, backup_to) are
// SqliteStore's (store.hpp).
//
// Opening runs on the caller's thread and returns a store that owns its
// connection; nothing is left open on failure. Several processes may open
// one file at once: SQLite's file locks serialise their writes, and the
// migrations run under SQLite's write lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/error.hpp"
#include "service/db/sqlite/file_error.hpp"
#include "service/db/sqlite/migration.hpp"

namespace harbrook::db::sqlite {

class SqliteStore;

// What a store read through an immutable look (open_read_only_in_place)
// knows of its file. SQLite takes no lock for such a read and keeps every
// page it read, so a writer that opens the file and checkpoints into it
// meanwhile could give the read a torn state: the store asks after each
// operation whether the file changed, and reopens. Made by open_file; used
// under the store's lock only.
class FileWatch {
  public:
    struct Reopened {
        Connection connection;
        bool immutable = false;  // still needs watching
    };
    virtual ~FileWatch() = default;
    // Whether the file differs from when the watched connection was opened.
    [[nodiscard]] virtual bool changed() const = 0;
    // A new connection over the file as it is now, from which `changed`
    // is judged.
    [[nodiscard]] virtual std::expected<Reopened, StoreError> reopen() = 0;
};

// The application_id that marks an SQLite file as a Harbrook store ("HbSt"
// in ASCII). Written when open_file creates the database; every open checks it.
inline constexpr std::uint32_t kHarbrookApplicationId = 0x48625374;

// How long a commit waits for the disk. full: a write is durable when it
// returns (SQLite's synchronous=FULL). normal: a power cut may lose the last
// commits, never the file's consistency (synchronous=NORMAL).
enum class Durability { full, normal };

struct FileOptions {
    // Create the file (not its folder) when it does not exist, and make a
    // store of an empty file or of an SQLite database with no schema and no
    // application_id. Otherwise such a file is refused.
    bool create_if_missing = true;
    // Open for reading only: nothing is written, not even the migrations,
    // and no companion file is left beside it; the file must already be a
    // current Harbrook store (but see older_schema_readable).
    bool read_only = false;
    // With read_only: also open a store that lacks migrations this build
    // would apply, to read it as it is (for a backup, an integrity check).
    // Its records may not fit this build's reads.
    bool older_schema_readable = false;
    // How long an operation waits for other connections' locks before it
    // fails with SQLite's busy result.
    std::chrono::milliseconds busy_timeout{5000};
    Durability durability = Durability::full;
};

// A store over the database file at `path`: a plain file name, never read as
// a URI. A missing file is created (when allowed) as a Harbrook store. The
// file is opened in WAL mode with foreign keys enforced and the options'
// busy timeout and durability, and every migration (the core's, then the
// app's) is applied under SQLite's write lock, so several processes may
// open the same file at once. A file that is not an SQLite database,
// belongs to another application or was written by a newer Harbrook is
// refused before anything is written to it. On failure nothing is left
// open; the error is always a FileError naming the path.
[[nodiscard]] std::expected<SqliteStore, OpenError> open_file(const std::filesystem::path& path,
                                                              const FileOptions& options = {});

// What one open_file did to the file, decided under SQLite's write lock: so
// that of several openers at once, only the one that applied a migration
// reports it.
struct AppliedMigrations {
    bool created = false;               // this open made the file
    std::vector<MigrationRecord> core;  // the core's migrations it applied, in order
    std::vector<MigrationRecord> app;   // then the app's
};
// open_file, also telling what it created and applied (on failure, `applied`
// is left as it was).
[[nodiscard]] std::expected<SqliteStore, OpenError> open_file(const std::filesystem::path& path,
                                                              const FileOptions& options,
                                                              AppliedMigrations& applied);

// A read-only connection to the existing database file at the absolute
// `path` that leaves its folder as it was. A file with a -wal or -journal
// beside it is in use (or needs recovery) and is opened the ordinary way,
// taking part in SQLite's locking: its readers never wait for a WAL writer.
// A file without one has no connection open on it and its content is whole
// in the main file; SQLite's ordinary read-only open would create -wal and
// -shm beside it and leave them there (and fails where the folder may not be
// written), so it is read as immutable. A writer that starts during such a
// read writes into a new WAL this reader does not see, so the read keeps the
// state it began with, unless a checkpoint copies that writer's pages into
// the main file meanwhile (after 1000 pages of writes, or when it closes).
// A bare connection is not guarded against that; a read-only open_file is
// (FileWatch): it reads again, and then fails as busy, when the file changed.
[[nodiscard]] std::expected<Connection, StoreError> open_read_only_in_place(
    const std::filesystem::path& path);

}  // namespace harbrook::db::sqlite
