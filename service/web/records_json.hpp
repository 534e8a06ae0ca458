// The JSON the page reads: the board's cards and pages, and one card. One
// shape per record, documented where it is built; pure functions, safe on
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/db/sqlite/board.hpp"
#include "service/db/sqlite/records.hpp"

namespace harbrook::web {

// The GitHub repository ("OWNER/NAME") whose issues mirror the cards, for
// the links to them; absent: issue numbers without links.
using IssueRepository = std::optional<std::string>;

// {"group": N, "name": "Preparing", "cards": [card...], "next": {"date",
// "id"} or null}; a card is {"id", "order", "recipient", "status", "date",
// "products": [...], "units", "issue": {"state", "number", "url"}}.
[[nodiscard]] std::string board_page_json(int group, const db::sqlite::BoardPage& page,
                                          const IssueRepository& repository);
// {"groups": [page...]}, the pages in group order.
[[nodiscard]] std::string board_json(const std::vector<db::sqlite::BoardPage>& pages,
                                     const IssueRepository& repository);
// {"cards": [card...]}: a search's cards, best first, each as on the board.
[[nodiscard]] std::string search_json(const std::vector<db::sqlite::BoardCard>& cards,
                                      const IssueRepository& repository);
// One card as its detail view shows it: the card's row, its version (for
// edits by version), the units it holds, how its issue stands and the shop
// its order came from when the sync state names exactly one.
struct CardDetail {
    db::sqlite::CardRow card;
    std::int64_t version = 1;
    std::vector<db::sqlite::SerialUnitRow> units;  // by serial
    db::sqlite::IssueState issue = db::sqlite::IssueState::none;
    std::optional<std::string> shop;  // "NAME.myshopify.com"
};

// {"id", "order", "recipient", "recipient_id", "email", "status", "date",
// "version", "products", "units": [unit...], "issue": {"state", "number",
// "url"}, "shopify_url", "notes": [{"date", "content", "author"}]}, the
// notes newest first; shopify_url is the order in the shop's admin, null
// without a shop or an order id.
[[nodiscard]] std::string card_json(const CardDetail& detail, const IssueRepository& repository);

}  // namespace harbrook::web
