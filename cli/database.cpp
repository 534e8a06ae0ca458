/*
 * Opens the database for the commands and turns failures of the store layer into the CliError the
 * entry prints. The open functions differ only in the FileOptions they give open_with, whose
 * errors pass through open_failure and, for file errors, on to file_failure. Errors from an
 * operation on a store already open go to store_failure. Migrating takes its own path, since it
 * may create the file and its folder and reports what it applied.
 */
#include "cli/database.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <variant>

#include "cli/migration_words.hpp"

namespace harbrook::cli {
namespace {

using db::sqlite::FileError;
using db::sqlite::FileErrorKind;
using db::sqlite::FileOptions;
using db::sqlite::SqliteStore;

CliError open_failure(const Context& context, const db::sqlite::OpenError& error) {
    // The cause is a variant: only a FileError has a kind that file_failure can word, so other
    // causes keep the store's own text.
    if (const auto* file = std::get_if<FileError>(&error.cause))
        return file_failure(context, *file);
    return CliError{CliErrorKind::database, to_string(error)};
}

std::expected<SqliteStore, CliError> open_with(const Context& context, const FileOptions& options) {
    auto store = db::sqlite::open_file(context.database, options);
    if (!store)
        return std::unexpected(open_failure(context, store.error()));
    // *store is an lvalue, so without the move this would ask for a copy of the store.
    return std::move(*store);
}

// SQLite's own account of a failure, for --verbose.
std::string sqlite_detail(const Context& context,
                          const std::optional<db::sqlite::StoreError>& error) {
    // Callers append the result unconditionally: it is empty when there is nothing to add, and
    // otherwise brings its own leading space.
    if (!context.verbose || !error || error->kind != db::sqlite::StoreErrorKind::sqlite_failure)
        return {};
    return fmt::format(" [SQLite: {}]", to_string(*error));
}

// A file refused for its history, the runner's refusal in the operator's
// words. A failure of SQLite keeps the store's own plain account of it.
FileError history_refusal(FileError error) {
    // Comes first because the lines below dereference error.migration; an error without one goes
    // back with its cause untouched.
    if (!error.migration ||
        error.migration->kind == db::sqlite::MigrationErrorKind::database_failure)
        return error;
    // file_failure calls this for newer_schema and migration_failed only, so whatever is not the
    // first is the second.
    const std::string_view refusal = error.kind == FileErrorKind::newer_schema
                                         ? "the file was written by a newer Harbrook"
                                         : "the schema migrations failed";
    // The parameter is a copy, so the caller's error keeps its original cause.
    error.cause = fmt::format("{}: {}", refusal, plain_words(*error.migration));
    return error;
}

}  // namespace

CliError file_failure(const Context& context, const FileError& error) {
    const std::string path = db::sqlite::utf8_path(error.path);
    const std::string detail = sqlite_detail(context, error.store_error);
    switch (error.kind) {
        case FileErrorKind::missing_file:
            return CliError{CliErrorKind::no_database,
                            fmt::format("no database file at {} (create one with: harbrook "
                                        "migrate)",
                                        path)};
        // The hint matches migrate_database, which makes the parent folder only when
        // database_is_default; for a path given with --db the folder has to exist beforehand.
        case FileErrorKind::missing_folder:
            return CliError{CliErrorKind::no_database,
                            fmt::format("cannot use {}: {} (harbrook creates no folder but "
                                        "its default one)",
                                        path, error.cause)};
        case FileErrorKind::needs_migration:
            // With versions {3, 5} the line reads "needs migrating (V3 → V5)"; without the pair
            // there are no numbers to quote, and the message names the missing product tables
            // instead.
            if (error.versions) {
                return CliError{CliErrorKind::bad_database,
                                fmt::format("{} needs migrating (V{} → V{}): run harbrook "
                                            "migrate, after taking a copy with harbrook backup",
                                            path, error.versions->first, error.versions->second)};
            }
            return CliError{CliErrorKind::bad_database,
                            fmt::format("{} needs migrating (its product tables are missing): run "
                                        "harbrook migrate, after taking a copy with harbrook "
                                        "backup",
                                        path)};
        case FileErrorKind::newer_schema:
        case FileErrorKind::migration_failed:
            return CliError{CliErrorKind::bad_database, to_string(history_refusal(error)) + detail};
        case FileErrorKind::not_a_file:
        case FileErrorKind::not_a_database:
        case FileErrorKind::corrupt:
        case FileErrorKind::foreign_application:
            return CliError{CliErrorKind::bad_database, to_string(error) + detail};
        // Because of this default the compiler does not point out a newly added FileErrorKind: it
        // is reported as a plain file error until it gets a case above.
        default:
            return CliError{CliErrorKind::file, to_string(error) + detail};
    }
}

// The path comes from the context, so this fits only errors of the store opened from
// context.database. No space stands before the last placeholder because sqlite_detail supplies it.
CliError store_failure(const Context& context, const db::sqlite::StoreError& error) {
    return CliError{CliErrorKind::database,
                    fmt::format("{} {}{}", db::sqlite::utf8_path(context.database),
                                db::sqlite::plain_cause(error), sqlite_detail(context, error))};
}

// With creation off, a mistyped --db path ends in an error rather than in a new, empty database.
std::expected<SqliteStore, CliError> open_database(const Context& context) {
    return open_with(context, FileOptions{.create_if_missing = false});
}

std::expected<SqliteStore, CliError> open_database_read_only(const Context& context) {
    return open_with(context, FileOptions{.create_if_missing = false, .read_only = true});
}

std::expected<SqliteStore, CliError> open_database_any_schema(const Context& context) {
    return open_with(
        context,
        FileOptions{.create_if_missing = false, .read_only = true, .older_schema_readable = true});
}

std::expected<std::vector<db::sqlite::MigrationListState>, CliError> read_schema_of_file(
    const Context& context) {
    auto lists = db::sqlite::read_file_schema(context.database);
    if (!lists) {
        // The error is one of two types, each with its own wording. The std::get below relies on
        // there being no third: it would throw for another alternative.
        if (const auto* refused = std::get_if<db::sqlite::OpenError>(&lists.error()))
            return std::unexpected(open_failure(context, *refused));
        return std::unexpected(
            store_failure(context, std::get<db::sqlite::StoreError>(lists.error())));
    }
    return std::move(*lists);
}

CliError migration_refusal(const Context& context, const db::sqlite::MigrationError& error) {
    // A cause means SQLite failed while the history was read, which becomes a database error;
    // bad_database is kept for a history that was read and refused.
    if (error.cause)
        return store_failure(context, *error.cause);
    return CliError{
        CliErrorKind::bad_database,
        fmt::format("{}: {}", db::sqlite::utf8_path(context.database), plain_words(error))};
}

std::expected<Migrated, CliError> migrate_database(const Context& context) {
    std::error_code error;
    // This overload of exists does not throw; if the path cannot be examined it gives false, and
    // create_directories then reports the trouble through the same error variable.
    if (context.database_is_default && !std::filesystem::exists(context.database, error)) {
        const auto folder = context.database.parent_path();
        // Tests the error, not the returned bool: create_directories also returns false when the
        // folder is already there, which is fine here.
        if (std::filesystem::create_directories(folder, error); error) {
            return std::unexpected(CliError{
                CliErrorKind::file, fmt::format("cannot create the folder {}: {}",
                                                db::sqlite::utf8_path(folder), error.message())});
        }
    }
    // What this run applied is what its open applied under the write lock:
    // another `migrate` at the same moment may have applied the rest.
    db::sqlite::AppliedMigrations applied;
    auto store =
        db::sqlite::open_file(context.database, FileOptions{.create_if_missing = true}, applied);
    if (!store)
        return std::unexpected(open_failure(context, store.error()));
    // The values follow the member order of Migrated. Both lists have the same type, so swapping
    // core and app would still compile.
    return Migrated{std::move(*store), applied.created, std::move(applied.core),
                    std::move(applied.app)};
}

}  // namespace harbrook::cli
