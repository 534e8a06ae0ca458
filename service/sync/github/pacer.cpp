/*
 * Judges when one more mutating request may go by folding the request log into a single earliest
 * time, which starts at now and only moves later. Each logged entry can push it back through the
 * gap after its answer, and a creating request is also held by the minute and hour caps.
 */
#include "service/sync/github/pacer.hpp"

#include <algorithm>
#include <vector>

namespace harbrook::sync::github {

using std::chrono::milliseconds;

namespace {

TimePoint at_ms(std::int64_t ms) {
    return TimePoint(milliseconds(ms));
}

}  // namespace

PacingVerdict next_request(std::span<const db::sqlite::LoggedRequest> log, bool creating,
                           TimePoint now, const PacingLimits& limits) {
    TimePoint earliest = now;
    bool awaiting_answer = false;
    std::vector<TimePoint> creates;
    for (const db::sqlite::LoggedRequest& request : log) {
        const TimePoint sent = at_ms(request.sent_at_ms);
        TimePoint answered = sent + limits.longest_unanswered;
        if (request.answered_at_ms) {
            // An answer stamped before its request (a clock set back)
            // counts from the request.
            answered = std::max(sent, at_ms(*request.answered_at_ms));
        } else if (answered > now) {
            awaiting_answer = true;
        }
        earliest = std::max(earliest, answered + limits.min_gap);
        if (request.creating)
            creates.push_back(sent);
    }
    if (creating) {
        const auto cap = [&](std::chrono::seconds window, int limit) {
            const TimePoint from = now - window;
            const auto first =
                std::ranges::find_if(creates, [&](TimePoint at) { return at > from; });
            // With a limit of 80 and 85 creates in the window, the slot opens when the 80th from
            // the end leaves it, so 79 remain inside. This relies on the log being oldest first. A
            // create exactly one window old no longer counts.
            if (limit > 0 && creates.end() - first >= limit)
                earliest = std::max(earliest, *(creates.end() - limit) + window);
        };
        cap(std::chrono::minutes(1), limits.max_creates_per_minute);
        cap(std::chrono::hours(1), limits.max_creates_per_hour);
    }
    TimePoint look_again = earliest;
    if (awaiting_answer)
        look_again = std::min(earliest, now + limits.unanswered_recheck);
    return PacingVerdict{earliest, look_again};
}

}  // namespace harbrook::sync::github
