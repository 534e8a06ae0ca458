// The self-check catalogue entries of sync::shopify_projection.
#pragma once

#include <array>

#include "selfcheck/check.hpp"

namespace harbrook::sync::shopify_projection::tests {

inline constexpr std::array<selfcheck::Check, 0> kChecks{};

}  // namespace harbrook::sync::shopify_projection::tests
