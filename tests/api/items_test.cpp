// The item catalogue: adding, renaming, removing, notes, search, and the
// lower-casing and ids it relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/items/catalog.hpp"
#include "service/api/items/unicode_lower.hpp"
#include "service/api/items/uuid.hpp"

namespace harbrook::api::items {
namespace {

using db::repository::ApiErrorKind;
using db::repository::Package;
using db::repository::ShopifyLinked;

// A repository holding package "pkg-1" of recipient "r-1".
class CatalogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(
            repo.upsert_package(Package{"pkg-1", "r-1", std::nullopt, std::nullopt, {}, 0}, 0));
    }
    std::string add(std::string name, std::optional<std::string> shopify = std::nullopt) {
        auto id = add_item(repo, "pkg-1", std::move(name), std::nullopt, std::move(shopify));
        EXPECT_TRUE(id.has_value());
        return id.value_or("");
    }
    std::vector<std::string> names_found(std::string_view query) const {
        std::vector<std::string> names;
        for (const auto& entry : search_item_catalog(repo, query))
            names.push_back(entry.display_name);
        std::sort(names.begin(), names.end());
        return names;
    }
    Repository repo;
};

TEST_F(CatalogTest, AddStoresActiveVersionOneItemUnderFreshIds) {
    const std::string first = add("Same");
    const std::string second = add("Same");
    EXPECT_NE(first, second);
    const auto item = repo.get_item(first);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->id, first);
    EXPECT_EQ(item->package_id, "pkg-1");
    EXPECT_EQ(item->version, 1);
    EXPECT_TRUE(item->is_active);
}

TEST_F(CatalogTest, AddValidatesNothing) {
    auto id = add_item(repo, "no-such-package", "", std::nullopt, std::string{});
    ASSERT_TRUE(id.has_value());
    const auto item = repo.get_item(*id);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->package_id, "no-such-package");
    EXPECT_EQ(item->display_name, "");
    // A present, empty product id still links the item.
    EXPECT_EQ(item->ownership_mode, db::repository::OwnershipMode{ShopifyLinked{""}});
}

TEST_F(CatalogTest, RenameAndRemoveMoveVersionsAsDocumented) {
    const std::string id = add("Original");
    ASSERT_TRUE(rename_item(repo, id, "Second"));
    ASSERT_TRUE(rename_item(repo, id, "Third"));
    EXPECT_EQ(repo.get_item(id)->version, 3);

    ASSERT_TRUE(remove_item(repo, id));
    ASSERT_TRUE(remove_item(repo, id));  // removing again still succeeds
    EXPECT_EQ(repo.get_item(id)->version, 3);

    // A removed item can still be renamed and stays removed.
    ASSERT_TRUE(rename_item(repo, id, "Fourth"));
    const auto item = repo.get_item(id);
    EXPECT_EQ(item->display_name, "Fourth");
    EXPECT_FALSE(item->is_active);
    EXPECT_EQ(item->version, 4);
}

TEST_F(CatalogTest, SaveNoteReplacesEarlierNoteAndKeepsEmptyNotePresent) {
    ASSERT_TRUE(save_package_note(repo, "pkg-1", "first"));
    ASSERT_TRUE(save_package_note(repo, "pkg-1", ""));
    const auto package = repo.get_package("pkg-1");
    ASSERT_TRUE(package.has_value());
    EXPECT_EQ(package->latest_note, std::optional<std::string>(""));
    EXPECT_EQ(package->version, 3);
    EXPECT_EQ(package->recipient_id, "r-1");
}

TEST_F(CatalogTest, OperationsOnMissingRecordsFailWithNotFoundAndChangeNothing) {
    const std::string id = add("Kept");
    struct Case {
        const char* name;
        std::expected<void, ApiError> result;
        const char* message;
    };
    const Case cases[] = {
        {"rename", rename_item(repo, "ghost", "x"), "item ghost not found"},
        {"remove", remove_item(repo, "ghost"), "item ghost not found"},
        {"note", save_package_note(repo, "ghost-pkg", "x"), "package ghost-pkg not found"},
        {"ids are taken as given", rename_item(repo, "GHOST ", "x"), "item GHOST  not found"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result.has_value()) << c.name;
        EXPECT_EQ(c.result.error().kind, ApiErrorKind::NotFound) << c.name;
        EXPECT_EQ(c.result.error().message, c.message) << c.name;
    }
    EXPECT_EQ(repo.list_items().size(), 1u);
    EXPECT_EQ(repo.get_item(id)->version, 1);
    EXPECT_FALSE(repo.get_package("ghost-pkg").has_value());
}

TEST_F(CatalogTest, SearchFindsRemovedItemsIgnoresCaseAndCopiesEntryFields) {
    const std::string linked = add("Alpha Widget", "gid://shopify/Product/7");
    const std::string removed = add("Old widget");
    add("Beta Gadget");
    ASSERT_TRUE(remove_item(repo, removed));

    const std::vector<std::string> widgets{"Alpha Widget", "Old widget"};
    EXPECT_EQ(names_found("widget"), widgets);
    EXPECT_EQ(names_found("WIDGET"), widgets);
    EXPECT_EQ(names_found("wIdGeT"), widgets);
    EXPECT_EQ(names_found("").size(), 3u);
    EXPECT_TRUE(names_found("widgets").empty());

    const auto entries = search_item_catalog(repo, "alpha");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0],
              (CatalogEntry{linked, "Alpha Widget", std::nullopt, "gid://shopify/Product/7"}));
    EXPECT_EQ(search_item_catalog(repo, "old")[0].shopify_product_id, std::nullopt);
}

TEST(SearchNonAscii, MatchesByFullLowerCaseMapping) {
    struct Case {
        const char* name;
        const char* display_name;
        const char* query;
        bool found;
    };
    const Case cases[] = {
        {"greek capitals, query with final sigma", "ΚΟΣΜΟΣ Kit", "κοσμος", true},
        {"greek capitals, query in capitals", "Ο κόσμος", "Ο ΚΌΣΜΟΣ", true},
        {"greek final sigma is not medial sigma", "ΚΟΣΜΟΣ", "κοσμοσ", false},
        {"greek lone capital sigma is medial", "ΚΟΣΜΟΣ", "Σ", true},
        {"dotted capital I keeps its dot", "İstanbul Kit", "i\u0307stanbul", true},
        {"dotted capital I in the query", "i\u0307stanbul kit", "İSTANBUL", true},
        {"dotted capital I is not plain i", "İstanbul Kit", "istanbul", false},
        {"sharp s stays sharp s", "STRAẞE Set", "straße", true},
        {"sharp s is not ss", "Straße Set", "STRASSE", false},
        {"cyrillic", "Гарнитура ПРО", "гарнитура про", true},
        {"cyrillic query in capitals", "гарнитура про", "ГАРНИТУРА", true},
        {"invalid bytes compare as themselves", "Bad\xFFName", "BAD\xFFname", true},
        {"invalid bytes are not skipped", "Bad\xFFName", "badname", false},
        // An invalid byte is a unit of its own: it matches only the same
        // stray byte, never a byte inside a character of the name.
        {"lone lead byte is not inside sigma", "\xCE\xBA\xCF\x8C\xCF\x83\xCE\xBC", "\xCF", false},
        {"lone continuation byte is not inside sigma", "\xCF\x83", "\x83", false},
        {"lead byte ending a query is not inside sigma", "\xCF\x83x", "\xCF", false},
        {"text then lead byte is not inside a character", "ab\xCF\x83", "B\xCF", false},
        {"lone byte matches the same stray byte",
         "Bad\xCF"
         "Name",
         "\xCFn", true},
        {"a later stray byte matches after one inside a character", "\xCF\x83 x\xCF", "X\xCF",
         true},
        {"stray continuation byte after a character", "\xCF\x83\x83", "\x83", true},
        {"invalid byte is not the replacement character", "a\xEF\xBF\xBD", "\xFF", false},
        {"invalid byte is not another invalid byte", "a\xFE", "\xFF", false},
    };
    for (const auto& c : cases) {
        Repository repo;
        ASSERT_TRUE(add_item(repo, "p", c.display_name, std::nullopt, std::nullopt)) << c.name;
        EXPECT_EQ(search_item_catalog(repo, c.query).size(), c.found ? 1u : 0u) << c.name;
    }
}

TEST(UnicodeLower, FullDefaultMapping) {
    struct Case {
        const char* name;
        std::string_view input;
        std::string_view expected;
    };
    const Case cases[] = {
        {"ascii", "Hello, World 42!", "hello, world 42!"},
        {"empty", "", ""},
        {"latin-1", "ÀÉÎÕÜ Ÿ", "àéîõü ÿ"},
        {"sigma at end of word", "ΟΔΟΣ", "οδος"},
        {"sigma before a space", "ΟΔΟΣ ΚΑΙ", "οδος και"},
        {"sigma inside a word", "ΟΔΟΣΟ", "οδοσο"},
        {"sigma alone", "Σ", "σ"},
        {"sigma after a non-letter", "1Σ", "1σ"},
        {"sigma before case-ignorable then letter", "ΑΣ'Α", "ασ'α"},
        {"sigma before case-ignorable then end", "ΑΣ'", "ας'"},
        {"sigma after letter and case-ignorable", "Α'Σ", "α'ς"},
        {"sigma after ascii letter", "aΣ", "aς"},
        {"two sigmas", "ΑΣΣ", "ασς"},
        {"sigma before a cased, case-ignorable modifier", "ΑΣʰ", "αςʰ"},
        {"sigma before a circled letter", "ΑΣⒶ", "ασⓐ"},
        {"dotted capital I", "İ", "i\u0307"},
        {"capital sharp s", "ẞ", "ß"},
        {"cyrillic", "ПРИВЕТ Ёж", "привет ёж"},
        {"armenian", "ԱԲԳ", "աբգ"},
        {"astral deseret", "\U00010400", "\U00010428"},
        {"stray continuation byte", "A\x80Z", "a\x80z"},
        {"truncated sequence", "Ä\xC3", "ä\xC3"},
        {"overlong slash", "\xC0\xAF", "\xC0\xAF"},
        {"surrogate", "\xED\xA0\x80X", "\xED\xA0\x80x"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},
        {"sigma before invalid byte", "ΑΣ\xFF", "ας\xFF"},
        {"sigma after invalid byte", "\xFFΣ", "\xFFσ"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unicode_lower(c.input), c.expected) << c.name;
    }
}

// The output buffer may be the text itself or hold it: the text is read
// whole before the buffer changes.
TEST(UnicodeLower, IntoTheBufferTheTextViews) {
    const std::string inputs[] = {
        "Plain ASCII Widget, long enough for whole words",
        "\xCE\x9A\xCE\x9F\xCE\xA3\xCE\x9C\xCE\x9F\xCE\xA3 Kit \xC4\xB0stanbul",
        "ASCII first, then \xC3\x84 and a stray \xFF byte",
    };
    for (const std::string& input : inputs) {
        for (std::size_t skip : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
            SCOPED_TRACE(testing::Message() << input << " from byte " << skip);
            std::string buffer = input;
            const std::string_view view = std::string_view(buffer).substr(skip);
            const std::string expected = unicode_lower(std::string(view));
            unicode_lower_into(view, buffer);
            EXPECT_EQ(buffer, expected);
        }
    }
}

TEST(UnicodeLower, AnyTwoBytesLowerWithoutFaultAndAsciiKeepsItsLength) {
    std::string out;
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const std::array<char, 3> text{static_cast<char>(a), static_cast<char>(b), 'S'};
            unicode_lower_into(std::string_view(text.data(), text.size()), out);
            if (a < 0x80 && b < 0x80) {
                ASSERT_EQ(out.size(), 3u);
                ASSERT_EQ(out[2], 's');
            }
        }
    }
}

TEST(Uuid, FormatSetsVersionAndVariantBits) {
    std::array<std::uint8_t, 16> zeros{};
    std::array<std::uint8_t, 16> ones{};
    ones.fill(0xFF);
    std::array<std::uint8_t, 16> counting{};
    for (std::size_t i = 0; i < counting.size(); ++i)
        counting[i] = static_cast<std::uint8_t>(i * 17);
    EXPECT_EQ(format_uuid_v4(zeros), "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(format_uuid_v4(counting), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(Uuid, NewIdsAreWellFormedAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const auto id = new_uuid_v4();
        ASSERT_TRUE(id.has_value());
        ASSERT_EQ(id->size(), 36u) << *id;
        for (std::size_t at = 0; at < id->size(); ++at) {
            const char c = (*id)[at];
            if (at == 8 || at == 13 || at == 18 || at == 23) {
                ASSERT_EQ(c, '-') << *id;
            } else {
                ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
            }
        }
        ASSERT_EQ((*id)[14], '4') << *id;
        ASSERT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos) << *id;
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace harbrook::api::items
