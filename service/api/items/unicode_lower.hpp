// Unicode lower-casing of UTF-8 text, as the catalogue search compares names.
// Pure functions with no shared state; safe to call from any thread.
//
// The mapping is the Unicode default full lower-case mapping with no locale
// tailoring: each character's simple lower-case mapping, plus the two places
// where the full mapping differs from it: U+0130 becomes "i" followed by
// U+0307, and capital sigma becomes final sigma (U+03C2) at the end of a word
// (the Final_Sigma context) and small sigma (U+03C3) elsewhere. In that
// context a character that is both cased and case-ignorable (such as U+02B0)
// counts as case-ignorable, as in ICU and most libraries.
//
// Input need not be valid UTF-8. A byte that does not start a well-formed
// sequence (stray continuation bytes, truncated, overlong or surrogate
// encodings, values above U+10FFFF) is copied to the output unchanged and on
// its own, so text with such bytes still compares byte for byte at those
// places and nothing is lost or invented. Such a byte counts as neither a
// letter nor case-ignorable for the sigma context.
//
// Guarantees: never throws except for allocation failure; pure ASCII input
// gives output of the same length (each A-Z lowered, every other byte kept);
// valid UTF-8 input gives valid UTF-8 output.
#pragma once

#include <string>
#include <string_view>

namespace harbrook::api::items {

// Writes the lower-cased form of `text` into `out`, replacing its contents.
// Lets a caller lower many texts through one buffer. `text` may view `out`
// itself or a part of it.
void unicode_lower_into(std::string_view text, std::string& out);

// The lower-cased form of `text`.
[[nodiscard]] std::string unicode_lower(std::string_view text);

// Whether `needle` occurs in `text` as a run of whole units: each well-formed
// character and each byte that starts none is one unit, and the match must
// begin and end between units. So a stray byte in `needle` matches only the
// same stray byte, never a byte inside a character of `text`. For a valid
// UTF-8 `needle` every substring match is already whole, so plain find gives
// the same answer faster.
[[nodiscard]] bool contains_whole_units(std::string_view text, std::string_view needle);

}  // namespace harbrook::api::items
