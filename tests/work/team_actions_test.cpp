// The team's actions over an app store: each refusal leaves rows and queue
// as they were; each accepted action changes its rows and queues its edits
// together; version conflicts hand back what is stored now.
#include "service/work/team_actions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "service/db/sqlite/store.hpp"
#include "tests/db/store_fixture.hpp"

namespace harbrook::work {
namespace {

using db::sqlite::RecipientRow;
using db::sqlite::Records;
using db::sqlite::SqliteStore;
using namespace db::sqlite::testing_support;

const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'767'225'600));

// Two products, two orders, a recipient; SN-1 on the shelf, SN-2 held by
// order #1002, SN-X stored under both products.
SqliteStore seeded() {
    SqliteStore store = ok(db::sqlite::open_app_in_memory(), "open");
    run_sql(store, R"sql(
        INSERT INTO products (product_id, name) VALUES ('P-1', 'Headset'), ('P-2', 'Controller');
        INSERT INTO recipients (recipient_id, name) VALUES ('R-1', 'Ada');
        INSERT INTO cards (card_id, shopify_order_name, product_refs_json) VALUES
            ('C-1', '#1001', '[{"product_id":"P-1","serial_id":null}]'),
            ('C-2', '#1002', '[{"product_id":"P-1","serial_id":"SN-2"}]');
        INSERT INTO serial_instances (serial_id, product_id, state, assigned_card_id) VALUES
            ('SN-1', 'P-1', 'Available', NULL), ('SN-2', 'P-1', 'Assigned', 'C-2'),
            ('SN-X', 'P-1', 'Available', NULL), ('SN-X', 'P-2', 'Available', NULL);
    )sql");
    return store;
}

// "entity_type entity_id edit_type" per queued edit, in queue order.
std::vector<std::string> queued(const SqliteStore& store) {
    return texts(store,
                 "SELECT entity_type || ' ' || entity_id || ' ' || edit_type FROM pending_edits "
                 "ORDER BY id");
}

std::string refs_of(const SqliteStore& store, const std::string& card_id) {
    return texts(store, "SELECT product_refs_json FROM cards WHERE card_id = '" + card_id + "'")
        .at(0);
}

// A refusal: the action, the kind and a text the message must hold.
struct Refusal {
    std::string name;
    std::function<std::expected<void, ActionError>(const SqliteStore&)> act;
    ActionErrorKind kind;
    std::string says;
};

template <class T>
std::expected<void, ActionError> dropped(std::expected<T, ActionError> result) {
    if (!result)
        return std::unexpected(std::move(result.error()));
    return {};
}

const std::string kLong(kMaxNoteBytes + 1, 'x');
const std::vector<std::string> kStoredAndNew = {"SN-9", "SN-1", "SN-X"};
const std::vector<std::string> kRepeated = {"SN-7", "SN-8", "SN-7"};

std::vector<Refusal> refusals() {
    using K = ActionErrorKind;
    return {
        {"AssignUnknownSerial",
         [](auto& st) {
             return dropped(assign_unit(st, {"NOPE", {}}, "C-1", kNow));
         },
         K::not_found, "no unit \"NOPE\""},
        {"AssignUnknownCard",
         [](auto& st) {
             return dropped(assign_unit(st, {"SN-1", {}}, "C-9", kNow));
         },
         K::not_found, "no card \"C-9\""},
        {"AssignHeldUnit",
         [](auto& st) {
             return dropped(assign_unit(st, {"SN-2", {}}, "C-1", kNow));
         },
         K::conflict, "\"SN-2\" is Assigned, held by order #1002"},
        {"AssignAmbiguousSerial",
         [](auto& st) {
             return dropped(assign_unit(st, {"SN-X", {}}, "C-1", kNow));
         },
         K::invalid, "several products (\"P-1\", \"P-2\")"},
        {"AssignUnknownProductOfSerial",
         [](auto& st) {
             return dropped(assign_unit(st, {"SN-1", "P-2"}, "C-1", kNow));
         },
         K::not_found, "of product \"P-2\""},
        {"UnassignFreeUnit",
         [](auto& st) {
             return dropped(unassign_unit(st, {"SN-1", {}}));
         },
         K::conflict, "held by no card"},
        {"StateAssignedByHand",
         [](auto& st) {
             return dropped(set_unit_state(st, {"SN-1", {}}, UnitState::assigned));
         },
         K::invalid, "assigning it to a card"},
        {"AddUnitsAlreadyStored",
         [](auto& st) { return dropped(add_units(st, "P-1", kStoredAndNew)); }, K::conflict,
         "units \"SN-1\", \"SN-X\"; none was added"},
        {"AddUnitsRepeatedInList",
         [](auto& st) { return dropped(add_units(st, "P-1", kRepeated)); }, K::invalid,
         "more than once: \"SN-7\""},
        {"AddUnitsUnknownProduct",
         [](auto& st) { return dropped(add_units(st, "P-9", std::vector<std::string>{"SN-7"})); },
         K::not_found, "no product \"P-9\""},
        {"AddUnitsControlCharacter",
         [](auto& st) { return dropped(add_units(st, "P-1", std::vector<std::string>{"SN\r"})); },
         K::invalid, "control character"},
        {"NoteBlank", [](auto& st) { return dropped(add_note(st, "C-1", " \n ", "ana", kNow)); },
         K::invalid, "the note is empty"},
        {"NoteTooLong", [](auto& st) { return dropped(add_note(st, "C-1", kLong, "ana", kNow)); },
         K::invalid, "longer than 10000 bytes"},
        {"NoteNotUtf8",
         [](auto& st) { return dropped(add_note(st, "C-1", "caf\xC3", "ana", kNow)); }, K::invalid,
         "not valid UTF-8"},
        {"NoteUnknownCard",
         [](auto& st) { return dropped(add_note(st, "C-9", "hi", "ana", kNow)); }, K::not_found,
         "no card \"C-9\""},
        {"NoteWithoutAuthor", [](auto& st) { return dropped(add_note(st, "C-1", "hi", "", kNow)); },
         K::invalid, "the author is empty"},
        {"LinkUnknownRecipient",
         [](auto& st) { return dropped(link_recipient(st, "C-1", "R-9", 1)); }, K::not_found,
         "no recipient \"R-9\""},
        {"LinkStaleCardVersion",
         [](auto& st) { return dropped(link_recipient(st, "C-1", "R-1", 7)); }, K::conflict,
         "order #1001 changed meanwhile: it is at version 1, not 7"},
        {"AddRecipientWithoutName",
         [](auto& st) { return dropped(add_recipient(st, RecipientRow{})); }, K::invalid,
         "the name is empty"},
        {"EditUnknownRecipient",
         [](auto& st) {
             RecipientRow unknown;
             unknown.recipient_id = "R-9";
             unknown.name = "Bo";
             return dropped(edit_recipient(st, unknown));
         },
         K::not_found, "no recipient \"R-9\""},
    };
}

class Refused : public testing::TestWithParam<Refusal> {};

TEST_P(Refused, LeavesRowsAndQueueAsTheyWere) {
    const SqliteStore store = seeded();
    const std::string before = dump(store);
    const auto result = GetParam().act(store);
    ASSERT_FALSE(result) << "accepted";
    EXPECT_EQ(result.error().kind, GetParam().kind) << diagnostic(result.error());
    EXPECT_NE(result.error().message.find(GetParam().says), std::string::npos)
        << result.error().message;
    EXPECT_EQ(dump(store), before);
}

INSTANTIATE_TEST_SUITE_P(TeamActions, Refused, testing::ValuesIn(refusals()),
                         [](const auto& info) { return info.param.name; });

TEST(TeamActions, AssignFillsTheOrdersSlotAndUnassignClearsItEachQueuingBothEdits) {
    const SqliteStore store = seeded();
    const auto assigned = ok(assign_unit(store, {"SN-1", {}}, "C-1", kNow), "assign");
    EXPECT_EQ(assigned.state, "Assigned");
    EXPECT_EQ(assigned.assigned_card_id, "C-1");
    EXPECT_EQ(assigned.assigned_at, "2026-01-01T00:00:00Z");
    EXPECT_EQ(refs_of(store, "C-1"), R"([{"product_id":"P-1","serial_id":"SN-1"}])");
    EXPECT_EQ(queued(store), (std::vector<std::string>{"card C-1 SaveCard", "unit SN-1 SaveUnit"}));

    // A second unit of the product has no open slot: it is appended.
    ok(assign_unit(store, {"SN-X", "P-2"}, "C-1", kNow), "assign second");
    EXPECT_EQ(
        refs_of(store, "C-1"),
        R"([{"product_id":"P-1","serial_id":"SN-1"},{"product_id":"P-2","serial_id":"SN-X"}])");

    const auto freed = ok(unassign_unit(store, {"SN-1", {}}), "unassign");
    EXPECT_EQ(freed.state, "Available");
    EXPECT_EQ(freed.assigned_card_id, std::nullopt);
    EXPECT_EQ(store.call(&Records::read_units_by_serial, std::string("SN-1"))->at(0), freed);
    EXPECT_EQ(refs_of(store, "C-1"),
              R"([{"product_id":"P-1","serial_id":null},{"product_id":"P-2","serial_id":"SN-X"}])");
    // The queue keeps one edit per entity and kind, the latest.
    EXPECT_EQ(queued(store), (std::vector<std::string>{"unit SN-X SaveUnit", "card C-1 SaveCard",
                                                       "unit SN-1 SaveUnit"}));
}

TEST(TeamActions, StateChangesKeepOrReleaseTheHolder) {
    const SqliteStore store = seeded();
    const auto returning = ok(set_unit_state(store, {"SN-2", {}}, UnitState::return_created), "r");
    EXPECT_EQ(returning.state, "Return Created");
    EXPECT_EQ(returning.assigned_card_id, "C-2");
    EXPECT_EQ(queued(store), std::vector<std::string>{"unit SN-2 SaveUnit"});

    const auto back = ok(set_unit_state(store, {"SN-2", {}}, UnitState::available), "back");
    EXPECT_EQ(back.assigned_card_id, std::nullopt);
    EXPECT_EQ(refs_of(store, "C-2"), R"([{"product_id":"P-1","serial_id":null}])");
    EXPECT_EQ(queued(store), (std::vector<std::string>{"card C-2 SaveCard", "unit SN-2 SaveUnit"}));
}

TEST(TeamActions, AddUnitsTakesAPasteOfTwoHundredWithOneEditEach) {
    const SqliteStore store = seeded();
    std::vector<std::string> serials;
    for (int i = 0; i < 200; ++i)
        serials.push_back("B-" + std::to_string(i));
    const auto added = ok(add_units(store, "P-2", serials), "add");
    ASSERT_EQ(added.size(), 200u);
    EXPECT_EQ(integer(store,
                      "SELECT count(*) FROM serial_instances WHERE product_id = 'P-2' "
                      "AND state = 'Available'"),
              201);
    EXPECT_EQ(integer(store, "SELECT count(*) FROM pending_edits WHERE edit_type = 'SaveUnit'"),
              200);
}

TEST(TeamActions, ANoteIsAppendedUnsyncedWithItsAuthorAndItsEditQueued) {
    const SqliteStore store = seeded();
    ok(add_note(store, "C-1", "Packed twice\nwith care", "ana", kNow), "note");
    const auto unsynced = ok(store.call(&Records::read_unsynced_notes, std::string("C-1")), "read");
    ASSERT_EQ(unsynced.size(), 1u);
    EXPECT_EQ(unsynced[0].content, "Packed twice\nwith care");
    EXPECT_EQ(texts(store, "SELECT author FROM notes"), std::vector<std::string>{"ana"});
    EXPECT_EQ(queued(store), std::vector<std::string>{"card C-1 SaveNote"});
}

TEST(TeamActions, LinkingByVersionConflictsOnceAnyWriterMovedTheCard) {
    const SqliteStore store = seeded();
    EXPECT_EQ(ok(link_recipient(store, "C-1", "R-1", 1), "link"), 2);
    EXPECT_EQ(texts(store, "SELECT recipient_id || is_unassigned FROM cards WHERE card_id = 'C-1'"),
              std::vector<std::string>{"R-10"});
    EXPECT_EQ(queued(store), std::vector<std::string>{"card C-1 SaveCard"});

    // The sync's upsert moves the version too, so a page read before it is stale.
    auto card = ok(store.call(&Records::load_card, std::string("C-1")), "load");
    ok(store.upsert_card(*card), "sync's write");
    const auto stale = link_recipient(store, "C-1", std::nullopt, 2);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, ActionErrorKind::conflict);
    EXPECT_EQ(stale.error().current_card_version, 3);
}

TEST(TeamActions, RecipientsAreAddedEditedByVersionListedAndSearched) {
    const SqliteStore store = seeded();
    RecipientRow fields;
    fields.name = "Bo 50%";
    fields.discord_username = "bo_the_builder";
    const auto bo = ok(add_recipient(store, fields), "add");
    EXPECT_EQ(bo.recipient_id.size(), 36u);
    EXPECT_EQ(bo.version, 1);
    // Each accepted add or edit queues the recipient's one project edit.
    const std::vector<std::string> saved{"recipient " + bo.recipient_id + " SaveRecipient"};
    EXPECT_EQ(queued(store), saved);

    RecipientRow edit = bo;
    edit.name = "Bo";
    const auto edited = ok(edit_recipient(store, edit), "edit");
    EXPECT_EQ(edited.version, 2);
    EXPECT_EQ(edited.name, "Bo");

    // The same stale edit again: refused with the recipient as stored now.
    const auto stale = edit_recipient(store, edit);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, ActionErrorKind::conflict);
    EXPECT_EQ(stale.error().current_recipient, edited);
    EXPECT_EQ(queued(store), saved);

    run_sql(store,
            "INSERT INTO recipients (recipient_id) VALUES ('R-0');"
            "INSERT INTO recipients (recipient_id, name, removed_at) VALUES "
            "('R-5', 'Al', '2026-01-01T00:00:00Z');");
    // By name, unnamed last, removed left out; one row per page here.
    std::vector<std::string> order;
    std::optional<RecipientRow> after;
    for (bool more = true; more;) {
        const auto page = ok(store.call(&Records::list_recipients, std::int64_t{1}, after), "page");
        ASSERT_EQ(page.rows.size(), 1u);
        order.push_back(page.rows[0].recipient_id);
        after = page.rows[0];
        more = page.more;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"R-1", bo.recipient_id, "R-0"}));

    const auto by = [&](const std::string& text) {
        std::vector<std::string> ids;
        for (const auto& row :
             ok(store.call(&Records::search_recipients, text, std::int64_t{10}), text))
            ids.push_back(row.recipient_id);
        return ids;
    };
    EXPECT_EQ(by("BUILDER"), std::vector<std::string>{bo.recipient_id});
    EXPECT_EQ(by("a"), std::vector<std::string>{"R-1"});  // not the removed Al
    EXPECT_EQ(by("%"), std::vector<std::string>{});       // a wildcard is only a character
}

}  // namespace
}  // namespace harbrook::work
