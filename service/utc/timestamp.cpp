#include "service/utc/timestamp.hpp"

#include <fmt/format.h>

#include <chrono>

namespace harbrook::utc {

CivilDate civil_from_days(std::uint64_t days) {
    const std::uint64_t z = days + 719468;  // days from 0000-03-01 to 1970-01-01
    const std::uint64_t era = z / 146097;
    const std::uint64_t doe = z % 146097;
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::uint64_t y = yoe + era * 400;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    return CivilDate{month <= 2 ? y + 1 : y, month, day};
}

std::string format_utc_timestamp(std::uint64_t seconds) {
    const std::uint64_t days = seconds / 86400;
    const std::uint64_t rest = seconds % 86400;
    const CivilDate date = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day,
                       rest / 3600, (rest % 3600) / 60, rest % 60);
}

std::string format_utc_seconds(std::int64_t seconds) {
    return format_utc_timestamp(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
}

std::string format_utc_time(std::chrono::system_clock::time_point time) {
    return format_utc_seconds(
        std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count());
}

std::uint64_t utc_now_seconds() {
    const auto since_epoch = std::chrono::floor<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

}  // namespace harbrook::utc
