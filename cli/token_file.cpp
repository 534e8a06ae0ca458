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
    if (token.find_first_of("\r\n") != std::string::npos)
        return std::unexpected(fmt::format("token file {} holds more than one line", shown));
    return token;
}

}  // namespace harbrook::cli
