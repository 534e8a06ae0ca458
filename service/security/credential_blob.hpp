// How a Windows generic credential's blob holds a secret text: the rule that
// tells UTF-8 blobs from UTF-16LE ones. Pure functions, portable (no Windows
// types), safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace harbrook::security {

// Windows' own tools (Credential Manager, cmdkey) and several keyring
// libraries keep a generic credential's secret as UTF-16LE without a byte
// order mark or terminator; others, and this store's `set`, keep UTF-8. A
// blob says nothing about its form, so it is read by this rule:
//   1. a blob without any zero byte that is well-formed UTF-8 is UTF-8;
//   2. otherwise a blob of even length that is well-formed UTF-16LE (every
//      surrogate paired) and holds no U+0000 is UTF-16LE;
//   3. anything else holds no text.
// Text never holds U+0000, so UTF-8 text has no zero byte, and UTF-16LE text
// has one in every character from U+0001 to U+00FF (all of ASCII): a token
// written either way reads back exactly.
// The one ambiguity: a UTF-16LE text none of whose code units holds a zero
// byte (no character from U+0000 to U+00FF, none of the form U+xx00) and
// whose bytes happen to be well-formed UTF-8 reads as that UTF-8 text; a
// single U+4E2D, bytes 2D 4E, reads as "-N". No UTF-8 blob is ever misread.
// The UTF-8 text of `blob`, or nullopt when it holds neither form.
[[nodiscard]] std::optional<std::string> credential_blob_text(std::string_view blob);

// Whether `value` is text that rule 1 reads back unchanged: well-formed
// UTF-8 without a NUL character. The store writes nothing else.
[[nodiscard]] bool is_storable_secret(std::string_view value);

}  // namespace harbrook::security
