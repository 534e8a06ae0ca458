// OwnershipMode: who owns an item's identity, by hand or through a linked
// Shopify product. Plain value; safe to copy between threads.
#pragma once

#include <string>
#include <variant>

namespace harbrook::db::repository {

// The item is maintained by hand and carries no link.
struct ManualOverride {
    friend bool operator==(const ManualOverride&, const ManualOverride&) = default;
};

// The item is linked to a Shopify product. The id is kept as Shopify gives
// it (for example "gid://shopify/Product/1") and is not validated.
struct ShopifyLinked {
    std::string shopify_product_id;

    friend bool operator==(const ShopifyLinked&, const ShopifyLinked&) = default;
};

// Two modes are equal when they are the same variant and, when linked, name
// the same product id.
using OwnershipMode = std::variant<ManualOverride, ShopifyLinked>;

// The form a failing check prints: `ManualOverride`, or
// `ShopifyLinked { shopify_product_id: "<id>" }`.
[[nodiscard]] std::string diagnostic(const OwnershipMode& mode);

}  // namespace harbrook::db::repository
