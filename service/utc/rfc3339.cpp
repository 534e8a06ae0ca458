#include "service/utc/rfc3339.hpp"

#include <fmt/format.h>

#include <chrono>

namespace harbrook::utc {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// Reads exactly `count` ASCII digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
    if (pos + count > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool at(std::string_view text, std::size_t pos, char expected) {
    return pos < text.size() && text[pos] == expected;
}

// Whether `seconds` is 23:59:59 UTC on the last day of a month, the one place
// where a leap second may follow.
bool is_last_second_of_a_month(std::int64_t seconds) {
    using namespace std::chrono;
    const std::int64_t next = seconds + 1;
    if (next % kSecondsPerDay != 0)
        return false;
    const year_month_day next_day{sys_days{days{next / kSecondsPerDay}}};
    return next_day.day() == day{1};
}

}  // namespace

UtcTime utc_now() {
    using namespace std::chrono;
    const auto since_epoch = system_clock::now().time_since_epoch();
    const auto whole = floor<seconds>(since_epoch);
    return UtcTime{whole.count(), static_cast<std::uint32_t>(
                                      duration_cast<nanoseconds>(since_epoch - whole).count())};
}

std::optional<std::string> format_rfc3339(UtcTime time) {
    using namespace std::chrono;
    if (time.nanoseconds > 999'999'999)
        return std::nullopt;
    std::int64_t days = time.seconds / kSecondsPerDay;
    std::int64_t rest = time.seconds % kSecondsPerDay;
    if (rest < 0) {
        rest += kSecondsPerDay;
        --days;
    }
    // Years 0..9999 span about ±3.65 million days, well inside sys_days.
    if (days < -719'528 || days > 2'932'896)
        return std::nullopt;
    const year_month_day date{sys_days{std::chrono::days{days}}};
    const int y = static_cast<int>(date.year());
    if (y < 0 || y > 9999)
        return std::nullopt;
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, static_cast<unsigned>(date.month()),
                    static_cast<unsigned>(date.day()), rest / 3600, (rest % 3600) / 60, rest % 60);
    if (time.nanoseconds != 0) {
        std::string fraction = fmt::format("{:09}", time.nanoseconds);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        out += '.';
        out += fraction;
    }
    out += 'Z';
    return out;
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    const auto y = digits(text, 0, 4);
    const auto mo = digits(text, 5, 2);
    const auto d = digits(text, 8, 2);
    const auto h = digits(text, 11, 2);
    const auto mi = digits(text, 14, 2);
    const auto s = digits(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s || !at(text, 4, '-') || !at(text, 7, '-') ||
        !(at(text, 10, 'T') || at(text, 10, 't')) || !at(text, 13, ':') || !at(text, 16, ':')) {
        return std::nullopt;
    }
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                              day{static_cast<unsigned>(*d)}};
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 60)
        return std::nullopt;

    std::size_t pos = 19;
    std::uint32_t nanoseconds = 0;
    if (at(text, pos, '.')) {
        const std::size_t start = ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
            ++pos;
        const std::size_t count = pos - start;
        if (count == 0)
            return std::nullopt;
        // Digits past the ninth are below a nanosecond: dropped.
        for (std::size_t i = 0; i < 9; ++i) {
            nanoseconds = nanoseconds * 10 +
                          (i < count ? static_cast<std::uint32_t>(text[start + i] - '0') : 0);
        }
    }

    std::int64_t offset = 0;
    if (at(text, pos, 'Z') || at(text, pos, 'z')) {
        ++pos;
    } else if (at(text, pos, '+') || at(text, pos, '-')) {
        const auto oh = digits(text, pos + 1, 2);
        const auto om = digits(text, pos + 4, 2);
        if (!oh || !om || !at(text, pos + 3, ':') || *oh > 23 || *om > 59)
            return std::nullopt;
        offset = (*oh * 3600 + *om * 60) * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;

    const std::int64_t days = sys_days{date}.time_since_epoch().count();
    if (*s < 60)
        return UtcTime{days * kSecondsPerDay + *h * 3600 + *mi * 60 + *s - offset, nanoseconds};
    // A leap second: only in the last second of a UTC month.
    const std::int64_t last_second = days * kSecondsPerDay + *h * 3600 + *mi * 60 + 59 - offset;
    if (!is_last_second_of_a_month(last_second))
        return std::nullopt;
    return UtcTime{last_second, 999'999'999};
}

}  // namespace harbrook::utc
