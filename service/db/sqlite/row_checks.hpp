// The row checks of check_integrity (file_integrity.cpp): every row of a
// table read with the mapper the store reads it with, each row a read
// refuses reported with its table and key, and the walk going on to the
// next row. Each concept's file defines its check beside its mapper. They
// fail only when a query cannot run. Internal to the store; the caller
// serialises use of the connection.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/error.hpp"

namespace harbrook::db::sqlite {

using RowFaultReport =
    std::function<void(std::string_view table, const std::string& key, const std::string& fault)>;
[[nodiscard]] std::expected<void, StoreError> check_card_rows(Connection& connection,
                                                              const RowFaultReport& report);
[[nodiscard]] std::expected<void, StoreError> check_product_rows(Connection& connection,
                                                                 const RowFaultReport& report);
[[nodiscard]] std::expected<void, StoreError> check_edit_rows(Connection& connection,
                                                              const RowFaultReport& report);
[[nodiscard]] std::expected<void, StoreError> check_recipient_rows(Connection& connection,
                                                                   const RowFaultReport& report);

// What a read refused in a row, naming the column ("email is not valid UTF-8").
[[nodiscard]] std::string describe_row_fault(const Row& row, const StoreError& fault);

// Runs `sql`, whose last column is the rowid, and hands each row to `read`;
// a row it refuses is reported by its key: column `key_column`'s value
// (named `key_name`) when that can be read, else its rowid.
template <class Read>
[[nodiscard]] std::expected<void, StoreError> check_rows(Connection& connection,
                                                         std::string_view sql,
                                                         std::string_view table, int key_column,
                                                         std::string_view key_name, Read&& read,
                                                         const RowFaultReport& report) {
    return connection.for_each(sql, [&](const Row& row) -> std::expected<void, StoreError> {
        auto read_whole = read(row);
        if (read_whole)
            return {};
        std::string key;
        if (auto text = row.text_view(key_column)) {
            key = std::string(key_name) + " \"" + std::string(*text) + "\"";
        } else if (auto number = row.int64(key_column)) {
            key = std::string(key_name) + " " + std::to_string(*number);
        } else {
            const int last = row.column_count() - 1;
            key = "rowid " + std::to_string(row.int64(last).value_or(0));
        }
        report(table, key, describe_row_fault(row, read_whole.error()));
        return {};
    });
}

}  // namespace harbrook::db::sqlite
