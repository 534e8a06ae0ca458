// Removing a secret from a text that came from outside (a server's message,
// a library's error) before it is kept or shown. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace harbrook::security {

// `text` with every occurrence of `secret` replaced by "[redacted]"; the
// text unchanged when the secret is empty.
[[nodiscard]] std::string redact(std::string text, std::string_view secret);

}  // namespace harbrook::security
