#include "service/net/http/retry_after.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iterator>

#include "service/text/ascii.hpp"

namespace harbrook::net::http {
std::optional<std::int64_t> parse_http_date(std::string_view text) {
    constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::string copy(text);
    int day = 0;
    int year = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    char month_name[4] = {};
    int consumed = 0;
    if (std::sscanf(copy.c_str(), "%*3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", &day,
                    month_name, &year, &hour, &minute, &second, &consumed) != 6 ||
        static_cast<std::size_t>(consumed) != copy.size()) {
        return std::nullopt;
    }
    const auto month = std::ranges::find(kMonths, std::string_view(month_name));
    if (month == std::end(kMonths) || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    const std::chrono::year_month_day date{
        std::chrono::year(year),
        std::chrono::month(static_cast<unsigned>(month - std::begin(kMonths) + 1)),
        std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok())
        return std::nullopt;
    return std::chrono::sys_days(date).time_since_epoch().count() * 86'400 + hour * 3'600 +
           minute * 60 + second;
}

// "retry-after" in seconds, or as an HTTP date counted from the answer's own
// "date" (so that a skewed local clock does not matter; the local clock
// when the server sent none). Never negative.
std::optional<std::int64_t> retry_after_seconds(const Response& response) {
    const auto value = response.header("retry-after");
    if (!value)
        return std::nullopt;
    if (const auto seconds = text::parse_int64(*value))
        return std::max<std::int64_t>(*seconds, 0);
    const auto until = parse_http_date(*value);
    if (!until)
        return std::nullopt;
    std::int64_t sent = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    if (const auto date = response.header("date").and_then(parse_http_date))
        sent = *date;
    return std::max<std::int64_t>(*until - sent, 0);
}

}  // namespace harbrook::net::http
