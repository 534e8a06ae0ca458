// HTTP for the clients of GitHub and Shopify: one request, one response, on
// the platform's library (libcurl on Linux, WinHTTP on Windows). TLS is
// always verified, redirects are never followed, time and size are bounded,
// and a request is never sent twice by the transport on its own.
//
// A transport is not thread-safe; its owner serialises use. It may keep a
// connection open between requests. Another thread may set the abort flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harbrook::net::http {

struct Request {
    std::string method;  // "GET", "POST", "PATCH"
    std::string url;
    // May carry a credential: the transport wipes every copy it makes.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent when not empty
    // When set, the answer's body goes to it piece by piece as it arrives,
    // with the answer's status (and Response::body stays empty), for a file
    // too large to hold: the size limit still counts every byte. Returning
    // false ends the transfer (`aborted`). A piece may end anywhere.
    std::function<bool(int status, std::string_view piece)> body_sink;
};

struct Response {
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

struct TransportOptions {
    // A PEM file of certificates to trust instead of the system's (tests).
    // Verification itself is always on.
    std::optional<std::string> ca_bundle_path;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds request_timeout{30'000};  // the whole request
    std::size_t max_response_bytes = 1024 * 1024;       // larger bodies are refused
    // When set (by any thread), the request in flight ends within about a
    // tenth of a second and no further request starts: `aborted`. Borrowed;
    // it must outlive the transport.
    const std::atomic<bool>* abort = nullptr;
};

class Transport {
  public:
    virtual ~Transport() = default;
    [[nodiscard]] virtual std::expected<Response, TransportError> send(const Request& request) = 0;
};

// The platform's transport with the options' limits and abort flag. An
// error names an option the platform cannot honour.
[[nodiscard]] std::expected<std::unique_ptr<Transport>, std::string> make_platform_transport(
    const TransportOptions& options);

}  // namespace harbrook::net::http
