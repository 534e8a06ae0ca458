// How the Shopify client reaches a shop, and the rules a shop's domain, an
// API version and a token must meet before any request: the one place the
// command line and the client check a shop against. Pure; thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace harbrook::sync::shopify {

// The Admin API version the client asks for unless told otherwise.
inline constexpr std::string_view kDefaultApiVersion = "2026-10";

struct ClientOptions {
    std::string shop;  // "NAME.myshopify.com"
    // Where requests go: empty for "https://SHOP". Tests point it at a fake
    // on a loopback address (http is accepted only there).
    std::string base_url;
    std::string api_version = std::string(kDefaultApiVersion);
    std::string token;  // sent as "X-Shopify-Access-Token"; never shown
    std::optional<std::string> ca_bundle_path;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds request_timeout{30'000};
    std::size_t max_response_bytes = 16 * 1024 * 1024;
    // Retries of a 5xx, a time-out or a cut body, with back-off, before the
    // call fails; throttling is waited out and never counts as a retry.
    int max_retries = 4;
    // Waits (the bucket, back-off). Tests inject one that advances a fake
    // clock; the default sleeps, waking early when `abort` is set.
    std::function<void(std::chrono::milliseconds)> sleep;
    // The clock the bucket is restored by (the steady clock when empty);
    // injected together with `sleep`.
    std::function<std::chrono::steady_clock::time_point()> now;
    const std::atomic<bool>* abort = nullptr;  // borrowed; outlives the client
};

// Whether `shop` is "NAME.myshopify.com", the name lower-case letters,
// digits and '-', not starting with '-'.
[[nodiscard]] bool is_shop_domain(std::string_view shop);

// The GraphQL endpoint the options name, or why they name none (the shop,
// the version, the token or the base URL), never quoting the token.
[[nodiscard]] std::expected<std::string, std::string> graphql_endpoint(
    const ClientOptions& options);

}  // namespace harbrook::sync::shopify
