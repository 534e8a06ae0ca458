#include "service/sync/shopify/mapping.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "service/sync/shopify_projection/projection.hpp"
#include "service/sync/shopify_projection/shipment_status.hpp"
#include "service/utc/rfc3339.hpp"

namespace harbrook::sync::shopify {
namespace {

namespace projection = sync::shopify_projection;
using db::sqlite::CardRow;
using db::sqlite::ProductRow;

// A line item's quantity beyond this is taken as this many units: refs are
// kept per unit, and a wild quantity must not blow up the card.
constexpr std::int64_t kMaxUnitsPerLine = 1000;

// Discards lines: a display value that is not a tracking state is expected.
class SilentSink final : public projection::WarningSink {
  public:
    void write_line(std::string_view) override {}
};

bool is_cancelled(const OrderFulfillment& fulfillment) {
    return fulfillment.status == "CANCELLED" ||
           fulfillment.display_status.value_or("") == "CANCELED";
}

// Earlier of two RFC 3339 texts by instant; text order when one cannot be read.
bool earlier(const std::string& a, const std::string& b) {
    const auto ta = utc::parse_rfc3339(a);
    const auto tb = utc::parse_rfc3339(b);
    if (ta && tb)
        return *ta < *tb;
    return a < b;
}

// The time a fulfilment reached the order status `status`.
const std::string& reached_at(const OrderFulfillment& fulfillment, std::string_view status) {
    if (status == projection::kDelivered && fulfillment.delivered_at)
        return *fulfillment.delivered_at;
    if ((status == projection::kDelivered || status == projection::kInTransit) &&
        fulfillment.in_transit_at) {
        return *fulfillment.in_transit_at;
    }
    return fulfillment.created_at;
}

std::optional<std::string> return_status(const Order& order) {
    bool created = false;
    for (const auto& r : order.returns) {
        if (r.status != "REQUESTED" && r.status != "OPEN")
            continue;
        if (r.status == "OPEN" && r.reverse_delivery_has_tracking)
            return std::string(projection::kReturnUnderway);
        created = true;
    }
    if (created)
        return std::string(projection::kReturnCreated);
    return std::nullopt;
}

bool is_return_status(const std::optional<std::string>& status) {
    return status == projection::kReturnCreated || status == projection::kReturnUnderway;
}

std::string customer_name(const Order& order) {
    if (order.customer && !order.customer->display_name.empty())
        return order.customer->display_name;
    return order.shipping_name.value_or("");
}

std::optional<std::int64_t> epoch_seconds(const std::string& text) {
    const auto time = utc::parse_rfc3339(text);
    if (!time)
        return std::nullopt;
    return time->seconds;
}

nlohmann::json ref(const std::string& product_id, const nlohmann::json& serial) {
    return nlohmann::json{{"product_id", product_id}, {"serial_id", serial}};
}

// Fills the serial ids of `mapped` (all null) from `stored`, per product in
// stored order. Absent when `stored` is not an array of refs.
std::optional<nlohmann::json> with_stored_serials(const nlohmann::json& mapped,
                                                  const std::string& stored) {
    const auto parsed = nlohmann::json::parse(stored, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array())
        return std::nullopt;
    std::map<std::string, std::deque<nlohmann::json>> serials;
    for (const auto& item : parsed) {
        if (!item.is_object() || !item.contains("product_id") || !item["product_id"].is_string())
            return std::nullopt;
        const auto serial = item.value("serial_id", nlohmann::json());
        if (!serial.is_null())
            serials[item["product_id"].get<std::string>()].push_back(serial);
    }
    nlohmann::json merged = nlohmann::json::array();
    for (const auto& item : mapped) {
        const auto product_id = item["product_id"].get<std::string>();
        auto& queue = serials[product_id];
        nlohmann::json serial;
        if (!queue.empty()) {
            serial = std::move(queue.front());
            queue.pop_front();
        }
        merged.push_back(ref(product_id, serial));
    }
    return merged;
}

}  // namespace

std::string card_id_for(const Order& order) {
    return order.id;
}

std::string legacy_id_of(std::string_view graphql_id) {
    const auto slash = graphql_id.rfind('/');
    if (!graphql_id.starts_with("gid://") || slash == std::string_view::npos ||
        slash + 1 == graphql_id.size()) {
        return std::string(graphql_id);
    }
    return std::string(graphql_id.substr(slash + 1));
}

std::optional<std::string> tracking_status_of(const std::optional<std::string>& display_status) {
    if (!display_status)
        return std::nullopt;
    std::string lower = *display_status;
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // One table of tracking states: the one shipment_status_level reads.
    SilentSink silent;
    if (projection::shipment_status_level(lower, silent) ==
        projection::AdvancementLevel::NoShipmentStatus) {
        return std::nullopt;
    }
    return lower;
}

ShipmentState shipment_state(const Order& order) {
    if (auto status = return_status(order))
        return {std::move(status), order.updated_at};

    std::vector<const OrderFulfillment*> live;
    std::vector<projection::ShopifyFulfillment> derived_from;
    for (const auto& f : order.fulfillments) {
        if (is_cancelled(f))
            continue;
        live.push_back(&f);
        derived_from.push_back(
            {f.id, f.status, f.product_ids, tracking_status_of(f.display_status)});
    }
    if (order.cancelled_at && live.empty())
        return {};

    SilentSink silent;
    auto status = projection::derive(derived_from, silent).shipment_status;
    if (!status || live.empty())
        return {std::move(status), order.created_at};

    std::optional<std::string> date;
    for (std::size_t i = 0; i < live.size(); ++i) {
        const auto level =
            projection::shipment_status_level(derived_from[i].shipment_status, silent);
        if (projection::status_for_level(level) != *status)
            continue;
        const auto& at = reached_at(*live[i], *status);
        if (!date || earlier(at, *date))
            date = at;
    }
    return {std::move(status), std::move(date)};
}

MappedOrder map_order(const Order& order) {
    MappedOrder mapped;
    CardRow& card = mapped.card;
    card.card_id = card_id_for(order);
    card.shopify_order_id = order.legacy_id;
    card.shopify_order_name = order.name;
    if (order.customer)
        card.shopify_customer_id = legacy_id_of(order.customer->id);
    card.email = order.email;
    const auto name = customer_name(order);
    if (!name.empty()) {
        card.recipient_name = name;
        card.unassigned_customer_name = name;
    }
    card.is_unassigned = true;
    auto shipment = shipment_state(order);
    card.shipment_status = std::move(shipment.status);
    card.shipment_status_date = std::move(shipment.date);
    card.last_updated_at = epoch_seconds(order.updated_at);

    nlohmann::json refs = nlohmann::json::array();
    std::set<std::string> seen;
    for (const auto& line : order.line_items) {
        card.product_names.push_back(line.title);
        if (!line.product) {
            card.partial_data = true;
            continue;
        }
        const auto& product = *line.product;
        const auto units = std::clamp<std::int64_t>(line.quantity, 0, kMaxUnitsPerLine);
        for (std::int64_t i = 0; i < units; ++i)
            refs.push_back(ref(product.id, nullptr));
        if (seen.insert(product.id).second) {
            mapped.products.push_back(ProductRow{product.id, product.title, product.image_url,
                                                 product.online_store_url, std::nullopt});
        }
    }
    card.product_refs_json = refs.dump();
    return mapped;
}

CardRow merge_card(const std::optional<CardRow>& stored, const CardRow& mapped,
                   const std::optional<std::string>& matched_recipient) {
    CardRow card = stored ? *stored : mapped;
    card.shopify_order_id = mapped.shopify_order_id;
    card.shopify_order_name = mapped.shopify_order_name;
    card.shopify_customer_id = mapped.shopify_customer_id;
    card.email = mapped.email;
    card.recipient_name = mapped.recipient_name;
    card.shipment_status = mapped.shipment_status;
    card.shipment_status_date = mapped.shipment_status_date;
    // A return has no time of its own in what is read: the first sight of
    // the status dates it, and later edits of the order do not move it.
    if (stored && is_return_status(mapped.shipment_status) &&
        stored->shipment_status == mapped.shipment_status && stored->shipment_status_date) {
        card.shipment_status_date = stored->shipment_status_date;
    }
    card.product_names = mapped.product_names;
    card.partial_data = mapped.partial_data;
    card.last_updated_at = mapped.last_updated_at;

    if (!card.recipient_id)
        card.recipient_id = matched_recipient;
    card.is_unassigned = !card.recipient_id;
    card.unassigned_customer_name =
        card.is_unassigned ? mapped.unassigned_customer_name : std::nullopt;

    if (stored) {
        const auto mapped_refs = nlohmann::json::parse(mapped.product_refs_json);
        const auto merged = with_stored_serials(mapped_refs, stored->product_refs_json);
        const auto as_stored = nlohmann::json::parse(stored->product_refs_json, nullptr, false);
        // Unchanged refs keep their stored bytes, however they were spaced.
        if (merged && *merged != as_stored)
            card.product_refs_json = merged->dump();
    }
    return card;
}

bool shopify_fields_differ(const CardRow& stored, const CardRow& merged) {
    CardRow a = stored;
    a.last_updated_at = merged.last_updated_at;
    return a != merged;
}

ProductRow merge_product(const std::optional<ProductRow>& stored, const ProductRow& mapped) {
    ProductRow product = mapped;
    product.github_issue_number = stored ? stored->github_issue_number : std::nullopt;
    return product;
}

}  // namespace harbrook::sync::shopify
