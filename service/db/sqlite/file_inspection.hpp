// How open_file judges an existing database file before anything writes to
// it. Internal to the store; declared here so that tests can force what
// happens between the inspection's reads. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/file_error.hpp"
#include "service/db/sqlite/migration.hpp"

namespace harbrook::db::sqlite {

struct FileInspection {
    bool blank = false;  // an SQLite database with no application_id and no schema
    // The migrations of every list that open_file would apply, in order.
    std::vector<MigrationRecord> pending;
    // How many of `pending`, from the front, are the core's own.
    std::size_t core_pending = 0;
    // The newest version the schema history records (0: none).
    std::int32_t recorded_version = 0;
};

// Judges the file behind `connection` (opened read-only on `name`, the UTF-8
// form of the absolute `path`) from one read snapshot: its application_id,
// its schema, its length and its schema history. A file of another
// application, a damaged one or one whose history this build refuses gives
// the FileError that names why. `between_reads` runs after the first read
// (tests commit another opener's work there).
// A file too short for SQLite's header, or without its signature, is not a
// database: refused before SQLite reads it. An empty file passes (a new
// store's first pages may be in its WAL alone).
[[nodiscard]] std::expected<void, FileError> check_header(const std::filesystem::path& path);

// Why the migrations failed, in plain words where SQLite failed.
[[nodiscard]] std::string failed_migrations(const MigrationError& error);

[[nodiscard]] std::expected<FileInspection, FileError> inspect_store_file(
    Connection& connection, const std::filesystem::path& path, const std::string& name,
    const std::function<void()>& between_reads = {});

}  // namespace harbrook::db::sqlite
