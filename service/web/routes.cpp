#include "service/web/routes.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "service/text/ascii.hpp"
#include "service/web/assets.hpp"

namespace harbrook::web {
namespace {

using db::sqlite::StoreError;

Response not_found() {
    return json_response(404, R"({"error":"not found"})");
}

Response bad_request(std::string_view why) {
    return json_response(400, nlohmann::json{{"error", why}}.dump());
}

// A store failure: the page learns that the read failed, the details stay
// out of it (they may name the file's path).
Response store_failure(const StoreError&) {
    return json_response(500, R"({"error":"the database could not be read"})");
}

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
    const auto value = text::parse_int64(found->second);
    if (!value || *value < low || *value > high)
        return std::nullopt;
    return static_cast<int>(*value);
}

}  // namespace

Response Site::handle(const Request& request) const {
    if (auto refusal = guard_.screen(request))
        return std::move(*refusal);
    // The guard has parsed the target once already: it cannot fail here.
    auto target = parse_target(request.target);
    if (!target)
        return text_response(400, target.error() + "\n");
    if (request.method != "GET" && request.method != "HEAD") {
        auto refusal = text_response(405, "this server only reads for now\n");
        refusal.headers.emplace_back("Allow", "GET, HEAD");
        return refusal;
    }
    return route(request, *target);
}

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
    return not_found();
}

Response Site::board(const Target& target) const {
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
    const auto group = int_parameter(target, "group", 0, db::sqlite::kBoardOtherGroup);
    if (!group)
        return bad_request(fmt::format("group must be 0 to {}", db::sqlite::kBoardOtherGroup));
    std::optional<db::sqlite::BoardCursor> after;
    const auto date = target.query.find("after_date");
    const auto id = target.query.find("after_id");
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
    if (id.empty())
        return not_found();
    auto card = store_.call(&db::sqlite::Records::load_card, std::string(id));
    if (!card)
        return store_failure(card.error());
    if (!*card)
        return not_found();
    return json_response(200, card_json(**card));
}

Response Site::changes() const {
    auto version = store_.with_connection([](db::sqlite::Connection& connection) {
        return db::sqlite::read_data_version(connection);
    });
    if (!version)
        return store_failure(version.error());
    return json_response(200, nlohmann::json{{"version", std::to_string(*version)}}.dump());
}

}  // namespace harbrook::web
