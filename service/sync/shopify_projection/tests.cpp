#include "service/sync/shopify_projection/tests.hpp"

#include <optional>
#include <string>
#include <vector>

#include "service/sync/shopify_projection/projection.hpp"
#include "service/sync/shopify_projection/tracking.hpp"

namespace harbrook::sync::shopify_projection::tests {

using selfcheck::check_eq;
using selfcheck::expect_some;

namespace {

ShopifyFulfillment fulfillment(std::optional<std::string> shipment_status,
                               std::vector<std::string> product_ids = {}) {
    return ShopifyFulfillment{"1", "success", std::move(product_ids), std::move(shipment_status)};
}

// The order status of the given fulfilments, which must be present.
std::string derived_status(const std::vector<ShopifyFulfillment>& fulfillments) {
    return expect_some(derive(fulfillments).shipment_status, "derive gives a shipment status");
}

}  // namespace

void normalize_tracking_state_maps_label_created_to_packing() {
    const std::vector<TrackingEvent> events{{"1", "label_created"}};
    check_eq(normalize_tracking_state(events), std::optional<std::string>("Packing"));
}

void derive_collects_product_ids_from_all_fulfillments() {
    const std::vector<ShopifyFulfillment> fulfillments{
        fulfillment(std::nullopt, {"p1", "p2"}),
        fulfillment(std::nullopt, {"p3"}),
    };
    check_eq(derive(fulfillments).product_ids, std::vector<std::string>{"p1", "p2", "p3"});
}

void derive_delivered_returns_delivered() {
    check_eq(derived_status({fulfillment("delivered")}), std::string("Delivered"));
}

void derive_fulfillments_no_shipment_status_returns_packing() {
    check_eq(derived_status({fulfillment(std::nullopt)}), std::string("Packing"));
}

void derive_in_transit_returns_in_transit() {
    check_eq(derived_status({fulfillment("in_transit")}), std::string("In Transit"));
}

void derive_label_printed_returns_packing() {
    const std::vector<ShopifyFulfillment> fulfillments{fulfillment("label_printed", {"p1"})};
    const ShipmentProjection projection = derive(fulfillments);
    check_eq(expect_some(projection.shipment_status, "derive gives a shipment status"),
             std::string("Packing"));
    check_eq(projection.product_ids, std::vector<std::string>{"p1"});
}

void derive_most_advanced_status_wins_across_fulfillments() {
    check_eq(derived_status({fulfillment("label_printed"), fulfillment("delivered")}),
             std::string("Delivered"));
}

void derive_no_fulfillments_returns_preparing() {
    check_eq(derived_status({}), std::string("Preparing"));
}

void derive_out_for_delivery_returns_in_transit() {
    check_eq(derived_status({fulfillment("out_for_delivery")}), std::string("In Transit"));
}

}  // namespace harbrook::sync::shopify_projection::tests
