// The pieces that opening, watching and backing up a store file share:
// FileErrors built from a path and a cause, small file-system steps, and the
// setup every connection over a store file gets. Internal to the store; each
// runs on the caller's thread and serialises nothing itself.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/error.hpp"
#include "service/db/sqlite/file_error.hpp"
#include "service/db/sqlite/file_store.hpp"

namespace harbrook::db::sqlite {

// The size of SQLite's file header, which holds its format's signature.
inline constexpr std::uintmax_t kSqliteHeaderSize = 100;

[[nodiscard]] FileError file_error(FileErrorKind kind, const std::filesystem::path& path,
                                   std::string cause,
                                   std::optional<StoreError> store_error = std::nullopt);

// A failure of SQLite on the file while `doing` something, sorted by what it
// says about the file. The cause is in plain words; SQLite's codes stay in
// `store_error`.
[[nodiscard]] FileError sqlite_error(const std::filesystem::path& path, std::string_view doing,
                                     StoreError error);

// An application_id as the messages show it ("0x48625374").
[[nodiscard]] std::string hex(std::int64_t id);

// The single integer a pragma or a count query gives.
[[nodiscard]] std::expected<std::int64_t, StoreError> pragma_int(Connection& connection,
                                                                 std::string_view sql);

// Makes a created or renamed file's directory entry durable (POSIX: the
// entry lives in the folder, which fsync of the file does not cover).
void sync_folder(const std::filesystem::path& folder);

// Creates an empty file at `path` unless a file has that name: true when
// this call made it, false when the name was taken.
[[nodiscard]] std::expected<bool, std::string> create_new_file(const std::filesystem::path& path);

// Whether the file is missing or holds no byte (one that cannot be looked
// at is not: reading it will say why).
[[nodiscard]] bool holds_no_bytes(const std::filesystem::path& path);

// Sets a connection over the store file up as the options ask: the busy
// timeout, foreign keys, WAL (unless read-only) and the durability. Refuses
// a file SQLite opened read-only when writing was asked for.
[[nodiscard]] std::expected<void, FileError> configure(Connection& connection,
                                                       const std::filesystem::path& path,
                                                       const FileOptions& options);

}  // namespace harbrook::db::sqlite
