// The one reading of a serial_instances row, shared by the concepts that
// select units (products.cpp, team_writes.cpp). Internal to the store.
#pragma once

#include <expected>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/error.hpp"
#include "service/db/sqlite/products.hpp"

namespace harbrook::db::sqlite {

// A row of "SELECT serial_id, product_id, state, assigned_card_id,
// assigned_at, github_issue_number FROM serial_instances ..." as a unit.
[[nodiscard]] std::expected<SerialUnitRow, StoreError> map_unit(const Row& row);

}  // namespace harbrook::db::sqlite
