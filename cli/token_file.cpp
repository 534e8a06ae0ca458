#include "cli/token_file.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string_view>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace harbrook::cli {
namespace {

constexpr std::string_view kSpace = " \t\r\n";

}  // namespace

std::optional<std::string> token_text_fault(std::string_view token) {
    if (token.empty())
        return "is empty";
    if (token.find_first_of("\r\n") != std::string_view::npos) {
        const bool trailing = token.find_first_of("\r\n") == token.find_last_not_of("\r\n") + 1;
        return trailing ? "ends in a line break" : "holds more than one line";
    }
    for (const char c : token) {
        if (c <= ' ' || c > '~')
            return "holds a character that is not visible ASCII (a space or a control character)";
    }
    return std::nullopt;
}

std::expected<std::string, std::string> read_token_file(const std::filesystem::path& path) {
    const std::string shown = path.string();
#ifndef _WIN32
    struct stat status {};
    if (::stat(shown.c_str(), &status) != 0)
        return std::unexpected(fmt::format("cannot read token file {}: no such file", shown));
    if (!S_ISREG(status.st_mode))
        return std::unexpected(fmt::format("token file {} is not a regular file", shown));
    if ((status.st_mode & 077) != 0) {
        return std::unexpected(
            fmt::format("token file {} is accessible by group or others (mode {:04o}); "
                        "make it private with: chmod 600 {}",
                        shown, status.st_mode & 07777, shown));
    }
#endif
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(fmt::format("cannot read token file {}", shown));
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::unexpected(fmt::format("cannot read token file {}", shown));

    const auto first = content.find_first_not_of(kSpace);
    if (first == std::string::npos)
        return std::unexpected(fmt::format("token file {} is empty", shown));
    const auto last = content.find_last_not_of(kSpace);
    std::string token = content.substr(first, last - first + 1);
    if (auto fault = token_text_fault(token))
        return std::unexpected(fmt::format("token file {} {}", shown, *fault));
    return token;
}

}  // namespace harbrook::cli
