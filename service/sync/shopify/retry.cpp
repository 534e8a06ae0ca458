/*
 * Counts healing failures and throttled answers separately, so waiting out a full bucket uses up
 * no retries.
 */
#include "service/sync/shopify/retry.hpp"

#include <algorithm>

namespace harbrook::sync::shopify {
namespace {

constexpr int kMaxThrottledInARow = 50;
constexpr std::chrono::milliseconds kFirstBackOff{500};

}  // namespace

std::optional<std::chrono::milliseconds> RetryPolicy::retry(ShopifyError failure) {
    last_ = std::move(failure);
    // The failure is already stored, so failure_or can report it even when no retry is left.
    if (retries_ >= max_retries_)
        return std::nullopt;
    ++retries_;
    return kFirstBackOff * (1 << std::min(retries_, 6));
}

bool RetryPolicy::throttled() {
    return ++throttled_in_a_row_ <= kMaxThrottledInARow;
}

ShopifyError RetryPolicy::failure_or(ShopifyError otherwise) && {
    return last_ ? std::move(*last_) : std::move(otherwise);
}

}  // namespace harbrook::sync::shopify
