// UTF-8 well-formedness, the one check every place text enters goes through
// (the store's binds and reads, searches, the credential store), and the
// counting and cutting of well-formed text by characters, never inside one
// (a server's message kept in an error, an issue's title). Pure;
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace harbrook::text {

// Whether `bytes` is well-formed UTF-8: no overlong forms, surrogates or
// values beyond U+10FFFF. Mostly-ASCII text is settled a word at a time.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// Whether `byte` continues a character (10xxxxxx) rather than starting one.
[[nodiscard]] constexpr bool is_utf8_continuation(char byte) noexcept {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The characters (code points) of `text`: its bytes that start one.
[[nodiscard]] std::size_t utf8_length(std::string_view text) noexcept;

// The bytes of the first `count` characters of `text` (all of it when it
// has fewer).
[[nodiscard]] std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count) noexcept;

// `text` when it has at most `max_bytes` bytes; else its first `max_bytes`
// at most, cut before a character that would not fit whole, and "...".
[[nodiscard]] std::string clip_utf8(std::string text, std::size_t max_bytes);

}  // namespace harbrook::text
