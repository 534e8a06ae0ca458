// Versioned upserts, reads and bundles of the record repository.
#include "service/db/repository/repository.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/db/repository/api_error.hpp"

namespace harbrook::db::repository {
namespace {

constexpr std::int64_t kMaxVersion = std::numeric_limits<std::int64_t>::max();

// The three record kinds behind one shape, so every versioning rule is
// checked against each upsert. `tag` is a field that differs between writes.
struct RecipientKind {
    static Recipient make(std::string id, std::string tag) {
        Recipient r;
        r.id = std::move(id);
        r.name = std::move(tag);
        return r;
    }
    static auto upsert(Repository& repo, Recipient r, std::int64_t expected) {
        return repo.upsert_recipient(std::move(r), expected);
    }
    static std::optional<Recipient> get(const Repository& repo, const std::string& id) {
        auto bundle = repo.load_recipient_bundle(id);
        if (!bundle)
            return std::nullopt;
        return bundle->recipient;
    }
    static std::string tag(const Recipient& r) { return r.name.value_or(""); }
};

struct PackageKind {
    static Package make(std::string id, std::string tag) {
        return Package{std::move(id), "r1", std::move(tag), std::nullopt, {}, 0};
    }
    static auto upsert(Repository& repo, Package p, std::int64_t expected) {
        return repo.upsert_package(std::move(p), expected);
    }
    static std::optional<Package> get(const Repository& repo, const std::string& id) {
        return repo.get_package(id);
    }
    static std::string tag(const Package& p) { return p.status.value_or(""); }
};

struct ItemKind {
    static Item make(std::string id, std::string tag) {
        return Item{std::move(id), "p1", std::move(tag), ManualOverride{}, std::nullopt, true, 0};
    }
    static auto upsert(Repository& repo, Item i, std::int64_t expected) {
        return repo.upsert_item(std::move(i), expected);
    }
    static std::optional<Item> get(const Repository& repo, const std::string& id) {
        return repo.get_item(id);
    }
    static std::string tag(const Item& i) { return i.display_name; }
};

template <class Kind>
class VersioningTest : public ::testing::Test {};
using Kinds = ::testing::Types<RecipientKind, PackageKind, ItemKind>;
TYPED_TEST_SUITE(VersioningTest, Kinds);

TYPED_TEST(VersioningTest, NewIdIsStoredAtVersionOneWhateverTheExpectedVersion) {
    for (const std::int64_t expected :
         {std::int64_t{0}, std::int64_t{1}, std::int64_t{42}, std::int64_t{-5}, kMaxVersion}) {
        Repository repo;
        auto record = TypeParam::make("x", "first");
        record.version = 99;  // never read: the repository counts versions
        const auto written = TypeParam::upsert(repo, std::move(record), expected);
        ASSERT_TRUE(written.has_value()) << "expected version " << expected;
        EXPECT_EQ(*written, 1);
        EXPECT_EQ(TypeParam::get(repo, "x")->version, 1);
    }
}

TYPED_TEST(VersioningTest, AcceptsMatchingVersionAndRefusesStaleOneLeavingRecordAlone) {
    Repository repo;
    ASSERT_EQ(TypeParam::upsert(repo, TypeParam::make("x", "first"), 0), 1);
    ASSERT_EQ(TypeParam::upsert(repo, TypeParam::make("x", "second"), 1), 2);

    const auto refused = TypeParam::upsert(repo, TypeParam::make("x", "third"), 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (VersionConflict{1, 2}));

    const auto stored = TypeParam::get(repo, "x");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->version, 2);
    EXPECT_EQ(TypeParam::tag(*stored), "second");

    // A version ahead of the stored one is as stale as one behind it.
    EXPECT_EQ(TypeParam::upsert(repo, TypeParam::make("x", "ahead"), 3).error(),
              (VersionConflict{3, 2}));
    EXPECT_EQ(TypeParam::upsert(repo, TypeParam::make("x", "fourth"), 2), 3);
}

TEST(NextVersion, AdvancesByOneOnlyFromTheExpectedVersionAndNeverWraps) {
    EXPECT_EQ(next_version(1, 1), 2);
    EXPECT_EQ(next_version(kMaxVersion - 1, kMaxVersion - 1), kMaxVersion);
    EXPECT_EQ(next_version(2, 1).error(), (VersionConflict{1, 2}));
    EXPECT_EQ(next_version(kMaxVersion, kMaxVersion).error(),
              (VersionConflict{kMaxVersion, kMaxVersion}));
}

TEST(Repository, DeactivateItemClearsActiveFlagAndKeepsVersion) {
    Repository repo;
    ASSERT_EQ(ItemKind::upsert(repo, ItemKind::make("i1", "Widget"), 0), 1);
    ASSERT_EQ(ItemKind::upsert(repo, ItemKind::make("i1", "Widget 2"), 1), 2);

    EXPECT_TRUE(repo.deactivate_item("i1"));
    const auto item = repo.get_item("i1");
    ASSERT_TRUE(item.has_value());
    EXPECT_FALSE(item->is_active);
    EXPECT_EQ(item->version, 2);
    EXPECT_EQ(repo.list_items().size(), 1u);  // removed items stay listed

    EXPECT_FALSE(repo.deactivate_item("missing"));
}

// Recipient "r1" with packages "p1" and "p2"; recipient "r2" with "p3"; a
// package "p4" naming a recipient that is not stored.
class BundleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* id : {"r1", "r2", "r-empty"}) {
            ASSERT_TRUE(repo.upsert_recipient(RecipientKind::make(id, id), 0));
        }
        for (auto [id, owner] : {std::pair{"p1", "r1"}, {"p2", "r1"}, {"p3", "r2"}, {"p4", "r9"}}) {
            ASSERT_TRUE(
                repo.upsert_package(Package{id, owner, std::nullopt, std::nullopt, {}, 0}, 0));
        }
        add_item("a", "p1");
        add_item("b", "p2");
        add_item("removed", "p1");
        add_item("other-recipient", "p3");
        add_item("orphan", "p-missing");
        ASSERT_TRUE(repo.deactivate_item("removed"));
    }
    void add_item(const char* id, const char* package_id) {
        ASSERT_TRUE(
            repo.upsert_item(Item{id, package_id, id, ManualOverride{}, std::nullopt, true, 0}, 0));
    }
    Repository repo;
};

TEST_F(BundleTest, HoldsTheRecipientsPackagesAndTheirActiveItemsOnly) {
    const auto bundle = repo.load_recipient_bundle("r1");
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(bundle->recipient.id, "r1");
    EXPECT_EQ(bundle->recipient.version, 1);

    std::vector<std::string> packages;
    for (const auto& p : bundle->packages)
        packages.push_back(p.id);
    std::vector<std::string> items;
    for (const auto& i : bundle->items)
        items.push_back(i.id);
    std::sort(packages.begin(), packages.end());
    std::sort(items.begin(), items.end());
    EXPECT_EQ(packages, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(items, (std::vector<std::string>{"a", "b"}));
}

TEST_F(BundleTest, RecipientWithoutPackagesHasEmptyLists) {
    const auto bundle = repo.load_recipient_bundle("r-empty");
    ASSERT_TRUE(bundle.has_value());
    EXPECT_TRUE(bundle->packages.empty());
    EXPECT_TRUE(bundle->items.empty());
}

TEST_F(BundleTest, UnknownRecipientHasNoBundleEvenWhenPackagesNameIt) {
    EXPECT_FALSE(repo.load_recipient_bundle("r9").has_value());
    EXPECT_FALSE(repo.load_recipient_bundle("").has_value());
    EXPECT_FALSE(repo.load_recipient_bundle("R1").has_value());
}

TEST(Diagnostics, TextsOfModesConflictsAndErrors) {
    struct Case {
        const char* name;
        std::string actual;
        const char* expected;
    };
    const Case cases[] = {
        {"manual", diagnostic(OwnershipMode{ManualOverride{}}), "ManualOverride"},
        {"linked", diagnostic(OwnershipMode{ShopifyLinked{"gid://shopify/Product/1"}}),
         R"(ShopifyLinked { shopify_product_id: "gid://shopify/Product/1" })"},
        {"linked id with quote", diagnostic(OwnershipMode{ShopifyLinked{"a\"b"}}),
         R"(ShopifyLinked { shopify_product_id: "a\"b" })"},
        {"conflict", diagnostic(VersionConflict{1, 2}),
         "VersionConflict { expected: 1, actual: 2 }"},
        {"not found", diagnostic(ApiError::item_not_found("x")), R"(NotFound("item x not found"))"},
        {"conflict error", diagnostic(ApiError::package_conflict("p", 3, 4)),
         R"(Conflict("package p version conflict: expected 3 got 4"))"},
        {"unavailable", diagnostic(ApiError::unavailable("down")), R"(Unavailable("down"))"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(OwnershipModeEquality, SameVariantAndSameProductId) {
    const OwnershipMode manual = ManualOverride{};
    const OwnershipMode linked = ShopifyLinked{"gid://shopify/Product/1"};
    EXPECT_EQ(manual, OwnershipMode{ManualOverride{}});
    EXPECT_EQ(linked, OwnershipMode{ShopifyLinked{"gid://shopify/Product/1"}});
    EXPECT_NE(linked, OwnershipMode{ShopifyLinked{"gid://shopify/Product/2"}});
    EXPECT_NE(manual, OwnershipMode{ShopifyLinked{""}});
}

TEST(ApiErrorMessages, TemplatesTakeIdsAsGivenAndVersionsInDecimal) {
    struct Case {
        ApiError actual;
        ApiErrorKind kind;
        const char* message;
    };
    const Case cases[] = {
        {ApiError::recipient_not_found("r 1"), ApiErrorKind::NotFound, "recipient r 1 not found"},
        {ApiError::package_not_found(""), ApiErrorKind::NotFound, "package  not found"},
        {ApiError::item_not_found("{}"), ApiErrorKind::NotFound, "item {} not found"},
        {ApiError::item_conflict("i1", 1, 2), ApiErrorKind::Conflict,
         "item i1 version conflict: expected 1 got 2"},
        {ApiError::package_conflict("p1", -1, kMaxVersion), ApiErrorKind::Conflict,
         "package p1 version conflict: expected -1 got 9223372036854775807"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual.kind, c.kind) << c.message;
        EXPECT_EQ(c.actual.message, c.message);
    }
}

}  // namespace
}  // namespace harbrook::db::repository
