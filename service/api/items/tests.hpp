// The self-check catalogue entries of api::items.
#pragma once

#include <array>

#include "selfcheck/check.hpp"

namespace harbrook::api::items::tests {

void add_item_creates_manual_override_item();
void add_item_with_shopify_creates_linked_item();
void remove_item_deactivates_catalog_record();
void remove_nonexistent_item_returns_not_found();
void rename_item_updates_display_name_for_manual_override();
void rename_shopify_item_preserves_ownership_mode();
void save_package_note_not_found();
void save_package_note_updates_latest_note();
void search_item_catalog_case_insensitive();

inline constexpr std::array kChecks{
    selfcheck::make_check("api::items::tests::add_item_creates_manual_override_item",
                          &add_item_creates_manual_override_item),
    selfcheck::make_check("api::items::tests::add_item_with_shopify_creates_linked_item",
                          &add_item_with_shopify_creates_linked_item),
    selfcheck::make_check("api::items::tests::remove_item_deactivates_catalog_record",
                          &remove_item_deactivates_catalog_record),
    selfcheck::make_check("api::items::tests::remove_nonexistent_item_returns_not_found",
                          &remove_nonexistent_item_returns_not_found),
    selfcheck::make_check("api::items::tests::rename_item_updates_display_name_for_manual_override",
                          &rename_item_updates_display_name_for_manual_override),
    selfcheck::make_check("api::items::tests::rename_shopify_item_preserves_ownership_mode",
                          &rename_shopify_item_preserves_ownership_mode),
    selfcheck::make_check("api::items::tests::save_package_note_not_found",
                          &save_package_note_not_found),
    selfcheck::make_check("api::items::tests::save_package_note_updates_latest_note",
                          &save_package_note_updates_latest_note),
    selfcheck::make_check("api::items::tests::search_item_catalog_case_insensitive",
                          &search_item_catalog_case_insensitive),
};
static_assert(kChecks.size() == 9);

}  // namespace harbrook::api::items::tests
