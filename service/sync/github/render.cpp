#include "service/sync/github/render.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "service/text/utf8.hpp"

namespace harbrook::sync::github {
namespace {

// GitHub's limits, in characters (Unicode code points), not bytes.
constexpr std::size_t kTitleLimit = 256;
constexpr std::size_t kBodyLimit = 65'536;
// Room kept for the line that says what was left out.
constexpr std::size_t kOmissionRoom = 160;

std::string thousands(std::size_t value) {
    std::string digits = std::to_string(value);
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return digits;
}

// A value on one line: line breaks become spaces.
std::string one_line(std::string_view value) {
    std::string out(value);
    std::ranges::replace(out, '\r', ' ');
    std::ranges::replace(out, '\n', ' ');
    return out;
}

std::size_t longest_backtick_run(std::string_view value) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (const char c : value) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// An id inside a marker (an HTML comment): nothing in it may close the
// comment or open another.
std::string marker_text(std::string_view value) {
    std::string out;
    for (const char c : value) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else
            out += c == '\r' || c == '\n' ? ' ' : c;
    }
    return out;
}

// A stored value as Markdown that shows it exactly as written and does
// nothing else: an inline code span. GitHub creates no mention, issue
// reference or autolink inside code, Markdown is not read there, and no HTML
// either ("<!--" opens no comment, "&amp;" shows as typed), so the value
// needs no escaping. The delimiter is one backtick longer than any run of
// backticks in the value, and a space pads a value that starts or ends with
// a backtick (CommonMark strips one such space on each side).
std::string literal(std::string_view value) {
    const std::string flat = one_line(value);
    if (flat.empty())
        return "(empty)";
    const std::string fence(longest_backtick_run(flat) + 1, '`');
    const bool pad =
        flat.front() == '`' || flat.back() == '`' || (flat.front() == ' ' && flat.back() == ' ');
    const char* space = pad ? " " : "";
    return fmt::format("{}{}{}{}{}", fence, space, flat, space, fence);
}

std::string literal_or(const std::optional<std::string>& value, std::string_view fallback) {
    return value ? literal(*value) : std::string(fallback);
}

// Lines of text kept as written, as a fenced code block: a fence of
// backticks longer than any run of them inside, so no line can close it.
std::string literal_block(std::string_view value) {
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\r') {
            text += '\n';
            if (i + 1 < value.size() && value[i + 1] == '\n')
                ++i;
        } else {
            text += value[i];
        }
    }
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    const std::string fence(std::max<std::size_t>(3, longest_backtick_run(text) + 1), '`');
    return fmt::format("{}\n{}{}\n", fence, text, fence);
}

void line(std::string& body, std::string_view name, const std::string& value) {
    body += fmt::format("**{}:** {}\n", name, value);
}

// A title is plain text on GitHub (no Markdown, no HTML): kept as written,
// on one line, cut to GitHub's limit with a visible "…".
std::string fit_title(std::string_view title) {
    std::string flat = one_line(title);
    if (text::utf8_length(flat) <= kTitleLimit)
        return flat;
    flat.resize(text::utf8_prefix_bytes(flat, kTitleLimit - 1));
    return flat + "…";
}

// `text` (whole lines) followed by `marker` as the last line, within
// GitHub's limit: when too long, whole lines from the end are left out
// (a cut inside a line could open a code span it never closes) and a line
// says how many.
std::string finish_body(std::string_view text, std::string_view marker) {
    const std::string tail = fmt::format("\n{}\n", marker);
    if (text::utf8_length(text) + text::utf8_length(tail) <= kBodyLimit)
        return fmt::format("{}{}", text, tail);
    const std::size_t budget = kBodyLimit - text::utf8_length(tail) - kOmissionRoom;
    std::size_t kept = 0;  // bytes of whole lines kept
    std::size_t used = 0;  // their characters
    std::size_t left_out = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
        const std::size_t size = text::utf8_length(text.substr(at, end - at));
        if (left_out == 0 && used + size <= budget) {
            used += size;
            kept = end;
        } else {
            ++left_out;
        }
        at = end;
    }
    return fmt::format(
        "{}…\n\n_{} more {} left out: GitHub takes at most {} characters in an issue._\n{}",
        text.substr(0, kept), thousands(left_out), left_out == 1 ? "line" : "lines",
        thousands(kBodyLimit), tail);
}

IssueContent fitted(std::string title, std::string_view text, std::string_view marker,
                    std::string label) {
    IssueContent content;
    content.title = fit_title(title);
    content.body = finish_body(text, marker);
    content.labels = {std::move(label)};
    return content;
}

}  // namespace

std::string_view label_for(EntityKind entity) {
    switch (entity) {
        case EntityKind::card:
            return "hb-card";
        case EntityKind::product:
            return "hb-product";
        case EntityKind::unit:
            return "hb-unit";
        case EntityKind::recipient:  // a project item, never an issue: no label is used
            return "hb-recipient";
    }
    return {};
}

std::string entity_marker(EntityKind entity, std::string_view entity_id) {
    return fmt::format("<!-- harbrook:{}:{} -->", db::sqlite::stored_text(entity),
                       marker_text(entity_id));
}

std::string note_marker(std::string_view card_id, std::int64_t note_id) {
    return fmt::format("<!-- harbrook:note:{}:{} -->", marker_text(card_id), note_id);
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
    const std::string& order_value = card.shopify_order_name.value_or(card.card_id);
    std::string recipient_value = "unknown";
    std::string recipient = "unknown";
    if (card.recipient_name) {
        recipient_value = *card.recipient_name;
        recipient = literal(*card.recipient_name);
    } else if (card.is_unassigned && card.unassigned_customer_name) {
        recipient_value = *card.unassigned_customer_name + " (unassigned)";
        recipient = literal(*card.unassigned_customer_name) + " (unassigned)";
    }

    std::string body;
    line(body, "Order", literal(order_value));
    line(body, "Recipient", recipient);
    std::string status = literal_or(card.shipment_status, "unknown");
    if (card.shipment_status_date)
        status += fmt::format(" ({})", literal(*card.shipment_status_date));
    line(body, "Shipment", status);
    if (card.partial_data)
        body += "_Only part of this order's data is known._\n";
    body += "\n### Products\n";
    if (card.product_names.empty())
        body += "none\n";
    for (const std::string& name : card.product_names)
        body += fmt::format("- {}\n", literal(name));
    body += "\n### Serials\n";
    if (units.empty())
        body += "none\n";
    for (const auto& unit : units)
        body += fmt::format("- {} ({})\n", literal(unit.serial_id), literal(unit.product_id));
    return fitted(fmt::format("Order {} for {}", order_value, recipient_value), body,
                  entity_marker(EntityKind::card, card.card_id),
                  std::string(label_for(EntityKind::card)));
}

IssueContent render_product(const db::sqlite::ProductRow& product,
                            const UnattachedUnits& unattached) {
    std::string body;
    line(body, "Product", literal(product.name));
    line(body, "Id", literal(product.product_id));
    if (product.shopify_product_url)
        line(body, "Shopify", literal(*product.shopify_product_url));
    if (product.image_url)
        line(body, "Image", literal(*product.image_url));
    if (unattached.count > 0) {
        line(body, "Units not attached",
             literal(fmt::format("{} of its units could not be made sub-issues of this issue; "
                                 "one reason: {}",
                                 unattached.count, unattached.reason)));
    }
    return fitted(fmt::format("Product {}", product.name), body,
                  entity_marker(EntityKind::product, product.product_id),
                  std::string(label_for(EntityKind::product)));
}

IssueContent render_unit(const db::sqlite::SerialUnitRow& unit,
                         std::optional<std::int64_t> card_issue) {
    std::string body;
    line(body, "Serial", literal(unit.serial_id));
    line(body, "Product", literal(unit.product_id));
    line(body, "State", literal(unit.state));
    if (unit.assigned_card_id) {
        // The card's issue is the one reference made on purpose.
        line(body, "Card",
             card_issue ? fmt::format("#{}", *card_issue) : literal(*unit.assigned_card_id));
    }
    if (unit.assigned_at)
        line(body, "Assigned", literal(*unit.assigned_at));
    return fitted(fmt::format("Unit {} ({})", unit.serial_id, unit.product_id), body,
                  entity_marker(EntityKind::unit, unit.serial_id),
                  std::string(label_for(EntityKind::unit)));
}

// A note longer than a comment may be is cut, not split over several
// comments: one comment per note keeps "every note exactly once" a matter of
// one recorded comment id. The cut is visible, says how much was left out,
// and leaves the marker last.
std::string render_note_comment(std::string_view card_id, const db::sqlite::UnsyncedNote& note) {
    std::string head = literal(note.note_date);
    if (note.author)
        head += fmt::format(" by {}", literal(*note.author));
    head += "\n\n";
    const std::string tail = fmt::format("\n{}\n", note_marker(card_id, note.id));
    std::string content = note.content;
    std::string omission;
    const std::size_t whole = text::utf8_length(literal_block(content));
    if (text::utf8_length(head) + whole + text::utf8_length(tail) > kBodyLimit) {
        // The block of the whole note bounds the fences of any part of it.
        const std::size_t fences = whole - text::utf8_length(content);
        const std::size_t budget =
            kBodyLimit - text::utf8_length(head) - fences - text::utf8_length(tail) - kOmissionRoom;
        const std::size_t total = text::utf8_length(content);
        content.resize(text::utf8_prefix_bytes(content, budget));
        content += "…";
        omission = fmt::format(
            "\n_{} more characters of this note left out: GitHub takes at most {} in a "
            "comment._\n",
            thousands(total - budget), thousands(kBodyLimit));
    }
    return head + literal_block(content) + omission + tail;
}

}  // namespace harbrook::sync::github
