// The self-check catalogue entries of db::sqlite: products and serial units,
// cards, and the pending-edit queue, each on a fresh in-memory store.
#pragma once

#include <array>

#include "selfcheck/check.hpp"

namespace harbrook::db::sqlite::tests {

void product_row_roundtrip();
void product_unit_roundtrip();
void product_upsert_overwrites();
void read_product_by_id_returns_none_for_missing();
void read_unit_by_id_returns_existing();
void read_unit_by_id_returns_none_for_missing();
void read_units_by_card_returns_assigned_units();
void set_unit_issue_number_updates_number();
void update_unit_state_changes_state_only();
void card_product_refs_roundtrip();
void test_read_card_issue_number_roundtrip();
void count_active_pending_edits_excludes_dormant_edits();
void count_active_pending_edits_returns_count_for_active_edits();
void count_active_pending_edits_returns_zero_on_empty_table();
void has_pending_edits_for_entity_returns_false_for_dormant_edit();
void has_pending_edits_for_entity_returns_false_for_non_matching_entity_id();
void has_pending_edits_for_entity_returns_false_on_empty_table();
void has_pending_edits_for_entity_returns_true_for_matching_entity();

using selfcheck::make_check;
inline constexpr std::array kChecks = {
    make_check("db::sqlite::tests::product_row_roundtrip", &product_row_roundtrip),
    make_check("db::sqlite::tests::product_unit_roundtrip", &product_unit_roundtrip),
    make_check("db::sqlite::tests::product_upsert_overwrites", &product_upsert_overwrites),
    make_check("db::sqlite::tests::read_product_by_id_returns_none_for_missing",
               &read_product_by_id_returns_none_for_missing),
    make_check("db::sqlite::tests::read_unit_by_id_returns_existing",
               &read_unit_by_id_returns_existing),
    make_check("db::sqlite::tests::read_unit_by_id_returns_none_for_missing",
               &read_unit_by_id_returns_none_for_missing),
    make_check("db::sqlite::tests::read_units_by_card_returns_assigned_units",
               &read_units_by_card_returns_assigned_units),
    make_check("db::sqlite::tests::set_unit_issue_number_updates_number",
               &set_unit_issue_number_updates_number),
    make_check("db::sqlite::tests::update_unit_state_changes_state_only",
               &update_unit_state_changes_state_only),
    make_check("db::sqlite::tests::card_product_refs_roundtrip", &card_product_refs_roundtrip),
    make_check("db::sqlite::tests::test_read_card_issue_number_roundtrip",
               &test_read_card_issue_number_roundtrip),
    make_check("db::sqlite::tests::count_active_pending_edits_excludes_dormant_edits",
               &count_active_pending_edits_excludes_dormant_edits),
    make_check("db::sqlite::tests::count_active_pending_edits_returns_count_for_active_edits",
               &count_active_pending_edits_returns_count_for_active_edits),
    make_check("db::sqlite::tests::count_active_pending_edits_returns_zero_on_empty_table",
               &count_active_pending_edits_returns_zero_on_empty_table),
    make_check("db::sqlite::tests::has_pending_edits_for_entity_returns_false_for_dormant_edit",
               &has_pending_edits_for_entity_returns_false_for_dormant_edit),
    make_check(
        "db::sqlite::tests::has_pending_edits_for_entity_returns_false_for_non_matching_entity_id",
        &has_pending_edits_for_entity_returns_false_for_non_matching_entity_id),
    make_check("db::sqlite::tests::has_pending_edits_for_entity_returns_false_on_empty_table",
               &has_pending_edits_for_entity_returns_false_on_empty_table),
    make_check("db::sqlite::tests::has_pending_edits_for_entity_returns_true_for_matching_entity",
               &has_pending_edits_for_entity_returns_true_for_matching_entity),
};
static_assert(kChecks.size() == 18);

}  // namespace harbrook::db::sqlite::tests
