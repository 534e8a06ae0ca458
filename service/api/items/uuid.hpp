// Random version-4 UUIDs for new item ids, drawn from the operating system's
// random source. Safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace harbrook::api::items {

// Sixteen random bytes from the operating system, or absent when its random
// source fails.
[[nodiscard]] std::optional<std::array<std::uint8_t, 16>> os_random_bytes();

// The 36-character lower-case hyphenated text form (8-4-4-4-12 hex digits) of
// `bytes` with the version set to 4 and the RFC 4122 variant bits set.
[[nodiscard]] std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);

// A new random version-4 UUID in text form, or absent when the operating
// system's random source fails.
[[nodiscard]] std::optional<std::string> new_uuid_v4();

}  // namespace harbrook::api::items
