// The item catalogue: adding, renaming, removing and searching items, and
// saving package notes, over a Repository. Each operation runs on the
// caller's thread; the writers need exclusive access to the repository for
// their whole call, the search shared access.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/db/repository/api_error.hpp"
#include "service/db/repository/repository.hpp"

namespace harbrook::api::items {

using db::repository::ApiError;
using db::repository::Repository;

// One result of the catalogue search: an item's identity and how it shows.
struct CatalogEntry {
    std::string id;
    std::string display_name;
    std::optional<std::string> image_url;
    std::optional<std::string> shopify_product_id;  // present for Shopify-linked items

    friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

// Stores a new active item under a new random UUID and returns that id. The
// item is Shopify-linked when `shopify_product_id` is given, manual
// otherwise. Nothing is validated: the package need not be stored and names
// may repeat or be empty. Fails with Unavailable only when the operating
// system's random source fails.
[[nodiscard]] std::expected<std::string, ApiError> add_item(
    Repository& repository, std::string_view package_id, std::string display_name,
    std::optional<std::string> image_url, std::optional<std::string> shopify_product_id);

// Gives the item a new display name, keeping its ownership mode and active
// flag; its version grows by one. NotFound "item {id} not found";
// Conflict "item {id} version conflict: expected {e} got {a}".
[[nodiscard]] std::expected<void, ApiError> rename_item(Repository& repository,
                                                        std::string_view item_id,
                                                        std::string new_name);

// Takes the item out of the catalogue by clearing its active flag; the item
// stays stored and its version is unchanged. Removing a removed item
// succeeds. NotFound "item {id} not found".
[[nodiscard]] std::expected<void, ApiError> remove_item(Repository& repository,
                                                        std::string_view item_id);

// Every stored item, active or removed, whose display name contains `query`
// when both are lower-cased by unicode_lower, as whole characters
// (contains_whole_units: a byte that is not valid UTF-8 matches only the same
// stray byte); in repository order. The empty query keeps every item.
[[nodiscard]] std::vector<CatalogEntry> search_item_catalog(const Repository& repository,
                                                            std::string_view query);

// Replaces the package's latest note (an empty note is stored as present);
// the package's version grows by one. NotFound "package {id} not found";
// Conflict "package {id} version conflict: expected {e} got {a}".
[[nodiscard]] std::expected<void, ApiError> save_package_note(Repository& repository,
                                                              std::string_view package_id,
                                                              std::string note);

}  // namespace harbrook::api::items
