// An order as the sync reads it from Shopify's Admin API: only the fields
// the sync uses, already complete (every line item and fulfilment, however
// many pages Shopify split them into). Plain values; copy freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace harbrook::sync::shopify {

// A product as an order's line item names it. Absent on the line item when
// the product was deleted from the shop.
struct OrderProduct {
    std::string id;  // GraphQL id, "gid://shopify/Product/123"
    std::string title;
    std::optional<std::string> online_store_url;
    std::optional<std::string> image_url;

    friend bool operator==(const OrderProduct&, const OrderProduct&) = default;
};

struct OrderLineItem {
    std::string title;  // the title at the time of the order
    std::int64_t quantity = 0;
    std::optional<OrderProduct> product;

    friend bool operator==(const OrderLineItem&, const OrderLineItem&) = default;
};

struct OrderFulfillment {
    std::string id;
    std::string status;                         // FulfillmentStatus: "SUCCESS", "CANCELLED", ...
    std::optional<std::string> display_status;  // FulfillmentDisplayStatus: "IN_TRANSIT", ...
    std::string created_at;                     // RFC 3339, as Shopify sent it
    std::optional<std::string> in_transit_at;
    std::optional<std::string> delivered_at;
    std::vector<std::string> product_ids;  // of its line items, in order; deleted ones left out

    friend bool operator==(const OrderFulfillment&, const OrderFulfillment&) = default;
};

struct OrderReturn {
    std::string status;  // ReturnStatus: "REQUESTED", "OPEN", "CLOSED", ...
    bool reverse_delivery_has_tracking = false;

    friend bool operator==(const OrderReturn&, const OrderReturn&) = default;
};

struct OrderCustomer {
    std::string id;  // GraphQL id, "gid://shopify/Customer/123"
    std::string display_name;

    friend bool operator==(const OrderCustomer&, const OrderCustomer&) = default;
};

struct Order {
    std::string id;                         // GraphQL id, "gid://shopify/Order/123"
    std::string legacy_id;                  // "123": the numeric id as text
    std::string name;                       // "#1001"
    std::string updated_at;                 // RFC 3339 UTC as Shopify sent it
    std::optional<std::string> created_at;  // when placed; the date of "Preparing"
    std::optional<std::string> cancelled_at;
    std::optional<std::string> email;
    std::optional<OrderCustomer> customer;
    std::optional<std::string> shipping_name;  // shipping address's name
    std::vector<OrderLineItem> line_items;
    std::vector<OrderFulfillment> fulfillments;
    std::vector<OrderReturn> returns;

    friend bool operator==(const Order&, const Order&) = default;
};

}  // namespace harbrook::sync::shopify
