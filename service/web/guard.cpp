/*
 * Decides, for one request at a time, whether it may reach the routes, and mints the secrets that
 * decision rests on. Guard::screen runs its checks in a fixed order (method, Host, target, token
 * trade, session, write) and the first that fails gives the response, so a later check can rely on
 * the earlier ones. A browser comes in with the URL token once, gets the session secret as a
 * cookie, and from then on passes by that cookie. The configuration is only read here.
 */
#include "service/web/guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "service/api/items/uuid.hpp"
#include "service/text/ascii.hpp"

namespace harbrook::web {
namespace {

// Compared with case kept, so "get" is refused. The Allow header in screen repeats this list by
// hand and must change with it.
constexpr std::array<std::string_view, 6> kMethods = {"GET", "HEAD",  "POST",
                                                      "PUT", "PATCH", "DELETE"};

// Compares in time that depends on the lengths only, not on where the texts
// differ: a secret cannot be guessed byte by byte from response times.
bool same_secret(std::string_view given, std::string_view secret) {
    // Besides settling unequal lengths, this keeps given[i] in range in the loop below.
    if (given.size() != secret.size())
        return false;
    // Gathers the differing bits of every pair of bytes: 'a' against 'b' gives 0x61 ^ 0x62 = 0x03,
    // and once a bit is set no later equal byte clears it.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < secret.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
    return difference == 0;
}

// Joins two draws of random bytes, two hex digits to a byte, which makes 64 digits for 256 bits.
// If either draw fails the half already built is dropped, so no short secret gets out.
std::optional<std::string> random_hex() {
    std::string text;
    for (int half = 0; half < 2; ++half) {
        const auto bytes = api::items::os_random_bytes();
        if (!bytes)
            return std::nullopt;
        for (const std::uint8_t byte : *bytes)
            text += fmt::format("{:02x}", byte);
    }
    return text;
}

// The slash matters: "/api/session" matches while "/apiary" does not.
bool is_api(std::string_view path) {
    return path == "/api" || path.starts_with("/api/");
}

// A wrong token and a missing session get the same answer, so it does not tell which it was. API
// callers get JSON they can parse, others a page to read.
Response unauthorised(std::string_view path) {
    if (is_api(path))
        return json_response(401,
                             R"({"error":"no session: open the address harbrook serve printed"})");
    return Response{401,
                    "text/html; charset=utf-8",
                    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                    "<title>Harbrook: open the printed address</title></head><body>"
                    "<h1>Open the address harbrook serve printed</h1>"
                    "<p>This page shows the orders only to the person who started the server. "
                    "Open the address that <code>harbrook serve</code> printed (it ends in "
                    "<code>?token=…</code>) in this browser.</p></body></html>\n",
                    {}};
}

}  // namespace

std::expected<Secrets, std::string> make_secrets(std::optional<std::string> url_token) {
    auto session = random_hex();
    auto csrf = random_hex();
    if (!url_token)
        url_token = random_hex();
    // Tested together after all the draws: a failed one has left its optional empty, and the
    // dereferences below need all three set.
    if (!session || !csrf || !url_token)
        return std::unexpected("the operating system's random source failed");
    return Secrets{std::move(*url_token), std::move(*session), std::move(*csrf)};
}

std::string cookie_name_for(int port) {
    return fmt::format("harbrook_session_{}", port);
}

std::optional<Response> Guard::screen(const Request& request) const {
    if (std::ranges::find(kMethods, request.method) == kMethods.end()) {
        auto refusal = text_response(405, "method not allowed\n");
        refusal.headers.emplace_back("Allow", "GET, HEAD, POST, PUT, PATCH, DELETE");
        return refusal;
    }
    // Before anything else: a page of another site whose name was rebound to
    // this address sends its own name here.
    const auto host = request.header("Host");
    if (!host || std::ranges::none_of(config_.hosts, [&](const std::string& served) {
            return text::ascii_lower(*host) == text::ascii_lower(served);
        }))
        return text_response(403, "this server answers only to the address it printed\n");
    auto target = parse_target(request.target);
    if (!target)
        return text_response(400, target.error() + "\n");

    if (const auto token = target->query.find("token"); token != target->query.end()) {
        // Only GET can trade the token; a HEAD carrying the right one is still answered 401. A
        // token in the query is judged even when the request also has a valid cookie.
        if (request.method != "GET" || !same_secret(token->second, config_.secrets.url_token))
            return unauthorised(target->path);
        // 303 makes the browser fetch the Location with GET, now with the cookie and without the
        // token in its address.
        Response trade{303, "text/plain; charset=utf-8", "signed in\n", {}};
        trade.headers.emplace_back("Location", target_without(request.target, "token"));
        trade.headers.emplace_back("Set-Cookie",
                                   fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/",
                                               config_.cookie_name, config_.secrets.session));
        return trade;
    }
    if (!has_session(request))
        return unauthorised(target->path);
    // GET and HEAD skip this check, so a route that changes data must not be reachable by them.
    if (request.method != "GET" && request.method != "HEAD" && !same_origin_write(request))
        return text_response(403, "a write needs the page's own origin and its CSRF token\n");
    return std::nullopt;
}

bool Guard::has_session(const Request& request) const {
    const auto cookies = request.header("Cookie");
    if (!cookies)
        return false;
    std::string_view rest = *cookies;
    // Walks "a=1; b=2" one pair at a time. A cookie of the right name with a wrong value does not
    // end the search, as a later pair may still match.
    while (!rest.empty()) {
        const auto semicolon = rest.find(';');
        std::string_view pair = rest.substr(0, semicolon);
        rest =
            semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        while (pair.starts_with(' '))
            pair.remove_prefix(1);
        const auto equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == config_.cookie_name &&
            same_secret(pair.substr(equals + 1), config_.secrets.session))
            return true;
    }
    return false;
}

bool Guard::same_origin_write(const Request& request) const {
    const auto origin = request.header("Origin");
    const auto csrf = request.header("X-CSRF-Token");
    if (!origin || !csrf || !same_secret(*csrf, config_.secrets.csrf))
        return false;
    return std::ranges::any_of(config_.hosts, [&](const std::string& served) {
        return text::ascii_lower(*origin) == "http://" + text::ascii_lower(served);
    });
}

}  // namespace harbrook::web
