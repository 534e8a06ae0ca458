// Fills a database file with cards for the browser tests:
//   web_board_seed FILE COUNT     creates FILE (migrated) with COUNT
//                                 "Preparing" cards and one card of each
//                                 other state worth showing (one holds
//                                 unit SN-4242 and has two notes;
//                                 units KB-1..3 are on the shelf)
//   web_board_seed FILE --add ID  adds one "Preparing" card, newer than all
// Exit status 0, or 1 with the cause on standard error.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "service/db/sqlite/store.hpp"

namespace {

using harbrook::db::sqlite::CardRow;

// Takes its strings by value and moves them into the row. Fields not named here, such as email and
// notes, keep the defaults of CardRow; main fills those two in for T-1 alone.
CardRow card(std::string id, std::string order, std::string recipient, std::string status,
             std::string date, std::vector<std::string> products) {
    CardRow row;
    row.card_id = std::move(id);
    row.shopify_order_name = std::move(order);
    row.recipient_name = std::move(recipient);
    row.shipment_status = std::move(status);
    row.shipment_status_date = std::move(date);
    row.product_names = std::move(products);
    return row;
}

// Prints the cause with the step that failed, and returns 1 so that main can end with `return
// fail(...)`.
int fail(std::string_view what, const harbrook::db::sqlite::StoreError& error) {
    fmt::print(stderr, "web_board_seed: {}: {}\n", what, to_string(error));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Two forms share the check: FILE COUNT gives argc 3, FILE --add ID gives 4. A wrong number of
    // arguments ends with status 2, apart from the 1 of a failed step.
    if (argc != 3 && argc != 4) {
        fmt::print(stderr, "usage: web_board_seed FILE COUNT | FILE --add ID\n");
        return 2;
    }
    auto store = harbrook::db::sqlite::open_file(argv[1]);
    if (!store) {
        fmt::print(stderr, "web_board_seed: cannot open {}: {}\n", argv[1],
                   to_string(store.error()));
        return 1;
    }
    // The year 2099 puts the added card after the seeded ones, which are all dated January or
    // February 2026.
    if (std::string_view(argv[2]) == "--add") {
        const auto added = store->upsert_card(card(argv[3], "#9999", "Late Arrival", "Preparing",
                                                   "2099-01-01T00:00:00Z", {"Desk lamp"}));
        return added ? 0 : fail("add", added.error());
    }
    const int count = std::stoi(argv[2]);
    // Cards are one minute apart, so a higher number is a newer card. Card 1500 becomes P-01500
    // with order #2500, on day 1500 / 1440 % 28 + 1 = 2 at hour 25 % 24 = 1 and minute 0:
    // 2026-01-02T01:00:00Z. The day wraps at 28, so dates repeat after 40320 cards.
    for (int i = 0; i < count; ++i) {
        const auto saved = store->upsert_card(card(
            fmt::format("P-{:05}", i), fmt::format("#{}", 1000 + i), fmt::format("Recipient {}", i),
            "Preparing",
            fmt::format("2026-01-{:02}T{:02}:{:02}:00Z", i / 1440 % 28 + 1, i / 60 % 24, i % 60),
            {"Desk lamp", "USB cable"}));
        if (!saved)
            return fail("seed", saved.error());
    }
    // All dated February, so these are newer than the January cards above. Their ids begin with
    // other letters than P and cannot replace a numbered card.
    const CardRow others[] = {
        card("K-1", "#2001", "Grace Hopper", "Packing", "2026-02-01T10:00:00Z", {"Monitor arm"}),
        card("T-1", "#2002", "Alan Turing", "In Transit", "2026-02-02T10:00:00Z", {"Keyboard"}),
        card("D-1", "#2003", "Ada Lovelace", "Delivered", "2026-02-03T10:00:00Z",
             {"Desk lamp", "Monitor arm"}),
        card("R-1", "#2004", "Edsger Dijkstra", "Return Created", "2026-02-04T10:00:00Z",
             {"Webcam"}),
        card("U-1", "#2005", "Barbara Liskov", "Return Underway", "2026-02-05T10:00:00Z",
             {"Headset"}),
        card("X-1", "#2006", "Donald Knuth", "On Hold", "2026-02-06T10:00:00Z", {"Chair"}),
    };
    // Index 1 must stay T-1: this copy gets the email and notes, and the loop below stores it in
    // place of the plain row, which it picks by id.
    CardRow in_transit = others[1];
    in_transit.email = "alan@example.org";
    in_transit.notes = {{"2026-02-02T09:00:00Z", "Packed with a spare cable.", std::nullopt},
                        {"2026-02-02T11:30:00Z", "Courier picked it up.", std::nullopt}};
    for (const auto& row : others)
        if (auto saved = store->upsert_card(row.card_id == "T-1" ? in_transit : row); !saved)
            return fail("seed", saved.error());
    using harbrook::db::sqlite::ProductRow;
    using harbrook::db::sqlite::SerialUnitRow;
    // The list is evaluated from left to right before the loop looks at a result. So the product
    // is stored before the units that name it, and SN-4242 comes after its card T-1; a failure
    // does not stop the later calls, but the first one is reported.
    for (const auto& result :
         {store->upsert_product(ProductRow{"keyboard", "Keyboard", {}, {}, {}}),
          store->upsert_unit(SerialUnitRow{"SN-4242", "keyboard", "Assigned", "T-1", {}, {}}),
          store->upsert_unit(SerialUnitRow{"KB-1", "keyboard", "Available", {}, {}, {}}),
          store->upsert_unit(SerialUnitRow{"KB-2", "keyboard", "Available", {}, {}, {}}),
          store->upsert_unit(SerialUnitRow{"KB-3", "keyboard", "Available", {}, {}, {}})})
        if (!result)
            return fail("unit", result.error());
    // D-1 gets an issue number, while K-1 only gets an edit waiting in the queue.
    for (const auto& result : {store->set_card_issue_number("D-1", 42),
                               store->enqueue_pending_edit("card", "K-1", "SaveCard", "{}")})
        if (!result)
            return fail("issue", result.error());
    // An edit GitHub refused for good, for the mirror's Revive.
    if (auto queued = store->enqueue_pending_edit("card", "R-1", "SaveCard", "{}"); !queued)
        return fail("refused edit", queued.error());
    // The id of the edit just queued is read back from the list. Taking back() for R-1's edit
    // relies on the list running from oldest to newest, so nothing may be queued in between.
    const auto edits = store->call(&harbrook::db::sqlite::Records::list_pending_edits);
    if (!edits)
        return fail("refused edit", edits.error());
    const auto refused = store->call(
        &harbrook::db::sqlite::Records::refuse_pending_edit, edits->back().id,
        std::string("Validation Failed: body is too long"), std::string("2026-02-03T12:00:00Z"));
    if (!refused)
        return fail("refused edit", refused.error());
    return 0;
}
