// The web app's HTTP/1.1 server: accepts connections on one address, reads
// each request within bounds (size, header count, and a deadline for the
// whole request, so a slow client cannot hold a connection), hands it to the
// handler and writes the handler's response back.
//
// Threads: run() serves on `threads` threads of its own and returns once the
// server has stopped; the handler is called on those threads, several at
// once, so it must be thread-safe (Site is). stop() may be called from any
// thread, once or more: it stops accepting, lets the requests in flight get
// their responses, closes idle connections, and makes run() return. The
// handler is borrowed and must outlive run().
//
// Boost.Beast and Asio stay inside server.cpp; this header names neither.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "service/web/message.hpp"

namespace harbrook::web {

struct ServerOptions {
    std::string address = "127.0.0.1";  // an IPv4 or IPv6 address, not a name
    std::uint16_t port = 0;             // 0: a free port (port() says which)
    int threads = 2;
    std::size_t max_body_bytes = 1024 * 1024;
    std::size_t max_header_bytes = 16 * 1024;  // the request line and every field
    std::size_t max_header_fields = 64;
    std::size_t max_connections = 64;  // further connections are closed at once
    // From a request's first byte (or the connection's opening, or the end
    // of the previous response) to its last: a client slower than that is
    // answered 408 and closed.
    std::chrono::milliseconds request_time{10'000};
    std::chrono::milliseconds response_time{30'000};  // to write one response
};

using Handler = std::function<Response(const Request&)>;

enum class ServerErrorKind { bad_address, cannot_listen };

struct ServerError {
    ServerErrorKind kind = ServerErrorKind::cannot_listen;
    std::string message;  // names the address and the system's reason
};

class Server {
  public:
    // Binds and listens at once, so that port() is known before run().
    [[nodiscard]] static std::expected<std::unique_ptr<Server>, ServerError> listen(
        const ServerOptions& options, const Handler& handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // Serves until stop(); see the file comment.
    void run();
    void stop();

    // The server's state, defined in server.cpp (where its connections
    // reach it too).
    struct Impl;

  private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace harbrook::web
