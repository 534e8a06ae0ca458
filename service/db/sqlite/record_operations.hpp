// The record operations over a bare connection: one function per operation,
// holding that operation's SQL. SqliteStore's methods run them under the
// store's lock; StoreBatch's run them inside a write_batch transaction. The
// caller serialises use of the connection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/error.hpp"
#include "service/db/sqlite/records.hpp"

namespace harbrook::db::sqlite::record_ops {

// Cards. upsert_card runs in a savepoint of its own; read_all_cards reads
// its three lists in one snapshot (a transaction of its own unless the
// caller already holds one); given `only`, just that card (by its key).
[[nodiscard]] std::expected<void, StoreError> upsert_card(Connection& connection,
                                                          const CardRow& card);
[[nodiscard]] std::expected<std::vector<CardRow>, StoreError> read_all_cards(
    Connection& connection, const std::string* only = nullptr);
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

}  // namespace harbrook::db::sqlite::record_ops
