#include "service/sync/shopify_projection/shipment_status.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "service/sync/shopify_projection/log_text.hpp"

namespace harbrook::sync::shopify_projection {

AdvancementLevel shipment_status_level(std::optional<std::string_view> status,
                                       WarningSink& warnings) {
    if (!status)
        return AdvancementLevel::NoShipmentStatus;
    const std::string_view text = *status;
    if (text == "delivered")
        return AdvancementLevel::Delivered;
    if (text == "in_transit" || text == "out_for_delivery" || text == "attempted_delivery" ||
        text == "ready_for_pickup" || text == "failure") {
        return AdvancementLevel::WithCarrier;
    }
    if (text == "label_printed" || text == "label_purchased" || text == "confirmed") {
        return AdvancementLevel::LabelStage;
    }
    // Formatted in full first: the sink gets the line in one piece. The text
    // comes from outside, so a line break in it must not start a line.
    warnings.write_line(fmt::format("[shipment_projection] Unrecognized shipment_status: {}\n",
                                    escape_for_log_line(text)));
    return AdvancementLevel::NoShipmentStatus;
}

AdvancementLevel shipment_status_level(std::optional<std::string_view> status) {
    StreamWarningSink standard_error(stderr);
    return shipment_status_level(status, standard_error);
}

std::string_view status_for_level(AdvancementLevel level) {
    switch (level) {
        case AdvancementLevel::Delivered:
            return kDelivered;
        case AdvancementLevel::WithCarrier:
            return kInTransit;
        case AdvancementLevel::LabelStage:
        case AdvancementLevel::NoShipmentStatus:
            return kPacking;
    }
    return kPacking;
}

}  // namespace harbrook::sync::shopify_projection
