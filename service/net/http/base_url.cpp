#include "service/net/http/base_url.hpp"

#include <algorithm>

#include "service/text/ascii.hpp"

namespace harbrook::net::http {
namespace {

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]")
        return true;
    return host.starts_with("127.") &&
           std::ranges::all_of(host, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

std::optional<std::string> normalise_base_url(std::string_view url) {
    std::string_view rest;
    bool secure = false;
    if (url.starts_with("https://")) {
        rest = url.substr(8);
        secure = true;
    } else if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else {
        return std::nullopt;
    }
    const std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.empty() || authority.find('@') != std::string_view::npos ||
        rest.find_first_of("?# \t\r\n") != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view host = authority;
    if (host.starts_with('[')) {
        host = host.substr(0, host.find(']') + 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (host.empty() || (!secure && !is_loopback_host(text::ascii_lower(host))))
        return std::nullopt;
    while (url.ends_with('/'))
        url.remove_suffix(1);
    return std::string(url);
}

}  // namespace harbrook::net::http
