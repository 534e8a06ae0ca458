// The mapping of project items onto recipients' columns: each column's
// accepted forms and normal form, an item skipped whole when one value does
// not fit, fields the project lacks reported once, renamed fields, and the
// Products list syntax.
#include <gtest/gtest.h>

#include "service/sync/project/mapping.hpp"

namespace harbrook::sync::project {
namespace {

// The initialisers are field name, kind, text, number and option colour. A text value leaves the
// number 0 and the colour empty.
FieldValue text(std::string field, std::string value) {
    return FieldValue{std::move(field), ValueKind::text, std::move(value), 0, ""};
}

// The counterpart of text(): here the text stays empty and only the number carries the value.
FieldValue number(std::string field, double value) {
    return FieldValue{std::move(field), ValueKind::number, "", value, ""};
}

// The item id is derived from the title, so "Ada" becomes PVTI_Ada, and items in one test need
// different titles to have different ids. `title` is used twice and therefore copied; only the
// values are moved.
ProjectItem item(std::string title, std::vector<FieldValue> values) {
    return ProjectItem{"PVTI_" + title, "2026-03-01T10:00:00Z", "DraftIssue", title,
                       std::move(values)};
}

Project project_with(std::vector<std::string> names) {
    Project project;
    // Braced initialisers run left to right, so the id is built from the name before the next one
    // moves it away.
    for (auto& name : names)
        project.fields.push_back(ProjectField{"F_" + name, std::move(name), "TEXT", {}});
    return project;
}

// The seven names the mapping looks for when nothing is renamed. Dropping one would make it show
// up in missing_fields.
const Project kFull = project_with({"Purpose", "Vision Rx OD", "Vision Rx OS", "Discord",
                                    "Discord ID", "Shopify customer", "Products"});

// Each value arrives in a form that differs from the stored one where the column allows it: "
// -1.25 " loses its spaces, the number -0.5 becomes text, and the customer gid shrinks to 7001.
// The Discord ID is given as text; a double holds every integer exactly only up to 2^53, about
// 9.0e15, and this one is larger.
TEST(ProjectMapping, AnItemWithEveryColumnMapsWhole) {
    const ProjectItem ada =
        item("Ada", {FieldValue{"Purpose", ValueKind::single_select, "Research", 0, "BLUE"},
                     text("Vision Rx OD", " -1.25 "), number("Vision Rx OS", -0.5),
                     text("Discord", "ada#1"), text("Discord ID", "80351110224678912"),
                     text("Shopify customer", "gid://shopify/Customer/7001"),
                     text("Products", "Lens A <https://shop.example/products/a>; Strap")});
    // A span over the single object, so no vector is needed.
    const Mapping mapping = map_recipients(kFull, std::span(&ada, 1));
    ASSERT_EQ(mapping.recipients.size(), 1u);
    EXPECT_TRUE(mapping.missing_fields.empty());
    MappedRecipient expected;
    expected.name = "Ada";
    expected.github_item_id = "PVTI_Ada";
    expected.updated_at = "2026-03-01T10:00:00Z";
    expected.purpose = "Research";
    expected.purpose_color = "BLUE";
    expected.vision_rx_od = "-1.25";
    expected.vision_rx_os = "-0.5";
    expected.discord_username = "ada#1";
    expected.discord_user_id = "80351110224678912";
    expected.shopify_customer_id = "7001";
    expected.product_names = {"Lens A", "Strap"};
    // Strap has no link and gets an empty string, which keeps names and links the same length and
    // matched by index.
    expected.product_shopify_urls = {"https://shop.example/products/a", ""};
    // Compares the whole struct, so a member not set above must still have its default value.
    EXPECT_EQ(mapping.recipients[0], expected);
}

// One customer value and what becomes of its item. `customer` is read only for kept items, where
// an absent value means the column stays empty.
struct IdCase {
    const char* name;
    FieldValue value;
    bool kept;                            // false: the item is skipped
    std::optional<std::string> customer;  // when kept
};

class CustomerIds : public ::testing::TestWithParam<IdCase> {};

// The item carries this one value and no other, so the remaining columns being absent does not get
// it skipped; only a value that does not fit does.
TEST_P(CustomerIds, OneNormalFormOrTheItemIsSkipped) {
    const IdCase& c = GetParam();
    const ProjectItem one = item("Bo", {c.value});
    const Mapping mapping = map_recipients(kFull, std::span(&one, 1));
    if (c.kept) {
        ASSERT_EQ(mapping.recipients.size(), 1u);
        EXPECT_EQ(mapping.recipients[0].shopify_customer_id, c.customer);
        return;
    }
    EXPECT_TRUE(mapping.recipients.empty()) << "a half-mapped item was kept";
    ASSERT_EQ(mapping.skipped.size(), 1u);
    EXPECT_EQ(mapping.skipped[0].title, "Bo");
    // The reason has to name the column, so that whoever reads it can find the value to correct.
    EXPECT_NE(mapping.skipped[0].reason.find("Shopify customer"), std::string::npos);
}

// Three spellings of 7001 end as the same text, the number without a decimal part. A blank value
// keeps the item with no customer, while letters, another kind of gid, 70.5 and -3 skip it. The
// lambda names the cases; googletest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(
    ProjectMapping, CustomerIds,
    ::testing::Values(
        IdCase{"Numeric", text("Shopify customer", "7001"), true, "7001"},
        IdCase{"Gid", text("Shopify customer", "gid://shopify/Customer/7001"), true, "7001"},
        IdCase{"NumberField", number("Shopify customer", 7001), true, "7001"},
        IdCase{"BlankIsNoValue", text("Shopify customer", "  "), true, std::nullopt},
        IdCase{"Letters", text("Shopify customer", "abc"), false, std::nullopt},
        IdCase{"OtherGid", text("Shopify customer", "gid://shopify/Order/7"), false, std::nullopt},
        IdCase{"Fraction", number("Shopify customer", 70.5), false, std::nullopt},
        IdCase{"Negative", number("Shopify customer", -3), false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A rename is key=field name, with spaces around the equals sign allowed. An unknown key, a
// missing equals sign and an empty name are refused, and the refused ones leave purpose=Why in
// force, as Di's purpose shows below.
TEST(ProjectMapping, MissingFieldsAreReportedOnceAndRenamesApply) {
    FieldNames names;
    ASSERT_TRUE(names.rename("purpose=Why"));
    ASSERT_TRUE(names.rename("discord_id = Discord snowflake"));
    EXPECT_FALSE(names.rename("colour=Why"));
    EXPECT_FALSE(names.rename("purpose"));
    EXPECT_FALSE(names.rename("purpose="));

    // Only the two renamed fields exist, so the other five of the seven are missing. Di's value
    // under the old name Purpose is passed over, Ed's bad id skips him whole, and Fa, with no
    // values at all, is kept.
    const Project project = project_with({"Why", "Discord snowflake"});
    const std::vector<ProjectItem> items{
        item("Di", {FieldValue{"Why", ValueKind::single_select, "Demo", 0, "RED"},
                    text("Discord snowflake", "42"), text("Purpose", "ignored")}),
        item("Ed", {text("Discord snowflake", "not-an-id")}), item("Fa", {})};
    const Mapping mapping = map_recipients(project, items, names);
    // Five entries for three items: a missing field is listed once, not per item, and in column
    // order.
    EXPECT_EQ(mapping.missing_fields,
              (std::vector<std::string>{"Vision Rx OD", "Vision Rx OS", "Discord",
                                        "Shopify customer", "Products"}));
    ASSERT_EQ(mapping.recipients.size(), 2u);
    EXPECT_EQ(mapping.recipients[0].purpose, "Demo");
    EXPECT_EQ(mapping.recipients[0].purpose_color, "RED");
    EXPECT_EQ(mapping.recipients[0].discord_user_id, "42");
    EXPECT_EQ(mapping.recipients[1].name, "Fa");
    ASSERT_EQ(mapping.skipped.size(), 1u);
    EXPECT_EQ(mapping.skipped[0].title, "Ed");
}

// An absent `products` means the text is refused, which differs from an empty Products: that is
// accepted with nothing in it.
struct ProductsCase {
    const char* name;
    const char* text;
    std::optional<Products> products;  // absent: refused
};

class ProductLists : public ::testing::TestWithParam<ProductsCase> {};

TEST_P(ProductLists, ParallelNamesAndUrls) {
    const auto parsed = parse_products(GetParam().text);
    // Fatal, so that below both sides are known to hold a value before either is dereferenced.
    ASSERT_EQ(parsed.has_value(), GetParam().products.has_value())
        << (parsed ? "accepted" : parsed.error());
    if (parsed) {
        EXPECT_EQ(*parsed, *GetParam().products);
    }
}

// Semicolons and line breaks separate entries, commas do not: "Lens, blue; Strap" is two products.
// Blank entries vanish, so " ; " gives none and a trailing line break adds none. A link must be
// https, closed by its bracket and preceded by a name, or the whole list is refused.
INSTANTIATE_TEST_SUITE_P(
    ProjectMapping, ProductLists,
    ::testing::Values(
        ProductsCase{"Empty", " ; ", Products{}},
        ProductsCase{"NamesOnly", "Lens, blue; Strap", Products{{"Lens, blue", "Strap"}, {"", ""}}},
        ProductsCase{"LinesAndUrls", "A <https://s.example/a>\nB <https://s.example/b>\n",
                     Products{{"A", "B"}, {"https://s.example/a", "https://s.example/b"}}},
        ProductsCase{"UnclosedUrl", "A <https://s.example/a", std::nullopt},
        ProductsCase{"NotHttps", "A <http://s.example/a>", std::nullopt},
        ProductsCase{"UrlWithoutName", "<https://s.example/a>", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace harbrook::sync::project
