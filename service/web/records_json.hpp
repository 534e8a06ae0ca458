// The JSON the page reads: the board's cards and pages, and one card. One
// shape per record, documented where it is built; pure functions, safe on
// any thread.
#pragma once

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
// {"id", "order", "recipient", "email", "status", "date", "products",
// "issue_number", "notes": [{"date", "content", "author"}]}.
[[nodiscard]] std::string card_json(const db::sqlite::CardRow& card);

}  // namespace harbrook::web
