// The one place that says who may call the web app, before any route sees a
// request: the Host must be the served address (DNS rebinding), the session
// cookie must be present (traded once for the token of the printed URL), and
// a write must come from the app's own origin with the page's CSRF token.
//
// A Guard is immutable once built: any number of server threads may screen
// requests with it at once. Its secrets never appear in a refusal, a log or
// an error.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "service/web/message.hpp"

namespace harbrook::web {

// The three secrets of one server run. The URL token is the one the person
// who started the server is given (printed, or the shared token file's);
// the session secret is what the cookie carries; the CSRF token is what the
// page sends back on every write.
struct Secrets {
    std::string url_token;
    std::string session;
    std::string csrf;
};

// New random secrets (256 bits each, hex); the URL token is `url_token`
// when given (a shared secret read from a file). Fails only when the
// operating system's random source does.
[[nodiscard]] std::expected<Secrets, std::string> make_secrets(
    std::optional<std::string> url_token = std::nullopt);

struct GuardConfig {
    // The Host values the server answers to ("127.0.0.1:8080", ...): the
    // address it serves on and the port, compared without regard to case.
    std::vector<std::string> hosts;
    // Per port: cookies are not kept apart by port, and two servers on one
    // machine must not overwrite each other's.
    std::string cookie_name;
    Secrets secrets;
};

// The cookie name for a server on `port`.
[[nodiscard]] std::string cookie_name_for(int port);

class Guard {
  public:
    explicit Guard(GuardConfig config) : config_(std::move(config)) {}

    // The response to send instead of routing the request: a refusal (400
    // malformed target, 401 no session, 403 wrong Host or cross-site write,
    // 405 unknown method) or the redirect that trades the URL token for the
    // cookie. Absent: the request may go on to the routes.
    [[nodiscard]] std::optional<Response> screen(const Request& request) const;

    // For the page to send back on writes (GET /api/session).
    [[nodiscard]] const std::string& csrf_token() const { return config_.secrets.csrf; }

  private:
    [[nodiscard]] bool has_session(const Request& request) const;
    [[nodiscard]] bool same_origin_write(const Request& request) const;

    GuardConfig config_;
};

}  // namespace harbrook::web
