// check_integrity: SQLite's own checks, then every row of the store's tables
// read as the store reads it.
#include <fmt/format.h>
#include <sqlite3.h>

#include "service/db/sqlite/row_checks.hpp"
#include "service/db/sqlite/store.hpp"

namespace harbrook::db::sqlite {

std::string describe_row_fault(const Row& row, const StoreError& fault) {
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
            const RowFaultReport report = [&](std::string_view table, const std::string& key,
                                              const std::string& fault) {
                problems.push_back(fmt::format("{} {}: {}", table, key, fault));
            };
            for (auto check :
                 {check_recipient_rows, check_card_rows, check_product_rows, check_edit_rows}) {
                if (auto checked = check(connection, report); !checked)
                    stopped("row check", checked.error());
            }
            return problems;
        });
}

}  // namespace harbrook::db::sqlite
