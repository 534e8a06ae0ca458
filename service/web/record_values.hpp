// The records as JSON values, for the web library's own files that build
// answers from them (records_json.cpp, write_routes.cpp). Kept out of
// records_json.hpp so that the programs that serve need no JSON library.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "service/db/sqlite/products.hpp"
#include "service/db/sqlite/recipients.hpp"

namespace harbrook::web {

// A unit: {"serial", "product", "state", "card", "assigned_at"}.
[[nodiscard]] nlohmann::json unit_json(const db::sqlite::SerialUnitRow& unit);
// A recipient: {"id", "name", "discord_username", "discord_user_id",
// "shopify_customer_id", "purpose", "version"}.
[[nodiscard]] nlohmann::json recipient_json(const db::sqlite::RecipientRow& recipient);
// The link to an issue of `repository`, or null without either.
[[nodiscard]] nlohmann::json issue_url(const std::optional<std::int64_t>& number,
                                       const std::optional<std::string>& repository);
// The text of a JSON value, any invalid UTF-8 replaced.
[[nodiscard]] std::string dump(const nlohmann::json& value);

}  // namespace harbrook::web
