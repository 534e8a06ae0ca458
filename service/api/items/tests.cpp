#include "service/api/items/tests.hpp"

#include <optional>
#include <string>

#include "service/api/items/catalog.hpp"
#include "service/api/items/unicode_lower.hpp"
#include "service/db/repository/repository.hpp"

namespace harbrook::api::items::tests {
namespace {

using db::repository::ApiErrorKind;
using db::repository::ManualOverride;
using db::repository::OwnershipMode;
using db::repository::Package;
using db::repository::ShopifyLinked;

// A repository holding package "pkg-1" of recipient "r-1" and no recipient.
Repository fixture() {
    Repository repo;
    Package package;
    package.id = "pkg-1";
    package.recipient_id = "r-1";
    selfcheck::expect_ok(repo.upsert_package(std::move(package), 0), "upsert package");
    return repo;
}

std::string add(Repository& repo, std::string name,
                std::optional<std::string> shopify_product_id = std::nullopt) {
    return selfcheck::expect_ok(
        add_item(repo, "pkg-1", std::move(name), std::nullopt, std::move(shopify_product_id)),
        "add item");
}

}  // namespace

void add_item_creates_manual_override_item() {
    Repository repo = fixture();
    const std::string id = add(repo, "Test Item");
    const auto item = selfcheck::expect_some(repo.get_item(id), "item should exist");
    selfcheck::check_eq(item.display_name, "Test Item");
    selfcheck::check_eq(item.ownership_mode, OwnershipMode{ManualOverride{}});
    selfcheck::check(item.is_active, "item.is_active");
    selfcheck::check(!item.image_url.has_value(), "item.image_url is absent");
}

void add_item_with_shopify_creates_linked_item() {
    Repository repo = fixture();
    const std::string id = selfcheck::expect_ok(
        add_item(repo, "pkg-1", "Shopify Item", "https://cdn.example.com/item.png",
                 "gid://shopify/Product/1"),
        "add item");
    const auto item = selfcheck::expect_some(repo.get_item(id), "item should exist");
    selfcheck::check_eq(item.ownership_mode,
                        OwnershipMode{ShopifyLinked{"gid://shopify/Product/1"}});
    selfcheck::check_eq(item.image_url,
                        std::optional<std::string>("https://cdn.example.com/item.png"));
}

void remove_item_deactivates_catalog_record() {
    Repository repo = fixture();
    const std::string id = add(repo, "To Remove");
    selfcheck::expect_ok(remove_item(repo, id), "remove item");
    const auto item = selfcheck::expect_some(repo.get_item(id), "record should survive");
    selfcheck::check(!item.is_active, "!item.is_active");
}

void remove_nonexistent_item_returns_not_found() {
    Repository repo;
    const auto result = remove_item(repo, "no-such-item");
    selfcheck::check(!result && result.error().kind == ApiErrorKind::NotFound,
                     "the result is a NotFound error");
}

void rename_item_updates_display_name_for_manual_override() {
    Repository repo = fixture();
    const std::string id = add(repo, "Original");
    selfcheck::expect_ok(rename_item(repo, id, "Renamed"), "rename item");
    const auto item = selfcheck::expect_some(repo.get_item(id), "item should exist");
    selfcheck::check_eq(item.display_name, "Renamed");
}

void rename_shopify_item_preserves_ownership_mode() {
    Repository repo = fixture();
    const std::string id = add(repo, "Shopify Original", "gid://shopify/Product/99");
    selfcheck::expect_ok(rename_item(repo, id, "Shopify Renamed"), "rename item");
    const auto item = selfcheck::expect_some(repo.get_item(id), "item should exist");
    selfcheck::check_eq(item.display_name, "Shopify Renamed");
    selfcheck::check_eq(item.ownership_mode,
                        OwnershipMode{ShopifyLinked{"gid://shopify/Product/99"}});
}

void save_package_note_not_found() {
    Repository repo;
    const auto result = save_package_note(repo, "no-pkg", "note");
    selfcheck::check(!result && result.error().kind == ApiErrorKind::NotFound,
                     "the result is a NotFound error");
}

void save_package_note_updates_latest_note() {
    Repository repo = fixture();
    selfcheck::expect_ok(save_package_note(repo, "pkg-1", "Hello note"), "save note");
    const auto package = selfcheck::expect_some(repo.get_package("pkg-1"), "package should exist");
    selfcheck::check_eq(package.latest_note, std::optional<std::string>("Hello note"));
}

void search_item_catalog_case_insensitive() {
    Repository repo = fixture();
    for (const char* name : {"Alpha Widget", "Beta Gadget", "Gamma Widget Plus"})
        add(repo, name);
    const auto results = search_item_catalog(repo, "widget");
    selfcheck::check_eq(results.size(), std::size_t{2});
    for (const auto& entry : results) {
        selfcheck::check(unicode_lower(entry.display_name).find("widget") != std::string::npos,
                         "the lower-cased display name contains \"widget\"");
    }
}

}  // namespace harbrook::api::items::tests
