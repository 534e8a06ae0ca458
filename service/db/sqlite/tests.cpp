#include "service/db/sqlite/tests.hpp"

#include <optional>
#include <string>

#include "service/db/sqlite/store.hpp"

namespace harbrook::db::sqlite::tests {
namespace {

using selfcheck::check;
using selfcheck::check_eq;
using selfcheck::expect_ok;
using selfcheck::expect_some;

SqliteStore open_store() {
    return expect_ok(open_in_memory(), "open_in_memory");
}

void store_product(const SqliteStore& store, const std::string& product_id) {
    expect_ok(store.upsert_product(
                  ProductRow{product_id, "Test Product", std::nullopt, std::nullopt, std::nullopt}),
              "upsert product");
}

void store_card(const SqliteStore& store, const std::string& card_id) {
    CardRow card;
    card.card_id = card_id;
    card.recipient_name = "Test User";
    card.product_refs_json = "[]";
    expect_ok(store.upsert_card(card), "upsert card");
}

SerialUnitRow unit(std::string serial_id, std::string product_id, std::string state,
                   std::optional<std::string> card_id = std::nullopt,
                   std::optional<std::int64_t> issue_number = std::nullopt) {
    return SerialUnitRow{std::move(serial_id), std::move(product_id), std::move(state),
                         std::move(card_id),   std::nullopt,          issue_number};
}

// Makes an edit dormant the way the flusher would after 15 failed attempts.
void set_dormant(const SqliteStore& store, std::string_view entity_id) {
    const std::string sql =
        entity_id == "C-1" ? "UPDATE pending_edits SET retry_count = 15 WHERE entity_id = 'C-1'"
                           : "UPDATE pending_edits SET retry_count = 15 WHERE entity_id = 'C-2'";
    expect_ok(store.with_connection([&](Connection& connection) { return connection.batch(sql); }),
              "set dormant");
}

}  // namespace

// ---- Products and serial units ---------------------------------------------

void product_row_roundtrip() {
    const SqliteStore store = open_store();
    expect_ok(store.upsert_product(ProductRow{"PROD-001", "Headset Alpha",
                                              "https://example.com/headset.png", std::nullopt, 42}),
              "upsert");
    const auto products = expect_ok(store.read_all_products(), "read_all");
    check_eq(products.size(), std::size_t{1});
    check_eq(products[0].product_id, std::string("PROD-001"));
    check_eq(products[0].name, std::string("Headset Alpha"));
    check_eq(products[0].image_url, std::optional<std::string>("https://example.com/headset.png"));
    check_eq(products[0].github_issue_number, std::optional<std::int64_t>(42));
}

void product_upsert_overwrites() {
    const SqliteStore store = open_store();
    expect_ok(
        store.upsert_product(ProductRow{"PROD-003", "Old Name", std::nullopt, std::nullopt, {}}),
        "upsert v1");
    expect_ok(store.upsert_product(ProductRow{"PROD-003", "New Name", "https://example.com/new.png",
                                              std::nullopt, 7}),
              "upsert v2");
    const auto products = expect_ok(store.read_all_products(), "read_all");
    check_eq(products.size(), std::size_t{1});
    check_eq(products[0].name, std::string("New Name"));
    check_eq(products[0].github_issue_number, std::optional<std::int64_t>(7));
}

void read_product_by_id_returns_none_for_missing() {
    const SqliteStore store = open_store();
    const auto product = expect_ok(store.read_product_by_id("nonexistent"), "read");
    check(!product.has_value(), "product.is_none()");
}

void product_unit_roundtrip() {
    const SqliteStore store = open_store();
    expect_ok(
        store.upsert_product(ProductRow{"PROD-002", "Controller", std::nullopt, std::nullopt, {}}),
        "upsert product");
    expect_ok(store.upsert_unit(unit("CTRL-001", "PROD-002", "Available", std::nullopt, 99)),
              "upsert unit");
    const auto units = expect_ok(store.read_units_by_product("PROD-002"), "read_units");
    check_eq(units.size(), std::size_t{1});
    check_eq(units[0].serial_id, std::string("CTRL-001"));
    check_eq(units[0].state, std::string("Available"));
    check_eq(units[0].assigned_card_id, std::optional<std::string>());
    check_eq(units[0].github_issue_number, std::optional<std::int64_t>(99));
}

void read_unit_by_id_returns_existing() {
    const SqliteStore store = open_store();
    store_product(store, "PROD-RBI");
    expect_ok(store.upsert_unit(unit("SN-001", "PROD-RBI", "Available", std::nullopt, 55)),
              "upsert");
    const auto found = expect_ok(store.read_unit_by_id("SN-001"), "read");
    check(found.has_value(), "unit.is_some()");
    check_eq(found->serial_id, std::string("SN-001"));
    check_eq(found->state, std::string("Available"));
    check_eq(found->github_issue_number, std::optional<std::int64_t>(55));
}

void read_unit_by_id_returns_none_for_missing() {
    const SqliteStore store = open_store();
    const auto found = expect_ok(store.read_unit_by_id("nonexistent"), "read");
    check(!found.has_value(), "unit.is_none()");
}

void read_units_by_card_returns_assigned_units() {
    const SqliteStore store = open_store();
    store_product(store, "PROD-RBC");
    store_card(store, "CARD-123");
    store_card(store, "CARD-999");
    expect_ok(store.upsert_unit(unit("SN-A1", "PROD-RBC", "Assigned", "CARD-123")), "upsert unit1");
    expect_ok(store.upsert_unit(unit("SN-A2", "PROD-RBC", "Assigned", "CARD-123")), "upsert unit2");
    expect_ok(store.upsert_unit(unit("SN-B1", "PROD-RBC", "Available", "CARD-999")),
              "upsert unit3");
    const auto units = expect_ok(store.read_units_by_card("CARD-123"), "read");
    check_eq(units.size(), std::size_t{2});
    for (const SerialUnitRow& found : units) {
        check_eq(found.assigned_card_id, std::optional<std::string>("CARD-123"));
    }
}

void set_unit_issue_number_updates_number() {
    const SqliteStore store = open_store();
    store_product(store, "PROD-SIN");
    expect_ok(store.upsert_unit(unit("SN-003", "PROD-SIN", "Available")), "upsert");
    expect_ok(store.set_unit_issue_number("SN-003", 42), "set issue number");
    const auto found =
        expect_some(expect_ok(store.read_unit_by_id("SN-003"), "read"), "should exist");
    check_eq(found.github_issue_number, std::optional<std::int64_t>(42));
}

void update_unit_state_changes_state_only() {
    const SqliteStore store = open_store();
    store_product(store, "PROD-UUS");
    store_card(store, "CARD-X");
    expect_ok(store.upsert_unit(unit("SN-002", "PROD-UUS", "Available")), "upsert");
    expect_ok(store.set_unit_issue_number("SN-002", 77), "set issue number");
    expect_ok(store.update_unit_state("SN-002", "Assigned", "CARD-X", "2026-04-07T00:00:00Z"),
              "update state");
    const auto found =
        expect_some(expect_ok(store.read_unit_by_id("SN-002"), "read"), "should exist");
    check_eq(found.state, std::string("Assigned"));
    check_eq(found.assigned_card_id, std::optional<std::string>("CARD-X"));
    check(found.github_issue_number == std::optional<std::int64_t>(77),
          "github_issue_number must be preserved");
}

// ---- Cards -------------------------------------------------------------

void card_product_refs_roundtrip() {
    const SqliteStore store = open_store();
    CardRow card;
    card.card_id = "card-1";
    card.recipient_name = "Alice";
    card.product_refs_json = R"([{"product_id":"abc","serial_id":"HMD-001"}])";
    expect_ok(store.upsert_card(card), "upsert");
    const auto cards = expect_ok(store.read_all_cards(), "read_all");
    check_eq(cards.size(), std::size_t{1});
    check_eq(cards[0].product_refs_json, card.product_refs_json);
}

void test_read_card_issue_number_roundtrip() {
    const SqliteStore store = open_store();
    const auto missing = expect_ok(store.read_card_issue_number("nonexistent"), "query ok");
    check(!missing.has_value(), "missing row should return None");

    CardRow card;
    card.card_id = "card-1";
    card.recipient_name = "Test";
    card.product_refs_json = "[]";
    expect_ok(store.upsert_card(card), "upsert");
    const auto unset = expect_ok(store.read_card_issue_number("card-1"), "query ok");
    check(!unset.has_value(), "NULL column should return None");

    expect_ok(store.set_card_issue_number("card-1", 42), "set");
    const auto set = expect_ok(store.read_card_issue_number("card-1"), "query ok");
    check(set == std::optional<std::int64_t>(42), "set issue number should be readable");
}

// ---- Pending edits -------------------------------------------------------

void count_active_pending_edits_returns_zero_on_empty_table() {
    const SqliteStore store = open_store();
    check_eq(expect_ok(store.count_active_pending_edits(), "count"), std::int64_t{0});
}

void count_active_pending_edits_returns_count_for_active_edits() {
    const SqliteStore store = open_store();
    expect_ok(store.enqueue_pending_edit("card", "C-1", "SaveNote", "{}"), "insert 1");
    expect_ok(store.enqueue_pending_edit("card", "C-2", "SaveNote", "{}"), "insert 2");
    check_eq(expect_ok(store.count_active_pending_edits(), "count"), std::int64_t{2});
}

void count_active_pending_edits_excludes_dormant_edits() {
    const SqliteStore store = open_store();
    expect_ok(store.enqueue_pending_edit("card", "C-1", "SaveNote", "{}"), "insert active");
    expect_ok(store.enqueue_pending_edit("card", "C-2", "SaveNote", "{}"), "insert dormant");
    set_dormant(store, "C-2");
    const auto count = expect_ok(store.count_active_pending_edits(), "count");
    check(count == 1, "dormant edit should be excluded");
}

void has_pending_edits_for_entity_returns_false_on_empty_table() {
    const SqliteStore store = open_store();
    check_eq(expect_ok(store.has_pending_edits_for_entity("card", "C-1"), "query"), false);
}

void has_pending_edits_for_entity_returns_true_for_matching_entity() {
    const SqliteStore store = open_store();
    expect_ok(store.enqueue_pending_edit("card", "C-1", "SaveNote", "{}"), "insert");
    check(expect_ok(store.has_pending_edits_for_entity("card", "C-1"), "query"),
          "should find the active edit");
}

void has_pending_edits_for_entity_returns_false_for_dormant_edit() {
    const SqliteStore store = open_store();
    expect_ok(store.enqueue_pending_edit("card", "C-1", "SaveNote", "{}"), "insert");
    set_dormant(store, "C-1");
    check(!expect_ok(store.has_pending_edits_for_entity("card", "C-1"), "query"),
          "dormant edit should not block sync");
}

void has_pending_edits_for_entity_returns_false_for_non_matching_entity_id() {
    const SqliteStore store = open_store();
    expect_ok(store.enqueue_pending_edit("card", "C-1", "SaveNote", "{}"), "insert");
    check(!expect_ok(store.has_pending_edits_for_entity("card", "C-OTHER"), "query"),
          "different entity_id should not match");
}

}  // namespace harbrook::db::sqlite::tests
