// The self-check catalogue entries of api::items.
#pragma once

#include <array>

#include "selfcheck/check.hpp"

namespace harbrook::api::items::tests {

inline constexpr std::array<selfcheck::Check, 0> kChecks{};

}  // namespace harbrook::api::items::tests
