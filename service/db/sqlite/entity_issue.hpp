// Storing an entity's GitHub issue number in the entity's own row, for the
// writes that do so beside another record: finish_pending_edit (the edit
// queue) and record_issue (the mirror ledger). Internal to the store; the
// caller serialises use of the connection.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/error.hpp"

namespace harbrook::db::sqlite {

// Sets the issue number of the card, the product, or every unit with that
// serial ("card", "product", "unit"); another entity type is misuse and
// changes nothing.
[[nodiscard]] std::expected<void, StoreError> set_entity_issue_number(
    Connection& connection, const std::string& entity_type, const std::string& entity_id,
    std::int64_t number);

}  // namespace harbrook::db::sqlite
