// The record operations over a bare connection: one function per operation,
// holding that operation's SQL. SqliteStore's methods run them under the
// store's lock; StoreBatch's run them inside a write_batch transaction. The
// caller serialises use of the connection.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/error.hpp"
#include "service/db/sqlite/records.hpp"

namespace harbrook::db::sqlite::record_ops {

// Cards. upsert_card runs in a savepoint of its own; read_all_cards reads
// its three lists in one snapshot (a transaction of its own unless the
// caller already holds one), as load_card does for one card.
[[nodiscard]] std::expected<void, StoreError> upsert_card(Connection& connection,
                                                          const CardRow& card);
[[nodiscard]] std::expected<std::vector<CardRow>, StoreError> read_all_cards(
    Connection& connection);
[[nodiscard]] std::expected<std::optional<CardRow>, StoreError> load_card(
    Connection& connection, const std::string& card_id);
[[nodiscard]] std::expected<void, StoreError> set_card_issue_number(Connection& connection,
                                                                    const std::string& card_id,
                                                                    std::int64_t number);
[[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> read_card_issue_number(
    Connection& connection, const std::string& card_id);

// Products and serial units.
[[nodiscard]] std::expected<void, StoreError> upsert_product(Connection& connection,
                                                             const ProductRow& product);
[[nodiscard]] std::expected<std::vector<ProductRow>, StoreError> read_all_products(
    Connection& connection);
[[nodiscard]] std::expected<std::optional<ProductRow>, StoreError> read_product_by_id(
    Connection& connection, const std::string& product_id);
[[nodiscard]] std::expected<void, StoreError> upsert_unit(Connection& connection,
                                                          const SerialUnitRow& unit);
[[nodiscard]] std::expected<std::vector<SerialUnitRow>, StoreError> read_units_by_product(
    Connection& connection, const std::string& product_id);
[[nodiscard]] std::expected<std::optional<SerialUnitRow>, StoreError> read_unit_by_id(
    Connection& connection, const std::string& serial_id);
[[nodiscard]] std::expected<void, StoreError> update_unit_state(
    Connection& connection, const std::string& serial_id, const std::string& state,
    const std::optional<std::string>& assigned_card_id,
    const std::optional<std::string>& assigned_at);
[[nodiscard]] std::expected<std::vector<SerialUnitRow>, StoreError> read_units_by_card(
    Connection& connection, const std::string& card_id);
[[nodiscard]] std::expected<void, StoreError> set_unit_issue_number(Connection& connection,
                                                                    const std::string& serial_id,
                                                                    std::int64_t number);

// Pending edits. enqueue_pending_edit runs in a savepoint of its own.
[[nodiscard]] std::expected<void, StoreError> enqueue_pending_edit(Connection& connection,
                                                                   const std::string& entity_type,
                                                                   const std::string& entity_id,
                                                                   const std::string& edit_type,
                                                                   const std::string& payload);
[[nodiscard]] std::expected<std::int64_t, StoreError> count_active_pending_edits(
    Connection& connection);
[[nodiscard]] std::expected<bool, StoreError> has_pending_edits_for_entity(
    Connection& connection, const std::string& entity_type, const std::string& entity_id);

// Row checks, for check_integrity: every row of a table read with the
// mapper the store reads it with, each row a read refuses reported with its
// table and key, and the walk going on to the next row. They fail only when
// a query cannot run.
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

}  // namespace harbrook::db::sqlite::record_ops
