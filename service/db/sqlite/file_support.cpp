/*
 * Turns SQLite and operating-system failures on a store file into FileErrors, creates and probes
 * the file itself, and sets up a connection over it. The functions share no state and work on the
 * path or connection they are given. configure reports each failure through file_error or
 * sqlite_error, which add the path, and it stops at the first step that fails, so a connection it
 * refused may be partly set up. create_new_file instead returns the system's message as plain
 * text, leaving the caller to attach a path.
 */
#include "service/db/sqlite/file_support.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#else
#include <windows.h>
#endif

namespace harbrook::db::sqlite {

namespace fs = std::filesystem;

FileError file_error(FileErrorKind kind, const fs::path& path, std::string cause,
                     std::optional<StoreError> store_error) {
    return FileError{kind,         path,        std::move(cause), std::move(store_error),
                     std::nullopt, std::nullopt};
}

FileError sqlite_error(const fs::path& path, std::string_view doing, StoreError error) {
    // Codes without a case below, such as SQLITE_FULL or SQLITE_IOERR, keep this kind.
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
    // The text is built while `error` is still whole; the next statement moves it into the result.
    std::string cause = fmt::format("{}: the file {}", doing, plain_cause(error));
    return file_error(kind, path, std::move(cause), std::move(error));
}

std::string hex(std::int64_t id) {
    // The cast drops the sign extension of a negative id: -1 prints as 0xffffffff, not as a
    // negative number.
    return fmt::format("0x{:08x}", static_cast<std::uint32_t>(id));
}

std::expected<std::int64_t, StoreError> pragma_int(Connection& connection, std::string_view sql) {
    return connection.query_one(sql, [](const Row& row) { return row.int64(0); });
}

void sync_folder(const fs::path& folder) {
#ifndef _WIN32
    // Best effort: a folder that cannot be opened or synced is passed over silently, so callers
    // cannot learn from this that the entry is durable.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
#else
    (void)folder;
#endif
}

std::expected<bool, std::string> create_new_file(const fs::path& path) {
#ifndef _WIN32
    // O_EXCL makes the check and the creation one atomic step, so of several processes racing for
    // the name, only one gets true.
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

bool holds_no_bytes(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? ec == std::errc::no_such_file_or_directory : size == 0;
}

std::expected<void, FileError> configure(Connection& connection, const fs::path& path,
                                         const FileOptions& options) {
    if (auto set = connection.set_busy_timeout(options.busy_timeout); !set)
        return std::unexpected(sqlite_error(path, "setting the busy timeout", set.error()));
    // SQLite may fall back to a read-only connection when a file it was asked to open for writing
    // is write-protected. Checked before the WAL switch, which has to write to the file.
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
        // Only SQLITE_BUSY is retried; another error ends the loop at once. With a timeout of 0
        // the deadline has already passed, so the first try is the only one.
        while (!mode && mode.error().primary_code == SQLITE_BUSY &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            mode = connection.query_one("PRAGMA journal_mode = WAL",
                                        [](const Row& row) { return row.text(0); });
        }
        if (!mode)
            return std::unexpected(sqlite_error(path, "switching to WAL", mode.error()));
        // SQLite can decline the switch without an error, returning the mode still in force, such
        // as "delete", so a successful query alone proves nothing.
        if (*mode != "wal") {
            return std::unexpected(file_error(
                FileErrorKind::io_failure, path,
                fmt::format("the journal could not be switched to WAL (it stayed {})", *mode)));
        }
    }
    // Unlike WAL mode, which is recorded in the file, this setting lasts only as long as the
    // connection, so each new one needs it again.
    const std::string_view synchronous = options.durability == Durability::full
                                             ? "PRAGMA synchronous = FULL"
                                             : "PRAGMA synchronous = NORMAL";
    if (auto set = connection.batch(synchronous); !set)
        return std::unexpected(sqlite_error(path, "setting the durability", set.error()));
    return {};
}

}  // namespace harbrook::db::sqlite
