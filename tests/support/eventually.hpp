// Waiting in a test for what another thread or process brings about: the
// condition is polled, never slept on and hoped for, with a limit generous
// enough for a loaded 2-core machine under a sanitizer.
#pragma once

#include <chrono>
#include <thread>

namespace harbrook::testing {

// Polls `done` until it holds; false once `limit` has passed without it.
template <class Condition>
[[nodiscard]] bool eventually(Condition&& done,
                              std::chrono::seconds limit = std::chrono::seconds(90)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace harbrook::testing
