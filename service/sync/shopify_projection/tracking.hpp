// Carrier tracking events and their normalisation onto the shipment-status
// vocabulary. Pure functions; safe to call from any number of threads.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace harbrook::sync::shopify_projection {

// One carrier tracking event.
struct TrackingEvent {
    std::string id;      // not consulted
    std::string status;  // the carrier's state, e.g. "in_transit"

    friend bool operator==(const TrackingEvent&, const TrackingEvent&) = default;
};

// The shipment status of the last event in list order (the list is taken as
// already ordered; no times are compared): "delivered" gives "Delivered",
// "in_transit" "In Transit", "label_created" "Packing", and any other text,
// the empty one included, "Unknown". Absent for an empty list.
[[nodiscard]] std::optional<std::string> normalize_tracking_state(
    std::span<const TrackingEvent> events);

}  // namespace harbrook::sync::shopify_projection
