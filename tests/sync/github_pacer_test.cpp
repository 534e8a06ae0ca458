// When the next mutating request may go, judged from the file's request
// log alone: the gap after the latest answer, a request still unanswered
// (in flight, or its process died), and the caps on creating requests.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "service/sync/github/pacer.hpp"

namespace harbrook::sync::github {
namespace {

using db::sqlite::LoggedRequest;
using std::chrono::milliseconds;

constexpr std::int64_t kNow = 1'800'000'000'000;

// Times relative to now, in ms.
LoggedRequest sent(std::int64_t at, std::optional<std::int64_t> answered, bool creating = false) {
    return LoggedRequest{kNow + at, creating,
                         answered ? std::optional(kNow + *answered) : std::nullopt};
}

struct VerdictCase {
    std::string name;
    std::vector<LoggedRequest> log;
    bool creating = false;
    std::int64_t earliest = 0;    // ms after now
    std::int64_t look_again = 0;  // ms after now
};
void PrintTo(const VerdictCase& c, std::ostream* os) {
    *os << c.name;
}

class PacerTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(PacerTest, JudgesTheNextRequestFromTheLog) {
    const VerdictCase& c = GetParam();
    PacingLimits limits;
    limits.max_creates_per_minute = 3;
    limits.max_creates_per_hour = 5;
    const TimePoint now{milliseconds(kNow)};
    const PacingVerdict verdict = next_request(c.log, c.creating, now, limits);
    const auto after_now = [&](TimePoint at) {
        return std::chrono::duration_cast<milliseconds>(at - now).count();
    };
    EXPECT_EQ(after_now(verdict.earliest), c.earliest);
    EXPECT_EQ(after_now(verdict.look_again), c.look_again);
}

// Three creates in the minute and five in the hour are the caps here; the
// gap is 1 s, an answer's bound 35 s, the look for it every 250 ms.
INSTANTIATE_TEST_SUITE_P(
    Logs, PacerTest,
    ::testing::Values(
        VerdictCase{"empty_log", {}, true, 0, 0},
        VerdictCase{"gap_counts_from_the_answer", {sent(-1500, -400)}, false, 600, 600},
        VerdictCase{"gap_already_passed", {sent(-10'000, -9000)}, false, 0, 0},
        // Two runs' requests overlapped: the later answer counts, not the
        // later request.
        VerdictCase{
            "latest_answer_counts", {sent(-3000, -200), sent(-1000, -500)}, false, 800, 800},
        VerdictCase{"answer_stamped_before_its_request", {sent(-500, -5000)}, false, 500, 500},
        VerdictCase{
            "in_flight_waits_for_its_answer", {sent(-2000, std::nullopt)}, false, 34'000, 250},
        VerdictCase{"unanswered_past_its_bound", {sent(-40'000, std::nullopt)}, false, 0, 0},
        VerdictCase{"unanswered_bound_then_gap", {sent(-35'500, std::nullopt)}, false, 500, 500},
        VerdictCase{"minute_cap",
                    {sent(-50'000, -49'000, true), sent(-40'000, -39'000, true),
                     sent(-30'000, -29'000, true)},
                    true,
                    10'000,
                    10'000},
        VerdictCase{"minute_cap_spares_an_update",
                    {sent(-50'000, -49'000, true), sent(-40'000, -39'000, true),
                     sent(-30'000, -29'000, true)},
                    false,
                    0,
                    0},
        VerdictCase{
            "minute_cap_counts_only_creates",
            {sent(-50'000, -49'000, true), sent(-40'000, -39'000), sent(-30'000, -29'000, true)},
            true,
            0,
            0},
        VerdictCase{"hour_cap",
                    {sent(-3'000'000, -2'999'000, true), sent(-2'000'000, -1'999'000, true),
                     sent(-1'000'000, -999'000, true), sent(-500'000, -499'000, true),
                     sent(-100'000, -99'000, true)},
                    true,
                    600'000,
                    600'000}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return info.param.name; });

}  // namespace
}  // namespace harbrook::sync::github
