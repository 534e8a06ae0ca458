// Shipment projection: tracking-state normalisation, the fulfilment
// classification, derive, and the warning lines they write.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "service/sync/shopify_projection/projection.hpp"
#include "service/sync/shopify_projection/shipment_status.hpp"
#include "service/sync/shopify_projection/tracking.hpp"
#include "service/sync/shopify_projection/warning_sink.hpp"

namespace harbrook::sync::shopify_projection {

void PrintTo(AdvancementLevel level, std::ostream* out) {
    *out << static_cast<int>(level);
}

namespace {

using Lines = std::vector<std::string>;

class RecordingSink final : public WarningSink {
  public:
    void write_line(std::string_view line) override { lines.emplace_back(line); }
    Lines lines;
};

std::string warning_for(std::string_view text) {
    return "[shipment_projection] Unrecognized shipment_status: " + std::string(text) + "\n";
}

template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// Table cases print as their names.
template <class Case>
requires requires(const Case& c) {
    c.name;
}
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// --- Tracking-state normalisation -------------------------------------------

struct TrackingStateCase {
    std::string name;
    std::string state;
    std::string expected;
};

class NormalizeTrackingState : public testing::TestWithParam<TrackingStateCase> {};

TEST_P(NormalizeTrackingState, MapsTheStateOfASingleEvent) {
    const std::vector<TrackingEvent> events{{"1", GetParam().state}};
    EXPECT_EQ(normalize_tracking_state(events), std::optional<std::string>(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, NormalizeTrackingState,
    testing::Values(TrackingStateCase{"delivered", "delivered", "Delivered"},
                    TrackingStateCase{"in_transit", "in_transit", "In Transit"},
                    TrackingStateCase{"label_created", "label_created", "Packing"},
                    TrackingStateCase{"capitalised", "Delivered", "Unknown"},
                    TrackingStateCase{"leading_blank", " delivered", "Unknown"},
                    TrackingStateCase{"trailing_blank", "in_transit ", "Unknown"},
                    TrackingStateCase{"empty", "", "Unknown"},
                    // Fulfilment words that only the classification knows.
                    TrackingStateCase{"out_for_delivery", "out_for_delivery", "Unknown"},
                    TrackingStateCase{"failure", "failure", "Unknown"},
                    TrackingStateCase{"label_printed", "label_printed", "Unknown"}),
    case_name<TrackingStateCase>);

struct EventListCase {
    std::string name;
    std::vector<std::string> states;
    std::optional<std::string> expected;
};

class NormalizeEventList : public testing::TestWithParam<EventListCase> {};

TEST_P(NormalizeEventList, TakesTheLastEventInListOrder) {
    std::vector<TrackingEvent> events;
    for (std::size_t i = 0; i < GetParam().states.size(); ++i) {
        events.push_back({std::to_string(i), GetParam().states[i]});
    }
    EXPECT_EQ(normalize_tracking_state(events), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NormalizeEventList,
    testing::Values(EventListCase{"empty_is_absent_not_unknown", {}, std::nullopt},
                    EventListCase{"later_in_transit_beats_earlier_delivered",
                                  {"delivered", "in_transit"},
                                  "In Transit"},
                    EventListCase{"later_delivered_wins", {"in_transit", "delivered"}, "Delivered"},
                    EventListCase{"later_unknown_hides_earlier_delivered",
                                  {"label_created", "delivered", "returned"},
                                  "Unknown"}),
    case_name<EventListCase>);

// --- Fulfilment shipment-status classification ------------------------------

struct ClassificationCase {
    std::string name;
    std::optional<std::string> status;
    AdvancementLevel expected;
    bool warns;
};

class ShipmentStatusLevel : public testing::TestWithParam<ClassificationCase> {};

TEST_P(ShipmentStatusLevel, ClassifiesAndWarnsOnlyForUnrecognisedText) {
    const ClassificationCase& c = GetParam();
    RecordingSink sink;
    EXPECT_EQ(shipment_status_level(c.status, sink), c.expected);
    const Lines expected_lines = c.warns ? Lines{warning_for(*c.status)} : Lines{};
    EXPECT_EQ(sink.lines, expected_lines);
}

constexpr auto kNone = AdvancementLevel::NoShipmentStatus;
constexpr auto kLabel = AdvancementLevel::LabelStage;
constexpr auto kCarrier = AdvancementLevel::WithCarrier;

INSTANTIATE_TEST_SUITE_P(
    Table, ShipmentStatusLevel,
    testing::Values(ClassificationCase{"absent", std::nullopt, kNone, false},
                    ClassificationCase{"delivered", "delivered", AdvancementLevel::Delivered,
                                       false},
                    ClassificationCase{"in_transit", "in_transit", kCarrier, false},
                    ClassificationCase{"out_for_delivery", "out_for_delivery", kCarrier, false},
                    ClassificationCase{"attempted_delivery", "attempted_delivery", kCarrier, false},
                    ClassificationCase{"ready_for_pickup", "ready_for_pickup", kCarrier, false},
                    ClassificationCase{"failure", "failure", kCarrier, false},
                    ClassificationCase{"label_printed", "label_printed", kLabel, false},
                    ClassificationCase{"label_purchased", "label_purchased", kLabel, false},
                    ClassificationCase{"confirmed", "confirmed", kLabel, false},
                    ClassificationCase{"capitalised", "Delivered", kNone, true},
                    ClassificationCase{"leading_blank", " delivered", kNone, true},
                    ClassificationCase{"empty", "", kNone, true},
                    // A carrier tracking word, not a fulfilment one.
                    ClassificationCase{"label_created", "label_created", kNone, true},
                    ClassificationCase{"shipped", "shipped", kNone, true}),
    case_name<ClassificationCase>);

// --- The received text in the warning line ------------------------------------

struct EchoCase {
    std::string name;
    std::string status;
    std::string echoed;  // what the line shows after the fixed prefix
};

class WarningEcho : public testing::TestWithParam<EchoCase> {};

// Whatever the status holds, the sink gets exactly one line, and printable
// text shows exactly as received.
TEST_P(WarningEcho, EscapesControlsAndInvalidBytesOnOneLine) {
    RecordingSink sink;
    EXPECT_EQ(shipment_status_level(GetParam().status, sink), kNone);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0], warning_for(GetParam().echoed));
    EXPECT_EQ(std::count(sink.lines[0].begin(), sink.lines[0].end(), '\n'), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WarningEcho,
    testing::Values(EchoCase{"forged_second_line",
                             "shipped\n[shipment_projection] Unrecognized shipment_status: x",
                             "shipped\\n[shipment_projection] Unrecognized shipment_status: x"},
                    EchoCase{"carriage_return_and_tab", "a\r\n\tb", "a\\r\\n\\tb"},
                    EchoCase{"nul", std::string("a\0b", 3), "a\\u{0000}b"},
                    EchoCase{"terminal_escape", "\x1B[31mred", "\\u{001B}[31mred"},
                    EchoCase{"delete", "x\x7F", "x\\u{007F}"},
                    EchoCase{"next_line", "a\xC2\x85z", "a\\u{0085}z"},
                    EchoCase{"c1_control_sequence_introducer",
                             "\xC2\x9B"
                             "2J",
                             "\\u{009B}2J"},
                    EchoCase{"line_and_paragraph_separators", "a\xE2\x80\xA8z\xE2\x80\xA9",
                             "a\\u{2028}z\\u{2029}"},
                    EchoCase{"invalid_bytes_one_by_one", "ab\xFF\xC3", "ab\\x{FF}\\x{C3}"},
                    EchoCase{"encoded_surrogate", "\xED\xA0\x80", "\\x{ED}\\x{A0}\\x{80}"},
                    EchoCase{"printable_non_ascii_kept",
                             "versandt Stra\xC3\x9F"
                             "e \xE6\x9D\xB1 \xC2\xA0!",
                             "versandt Stra\xC3\x9F"
                             "e \xE6\x9D\xB1 \xC2\xA0!"},
                    // A backslash stays as received unless it would read as an escape.
                    EchoCase{"lone_backslash_kept", "C:\\path\\", "C:\\path\\"},
                    EchoCase{"backslash_before_escape_letter", "a\\nb\\u{0041}",
                             "a\\\\nb\\\\u{0041}"},
                    EchoCase{"backslash_before_backslash", "\\\\q", "\\\\\\q"},
                    EchoCase{"backslash_before_escaped_character", "a\\\n", "a\\\\\\n"}),
    case_name<EchoCase>);

// --- derive ------------------------------------------------------------------

ShopifyFulfillment fulfillment(std::optional<std::string> shipment_status,
                               std::vector<std::string> product_ids = {},
                               std::string status = "success") {
    return ShopifyFulfillment{"1", std::move(status), std::move(product_ids),
                              std::move(shipment_status)};
}

TEST(Derive, NoFulfillmentsIsPreparingWithNoProducts) {
    RecordingSink sink;
    const ShipmentProjection projection = derive({}, sink);
    EXPECT_EQ(projection.shipment_status, std::optional<std::string>("Preparing"));
    EXPECT_TRUE(projection.product_ids.empty());
    EXPECT_TRUE(sink.lines.empty());
}

struct DeriveStatusCase {
    std::string name;
    std::vector<std::optional<std::string>> statuses;
    std::string expected;
    Lines warnings;  // in list order of the statuses as given
};

class DeriveStatus : public testing::TestWithParam<DeriveStatusCase> {};

// Every ordering of the fulfilments gives the same status and reports every
// unrecognised status once.
TEST_P(DeriveStatus, MostAdvancedWinsInEveryOrder) {
    std::vector<std::optional<std::string>> statuses = GetParam().statuses;
    Lines expected_warnings = GetParam().warnings;
    std::sort(expected_warnings.begin(), expected_warnings.end());
    std::sort(statuses.begin(), statuses.end());
    do {
        std::vector<ShopifyFulfillment> fulfillments;
        for (const auto& status : statuses)
            fulfillments.push_back(fulfillment(status));
        RecordingSink sink;
        const ShipmentProjection projection = derive(fulfillments, sink);
        EXPECT_EQ(projection.shipment_status, std::optional<std::string>(GetParam().expected));
        std::sort(sink.lines.begin(), sink.lines.end());
        EXPECT_EQ(sink.lines, expected_warnings);
    } while (std::next_permutation(statuses.begin(), statuses.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeriveStatus,
    testing::Values(
        DeriveStatusCase{"no_shipment_status_is_packing", {std::nullopt}, "Packing", {}},
        DeriveStatusCase{"label_stage_is_packing", {"confirmed"}, "Packing", {}},
        DeriveStatusCase{"failure_is_in_transit", {"failure"}, "In Transit", {}},
        DeriveStatusCase{"delivered", {"delivered"}, "Delivered", {}},
        DeriveStatusCase{"unrecognised_is_packing",
                         {"label_created"},
                         "Packing",
                         {warning_for("label_created")}},
        DeriveStatusCase{"delivered_beats_the_rest",
                         {"label_printed", "delivered", std::nullopt, "in_transit"},
                         "Delivered",
                         {}},
        DeriveStatusCase{
            "carrier_beats_label_stage", {"label_purchased", "ready_for_pickup"}, "In Transit", {}},
        DeriveStatusCase{"unrecognised_beside_in_transit",
                         {"shipped", "in_transit"},
                         "In Transit",
                         {warning_for("shipped")}},
        DeriveStatusCase{"every_unrecognised_warns_even_beside_delivered",
                         {"delivered", "shipped", "shipped", std::nullopt},
                         "Delivered",
                         {warning_for("shipped"), warning_for("shipped")}}),
    case_name<DeriveStatusCase>);

TEST(Derive, CollectsProductIdsInOrderKeepingDuplicates) {
    const std::vector<ShopifyFulfillment> fulfillments{
        fulfillment(std::nullopt, {"p1", "p2"}),
        fulfillment("delivered", {}),
        fulfillment("shipped", {"p3", "p1"}),
        fulfillment("in_transit", {"p1"}),
    };
    RecordingSink sink;
    EXPECT_EQ(derive(fulfillments, sink).product_ids,
              (std::vector<std::string>{"p1", "p2", "p3", "p1", "p1"}));
}

TEST(Derive, CountsFulfillmentsWhateverTheirOwnStatus) {
    const std::vector<ShopifyFulfillment> fulfillments{
        fulfillment("label_printed", {"p1"}, "success"),
        fulfillment("delivered", {"p2"}, "cancelled"),
        fulfillment(std::nullopt, {"p3"}, ""),
    };
    RecordingSink sink;
    const ShipmentProjection projection = derive(fulfillments, sink);
    EXPECT_EQ(projection.shipment_status, std::optional<std::string>("Delivered"));
    EXPECT_EQ(projection.product_ids, (std::vector<std::string>{"p1", "p2", "p3"}));
}

// The plain forms report on the standard error stream.
TEST(Warnings, PlainFormsWriteWholeLinesToStandardError) {
    const std::vector<ShopifyFulfillment> fulfillments{fulfillment("shipped"),
                                                       fulfillment(std::nullopt)};
    testing::internal::CaptureStderr();
    const ShipmentProjection projection = derive(fulfillments);
    const AdvancementLevel level = shipment_status_level(std::string_view("Label Created"));
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(projection.shipment_status, std::optional<std::string>("Packing"));
    EXPECT_EQ(level, AdvancementLevel::NoShipmentStatus);
    EXPECT_EQ(written, warning_for("shipped") + warning_for("Label Created"));
}

}  // namespace
}  // namespace harbrook::sync::shopify_projection
