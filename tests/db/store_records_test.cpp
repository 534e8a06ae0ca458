// The store's records: cards with their product names and notes, products
// and serial units, the pending-edit queue and its time stamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/db/sqlite/records.hpp"
#include "service/db/sqlite/store.hpp"
#include "service/utc/rfc3339.hpp"
#include "service/utc/timestamp.hpp"
#include "tests/db/store_fixture.hpp"

namespace harbrook::db::sqlite {

void PrintTo(const CardRow& card, std::ostream* out) {
    *out << "card " << card.card_id << " names " << testing::PrintToString(card.product_names)
         << " notes [";
    for (const CardNoteRow& note : card.notes)
        *out << '(' << note.note_date << ", " << note.content << ") ";
    *out << "] refs " << card.product_refs_json;
}

namespace {

using namespace testing_support;
using namespace std::chrono;

CardRow card_with(std::string card_id, std::vector<std::string> names = {},
                  std::vector<CardNoteRow> notes = {}) {
    CardRow card;
    card.card_id = std::move(card_id);
    card.recipient_name = "Test User";
    card.product_names = std::move(names);
    card.notes = std::move(notes);
    return card;
}

CardNoteRow note(std::string date, std::string content) {
    return CardNoteRow{std::move(date), std::move(content), std::nullopt};
}

// Every note row with its id, in id order: "id card date content".
std::vector<std::string> note_rows(const SqliteStore& store) {
    return texts(store,
                 "SELECT id || ' ' || card_id || ' ' || note_date || ' ' || content FROM notes "
                 "ORDER BY id");
}

// The whole pending-edit table, one text per row in id order.
std::vector<std::string> pending_rows(const SqliteStore& store) {
    return texts(store,
                 "SELECT id || '|' || entity_type || '|' || entity_id || '|' || edit_type || '|' "
                 "|| payload || '|' || created_at || '|' || retry_count || '|' || "
                 "COALESCE(last_attempted_at, '<null>') FROM pending_edits ORDER BY id");
}

std::int64_t seconds_of(sys_days day) {
    return duration_cast<seconds>(day.time_since_epoch()).count();
}

// --- Cards ---------------------------------------------------------------------------

TEST(Cards, EveryFieldRoundTripsAndAPresentEmptyTextIsNotAbsent) {
    const SqliteStore store = open_store();
    run_sql(store, "INSERT INTO recipients (recipient_id) VALUES ('R-1')");
    CardRow card;
    card.card_id = "C-1";
    card.recipient_id = "R-1";
    card.shopify_order_id = "5551234";
    card.shopify_order_name = "#A1001";
    card.shopify_customer_id = "";
    card.recipient_name = "Alice";
    card.email = "alice@example.com";
    card.shipment_status = "In Transit";
    card.shipment_status_date = "2026-04-07";
    card.partial_data = true;
    card.is_unassigned = false;
    card.unassigned_customer_name = "Bob";
    card.last_updated_at = std::numeric_limits<std::int64_t>::min();
    card.product_refs_json = R"([{"product_id":"abc","serial_id":"HMD-001"}])";
    card.product_names = {"Headset", ""};
    card.notes = {note("2026-04-01", "first"), note("2026-04-02", "")};
    ok(store.upsert_card(card), "upsert");

    CardRow expected = card;
    expected.notes = {note("2026-04-02", ""), note("2026-04-01", "first")};
    EXPECT_EQ(ok(store.read_all_cards(), "read"), std::vector<CardRow>{expected});

    card.partial_data = false;
    card.is_unassigned = true;
    card.recipient_id = std::nullopt;
    card.last_updated_at = std::nullopt;
    ok(store.upsert_card(card), "upsert again");
    expected.partial_data = false;
    expected.is_unassigned = true;
    expected.recipient_id = std::nullopt;
    expected.last_updated_at = std::nullopt;
    EXPECT_EQ(ok(store.read_all_cards(), "read again"), std::vector<CardRow>{expected});
}

TEST(Cards, ResavingKeepsTheStoredIssueNumber) {
    const SqliteStore store = open_store();
    CardRow card = card_with("C-1");
    card.github_issue_number = 5;  // ignored: only set_card_issue_number writes it
    ok(store.upsert_card(card), "upsert");
    EXPECT_EQ(ok(store.read_card_issue_number("C-1"), "read new"), std::nullopt);

    ok(store.set_card_issue_number("C-1", 42), "set");
    card.github_issue_number = std::nullopt;
    card.recipient_name = "Renamed";
    ok(store.upsert_card(card), "resave");
    EXPECT_EQ(ok(store.read_card_issue_number("C-1"), "read"), 42);
    const auto cards = ok(store.read_all_cards(), "read all");
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].github_issue_number, 42);
    EXPECT_EQ(cards[0].recipient_name, "Renamed");

    ok(store.set_card_issue_number("NO-SUCH-CARD", 7), "set on a missing card");
    EXPECT_EQ(ok(store.read_card_issue_number("NO-SUCH-CARD"), "read missing"), std::nullopt);
    EXPECT_EQ(integer(store, "SELECT COUNT(*) FROM cards"), 1);
}

TEST(Cards, ProductNamesKeepListOrderAndAreRewrittenWhole) {
    const SqliteStore store = open_store();
    ok(store.upsert_card(card_with("C-1", {"B", "A"})), "upsert");
    EXPECT_EQ(ok(store.read_all_cards(), "read")[0].product_names,
              (std::vector<std::string>{"B", "A"}));
    ok(store.upsert_card(card_with("C-1", {"C", "B", "A", "C"})), "longer");
    EXPECT_EQ(ok(store.read_all_cards(), "read")[0].product_names,
              (std::vector<std::string>{"C", "B", "A", "C"}));
    ok(store.upsert_card(card_with("C-1", {"Z"})), "shorter");
    EXPECT_EQ(ok(store.read_all_cards(), "read")[0].product_names, std::vector<std::string>{"Z"});
    ok(store.upsert_card(card_with("C-1")), "none");
    EXPECT_TRUE(ok(store.read_all_cards(), "read")[0].product_names.empty());
    EXPECT_EQ(integer(store, "SELECT COUNT(*) FROM card_product_names"), 0);
}

TEST(Cards, NullProductRefsReadAsAnEmptyArray) {
    const SqliteStore store = open_store();
    CardRow card = card_with("C-1");
    card.product_refs_json = R"([{"product_id":"p","serial_id":"s"}])";
    ok(store.upsert_card(card), "upsert");
    run_sql(store, "UPDATE cards SET product_refs_json = NULL");
    EXPECT_EQ(ok(store.read_all_cards(), "read")[0].product_refs_json, "[]");
}

// --- Notes: diffed by (note_date, content) -----------------------------------------------

TEST(CardNotes, AnUnchangedSaveTouchesNoNoteRow) {
    const SqliteStore store = open_store();
    const CardRow card = card_with("C-1", {"P"}, {note("d1", "A"), note("d2", "B")});
    ok(store.upsert_card(card), "first save");
    run_sql(store, "UPDATE notes SET author = 'octocat', synced_at = '2026-04-07T00:00:00Z'");
    const auto before = note_rows(store);

    CardRow again = card;
    again.notes[0].author = "someone-else";  // the record's author is never written
    ok(store.upsert_card(again), "second save");
    EXPECT_EQ(note_rows(store), before);
    EXPECT_EQ(integer(store,
                      "SELECT COUNT(*) FROM notes WHERE author = 'octocat' AND "
                      "synced_at = '2026-04-07T00:00:00Z'"),
              2);
    EXPECT_EQ(integer(store, "SELECT seq FROM sqlite_sequence WHERE name = 'notes'"), 2)
        << "no note row was deleted and inserted again";
}

TEST(CardNotes, NewestNoteComesFirst) {
    const SqliteStore store = open_store();
    ok(store.upsert_card(card_with("C-1", {}, {note("2026-01-01", "A"), note("2026-01-01", "B")})),
       "save");
    ok(store.upsert_card(card_with(
           "C-1", {}, {note("2026-01-01", "A"), note("2026-01-01", "B"), note("2025-12-31", "C")})),
       "add an older-dated note later");
    const auto notes = ok(store.read_all_cards(), "read")[0].notes;
    EXPECT_EQ(notes, (std::vector<CardNoteRow>{note("2025-12-31", "C"), note("2026-01-01", "B"),
                                               note("2026-01-01", "A")}));
}

struct NoteDiffCase {
    std::string name;
    std::vector<CardNoteRow> first;
    std::vector<CardNoteRow> second;
    // Rows after the second save, in id order: ids 1.. belong to the first
    // save's rows in list order; new rows follow.
    std::vector<std::string> rows;
};

void PrintTo(const NoteDiffCase& c, std::ostream* out) {
    *out << c.name;
}

class CardNoteDiff : public testing::TestWithParam<NoteDiffCase> {};

TEST_P(CardNoteDiff, ChangesOnlyTheNotesThatDiffer) {
    const NoteDiffCase& c = GetParam();
    const SqliteStore store = open_store();
    ok(store.upsert_card(card_with("C-0", {}, {note("d", "other card")})), "neighbour");
    ok(store.upsert_card(card_with("C-1", {}, c.first)), "first save");
    ok(store.upsert_card(card_with("C-1", {}, c.second)), "second save");
    auto rows = note_rows(store);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(), "1 C-0 d other card") << "another card's note is untouched";
    rows.erase(rows.begin());
    EXPECT_EQ(rows, c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, CardNoteDiff,
    testing::Values(NoteDiffCase{"RemovedNoteDeletesBothDuplicateRows",
                                 {note("d1", "dup"), note("d1", "dup"), note("d2", "kept")},
                                 {note("d2", "kept")},
                                 {"4 C-1 d2 kept"}},
                    NoteDiffCase{"TwoIdenticalIncomingNotesGiveTwoRows",
                                 {},
                                 {note("d1", "same"), note("d1", "same")},
                                 {"2 C-1 d1 same", "3 C-1 d1 same"}},
                    NoteDiffCase{"ChangedTextIsARemovalAndAnAddition",
                                 {note("d1", "A"), note("d2", "B")},
                                 {note("d1", "A"), note("d2", "B, edited")},
                                 {"2 C-1 d1 A", "4 C-1 d2 B, edited"}},
                    NoteDiffCase{"ChangedDateIsARemovalAndAnAddition",
                                 {note("d1", "A")},
                                 {note("d9", "A")},
                                 {"3 C-1 d9 A"}},
                    NoteDiffCase{"DateAndTextAreComparedAsAPair",
                                 {note("d1", "A"), note("d2", "B")},
                                 {note("d1", "B"), note("d2", "A")},
                                 {"4 C-1 d1 B", "5 C-1 d2 A"}},
                    NoteDiffCase{"AStoredPairMatchedByOneIncomingNoteKeepsBothRows",
                                 {note("d1", "dup"), note("d1", "dup")},
                                 {note("d1", "dup")},
                                 {"2 C-1 d1 dup", "3 C-1 d1 dup"}},
                    NoteDiffCase{
                        "EmptyListRemovesEveryNote", {note("d1", "A"), note("d2", "B")}, {}, {}},
                    NoteDiffCase{"ComparisonIsExact",
                                 {note("d1", "note")},
                                 {note("d1", "Note"), note("d1", "note ")},
                                 {"3 C-1 d1 Note", "4 C-1 d1 note "}}),
    case_name<NoteDiffCase>);

// --- Reading every card ----------------------------------------------------------------

TEST(Cards, ReadAllHandsEachCardExactlyItsOwnChildren) {
    const SqliteStore store = open_store();
    // Ids chosen so that byte order, prefixes, case and bytes above 0x7F all
    // matter; every third card has no children at all.
    const std::vector<std::string> ids = {"z",    "a", "a-1", "A",     "\xc3\xa9",
                                          "a-10", "B", "b",   "a-2",   "\xe6\x9d\xb1",
                                          "",     "0", "a ",  "Z-last"};
    std::vector<CardRow> saved;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        CardRow card = card_with(ids[i]);
        card.last_updated_at = static_cast<std::int64_t>(i);
        if (i % 3 != 2) {
            for (std::size_t n = 0; n <= i % 4; ++n) {
                card.product_names.push_back(ids[i] + "/name" + std::to_string(n));
                card.notes.push_back(note("d" + std::to_string(n), ids[i] + "/note"));
            }
        }
        saved.push_back(card);
    }
    // Save in an order unrelated to the ids, twice, so that row ids interleave.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < saved.size(); ++i)
            ok(store.upsert_card(saved[(i * 5 + 3) % saved.size()]), "upsert");
    }

    std::vector<CardRow> expected = saved;
    std::ranges::sort(expected, {}, &CardRow::card_id);
    for (CardRow& card : expected)
        std::ranges::reverse(card.notes);  // newest row first
    EXPECT_EQ(ok(store.read_all_cards(), "read_all"), expected);
}

struct BadColumnCase {
    std::string name;
    std::string sql;
    StoreError error;
};

void PrintTo(const BadColumnCase& c, std::ostream* out) {
    *out << c.name;
}

class CardsUnreadableValue : public testing::TestWithParam<BadColumnCase> {};

TEST_P(CardsUnreadableValue, FailsTheWholeRead) {
    const SqliteStore store = open_store();
    ok(store.upsert_card(card_with("C-1", {"P"}, {note("d", "n")})), "first");
    ok(store.upsert_card(card_with("C-2", {"P"}, {note("d", "n")})), "second");
    run_sql(store, GetParam().sql);
    auto cards = store.read_all_cards();
    ASSERT_FALSE(cards) << cards->size() << " cards read";
    EXPECT_EQ(cards.error(), GetParam().error);
    EXPECT_FALSE(store.is_poisoned());
}

INSTANTIATE_TEST_SUITE_P(
    Cards, CardsUnreadableValue,
    testing::Values(
        BadColumnCase{"TextInAFlag", "UPDATE cards SET partial_data = 'yes' WHERE card_id = 'C-2'",
                      StoreError::column_type(9, "partial_data", StorageClass::text)},
        BadColumnCase{"FlagBeyondThirtyTwoBits",
                      "UPDATE cards SET is_unassigned = 4294967296 WHERE card_id = 'C-2'",
                      StoreError::integer_out_of_range(10, 4294967296)},
        BadColumnCase{"RealInATimeStamp",
                      "UPDATE cards SET last_updated_at = 1.5 WHERE card_id = 'C-2'",
                      StoreError::column_type(12, "last_updated_at", StorageClass::real)},
        BadColumnCase{"InvalidUtf8InAName",
                      "UPDATE cards SET recipient_name = CAST(x'ff' AS TEXT) WHERE card_id = 'C-2'",
                      StoreError::invalid_text(5)},
        BadColumnCase{"BlobAsProductRefs",
                      "UPDATE cards SET product_refs_json = x'5b5d' WHERE card_id = 'C-2'",
                      StoreError::column_type(13, "product_refs_json", StorageClass::blob)},
        BadColumnCase{"InvalidUtf8InAProductName",
                      "UPDATE card_product_names SET name = CAST(x'c0' AS TEXT) "
                      "WHERE card_id = 'C-2'",
                      StoreError::invalid_text(1)},
        BadColumnCase{"BlobNoteContent", "UPDATE notes SET content = x'6e' WHERE card_id = 'C-2'",
                      StoreError::column_type(2, "content", StorageClass::blob)}),
    case_name<BadColumnCase>);

// --- A write of several statements completes or changes nothing -------------------------

struct FaultCase {
    std::string name;
    std::string trigger;  // a TEMP trigger that refuses one of the write's statements
    CardRow attempt;
};

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

CardRow stored_card() {
    CardRow card = card_with("C-1", {"A", "B", "C"}, {note("d1", "one"), note("d2", "two")});
    card.shipment_status = "Preparing";
    return card;
}

CardRow changed_card(std::vector<std::string> names, std::vector<CardNoteRow> notes) {
    CardRow card = card_with("C-1", std::move(names), std::move(notes));
    card.shipment_status = "Delivered";
    card.recipient_name = "Changed";
    return card;
}

class UpsertCardFault : public testing::TestWithParam<FaultCase> {};

TEST_P(UpsertCardFault, LeavesTheCardExactlyAsItWas) {
    const SqliteStore store = open_store();
    ok(store.upsert_card(stored_card()), "store");
    ok(store.upsert_card(card_with("C-2", {"other"}, {note("d", "other")})), "neighbour");
    ok(store.set_card_issue_number("C-1", 9), "issue number");
    const auto cards_before = ok(store.read_all_cards(), "read before");
    const auto notes_before = note_rows(store);
    const auto names_before = texts(store, "SELECT id || ' ' || name FROM card_product_names");
    run_sql(store, GetParam().trigger);

    const auto result = store.upsert_card(GetParam().attempt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, StoreErrorKind::sqlite_failure);
    EXPECT_EQ(result.error().message, "refused");
    EXPECT_EQ(ok(store.read_all_cards(), "read after"), cards_before);
    EXPECT_EQ(note_rows(store), notes_before);
    EXPECT_EQ(texts(store, "SELECT id || ' ' || name FROM card_product_names"), names_before);
    EXPECT_FALSE(store.is_poisoned());

    // The store goes on working, and a later save of the same card succeeds.
    run_sql(store, "DROP TRIGGER refuse");
    ok(store.upsert_card(GetParam().attempt), "save after the fault");
    const auto cards = ok(store.read_all_cards(), "read saved");
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].recipient_name, "Changed");
    EXPECT_EQ(cards[0].product_names, GetParam().attempt.product_names);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, UpsertCardFault,
    testing::Values(FaultCase{"OnTheSecondProductName",
                              "CREATE TEMP TRIGGER refuse BEFORE INSERT ON card_product_names "
                              "WHEN NEW.name = 'Bad' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                              changed_card({"X", "Bad", "Y"},
                                           {note("d1", "one"), note("d2", "two")})},
                    FaultCase{"OnANewNoteAfterARemoval",
                              "CREATE TEMP TRIGGER refuse BEFORE INSERT ON notes "
                              "WHEN NEW.content = 'Bad' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                              changed_card({"X"}, {note("d1", "one"), note("d3", "Bad")})},
                    FaultCase{"OnTheSecondNoteRemoval",
                              "CREATE TEMP TRIGGER refuse BEFORE DELETE ON notes "
                              "WHEN OLD.content = 'two' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                              changed_card({"X"}, {note("d3", "three")})},
                    FaultCase{"OnTheNamesDeletion",
                              "CREATE TEMP TRIGGER refuse BEFORE DELETE ON card_product_names "
                              "WHEN OLD.name = 'C' BEGIN SELECT RAISE(FAIL, 'refused'); END",
                              changed_card({"X"}, {})}),
    case_name<FaultCase>);

TEST(PendingEdits, AFailedEnqueueKeepsTheEarlierEdit) {
    const SqliteStore store = open_store();
    ok(store.enqueue_pending_edit("card", "C-1", "SaveNote", "{\"v\":1}"), "first");
    run_sql(store, "UPDATE pending_edits SET retry_count = 3, last_attempted_at = 'then'");
    const auto before = pending_rows(store);
    run_sql(store,
            "CREATE TEMP TRIGGER refuse BEFORE INSERT ON pending_edits "
            "WHEN NEW.payload = 'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END");

    const auto result = store.enqueue_pending_edit("card", "C-1", "SaveNote", "refused");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "refused");
    EXPECT_EQ(pending_rows(store), before);
    EXPECT_EQ(ok(store.count_active_pending_edits(), "count"), 1);

    ok(store.enqueue_pending_edit("card", "C-1", "SaveNote", "{\"v\":2}"), "later");
    const auto after = pending_rows(store);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0].find("|{\"v\":2}|"), std::string::npos) << after[0];
}

// --- Values with hostile text ---------------------------------------------------------

struct HostileTextCase {
    std::string name;
    std::string text;
};

void PrintTo(const HostileTextCase& c, std::ostream* out) {
    *out << c.name;
}

class HostileText : public testing::TestWithParam<HostileTextCase> {};

TEST_P(HostileText, RoundTripsUnchangedThroughEveryRecord) {
    const std::string& text = GetParam().text;
    const SqliteStore store = open_store();
    CardRow card = card_with(text, {text, "plain"}, {note(text, text)});
    card.recipient_name = text;
    card.email = text;
    card.shipment_status = text;
    card.shopify_order_name = text;
    card.product_refs_json = text;
    ok(store.upsert_card(card), "card");
    ok(store.upsert_card(card), "card again");
    ok(store.upsert_product(ProductRow{text, text, text, text, 1}), "product");
    ok(store.upsert_unit(SerialUnitRow{text, text, text, text, text, 2}), "unit");
    ok(store.enqueue_pending_edit(text, text, text, text), "edit");

    EXPECT_EQ(ok(store.read_all_cards(), "cards"), std::vector<CardRow>{card});
    EXPECT_EQ(ok(store.read_product_by_id(text), "product"),
              (ProductRow{text, text, text, text, 1}));
    EXPECT_EQ(ok(store.read_unit_by_id(text), "unit"),
              (SerialUnitRow{text, text, text, text, text, 2}));
    EXPECT_EQ(ok(store.read_units_by_card(text), "units by card").size(), 1u);
    EXPECT_TRUE(ok(store.has_pending_edits_for_entity(text, text), "pending"));
    EXPECT_EQ(texts(store, "SELECT payload FROM pending_edits"), std::vector<std::string>{text});
    EXPECT_EQ(integer(store, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 10);
}

INSTANTIATE_TEST_SUITE_P(
    Store, HostileText,
    testing::Values(HostileTextCase{"Apostrophe", "it's"},
                    HostileTextCase{"DoubleQuotes", "\"double\""},
                    HostileTextCase{"Semicolon", "semi;colon"},
                    HostileTextCase{"DropTable", "'; DROP TABLE cards; --"},
                    HostileTextCase{"ClosedStatementThenDelete", "Robert'); DELETE FROM notes;"},
                    HostileTextCase{"ParameterAndFormatMarks", "?1 ?2 %s {} \\"},
                    HostileTextCase{"NonAsciiLettersAndEmoji", "Grüße, 東京 🚀"},
                    HostileTextCase{"LineBreakAndTab", "line\nbreak\ttab"},
                    HostileTextCase{"TheWordNull", "NULL"}, HostileTextCase{"OneBlank", " "}),
    case_name<HostileTextCase>);

// --- Text that is not UTF-8 is refused when bound ----------------------------------------
// Every read refuses invalid UTF-8, so one such text stored would make a
// whole table unreadable. Every text a write binds is checked; the author of
// a note is never written, so it is not among them.

// A Latin-1 name, as a Windows caller passing its ANSI code page would send.
const std::string kLatin1 = "Bj\xf6rn";

struct InvalidTextCase {
    std::string name;
    std::function<std::expected<void, StoreError>(const SqliteStore&)> write;
    int parameter;  // the refused text's parameter in the failing statement
};

void PrintTo(const InvalidTextCase& c, std::ostream* out) {
    *out << c.name;
}

// CARD-1 of the seeded store, changed throughout, with one field set by `set`.
// The invalid note comes after the card row and its names were rewritten.
template <class Set>
InvalidTextCase card_case(std::string name, int parameter, Set set) {
    return {std::move(name),
            [set](const SqliteStore& store) {
                CardRow card = card_with("CARD-1", {"Cable", "Dongle"},
                                         {note("2026-01-01", "kept"), note("2026-03-01", "new")});
                card.recipient_name = "Changed";
                card.shipment_status = "Delivered";
                set(card);
                return store.upsert_card(card);
            },
            parameter};
}

InvalidTextCase optional_field(std::string name, int parameter,
                               std::optional<std::string> CardRow::*field) {
    return card_case(std::move(name), parameter, [field](CardRow& card) { card.*field = kLatin1; });
}

class InvalidTextWrite : public testing::TestWithParam<InvalidTextCase> {};

TEST_P(InvalidTextWrite, IsRefusedBeforeItRunsAndChangesNothing) {
    const SqliteStore store = seeded_store();
    const std::string before = dump(store);

    const auto result = GetParam().write(store);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), StoreError::invalid_parameter_text(GetParam().parameter))
        << diagnostic(result.error());
    EXPECT_EQ(dump(store), before);
    EXPECT_FALSE(store.is_poisoned());

    // Every earlier record still reads, and the store goes on writing.
    EXPECT_EQ(ok(store.read_all_cards(), "cards").size(), 1u);
    EXPECT_EQ(ok(store.read_all_products(), "products").size(), 1u);
    EXPECT_EQ(ok(store.read_units_by_product("PROD-1"), "units").size(), 1u);
    EXPECT_EQ(ok(store.count_active_pending_edits(), "edits"), 1);
    ok(store.upsert_product(ProductRow{"PROD-2", "Dongle", {}, {}, {}}), "write after");
    EXPECT_EQ(ok(store.read_all_products(), "products after").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Store, InvalidTextWrite,
    testing::Values(
        card_case("CardId", 1, [](CardRow& card) { card.card_id = kLatin1; }),
        optional_field("CardRecipientId", 2, &CardRow::recipient_id),
        optional_field("CardShopifyOrderId", 3, &CardRow::shopify_order_id),
        optional_field("CardShopifyOrderName", 4, &CardRow::shopify_order_name),
        optional_field("CardShopifyCustomerId", 5, &CardRow::shopify_customer_id),
        optional_field("CardRecipientName", 6, &CardRow::recipient_name),
        optional_field("CardEmail", 7, &CardRow::email),
        optional_field("CardShipmentStatus", 8, &CardRow::shipment_status),
        optional_field("CardShipmentStatusDate", 9, &CardRow::shipment_status_date),
        optional_field("CardUnassignedCustomerName", 12, &CardRow::unassigned_customer_name),
        card_case("CardProductRefs", 14, [](CardRow& card) { card.product_refs_json = "[\xc3]"; }),
        card_case("CardSecondProductName", 3,
                  [](CardRow& card) { card.product_names[1] = "\xc3"; }),
        card_case("CardNewNoteDate", 2, [](CardRow& card) { card.notes[1].note_date = "\x80"; }),
        card_case("CardNewNoteContent", 3,
                  [](CardRow& card) { card.notes[1].content = "surrogate \xed\xa0\x80"; }),
        InvalidTextCase{"CardIssueNumberCardId",
                        [](const SqliteStore& s) { return s.set_card_issue_number(kLatin1, 1); },
                        2},
        InvalidTextCase{"ProductId",
                        [](const SqliteStore& s) {
                            return s.upsert_product({kLatin1, "Headset", {}, {}, {}});
                        },
                        1},
        InvalidTextCase{"ProductName",
                        [](const SqliteStore& s) {
                            return s.upsert_product({"PROD-1", "\xc3", {}, {}, {}});
                        },
                        2},
        InvalidTextCase{"ProductImageUrl",
                        [](const SqliteStore& s) {
                            return s.upsert_product({"PROD-1", "Headset", kLatin1, {}, {}});
                        },
                        3},
        InvalidTextCase{
            "ProductShopifyUrl",
            [](const SqliteStore& s) {
                return s.upsert_product({"PROD-1", "Headset", {}, "overlong \xc0\xaf", {}});
            },
            4},
        InvalidTextCase{"UnitSerialId",
                        [](const SqliteStore& s) {
                            return s.upsert_unit({kLatin1, "PROD-1", "Available", {}, {}, {}});
                        },
                        1},
        InvalidTextCase{"UnitProductId",
                        [](const SqliteStore& s) {
                            return s.upsert_unit({"SN-2", kLatin1, "Available", {}, {}, {}});
                        },
                        2},
        InvalidTextCase{"UnitState",
                        [](const SqliteStore& s) {
                            return s.upsert_unit({"SN-2", "PROD-1", kLatin1, {}, {}, {}});
                        },
                        3},
        InvalidTextCase{"UnitAssignedCardId",
                        [](const SqliteStore& s) {
                            return s.upsert_unit({"SN-1", "PROD-1", "Assigned", kLatin1, {}, {}});
                        },
                        4},
        InvalidTextCase{
            "UnitAssignedAt",
            [](const SqliteStore& s) {
                return s.upsert_unit({"SN-1", "PROD-1", "Assigned", "CARD-1", kLatin1, {}});
            },
            5},
        InvalidTextCase{
            "UnitStateUpdateSerialId",
            [](const SqliteStore& s) { return s.update_unit_state(kLatin1, "Assigned", {}, {}); },
            4},
        InvalidTextCase{
            "UnitStateUpdateState",
            [](const SqliteStore& s) { return s.update_unit_state("SN-1", kLatin1, {}, {}); }, 1},
        InvalidTextCase{"UnitStateUpdateCardId",
                        [](const SqliteStore& s) {
                            return s.update_unit_state("SN-1", "Assigned", kLatin1, {});
                        },
                        2},
        InvalidTextCase{"UnitStateUpdateTime",
                        [](const SqliteStore& s) {
                            return s.update_unit_state("SN-1", "Assigned", "CARD-1", kLatin1);
                        },
                        3},
        InvalidTextCase{"UnitIssueNumberSerialId",
                        [](const SqliteStore& s) { return s.set_unit_issue_number(kLatin1, 1); },
                        2},
        InvalidTextCase{"PendingEditEntityType",
                        [](const SqliteStore& s) {
                            return s.enqueue_pending_edit(kLatin1, "CARD-1", "SaveNote", "{}");
                        },
                        1},
        InvalidTextCase{"PendingEditEntityId",
                        [](const SqliteStore& s) {
                            return s.enqueue_pending_edit("card", kLatin1, "SaveNote", "{}");
                        },
                        2},
        InvalidTextCase{"PendingEditEditType",
                        [](const SqliteStore& s) {
                            return s.enqueue_pending_edit("card", "CARD-1", kLatin1, "{}");
                        },
                        3},
        InvalidTextCase{"PendingEditPayload",
                        [](const SqliteStore& s) {
                            return s.enqueue_pending_edit("card", "CARD-1", "SaveNote",
                                                          "{\"v\":\"\xff\"}");
                        },
                        4}),
    case_name<InvalidTextCase>);

// --- Products ----------------------------------------------------------------------------

TEST(Products, UpsertReplacesTheWholeRow) {
    const SqliteStore store = open_store();
    ok(store.upsert_product(ProductRow{"P-1", "Old", "img", "shop", 7}), "first");
    run_sql(store,
            "UPDATE products SET github_issue_id = 'I_1', is_serializable = 0 "
            "WHERE product_id = 'P-1'");
    ok(store.upsert_product(ProductRow{"P-1", "New", std::nullopt, "shop2", std::nullopt}),
       "second");
    EXPECT_EQ(ok(store.read_all_products(), "read"),
              (std::vector<ProductRow>{{"P-1", "New", std::nullopt, "shop2", std::nullopt}}));
    EXPECT_EQ(texts(store,
                    "SELECT COALESCE(github_issue_id, '<null>') || ' ' || is_serializable "
                    "FROM products"),
              std::vector<std::string>{"<null> 1"});
    EXPECT_EQ(ok(store.read_product_by_id("P-2"), "missing"), std::nullopt);
}

TEST(Products, ReplacingAProductThatHasUnitsKeepsItsUnits) {
    const SqliteStore store = open_store();
    ok(store.upsert_card(card_with("C-1")), "card");
    ok(store.upsert_product(ProductRow{"P-1", "Headset", {}, {}, 1}), "product");
    const std::vector<SerialUnitRow> units = {
        {"SN-1", "P-1", "Available", std::nullopt, std::nullopt, 11},
        {"SN-2", "P-1", "Assigned", "C-1", "2026-04-07T00:00:00Z", std::nullopt}};
    for (const SerialUnitRow& unit : units)
        ok(store.upsert_unit(unit), "unit");

    ok(store.upsert_product(ProductRow{"P-1", "Headset Mk II", "img", {}, 2}), "replace");
    EXPECT_EQ(ok(store.read_product_by_id("P-1"), "product"),
              (ProductRow{"P-1", "Headset Mk II", "img", std::nullopt, 2}));
    EXPECT_EQ(ok(store.read_units_by_product("P-1"), "units"), units);
    EXPECT_EQ(ok(store.read_units_by_card("C-1"), "assigned"),
              std::vector<SerialUnitRow>{units[1]});
}

TEST(Products, ListIsOrderedByNameBytewise) {
    const SqliteStore store = open_store();
    const std::vector<std::string> names = {"b", "\xc3\x84pfel", "B", "a", "A", "ab"};
    for (std::size_t i = 0; i < names.size(); ++i)
        ok(store.upsert_product(ProductRow{"P-" + std::to_string(i), names[i], {}, {}, {}}), "p");
    std::vector<std::string> read;
    for (const ProductRow& product : ok(store.read_all_products(), "read"))
        read.push_back(product.name);
    EXPECT_EQ(read, (std::vector<std::string>{"A", "B", "a", "ab", "b", "\xc3\x84pfel"}));
}

// --- Serial units -------------------------------------------------------------------------

struct UnitUpsertCase {
    std::string name;
    SerialUnitRow stored;
    SerialUnitRow incoming;
    SerialUnitRow expected;
};

void PrintTo(const UnitUpsertCase& c, std::ostream* out) {
    *out << c.name;
}

class UnitUpsertConflict : public testing::TestWithParam<UnitUpsertCase> {};

TEST_P(UnitUpsertConflict, KeepsStateAndIssueNumberAndFillsOnlyEmptyAssignments) {
    const UnitUpsertCase& c = GetParam();
    const SqliteStore store = open_store();
    ok(store.upsert_product(ProductRow{"P-1", "Product", {}, {}, {}}), "product");
    ok(store.upsert_card(card_with("C-1")), "card 1");
    ok(store.upsert_card(card_with("C-2")), "card 2");
    ok(store.upsert_unit(c.stored), "stored");
    ok(store.upsert_unit(c.incoming), "incoming");
    EXPECT_EQ(ok(store.read_units_by_product("P-1"), "read"),
              std::vector<SerialUnitRow>{c.expected});
}

const std::optional<std::string> kNoText;
const std::optional<std::int64_t> kNoNumber;

INSTANTIATE_TEST_SUITE_P(
    Units, UnitUpsertConflict,
    testing::Values(UnitUpsertCase{"StoredAssignmentWins",
                                   {"SN", "P-1", "Assigned", "C-1", "t1", 5},
                                   {"SN", "P-1", "Available", "C-2", "t2", 9},
                                   {"SN", "P-1", "Assigned", "C-1", "t1", 5}},
                    UnitUpsertCase{"EmptyAssignmentIsFilled",
                                   {"SN", "P-1", "Available", kNoText, kNoText, kNoNumber},
                                   {"SN", "P-1", "Assigned", "C-2", "t2", 9},
                                   {"SN", "P-1", "Available", "C-2", "t2", kNoNumber}},
                    UnitUpsertCase{"OnlyTheEmptyCardIsFilled",
                                   {"SN", "P-1", "Available", kNoText, "t1", 5},
                                   {"SN", "P-1", "Assigned", "C-2", "t2", 9},
                                   {"SN", "P-1", "Available", "C-2", "t1", 5}},
                    UnitUpsertCase{"OnlyTheEmptyTimeIsFilled",
                                   {"SN", "P-1", "Return Created", "C-1", kNoText, kNoNumber},
                                   {"SN", "P-1", "Assigned", "C-2", "t2", 9},
                                   {"SN", "P-1", "Return Created", "C-1", "t2", kNoNumber}},
                    UnitUpsertCase{"AbsentValuesClearNothing",
                                   {"SN", "P-1", "Assigned", "C-1", "t1", 5},
                                   {"SN", "P-1", "Available", kNoText, kNoText, kNoNumber},
                                   {"SN", "P-1", "Assigned", "C-1", "t1", 5}}),
    case_name<UnitUpsertCase>);

TEST(Units, TheSameSerialUnderTwoProductsIsTwoUnitsReachedTogetherBySerial) {
    const SqliteStore store = open_store();
    ok(store.upsert_product(ProductRow{"P-1", "One", {}, {}, {}}), "p1");
    ok(store.upsert_product(ProductRow{"P-2", "Two", {}, {}, {}}), "p2");
    ok(store.upsert_card(card_with("C-1")), "card");
    ok(store.upsert_unit(SerialUnitRow{"SN", "P-1", "Available", {}, {}, 1}), "unit 1");
    ok(store.upsert_unit(SerialUnitRow{"SN", "P-2", "Available", "C-1", "t0", 2}), "unit 2");
    ok(store.upsert_unit(SerialUnitRow{"OTHER", "P-1", "Available", "C-1", "t0", 3}), "other");

    const auto found = ok(store.read_unit_by_id("SN"), "read");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->serial_id, "SN");

    ok(store.update_unit_state("SN", "Assigned", "C-1", "t1"), "assign");
    EXPECT_EQ(ok(store.read_units_by_product("P-1"), "p1 units"),
              (std::vector<SerialUnitRow>{{"OTHER", "P-1", "Available", "C-1", "t0", 3},
                                          {"SN", "P-1", "Assigned", "C-1", "t1", 1}}));
    EXPECT_EQ(ok(store.read_units_by_product("P-2"), "p2 units"),
              (std::vector<SerialUnitRow>{{"SN", "P-2", "Assigned", "C-1", "t1", 2}}));

    ok(store.set_unit_issue_number("SN", 77), "issue number");
    ok(store.update_unit_state("SN", "Available", std::nullopt, std::nullopt), "unassign");
    EXPECT_EQ(ok(store.read_units_by_product("P-2"), "p2 units"),
              (std::vector<SerialUnitRow>{{"SN", "P-2", "Available", {}, {}, 77}}));
    EXPECT_EQ(ok(store.read_units_by_card("C-1"), "by card"),
              (std::vector<SerialUnitRow>{{"OTHER", "P-1", "Available", "C-1", "t0", 3}}));

    ok(store.update_unit_state("NO-SUCH-SERIAL", "Assigned", "C-1", "t2"), "no match");
    ok(store.set_unit_issue_number("NO-SUCH-SERIAL", 5), "no match");
    EXPECT_EQ(integer(store, "SELECT COUNT(*) FROM serial_instances"), 3);
    EXPECT_EQ(ok(store.read_unit_by_id("NO-SUCH-SERIAL"), "missing"), std::nullopt);
    EXPECT_TRUE(ok(store.read_units_by_product("NO-SUCH-PRODUCT"), "none").empty());
}

// --- Pending edits ------------------------------------------------------------------------

struct RetryCase {
    std::string name;
    int retry_count;
    bool active;
};

void PrintTo(const RetryCase& c, std::ostream* out) {
    *out << c.name;
}

class PendingEditRetryCount : public testing::TestWithParam<RetryCase> {};

TEST_P(PendingEditRetryCount, DecidesWhetherTheEditStillCounts) {
    const RetryCase& c = GetParam();
    const SqliteStore store = open_store();
    ok(store.enqueue_pending_edit("card", "C-1", "SaveNote", "{}"), "enqueue");
    ok(store.enqueue_pending_edit("card", "C-2", "SaveNote", "{}"), "neighbour");
    run_sql(store, "UPDATE pending_edits SET retry_count = " + std::to_string(c.retry_count) +
                       " WHERE entity_id = 'C-1'");
    EXPECT_EQ(ok(store.count_active_pending_edits(), "count"), c.active ? 2 : 1);
    EXPECT_EQ(ok(store.has_pending_edits_for_entity("card", "C-1"), "has"), c.active);
    EXPECT_TRUE(ok(store.has_pending_edits_for_entity("card", "C-2"), "neighbour"));

    // Queueing the same edit again makes it active with a fresh count.
    ok(store.enqueue_pending_edit("card", "C-1", "SaveNote", "{\"again\":true}"), "requeue");
    EXPECT_EQ(ok(store.count_active_pending_edits(), "count"), 2);
    EXPECT_TRUE(ok(store.has_pending_edits_for_entity("card", "C-1"), "has"));
    EXPECT_EQ(texts(store,
                    "SELECT payload || ' ' || retry_count || ' ' || "
                    "COALESCE(last_attempted_at, '<null>') FROM pending_edits "
                    "WHERE entity_id = 'C-1'"),
              std::vector<std::string>{"{\"again\":true} 0 <null>"});
}

INSTANTIATE_TEST_SUITE_P(PendingEdits, PendingEditRetryCount,
                         testing::Values(RetryCase{"Fresh", 0, true},
                                         RetryCase{"Fourteen", 14, true},
                                         RetryCase{"Fifteen", 15, false},
                                         RetryCase{"Sixteen", 16, false},
                                         RetryCase{"Negative", -1, true}),
                         case_name<RetryCase>);

TEST(PendingEdits, QueueingAgainKeepsOneRowWithTheNewestPayload) {
    const SqliteStore store = open_store();
    ok(store.enqueue_pending_edit("card", "C-1", "SaveNote", "first"), "first");
    ok(store.enqueue_pending_edit("card", "C-1", "SaveNote", "second"), "second");
    ok(store.enqueue_pending_edit("card", "C-1", "SetStatus", "status"), "other edit type");
    EXPECT_EQ(texts(store,
                    "SELECT edit_type || '=' || payload || ' ' || retry_count "
                    "FROM pending_edits ORDER BY id"),
              (std::vector<std::string>{"SaveNote=second 0", "SetStatus=status 0"}));
    EXPECT_EQ(ok(store.count_active_pending_edits(), "count"), 2);
}

TEST(PendingEdits, AnEditOfAnotherEntityTypeSharingTheIdIsNotReplaced) {
    const SqliteStore store = open_store();
    ok(store.enqueue_pending_edit("card", "X-1", "SaveNote", "card edit"), "card");
    ok(store.enqueue_pending_edit("product", "X-1", "SaveNote", "product edit"), "product");
    EXPECT_EQ(texts(store, "SELECT entity_type || '=' || payload FROM pending_edits ORDER BY id"),
              (std::vector<std::string>{"card=card edit", "product=product edit"}));
    EXPECT_TRUE(ok(store.has_pending_edits_for_entity("card", "X-1"), "card"));
    EXPECT_TRUE(ok(store.has_pending_edits_for_entity("product", "X-1"), "product"));
    EXPECT_FALSE(ok(store.has_pending_edits_for_entity("unit", "X-1"), "unit"));
    EXPECT_EQ(ok(store.count_active_pending_edits(), "count"), 2);
}

TEST(PendingEdits, CreatedAtIsTheCurrentUtcSecond) {
    const SqliteStore store = open_store();
    const std::uint64_t before = utc::utc_now_seconds();
    ok(store.enqueue_pending_edit("card", "C-1", "SaveNote", "{}"), "enqueue");
    const std::uint64_t after = utc::utc_now_seconds();
    const auto stamps = texts(store, "SELECT created_at FROM pending_edits");
    ASSERT_EQ(stamps.size(), 1u);
    // "YYYY-MM-DDTHH:MM:SSZ": digits wherever the shape has a 9.
    const std::string_view shape = "9999-99-99T99:99:99Z";
    ASSERT_EQ(stamps[0].size(), shape.size()) << stamps[0];
    for (std::size_t i = 0; i < shape.size(); ++i) {
        EXPECT_TRUE(shape[i] == '9' ? (stamps[0][i] >= '0' && stamps[0][i] <= '9')
                                    : stamps[0][i] == shape[i])
            << stamps[0];
    }
    const auto parsed = utc::parse_rfc3339(stamps[0]);
    ASSERT_TRUE(parsed) << stamps[0];
    EXPECT_GE(parsed->seconds, static_cast<std::int64_t>(before));
    EXPECT_LE(parsed->seconds, static_cast<std::int64_t>(after));
    EXPECT_EQ(stamps[0], utc::format_utc_timestamp(static_cast<std::uint64_t>(parsed->seconds)));
}

TEST(PendingEdits, ConcurrentEnqueuesOfOneEditLeaveOneRow) {
    const SqliteStore store = open_store();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 25; ++i) {
                const auto payload = std::to_string(t) + ":" + std::to_string(i);
                EXPECT_TRUE(store.enqueue_pending_edit("card", "C-1", "SaveNote", payload));
                EXPECT_TRUE(store.enqueue_pending_edit("card", "T-" + std::to_string(t), "SaveNote",
                                                       payload));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(integer(store, "SELECT COUNT(*) FROM pending_edits WHERE entity_id = 'C-1'"), 1);
    EXPECT_EQ(ok(store.count_active_pending_edits(), "count"), 5);
    EXPECT_EQ(texts(store,
                    "SELECT payload FROM pending_edits WHERE entity_id LIKE 'T-%' "
                    "ORDER BY entity_id"),
              (std::vector<std::string>{"0:24", "1:24", "2:24", "3:24"}));
}

// --- The time stamp text -------------------------------------------------------------------

struct TimestampCase {
    std::string name;
    std::uint64_t seconds;
    std::string text;
};

void PrintTo(const TimestampCase& c, std::ostream* out) {
    *out << c.name;
}

class FormatUtcTimestamp : public testing::TestWithParam<TimestampCase> {};

TEST_P(FormatUtcTimestamp, WritesTheUtcDateAndTime) {
    EXPECT_EQ(utc::format_utc_timestamp(GetParam().seconds), GetParam().text);
}

std::uint64_t at(sys_days day, std::int64_t extra = 0) {
    return static_cast<std::uint64_t>(seconds_of(day) + extra);
}

INSTANTIATE_TEST_SUITE_P(
    Timestamp, FormatUtcTimestamp,
    testing::Values(TimestampCase{"Epoch", 0, "1970-01-01T00:00:00Z"},
                    TimestampCase{"LastSecondOfTheFirstDay", 86399, "1970-01-01T23:59:59Z"},
                    TimestampCase{"FirstSecondOfTheSecondDay", 86400, "1970-01-02T00:00:00Z"},
                    TimestampCase{"LeapDay2000", at(sys_days{2000y / February / 28}, 86400),
                                  "2000-02-29T00:00:00Z"},
                    TimestampCase{"NoLeapDay2100", at(sys_days{2100y / February / 28}, 86400),
                                  "2100-03-01T00:00:00Z"},
                    TimestampCase{"EndOf2026", at(sys_days{2026y / December / 31}, 86399),
                                  "2026-12-31T23:59:59Z"},
                    TimestampCase{"AnOrdinaryTime",
                                  at(sys_days{2026y / April / 7}, 13 * 3600 + 5 * 60 + 9),
                                  "2026-04-07T13:05:09Z"},
                    TimestampCase{"LastSecondOfYear9999",
                                  at(sys_days{year{10000} / January / 1}, -1),
                                  "9999-12-31T23:59:59Z"},
                    TimestampCase{"FirstSecondOfYear10000", at(sys_days{year{10000} / January / 1}),
                                  "10000-01-01T00:00:00Z"}),
    case_name<TimestampCase>);

TEST(CivilFromDays, AgreesWithTheStandardCalendar) {
    const auto check = [](std::uint64_t days) {
        const year_month_day date{sys_days{std::chrono::days{static_cast<std::int64_t>(days)}}};
        const utc::CivilDate expected{static_cast<std::uint64_t>(static_cast<int>(date.year())),
                                      static_cast<unsigned>(date.month()),
                                      static_cast<unsigned>(date.day())};
        const utc::CivilDate found = utc::civil_from_days(days);
        EXPECT_EQ(found, expected)
            << "day " << days << ": " << found.year << '-' << found.month << '-' << found.day;
        return found == expected;
    };
    // Every day of the first 600 years, then a sparse walk to the end of the
    // standard calendar's range.
    const std::uint64_t last = static_cast<std::uint64_t>(
        sys_days{year::max() / December / 31}.time_since_epoch().count());
    for (std::uint64_t days = 0; days < 600 * 366; ++days) {
        if (!check(days))
            return;
    }
    for (std::uint64_t days = 600 * 366; days <= last; days += 997) {
        if (!check(days))
            return;
    }
    check(last);
}

TEST(CivilFromDays, RepeatsEveryFourHundredYearsUpToTheLargestInput) {
    constexpr std::uint64_t kEra = 146'097;  // days in 400 Gregorian years
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max() / 86400;
    for (std::uint64_t days : {largest, largest - 1, largest - 59, std::uint64_t{1} << 40}) {
        const utc::CivilDate base = utc::civil_from_days(days % kEra);
        const utc::CivilDate found = utc::civil_from_days(days);
        EXPECT_EQ(found, (utc::CivilDate{base.year + 400 * (days / kEra), base.month, base.day}))
            << "day " << days;
    }
    const std::string last = utc::format_utc_timestamp(std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(last.ends_with("T07:00:15Z")) << last;
}

}  // namespace
}  // namespace harbrook::db::sqlite
