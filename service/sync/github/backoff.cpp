/*
 * Turns a retry count into a wait by adding a random jitter, drawn in milliseconds, to a fixed
 * fourth-power floor. Floor and span clamp the count to 0..10,000 separately, so the two limits
 * must change together.
 */
#include "service/sync/github/backoff.hpp"

#include <algorithm>
#include <random>

namespace harbrook::sync::github {
namespace {

// The OS random source: /dev/urandom on Linux; on Windows libstdc++'s
// random_device draws from rand_s (RtlGenRandom).
std::random_device os_random() {
#ifdef _WIN32
    return std::random_device();
#else
    return std::random_device("/dev/urandom");
#endif
}

}  // namespace

std::chrono::seconds backoff_floor(std::int64_t retry_count) {
    const std::int64_t n = std::clamp<std::int64_t>(retry_count, 0, 10'000);
    return std::chrono::seconds(n * n * n * n + 15);
}

std::chrono::seconds backoff_jitter_span(std::int64_t retry_count) {
    const std::int64_t n = std::clamp<std::int64_t>(retry_count, 0, 10'000);
    return std::chrono::seconds(10 * (n + 1));
}

std::chrono::milliseconds backoff_delay(std::int64_t retry_count) {
    const auto span =
        std::chrono::duration_cast<std::chrono::milliseconds>(backoff_jitter_span(retry_count));
    auto device = os_random();
    // The distribution includes both ends, hence the 1 taken off: n = 2 gives a 30 s span, so 0 to
    // 29,999 ms are added to the 31 s floor.
    std::uniform_int_distribution<std::int64_t> jitter(0, span.count() - 1);
    return backoff_floor(retry_count) + std::chrono::milliseconds(jitter(device));
}

}  // namespace harbrook::sync::github
