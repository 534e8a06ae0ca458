// The self-check catalogue entries of db::repository.
#pragma once

#include <array>

#include "selfcheck/check.hpp"

namespace harbrook::db::repository::tests {

void load_all_recipient_ids_returns_all_keys();
void load_all_recipient_ids_returns_empty_when_no_recipients();

// Each entry pairs a check's full name, as text, with its function's address; renaming a function
// means changing the string by hand too.
inline constexpr std::array kChecks{
    selfcheck::make_check("db::repository::tests::load_all_recipient_ids_returns_all_keys",
                          &load_all_recipient_ids_returns_all_keys),
    selfcheck::make_check(
        "db::repository::tests::load_all_recipient_ids_returns_empty_when_no_recipients",
        &load_all_recipient_ids_returns_empty_when_no_recipients),
};
// Adding or dropping an entry stops the build until this count is changed as well.
static_assert(kChecks.size() == 2);

}  // namespace harbrook::db::repository::tests
