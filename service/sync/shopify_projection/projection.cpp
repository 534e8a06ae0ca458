#include "service/sync/shopify_projection/projection.hpp"

#include <algorithm>
#include <cstdio>

#include "service/sync/shopify_projection/shipment_status.hpp"

namespace harbrook::sync::shopify_projection {

ShipmentProjection derive(std::span<const ShopifyFulfillment> fulfillments, WarningSink& warnings) {
    ShipmentProjection projection;
    for (const ShopifyFulfillment& fulfillment : fulfillments) {
        projection.product_ids.insert(projection.product_ids.end(), fulfillment.product_ids.begin(),
                                      fulfillment.product_ids.end());
    }
    if (fulfillments.empty()) {
        projection.shipment_status = std::string(kPreparing);
        return projection;
    }
    // No early exit at Delivered: every unrecognised status must be reported.
    AdvancementLevel level = AdvancementLevel::NoShipmentStatus;
    for (const ShopifyFulfillment& fulfillment : fulfillments) {
        level = std::max(level, shipment_status_level(fulfillment.shipment_status, warnings));
    }
    projection.shipment_status = std::string(status_for_level(level));
    return projection;
}

ShipmentProjection derive(std::span<const ShopifyFulfillment> fulfillments) {
    StreamWarningSink standard_error(stderr);
    return derive(fulfillments, standard_error);
}

}  // namespace harbrook::sync::shopify_projection
