// Catalogue search over 100,000 items against its floor: the same walk over
// the same repository with an ASCII-only lower-casing and a substring find
// per name, building the same result entries.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bench/ratio_main.hpp"
#include "service/api/items/catalog.hpp"

namespace {

using harbrook::api::items::CatalogEntry;
using harbrook::db::repository::Item;
using harbrook::db::repository::ManualOverride;
using harbrook::db::repository::Repository;
using harbrook::db::repository::ShopifyLinked;

constexpr int kItems = 100'000;
// Must stay lower case: the floor lowers the names but not the query. A name matches when its
// index is a multiple of 77 and starts with 1: item 154 is "Red Headset 154" and matches, item 77
// does not.
constexpr std::string_view kQuery = "red headset 1";

// Seven colours and eleven nouns share no factor, so a colour and noun pair comes back every 77
// items.
constexpr std::array<std::string_view, 7> kColours{"Red",   "Blue",   "Green", "Black",
                                                   "White", "Silver", "Amber"};
constexpr std::array<std::string_view, 11> kNouns{"Headset", "Controller", "Dock",     "Cable",
                                                  "Charger", "Mouse",      "Keyboard", "Stand",
                                                  "Webcam",  "Hub",        "Adapter"};
// Non-ASCII words mixed into one name in ten.
constexpr std::array<std::string_view, 5> kForeign{"Гарнитура", "Straße", "ΚΟΣΜΟΣ", "Café",
                                                   "İstanbul"};

// A repository of `kItems` items; `foreign_every` > 0 puts a non-ASCII word
// into every `foreign_every`-th name.
Repository build(int foreign_every) {
    Repository repo;
    for (int i = 0; i < kItems; ++i) {
        std::string name =
            fmt::format("{} {} {}", kColours[i % kColours.size()], kNouns[i % kNouns.size()], i);
        // The zero test comes first, so the remainder is never taken by zero. With 10, item 0 gets
        // the first word, item 10 the second and item 50 the first again. The word goes in front,
        // which leaves the part the query matches in one piece.
        if (foreign_every > 0 && i % foreign_every == 0) {
            name = fmt::format("{} {}", kForeign[(i / foreign_every) % kForeign.size()], name);
        }
        // Every third item is linked to a product, so the results hold entries both with and
        // without a product id.
        harbrook::db::repository::OwnershipMode mode = ManualOverride{};
        if (i % 3 == 0)
            mode = ShopifyLinked{fmt::format("gid://shopify/Product/{}", i)};
        (void)repo.upsert_item(Item{fmt::format("item-{:06}", i), "pkg", std::move(name),
                                    std::move(mode), std::nullopt, true, 0},
                               0);
    }
    return repo;
}

// Built on the first call and kept until the program ends, so core and floor search the same
// items. The call is evaluated as an argument, before the timed loop starts.
const Repository& ascii_repo() {
    static const Repository repo = build(0);
    return repo;
}

const Repository& mixed_repo() {
    static const Repository repo = build(10);
    return repo;
}

void core(benchmark::State& state, const Repository& repo) {
    for (auto _ : state) {
        auto found = harbrook::api::items::search_item_catalog(repo, kQuery);
        benchmark::DoNotOptimize(found.data());
        // Core and floor both report this count; different values would mean that they did not do
        // the same work.
        state.counters["matches"] = static_cast<double>(found.size());
    }
}

void floor(benchmark::State& state, const Repository& repo) {
    const std::string needle(kQuery);
    for (auto _ : state) {
        std::vector<CatalogEntry> found;
        // Shared by all names of one walk, so its buffer is reused once it has grown to the
        // longest name.
        std::string lowered;
        repo.for_each_item([&](const Item& item) {
            // transform writes over existing characters, so the length has to be set first.
            lowered.resize(item.display_name.size());
            // 'R' is 82 and becomes 114, 'r'. The bytes of a non-ASCII UTF-8 character lie outside
            // A to Z and pass through unchanged.
            std::transform(
                item.display_name.begin(), item.display_name.end(), lowered.begin(),
                [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
            // This leaves only the callback; the walk goes on to the next item.
            if (lowered.find(needle) == std::string::npos)
                return;
            // Null for an item with a manual override, which then gets an entry without a product
            // id.
            const auto* linked = std::get_if<ShopifyLinked>(&item.ownership_mode);
            found.push_back(CatalogEntry{
                item.id, item.display_name, item.image_url,
                linked != nullptr ? std::optional<std::string>(linked->shopify_product_id)
                                  : std::nullopt});
        });
        benchmark::DoNotOptimize(found.data());
        state.counters["matches"] = static_cast<double>(found.size());
    }
}

// The initialiser runs before main, so the benchmarks are registered by the time ratio_main
// starts. The repositories are not built here but when a benchmark first runs.
const auto* registered = [] {
    benchmark::RegisterBenchmark("search_ascii/core/100000", [](benchmark::State& s) {
        core(s, ascii_repo());
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("search_ascii/floor/100000", [](benchmark::State& s) {
        floor(s, ascii_repo());
    })->Unit(benchmark::kMillisecond);
    // The 10 in the name is the interval mixed_repo() passes to build().
    benchmark::RegisterBenchmark("search_nonascii10/core/100000", [](benchmark::State& s) {
        core(s, mixed_repo());
    })->Unit(benchmark::kMillisecond);
    return benchmark::RegisterBenchmark("search_nonascii10/floor/100000",
                                        [](benchmark::State& s) { floor(s, mixed_repo()); })
        ->Unit(benchmark::kMillisecond);
}();

}  // namespace

int main(int argc, char** argv) {
    return harbrook::bench::ratio_main(argc, argv);
}
