// Reading a token from a file given with --token-file. Safe on any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace harbrook::cli {

// The token kept in `path`: its content without surrounding white space
// (a closing newline is usual). As ssh does with private keys, a file that
// its group or others may access (any of the mode bits 077) is refused
// before it is read, as are empty files and files holding more than one
// line. Error texts name the file and the cause, never its content. Windows
// has no such mode bits; there only the content rules apply.
[[nodiscard]] std::expected<std::string, std::string> read_token_file(
    const std::filesystem::path& path);

}  // namespace harbrook::cli
