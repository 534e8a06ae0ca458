// How the Shopify client tries one operation again: a failure that may heal
// (a 5xx, a time-out, a body cut short) after a back-off that doubles, up to
// the options' retries; a THROTTLED answer waited out and never counted as
// a retry, up to a bound of such answers in a row. Keeps the count and the
// last failure; never sleeps. One per operation, on the client's thread.
#pragma once

#include <chrono>
#include <optional>

#include "service/sync/shopify/client.hpp"

namespace harbrook::sync::shopify {

class RetryPolicy {
  public:
    explicit RetryPolicy(int max_retries) : max_retries_(max_retries) {}

    // Records `failure`; the back-off before the next try, or absent when
    // the retries are spent (the failure is then the one to report).
    [[nodiscard]] std::optional<std::chrono::milliseconds> retry(ShopifyError failure);
    // Records a THROTTLED answer; false past the bound in a row, where the
    // bucket is not behaving as reported and the call should fail rather
    // than wait for ever.
    [[nodiscard]] bool throttled();
    // An answer with data: the throttled answers in a row start again.
    void answered() { throttled_in_a_row_ = 0; }
    // The last failure recorded, else `otherwise`.
    [[nodiscard]] ShopifyError failure_or(ShopifyError otherwise) &&;

  private:
    int max_retries_;
    int retries_ = 0;
    int throttled_in_a_row_ = 0;
    std::optional<ShopifyError> last_;
};

}  // namespace harbrook::sync::shopify
