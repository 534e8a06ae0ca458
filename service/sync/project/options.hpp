// How the project client reaches GitHub and which project it reads: the
// client's options, "OWNER/NUMBER" and the GraphQL endpoint of a base URL.
// Pure; thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/utc/rfc3339.hpp"

namespace harbrook::sync::project {

struct ClientOptions {
    // "https://api.github.com", or "https://HOST/api/v3" for GitHub
    // Enterprise Server (its GraphQL endpoint is "https://HOST/api/graphql").
    // http only on a loopback address (tests).
    std::string base_url = "https://api.github.com";
    std::string token;  // sent as "Authorization: Bearer <token>"; never shown
    std::optional<std::string> ca_bundle_path;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds request_timeout{30'000};
    std::size_t max_response_bytes = 8 * 1024 * 1024;
    // Retries of a 5xx or a lost connection before a call fails; waits for
    // rate limits never count as retries.
    int max_retries = 3;
    // Waits (rate limits, back-off). Tests inject one that records; the
    // default sleeps, waking early when `abort` is set.
    std::function<void(std::chrono::milliseconds)> sleep;
    // The wall clock that `rateLimit.resetAt` is compared with (the system's
    // when empty); injected together with `sleep`.
    std::function<utc::UtcTime()> now;
    const std::atomic<bool>* abort = nullptr;  // borrowed; outlives the client
};

// A project named on the command line: "OWNER/NUMBER", OWNER a user's or an
// organisation's login.
struct ProjectRef {
    std::string owner;
    std::int32_t number = 0;

    // Absent unless OWNER is 1 to 39 letters, digits and '-' (not first)
    // and NUMBER a positive integer that fits GraphQL's Int.
    [[nodiscard]] static std::optional<ProjectRef> parse(std::string_view text);
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const ProjectRef&, const ProjectRef&) = default;
};

// The GraphQL endpoint of a REST base URL: "{base}/graphql", or
// "https://HOST/api/graphql" for "https://HOST/api/v3". An error says why
// the URL is not acceptable, never quoting the token.
[[nodiscard]] std::expected<std::string, std::string> graphql_endpoint(std::string_view base_url);

}  // namespace harbrook::sync::project
