#include "service/sync/github/render.hpp"

#include <fmt/format.h>

namespace harbrook::sync::github {
namespace {

// A stored value as Markdown text: HTML is neutralised so that no value can
// open a comment (and so forge a marker) or inject markup; line breaks
// become spaces so that a value stays on its line.
std::string escape(std::string_view value, bool keep_lines) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\r':
            case '\n':
                out += keep_lines ? c : ' ';
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string text(std::string_view value) {
    return escape(value, /*keep_lines=*/false);
}

std::string text_or(const std::optional<std::string>& value, std::string_view fallback) {
    return value ? text(*value) : std::string(fallback);
}

void line(std::string& body, std::string_view name, const std::string& value) {
    body += fmt::format("**{}:** {}\n", name, value);
}

}  // namespace

std::optional<std::string_view> label_for(std::string_view entity_type) {
    if (entity_type == "card")
        return "hb-card";
    if (entity_type == "product")
        return "hb-product";
    if (entity_type == "unit")
        return "hb-unit";
    return std::nullopt;
}

std::string entity_marker(std::string_view entity_type, std::string_view entity_id) {
    return fmt::format("<!-- harbrook:{}:{} -->", entity_type, text(entity_id));
}

std::string note_marker(std::string_view card_id, std::int64_t note_id) {
    return fmt::format("<!-- harbrook:note:{}:{} -->", text(card_id), note_id);
}

bool ends_with_marker(std::string_view body, std::string_view marker) {
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' '))
        body.remove_suffix(1);
    if (!body.ends_with(marker))
        return false;
    body.remove_suffix(marker.size());
    return body.empty() || body.back() == '\n';
}

IssueContent render_card(const db::sqlite::CardRow& card,
                         const std::vector<db::sqlite::SerialUnitRow>& units) {
    const std::string order = text_or(card.shopify_order_name, text(card.card_id));
    std::string recipient;
    if (card.recipient_name)
        recipient = text(*card.recipient_name);
    else if (card.is_unassigned && card.unassigned_customer_name)
        recipient = text(*card.unassigned_customer_name) + " (unassigned)";
    else
        recipient = "unknown";

    IssueContent content;
    content.title = fmt::format("Order {} for {}", order, recipient);
    content.labels = {"hb-card"};
    std::string& body = content.body;
    line(body, "Order", order);
    line(body, "Recipient", recipient);
    std::string status = text_or(card.shipment_status, "unknown");
    if (card.shipment_status_date)
        status += fmt::format(" ({})", text(*card.shipment_status_date));
    line(body, "Shipment", status);
    if (card.partial_data)
        body += "_Only part of this order's data is known._\n";
    body += "\n### Products\n";
    if (card.product_names.empty())
        body += "none\n";
    for (const std::string& name : card.product_names)
        body += fmt::format("- {}\n", text(name));
    body += "\n### Serials\n";
    if (units.empty())
        body += "none\n";
    for (const auto& unit : units)
        body += fmt::format("- {} ({})\n", text(unit.serial_id), text(unit.product_id));
    body += "\n" + entity_marker("card", card.card_id) + "\n";
    return content;
}

IssueContent render_product(const db::sqlite::ProductRow& product) {
    IssueContent content;
    content.title = fmt::format("Product {}", text(product.name));
    content.labels = {"hb-product"};
    std::string& body = content.body;
    line(body, "Product", text(product.name));
    line(body, "Id", text(product.product_id));
    if (product.shopify_product_url)
        line(body, "Shopify", text(*product.shopify_product_url));
    if (product.image_url)
        line(body, "Image", text(*product.image_url));
    body += "\n" + entity_marker("product", product.product_id) + "\n";
    return content;
}

IssueContent render_unit(const db::sqlite::SerialUnitRow& unit,
                         std::optional<std::int64_t> card_issue) {
    IssueContent content;
    content.title = fmt::format("Unit {} ({})", text(unit.serial_id), text(unit.product_id));
    content.labels = {"hb-unit"};
    std::string& body = content.body;
    line(body, "Serial", text(unit.serial_id));
    line(body, "Product", text(unit.product_id));
    line(body, "State", text(unit.state));
    if (unit.assigned_card_id) {
        line(body, "Card",
             card_issue ? fmt::format("#{}", *card_issue) : text(*unit.assigned_card_id));
    }
    if (unit.assigned_at)
        line(body, "Assigned", text(*unit.assigned_at));
    body += "\n" + entity_marker("unit", unit.serial_id) + "\n";
    return content;
}

std::string render_note_comment(std::string_view card_id, const db::sqlite::UnsyncedNote& note) {
    std::string body;
    body += fmt::format("**{}**", text(note.note_date));
    if (note.author)
        body += fmt::format(" by @{}", text(*note.author));
    body += "\n\n";
    body += escape(note.content, /*keep_lines=*/true);  // the note keeps its own lines
    body += "\n\n" + note_marker(card_id, note.id) + "\n";
    return body;
}

}  // namespace harbrook::sync::github
