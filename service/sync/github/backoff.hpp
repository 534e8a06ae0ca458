// The back-off between delivery attempts of one pending edit: after its n-th
// failure an edit waits delay(n) = n^4 + 15 s + a jitter in [0, 10(n+1)) s
// before it is due again; fifteen failures span about a day and a half.
// Pure functions; safe on any thread (the jitter reads the OS random source).
#pragma once

#include <chrono>
#include <cstdint>

#include "service/db/sqlite/edit_kinds.hpp"

namespace harbrook::sync::github {

// An edit with this many failed attempts is dormant: the queue's rule,
// which the store's queries also bind.
using db::sqlite::kDormantRetryCount;

// n^4 + 15 s: the least an edit waits after its n-th failure (no jitter).
// For showing "next due" without a random draw. Negative n counts as 0.
[[nodiscard]] std::chrono::seconds backoff_floor(std::int64_t retry_count);

// The jitter's exclusive upper bound, 10(n+1) s.
[[nodiscard]] std::chrono::seconds backoff_jitter_span(std::int64_t retry_count);

// backoff_floor(n) plus a jitter drawn from the OS random source, in
// milliseconds so that the jitter is not rounded to whole seconds.
[[nodiscard]] std::chrono::milliseconds backoff_delay(std::int64_t retry_count);

}  // namespace harbrook::sync::github
