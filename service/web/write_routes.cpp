// The web app's writes (the list and their shapes: routes.hpp): each route
// reads its JSON body, runs one of the team's actions and answers with what
// the action stored, or with the action's refusal as its HTTP status. The
// guard has already checked the session, the Origin and the CSRF token.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "service/utc/timestamp.hpp"
#include "service/web/record_values.hpp"
#include "service/web/routes.hpp"
#include "service/work/team_actions.hpp"

namespace harbrook::web {
namespace {

using nlohmann::json;
using work::ActionError;
using work::ActionErrorKind;

// A null `current`, the default, leaves the key out of the body, so a caller whose own read of the
// record failed can pass null without a special case.
Response error_response(int status, std::string_view message, json current = nullptr) {
    json body = {{"error", message}};
    if (!current.is_null())
        body["current"] = std::move(current);
    return json_response(status, dump(body));
}

// The request's body as named fields. Like the store's ColumnReader it keeps
// the first failure, so a route reads every field and checks once.
class Body {
  public:
    // The body as a JSON object; a 400 for anything else (bad UTF-8 included:
    // such a text is not JSON).
    static std::expected<Body, Response> parse(std::string_view text) {
        // The third argument turns exceptions off: malformed text comes back as a discarded value
        // and gets the same 400 as a JSON list or number. An empty body is malformed too, so even
        // a route that reads no field needs at least {}.
        json value = json::parse(text, nullptr, false);
        if (value.is_discarded() || !value.is_object())
            return std::unexpected(error_response(400, "the body must be a JSON object"));
        return Body(std::move(value));
    }

    // A text field; "" when missing and not `required`.
    std::string text(std::string_view name, bool required = true) {
        // optional_text gives nothing both for a missing field and for one of the wrong type. In
        // the second case it has already set failure_, so testing it here keeps "must be text"
        // from being replaced: {"name": 5} reports "name must be text", {} reports "name is
        // required".
        const auto value = optional_text(name);
        if (!value && required && !failure_)
            failure_ = fmt::format("{} is required", name);
        return value.value_or("");
    }
    // Nothing for a missing field, for null and for a value that is not text; only the last
    // records a failure. A caller that gives absence a meaning must check failure() before acting
    // on it.
    std::optional<std::string> optional_text(std::string_view name) {
        const auto found = value_.find(name);
        if (found == value_.end() || found->is_null())
            return std::nullopt;
        if (!found->is_string()) {
            fail(fmt::format("{} must be text", name));
            return std::nullopt;
        }
        return found->get<std::string>();
    }
    std::int64_t integer(std::string_view name) {
        const auto found = value_.find(name);
        // The JSON type decides, not the value: 3 passes, while 3.0 and "3" are refused. A missing
        // field fails as well, and the 0 then returned must not be used.
        if (found == value_.end() || !found->is_number_integer()) {
            fail(fmt::format("{} must be a whole number", name));
            return 0;
        }
        return found->get<std::int64_t>();
    }
    // true only for a JSON true; false when missing.
    bool flag(std::string_view name) {
        const auto found = value_.find(name);
        // Unlike in optional_text, a null here is not an absence: it is present, is not a boolean,
        // and so fails.
        if (found != value_.end() && !found->is_boolean())
            fail(fmt::format("{} must be true or false", name));
        return found != value_.end() && found->is_boolean() && found->get<bool>();
    }
    // A list of whole numbers; empty when missing.
    std::vector<std::int64_t> integers(std::string_view name) {
        std::vector<std::int64_t> values;
        const auto found = value_.find(name);
        if (found == value_.end())
            return values;
        if (!found->is_array())
            fail(fmt::format("{} must be a list of whole numbers", name));
        else
            for (const auto& item : *found) {
                // One bad item drops the whole list, so [1, "x", 3] cannot come back as a shorter
                // list that looks complete.
                if (!item.is_number_integer()) {
                    fail(fmt::format("{} must be a list of whole numbers", name));
                    return {};
                }
                values.push_back(item.get<std::int64_t>());
            }
        return values;
    }
    // The first failure as a 422, or none.
    [[nodiscard]] std::optional<Response> failure() const {
        if (!failure_)
            return std::nullopt;
        return error_response(422, *failure_);
    }

  private:
    // The parentheses matter: with braces, json's initializer-list constructor can wrap the value
    // in a one-element array, where lookups by name find nothing.
    explicit Body(json value) : value_(std::move(value)) {}
    void fail(std::string message) {
        // Later failures are dropped, so the order in which a route reads its fields decides which
        // one the user is told about.
        if (!failure_)
            failure_ = std::move(message);
    }

    json value_;
    std::optional<std::string> failure_;
};

// The product may be left out; the serial alone must then name a single unit, or the action
// refuses it as ambiguous.
work::UnitPick unit_pick(Body& body) {
    return work::UnitPick{body.text("serial"), body.optional_text("product")};
}

// The team's fields of a recipient as the body gives them.
db::sqlite::RecipientRow recipient_fields(Body& body, std::string id) {
    // The version is not read here: the edit route adds it afterwards, and a new recipient has
    // none to compare.
    db::sqlite::RecipientRow row;
    row.recipient_id = std::move(id);
    row.name = body.text("name");
    row.discord_username = body.optional_text("discord_username");
    row.discord_user_id = body.optional_text("discord_user_id");
    row.shopify_customer_id = body.optional_text("shopify_customer_id");
    row.purpose = body.optional_text("purpose");  // absent: kept as stored
    return row;
}

// Lines of a pasted or scanned list: each trimmed of spaces and a CR, blank
// lines skipped.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        // The last line may lack its newline: `end` is then npos, substr takes all that is left,
        // and `text` is emptied, which ends the loop. "A1 \r\n\n B2" gives "A1" and "B2".
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (!line.empty())
            lines.emplace_back(line);
    }
    return lines;
}

// The id between `prefix` and the route's last segment `suffix`
// ("/api/cards/" "C-1" "/notes"); absent when the path is not of that form.
std::optional<std::string> id_between(std::string_view path, std::string_view prefix,
                                      std::string_view suffix) {
    // The size test stops prefix and suffix from sharing a slash: "/api/cards/units" starts with
    // "/api/cards/" (11) and ends with "/units" (6), but its 16 characters are not more than 17,
    // so it holds no id.
    if (!path.starts_with(prefix) || !path.ends_with(suffix) ||
        path.size() <= prefix.size() + suffix.size())
        return std::nullopt;
    return std::string(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

// Makes the named edits (or all) active again in one transaction; an id not
// in the queue refuses the whole request, as `queue revive` does.
Response revive(const db::sqlite::SqliteStore& store, const std::vector<std::int64_t>& ids,
                bool all) {
    // Exactly one of the two must be given. The sides are equal for neither (false == false) and
    // for both (true == true), which are refused; ids {4} without all gives false == true and goes
    // on.
    if (all == !ids.empty())
        return error_response(422, "name the edits to revive with ids, or all: true");
    // Carries an unknown id out of the batch, whose error type has room only for store failures.
    std::optional<std::int64_t> unknown;
    auto revived = store.write_batch(
        [&](db::sqlite::Records& records) -> std::expected<std::int64_t, db::sqlite::StoreError> {
            if (all)
                return records.revive_all_pending_edits();
            auto edits = records.list_pending_edits();
            if (!edits)
                return std::unexpected(edits.error());
            // Every id is looked up before any edit is changed, so returning at an unknown one
            // leaves the queue as it was.
            for (const std::int64_t id : ids)
                if (std::ranges::find(*edits, id, &db::sqlite::PendingEditRow::id) ==
                    edits->end()) {
                    unknown = id;
                    return 0;
                }
            return records.revive_pending_edits(ids);
        });
    if (!revived)
        return error_response(500, "the database could not be written");
    // With an unknown id the batch itself succeeds with 0, so this test has to come before the
    // 200.
    if (unknown)
        return error_response(404, fmt::format("no edit with id {} in the queue", *unknown));
    return json_response(200, dump(json{{"revived", *revived}}));
}

// The 202 says only that the delivery was started, not how it ends.
Response deliver(Delivery* delivery) {
    if (!delivery)
        return error_response(503, "this app does not deliver to GitHub");
    auto started = delivery->start();
    if (started)
        return json_response(202, dump(json{{"delivering", true}}));
    const DeliveryRefusal& refusal = started.error();
    switch (refusal.kind) {
        case DeliveryRefusalKind::unavailable:
            return error_response(503, refusal.message);
        case DeliveryRefusalKind::running:
            return error_response(409, refusal.message);
        case DeliveryRefusalKind::lease_held: {
            // The holder is added only when the refusal names one. Its expiry is cut to whole
            // seconds: 1999 ms becomes second 1.
            json body = {{"error", refusal.message}};
            if (refusal.holder)
                body["holder"] = {
                    {"pid", refusal.holder->pid},
                    {"host", refusal.holder->host},
                    {"until", utc::format_utc_seconds(refusal.holder->expires_at_ms / 1000)}};
            return json_response(409, dump(body));
        }
        case DeliveryRefusalKind::store:
            break;
    }
    return error_response(500, refusal.message);
}

}  // namespace

// Routes share one shape: read the fields, then hand the work to `checked`, which runs it only if
// no field failed; an action's result goes through `answer`. The lambdas hold references to
// locals, which works because they are called before this method returns. The body is parsed
// before the path is looked at, so an unknown path with a malformed body gets 400, not 404.
Response Site::write(const Request& request, const Target& target) const {
    const std::string_view path = target.path;
    auto body = Body::parse(request.body);
    if (!body)
        return std::move(body.error());
    const auto now = work::Clock::now();

    // The action's answer as JSON (`to_json` of what it stored), or its
    // refusal; a recipient's version conflict carries the recipient as
    // stored now.
    const auto answer = [&](auto acted, auto to_json) -> Response {
        // Only a write that went through is counted; a refusal leaves own_writes_ as it was.
        if (acted) {
            own_writes_.fetch_add(1);
            return json_response(200, dump(to_json(*acted)));
        }
        const ActionError& error = acted.error();
        switch (error.kind) {
            case ActionErrorKind::not_found:
                return error_response(404, error.message);
            case ActionErrorKind::invalid:
                return error_response(422, error.message);
            case ActionErrorKind::conflict:
                if (error.current_recipient)
                    return error_response(
                        409, "this recipient was changed by someone else since you opened it",
                        recipient_json(*error.current_recipient));
                return error_response(409, error.message);
            case ActionErrorKind::store:
                break;
        }
        return error_response(500, "the database could not be written");
    };
    const auto unit_answer = [](const db::sqlite::SerialUnitRow& unit) {
        return json{{"unit", unit_json(unit)}};
    };
    const auto recipient_answer = [](const db::sqlite::RecipientRow& recipient) {
        return json{{"recipient", recipient_json(recipient)}};
    };
    // Reads every field first, then refuses the first malformed one.
    const auto checked = [&](auto run) -> Response {
        // This sees only failures recorded so far, so a route must read its fields before calling
        // `checked`; one read inside `run` would fail unnoticed.
        if (auto refusal = body->failure())
            return std::move(*refusal);
        return run();
    };

    if (auto card = id_between(path, "/api/cards/", "/units")) {
        const auto pick = unit_pick(*body);
        return checked(
            [&] { return answer(work::assign_unit(store_, pick, *card, now), unit_answer); });
    }
    if (auto card = id_between(path, "/api/cards/", "/notes")) {
        const std::string content = body->text("content");
        // This comes before `checked`, so without an author the user gets this message even when
        // the content is malformed too.
        if (!options_.author)
            return error_response(422,
                                  "notes need an author: start harbrook serve with --author NAME");
        return checked([&] {
            return answer(work::add_note(store_, *card, content, *options_.author, now),
                          [](const db::sqlite::CardNoteRow& note) {
                              return json{{"note",
                                           {{"date", note.note_date},
                                            {"content", note.content},
                                            {"author", note.author.value_or("")}}}};
                          });
        });
    }
    if (auto card = id_between(path, "/api/cards/", "/recipient")) {
        // A missing or null recipient is a valid request to link none. One of the wrong type also
        // gives nothing, but it records a failure, so `checked` refuses it before it can be taken
        // for that.
        const auto recipient = body->optional_text("recipient");
        const auto version = body->integer("version");
        return checked([&]() -> Response {
            auto linked = work::link_recipient(store_, *card, recipient, version);
            // Handled ahead of `answer`, which attaches only a recipient's stored state and would
            // send this conflict without the card.
            if (!linked && linked.error().current_card_version) {
                // The card as it stands now, for the page to show beside its
                // own stale values.
                auto current = read_card_detail(store_, *card);
                // card_json gives text; parsing it back puts an object under "current" instead of
                // a quoted string. If the read fails or the card is gone, null makes
                // error_response leave the key out.
                json now_json = current && *current
                                    ? json::parse(card_json(**current, options_.repository))
                                    : json(nullptr);
                return error_response(409,
                                      "this order was changed by someone else since you opened it",
                                      std::move(now_json));
            }
            return answer(std::move(linked), [](std::int64_t version) {
                return json{{"version", version}};
            });
        });
    }
    if (path == "/api/units/unassign") {
        const auto pick = unit_pick(*body);
        return checked([&] { return answer(work::unassign_unit(store_, pick), unit_answer); });
    }
    if (path == "/api/units/state") {
        const auto pick = unit_pick(*body);
        const std::string state_text = body->text("state");
        return checked([&] {
            // Looked up inside `checked`, so a missing state is reported as required and not as ""
            // being no unit state.
            const auto state = work::unit_state_from(state_text);
            if (!state)
                return error_response(422, fmt::format("{:?} is not a unit state", state_text));
            return answer(work::set_unit_state(store_, pick, *state), unit_answer);
        });
    }
    if (auto product = id_between(path, "/api/products/", "/units")) {
        const auto serials = lines_of(body->text("serials"));
        return checked([&] {
            // The count is taken after lines_of has dropped blank lines, so they do not use up the
            // limit. An empty list passes here and is refused by add_units.
            if (serials.size() > kMaxSerialsPerPost)
                return error_response(422, fmt::format("at most {} serials at once, not {}",
                                                       kMaxSerialsPerPost, serials.size()));
            return answer(work::add_units(store_, *product, serials),
                          [](const std::vector<db::sqlite::SerialUnitRow>& units) {
                              json list = json::array();
                              for (const auto& unit : units)
                                  list.push_back(unit_json(unit));
                              return json{{"units", std::move(list)}};
                          });
        });
    }
    if (path == "/api/recipients") {
        // The id is left empty because add_recipient makes one and overwrites it.
        const auto fields = recipient_fields(*body, "");
        return checked(
            [&] { return answer(work::add_recipient(store_, fields), recipient_answer); });
    }
    // With an empty suffix the id is all that follows the prefix; "/api/recipients/" alone has
    // none and falls through to the 404.
    if (auto id = id_between(path, "/api/recipients/", "")) {
        auto fields = recipient_fields(*body, *id);
        fields.version = body->integer("version");
        return checked(
            [&] { return answer(work::edit_recipient(store_, fields), recipient_answer); });
    }
    if (path == "/api/queue/revive") {
        const auto ids = body->integers("ids");
        const bool all = body->flag("all");
        return checked([&] {
            Response revived = revive(store_, ids, all);
            // `revive` builds its own Response and does not pass through `answer`, so its success
            // is counted here.
            if (revived.status == 200)
                own_writes_.fetch_add(1);
            return revived;
        });
    }
    if (path == "/api/mirror/deliver")
        return checked([&] { return deliver(options_.delivery); });
    return error_response(404, "not found");
}

}  // namespace harbrook::web
