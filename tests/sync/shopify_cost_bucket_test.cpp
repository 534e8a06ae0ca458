// Shopify's cost bucket on an injected clock, without HTTP: the wait before
// a request is what the bucket, restored since its last report, lacks; a
// query dearer than the whole bucket waits for a full one; a THROTTLED
// answer waits for the points it asked for.
#include <gtest/gtest.h>

#include <optional>

#include "service/sync/shopify/cost_bucket.hpp"

namespace harbrook::sync::shopify {
namespace {

using std::chrono::milliseconds;
using Clock = CostBucket::Clock;

constexpr milliseconds kMargin{20};

BucketStatus reported(double available, double rate = 50, double maximum = 1000,
                      double requested = 0) {
    return BucketStatus{maximum, available, rate, requested, requested};
}

struct PacingCase {
    const char* name;
    std::optional<BucketStatus> report;  // absent: nothing reported yet
    milliseconds since_report;
    double cost;
    milliseconds wait;
};

class CostBucketPacingTest : public ::testing::TestWithParam<PacingCase> {};

TEST_P(CostBucketPacingTest, WaitsForWhatTheBucketLacks) {
    const PacingCase& c = GetParam();
    Clock::time_point now{};
    CostBucket bucket([&] { return now; });
    if (c.report)
        bucket.note(*c.report);
    now += c.since_report;
    EXPECT_EQ(bucket.wait_before(c.cost), c.wait);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CostBucketPacingTest,
    ::testing::Values(PacingCase{"nothing_reported_goes_at_once", std::nullopt, milliseconds(0),
                                 990, milliseconds(0)},
                      PacingCase{"enough_points_go_at_once", reported(500), milliseconds(0), 500,
                                 milliseconds(0)},
                      PacingCase{"short_by_100_at_50_a_second", reported(400), milliseconds(0), 500,
                                 milliseconds(2000) + kMargin},
                      PacingCase{"restored_while_the_clock_ran", reported(400), milliseconds(1500),
                                 500, milliseconds(500) + kMargin},
                      PacingCase{"restored_past_the_cost", reported(400), milliseconds(2000), 500,
                                 milliseconds(0)},
                      PacingCase{"restoring_stops_at_the_maximum", reported(0, 50, 100),
                                 milliseconds(60'000), 101, milliseconds(0)},
                      PacingCase{"dearer_than_the_bucket_waits_for_a_full_one", reported(900),
                                 milliseconds(0), 2000, milliseconds(2000) + kMargin},
                      PacingCase{"waits_round_up_to_the_millisecond", reported(0, 3),
                                 milliseconds(0), 1, milliseconds(334) + kMargin},
                      PacingCase{"no_restore_rate_never_waits", reported(0, 0), milliseconds(0),
                                 500, milliseconds(0)}),
    [](const ::testing::TestParamInfo<PacingCase>& info) { return info.param.name; });

TEST(CostBucketTest, AThrottledAnswerWaitsForThePointsItAskedFor) {
    CostBucket bucket([] { return Clock::time_point{}; });
    // Nothing reported: the request's own cost at 50 points a second.
    EXPECT_EQ(bucket.wait_after_throttled(100), milliseconds(2000) + kMargin);
    // Reported: Shopify's requested cost, less what is there, at its rate.
    bucket.note(reported(100, 100, 2000, 700));
    EXPECT_EQ(bucket.wait_after_throttled(100), milliseconds(6000) + kMargin);
    EXPECT_EQ(bucket.status().requested_query_cost, 700);
}

TEST(CostBucketTest, WaitsAreBoundedToAnHour) {
    EXPECT_EQ(seconds_to_wait(-5), kMargin);
    EXPECT_EQ(seconds_to_wait(1e9), milliseconds(3'600'000) + kMargin);
}

}  // namespace
}  // namespace harbrook::sync::shopify
