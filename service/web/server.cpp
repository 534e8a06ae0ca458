// The one translation unit that includes Boost.Beast and Asio (heavy
// headers: the rest of the app sees only server.hpp).
//
// Beast rather than cpp-httplib: its stream's expires_after() is a deadline
// on the whole request however slowly the bytes come (httplib's timeouts
// restart with every read), its parser bounds the header and body sizes
// directly, and it is header-only from Debian's Boost, so the MinGW-w64 build
// takes the same headers with no library to build.
#include "service/web/server.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace harbrook::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

class Session;

}  // namespace

struct Server::Impl {
    Impl(const ServerOptions& server_options, const Handler& request_handler)
        : options(server_options), handler(request_handler) {}

    void accept();

    const ServerOptions options;
    const Handler& handler;
    // Declared before the io_context: sessions still queued in it when it is
    // destroyed count themselves out here.
    std::mutex mutex;
    std::vector<std::weak_ptr<Session>> sessions;  // guarded by mutex
    bool stopping = false;                         // guarded by mutex
    std::atomic<std::size_t> open{0};
    asio::io_context io;
    // On a strand: stop() closes it from another thread than accept's.
    tcp::acceptor acceptor{asio::make_strand(io)};
    std::uint16_t port = 0;
};

namespace {

std::string text_of(beast::string_view text) {
    return std::string(text.data(), text.size());
}

http::response<http::string_body> to_wire(Response response, unsigned version, bool head) {
    http::response<http::string_body> wire{static_cast<http::status>(response.status), version};
    wire.set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : security_headers())
        wire.set(beast::string_view(name.data(), name.size()),
                 beast::string_view(value.data(), value.size()));
    for (const auto& [name, value] : response.headers)
        wire.insert(name, value);
    const std::size_t size = response.body.size();
    if (!head)
        wire.body() = std::move(response.body);
    wire.content_length(size);
    return wire;
}

// One connection: reads a request, hands it to the handler, writes the
// response, and again while the client keeps the connection. Every step runs
// on the connection's strand, stop() included.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket&& socket, Server::Impl& server)
        : stream_(std::move(socket)), server_(server) {
        ++server_.open;
    }
    ~Session() { --server_.open; }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start() {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
    }

    // A session waiting for a request closes now; one answering closes once
    // its response is written.
    void stop() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            self->closing_ = true;
            if (!self->writing_)
                self->close();
        });
    }

  private:
    void read() {
        if (closing_)
            return close();
        writing_ = false;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.options.max_header_bytes));
        parser_->body_limit(server_.options.max_body_bytes);
        // One deadline for the whole request, headers and body.
        stream_.expires_after(server_.options.request_time);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code error, std::size_t) {
                                    self->on_header(error);
                                });
    }

    void on_header(beast::error_code error) {
        if (error)
            return refuse(error);
        const auto& header = parser_->get();
        if (static_cast<std::size_t>(std::distance(header.begin(), header.end())) >
            server_.options.max_header_fields)
            return send(text_response(431, "too many header fields\n"), 11, true);
        if (parser_->is_done())
            return answer();
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             if (error)
                                 return self->refuse(error);
                             self->answer();
                         });
    }

    // A request that could not be read whole: answered when the connection
    // still works, then closed.
    void refuse(beast::error_code error) {
        if (error == http::error::header_limit)
            return send(text_response(431, "the request's header is too large\n"), 11, true);
        if (error == http::error::body_limit)
            return send(text_response(413, "the request's body is too large\n"), 11, true);
        if (error.category() == beast::error_code(http::error::end_of_stream).category() &&
            error != http::error::end_of_stream && error != http::error::partial_message)
            return send(text_response(400, "malformed request\n"), 11, true);
        // Closed by the client, timed out (the stream closed the socket
        // already), or stopped.
        close();
    }

    void answer() {
        auto& wire = parser_->get();
        Request request;
        request.method = text_of(wire.method_string());
        request.target = text_of(wire.target());
        for (const auto& field : wire)
            request.headers.emplace_back(text_of(field.name_string()), text_of(field.value()));
        request.body = std::move(wire.body());
        Response response;
        try {
            response = server_.handler(request);
        } catch (const std::exception&) {
            response = text_response(500, "the server failed to answer\n");
        }
        send(std::move(response), wire.version(), !wire.keep_alive(),
             wire.method() == http::verb::head);
    }

    void send(Response response, unsigned version, bool close_after, bool head = false) {
        writing_ = true;
        response_ = to_wire(std::move(response), version, head);
        response_.keep_alive(!close_after && !closing_);
        stream_.expires_after(server_.options.response_time);
        http::async_write(stream_, response_,
                          [self = shared_from_this()](beast::error_code error, std::size_t) {
                              if (error || !self->response_.keep_alive())
                                  return self->close();
                              self->read();
                          });
    }

    void close() {
        writing_ = false;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    Server::Impl& server_;
    bool writing_ = false;
    bool closing_ = false;
};

}  // namespace

void Server::Impl::accept() {
    acceptor.async_accept(
        asio::make_strand(io), [this](beast::error_code error, tcp::socket socket) {
            if (error == asio::error::operation_aborted || !acceptor.is_open())
                return;
            if (!error) {
                std::lock_guard lock(mutex);
                if (stopping)
                    return;
                if (open.load() >= options.max_connections) {
                    beast::error_code ignored;
                    socket.close(ignored);
                } else {
                    auto session = std::make_shared<Session>(std::move(socket), *this);
                    std::erase_if(sessions, [](const auto& weak) { return weak.expired(); });
                    sessions.push_back(session);
                    session->start();
                }
            }
            accept();
        });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

std::expected<std::unique_ptr<Server>, ServerError> Server::listen(const ServerOptions& options,
                                                                   const Handler& handler) {
    beast::error_code error;
    const auto address = asio::ip::make_address(options.address, error);
    if (error)
        return std::unexpected(
            ServerError{ServerErrorKind::bad_address,
                        fmt::format("{:?} is not an IP address", options.address)});
    auto impl = std::make_unique<Impl>(options, handler);
    const tcp::endpoint endpoint(address, options.port);
    auto& acceptor = impl->acceptor;
    auto failed = [&](std::string_view step) {
        return std::unexpected(
            ServerError{ServerErrorKind::cannot_listen,
                        fmt::format("cannot {} on {}:{}: {}", step, options.address, options.port,
                                    error.message())});
    };
    if (acceptor.open(endpoint.protocol(), error); error)
        return failed("open a socket");
#ifndef _WIN32
    // On POSIX a restarted server may take its port back at once; on Windows
    // the same option would let another program take a port in use.
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), error); error)
        return failed("set up a socket");
#endif
    if (acceptor.bind(endpoint, error); error)
        return failed("bind");
    if (acceptor.listen(asio::socket_base::max_listen_connections, error); error)
        return failed("listen");
    impl->port = acceptor.local_endpoint(error).port();
    if (error)
        return failed("read the port");
    asio::dispatch(acceptor.get_executor(), [raw = impl.get()] { raw->accept(); });
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const {
    return impl_->port;
}

void Server::run() {
    std::vector<std::thread> helpers;
    for (int i = 1; i < impl_->options.threads; ++i)
        helpers.emplace_back([this] { impl_->io.run(); });
    impl_->io.run();
    for (auto& helper : helpers)
        helper.join();
}

void Server::stop() {
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping)
            return;
        impl_->stopping = true;
        for (const auto& weak : impl_->sessions)
            if (auto session = weak.lock())
                live.push_back(std::move(session));
    }
    asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
    });
    for (const auto& session : live)
        session->stop();
}

}  // namespace harbrook::web
