// The mapping of a project's items onto recipients' columns: which field
// fills which column (renamed per option), how each value must look, and
// what is reported instead of mapped. Pure; thread-safe.
//
// Columns and their default fields:
//   purpose, purpose_color  "Purpose": a single select (the option's name
//                           and colour); a text field gives no colour
//   vision_rx_od            "Vision Rx OD" (text or number)
//   vision_rx_os            "Vision Rx OS" (text or number)
//   discord_username        "Discord" (text)
//   discord_user_id         "Discord ID": digits (text, or a whole number)
//   shopify_customer_id     "Shopify customer": "N" or
//                           "gid://shopify/Customer/N", kept as "N"
//   product_names,          "Products": entries separated by ';' or line
//   product_shopify_urls    breaks, each "Name" or "Name <https://...>"; the
//                           two lists stay parallel (an entry without a URL
//                           gives an empty one)
//
// A field the project lacks is reported once, not per item. A value that
// does not fit its column skips the whole item, with its title and why:
// an item is mapped whole or not at all.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/sync/project/project.hpp"

namespace harbrook::sync::project {

// The project fields the columns are read from, by name.
struct FieldNames {
    std::string purpose = "Purpose";
    std::string vision_rx_od = "Vision Rx OD";
    std::string vision_rx_os = "Vision Rx OS";
    std::string discord = "Discord";
    std::string discord_id = "Discord ID";
    std::string shopify_customer = "Shopify customer";
    std::string products = "Products";

    // Applies "KEY=FIELD" (`--field purpose="Purpose"`); KEY is one of
    // purpose, vision_rx_od, vision_rx_os, discord, discord_id,
    // shopify_customer, products. An error says what is wrong.
    [[nodiscard]] std::expected<void, std::string> rename(std::string_view assignment);
};

// One recipient as the project holds it, ready for the store.
struct MappedRecipient {
    std::string name;            // the item's title
    std::string github_item_id;  // the item's node id
    std::string updated_at;
    std::optional<std::string> shopify_customer_id;
    std::optional<std::string> discord_username;
    std::optional<std::string> discord_user_id;
    std::optional<std::string> purpose;
    std::optional<std::string> purpose_color;
    std::optional<std::string> vision_rx_od;
    std::optional<std::string> vision_rx_os;
    std::vector<std::string> product_names;
    std::vector<std::string> product_shopify_urls;  // parallel to product_names

    friend bool operator==(const MappedRecipient&, const MappedRecipient&) = default;
};

struct SkippedItem {
    std::string title;
    std::string item_id;
    std::string reason;  // "Shopify customer \"abc\" is not a customer id"

    friend bool operator==(const SkippedItem&, const SkippedItem&) = default;
};

struct Mapping {
    std::vector<MappedRecipient> recipients;  // in the items' order
    std::vector<std::string> missing_fields;  // names of fields the project lacks, once each
    std::vector<SkippedItem> skipped;
};

[[nodiscard]] Mapping map_recipients(const Project& project, std::span<const ProjectItem> items,
                                     const FieldNames& names = {});

// The products of a "Products" text, or why it cannot be read.
struct Products {
    std::vector<std::string> names;
    std::vector<std::string> urls;

    friend bool operator==(const Products&, const Products&) = default;
};
[[nodiscard]] std::expected<Products, std::string> parse_products(std::string_view text);

}  // namespace harbrook::sync::project
