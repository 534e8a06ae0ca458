// The leases that live in the product's own schema (product_migrations.hpp):
// the file's flush lease, one per file, and a shop's sync lease, one per
// shop, each in a table of its own and under the same rules. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace harbrook::db::sqlite {

// A lease's holder; expires_at in ms since 1970.
struct Lease {
    std::string holder;  // unique per run
    std::int64_t pid = 0;
    std::string host;
    std::int64_t expires_at_ms = 0;

    friend bool operator==(const Lease&, const Lease&) = default;
};

// Which lease an operation is about.
struct LeaseSlot {
    // The file's flush lease: one flusher at a time works on the file.
    [[nodiscard]] static LeaseSlot flush() { return LeaseSlot{}; }
    // The shop's sync lease: one sync at a time reads the shop into the file.
    [[nodiscard]] static LeaseSlot shopify_sync(std::string shop) {
        return LeaseSlot{std::move(shop)};
    }

    std::optional<std::string> shop;  // "NAME.myshopify.com"; absent for the flush lease

    friend bool operator==(const LeaseSlot&, const LeaseSlot&) = default;
};

}  // namespace harbrook::db::sqlite
