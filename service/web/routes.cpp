/*
 * Answers HTTP requests by reading the store and turning the rows into JSON, or by sending an
 * embedded asset. Site::handle() screens a request, parses its target and picks by method between
 * write() and route(), which picks the handler by path. A handler checks its parameters before it
 * touches the store, so a bad request costs no read; a failed read then gives 500 and a missing
 * record 404. Store access goes through callbacks given to with_connection() or with_records(),
 * and the JSON is built after the callback has returned.
 */
#include "service/web/routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "service/db/sqlite/records.hpp"
#include "service/db/sqlite/search.hpp"
#include "service/text/ascii.hpp"
#include "service/web/assets.hpp"
#include "service/web/record_values.hpp"

namespace harbrook::web {

Response not_found_response() {
    return json_response(404, R"({"error":"not found"})");
}

// A store failure: the page learns that the read failed, the details stay
// out of it (they may name the file's path).
Response store_failure_response() {
    return json_response(500, R"({"error":"the database could not be read"})");
}

namespace {

using db::sqlite::StoreError;

Response not_found() {
    return not_found_response();
}

// Built as a json value so that quotes in `why` are escaped. This dump() throws on invalid UTF-8,
// unlike the one in record_values.hpp, so pass messages written here and not text from the
// request.
Response bad_request(std::string_view why) {
    return json_response(400, nlohmann::json{{"error", why}}.dump());
}

Response store_failure(const StoreError&) {
    return store_failure_response();
}

// The bytes are copied into the response, which then owns its body.
Response asset_response(std::string_view name) {
    const auto asset = find_asset(name);
    if (!asset)
        return not_found();
    return Response{200, std::string(content_type_of(asset->name)), std::string(asset->bytes), {}};
}

// A whole decimal query parameter within [low, high]; absent when missing,
// malformed or out of range.
std::optional<int> int_parameter(const Target& target, std::string_view name, int low, int high) {
    const auto found = target.query.find(name);
    if (found == target.query.end())
        return std::nullopt;
    // The range is checked on the 64-bit value, before the cast to int. Cast first, 4294967297
    // would become 1 and pass as a valid limit.
    const auto value = text::parse_int64(found->second);
    if (!value || *value < low || *value > high)
        return std::nullopt;
    return static_cast<int>(*value);
}

}  // namespace

// Three outcomes: an error when a read failed, an empty optional when there is no such card, and
// otherwise the detail. Callers must test the two layers in that order.
std::expected<std::optional<CardDetail>, StoreError> read_card_detail(
    const db::sqlite::SqliteStore& store, const std::string& card_id) {
    using Found = std::optional<CardDetail>;
    // The board's row is read for its issue state, which goes into the detail below. It also
    // settles early whether the card exists.
    auto board_card = store.with_connection([&](db::sqlite::Connection& connection) {
        return db::sqlite::read_board_card(connection, card_id);
    });
    if (!board_card)
        return std::unexpected(board_card.error());
    if (!*board_card)
        return Found();
    // The lambda names its return type because its returns differ: an unexpected error, an empty
    // Found and a CardDetail.
    return store.with_records(
        [&](db::sqlite::Records& records) -> std::expected<Found, StoreError> {
            // All four reads run before the first check; if several fail, the first one checked is
            // reported.
            auto card = records.load_card(card_id);
            auto stamp = records.read_card_stamp(card_id);
            auto units = records.read_units_by_card(card_id);
            auto shops = records.read_all_shopify_syncs();
            if (!card)
                return std::unexpected(card.error());
            if (!stamp)
                return std::unexpected(stamp.error());
            if (!units)
                return std::unexpected(units.error());
            if (!shops)
                return std::unexpected(shops.error());
            // Tested again although the board's row was found: that was a separate call to the
            // store, and the card may have gone in between.
            if (!*card || !*stamp)
                return Found();
            // The shop starts absent. Unless it is filled in below, shopify_url() in
            // records_json.cpp gives null.
            CardDetail detail{std::move(**card), (*stamp)->version, std::move(*units),
                              (**board_card).issue, std::nullopt};
            // Sorted by serial so that the units keep the same order from one answer to the next.
            std::ranges::sort(detail.units, {}, &db::sqlite::SerialUnitRow::serial_id);
            // The admin's address names the shop, and a card does not record
            // which shop its order came from: only a single shop is certain.
            if (shops->size() == 1)
                detail.shop = shops->front().shop;
            return detail;
        });
}

// The guard comes first, ahead of the parsing and the method check, so a refused caller learns
// nothing about either. Keep new handling below it.
Response Site::handle(const Request& request) const {
    if (auto refusal = guard_.screen(request))
        return std::move(*refusal);
    // The guard has parsed the target once already: it cannot fail here.
    auto target = parse_target(request.target);
    if (!target)
        return text_response(400, target.error() + "\n");
    // Writes leave here, before route(), so a POST to a path that only reads is answered by
    // write().
    if (request.method == "POST")
        return write(request, *target);
    // HEAD takes the same route as GET and gets a full response; to_wire() in server.cpp drops the
    // body and keeps its length.
    if (request.method != "GET" && request.method != "HEAD") {
        auto refusal = text_response(405, "this server reads with GET and writes with POST\n");
        refusal.headers.emplace_back("Allow", "GET, HEAD, POST");
        return refusal;
    }
    return route(request, *target);
}

// `path` is a view into `target`, and so are the ids cut from it: they hold only while the target
// lives. Exact paths and prefixes do not collide, since each prefix ends in a slash:
// "/api/products" is the list, "/api/products/7" gives the id "7".
Response Site::route(const Request&, const Target& target) const {
    const std::string_view path = target.path;
    if (path == "/" || path == "/index.html")
        return asset_response("index.html");
    if (path.starts_with("/assets/"))
        return asset_response(path.substr(std::string_view("/assets/").size()));
    if (path == "/api/session")
        return json_response(200, nlohmann::json{{"csrf", guard_.csrf_token()}}.dump());
    if (path == "/api/board")
        return board(target);
    if (path.starts_with("/api/cards/"))
        return card(path.substr(std::string_view("/api/cards/").size()));
    if (path == "/api/changes")
        return changes();
    if (path == "/api/search")
        return search(target);
    if (path == "/api/recipients")
        return recipients(target);
    if (path.starts_with("/api/recipients/"))
        return recipient(path.substr(std::string_view("/api/recipients/").size()));
    if (path == "/api/products")
        return products();
    if (path.starts_with("/api/products/"))
        return product(path.substr(std::string_view("/api/products/").size()));
    if (path == "/api/mirror")
        return mirror();
    return not_found();
}

// Without "group" the first page of every group is returned and a cursor in the query is ignored;
// with it, one page of that group.
Response Site::board(const Target& target) const {
    // Zero stands for a bad limit, as it lies below the lowest one allowed: limit=0 and limit=abc
    // both end in the 400 below. A missing limit takes the configured page size.
    const int limit = target.query.contains("limit")
                          ? int_parameter(target, "limit", 1, db::sqlite::kBoardPageMax).value_or(0)
                          : options_.page_size;
    if (limit == 0)
        return bad_request(fmt::format("limit must be 1 to {}", db::sqlite::kBoardPageMax));
    if (!target.query.contains("group")) {
        auto pages = store_.with_connection([&](db::sqlite::Connection& connection) {
            return db::sqlite::read_board_first_pages(connection, limit);
        });
        if (!pages)
            return store_failure(pages.error());
        return json_response(200, board_json(*pages, options_.repository));
    }
    // Zero is a real group here, so a bad value is told by the empty optional and not by a zero as
    // for the limit.
    const auto group = int_parameter(target, "group", 0, db::sqlite::kBoardOtherGroup);
    if (!group)
        return bad_request(fmt::format("group must be 0 to {}", db::sqlite::kBoardOtherGroup));
    std::optional<db::sqlite::BoardCursor> after;
    const auto date = target.query.find("after_date");
    const auto id = target.query.find("after_id");
    // True when exactly one of the two is present. Half a cursor is refused, as it would not mark
    // a place in the group.
    if ((date == target.query.end()) != (id == target.query.end()))
        return bad_request("after_date and after_id go together");
    if (id != target.query.end())
        after = db::sqlite::BoardCursor{date->second, id->second};
    auto page = store_.with_connection([&](db::sqlite::Connection& connection) {
        return db::sqlite::read_board_page(connection, *group, after, limit);
    });
    if (!page)
        return store_failure(page.error());
    return json_response(200, board_page_json(*group, *page, options_.repository));
}

Response Site::card(std::string_view id) const {
    // The path "/api/cards/" with nothing after it ends here, without a read.
    if (id.empty())
        return not_found();
    auto detail = read_card_detail(store_, std::string(id));
    if (!detail)
        return store_failure(detail.error());
    if (!*detail)
        return not_found();
    return json_response(200, card_json(**detail, options_.repository));
}

Response Site::search(const Target& target) const {
    const auto query = target.query.find("q");
    if (query == target.query.end())
        return bad_request("q is missing");
    // Counts bytes, not characters: 200 bytes pass and 201 are refused, so a text with accents
    // reaches the limit sooner. An empty q is not refused here.
    if (query->second.size() > kSearchQueryMax)
        return bad_request(fmt::format("q is longer than {} bytes", kSearchQueryMax));
    auto cards = store_.with_connection([&](db::sqlite::Connection& connection) {
        return db::sqlite::search_cards(connection, query->second, db::sqlite::kSearchMax);
    });
    if (!cards)
        return store_failure(cards.error());
    return json_response(200, search_json(*cards, options_.repository));
}

Response Site::recipients(const Target& target) const {
    const auto query = target.query.find("q");
    if (query != target.query.end() && query->second.size() > kSearchQueryMax)
        return bad_request(fmt::format("q is longer than {} bytes", kSearchQueryMax));
    // The default is 20, but a request may ask for up to 200. As in board(), zero marks a bad
    // limit, so limit=201 answers 400 and is not cut down to 200.
    const std::int64_t limit =
        target.query.contains("limit")
            ? int_parameter(target, "limit", 1, static_cast<int>(kRecipientsListMax)).value_or(0)
            : kRecipientsMax;
    if (limit == 0)
        return bad_request(fmt::format("limit must be 1 to {}", kRecipientsListMax));
    auto found = store_.with_records(
        [&](db::sqlite::Records& records)
            -> std::expected<std::vector<db::sqlite::RecipientRow>, StoreError> {
            // The presence of q decides, not its content: an empty q still goes to the search.
            if (query != target.query.end())
                return records.search_recipients(query->second, limit);
            auto page = records.list_recipients(limit, std::nullopt);
            if (!page)
                return std::unexpected(page.error());
            // The move is written out because a member of a local object is not moved by itself on
            // return; without it the rows would be copied.
            return std::move(page->rows);
        });
    if (!found)
        return store_failure(found.error());
    nlohmann::json list = nlohmann::json::array();
    for (const auto& recipient : *found)
        list.push_back(recipient_json(recipient));
    // Uses dump() from record_values.hpp, since names come from the store and a bad byte must not
    // make the answer throw.
    return json_response(200, dump(nlohmann::json{{"recipients", std::move(list)}}));
}

Response Site::changes() const {
    auto version = store_.with_connection([](db::sqlite::Connection& connection) {
        return db::sqlite::read_data_version(connection);
    });
    if (!version)
        return store_failure(version.error());
    // The delivery's passes write through this connection too, unseen by
    // data_version: their count joins the app's own writes.
    const std::uint64_t delivered =
        options_.delivery ? options_.delivery->status().changes : std::uint64_t{0};
    // With a data_version of 7, 3 own writes and 2 delivered changes the answer is "7.5". SQLite's
    // number means something only against an earlier one from the same connection, so a reader
    // should test whether the text differs, not which is greater.
    return json_response(
        200,
        nlohmann::json{{"version", fmt::format("{}.{}", *version, own_writes_.load() + delivered)}}
            .dump());
}

}  // namespace harbrook::web
