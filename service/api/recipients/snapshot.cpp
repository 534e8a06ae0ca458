#include "service/api/recipients/snapshot.hpp"

#include <algorithm>
#include <utility>

namespace harbrook::api::recipients {

using db::repository::Item;
using db::repository::Package;

std::expected<RecipientSnapshot, ApiError> get_recipient_snapshot(const Repository& repository,
                                                                  std::string_view recipient_id) {
    auto bundle = repository.load_recipient_bundle(recipient_id);
    if (!bundle)
        return std::unexpected(ApiError::recipient_not_found(recipient_id));
    auto& [recipient, packages, items] = *bundle;

    std::vector<std::string> all_item_names;
    all_item_names.reserve(items.size());
    for (const Item& item : items)
        all_item_names.push_back(item.display_name);

    const Package* primary = nullptr;
    const auto with_status = std::find_if(packages.begin(), packages.end(),
                                          [](const Package& p) { return p.status.has_value(); });
    if (with_status != packages.end()) {
        primary = &*with_status;
    } else if (!packages.empty()) {
        primary = &packages.front();
    }

    RecipientSnapshot snapshot;
    if (primary != nullptr) {
        snapshot.shipment_status = primary->status;
        snapshot.last_status_update = primary->status;
        if (primary->status)
            snapshot.last_shipment_date = primary->id;
        for (const Item& item : items) {
            if (item.package_id == primary->id) {
                snapshot.last_received_items.push_back(item.display_name);
            }
        }
    }

    const auto noted = std::find_if(packages.begin(), packages.end(),
                                    [](const Package& p) { return p.latest_note.has_value(); });
    if (noted != packages.end()) {
        snapshot.notes.push_back(SnapshotNote{"", *noted->latest_note, std::nullopt});
    }

    snapshot.recipient_id = recipient.id;
    snapshot.display_name = recipient.name ? *recipient.name : recipient.id;
    snapshot.name = std::move(recipient.name);
    snapshot.attribute_d = std::move(recipient.attribute_d);
    snapshot.attribute_b = std::move(recipient.attribute_b);
    snapshot.attribute_c = std::move(recipient.attribute_c);
    snapshot.is_stale =
        std::find(recipient.flags.begin(), recipient.flags.end(), "stale") != recipient.flags.end();
    snapshot.has_flags = !recipient.flags.empty();
    snapshot.marker_is_set = recipient.marker.is_set;
    snapshot.marker_value = std::move(recipient.marker.value);
    snapshot.package_count = packages.size();
    snapshot.item_count = items.size();
    snapshot.flags = std::move(recipient.flags);
    snapshot.product_names = all_item_names;
    snapshot.all_item_names = std::move(all_item_names);
    return snapshot;
}

}  // namespace harbrook::api::recipients
