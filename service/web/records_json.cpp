/*
 * Turns records from the store into the JSON text the routes answer with, in two ways. Board pages
 * and search results are appended piece by piece to one string owned by the caller: each helper
 * adds one complete JSON value, so the commas and braces around it belong to the function that
 * calls it. A single card, a unit and a recipient are built as json values instead, and dump()
 * makes the card's text. Both ways share the same rule for links, where a missing part gives null
 * instead of a broken address.
 */
#include "service/web/records_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

#include "service/sync/shopify/mapping.hpp"
#include "service/web/record_values.hpp"

namespace harbrook::web {
namespace {

using nlohmann::json;

// Keeps the key in the answer when the value is absent, so the reader finds null there and not a
// missing key. Both branches are wrapped in json because the conditional needs one type.
template <class T>
json or_null(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

// The board's and a search's cards are written straight as text, not built
// as a json value first: built as a value, a board of 350 cards spent more
// time allocating the value's nodes than the store spent reading the rows.
// The text is what dump() gives for the same value (its keys in its order).

// A text as a JSON string. Most texts need no escape; any other goes
// through dump(), which escapes it and replaces invalid UTF-8.
void append_text(std::string& out, std::string_view text) {
    // Bytes from 0x80 up count as not plain although JSON needs no escape for them: dump() is what
    // checks that they form valid UTF-8. A text such as "Ann" is copied between quotes, while one
    // with a quote, a backslash, a newline or an accented letter goes through dump(). An empty
    // text is plain and gives a pair of quotes.
    const bool plain = std::ranges::all_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
    });
    if (!plain) {
        out += dump(json(std::string(text)));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
    if (text)
        append_text(out, *text);
    else
        out += "null";
}

// Keys stand in alphabetical order, inside "issue" too, because nlohmann::json sorts an object's
// keys. A new field belongs at its sorted place, or the text no longer matches what dump() gives.
void append_card(std::string& out, const db::sqlite::BoardCard& card,
                 const IssueRepository& repository) {
    out += R"({"date":)";
    append_optional(out, card.shipment_date);
    out += R"(,"id":)";
    append_text(out, card.card_id);
    out += R"(,"issue":{"number":)";
    out += card.issue_number ? std::to_string(*card.issue_number) : std::string("null");
    out += R"(,"state":)";
    append_text(out, db::sqlite::to_string(card.issue));
    out += R"(,"url":)";
    // The rule for when a link exists stays in issue_url(). Its answer is a json value, so it is
    // turned back into an optional text that append_optional() can write.
    const json url = issue_url(card.issue_number, repository);
    append_optional(out, url.is_string() ? std::optional(url.get<std::string>()) : std::nullopt);
    out += R"(},"order":)";
    append_optional(out, card.order_name);
    out += R"(,"products":[)";
    // The comma goes before each item but the first, so an empty list gives [] and no comma
    // trails.
    for (std::size_t i = 0; i < card.products.size(); ++i) {
        if (i > 0)
            out += ',';
        append_text(out, card.products[i]);
    }
    out += R"(],"recipient":)";
    append_optional(out, card.recipient);
    out += R"(,"status":)";
    append_optional(out, card.shipment_status);
    out += R"(,"units":)";
    out += std::to_string(card.units_assigned);
    out += '}';
}

void append_cards(std::string& out, const std::vector<db::sqlite::BoardCard>& cards,
                  const IssueRepository& repository) {
    out += '[';
    for (std::size_t i = 0; i < cards.size(); ++i) {
        if (i > 0)
            out += ',';
        append_card(out, cards[i], repository);
    }
    out += ']';
}

// `group` must not be negative: only its upper end is checked before it indexes kBoardStatuses. A
// number at or past the end of that list is named "Other".
void append_page(std::string& out, int group, const db::sqlite::BoardPage& page,
                 const IssueRepository& repository) {
    out += R"({"cards":)";
    append_cards(out, page.cards, repository);
    const bool named = group < static_cast<int>(db::sqlite::kBoardStatuses.size());
    out += R"(,"group":)";
    out += std::to_string(group);
    out += R"(,"name":)";
    append_text(out, named ? db::sqlite::kBoardStatuses[static_cast<std::size_t>(group)]
                           : std::string_view("Other"));
    out += R"(,"next":)";
    // The two parts of the cursor are what Site::board() takes back as after_date and after_id to
    // read on from here.
    if (page.next) {
        out += R"({"date":)";
        append_text(out, page.next->shipment_date);
        out += R"(,"id":)";
        append_text(out, page.next->card_id);
        out += '}';
    } else {
        out += "null";
    }
    out += '}';
}

// The order's page in the shop's admin, when both the shop and the order's
// id are known.
json shopify_url(const CardDetail& detail) {
    constexpr std::string_view kSuffix = ".myshopify.com";
    // The suffix test also protects the subtraction below: a shop shorter than the suffix would
    // make the length wrap around.
    if (!detail.shop || !detail.card.shopify_order_id || !detail.shop->ends_with(kSuffix))
        return nullptr;
    // With the shop "acme.myshopify.com", 18 characters less the suffix's 14 leave the first 4,
    // "acme".
    const std::string handle = detail.shop->substr(0, detail.shop->size() - kSuffix.size());
    return fmt::format("https://admin.shopify.com/store/{}/orders/{}", handle,
                       sync::shopify::legacy_id_of(*detail.card.shopify_order_id));
}

}  // namespace

// Needs both parts: a card without an issue and a server without a repository each give null. The
// repository goes in as it stands, so it must already have the OWNER/NAME form.
json issue_url(const std::optional<std::int64_t>& number, const IssueRepository& repository) {
    if (!number || !repository)
        return nullptr;
    return fmt::format("https://github.com/{}/issues/{}", *repository, *number);
}

// Texts come from the store, which holds UTF-8 only; dump() would throw on
// anything else, so replace stays a guard, not a path.
std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A braced list of pairs that each start with a string becomes a JSON object; an entry of another
// form would turn the whole list into an array.
json unit_json(const db::sqlite::SerialUnitRow& unit) {
    return {{"serial", unit.serial_id},
            {"product", unit.product_id},
            {"state", unit.state},
            {"card", or_null(unit.assigned_card_id)},
            {"assigned_at", or_null(unit.assigned_at)}};
}

json recipient_json(const db::sqlite::RecipientRow& recipient) {
    return {{"id", recipient.recipient_id},
            {"name", or_null(recipient.name)},
            {"discord_username", or_null(recipient.discord_username)},
            {"discord_user_id", or_null(recipient.discord_user_id)},
            {"shopify_customer_id", or_null(recipient.shopify_customer_id)},
            {"purpose", or_null(recipient.purpose)},
            {"version", recipient.version}};
}

std::string board_page_json(int group, const db::sqlite::BoardPage& page,
                            const IssueRepository& repository) {
    std::string out;
    append_page(out, group, page, repository);
    return out;
}

// A page's position in `pages` becomes its group number and so picks its name: the caller must
// pass the pages in group order, with an empty page kept in its place.
std::string board_json(const std::vector<db::sqlite::BoardPage>& pages,
                       const IssueRepository& repository) {
    std::string out = R"({"groups":[)";
    for (std::size_t group = 0; group < pages.size(); ++group) {
        if (group > 0)
            out += ',';
        append_page(out, static_cast<int>(group), pages[group], repository);
    }
    out += "]}";
    return out;
}

std::string search_json(const std::vector<db::sqlite::BoardCard>& cards,
                        const IssueRepository& repository) {
    std::string out = R"({"cards":)";
    append_cards(out, cards, repository);
    out += '}';
    return out;
}

// The json value sorts the keys itself, so the order of the entries here does not show in the
// text.
std::string card_json(const CardDetail& detail, const IssueRepository& repository) {
    const db::sqlite::CardRow& card = detail.card;
    // Starts as an explicit array because a default json value is null: a card without units must
    // still give []. The notes below start the same way.
    json units = json::array();
    for (const auto& unit : detail.units)
        units.push_back(unit_json(unit));
    json notes = json::array();
    for (const auto& note : card.notes)
        notes.push_back({{"date", note.note_date},
                         {"content", note.content},
                         {"author", or_null(note.author)}});
    // "recipient" shows the unassigned customer's name only when the card is marked unassigned and
    // that name is present; otherwise it falls back to recipient_name, which may itself be null.
    return dump(json{{"id", card.card_id},
                     {"order", or_null(card.shopify_order_name)},
                     {"recipient", or_null(card.is_unassigned && card.unassigned_customer_name
                                               ? card.unassigned_customer_name
                                               : card.recipient_name)},
                     {"recipient_id", or_null(card.recipient_id)},
                     {"email", or_null(card.email)},
                     {"status", or_null(card.shipment_status)},
                     {"date", or_null(card.shipment_status_date)},
                     {"version", detail.version},
                     {"products", card.product_names},
                     {"units", std::move(units)},
                     {"issue",
                      {{"state", db::sqlite::to_string(detail.issue)},
                       {"number", or_null(card.github_issue_number)},
                       {"url", issue_url(card.github_issue_number, repository)}}},
                     {"shopify_url", shopify_url(detail)},
                     {"notes", std::move(notes)}});
}

}  // namespace harbrook::web
