#include "service/platform/sleep.hpp"

#include <algorithm>
#include <thread>

namespace harbrook::platform {

bool sleep_in_slices(SteadyClock::time_point until, const std::atomic<bool>* stop,
                     SteadyClock::duration slice,
                     const std::function<void(SteadyClock::duration left)>& before_slice) {
    const auto stopped = [stop] {
        return stop != nullptr && stop->load(std::memory_order_relaxed);
    };
    while (!stopped()) {
        const auto left = until - SteadyClock::now();
        if (left <= SteadyClock::duration::zero())
            return true;
        if (before_slice)
            before_slice(left);
        std::this_thread::sleep_for(std::min(left, slice));
    }
    return false;
}

}  // namespace harbrook::platform
