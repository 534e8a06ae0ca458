/*
 * Builds the texts for ownership modes, version conflicts and API errors, and constructs the
 * ApiError values themselves. The factories pick the kind and format ids and versions into the
 * message at once, so an ApiError keeps the finished text but not the separate numbers. The
 * functions share no state.
 */
#include <fmt/format.h>

#include <string>
#include <variant>

#include "service/db/repository/api_error.hpp"
#include "service/db/repository/ownership_mode.hpp"
#include "service/db/repository/version_conflict.hpp"

namespace harbrook::db::repository {

std::string diagnostic(const OwnershipMode& mode) {
    if (const auto* linked = std::get_if<ShopifyLinked>(&mode)) {
        return fmt::format("ShopifyLinked {{ shopify_product_id: {:?} }}",
                           linked->shopify_product_id);
    }
    // ManualOverride is the only other alternative; a third one added to the variant would also
    // print as this until it gets its own branch.
    return "ManualOverride";
}

std::string diagnostic(const VersionConflict& conflict) {
    return fmt::format("VersionConflict {{ expected: {}, actual: {} }}", conflict.expected,
                       conflict.actual);
}

ApiError ApiError::recipient_not_found(std::string_view recipient_id) {
    return {ApiErrorKind::NotFound, fmt::format("recipient {} not found", recipient_id)};
}

ApiError ApiError::package_not_found(std::string_view package_id) {
    return {ApiErrorKind::NotFound, fmt::format("package {} not found", package_id)};
}

ApiError ApiError::item_not_found(std::string_view item_id) {
    return {ApiErrorKind::NotFound, fmt::format("item {} not found", item_id)};
}

// Both versions have the same type, so swapped arguments would compile: the caller's expected
// version comes first, the stored one second. For item "x", 3 and 5 give "item x version conflict:
// expected 3 got 5".
ApiError ApiError::item_conflict(std::string_view item_id, std::int64_t expected,
                                 std::int64_t actual) {
    return {ApiErrorKind::Conflict,
            fmt::format("item {} version conflict: expected {} got {}", item_id, expected, actual)};
}

ApiError ApiError::package_conflict(std::string_view package_id, std::int64_t expected,
                                    std::int64_t actual) {
    return {ApiErrorKind::Conflict, fmt::format("package {} version conflict: expected {} got {}",
                                                package_id, expected, actual)};
}

ApiError ApiError::unavailable(std::string message) {
    return {ApiErrorKind::Unavailable, std::move(message)};
}

std::string_view to_string(ApiErrorKind kind) {
    switch (kind) {
        case ApiErrorKind::NotFound:
            return "NotFound";
        case ApiErrorKind::Conflict:
            return "Conflict";
        case ApiErrorKind::Unavailable:
            return "Unavailable";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "Unavailable";
}

std::string diagnostic(const ApiError& error) {
    return fmt::format("{}({:?})", to_string(error.kind), error.message);
}

}  // namespace harbrook::db::repository
