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
//   GET /api/search?q=TEXT     the cards matching TEXT (search_json), at
//                              most kSearchMax; 400 without q or with a q
//                              longer than kSearchQueryMax bytes
//   GET /api/recipients?q=TEXT {"recipients": [recipient...]}: the stored
//                              recipients whose name or handles hold TEXT
//                              (at most kRecipientsMax); without q, the
//                              first kRecipientsMax by name; &limit=L
//                              (1 to kRecipientsListMax) asks for L
//   GET /api/recipients/ID     one recipient: the row's fields, "purpose",
//                              "vision_rx_od", "vision_rx_os", "products",
//                              "cards": [{"id", "order", "status", "date"}],
//                              "units": [held unit...], "notes": [{"card",
//                              "order", "date", "content", "author"}] newest
//                              first; 404 for an unknown id
//   GET /api/products          {"products": [{"id", "name", "states":
//                              {STATE: COUNT}}]} by name
//   GET /api/products/ID       {"id", "name", "units": [held unit...]}; a
//                              held unit is {"serial", "state", "card",
//                              "order", "recipient", "issue", "issue_url"};
//                              404 for an unknown id
//   GET /api/mirror            {"queue": [{"id", "entity_type", "entity_id",
//                              "edit_type", "created_at", "retry_count",
//                              "last_attempted_at", "next_try", "dormant",
//                              "refused", "problem"}], "shops": [{"shop",
//                              "last_good_sync_at"}], "last_request_at"}:
//                              the edits waiting for GitHub in queue order,
//                              each shop's last good sync and the last
//                              request sent to GitHub in the hour kept;
//                              "delivery": {"running", "unavailable",
//                              "last": {"by", "started_at", "finished_at",
//                              "delivered", "failed", "dormant",
//                              "still_due", "stopped"} or null}
//   GET /api/changes           {"version": "N.M"}: changes when another
//                              connection wrote to the file (N, SQLite's
//                              data_version) or this server did (M, its
//                              own writes and delivery passes, which
//                              data_version does not count); the page
//                              polls it
//
// The writes (POST, a JSON object as the body; write_routes.cpp), each one
// of the team's actions (service/work/team_actions.hpp). An action's refusal
// answers 404 (unknown card, unit, product or recipient), 409 (the record
// moved on) or 422 (the input), as {"error": message}; a version conflict
// adds "current", the record as stored now. A body that is not a JSON
// object answers 400.
//
//   POST /api/cards/ID/units      {"serial", "product"?}: assign a unit
//   POST /api/cards/ID/notes      {"content"}: a note by the server's author
//   POST /api/cards/ID/recipient  {"recipient": ID or null, "version"}
//   POST /api/units/unassign      {"serial", "product"?}
//   POST /api/units/state         {"serial", "product"?, "state"}
//   POST /api/products/ID/units   {"serials": "one per line"}, at most
//                                 kMaxSerialsPerPost
//   POST /api/recipients          {"name", "discord_username"?,
//                                 "discord_user_id"?, "shopify_customer_id"?,
//                                 "purpose"? (absent: kept; "": cleared)}
//   POST /api/recipients/ID       the same fields and "version"
//   POST /api/queue/revive        {"ids": [ID...]} or {"all": true}: makes
//                                 refused and dormant edits active again
//                                 (queue revive); {"revived": N}; an id
//                                 not in the queue answers 404, nothing
//                                 revived
//   POST /api/mirror/deliver      {}: starts one flush pass (Delivery);
//                                 202 {"delivering": true}, or 409 with
//                                 "holder" {"holder", "pid", "host",
//                                 "until"} (as the lease records it) when
//                                 another runner holds the flush lease, 409
//                                 while this app's pass goes on, 503 when
//                                 the app has no token or repository
//
// Thread-safe: any number of server threads may call handle() at once; the
// store serialises its own use. The store is borrowed and must outlive the
// Site, as must the Delivery when one is given. No GitHub or Shopify token
// is known here (the Delivery's client keeps its own), so none can reach a
// page.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "service/db/sqlite/store.hpp"
#include "service/web/delivery.hpp"
#include "service/web/guard.hpp"
#include "service/web/message.hpp"
#include "service/web/records_json.hpp"

namespace harbrook::web {

// The longest search text a request may send: longer than any order name,
// email or serial, short enough that no query costs more than a typed one.
inline constexpr std::size_t kSearchQueryMax = 200;

// The most serials one add of units from the page takes: a pasted list, or
// a box of units scanned in a row.
inline constexpr std::size_t kMaxSerialsPerPost = 200;

// The most recipients a picker shows at once.
inline constexpr std::int64_t kRecipientsMax = 20;
// The most recipients the recipients screen lists at once.
inline constexpr std::int64_t kRecipientsListMax = 200;

// The answers every read route shares: no such record, and a failed read
// (whose details stay out of the page: they may name the file's path).
[[nodiscard]] Response not_found_response();
[[nodiscard]] Response store_failure_response();

struct SiteOptions {
    IssueRepository repository;  // for links to the cards' issues
    int page_size = 50;          // cards per group page unless a request asks for fewer
    // Who the notes written from the page are by (serve --author); without
    // one, a note is refused.
    std::optional<std::string> author;
    // Runs "Deliver now" and keeps the last pass; borrowed. Without one the
    // mirror has no delivery and the route answers 503.
    Delivery* delivery = nullptr;
};

// One card as its detail view shows it; absent when there is no such card.
[[nodiscard]] std::expected<std::optional<CardDetail>, db::sqlite::StoreError> read_card_detail(
    const db::sqlite::SqliteStore& store, const std::string& card_id);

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
    [[nodiscard]] Response search(const Target& target) const;
    [[nodiscard]] Response changes() const;
    [[nodiscard]] Response recipients(const Target& target) const;
    // The screens' reads: page_routes.cpp.
    [[nodiscard]] Response recipient(std::string_view id) const;
    [[nodiscard]] Response products() const;
    [[nodiscard]] Response product(std::string_view id) const;
    [[nodiscard]] Response mirror() const;
    // The writes: write_routes.cpp.
    [[nodiscard]] Response write(const Request& request, const Target& target) const;

    const db::sqlite::SqliteStore& store_;
    Guard guard_;
    SiteOptions options_;
    // The writes this Site made: a page polling /api/changes learns of them
    // too, which data_version (blind to the connection's own commits) does
    // not tell.
    mutable std::atomic<std::uint64_t> own_writes_{0};
};

}  // namespace harbrook::web
