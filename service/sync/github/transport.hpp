// The HTTP layer beneath the GitHub client: one request, one response, on
// the platform's library (libcurl or WinHTTP). Internal to the client.
//
// A transport is not thread-safe; its client's owner serialises use. It may
// keep a connection open between requests.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/sync/github/client.hpp"

namespace harbrook::sync::github::detail {

struct HttpRequest {
    std::string method;  // "GET", "POST", "PATCH"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent when not empty
};

struct HttpResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // The first header of that (lower-case) name.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// `reset` includes a connection that died before any answer: the request is
// then never sent again by the transport (the server may have acted on it).
// `aborted`: the abort flag of the options was set.
enum class TransportFailure { connect, timeout, tls, reset, too_large, aborted, other };

// What the library said; `detail` is its own text, which never holds a
// request header.
struct TransportError {
    TransportFailure kind = TransportFailure::other;
    std::string detail;
};

class Transport {
  public:
    virtual ~Transport() = default;
    [[nodiscard]] virtual std::expected<HttpResponse, TransportError> send(
        const HttpRequest& request) = 0;
};

// The platform's transport with the options' timeouts, size limit, CA
// bundle and abort flag; TLS verification is always on. It keeps no copy of
// the token (the headers of each request carry it). An error names an option the
// platform cannot honour.
[[nodiscard]] std::expected<std::unique_ptr<Transport>, std::string> make_platform_transport(
    const ClientOptions& options);

}  // namespace harbrook::sync::github::detail
