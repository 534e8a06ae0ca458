// Reading a migration name "V{number}__{name}" (or "U..." for an unversioned
// migration) into its prefix, version and name. Usable at compile time, so
// the embedded list is checked when the program is built. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

namespace harbrook::db::sqlite {

enum class MigrationPrefix { versioned, unversioned };

struct MigrationName {
    MigrationPrefix prefix = MigrationPrefix::versioned;
    std::int32_t version = 0;
    std::string_view name;  // a view into the text that was parsed
};

enum class MigrationNameError { invalid_name, invalid_version };

namespace detail {
// Unicode word characters (letters, marks, decimal digits, letter numbers,
// connector punctuation, joiners) and decimal digits beyond ASCII.
bool is_unicode_word(char32_t code_point) noexcept;
bool is_unicode_digit(char32_t code_point) noexcept;

// Decodes one UTF-8 sequence at `pos`; gives its length, or 0 if malformed.
constexpr int decode_utf8(std::string_view text, std::size_t pos, char32_t& out) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = byte(pos);
    int length;
    char32_t cp;
    if (c < 0x80)
        return out = c, 1;
    if ((c & 0xe0) == 0xc0) {
        length = 2, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
        length = 3, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
        length = 4, cp = c & 0x07;
    } else {
        return 0;
    }
    if (pos + static_cast<std::size_t>(length) > text.size())
        return 0;
    for (int i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + static_cast<std::size_t>(i));
        if ((next & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (next & 0x3f);
    }
    constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    out = cp;
    return length;
}

constexpr bool is_ascii_digit(char32_t c) {
    return c >= '0' && c <= '9';
}

// The length of the character at `pos` if it satisfies the class, else 0.
template <bool Word>
constexpr int class_char(std::string_view text, std::size_t pos) {
    if (pos >= text.size())
        return 0;
    char32_t cp = 0;
    const int length = decode_utf8(text, pos, cp);
    if (length == 0)
        return 0;
    if (cp < 0x80) {
        const bool ascii_word =
            is_ascii_digit(cp) || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_';
        return (Word ? ascii_word : is_ascii_digit(cp)) ? length : 0;
    }
    if
        consteval {
            return 0;  // embedded names are ASCII; nothing beyond it is needed at build time
        }
    else {
        return (Word ? is_unicode_word(cp) : is_unicode_digit(cp)) ? length : 0;
    }
}
}  // namespace detail

// Matches ^([UV])(\d+(?:\.\d+)?)__(\w+) with Unicode classes; text after the
// name's word run is ignored. No match: invalid_name. A version that is not a
// plain decimal 32-bit integer (a dotted "1.5", digits beyond ASCII, too
// large): invalid_version.
constexpr std::expected<MigrationName, MigrationNameError> parse_migration_name(
    std::string_view text) {
    using detail::class_char;
    if (text.empty() || (text[0] != 'V' && text[0] != 'U')) {
        return std::unexpected(MigrationNameError::invalid_name);
    }
    std::size_t pos = 1;
    const std::size_t version_start = pos;
    bool plain = true;  // ASCII digits only, no dot
    auto digit_run = [&] {
        std::size_t count = 0;
        while (int length = class_char<false>(text, pos)) {
            if (length != 1)
                plain = false;
            pos += static_cast<std::size_t>(length);
            ++count;
        }
        return count;
    };
    if (digit_run() == 0)
        return std::unexpected(MigrationNameError::invalid_name);
    if (pos < text.size() && text[pos] == '.') {
        const std::size_t dot = pos++;
        const bool saved = plain;
        if (digit_run() == 0) {
            pos = dot;  // the optional fraction does not match; back off
            plain = saved;
        } else {
            plain = false;
        }
    }
    const std::string_view version_text = text.substr(version_start, pos - version_start);
    if (text.substr(pos, 2) != "__")
        return std::unexpected(MigrationNameError::invalid_name);
    pos += 2;
    const std::size_t name_start = pos;
    while (int length = class_char<true>(text, pos))
        pos += static_cast<std::size_t>(length);
    if (pos == name_start)
        return std::unexpected(MigrationNameError::invalid_name);

    if (!plain)
        return std::unexpected(MigrationNameError::invalid_version);
    std::int64_t version = 0;
    for (char c : version_text) {
        version = version * 10 + (c - '0');
        if (version > std::numeric_limits<std::int32_t>::max()) {
            return std::unexpected(MigrationNameError::invalid_version);
        }
    }
    return MigrationName{text[0] == 'V' ? MigrationPrefix::versioned : MigrationPrefix::unversioned,
                         static_cast<std::int32_t>(version),
                         text.substr(name_start, pos - name_start)};
}

}  // namespace harbrook::db::sqlite
