// The look at a store file that leaves its folder as it was: a read-only
// connection, immutable when no connection has the file open (see
// open_read_only_in_place in file_store.hpp), and the watch that tells a
// store read through such a look that a writer changed the file under it.
// Internal to the store; runs on the caller's thread (the watch under the
// store's lock).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/error.hpp"
#include "service/db/sqlite/file_store.hpp"

namespace harbrook::db::sqlite {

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

// The file's stamp as it is now (`absolute`: the store file's path).
[[nodiscard]] FileStamp stamp_of(const std::filesystem::path& absolute);

// A read-only connection to an existing file, and whether it is an
// immutable look (see open_read_only_in_place).
struct Look {
    Connection connection;
    bool immutable = false;
};

[[nodiscard]] std::expected<Look, StoreError> look_at(const std::filesystem::path& absolute);

// A watch over the file that `stamp` was taken of before its look was
// opened; it reopens with `options` as open_file would.
[[nodiscard]] std::unique_ptr<FileWatch> watch_immutable_read(std::filesystem::path absolute,
                                                              FileStamp stamp,
                                                              const FileOptions& options);

}  // namespace harbrook::db::sqlite
