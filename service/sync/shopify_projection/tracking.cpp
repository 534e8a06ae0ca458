#include "service/sync/shopify_projection/tracking.hpp"

#include <string_view>

#include "service/sync/shopify_projection/shipment_status.hpp"

namespace harbrook::sync::shopify_projection {

namespace {

// Carriers' wording differs from Shopify's fulfilment statuses, so this table
// is deliberately not the classification of shipment_status_level.
std::string_view status_for_tracking_state(std::string_view state) {
    if (state == "delivered")
        return kDelivered;
    if (state == "in_transit")
        return kInTransit;
    if (state == "label_created")
        return kPacking;
    return kUnknown;
}

}  // namespace

std::optional<std::string> normalize_tracking_state(std::span<const TrackingEvent> events) {
    if (events.empty())
        return std::nullopt;
    return std::string(status_for_tracking_state(events.back().status));
}

}  // namespace harbrook::sync::shopify_projection
