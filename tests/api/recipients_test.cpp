// The recipient snapshot over a repository built per test.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "service/api/recipients/snapshot.hpp"

namespace harbrook::api::recipients {
namespace {

using db::repository::ApiErrorKind;
using db::repository::Item;
using db::repository::ManualOverride;
using db::repository::Package;
using db::repository::Recipient;
using Names = std::vector<std::string>;

Recipient recipient_named(std::string id, std::optional<std::string> name = std::nullopt,
                          Names flags = {}) {
    Recipient r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.flags = std::move(flags);
    return r;
}

Names sorted(Names names) {
    std::sort(names.begin(), names.end());
    return names;
}

class SnapshotTest : public ::testing::Test {
  protected:
    void recipient(Recipient r) { ASSERT_TRUE(repo.upsert_recipient(std::move(r), 0)); }
    void package(const char* id, const char* owner, std::optional<std::string> status,
                 std::optional<std::string> note = std::nullopt) {
        ASSERT_TRUE(repo.upsert_package(Package{id, owner, status, note, {}, 0}, 0));
    }
    void item(const char* id, const char* package_id, const char* name, bool active = true) {
        ASSERT_TRUE(repo.upsert_item(
            Item{id, package_id, name, ManualOverride{}, std::nullopt, active, 0}, 0));
    }
    RecipientSnapshot snapshot(const char* id = "r1") {
        auto result = get_recipient_snapshot(repo, id);
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
        return result.value_or(RecipientSnapshot{});
    }
    Repository repo;
};

TEST_F(SnapshotTest, UnknownRecipientIsNotFound) {
    package("p1", "ghost", "Delivered");
    const auto result = get_recipient_snapshot(repo, "ghost");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ApiErrorKind::NotFound);
    EXPECT_EQ(result.error().message, "recipient ghost not found");
}

// p1 has a status and is primary; p2 has none but carries the only note;
// inactive items and items of another recipient's package stay out.
TEST_F(SnapshotTest, GathersPrimaryPackageCountsAndNote) {
    Recipient r;
    r.id = "r1";
    r.name = "Ada";
    r.attribute_a = "a";
    r.attribute_b = "b";
    r.attribute_c = "c";
    r.attribute_d = "d";
    r.flags = {"vip"};
    r.marker = {true, "m"};
    recipient(r);
    recipient(recipient_named("r2"));
    package("p1", "r1", "In Transit");
    package("p2", "r1", std::nullopt, "Fragile");
    package("p3", "r2", "Delivered", "Not yours");
    item("i1", "p1", "Headset");
    item("i2", "p1", "Removed", false);
    item("i3", "p2", "Controller");
    item("i4", "p2", "Controller");
    item("i5", "p3", "Elsewhere");

    const auto s = snapshot();
    EXPECT_EQ(s.recipient_id, "r1");
    EXPECT_EQ(s.display_name, "Ada");
    EXPECT_EQ(s.name, "Ada");
    EXPECT_EQ(s.attribute_b, "b");
    EXPECT_EQ(s.attribute_c, "c");
    EXPECT_EQ(s.attribute_d, "d");
    EXPECT_EQ(s.reserved_a, std::nullopt);
    EXPECT_EQ(s.reserved_b, std::nullopt);
    EXPECT_EQ(s.shipment_status, "In Transit");
    EXPECT_EQ(s.last_status_update, "In Transit");
    EXPECT_EQ(s.last_shipment_date, "p1");
    EXPECT_EQ(s.last_received_items, Names{"Headset"});
    EXPECT_EQ(s.notes, (std::vector<SnapshotNote>{{"", "Fragile", std::nullopt}}));
    EXPECT_EQ(sorted(s.all_item_names), (Names{"Controller", "Controller", "Headset"}));
    EXPECT_EQ(s.product_names, s.all_item_names);
    EXPECT_EQ(s.package_count, 2u);
    EXPECT_EQ(s.item_count, 3u);
    EXPECT_TRUE(s.marker_is_set);
    EXPECT_EQ(s.marker_value, "m");
    EXPECT_EQ(s.flags, Names{"vip"});
}

TEST_F(SnapshotTest, WithoutStatusesTheFirstPackageIsPrimaryAndDatesAreAbsent) {
    recipient(recipient_named("r1"));
    package("p1", "r1", std::nullopt);
    item("i1", "p1", "Widget");
    item("i2", "p1", "Gone", false);

    const auto s = snapshot();
    EXPECT_EQ(s.display_name, "r1");  // no name: the id stands in
    EXPECT_EQ(s.shipment_status, std::nullopt);
    EXPECT_EQ(s.last_status_update, std::nullopt);
    EXPECT_EQ(s.last_shipment_date, std::nullopt);
    EXPECT_EQ(s.last_received_items, Names{"Widget"});
    EXPECT_EQ(s.package_count, 1u);
    EXPECT_EQ(s.item_count, 1u);
    EXPECT_TRUE(s.notes.empty());
}

TEST_F(SnapshotTest, EmptyNameIsStillTheDisplayName) {
    recipient(recipient_named("r1", ""));
    EXPECT_EQ(snapshot().display_name, "");
}

TEST_F(SnapshotTest, StaleOnlyForTheExactWord) {
    struct Case {
        Names flags;
        bool is_stale;
        bool has_flags;
    };
    const Case cases[] = {
        {{}, false, false},
        {{"stale"}, true, true},
        {{"vip", "stale"}, true, true},
        {{"Stale", "vip"}, false, true},
        {{"STALE"}, false, true},
        {{" stale"}, false, true},
    };
    for (const auto& c : cases) {
        Repository fresh;
        repo = fresh;
        recipient(recipient_named("r1", std::nullopt, c.flags));
        const auto s = snapshot();
        const std::string label = ::testing::PrintToString(c.flags);
        EXPECT_EQ(s.is_stale, c.is_stale) << label;
        EXPECT_EQ(s.has_flags, c.has_flags) << label;
    }
}

}  // namespace
}  // namespace harbrook::api::recipients
