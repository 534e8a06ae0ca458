// Helpers for the diagnostic texts of this module's values. Pure functions;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace harbrook::db::repository::detail {

// The text in double quotes, with quotes, backslashes and control
// characters escaped; other bytes are copied unchanged.
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace harbrook::db::repository::detail
