/*
 * Keeps the last reported bucket with the time it was noted, and turns the points still missing
 * into milliseconds; note() must run after each report, since both waits start from it.
 */
#include "service/sync/shopify/cost_bucket.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace harbrook::sync::shopify {
namespace {

constexpr std::chrono::milliseconds kWaitMargin{20};

}  // namespace

std::chrono::milliseconds seconds_to_wait(double seconds) {
    return std::chrono::milliseconds(
               static_cast<std::int64_t>(std::ceil(std::clamp(seconds, 0.0, 3600.0) * 1000))) +
           kWaitMargin;
}

void CostBucket::note(const BucketStatus& status) {
    status_ = status;
    known_ = true;
    noted_at_ = now();
}

// With 100 points reported of 2,000, a rate of 100 and 3 seconds gone, 400 are available; a cost
// of 500 lacks 100, so the wait is 1 second plus the margin: 1,020 ms.
std::chrono::milliseconds CostBucket::wait_before(double cost) const {
    if (!known_ || status_.restore_rate <= 0)
        return std::chrono::milliseconds::zero();
    const double elapsed = std::chrono::duration<double>(now() - noted_at_).count();
    const double available =
        std::min(status_.maximum_available,
                 status_.currently_available + std::max(0.0, elapsed) * status_.restore_rate);
    const double needed = std::min(cost, status_.maximum_available);
    if (needed <= available)
        return std::chrono::milliseconds::zero();
    return seconds_to_wait((needed - available) / status_.restore_rate);
}

std::chrono::milliseconds CostBucket::wait_after_throttled(double cost) const {
    // A shortfall of zero or less still gives the 20 ms margin, never zero.
    const double wanted = status_.requested_query_cost > 0 ? status_.requested_query_cost : cost;
    const double rate = status_.restore_rate > 0 ? status_.restore_rate : 50;
    return seconds_to_wait((wanted - status_.currently_available) / rate);
}

}  // namespace harbrook::sync::shopify
