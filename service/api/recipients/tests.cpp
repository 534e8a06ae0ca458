#include "service/api/recipients/tests.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "service/api/recipients/snapshot.hpp"
#include "service/db/repository/repository.hpp"

namespace harbrook::api::recipients::tests {
namespace {

using db::repository::Item;
using db::repository::ManualOverride;
using db::repository::Package;
using db::repository::Recipient;

using Names = std::vector<std::string>;

struct PackageSpec {
    const char* id;
    std::optional<std::string> status;
};

struct ItemSpec {
    const char* id;
    const char* package_id;
    const char* display_name;
    std::optional<std::string> image_url = std::nullopt;
};

// Recipient "r1" named "TestUser" with the given packages (all of "r1") and
// active manual items, each written with expected version 0.
Repository fixture(std::vector<PackageSpec> packages, std::vector<ItemSpec> items) {
    Repository repo;
    Recipient recipient;
    recipient.id = "r1";
    recipient.name = "TestUser";
    selfcheck::expect_ok(repo.upsert_recipient(std::move(recipient), 0), "upsert recipient");
    for (auto& fixture : packages) {
        selfcheck::expect_ok(
            repo.upsert_package(Package{fixture.id, "r1", fixture.status, {}, {}, 0}, 0),
            "upsert package");
    }
    for (auto& fixture : items) {
        selfcheck::expect_ok(
            repo.upsert_item(Item{fixture.id, fixture.package_id, fixture.display_name,
                                  ManualOverride{}, fixture.image_url, true, 0},
                             0),
            "upsert item");
    }
    return repo;
}

RecipientSnapshot snapshot_of_r1(const Repository& repo) {
    return selfcheck::expect_ok(get_recipient_snapshot(repo, "r1"), "snapshot");
}

}  // namespace

void snapshot_returns_all_item_names() {
    const Repository repo =
        fixture({{"p1", std::nullopt}, {"p2", std::nullopt}},
                {{"i1", "p1", "Widget A"}, {"i2", "p1", "Widget B"}, {"i3", "p2", "Gadget C"}});
    const auto snapshot = snapshot_of_r1(repo);
    selfcheck::check_eq(snapshot.all_item_names.size(), std::size_t{3});
    for (const char* name : {"Widget A", "Widget B", "Gadget C"}) {
        selfcheck::check(std::find(snapshot.all_item_names.begin(), snapshot.all_item_names.end(),
                                   name) != snapshot.all_item_names.end(),
                         "all_item_names holds every item name");
    }
}

void snapshot_no_packages_returns_none_for_summary_fields() {
    const Repository repo = fixture({}, {});
    const auto snapshot = snapshot_of_r1(repo);
    selfcheck::check(snapshot.all_item_names.empty(), "all_item_names is empty");
    selfcheck::check(!snapshot.last_shipment_date.has_value(), "last_shipment_date is absent");
    selfcheck::check(snapshot.last_received_items.empty(), "last_received_items is empty");
    selfcheck::check(!snapshot.last_status_update.has_value(), "last_status_update is absent");
}

void snapshot_last_shipment_date_from_package_with_status() {
    const Repository repo =
        fixture({{"p1", "Shipped"}, {"p2", std::nullopt}}, {{"i1", "p1", "Widget A"}});
    const auto snapshot = snapshot_of_r1(repo);
    selfcheck::check(snapshot.last_shipment_date.has_value(), "last_shipment_date is present");
}

void snapshot_last_received_items_from_primary_package() {
    const Repository repo = fixture({{"p1", "Delivered"}, {"p2", std::nullopt}},
                                    {{"i1", "p1", "Primary Item"}, {"i2", "p2", "Other Item"}});
    const auto snapshot = snapshot_of_r1(repo);
    selfcheck::check_eq(snapshot.last_received_items, Names{"Primary Item"});
}

void snapshot_multiple_packages_picks_first_with_status() {
    const Repository repo = fixture({{"p1", std::nullopt}, {"p2", "In Transit"}},
                                    {{"i1", "p1", "No Status Item"}, {"i2", "p2", "Status Item"}});
    const auto snapshot = snapshot_of_r1(repo);
    selfcheck::check_eq(snapshot.last_received_items, Names{"Status Item"});
}

void item_names_appear_in_product_names() {
    const Repository repo = fixture(
        {{"p1", std::nullopt}}, {{"img-item", "p1", "Widget", "https://cdn.example.com/w.png"}});
    const auto snapshot = snapshot_of_r1(repo);
    selfcheck::check_eq(snapshot.product_names, Names{"Widget"});
}

}  // namespace harbrook::api::recipients::tests
