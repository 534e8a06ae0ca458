// The self-check catalogue entries of bootstrap::credential_loader.
#pragma once

#include <array>

#include "selfcheck/check.hpp"

namespace harbrook::bootstrap::credential_loader::tests {

// Both checks are declared before the array that takes their addresses.
void credential_loader_prefers_windows_store();
void credential_loader_uses_fallback_when_windows_unavailable();

// The second name is written as two adjacent literals, which the compiler joins into one string
// with nothing between them.
inline constexpr std::array kChecks{
    selfcheck::make_check(
        "bootstrap::credential_loader::tests::credential_loader_prefers_windows_store",
        &credential_loader_prefers_windows_store),
    selfcheck::make_check("bootstrap::credential_loader::tests::"
                          "credential_loader_uses_fallback_when_windows_unavailable",
                          &credential_loader_uses_fallback_when_windows_unavailable),
};
// Must be raised together with each new entry, or the build stops.
static_assert(kChecks.size() == 2);

}  // namespace harbrook::bootstrap::credential_loader::tests
