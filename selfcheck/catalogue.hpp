// The self-check program's catalogue: every module's checks, joined at
// compile time into one read-only array.
#pragma once

#include "selfcheck/check.hpp"
#include "service/api/items/tests.hpp"
#include "service/api/recipients/tests.hpp"
#include "service/bootstrap/credential_loader/tests.hpp"
#include "service/db/repository/tests.hpp"
#include "service/db/sqlite/tests.hpp"
#include "service/sync/shopify_projection/tests.hpp"

namespace harbrook::selfcheck {

inline constexpr auto kCatalogue =
    concat(api::items::tests::kChecks, api::recipients::tests::kChecks,
           bootstrap::credential_loader::tests::kChecks, db::repository::tests::kChecks,
           db::sqlite::tests::kChecks, sync::shopify_projection::tests::kChecks);

static_assert(kCatalogue.size() == 46, "the catalogue holds exactly the 46 named checks");
static_assert(names_are_unique(kCatalogue), "check names must be unique");

}  // namespace harbrook::selfcheck
