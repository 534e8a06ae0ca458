// When a server asks to be called again: "retry-after" as seconds or as an
// HTTP date. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "service/net/http/transport.hpp"

namespace harbrook::net::http {

// Seconds since 1970 of an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", the
// only form a server may send); absent for anything else.
[[nodiscard]] std::optional<std::int64_t> parse_http_date(std::string_view text);

// "retry-after" in seconds, or as an HTTP date counted from the answer's own
// "date" (so that a skewed local clock does not matter; the local clock when
// the server sent none). Never negative; absent when there is none or it is
// unreadable. Taken as sent: the caller bounds it.
[[nodiscard]] std::optional<std::int64_t> retry_after_seconds(const Response& response);

}  // namespace harbrook::net::http
