#include "service/security/credential_blob.hpp"

#include <utf8proc.h>

#include <cstdint>

#include "service/text/utf8.hpp"

namespace harbrook::security {
namespace {

std::uint32_t unit_at(std::string_view blob, std::size_t at) {
    return static_cast<unsigned char>(blob[at]) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(blob[at + 1])) << 8);
}

// The UTF-8 form of UTF-16LE `blob`, or nullopt when it is not well-formed
// UTF-16LE text without U+0000.
std::optional<std::string> from_utf16le(std::string_view blob) {
    if (blob.size() % 2 != 0)
        return std::nullopt;
    std::string text;
    text.reserve(blob.size() / 2 * 3);
    for (std::size_t at = 0; at < blob.size(); at += 2) {
        std::uint32_t code_point = unit_at(blob, at);
        if (code_point == 0 || (code_point >= 0xDC00 && code_point <= 0xDFFF))
            return std::nullopt;
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
            if (at + 4 > blob.size())
                return std::nullopt;
            const std::uint32_t low = unit_at(blob, at + 2);
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
            at += 2;
        }
        utf8proc_uint8_t encoded[4];
        const auto length =
            utf8proc_encode_char(static_cast<utf8proc_int32_t>(code_point), encoded);
        text.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
    }
    return text;
}

}  // namespace

std::optional<std::string> credential_blob_text(std::string_view blob) {
    if (is_storable_secret(blob))
        return std::string(blob);
    return from_utf16le(blob);
}

bool is_storable_secret(std::string_view value) {
    return value.find('\0') == std::string_view::npos && text::is_valid_utf8(value);
}

}  // namespace harbrook::security
