// The self-check catalogue entries of sync::shopify_projection.
#pragma once

#include <array>

#include "selfcheck/check.hpp"

namespace harbrook::sync::shopify_projection::tests {

void normalize_tracking_state_maps_label_created_to_packing();
void derive_collects_product_ids_from_all_fulfillments();
void derive_delivered_returns_delivered();
void derive_fulfillments_no_shipment_status_returns_packing();
void derive_in_transit_returns_in_transit();
void derive_label_printed_returns_packing();
void derive_most_advanced_status_wins_across_fulfillments();
void derive_no_fulfillments_returns_preparing();
void derive_out_for_delivery_returns_in_transit();

inline constexpr std::array kChecks{
    selfcheck::make_check(
        "sync::shopify_projection::tests::normalize_tracking_state_maps_label_created_to_packing",
        &normalize_tracking_state_maps_label_created_to_packing),
    selfcheck::make_check(
        "sync::shopify_projection::tests::derive_collects_product_ids_from_all_fulfillments",
        &derive_collects_product_ids_from_all_fulfillments),
    selfcheck::make_check("sync::shopify_projection::tests::derive_delivered_returns_delivered",
                          &derive_delivered_returns_delivered),
    selfcheck::make_check(
        "sync::shopify_projection::tests::derive_fulfillments_no_shipment_status_returns_packing",
        &derive_fulfillments_no_shipment_status_returns_packing),
    selfcheck::make_check("sync::shopify_projection::tests::derive_in_transit_returns_in_transit",
                          &derive_in_transit_returns_in_transit),
    selfcheck::make_check("sync::shopify_projection::tests::derive_label_printed_returns_packing",
                          &derive_label_printed_returns_packing),
    selfcheck::make_check(
        "sync::shopify_projection::tests::derive_most_advanced_status_wins_across_fulfillments",
        &derive_most_advanced_status_wins_across_fulfillments),
    selfcheck::make_check(
        "sync::shopify_projection::tests::derive_no_fulfillments_returns_preparing",
        &derive_no_fulfillments_returns_preparing),
    selfcheck::make_check(
        "sync::shopify_projection::tests::derive_out_for_delivery_returns_in_transit",
        &derive_out_for_delivery_returns_in_transit),
};
static_assert(kChecks.size() == 9);

}  // namespace harbrook::sync::shopify_projection::tests
