#include "service/web/records_json.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "service/sync/shopify/mapping.hpp"
#include "service/web/record_values.hpp"

namespace harbrook::web {
namespace {

using nlohmann::json;

template <class T>
json or_null(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

json card_of(const db::sqlite::BoardCard& card, const IssueRepository& repository) {
    json issue = {{"state", db::sqlite::to_string(card.issue)},
                  {"number", or_null(card.issue_number)},
                  {"url", issue_url(card.issue_number, repository)}};
    return {{"id", card.card_id},
            {"order", or_null(card.order_name)},
            {"recipient", or_null(card.recipient)},
            {"status", or_null(card.shipment_status)},
            {"date", or_null(card.shipment_date)},
            {"products", card.products},
            {"units", card.units_assigned},
            {"issue", std::move(issue)}};
}

json page_of(int group, const db::sqlite::BoardPage& page, const IssueRepository& repository) {
    json cards = json::array();
    for (const auto& card : page.cards)
        cards.push_back(card_of(card, repository));
    const bool named = group < static_cast<int>(db::sqlite::kBoardStatuses.size());
    return {
        {"group", group},
        {"name", named ? std::string(db::sqlite::kBoardStatuses[static_cast<std::size_t>(group)])
                       : std::string("Other")},
        {"cards", std::move(cards)},
        {"next", page.next ? json{{"date", page.next->shipment_date}, {"id", page.next->card_id}}
                           : json(nullptr)}};
}

// The order's page in the shop's admin, when both the shop and the order's
// id are known.
json shopify_url(const CardDetail& detail) {
    constexpr std::string_view kSuffix = ".myshopify.com";
    if (!detail.shop || !detail.card.shopify_order_id || !detail.shop->ends_with(kSuffix))
        return nullptr;
    const std::string handle = detail.shop->substr(0, detail.shop->size() - kSuffix.size());
    return fmt::format("https://admin.shopify.com/store/{}/orders/{}", handle,
                       sync::shopify::legacy_id_of(*detail.card.shopify_order_id));
}

}  // namespace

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
    return dump(page_of(group, page, repository));
}

std::string board_json(const std::vector<db::sqlite::BoardPage>& pages,
                       const IssueRepository& repository) {
    json groups = json::array();
    for (std::size_t group = 0; group < pages.size(); ++group)
        groups.push_back(page_of(static_cast<int>(group), pages[group], repository));
    return dump(json{{"groups", std::move(groups)}});
}

std::string search_json(const std::vector<db::sqlite::BoardCard>& cards,
                        const IssueRepository& repository) {
    json found = json::array();
    for (const auto& card : cards)
        found.push_back(card_of(card, repository));
    return dump(json{{"cards", std::move(found)}});
}

std::string card_json(const CardDetail& detail, const IssueRepository& repository) {
    const db::sqlite::CardRow& card = detail.card;
    json units = json::array();
    for (const auto& unit : detail.units)
        units.push_back(unit_json(unit));
    json notes = json::array();
    for (const auto& note : card.notes)
        notes.push_back({{"date", note.note_date},
                         {"content", note.content},
                         {"author", or_null(note.author)}});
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
