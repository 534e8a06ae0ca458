// Waiting that a flag can cut short: a sleep in slices, each of which may
// first redraw a countdown (a live line). Runs on the caller's thread;
// another thread may only set the flag.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace harbrook::platform {

using SteadyClock = std::chrono::steady_clock;

// Sleeps until `until` in slices of at most `slice`, calling `before_slice`
// (when given) with the time left before each. Returns early, false, once
// `stop` (borrowed; may be null) is set; true when the time is up.
bool sleep_in_slices(SteadyClock::time_point until, const std::atomic<bool>* stop,
                     SteadyClock::duration slice,
                     const std::function<void(SteadyClock::duration left)>& before_slice = {});

}  // namespace harbrook::platform
