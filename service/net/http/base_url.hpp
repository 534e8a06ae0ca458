// Which base URLs a client may send a credential to: https anywhere, plain
// http only on a loopback address (a test's fake server). Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace harbrook::net::http {

// The URL without trailing '/', or absent when it is not https (http on
// 127.x, localhost or [::1] excepted), has user information, a query, a
// fragment or white space.
[[nodiscard]] std::optional<std::string> normalise_base_url(std::string_view url);

}  // namespace harbrook::net::http
