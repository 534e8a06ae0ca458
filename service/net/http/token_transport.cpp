#include "service/net/http/token_transport.hpp"

#include <fmt/format.h>

#include "service/security/redact.hpp"
#include "service/security/secure_wipe.hpp"
#include "service/version.hpp"

namespace harbrook::net::http {

TokenTransport::TokenTransport(std::unique_ptr<Transport> transport, std::string token,
                               std::string header, std::string prefix)
    : transport_(std::move(transport)),
      token_(std::move(token)),
      header_(std::move(header)),
      prefix_(std::move(prefix)) {
    security::secure_wipe(token);  // a short token's bytes stay in a moved-from string
}

TokenTransport::~TokenTransport() {
    security::secure_wipe(token_);
}

std::expected<Response, TransportError> TokenTransport::send(Request request) {
    request.headers.emplace_back("User-Agent", fmt::format("harbrook/{}", kVersion));
    request.headers.emplace_back(header_, prefix_ + token_);
    auto response = transport_->send(request);
    for (auto& header : request.headers)
        security::secure_wipe(header.second);
    return response;
}

std::expected<Response, TransportError> TokenTransport::post_json(std::string url,
                                                                  std::string body) {
    Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = {
        {"Content-Type", "application/json"},
        {"Accept", "application/json"},
    };
    request.body = std::move(body);
    return send(std::move(request));
}

std::string TokenTransport::redact(std::string text) const {
    return security::redact(std::move(text), token_);
}

std::string TokenTransport::describe(const TransportError& failure) const {
    return redact(fmt::format("{}: {}", cause_of(failure.kind), failure.detail));
}

FailureClass classify(TransportFailure failure) {
    switch (failure) {
        case TransportFailure::aborted:
            return FailureClass::aborted;
        case TransportFailure::too_large:
            return FailureClass::too_large;
        case TransportFailure::tls:
            return FailureClass::unverified;
        default:
            return FailureClass::unreachable;
    }
}

std::string_view cause_of(TransportFailure failure) {
    switch (failure) {
        case TransportFailure::connect:
            return "could not connect";
        case TransportFailure::timeout:
            return "timed out";
        case TransportFailure::tls:
            return "TLS verification or handshake failed";
        case TransportFailure::reset:
            return "connection reset";
        default:
            return "request failed";
    }
}

}  // namespace harbrook::net::http
