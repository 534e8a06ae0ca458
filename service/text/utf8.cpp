#include "service/text/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace harbrook::text {

namespace {
// Whether every byte is below 0x80. Reads whole 8-byte words, the last one
// overlapping the one before it, so a short text costs a word or two.
bool all_ascii(const unsigned char* p, std::size_t size) noexcept {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    if (size < 8) {
        unsigned char bits = 0;
        for (std::size_t i = 0; i < size; ++i)
            bits |= p[i];
        return bits < 0x80;
    }
    std::uint64_t bits = 0;
    std::uint64_t word;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::memcpy(&word, p + i, 8);
        bits |= word;
    }
    std::memcpy(&word, p + size - 8, 8);
    bits |= word;
    return (bits & kHighBits) == 0;
}
}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    // Most stored text is ASCII: settle that in one pass.
    if (all_ascii(p, bytes.size()))
        return true;
    while (p < end) {
        // Fast path: eight ASCII bytes at a time.
        if (end - p >= 8) {
            std::uint64_t block;
            std::memcpy(&block, p, 8);
            if ((block & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int length;
        std::uint32_t min;
        std::uint32_t cp;
        if ((c & 0xe0) == 0xc0) {
            length = 2, min = 0x80, cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            length = 3, min = 0x800, cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            length = 4, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p < length)
            return false;
        for (int i = 1; i < length; ++i) {
            if ((p[i] & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        p += length;
    }
    return true;
}

std::size_t utf8_length(std::string_view text) noexcept {
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return !is_utf8_continuation(c); }));
}

std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count) noexcept {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size(); ++at) {
        if (!is_utf8_continuation(text[at]) && seen++ == count)
            break;
    }
    return at;
}

std::string clip_utf8(std::string text, std::size_t max_bytes) {
    if (text.size() <= max_bytes)
        return text;
    std::size_t end = max_bytes;
    while (end > 0 && is_utf8_continuation(text[end]))
        --end;
    text.resize(end);
    return text + "...";
}

}  // namespace harbrook::text
