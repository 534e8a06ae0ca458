// Reading a token from a file given with --token-file. Safe on any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace harbrook::cli {

// Why `token` cannot be a token, or nothing when it can: a token is one
// line of visible ASCII (no space, control character or line break), so
// that it can never add to or end a request header. The text names the
// fault, never the token.
[[nodiscard]] std::optional<std::string> token_text_fault(std::string_view token);

// The token kept in `path`: its content without surrounding white space
// (a closing newline is usual), which must then pass token_text_fault. As ssh does with private
// keys, a file that its group or others may access (any of the mode bits 077) is refused before it
// is read, as are empty files and files holding more than one line. Error texts name the file and
// the cause, never its content. Windows has no such mode bits; there only the content rules apply.
[[nodiscard]] std::expected<std::string, std::string> read_token_file(
    const std::filesystem::path& path);

}  // namespace harbrook::cli
