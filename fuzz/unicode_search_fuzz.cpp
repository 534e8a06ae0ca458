// Unicode lower-casing and the catalogue search over arbitrary bytes.
//
// Input: two bytes that pick a query (a run of whole characters of the name,
// by start and length), then the name itself. The lowered name must keep to
// the contract of unicode_lower.hpp: each well-formed character becomes its
// lower-case mapping (U+0130 gives "i" U+0307; capital sigma gives small or
// final sigma), every other byte is copied on its own, pure ASCII keeps its
// length, valid UTF-8 stays valid, and a reused buffer gives the same text;
// where the general categories settle the Final_Sigma context, capital sigma
// becomes final sigma exactly at the end of a word.
// The search must return exactly the items whose lowered name contains the
// lowered query as whole steps (a byte that starts no character is a step of
// its own and matches only itself), find the name that the query was cut
// from, keep every item for the empty query, and not care about ASCII
// capitals in the query.
#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "service/api/items/catalog.hpp"
#include "service/api/items/unicode_lower.hpp"

namespace {

using harbrook::api::items::CatalogEntry;
using harbrook::api::items::search_item_catalog;
using harbrook::api::items::unicode_lower;
using harbrook::api::items::unicode_lower_into;
using harbrook::db::repository::Item;
using harbrook::db::repository::ManualOverride;
using harbrook::db::repository::Repository;
using harbrook::db::repository::ShopifyLinked;
using harbrook::fuzz::require;
using harbrook::fuzz::Utf8Step;

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr std::string_view kSmallSigma = "\xCF\x83";
constexpr std::string_view kFinalSigma = "\xCF\x82";

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Final sigma written as small sigma, so texts compare without the context.
std::string fold_final_sigma(std::string text) {
    for (std::size_t at = text.find(kFinalSigma); at != std::string::npos;
         at = text.find(kFinalSigma, at + kSmallSigma.size())) {
        text.replace(at, kFinalSigma.size(), kSmallSigma);
    }
    return text;
}

// The lower-case mapping character by character, capital sigma as small
// sigma; `offsets` receives where each step's text starts in the result.
std::string reference_lower(std::string_view text, const std::vector<Utf8Step>& steps,
                            std::vector<std::size_t>& offsets) {
    std::string out;
    offsets.clear();
    for (const Utf8Step& step : steps) {
        offsets.push_back(out.size());
        if (!step.valid) {
            out += text[step.offset];
        } else if (step.code_point == 0x0130) {
            out += "i\xCC\x87";
        } else if (step.code_point == kCapitalSigma) {
            out += kSmallSigma;
        } else {
            append_utf8(out, static_cast<char32_t>(
                                 utf8proc_tolower(static_cast<utf8proc_int32_t>(step.code_point))));
        }
    }
    return out;
}

// What a step is to the Final_Sigma context, where that is plain from the
// general category alone; `unknown` for the rest (Lo, Nl, So, most
// punctuation), where the Other_Lowercase/Other_Uppercase and Word_Break
// lists decide.
enum class SigmaKind { cased, ignorable, neither, unknown };

SigmaKind sigma_kind(const Utf8Step& step) {
    if (!step.valid)
        return SigmaKind::neither;  // a stray byte ends the context
    const char32_t c = step.code_point;
    if (c < 0x80) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            return SigmaKind::cased;
        if (c == '\'' || c == '.' || c == ':' || c == '^' || c == '`')
            return SigmaKind::ignorable;
        return SigmaKind::neither;
    }
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
            return SigmaKind::cased;
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_SK:
            return SigmaKind::ignorable;  // case-ignorable wins over cased
        case UTF8PROC_CATEGORY_ZS:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_CC:
            return SigmaKind::neither;
        default:
            return SigmaKind::unknown;
    }
}

// Whether the first step that is not case-ignorable, walking from `from` by
// `direction`, is cased; nullopt when some step on the way is unknown.
std::optional<bool> cased_beside(const std::vector<Utf8Step>& steps, std::size_t from,
                                 int direction) {
    for (auto i = static_cast<std::ptrdiff_t>(from) + direction;
         i >= 0 && i < static_cast<std::ptrdiff_t>(steps.size()); i += direction) {
        switch (sigma_kind(steps[static_cast<std::size_t>(i)])) {
            case SigmaKind::cased:
                return true;
            case SigmaKind::neither:
                return false;
            case SigmaKind::unknown:
                return std::nullopt;
            case SigmaKind::ignorable:
                break;
        }
    }
    return false;
}

// Whether `needle` occurs in `text` beginning and ending where a step of
// `text` begins (or at its end).
bool contains_whole_steps(std::string_view text, std::string_view needle) {
    std::vector<bool> boundary(text.size() + 1, false);
    for (const Utf8Step& step : harbrook::fuzz::utf8_steps(text))
        boundary[step.offset] = true;
    boundary[text.size()] = true;
    for (std::size_t at = 0; at + needle.size() <= text.size(); ++at) {
        if (boundary[at] && boundary[at + needle.size()] &&
            text.substr(at, needle.size()) == needle) {
            return true;
        }
    }
    return false;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::vector<std::string> ids(const std::vector<CatalogEntry>& entries) {
    std::vector<std::string> out;
    for (const CatalogEntry& entry : entries)
        out.push_back(entry.id);
    return out;
}

void store(Repository& repository, std::string id, std::string name, bool active) {
    Item item{id, "pkg-1", std::move(name), ManualOverride{}, std::nullopt, active, 0};
    if (id == "linked")
        item.ownership_mode = ShopifyLinked{"gid://shopify/Product/1"};
    require(repository.upsert_item(std::move(item), 0).has_value(), "a new item is stored");
}

// Lowering `name` keeps to the contract; gives the lowered text.
std::string check_lowering(std::string_view name, const std::vector<Utf8Step>& steps) {
    const std::string lowered = unicode_lower(name);

    // One buffer reused across inputs, as the search reuses it across names.
    static std::string reused = "left over from an earlier text";
    unicode_lower_into(name, reused);
    require(reused == lowered, "lowering into a used buffer replaces its contents");
    // The buffer may hold the text itself: lower the second half of a copy
    // of the name in place.
    std::string in_place(name);
    const std::string_view half = std::string_view(in_place).substr(in_place.size() / 2);
    const std::string half_lowered = unicode_lower(std::string(half));
    unicode_lower_into(half, in_place);
    require(in_place == half_lowered, "lowering a text inside the buffer reads it whole first");

    if (harbrook::fuzz::is_ascii(name)) {
        require(lowered.size() == name.size(), "pure ASCII keeps its length");
        require(lowered == ascii_lower(name), "pure ASCII lowers A-Z and keeps every other byte");
    }
    if (harbrook::fuzz::is_valid_utf8(name))
        require(harbrook::fuzz::is_valid_utf8(lowered), "valid UTF-8 stays valid");
    std::vector<std::size_t> offsets;
    require(fold_final_sigma(lowered) == fold_final_sigma(reference_lower(name, steps, offsets)),
            "each character lowers by its own mapping; other bytes are copied on their own");

    // Capital sigma is final sigma after a cased letter and not before one
    // (case-ignorable characters skipped), wherever the context is plain.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (!steps[i].valid || steps[i].code_point != kCapitalSigma)
            continue;
        const auto before = cased_beside(steps, i, -1);
        const auto after = cased_beside(steps, i, +1);
        if (!before || !after)
            continue;
        const std::string_view sigma = (*before && !*after) ? kFinalSigma : kSmallSigma;
        require(std::string_view(lowered).substr(offsets[i], 2) == sigma,
                "capital sigma lowers to final sigma exactly at the end of a word");
    }
    return lowered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::uint8_t start_byte = data[0];
    const std::uint8_t length_byte = data[1];
    const std::string_view name = harbrook::fuzz::as_text(data + 2, size - 2);
    const auto steps = harbrook::fuzz::utf8_steps(name);
    const std::string lowered = check_lowering(name, steps);

    // The query: whole steps of the name, so every character in it reads as
    // it does in the name.
    const std::size_t first = start_byte % (steps.size() + 1);
    const std::size_t count = length_byte % (steps.size() - first + 1);
    const std::size_t begin = first < steps.size() ? steps[first].offset : name.size();
    const std::size_t end =
        first + count < steps.size() ? steps[first + count].offset : name.size();
    const std::string_view query = name.substr(begin, end - begin);
    bool query_has_capital_sigma = false;
    for (std::size_t i = first; i < first + count; ++i)
        query_has_capital_sigma |= steps[i].valid && steps[i].code_point == kCapitalSigma;

    Repository repository;
    store(repository, "name", std::string(name), true);
    store(repository, "removed", std::string(name), false);
    store(repository, "upper", ascii_upper(name), true);
    store(repository, "linked", "Plain Widget \xCE\xA3 \xC4\xB0", true);

    const auto found = search_item_catalog(repository, query);
    std::vector<std::string> expected;
    const std::string needle = unicode_lower(query);
    repository.for_each_item([&](const Item& item) {
        if (contains_whole_steps(unicode_lower(item.display_name), needle))
            expected.push_back(item.id);
    });
    require(ids(found) == expected,
            "the search keeps exactly the items whose lowered name holds the lowered query "
            "as whole steps");
    for (const CatalogEntry& entry : found) {
        const auto item = repository.get_item(entry.id);
        require(item && entry.display_name == item->display_name &&
                    entry.image_url == item->image_url &&
                    entry.shopify_product_id.has_value() == (entry.id == "linked"),
                "an entry shows its item");
    }
    const auto has = [&](std::string_view id) {
        for (const std::string& one : expected) {
            if (one == id)
                return true;
        }
        return false;
    };
    require(has("name") == has("removed"), "a removed item is searched like an active one");
    require(has("name") == has("upper"), "ASCII capitals in a name do not matter");
    if (!query_has_capital_sigma) {
        require(contains_whole_steps(lowered, needle) && has("name"),
                "a query cut from a name finds it");
    }
    require(ids(search_item_catalog(repository, ascii_upper(query))) == ids(found),
            "ASCII capitals in the query do not matter");
    require(search_item_catalog(repository, "").size() == 4, "the empty query keeps every item");
    return 0;
}
