/*
 * Takes request targets and headers apart and builds the plain responses the rest of the app
 * returns. A target is split at its '?', '&' and '=' while still encoded and only then decoded
 * piece by piece, so an escaped separator stays data. parse_target and target_without share that
 * splitting and the same decoder, which keeps them agreed on what a parameter is called. Nothing
 * here changes shared state.
 */
#include "service/web/message.hpp"

#include "service/text/ascii.hpp"
#include "service/text/utf8.hpp"

namespace harbrook::web {
namespace {

// The value of one hex digit in either case ('c' and 'C' give 12), or -1, which decode takes as a
// malformed escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decodes `text` ('+' as a space in a query); absent when an escape
// is malformed, the result is not UTF-8 or holds a NUL.
std::optional<std::string> decode(std::string_view text, bool query) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41" has
            // size 3 and passes.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            // "%C3" becomes 12 * 16 + 3 = 195, one byte of a longer UTF-8 sequence, which is why
            // validity is judged only at the end.
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            // Only a literal '+' turns into a space; "%2B" went through the branch above and stays
            // a plus.
            out += query && c == '+' ? ' ' : c;
        }
    }
    // NUL needs its own test because it is valid UTF-8.
    if (!text::is_valid_utf8(out) || out.find('\0') != std::string::npos)
        return std::nullopt;
    return out;
}

}  // namespace

// The view points into this Request's headers, so it must not outlive them.
std::optional<std::string_view> Request::header(std::string_view name) const {
    std::optional<std::string_view> found;
    for (const auto& [key, value] : headers) {
        if (text::ascii_lower(key) != text::ascii_lower(name))
            continue;
        // Absent rather than first or last: a caller that requires the header then refuses the
        // request instead of trusting one of two values.
        if (found)
            return std::nullopt;
        found = value;
    }
    return found;
}

std::expected<Target, std::string> parse_target(std::string_view target) {
    if (!target.starts_with('/'))
        return std::unexpected("the request target is not an absolute path");
    const auto question = target.find('?');
    // Without a '?' the position is npos and substr takes the whole target.
    auto path = decode(target.substr(0, question), false);
    if (!path)
        return std::unexpected("the request path is not well-formed UTF-8");
    Target parsed{std::move(*path), {}};
    if (question == std::string_view::npos)
        return parsed;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty())
            continue;
        // Splits at the first '=' only: "a=b=c" gives "a" and "b=c", and a bare "a" gives "a" with
        // an empty value.
        const auto equals = pair.find('=');
        auto name = decode(pair.substr(0, equals), true);
        auto value = decode(
            equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
        if (!name || !value)
            return std::unexpected("the request query is not well-formed UTF-8");
        parsed.query.insert_or_assign(std::move(*name), std::move(*value));
    }
    return parsed;
}

// Copies the kept pairs as sent, without decoding them: "/o?token=x&a=%20" without "token" is
// "/o?a=%20".
std::string target_without(std::string_view target, std::string_view name) {
    const auto question = target.find('?');
    std::string kept(target.substr(0, question));
    if (question == std::string_view::npos)
        return kept;
    std::string_view query = target.substr(question + 1);
    // Becomes '&' after the first kept pair, so a query that loses all its pairs leaves no
    // trailing '?'.
    char separator = '?';
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Compared decoded, since parse_target also reads "%74oken" as "token"; if it stayed in
        // the redirect, the next request would trade the token again, without end.
        const std::string_view key = pair.substr(0, pair.find('='));
        if (pair.empty() || decode(key, true) == std::optional<std::string>(std::string(name)))
            continue;
        kept += separator;
        kept += pair;
        separator = '&';
    }
    return kept;
}

Response text_response(int status, std::string text) {
    return Response{status, "text/plain; charset=utf-8", std::move(text), {}};
}

Response json_response(int status, std::string json) {
    return Response{status, "application/json", std::move(json), {}};
}

const std::vector<std::pair<std::string_view, std::string_view>>& security_headers() {
    // Built once, on the first call, which C++ makes thread-safe. The views point at string
    // literals, so the returned reference stays good for the whole run.
    static const std::vector<std::pair<std::string_view, std::string_view>> headers = {
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
         "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
    };
    return headers;
}

}  // namespace harbrook::web
