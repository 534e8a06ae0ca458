// Shopify's cost bucket as the client sees it: the last throttle status an
// answer reported, restored since at its rate on an injected clock, and the
// waits that follow from it (before a request the bucket cannot pay yet,
// and after a THROTTLED answer). Computes waits and never sleeps, so that a
// test drives it with a fake clock and no HTTP. Used by the client's
// thread only.
#pragma once

#include <chrono>
#include <functional>

#include "service/sync/shopify/client.hpp"

namespace harbrook::sync::shopify {

// A wait of `seconds` (clamped to an hour, rounded up to the millisecond)
// with a margin, so that rounding on either side never makes a request
// arrive a moment before the bucket can pay for it.
[[nodiscard]] std::chrono::milliseconds seconds_to_wait(double seconds);

class CostBucket {
  public:
    using Clock = std::chrono::steady_clock;

    // `now`: the clock the bucket is restored by (the steady clock when
    // empty).
    explicit CostBucket(std::function<Clock::time_point()> now = {}) : now_(std::move(now)) {}

    // An answer's report, taken at the clock's now.
    void note(const BucketStatus& status);
    // The last report (all zero before the first).
    [[nodiscard]] const BucketStatus& status() const { return status_; }

    // How long to wait before a request that asks for `cost` points: until
    // the bucket, as last reported and restored since, can pay it. A cost
    // above the whole bucket waits for a full one: Shopify then answers
    // whether it can pay. Zero before the first report.
    [[nodiscard]] std::chrono::milliseconds wait_before(double cost) const;

    // How long to wait after a THROTTLED answer to a request of `cost`:
    // until the points it asked for (as reported, else `cost`) are back at
    // the reported rate (50 a second when none was reported).
    [[nodiscard]] std::chrono::milliseconds wait_after_throttled(double cost) const;

  private:
    [[nodiscard]] Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

    std::function<Clock::time_point()> now_;
    BucketStatus status_;
    bool known_ = false;
    Clock::time_point noted_at_;
};

}  // namespace harbrook::sync::shopify
