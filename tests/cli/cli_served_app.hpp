// The web app as a started `harbrook serve` (or `run --serve`) serves it,
// reached the way the page reaches it: the printed address read from
// standard output, the token traded for the session cookie, the CSRF token
// read from /api/session, and writes sent with the page's Origin. For the
// tests that drive the program from outside.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "tests/cli/cli_subprocess.hpp"
#include "tests/web/http_client.hpp"

namespace harbrook::cli::testing_support {

using web::testing_support::Reply;

// A GET from `host` ("127.0.0.1:PORT"), with the cookie when given.
inline Reply web_get(const std::string& host, const std::string& target,
                     const std::string& cookie = "") {
    const auto colon = host.rfind(':');
    const auto port = static_cast<std::uint16_t>(std::stoi(host.substr(colon + 1)));
    return web::testing_support::exchange(
        port,
        fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}Connection: close\r\n\r\n", target, host,
                    cookie.empty() ? "" : "Cookie: " + cookie + "\r\n"),
        host.substr(0, colon));
}

// The app a started child serves: its address and token as printed.
struct Served {
    std::unique_ptr<Child> child;
    std::string host;   // "127.0.0.1:PORT"
    std::string token;  // the URL's token

    // Waits for the child to say it serves and reads the address it printed.
    static Served from(std::unique_ptr<Child> started) {
        Served served{std::move(started), {}, {}};
        // Both pipes: the address line may arrive after standard error's.
        const Child& child = *served.child;
        const bool ready = served.child->read_until([&child](const std::string& err) {
            return err.find("(Ctrl-C to stop)") != std::string::npos &&
                   child.out_so_far().find('\n') != std::string::npos;
        });
        const std::string& out = served.child->out_so_far();
        const auto host = out.find("http://");
        const auto path = out.find("/?token=");
        if (!ready || host == std::string::npos || path == std::string::npos)
            throw std::runtime_error("no address printed: " + out);
        served.host = out.substr(host + 7, path - host - 7);
        served.token = out.substr(path + 8, out.find('\n', path) - path - 8);
        return served;
    }
};

// A signed-in page of the served app: the session cookie and CSRF token.
class AppSession {
  public:
    explicit AppSession(const Served& served) : host_(served.host) {
        const Reply trade = web_get(host_, "/?token=" + served.token);
        const std::string set_cookie = trade.header("set-cookie");
        cookie_ = set_cookie.substr(0, set_cookie.find(';'));
        csrf_ = nlohmann::json::parse(get("/api/session").body)["csrf"];
    }

    [[nodiscard]] Reply get(const std::string& target) const {
        return web_get(host_, target, cookie_);
    }
    [[nodiscard]] nlohmann::json get_json(const std::string& target) const {
        return nlohmann::json::parse(get(target).body);
    }
    [[nodiscard]] Reply post(const std::string& target, const nlohmann::json& body) const {
        const std::string text = body.dump();
        const auto colon = host_.rfind(':');
        const auto port = static_cast<std::uint16_t>(std::stoi(host_.substr(colon + 1)));
        return web::testing_support::exchange(
            port,
            fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\nOrigin: http://{}\r\n"
                        "X-CSRF-Token: {}\r\nContent-Type: application/json\r\nConnection: "
                        "close\r\nContent-Length: {}\r\n\r\n{}",
                        target, host_, cookie_, host_, csrf_, text.size(), text),
            host_.substr(0, colon));
    }

  private:
    std::string host_;
    std::string cookie_;
    std::string csrf_;
};

}  // namespace harbrook::cli::testing_support
