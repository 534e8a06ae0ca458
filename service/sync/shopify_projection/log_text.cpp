#include "service/sync/shopify_projection/log_text.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cstdint>
#include <iterator>

namespace harbrook::sync::shopify_projection {
namespace {

// One unit of the received text: a well-formed character or a stray byte.
struct Unit {
    std::size_t length = 1;
    char32_t code_point = 0;
    bool valid = false;
};

Unit unit_at(std::string_view text, std::size_t at) {
    utf8proc_int32_t cp = -1;
    const auto length =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                         static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
    if (length <= 0 || cp < 0)
        return Unit{};
    return Unit{static_cast<std::size_t>(length), static_cast<char32_t>(cp), true};
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

bool needs_escape(const Unit& unit) {
    return !unit.valid || is_control(unit.code_point);
}

// Whether a backslash right before `at` would read as the start of an escape.
bool backslash_is_ambiguous(std::string_view text, std::size_t at) {
    if (at == text.size())
        return false;
    switch (text[at]) {
        case 'n':
        case 'r':
        case 't':
        case 'u':
        case 'x':
        case '\\':
            return true;
        default:
            return needs_escape(unit_at(text, at));
    }
}

void append_escape(std::string& out, std::string_view text, std::size_t at, const Unit& unit) {
    if (!unit.valid) {
        fmt::format_to(std::back_inserter(out), "\\x{{{:02X}}}",
                       static_cast<unsigned char>(text[at]));
        return;
    }
    switch (unit.code_point) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            fmt::format_to(std::back_inserter(out), "\\u{{{:04X}}}",
                           static_cast<std::uint32_t>(unit.code_point));
    }
}

}  // namespace

std::string escape_for_log_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const Unit unit = unit_at(text, at);
        if (needs_escape(unit)) {
            append_escape(out, text, at, unit);
        } else if (text[at] == '\\' && backslash_is_ambiguous(text, at + 1)) {
            out += "\\\\";
        } else {
            out.append(text, at, unit.length);
        }
        at += unit.length;
    }
    return out;
}

}  // namespace harbrook::sync::shopify_projection
