// The HTTP request and response as the web app's guard and routes see them:
// plain values with no trace of the server library, so the rules can be read
// and tested without a socket. The server fills a Request from the wire and
// writes a Response back. Values: safe to copy between threads.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harbrook::web {

struct Request {
    std::string method;                                        // "GET", "POST", ...
    std::string target;                                        // as sent: "/path?query"
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;

    // The value of the header named `name` (any case) when it occurs exactly
    // once; absent when it is missing or repeated.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // beyond Content-Type
};

// A request target taken apart: the path and the query's parameters,
// percent-decoded and checked to be UTF-8.
struct Target {
    std::string path;
    std::map<std::string, std::string, std::less<>> query;  // a repeated name keeps its last value
};

// Why a target was refused (400): malformed percent-encoding, bytes that are
// not UTF-8, a NUL, or a target that is not an absolute path.
[[nodiscard]] std::expected<Target, std::string> parse_target(std::string_view target);

// A target's text with the query parameter `name` left out (for the
// redirect that drops the token from the address bar).
[[nodiscard]] std::string target_without(std::string_view target, std::string_view name);

// Responses every part of the app sends the same way.
[[nodiscard]] Response text_response(int status, std::string text);
[[nodiscard]] Response json_response(int status, std::string json);

// The headers every response carries, refusals included: a strict
// Content-Security-Policy (scripts and styles from the app's own assets only,
// no framing), nosniff, no referrer, no caching.
[[nodiscard]] const std::vector<std::pair<std::string_view, std::string_view>>& security_headers();

}  // namespace harbrook::web
