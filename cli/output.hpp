// Small helpers shared by the commands' table and JSON output. Header-only;
// used on the main thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cli/context.hpp"

namespace harbrook::cli {

// An optional value as JSON: absent gives null.
template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// An optional value in a table: absent gives "-".
inline std::string or_dash(const std::optional<std::string>& value) {
    return value ? *value : "-";
}
inline std::string or_dash(const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : "-";
}

// The one JSON document of a command, on standard output.
inline void print_json(const Context& context, const nlohmann::json& document) {
    fmt::print(context.out, "{}\n", document.dump(2));
}

}  // namespace harbrook::cli
