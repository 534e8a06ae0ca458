// ASCII-only helpers for protocol text (header names, hosts, numbers in
// headers), where Unicode rules must not apply. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harbrook::text {

// `text` with A-Z lowered; every other byte unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// The whole of `text` as a decimal integer (an optional '-', digits, nothing
// else), absent when it is not one or does not fit.
[[nodiscard]] std::optional<std::int64_t> parse_int64(std::string_view text);

}  // namespace harbrook::text
