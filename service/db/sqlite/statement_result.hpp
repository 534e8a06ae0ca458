// Small adapters shared by the store's record operations. Internal to the
// store; the caller serialises use of the connection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <type_traits>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/error.hpp"

namespace harbrook::db::sqlite {

// Drops the count of changed rows, which no store operation reports.
[[nodiscard]] inline std::expected<void, StoreError> discard_count(
    std::expected<std::int64_t, StoreError> result) {
    if (!result)
        return std::unexpected(std::move(result.error()));
    return {};
}

// A single-row read where finding nothing is not a failure.
template <class T>
[[nodiscard]] std::expected<std::optional<T>, StoreError> absent_if_no_row(
    std::expected<T, StoreError> result) {
    if (result)
        return std::optional<T>(std::move(*result));
    if (result.error().kind == StoreErrorKind::no_row)
        return std::nullopt;
    return std::unexpected(std::move(result.error()));
}

// Runs `read`, a read of several queries, in one snapshot: without one,
// another connection's commit between its queries could pair rows of two
// states (cards with names or notes of another, counts that disagree).
// Inside the caller's transaction (a batch), that transaction is the
// snapshot.
template <class Read>
auto in_snapshot(Connection& connection, Read&& read) -> std::invoke_result_t<Read&> {
    if (connection.in_transaction())
        return read();
    auto transaction = Transaction::begin(connection);
    if (!transaction)
        return std::unexpected(std::move(transaction.error()));
    auto result = read();
    if (!result)
        return result;
    if (auto ended = transaction->commit(); !ended)
        return std::unexpected(std::move(ended.error()));
    return result;
}

}  // namespace harbrook::db::sqlite
