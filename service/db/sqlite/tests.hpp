// The self-check catalogue entries of db::sqlite.
#pragma once

#include <array>

#include "selfcheck/check.hpp"

namespace harbrook::db::sqlite::tests {

inline constexpr std::array<selfcheck::Check, 0> kChecks{};

}  // namespace harbrook::db::sqlite::tests
