// The self-check catalogue entries of api::recipients.
#pragma once

#include <array>

#include "selfcheck/check.hpp"

namespace harbrook::api::recipients::tests {

// These are declared ahead of the array because its entries take their addresses. They have no
// parameters and return void, so a check has no return value to report a failure through.
void item_names_appear_in_product_names();
void snapshot_last_received_items_from_primary_package();
void snapshot_last_shipment_date_from_package_with_status();
void snapshot_multiple_packages_picks_first_with_status();
void snapshot_no_packages_returns_none_for_summary_fields();
void snapshot_returns_all_item_names();

// Each entry pairs a name in text with a function address. The compiler verifies only the address,
// so renaming a function means editing its string by hand. The element type and the size are
// deduced from the list.
inline constexpr std::array kChecks{
    selfcheck::make_check("api::recipients::tests::item_names_appear_in_product_names",
                          &item_names_appear_in_product_names),
    selfcheck::make_check(
        "api::recipients::tests::snapshot_last_received_items_from_primary_package",
        &snapshot_last_received_items_from_primary_package),
    selfcheck::make_check(
        "api::recipients::tests::snapshot_last_shipment_date_from_package_with_status",
        &snapshot_last_shipment_date_from_package_with_status),
    selfcheck::make_check(
        "api::recipients::tests::snapshot_multiple_packages_picks_first_with_status",
        &snapshot_multiple_packages_picks_first_with_status),
    selfcheck::make_check(
        "api::recipients::tests::snapshot_no_packages_returns_none_for_summary_fields",
        &snapshot_no_packages_returns_none_for_summary_fields),
    selfcheck::make_check("api::recipients::tests::snapshot_returns_all_item_names",
                          &snapshot_returns_all_item_names),
};
// Adding or dropping an entry breaks the build until this number is changed too. Only the count is
// tested, so one function listed twice in place of another would pass.
static_assert(kChecks.size() == 6);

}  // namespace harbrook::api::recipients::tests
