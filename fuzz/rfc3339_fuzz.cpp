// RFC 3339 reading and writing. Each input is read as date-time text and
// compared with a reference reader written here from the grammar (with its
// own civil-calendar arithmetic); an instant that reads formats back, when
// its year is 0 to 9999, to text that reads as the same instant (a leap
// second as the last nanosecond before it). The first
// bytes also give an arbitrary instant, which must format exactly when it is
// in range and read back to itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "service/utc/rfc3339.hpp"

namespace {

using harbrook::fuzz::require;
using harbrook::utc::format_rfc3339;
using harbrook::utc::parse_rfc3339;
using harbrook::utc::UtcTime;

// Days from 1970-01-01 to the proleptic Gregorian date y-m-d.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr std::int64_t kDay = 86'400;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
const std::int64_t kFirstSecond = days_from_civil(0, 1, 1) * kDay;
const std::int64_t kLastSecond = days_from_civil(9999, 12, 31) * kDay + kDay - 1;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::optional<int> number(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!is_digit(text[i]))
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Whether `next` is 00:00:00 UTC on the first day of the month of y-m or of
// the month after it: the instant right after a leap second whose local date
// is y-m-d (an offset moves the UTC date by at most a day).
bool starts_a_month(std::int64_t next, int y, int m) {
    const int next_y = m == 12 ? y + 1 : y;
    const int next_m = m == 12 ? 1 : m + 1;
    return next == days_from_civil(y, static_cast<unsigned>(m), 1) * kDay ||
           next == days_from_civil(next_y, static_cast<unsigned>(next_m), 1) * kDay;
}

// full-date "T" partial-time time-offset, seconds 00-60 (60 only right before
// a month begins in UTC, read as the last nanosecond of second 59), fraction
// of one or more digits, the first nine counted.
std::optional<UtcTime> reference_parse(std::string_view text) {
    const auto y = number(text, 0, 4), mo = number(text, 5, 2), d = number(text, 8, 2);
    const auto h = number(text, 11, 2), mi = number(text, 14, 2), s = number(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    if (*mo < 1 || *mo > 12 || *d < 1 || *d > days_in_month(*y, *mo) || *h > 23 || *mi > 59 ||
        *s > 60) {
        return std::nullopt;
    }
    std::size_t at = 19;
    std::uint32_t nanoseconds = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::size_t count = 0;
        std::uint32_t scale = 100'000'000;
        while (at < text.size() && is_digit(text[at])) {
            if (++count <= 9)
                nanoseconds += static_cast<std::uint32_t>(text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (count == 0)
            return std::nullopt;
    }
    std::int64_t offset = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const auto oh = number(text, at + 1, 2), om = number(text, at + 4, 2);
        if (!oh || !om || text[at + 3] != ':' || *oh > 23 || *om > 59)
            return std::nullopt;
        offset = (text[at] == '+' ? 1 : -1) * (*oh * 3600 + *om * 60);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size())
        return std::nullopt;
    const std::int64_t days =
        days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d));
    if (*s == 60) {
        const std::int64_t second_59 = days * kDay + *h * 3600 + *mi * 60 + 59 - offset;
        if (!starts_a_month(second_59 + 1, *y, *mo))
            return std::nullopt;
        return UtcTime{second_59, 999'999'999};
    }
    return UtcTime{days * kDay + *h * 3600 + *mi * 60 + *s - offset, nanoseconds};
}

bool in_range(UtcTime time) {
    return time.nanoseconds < 1'000'000'000 && time.seconds >= kFirstSecond &&
           time.seconds <= kLastSecond;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" with seconds below 60 and no trailing
// zero in a fraction of at most nine digits.
bool canonical(std::string_view text) {
    if (text.size() < 20 || text[10] != 'T' || text.back() != 'Z' || text.substr(17, 2) == "60")
        return false;
    if (text.size() == 20)
        return true;
    return text[19] == '.' && text.size() >= 22 && text.size() <= 30 &&
           text[text.size() - 2] != '0';
}

// Formats `time` and checks the text against the range and the reader.
void check_format(UtcTime time) {
    const std::optional<std::string> text = format_rfc3339(time);
    require(text.has_value() == in_range(time),
            "an instant formats exactly when its year is 0 to 9999 and its fraction below 1 s");
    if (!text)
        return;
    require(canonical(*text), "formatted text has the canonical form");
    require(parse_rfc3339(*text) == time, "formatted text reads back as the same instant");
    require(reference_parse(*text) == time, "formatted text is what the grammar means");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = harbrook::fuzz::as_text(data, size);

    const std::optional<UtcTime> parsed = parse_rfc3339(text);
    require(parsed == reference_parse(text), "the reader agrees with the grammar");
    if (parsed) {
        require(parsed->nanoseconds < 1'000'000'000, "the fraction is below one second");
        check_format(*parsed);
        if (canonical(text))
            require(format_rfc3339(*parsed) == std::string(text), "canonical text round-trips");
    }

    // An arbitrary instant from the first twelve bytes, and the same folded
    // into the writable range so that most of them format.
    if (size >= 12) {
        std::int64_t seconds = 0;
        std::uint32_t nanoseconds = 0;
        std::memcpy(&seconds, data, sizeof seconds);
        std::memcpy(&nanoseconds, data + 8, sizeof nanoseconds);
        check_format(UtcTime{seconds, nanoseconds});
        const auto span = static_cast<std::uint64_t>(kLastSecond - kFirstSecond) + 1;
        const auto folded = static_cast<std::int64_t>(static_cast<std::uint64_t>(seconds) % span);
        check_format(UtcTime{kFirstSecond + folded, nanoseconds % 1'000'000'000});
    }
    return 0;
}
