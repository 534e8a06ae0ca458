// The reads behind the recipient, product and mirror screens (the list and
// their shapes: routes.hpp). Each route is one store read turned to JSON.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "service/db/sqlite/edit_kinds.hpp"
#include "service/db/sqlite/page_reads.hpp"
#include "service/db/sqlite/records.hpp"
#include "service/sync/github/flusher.hpp"
#include "service/utc/timestamp.hpp"
#include "service/web/record_values.hpp"
#include "service/web/routes.hpp"

namespace harbrook::web {
namespace {

using db::sqlite::StoreError;
using nlohmann::json;

// Keeps the key in the JSON with an explicit null when there is no value. An empty string is a
// value and stays an empty string.
template <class T>
json or_null(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

// One shape for a unit wherever it is listed, shared by the recipient and product screens, so a
// key changed here changes in both responses.
json held_unit_json(const db::sqlite::HeldUnit& unit, const IssueRepository& repository) {
    return {{"serial", unit.serial_id},
            {"state", unit.state},
            {"card", or_null(unit.card_id)},
            {"order", or_null(unit.order_name)},
            {"recipient", or_null(unit.recipient)},
            {"issue", or_null(unit.issue_number)},
            {"issue_url", issue_url(unit.issue_number, repository)}};
}

json held_units_json(const std::vector<db::sqlite::HeldUnit>& units,
                     const IssueRepository& repository) {
    // Made an array up front: a default json is null, and an empty list has to reach the page as
    // [].
    json list = json::array();
    for (const auto& unit : units)
        list.push_back(held_unit_json(unit, repository));
    return list;
}

// The edit's next try as a UTC text; null for an edit never tried (due now)
// and for a dormant one (tried no more until revived).
json next_try(const db::sqlite::PendingEditRow& edit) {
    // Uses the same threshold as the "dormant" flag in mirror(), so a dormant edit has no next
    // try. A never-tried edit gives null too; the page tells the two apart by that flag.
    if (!edit.last_attempted_at || edit.retry_count >= db::sqlite::kDormantRetryCount)
        return nullptr;
    // Reached only by an edit that was tried and is not dormant; when no due time comes back, the
    // answer is null as well.
    auto due = sync::github::earliest_due(edit);
    return due ? json(utc::format_utc_time(*due)) : json(nullptr);
}

// What "Deliver now" can do and what the last pass did; without a Delivery,
// nothing can be delivered from here.
json delivery_json(const Delivery* delivery) {
    // Carries the same three keys as the normal answer below, so the page needs no separate case
    // for an app without delivery.
    if (!delivery)
        return {{"running", false},
                {"unavailable", "this app does not deliver to GitHub"},
                {"last", nullptr}};
    // Taken once as a copy, so "running", "unavailable" and "last" describe the same moment even
    // if a pass ends while the JSON is built.
    const DeliveryStatus status = delivery->status();
    // Stays null until a first pass has been recorded in this process.
    json last = nullptr;
    if (status.last) {
        const PassRecord& pass = *status.last;
        last = {{"by", pass.by},
                {"started_at", pass.started_at},
                {"finished_at", pass.finished_at},
                {"delivered", pass.delivered},
                {"failed", pass.failed},
                {"dormant", pass.dormant},
                {"still_due", pass.still_due},
                {"stopped", or_null(pass.stopped)}};
    }
    return {{"running", status.running},
            {"unavailable", or_null(status.unavailable)},
            {"last", std::move(last)}};
}

}  // namespace

// Reads the recipient first, to tell an unknown id (404) from a failed read, and only then
// collects everything attached to it in a second store call.
Response Site::recipient(std::string_view id) const {
    if (id.empty())
        return not_found_response();
    const std::string recipient_id(id);
    auto row = store_.with_records(
        [&](db::sqlite::Records& records) { return records.read_recipient(recipient_id); });
    // Two layers: the outer one is empty when the read failed, the inner one when it worked but
    // found no such recipient. The order matters, as the inner one may be looked at only after the
    // outer one holds.
    if (!row)
        return store_failure_response();
    if (!*row)
        return not_found_response();
    // The project's fields and what the recipient was sent, read apart from
    // the row: a page shows each as it stood when read.
    auto body = store_.with_connection(
        [&](db::sqlite::Connection& connection) -> std::expected<json, StoreError> {
            auto extras = db::sqlite::read_recipient_extras(connection, recipient_id);
            auto cards = db::sqlite::read_recipient_cards(connection, recipient_id);
            auto units = db::sqlite::read_recipient_units(connection, recipient_id);
            auto notes = db::sqlite::read_recipient_notes(connection, recipient_id);
            // Picks the first failed read in the order listed. It must come before the code below,
            // which dereferences all four results: one failure fails the whole page, rather than
            // showing a list as empty that could not be read.
            for (const StoreError* failed :
                 {extras ? nullptr : &extras.error(), cards ? nullptr : &cards.error(),
                  units ? nullptr : &units.error(), notes ? nullptr : &notes.error()})
                if (failed)
                    return std::unexpected(*failed);
            json value = recipient_json(**row);
            // A recipient without a row of extras gets a default one, so the keys below are
            // written either way.
            const db::sqlite::RecipientExtras project =
                extras->value_or(db::sqlite::RecipientExtras{});
            value["purpose"] = or_null(project.purpose);
            value["vision_rx_od"] = or_null(project.vision_rx_od);
            value["vision_rx_os"] = or_null(project.vision_rx_os);
            value["products"] = or_null(project.product_names);
            // Set before the loop so that a recipient without cards has [] here and not a missing
            // key; the notes below do the same.
            value["cards"] = json::array();
            for (const auto& card : *cards)
                value["cards"].push_back({{"id", card.card_id},
                                          {"order", or_null(card.order_name)},
                                          {"status", or_null(card.shipment_status)},
                                          {"date", or_null(card.shipment_date)}});
            value["units"] = held_units_json(*units, options_.repository);
            value["notes"] = json::array();
            for (const auto& note : *notes)
                value["notes"].push_back({{"card", note.card_id},
                                          {"order", or_null(note.order_name)},
                                          {"date", note.date},
                                          {"content", note.content},
                                          {"author", or_null(note.author)}});
            return value;
        });
    // Any error from the second call ends up here as the general store failure; its details do not
    // go into the response.
    if (!body)
        return store_failure_response();
    return json_response(200, dump(*body));
}

// Groups the unit counts by product and, within it, by state, as an object keyed by state name: a
// product with two units in state "x" gets {"x": 2}.
Response Site::products() const {
    auto products = store_.with_connection([](db::sqlite::Connection& connection) {
        return db::sqlite::read_product_counts(connection);
    });
    if (!products)
        return store_failure_response();
    json list = json::array();
    for (const auto& product : *products) {
        // An explicit object, so a product without any counted unit shows {} instead of null.
        json states = json::object();
        for (const auto& [state, count] : product.states)
            states[state] = count;
        list.push_back(
            {{"id", product.product_id}, {"name", product.name}, {"states", std::move(states)}});
    }
    return json_response(200, dump(json{{"products", std::move(list)}}));
}

// The product's own row is read first because an empty list of units cannot tell a product with no
// units from an unknown id; the first is a normal answer, the second a 404.
Response Site::product(std::string_view id) const {
    if (id.empty())
        return not_found_response();
    const std::string product_id(id);
    auto row = store_.with_records(
        [&](db::sqlite::Records& records) { return records.read_product_by_id(product_id); });
    if (!row)
        return store_failure_response();
    if (!*row)
        return not_found_response();
    // A second store call, so the units may be slightly newer than the name read above.
    auto units = store_.with_connection([&](db::sqlite::Connection& connection) {
        return db::sqlite::read_product_units(connection, product_id);
    });
    if (!units)
        return store_failure_response();
    return json_response(200, dump(json{{"id", (*row)->product_id},
                                        {"name", (*row)->name},
                                        {"units", held_units_json(*units, options_.repository)}}));
}

// Joins the queue of edits with what is known about each one, then adds the shops' syncs, the last
// request and the state of delivery. The joins are done here in memory, by scanning the refusals
// and problems once per edit.
Response Site::mirror() const {
    auto body = store_.with_records([&](db::sqlite::Records& records)
                                        -> std::expected<json, StoreError> {
        // All five reads are made inside one with_records call, and their errors are checked
        // together before any result is dereferenced.
        auto edits = records.list_pending_edits();
        auto refusals = records.list_edit_refusals();
        auto problems = records.list_mirror_problems();
        auto shops = records.read_all_shopify_syncs();
        auto requests = records.read_request_log(0);
        for (const StoreError* failed :
             {edits ? nullptr : &edits.error(), refusals ? nullptr : &refusals.error(),
              problems ? nullptr : &problems.error(), shops ? nullptr : &shops.error(),
              requests ? nullptr : &requests.error()})
            if (failed)
                return std::unexpected(*failed);
        json queue = json::array();
        for (const auto& edit : *edits) {
            // Matched by the edit's own id, so a refusal belongs to one edit.
            const auto refused =
                std::ranges::find(*refusals, edit.id, &db::sqlite::EditRefusal::edit_id);
            // Matched by entity type and id, not by edit: two queued edits of the same entity both
            // show its problem, and where an entity has several the first in the list is shown.
            const auto problem = std::ranges::find_if(*problems, [&](const auto& found) {
                return found.entity_type == edit.entity_type && found.entity_id == edit.entity_id;
            });
            // Also decides whether a refusal is shown: an edit below the threshold reports
            // "refused" as null even when a refusal is on record for it, because it is still being
            // tried.
            const bool dormant = edit.retry_count >= db::sqlite::kDormantRetryCount;
            queue.push_back(
                {{"id", edit.id},
                 {"entity_type", edit.entity_type},
                 {"entity_id", edit.entity_id},
                 {"edit_type", edit.edit_type},
                 {"created_at", edit.created_at},
                 {"retry_count", edit.retry_count},
                 {"last_attempted_at", or_null(edit.last_attempted_at)},
                 {"next_try", next_try(edit)},
                 {"dormant", dormant},
                 {"refused",
                  refused != refusals->end() && dormant ? json(refused->reason) : json(nullptr)},
                 {"problem", problem != problems->end() ? json(problem->problem) : json(nullptr)}});
        }
        json syncs = json::array();
        for (const auto& shop : *shops)
            syncs.push_back(
                {{"shop", shop.shop}, {"last_good_sync_at", or_null(shop.last_good_sync_at)}});
        json last_request = nullptr;
        // back() on an empty log would be undefined, so without any request the value stays null.
        if (!requests->empty()) {
            // The log keeps milliseconds since the Unix epoch, which system_clock counts from too:
            // 1000 is one second past midnight, 1 January 1970 UTC. The last entry of the list is
            // the one shown.
            const std::chrono::milliseconds sent(requests->back().sent_at_ms);
            last_request = utc::format_utc_time(std::chrono::system_clock::time_point(sent));
        }
        return json{{"queue", std::move(queue)},
                    {"shops", std::move(syncs)},
                    {"last_request_at", std::move(last_request)}};
    });
    // Must come before the delivery state is added, since that writes into the JSON the body
    // holds.
    if (!body)
        return store_failure_response();
    // Read apart from the store's lock: a starting pass holds the delivery's
    // lock while it takes the flush lease through the store.
    (*body)["delivery"] = delivery_json(options_.delivery);
    return json_response(200, dump(*body));
}

}  // namespace harbrook::web
