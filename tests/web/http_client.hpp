// A raw HTTP/1.1 client for the web server's tests: it sends exactly the
// bytes a test writes (a wrong Host, a bad escape, a header too many), and
// reads the answer until the server closes. POSIX only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "service/text/ascii.hpp"

namespace harbrook::web::testing_support {

struct Reply {
    int status = 0;                                   // 0: the server closed without an answer
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;

    [[nodiscard]] std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// One open connection to an IPv4 address (127.0.0.1 unless named) and
// port; closed with the object.
class Connection {
  public:
    explicit Connection(std::uint16_t port, const std::string& ip = "127.0.0.1")
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1)
            throw std::runtime_error("not an IPv4 address: " + ip);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to the server");
    }
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // False once the server has closed its side (or reset).
    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    // Whether the server closes the connection within `limit` (reading and
    // dropping whatever it sends first).
    bool closed_within(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < until) {
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, 20) <= 0)
                continue;
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0)
                return true;
        }
        return false;
    }

    // Everything until the server closes, as one reply.
    Reply read_all() {
        std::string raw;
        char buffer[4096];
        for (;;) {
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, 30'000) <= 0)
                throw std::runtime_error("no answer within 30 s");
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            raw.append(buffer, static_cast<std::size_t>(got));
        }
        return parse(raw);
    }

  private:
    static Reply parse(const std::string& raw) {
        Reply reply;
        const auto end = raw.find("\r\n\r\n");
        if (raw.size() < 12 || end == std::string::npos)
            return reply;
        reply.status = std::stoi(raw.substr(9, 3));
        std::size_t line = raw.find("\r\n") + 2;
        while (line < end) {
            const auto next = raw.find("\r\n", line);
            const std::string field = raw.substr(line, next - line);
            const auto colon = field.find(':');
            std::string value = field.substr(colon + 1);
            while (value.starts_with(' '))
                value.erase(0, 1);
            reply.headers.emplace(text::ascii_lower(field.substr(0, colon)), value);
            line = next + 2;
        }
        reply.body = raw.substr(end + 4);
        return reply;
    }

    int fd_;
};

// One request on a connection of its own, which the request closes.
inline Reply exchange(std::uint16_t port, std::string_view request,
                      const std::string& ip = "127.0.0.1") {
    Connection connection(port, ip);
    connection.send(request);
    return connection.read_all();
}

}  // namespace harbrook::web::testing_support
