// The web app's routes: each a thin adapter from a request to a store read
// and back to JSON, or to one of the embedded assets. Requests reach Site
// only through its handle(), which has the Guard screen them first: no route
// runs for a caller the guard refuses.
//
//   GET /                      the page (index.html)
//   GET /assets/NAME           an embedded asset, by exact name
//   GET /api/session           {"csrf": TOKEN}, for the page's writes
//   GET /api/board             the first page of every group (board_json)
//   GET /api/board?group=N[&limit=L][&after_date=D&after_id=I]
//                              one page of one group (board_page_json)
//   GET /api/cards/ID          one card (card_json); 404 for an unknown id
//   GET /api/changes           {"version": "N"}: changes when another
//                              connection wrote to the file; the page polls it
//
// Thread-safe: any number of server threads may call handle() at once; the
// store serialises its own use. The store is borrowed and must outlive the
// Site. No GitHub or Shopify token is known here, so none can reach a page.
#pragma once

#include "service/db/sqlite/store.hpp"
#include "service/web/guard.hpp"
#include "service/web/message.hpp"
#include "service/web/records_json.hpp"

namespace harbrook::web {

struct SiteOptions {
    IssueRepository repository;  // for links to the cards' issues
    int page_size = 50;          // cards per group page unless a request asks for fewer
};

class Site {
  public:
    Site(const db::sqlite::SqliteStore& store, Guard guard, SiteOptions options)
        : store_(store), guard_(std::move(guard)), options_(std::move(options)) {}

    // The response to `request`, every refusal included.
    [[nodiscard]] Response handle(const Request& request) const;

  private:
    [[nodiscard]] Response route(const Request& request, const Target& target) const;
    [[nodiscard]] Response board(const Target& target) const;
    [[nodiscard]] Response card(std::string_view id) const;
    [[nodiscard]] Response changes() const;

    const db::sqlite::SqliteStore& store_;
    Guard guard_;
    SiteOptions options_;
};

}  // namespace harbrook::web
