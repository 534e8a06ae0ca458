// The self-check catalogue entries of api::recipients.
#pragma once

#include <array>

#include "selfcheck/check.hpp"

namespace harbrook::api::recipients::tests {

inline constexpr std::array<selfcheck::Check, 0> kChecks{};

}  // namespace harbrook::api::recipients::tests
