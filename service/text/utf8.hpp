// UTF-8 well-formedness, the one check every place text enters goes through
// (the store's binds and reads, searches, the credential store). Pure;
// thread-safe.
#pragma once

#include <string_view>

namespace harbrook::text {

// Whether `bytes` is well-formed UTF-8: no overlong forms, surrogates or
// values beyond U+10FFFF. Mostly-ASCII text is settled a word at a time.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace harbrook::text
