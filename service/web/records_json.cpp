#include "service/web/records_json.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace harbrook::web {
namespace {

using nlohmann::json;

template <class T>
json or_null(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

// Texts come from the store, which holds UTF-8 only; dump() would throw on
// anything else, so replace stays a guard, not a path.
std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json card_of(const db::sqlite::BoardCard& card, const IssueRepository& repository) {
    json issue = {{"state", db::sqlite::to_string(card.issue)},
                  {"number", or_null(card.issue_number)},
                  {"url", nullptr}};
    if (card.issue_number && repository)
        issue["url"] =
            fmt::format("https://github.com/{}/issues/{}", *repository, *card.issue_number);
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

}  // namespace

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

std::string card_json(const db::sqlite::CardRow& card) {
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
                     {"email", or_null(card.email)},
                     {"status", or_null(card.shipment_status)},
                     {"date", or_null(card.shipment_status_date)},
                     {"products", card.product_names},
                     {"issue_number", or_null(card.github_issue_number)},
                     {"notes", std::move(notes)}});
}

}  // namespace harbrook::web
