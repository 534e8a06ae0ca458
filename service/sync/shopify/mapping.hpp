// An order as Shopify gives it, onto the card and the products the service
// keeps, and the rule that decides which of a stored card's fields a sync
// may change. Pure functions; safe to call from any number of threads.
//
// Shopify owns a card's shopify_order_id, shopify_order_name,
// shopify_customer_id, email, recipient_name and unassigned customer name,
// shipment_status and its date, product_names, the products listed in
// product_refs_json, partial_data and last_updated_at. The operator owns the
// rest: recipient_id once set, the serial ids in product_refs_json of a
// product still on the order, the notes and the issue number.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/db/sqlite/records.hpp"
#include "service/sync/shopify/order.hpp"

namespace harbrook::sync::shopify {

// The card id given to a new order's card: the order's GraphQL id, which
// Shopify never reuses, so a replay of the same order never makes a second
// card. An existing card is found by shopify_order_id instead, whatever its id.
[[nodiscard]] std::string card_id_for(const Order& order);

// The numeric tail of a GraphQL id ("gid://shopify/Customer/42" gives "42");
// the text unchanged when it has no such tail.
[[nodiscard]] std::string legacy_id_of(std::string_view graphql_id);

// The lower-case tracking state a fulfilment's displayStatus stands for
// ("IN_TRANSIT" gives "in_transit"); absent for display values that are not
// tracking states (FULFILLED, SUBMITTED, ...) and for none.
[[nodiscard]] std::optional<std::string> tracking_status_of(
    const std::optional<std::string>& display_status);

struct ShipmentState {
    std::optional<std::string> status;
    std::optional<std::string> date;  // when the order reached `status`, as Shopify wrote it

    friend bool operator==(const ShipmentState&, const ShipmentState&) = default;
};

// The order's shipment status and the time it reached it:
// - cancelled fulfilments are left out;
// - a return in progress wins: "Return Underway" once a reverse delivery
//   carries tracking, else "Return Created" (requested or open); its date is
//   the order's updatedAt, the first time the sync sees it (see merge_card);
//   closed, declined and cancelled returns are left out;
// - a cancelled order with no live fulfilment has no status and no date;
// - otherwise derive's status over the live fulfilments: "Preparing" dated
//   by the order's creation, and for the others the earliest time at which
//   a fulfilment at that status reached it (deliveredAt for "Delivered",
//   inTransitAt for "In Transit", createdAt for "Packing"; createdAt where
//   the particular time is missing).
[[nodiscard]] ShipmentState shipment_state(const Order& order);

struct MappedOrder {
    // Every Shopify-owned field set; card_id from card_id_for; no recipient
    // (is_unassigned, with the customer's name); serial ids all null.
    db::sqlite::CardRow card;
    // The products of its line items, once each in line-item order; no
    // issue number. A deleted product is missing here and sets partial_data.
    std::vector<db::sqlite::ProductRow> products;
};

[[nodiscard]] MappedOrder map_order(const Order& order);

// The card a sync stores for `mapped` given the stored one: every
// Shopify-owned field from `mapped`, every operator-owned field from
// `stored`. A card without a recipient is linked to `matched_recipient`
// when one is given; else it stays unassigned under the customer's name.
// Serial ids are kept for the units of each product still on the order, in
// their stored order; a stored product_refs_json that is not a JSON array
// of refs is kept as it is (it is the operator's to repair). A return
// status already stored keeps its stored date.
[[nodiscard]] db::sqlite::CardRow merge_card(const std::optional<db::sqlite::CardRow>& stored,
                                             const db::sqlite::CardRow& mapped,
                                             const std::optional<std::string>& matched_recipient);

// Whether a Shopify-owned field differs between two cards. last_updated_at
// does not count: it moves with every edit on Shopify's side, most of which
// touch nothing the card shows, and is written only beside a real change.
[[nodiscard]] bool shopify_fields_differ(const db::sqlite::CardRow& stored,
                                         const db::sqlite::CardRow& merged);

// The product a sync stores: Shopify's name, URL and image, the stored
// issue number.
[[nodiscard]] db::sqlite::ProductRow merge_product(
    const std::optional<db::sqlite::ProductRow>& stored, const db::sqlite::ProductRow& mapped);

}  // namespace harbrook::sync::shopify
