// ApiError: the failure value of every operation of the recipient and item
// API. Plain value; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace harbrook::db::repository {

enum class ApiErrorKind {
    NotFound,     // the recipient, package or item named by the caller is not stored
    Conflict,     // a versioned write was refused
    Unavailable,  // a facility the operation needs is not available
};

struct ApiError {
    ApiErrorKind kind = ApiErrorKind::Unavailable;
    std::string message;

    // "recipient {id} not found"
    [[nodiscard]] static ApiError recipient_not_found(std::string_view recipient_id);
    // "package {id} not found"
    [[nodiscard]] static ApiError package_not_found(std::string_view package_id);
    // "item {id} not found"
    [[nodiscard]] static ApiError item_not_found(std::string_view item_id);
    // "item {id} version conflict: expected {expected} got {actual}"
    [[nodiscard]] static ApiError item_conflict(std::string_view item_id, std::int64_t expected,
                                                std::int64_t actual);
    // "package {id} version conflict: expected {expected} got {actual}"
    [[nodiscard]] static ApiError package_conflict(std::string_view package_id,
                                                   std::int64_t expected, std::int64_t actual);
    [[nodiscard]] static ApiError unavailable(std::string message);

    friend bool operator==(const ApiError&, const ApiError&) = default;
};

// "NotFound", "Conflict" or "Unavailable".
[[nodiscard]] std::string_view to_string(ApiErrorKind kind);

// The form a failing check prints: the kind and the quoted message, e.g.
// `NotFound("item x not found")`.
[[nodiscard]] std::string diagnostic(const ApiError& error);

}  // namespace harbrook::db::repository
