// The program's catalogue holds exactly the named checks, each with a body
// and a location inside its own module's folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "selfcheck/catalogue.hpp"

namespace harbrook::selfcheck {
namespace {

const std::set<std::string> kNames = {
    "api::items::tests::add_item_creates_manual_override_item",
    "api::items::tests::add_item_with_shopify_creates_linked_item",
    "api::items::tests::remove_item_deactivates_catalog_record",
    "api::items::tests::remove_nonexistent_item_returns_not_found",
    "api::items::tests::rename_item_updates_display_name_for_manual_override",
    "api::items::tests::rename_shopify_item_preserves_ownership_mode",
    "api::items::tests::save_package_note_not_found",
    "api::items::tests::save_package_note_updates_latest_note",
    "api::items::tests::search_item_catalog_case_insensitive",
    "api::recipients::tests::item_names_appear_in_product_names",
    "api::recipients::tests::snapshot_last_received_items_from_primary_package",
    "api::recipients::tests::snapshot_last_shipment_date_from_package_with_status",
    "api::recipients::tests::snapshot_multiple_packages_picks_first_with_status",
    "api::recipients::tests::snapshot_no_packages_returns_none_for_summary_fields",
    "api::recipients::tests::snapshot_returns_all_item_names",
    "bootstrap::credential_loader::tests::credential_loader_prefers_windows_store",
    "bootstrap::credential_loader::tests::credential_loader_uses_fallback_when_windows_unavailable",
    "db::repository::tests::load_all_recipient_ids_returns_all_keys",
    "db::repository::tests::load_all_recipient_ids_returns_empty_when_no_recipients",
    "db::sqlite::tests::product_row_roundtrip",
    "db::sqlite::tests::product_unit_roundtrip",
    "db::sqlite::tests::product_upsert_overwrites",
    "db::sqlite::tests::read_product_by_id_returns_none_for_missing",
    "db::sqlite::tests::read_unit_by_id_returns_existing",
    "db::sqlite::tests::read_unit_by_id_returns_none_for_missing",
    "db::sqlite::tests::read_units_by_card_returns_assigned_units",
    "db::sqlite::tests::set_unit_issue_number_updates_number",
    "db::sqlite::tests::update_unit_state_changes_state_only",
    "db::sqlite::tests::card_product_refs_roundtrip",
    "db::sqlite::tests::test_read_card_issue_number_roundtrip",
    "db::sqlite::tests::count_active_pending_edits_excludes_dormant_edits",
    "db::sqlite::tests::count_active_pending_edits_returns_count_for_active_edits",
    "db::sqlite::tests::count_active_pending_edits_returns_zero_on_empty_table",
    "db::sqlite::tests::has_pending_edits_for_entity_returns_false_for_dormant_edit",
    "db::sqlite::tests::has_pending_edits_for_entity_returns_false_for_non_matching_entity_id",
    "db::sqlite::tests::has_pending_edits_for_entity_returns_false_on_empty_table",
    "db::sqlite::tests::has_pending_edits_for_entity_returns_true_for_matching_entity",
    "sync::shopify_projection::tests::normalize_tracking_state_maps_label_created_to_packing",
    "sync::shopify_projection::tests::derive_collects_product_ids_from_all_fulfillments",
    "sync::shopify_projection::tests::derive_delivered_returns_delivered",
    "sync::shopify_projection::tests::derive_fulfillments_no_shipment_status_returns_packing",
    "sync::shopify_projection::tests::derive_in_transit_returns_in_transit",
    "sync::shopify_projection::tests::derive_label_printed_returns_packing",
    "sync::shopify_projection::tests::derive_most_advanced_status_wins_across_fulfillments",
    "sync::shopify_projection::tests::derive_no_fulfillments_returns_preparing",
    "sync::shopify_projection::tests::derive_out_for_delivery_returns_in_transit",
};

TEST(Catalogue, HoldsExactlyTheNamedChecks) {
    std::set<std::string> names;
    for (const Check& check : kCatalogue)
        names.emplace(check.name);
    EXPECT_EQ(names, kNames);
}

TEST(Catalogue, EveryCheckRunsByDefaultFromItsModuleFolder) {
    for (const Check& check : kCatalogue) {
        SCOPED_TRACE(std::string(check.name));
        EXPECT_TRUE((check.void_body != nullptr) != (check.status_body != nullptr));
        // "db::sqlite::tests::x" is declared in service/db/sqlite/.
        std::string folder(check.name.substr(0, check.name.find("::tests::")));
        for (std::size_t at = folder.find("::"); at != std::string::npos; at = folder.find("::")) {
            folder.replace(at, 2, "/");
        }
        EXPECT_NE(std::string(check.location.file_name()).find("service/" + folder + "/"),
                  std::string::npos)
            << check.location.file_name();
    }
}

}  // namespace
}  // namespace harbrook::selfcheck
