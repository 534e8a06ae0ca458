// The self-check catalogue entries of db::repository.
#pragma once

#include <array>

#include "selfcheck/check.hpp"

namespace harbrook::db::repository::tests {

inline constexpr std::array<selfcheck::Check, 0> kChecks{};

}  // namespace harbrook::db::repository::tests
