#include "service/db/sqlite/file_look.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "service/db/sqlite/file_inspection.hpp"
#include "service/db/sqlite/file_support.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace harbrook::db::sqlite {
namespace {

namespace fs = std::filesystem;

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

}  // namespace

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

namespace {

// The watch over a read-only store's immutable look: a new look, set up as
// open_file sets up its connection, each time the file changed.
class ImmutableReadWatch final : public FileWatch {
  public:
    ImmutableReadWatch(fs::path absolute, FileStamp stamp, FileOptions options)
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

std::unique_ptr<FileWatch> watch_immutable_read(fs::path absolute, FileStamp stamp,
                                                const FileOptions& options) {
    return std::make_unique<ImmutableReadWatch>(std::move(absolute), std::move(stamp), options);
}

std::expected<Connection, StoreError> open_read_only_in_place(
    const std::filesystem::path& absolute) {
    auto look = look_at(absolute);
    if (!look)
        return std::unexpected(std::move(look.error()));
    return std::move(look->connection);
}

}  // namespace harbrook::db::sqlite
