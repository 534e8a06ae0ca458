// Small adapters shared by the store's record operations.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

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

}  // namespace harbrook::db::sqlite
