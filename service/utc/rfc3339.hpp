// UTC instants and their RFC 3339 text: when a migration was applied, what
// Shopify and GitHub send. Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harbrook::utc {

// An instant: whole seconds since 1970-01-01T00:00:00Z plus a fraction.
struct UtcTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // 0 to 999'999'999

    friend bool operator==(const UtcTime&, const UtcTime&) = default;
    friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// The system's UTC wall clock, with sub-second precision.
[[nodiscard]] UtcTime utc_now();

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z": the fraction only when it is not zero,
// in nanoseconds with trailing zeros removed. Years 0 to 9999 give four
// digits; instants outside that range cannot be written as RFC 3339 and give
// std::nullopt.
[[nodiscard]] std::optional<std::string> format_rfc3339(UtcTime time);

// Reads RFC 3339 date-time text strictly: "T" or "t" between date and time,
// seconds 00 to 59, or 60 for a leap second, an optional fraction of one or
// more digits, and "Z", "z" or a numeric offset "+HH:MM"/"-HH:MM", which is
// folded into UTC. Anything else, including surrounding blanks, gives
// std::nullopt.
// UtcTime counts no leap seconds, so second 60 has no instant of its own: it
// reads as the last nanosecond of the second before it (23:59:59.999999999
// UTC), whatever its fraction. That keeps the date, and keeps the order of
// every stamp before and after the leap second. Second 60 is accepted only
// where a leap second can fall, in the last second of a month in UTC (after
// the offset is folded in). Fraction digits past the ninth are dropped.
// format_rfc3339 never writes second 60 or more than nine digits.
[[nodiscard]] std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace harbrook::utc
