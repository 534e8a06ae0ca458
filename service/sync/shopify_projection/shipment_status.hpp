// The shipment-status vocabulary, its order of advancement, and the
// classification of a Shopify fulfilment's shipment status. Pure functions;
// safe to call from any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "service/sync/shopify_projection/warning_sink.hpp"

namespace harbrook::sync::shopify_projection {

// Shipment statuses as cards and packages carry them; compared as exact text.
inline constexpr std::string_view kPreparing = "Preparing";
inline constexpr std::string_view kPacking = "Packing";
inline constexpr std::string_view kInTransit = "In Transit";
inline constexpr std::string_view kDelivered = "Delivered";
// Written only by the schema migrations; nothing here produces them.
inline constexpr std::string_view kReturnCreated = "Return Created";
inline constexpr std::string_view kReturnUnderway = "Return Underway";
// A tracking state outside the normalisation table; outside the order below.
inline constexpr std::string_view kUnknown = "Unknown";

// Least to most advanced. When an order's fulfilments disagree, the later
// status in this order wins.
inline constexpr std::array<std::string_view, 4> kAdvancementOrder = {kPreparing, kPacking,
                                                                      kInTransit, kDelivered};

// How far one fulfilment has got, by its Shopify shipment status.
enum class AdvancementLevel : std::uint8_t {
    NoShipmentStatus = 1,  // absent or unrecognised
    LabelStage = 2,        // "label_printed", "label_purchased", "confirmed"
    WithCarrier = 3,       // "in_transit" and the other carrier states, "failure" included
    Delivered = 4,         // "delivered"
};

// Classifies one fulfilment's shipment status by exact whole-text equality.
// An absent status is NoShipmentStatus silently; a present text outside the
// table is NoShipmentStatus after one warning line naming the text as
// received, with control characters and invalid bytes escaped as
// escape_for_log_line describes, so the line stays one line and printable
// text shows unchanged. The plain form writes to the standard error stream.
[[nodiscard]] AdvancementLevel shipment_status_level(std::optional<std::string_view> status,
                                                     WarningSink& warnings);
[[nodiscard]] AdvancementLevel shipment_status_level(std::optional<std::string_view> status);

// The order status a level stands for: "Packing" for the two lowest levels,
// then "In Transit" and "Delivered".
[[nodiscard]] std::string_view status_for_level(AdvancementLevel level);

}  // namespace harbrook::sync::shopify_projection
