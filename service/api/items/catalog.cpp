#include "service/api/items/catalog.hpp"

#include <utility>
#include <variant>

#include "service/api/items/unicode_lower.hpp"
#include "service/api/items/uuid.hpp"
#include "service/text/utf8.hpp"

namespace harbrook::api::items {

using db::repository::Item;
using db::repository::ManualOverride;
using db::repository::OwnershipMode;
using db::repository::ShopifyLinked;

std::expected<std::string, ApiError> add_item(Repository& repository, std::string_view package_id,
                                              std::string display_name,
                                              std::optional<std::string> image_url,
                                              std::optional<std::string> shopify_product_id) {
    auto id = new_uuid_v4();
    if (!id)
        return std::unexpected(ApiError::unavailable("random source unavailable"));

    OwnershipMode mode = ManualOverride{};
    if (shopify_product_id)
        mode = ShopifyLinked{std::move(*shopify_product_id)};

    Item item{*id,
              std::string(package_id),
              std::move(display_name),
              std::move(mode),
              std::move(image_url),
              true,
              0};
    // The id is fresh, so the write stores a new record and cannot conflict.
    (void)repository.upsert_item(std::move(item), 0);
    return std::move(*id);
}

std::expected<void, ApiError> rename_item(Repository& repository, std::string_view item_id,
                                          std::string new_name) {
    auto item = repository.get_item(item_id);
    if (!item)
        return std::unexpected(ApiError::item_not_found(item_id));
    const std::int64_t read_version = item->version;
    item->display_name = std::move(new_name);
    auto written = repository.upsert_item(std::move(*item), read_version);
    if (!written) {
        return std::unexpected(
            ApiError::item_conflict(item_id, written.error().expected, written.error().actual));
    }
    return {};
}

std::expected<void, ApiError> remove_item(Repository& repository, std::string_view item_id) {
    if (!repository.deactivate_item(item_id)) {
        return std::unexpected(ApiError::item_not_found(item_id));
    }
    return {};
}

std::vector<CatalogEntry> search_item_catalog(const Repository& repository,
                                              std::string_view query) {
    const std::string needle = unicode_lower(query);
    // A query with a stray byte must not match inside a name's characters;
    // a valid one cannot, so it keeps the plain substring search.
    const bool whole_units_only = !text::is_valid_utf8(needle);
    std::vector<CatalogEntry> found;
    // One buffer for every lowered name; entries are copied only for matches.
    std::string lowered;
    repository.for_each_item([&](const Item& item) {
        unicode_lower_into(item.display_name, lowered);
        const bool match = whole_units_only ? contains_whole_units(lowered, needle)
                                            : lowered.find(needle) != std::string::npos;
        if (!match)
            return;
        const auto* linked = std::get_if<ShopifyLinked>(&item.ownership_mode);
        found.push_back(CatalogEntry{item.id, item.display_name, item.image_url,
                                     linked != nullptr
                                         ? std::optional<std::string>(linked->shopify_product_id)
                                         : std::nullopt});
    });
    return found;
}

std::expected<void, ApiError> save_package_note(Repository& repository, std::string_view package_id,
                                                std::string note) {
    auto package = repository.get_package(package_id);
    if (!package)
        return std::unexpected(ApiError::package_not_found(package_id));
    const std::int64_t read_version = package->version;
    package->latest_note = std::move(note);
    auto written = repository.upsert_package(std::move(*package), read_version);
    if (!written) {
        return std::unexpected(ApiError::package_conflict(package_id, written.error().expected,
                                                          written.error().actual));
    }
    return {};
}

}  // namespace harbrook::api::items
