// The self-check catalogue entries of bootstrap::credential_loader.
#pragma once

#include <array>

#include "selfcheck/check.hpp"

namespace harbrook::bootstrap::credential_loader::tests {

inline constexpr std::array<selfcheck::Check, 0> kChecks{};

}  // namespace harbrook::bootstrap::credential_loader::tests
