// The UTC time text the store stamps its rows with: "YYYY-MM-DDTHH:MM:SSZ",
// the year at least four digits. Pure functions; safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace harbrook::utc {

struct CivilDate {
    std::uint64_t year;
    std::uint64_t month;  // 1 to 12
    std::uint64_t day;    // 1 to 31

    friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// The proleptic Gregorian date `days` days after 1970-01-01 (era method).
// Valid for every day count that a 64-bit count of seconds can reach.
[[nodiscard]] CivilDate civil_from_days(std::uint64_t days);

// `seconds` since 1970-01-01T00:00:00Z as UTC text; a year above 9999 prints
// with all its digits.
[[nodiscard]] std::string format_utc_timestamp(std::uint64_t seconds);

// The same for a signed count (a lease's expiry, a clock's reading); an
// instant before 1970 as 1970's first second.
[[nodiscard]] std::string format_utc_seconds(std::int64_t seconds);

// `time`, its whole seconds (rounded down), as format_utc_seconds.
[[nodiscard]] std::string format_utc_time(std::chrono::system_clock::time_point time);

// The system's wall clock in whole seconds since 1970; 0 before 1970.
[[nodiscard]] std::uint64_t utc_now_seconds();

}  // namespace harbrook::utc
