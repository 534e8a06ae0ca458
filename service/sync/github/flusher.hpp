// PendingEditFlusher: delivers the queue of pending edits to GitHub, one
// request at a time, mirroring cards, products and units as issues and
// recipients as items of the team's GitHub Project.
//
// Threads: a flusher runs on its caller's thread and is not shared; the only
// things another thread may touch during a run are the cancel flag (an
// atomic) and the store (its own lock serialises every operation). Each
// store write the flusher makes is one transaction of the store; nothing is
// held between a request and the write that records its outcome.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/db/sqlite/store.hpp"
#include "service/sync/github/client.hpp"
#include "service/sync/github/pacer.hpp"
#include "service/sync/project/client.hpp"
#include "service/sync/project/mapping.hpp"

namespace harbrook::sync::github {

// The time source and the sleep of a flusher. Tests inject both, so no test
// waits for real time; `system_clock()` gives the real ones.
struct FlusherClock {
    std::function<TimePoint()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};
[[nodiscard]] FlusherClock system_clock();

// The GitHub Project that recipients' edits are written to. Without one,
// those edits wait in the queue, neither delivered nor charged.
struct ProjectWriteBack {
    project::ProjectClient* client = nullptr;  // borrowed; outlives the flusher
    project::ProjectRef ref;
    project::FieldNames names;
};

struct FlusherOptions {
    // Pacing keeps to GitHub's published secondary limits (pacer.hpp). Off
    // only for benchmarks against a local fake server.
    bool pacing = true;
    PacingLimits limits{};
    // A rate limit that names no time pauses this long.
    std::chrono::seconds default_rate_limit_pause{60};
    // A rate limit that asks for a longer wait stops the run instead.
    std::chrono::seconds longest_rate_limit_pause{3600};
    std::optional<ProjectWriteBack> project{};  // none: recipients' edits wait
};

enum class FlushStopKind {
    bad_credentials,     // GitHub answered 401
    forbidden,           // GitHub answered 403: the token lacks a permission
    repository_missing,  // 404 on the repository itself
    long_rate_limit,     // GitHub asks to wait longer than longest_rate_limit_pause
    database,            // a store operation failed
    lease_lost,          // FlushControl::holds_file said another run has the file
};

// Why a run stopped before the queue was done. Nothing was charged for it.
struct FlushStop {
    FlushStopKind kind = FlushStopKind::database;
    std::string message;  // never contains the token

    friend bool operator==(const FlushStop&, const FlushStop&) = default;
};
[[nodiscard]] std::string_view to_string(FlushStopKind kind);
[[nodiscard]] std::string to_string(const FlushStop& stop);

// Why a run waits (the injected sleep), so that a caller shows the wait
// without reading the queue to guess.
enum class FlushWaitReason {
    rate_limit,  // GitHub asked for a pause; the same edit goes again after it
    pacing,      // the next mutating request's slot under the pacing limits
    next_due,    // nothing is due (run_until_empty): the next edit falls due then
};

struct FlushWait {
    FlushWaitReason reason = FlushWaitReason::pacing;
    TimePoint until;  // on the flusher's clock

    friend bool operator==(const FlushWait&, const FlushWait&) = default;
};

// Reported after every edit, and when the run begins a wait.
struct FlushProgress {
    std::int64_t delivered = 0;     // so far in this pass
    std::int64_t total = 0;         // edits due when the pass began
    std::optional<FlushWait> wait;  // set when this report begins a wait
};

// One failed attempt: the edit and the reason it was charged.
struct FlushFailure {
    std::int64_t edit_id = 0;
    std::string entity_type;
    std::string entity_id;
    std::string edit_type;
    std::string reason;  // never contains the token
};

struct FlushSummary {
    std::int64_t delivered = 0;  // edits delivered and removed from the queue
    std::int64_t failed = 0;     // attempts charged
    std::int64_t dormant = 0;    // edits that went dormant in this run
    std::int64_t still_due = 0;  // active edits due when the run ended
    // Recipients' edits left waiting: the run was given no project.
    std::int64_t waiting_for_project = 0;
    // When the earliest active edit not due at the end falls due (its
    // back-off and jitter on the flusher's clock); absent when none is
    // waiting. What a caller that runs passes on a schedule wakes for.
    std::optional<TimePoint> next_due;
    bool cancelled = false;
    std::optional<FlushStop> stop;
    std::vector<FlushFailure> failures;
};

// What a caller may watch and steer while a run goes on.
struct FlushControl {
    // Called on the flusher's thread; may be empty.
    std::function<void(const FlushProgress&)> on_progress;
    // Set by any thread to end the run: the request in flight finishes and
    // its outcome is committed; no further request starts.
    const std::atomic<bool>* cancel = nullptr;
    // Asked before every request that changes anything, and between the
    // slices of a wait; false (another run took the file over) ends the run
    // at once with a lease_lost stop, the request unsent. May be empty.
    std::function<bool()> holds_file;
};

class PendingEditFlusher {
  public:
    // Borrows the store and the client; both must outlive the flusher.
    PendingEditFlusher(const db::sqlite::SqliteStore& store, GitHubClient& client, Repository repo,
                       FlusherOptions options = {}, FlusherClock clock = system_clock());
    ~PendingEditFlusher();
    PendingEditFlusher(const PendingEditFlusher&) = delete;
    PendingEditFlusher& operator=(const PendingEditFlusher&) = delete;

    // One pass over the edits due now, in queue order.
    FlushSummary run_once(const FlushControl& control = {});
    // Passes until no active edit remains, sleeping (the injected sleep)
    // until the next edit falls due between passes.
    FlushSummary run_until_empty(const FlushControl& control = {});

  private:
    class Run;
    const db::sqlite::SqliteStore* store_;
    GitHubClient* client_;
    Repository repo_;
    FlusherOptions options_;
    FlusherClock clock_;
    struct Jitters;
    std::unique_ptr<Jitters> jitters_;  // one draw per (edit, retry count)
};

// Until when a rate-limited answer asks a run to pause from `now`: its
// retry-after, else its reset time, else options.default_rate_limit_pause;
// clamped to between 1 s and a century, so that no time GitHub names
// overflows a clock. A pause longer than options.longest_rate_limit_pause
// is a long_rate_limit stop instead, "GitHub asks to wait until TIME (...)".
[[nodiscard]] std::expected<TimePoint, FlushStop> rate_limit_pause(const GitHubError& error,
                                                                   TimePoint now,
                                                                   const FlusherOptions& options);

// The time the edit falls due: never attempted, due now; else
// last_attempted_at + backoff_floor(retry_count) (+ its jitter when the
// flusher drew one). Absent for a dormant edit or an unreadable time.
[[nodiscard]] std::optional<TimePoint> earliest_due(const db::sqlite::PendingEditRow& edit);

}  // namespace harbrook::sync::github
