// The projection of one Shopify order's fulfilments onto the order's shipment
// status and product list. Pure functions; safe to call from any number of
// threads (the warning sink, when one is passed, must be too).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "service/sync/shopify_projection/warning_sink.hpp"

namespace harbrook::sync::shopify_projection {

// One fulfilment of an order as Shopify reports it.
struct ShopifyFulfillment {
    std::string id;                              // not consulted
    std::string status;                          // not consulted: every fulfilment counts
    std::vector<std::string> product_ids;        // in order
    std::optional<std::string> shipment_status;  // e.g. "label_printed"; absent if none

    friend bool operator==(const ShopifyFulfillment&, const ShopifyFulfillment&) = default;
};

struct ShipmentProjection {
    // Always one of "Preparing", "Packing", "In Transit", "Delivered" from derive.
    std::optional<std::string> shipment_status;
    // Every fulfilment's product ids in list order, duplicates kept.
    std::vector<std::string> product_ids;

    friend bool operator==(const ShipmentProjection&, const ShipmentProjection&) = default;
};

// "Preparing" for an order without fulfilments; otherwise the status of the
// most advanced fulfilment by shipment_status_level, so the result does not
// depend on the fulfilments' order. Every fulfilment is classified, so each
// unrecognised shipment status writes its own warning line to `warnings`
// (the plain form: the standard error stream). The result owns copies of
// all its texts.
[[nodiscard]] ShipmentProjection derive(std::span<const ShopifyFulfillment> fulfillments,
                                        WarningSink& warnings);
[[nodiscard]] ShipmentProjection derive(std::span<const ShopifyFulfillment> fulfillments);

}  // namespace harbrook::sync::shopify_projection
