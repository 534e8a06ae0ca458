// backup_to: a consistent copy of the database, written beside its target
// and given the target's name only when whole.
#include <fmt/format.h>

#include <random>
#include <system_error>
#include <utility>

#include "service/db/sqlite/file_support.hpp"
#include "service/db/sqlite/store.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#else
#include <windows.h>
#endif

namespace harbrook::db::sqlite {
namespace {

namespace fs = std::filesystem;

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

}  // namespace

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
