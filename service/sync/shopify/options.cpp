#include "service/sync/shopify/options.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "service/net/http/base_url.hpp"
#include "service/security/redact.hpp"

namespace harbrook::sync::shopify {
namespace {

bool is_api_version(std::string_view version) {
    if (version == "unstable")
        return true;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return version.size() == 7 && digit(version[0]) && digit(version[1]) && digit(version[2]) &&
           digit(version[3]) && version[4] == '-' &&
           ((version[5] == '0' && version[6] >= '1' && version[6] <= '9') ||
            (version[5] == '1' && version[6] >= '0' && version[6] <= '2'));
}

// Why the token cannot be sent, never quoting it: one line of visible ASCII,
// so that it can never add to or end a request header.
std::optional<std::string_view> token_fault(std::string_view token) {
    if (token.empty())
        return "the access token is empty";
    if (!std::ranges::all_of(token, [](char c) { return c > ' ' && c <= '~'; }))
        return "the access token holds a character that is not visible ASCII";
    return std::nullopt;
}

}  // namespace

bool is_shop_domain(std::string_view shop) {
    constexpr std::string_view kSuffix = ".myshopify.com";
    if (!shop.ends_with(kSuffix))
        return false;
    const std::string_view name = shop.substr(0, shop.size() - kSuffix.size());
    return !name.empty() && name.front() != '-' && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

std::expected<std::string, std::string> graphql_endpoint(const ClientOptions& options) {
    const auto shown = [&](std::string text) {
        return security::redact(std::move(text), options.token);
    };
    if (!is_shop_domain(options.shop))
        return std::unexpected(
            fmt::format("shop {:?} is not NAME.myshopify.com (lower-case letters, "
                        "digits and '-')",
                        shown(options.shop)));
    if (!is_api_version(options.api_version))
        return std::unexpected(fmt::format("API version {:?} is not YYYY-MM or \"unstable\"",
                                           shown(options.api_version)));
    if (const auto fault = token_fault(options.token))
        return std::unexpected(std::string(*fault));
    const std::string given =
        options.base_url.empty() ? "https://" + options.shop : options.base_url;
    const auto base = net::http::normalise_base_url(given);
    if (!base)
        return std::unexpected(
            fmt::format("base URL {:?} is not https (http is accepted on a loopback address only)",
                        shown(given)));
    return fmt::format("{}/admin/api/{}/graphql.json", *base, options.api_version);
}

}  // namespace harbrook::sync::shopify
