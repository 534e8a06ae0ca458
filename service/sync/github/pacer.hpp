// When the next mutating request (POST, PATCH) to GitHub may go, under its
// secondary limits: a gap after the previous mutating request's answer,
// and caps on the content-creating requests (new issues and comments) a
// minute and an hour.
//
// The verdict is a pure function of the file's request log (the store's
// read_request_log: each mutating request of the last hour, logged before
// it goes out, its answer's time written once the answer is in), so the
// limits hold across runs and processes sharing the file. The flusher logs
// and waits; this unit only judges.
//
// Threads: functions of their arguments alone; any thread may call them.
#pragma once

#include <chrono>
#include <span>

#include "service/db/sqlite/mirror_ledger.hpp"

namespace harbrook::sync::github {

using TimePoint = std::chrono::system_clock::time_point;

struct PacingLimits {
    // From the previous mutating request's answer to the next request.
    std::chrono::milliseconds min_gap{1000};
    int max_creates_per_minute = 80;  // a cap below 1 is none
    int max_creates_per_hour = 500;
    // A logged request unanswered this long after it was sent counts as
    // answered then: longer than the client's whole-request timeout (30 s),
    // so that only a request whose process died reaches it.
    std::chrono::milliseconds longest_unanswered{35'000};
    // While a request is unanswered, how often the log is read again for
    // its answer.
    std::chrono::milliseconds unanswered_recheck{250};
};

struct PacingVerdict {
    // The next request may go at this time, on what the log says now.
    TimePoint earliest;
    // When to read the log again if `earliest` is later than now:
    // `earliest`, or sooner while an unanswered request (another run's, in
    // flight) holds it back, since its answer brings `earliest` forward.
    TimePoint look_again;
};

// The verdict for a request (`creating`: it creates an issue or a comment)
// at `now`, given the log's entries sent in the last hour, oldest first.
[[nodiscard]] PacingVerdict next_request(std::span<const db::sqlite::LoggedRequest> log,
                                         bool creating, TimePoint now, const PacingLimits& limits);

}  // namespace harbrook::sync::github
