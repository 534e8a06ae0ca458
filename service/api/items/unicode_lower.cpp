#include "service/api/items/unicode_lower.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>

namespace harbrook::api::items {
namespace {

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kCapitalIWithDot = 0x0130;
constexpr char32_t kCombiningDotAbove = 0x0307;

struct Range {
    char32_t first;
    char32_t last;
};

// Other_Lowercase and Other_Uppercase characters that have no case mapping
// of their own (PropList.txt); the rest of Cased follows from the general
// category and the mappings.
constexpr std::array<Range, 32> kOtherCased{{
    {0x00AA, 0x00AA},   {0x00BA, 0x00BA},   {0x02B0, 0x02B8},   {0x02C0, 0x02C1},
    {0x02E0, 0x02E4},   {0x0345, 0x0345},   {0x037A, 0x037A},   {0x10FC, 0x10FC},
    {0x1D2C, 0x1D6A},   {0x1D78, 0x1D78},   {0x1D9B, 0x1DBF},   {0x2071, 0x2071},
    {0x207F, 0x207F},   {0x2090, 0x209C},   {0x2170, 0x217F},   {0x2160, 0x216F},
    {0x24B6, 0x24E9},   {0x2C7C, 0x2C7D},   {0xA69C, 0xA69D},   {0xA770, 0xA770},
    {0xA7F2, 0xA7F4},   {0xA7F8, 0xA7F9},   {0xAB5C, 0xAB5F},   {0xAB69, 0xAB69},
    {0x10780, 0x10780}, {0x10783, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA},
    {0x1E030, 0x1E06D}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169}, {0x1F170, 0x1F189},
}};

// Characters with Word_Break MidLetter, MidNumLet or Single_Quote, which are
// case-ignorable whatever their general category.
constexpr std::array<char32_t, 17> kWordBreakIgnorable{
    0x0027, 0x002E, 0x003A, 0x00B7, 0x0387, 0x055F, 0x05F4, 0x2018, 0x2019,
    0x2024, 0x2027, 0xFE13, 0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A,
};

bool is_cased(char32_t c) {
    const auto cp = static_cast<utf8proc_int32_t>(c);
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
            return true;
        default:
            break;
    }
    if (utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp)
        return true;
    return std::any_of(kOtherCased.begin(), kOtherCased.end(),
                       [c](const Range& r) { return r.first <= c && c <= r.last; });
}

bool is_case_ignorable(char32_t c) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_SK:
            return true;
        default:
            break;
    }
    return std::find(kWordBreakIgnorable.begin(), kWordBreakIgnorable.end(), c) !=
           kWordBreakIgnorable.end();
}

// One decoded step: a code point and its length in bytes, or an invalid byte
// (length 1, `valid` false).
struct Step {
    char32_t code_point = 0;
    std::size_t length = 1;
    bool valid = false;
};

Step decode(std::string_view text, std::size_t at) {
    utf8proc_int32_t cp = -1;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at);
    const auto length =
        utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
    if (length <= 0 || cp < 0)
        return Step{};
    return Step{static_cast<char32_t>(cp), static_cast<std::size_t>(length), true};
}

// Final_Sigma, looking ahead: true when the first character after `at` that
// is not case-ignorable is cased. A character that is both (such as U+02B0)
// is skipped as case-ignorable, as common implementations do.
bool cased_letter_follows(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        const Step step = decode(text, at);
        if (!step.valid)
            return false;
        if (!is_case_ignorable(step.code_point))
            return is_cased(step.code_point);
        at += step.length;
    }
    return false;
}

// Writes into a string sized ahead, growing it only when a code point might
// not fit, and trims it to what was written when done.
class Output {
  public:
    Output(std::string& out, std::size_t expected_size) : out_(out) {
        out_.resize(expected_size + kMaxCodePoint);
    }
    ~Output() { out_.resize(used_); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void byte(char c) {
        make_room();
        out_[used_++] = c;
    }
    void code_point(char32_t c) {
        make_room();
        const auto length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c),
                                                 reinterpret_cast<utf8proc_uint8_t*>(&out_[used_]));
        used_ += static_cast<std::size_t>(length);
    }

  private:
    static constexpr std::size_t kMaxCodePoint = 4;
    void make_room() {
        if (used_ + kMaxCodePoint > out_.size())
            out_.resize(out_.size() * 2);
    }

    std::string& out_;
    std::size_t used_ = 0;
};

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Final_Sigma, looking back: whether the last character that is not
// case-ignorable is cased.
class SigmaContext {
  public:
    void after_ascii(char c) {
        if (!is_case_ignorable(static_cast<unsigned char>(c))) {
            after_cased_ = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        }
    }
    void after(char32_t c) {
        if (!is_case_ignorable(c))
            after_cased_ = is_cased(c);
    }
    void after_invalid_byte() { after_cased_ = false; }
    [[nodiscard]] bool after_cased() const { return after_cased_; }

  private:
    bool after_cased_ = false;
};

void lower_general(std::string_view text, std::string& out) {
    Output output(out, text.size());
    // Only a capital sigma looks at its context, so text without one skips
    // the property look-ups altogether. U+03A3 is CE A3 in UTF-8.
    const bool track_context = text.find("\xCE\xA3") != std::string_view::npos;
    SigmaContext context;
    std::size_t at = 0;
    while (at < text.size()) {
        const char byte = text[at];
        if (static_cast<unsigned char>(byte) < 0x80) {
            output.byte(ascii_lower(byte));
            if (track_context)
                context.after_ascii(byte);
            ++at;
            continue;
        }
        const Step step = decode(text, at);
        if (!step.valid) {
            output.byte(byte);
            context.after_invalid_byte();
            ++at;
            continue;
        }
        const char32_t c = step.code_point;
        if (c == kCapitalIWithDot) {
            output.byte('i');
            output.code_point(kCombiningDotAbove);
        } else if (c == kCapitalSigma) {
            const bool final =
                context.after_cased() && !cased_letter_follows(text, at + step.length);
            output.code_point(final ? kFinalSigma : kSmallSigma);
        } else {
            output.code_point(
                static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
        }
        if (track_context)
            context.after(c);
        at += step.length;
    }
}

// Whether a unit of `text` starts at `at`: a character's first byte, a stray
// byte, or the end. Only a continuation byte can be inside a character, and
// only one of the three characters that could hold it starts before it.
bool starts_unit(std::string_view text, std::size_t at) {
    const auto is_continuation = [&](std::size_t i) {
        return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    if (at == 0 || at == text.size() || !is_continuation(at))
        return true;
    for (std::size_t back = 1; back <= 3 && back <= at; ++back) {
        if (!is_continuation(at - back)) {
            const Step step = decode(text, at - back);
            return !step.valid || step.length <= back;
        }
    }
    return true;  // a run of stray continuation bytes
}

}  // namespace

bool contains_whole_units(std::string_view text, std::string_view needle) {
    for (std::size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + 1)) {
        if (starts_unit(text, at) && starts_unit(text, at + needle.size()))
            return true;
    }
    return false;
}

void unicode_lower_into(std::string_view text, std::string& out) {
    // Both paths below resize `out` before they finish reading `text`, so a
    // text inside the buffer is copied out first.
    const std::less_equal<const char*> not_after;
    if (!text.empty() && not_after(out.data(), text.data()) &&
        not_after(text.data(), out.data() + out.capacity())) {
        const std::string copy(text);
        unicode_lower_into(copy, out);
        return;
    }
    // ASCII first, eight bytes at a time, in one pass that both checks and
    // lowers; the first byte above 0x7F sends the whole text down the general
    // path instead.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighBits = 0x80 * kOnes;
    out.resize(text.size());
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + at, sizeof word);
        if ((word & kHighBits) != 0)
            break;
        // With every byte below 0x80 no addition carries into the next
        // byte: the high bit of each sum says whether the byte is >= 'A' and
        // whether it is > 'Z'; upper-case letters are the bytes in between.
        const std::uint64_t at_least_a = word + (0x80 - 'A') * kOnes;
        const std::uint64_t above_z = word + (0x7F - 'Z') * kOnes;
        const std::uint64_t upper = (at_least_a ^ above_z) & kHighBits;
        word |= upper >> 2;  // 0x80 >> 2 is the 0x20 case bit
        std::memcpy(out.data() + at, &word, sizeof word);
    }
    for (; at < text.size(); ++at) {
        if (static_cast<unsigned char>(text[at]) >= 0x80)
            break;
        out[at] = ascii_lower(text[at]);
    }
    if (at == text.size())
        return;
    out.clear();
    lower_general(text, out);
}

std::string unicode_lower(std::string_view text) {
    std::string out;
    unicode_lower_into(text, out);
    return out;
}

}  // namespace harbrook::api::items
