// What every client of a remote API does around its requests, in one place:
// the token in a header of each request, every header wiped once sent, the
// token taken out of any text that came from outside, and a transport
// failure sorted and worded the same way. The GitHub and Shopify clients
// each own one; a new client adds only its own requests and the decoding of
// their answers.
//
// Not thread-safe, like the transport it owns: the owning client serialises
// use. Another thread may set the transport's abort flag. The token is wiped
// when the TokenTransport ends.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "service/net/http/transport.hpp"

namespace harbrook::net::http {

class TokenTransport {
  public:
    // Each request carries `header: prefix + token` ("Authorization",
    // "Bearer ", token). The caller has checked the token: one line of
    // visible ASCII.
    TokenTransport(std::unique_ptr<Transport> transport, std::string token, std::string header,
                   std::string prefix = {});
    ~TokenTransport();
    TokenTransport(const TokenTransport&) = delete;
    TokenTransport& operator=(const TokenTransport&) = delete;

    // Sends `request` with "User-Agent: harbrook/VERSION" and the token's
    // header after its own headers; every header value is wiped once sent,
    // whatever the outcome.
    [[nodiscard]] std::expected<Response, TransportError> send(Request request);

    // POSTs `body` to `url` as JSON, asking for JSON (a GraphQL request),
    // as send() does.
    [[nodiscard]] std::expected<Response, TransportError> post_json(std::string url,
                                                                    std::string body);

    // `text` (a server's message, a library's error) without the token.
    [[nodiscard]] std::string redact(std::string text) const;

    // A failure's cause and the library's detail ("timed out: …"), without
    // the token.
    [[nodiscard]] std::string describe(const TransportError& failure) const;

  private:
    std::unique_ptr<Transport> transport_;
    std::string token_;
    std::string header_;
    std::string prefix_;
};

// What a client makes of a transport failure.
enum class FailureClass {
    aborted,      // the abort flag was set: no further request
    too_large,    // the answer passed the size limit: not an answer the client reads
    unverified,   // TLS verification or handshake: retrying does not heal it
    unreachable,  // connect, time-out, reset or other: a later try may succeed
};

[[nodiscard]] FailureClass classify(TransportFailure failure);

// The words for a failure's cause: "could not connect", "timed out", "TLS
// verification or handshake failed", "connection reset", "request failed".
[[nodiscard]] std::string_view cause_of(TransportFailure failure);

}  // namespace harbrook::net::http
