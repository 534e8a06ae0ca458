// The mirror screen's "Deliver now": one pass of the flusher over the edits
// due, run on a thread of its own so that no server thread waits for
// GitHub, one pass at a time, under the file's flush lease like every other
// flusher of the file (a `flush` or `run` holding it refuses the pass and is
// named). Also the place the page reads the last pass from, whoever ran it:
// `run --serve` records its loop's passes here too.
//
// Threads: any thread may call start(), status() and record(); a mutex
// guards the state they share, and is never held while the store is used
// (a reader may ask for the status while it holds the store's lock). The
// pass's thread touches only the store (which serialises its own use), the
// client it owns and that state. The destructor ends a pass in flight at
// once (a wait is cut short; a request in flight is abandoned, its edit
// left queued for the next pass to settle, as after a lost answer) and
// waits for its thread. The store is borrowed and must outlive the
// Delivery.
//
// The GitHub token stays inside the client the connect function makes: no
// status, refusal or record built here holds it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "service/db/sqlite/lease.hpp"
#include "service/db/sqlite/store.hpp"
#include "service/lease/keeper.hpp"
#include "service/sync/github/client.hpp"
#include "service/sync/github/flusher.hpp"

namespace harbrook::web {

// Makes the client a pass sends with, `abort` as its abort flag; the error
// text says why none can be made (and never holds the token).
using ConnectGitHub =
    std::function<std::expected<std::unique_ptr<sync::github::GitHubClient>, std::string>(
        const std::atomic<bool>* abort)>;

struct DeliveryOptions {
    // Empty, or without a repository: "Deliver now" is refused with
    // `unavailable`, which says what the app lacks.
    ConnectGitHub connect;
    std::optional<sync::github::Repository> repository;
    std::string unavailable = "this app cannot deliver to GitHub";
    // Set in a process whose own loop holds the flush lease (`run
    // --serve`): "Deliver now" asks that loop to begin its next cycle at
    // once instead of running a pass here. Called on a server thread.
    std::function<void()> wake_loop;
    sync::github::FlusherOptions flusher;
    // The flusher's clock; its sleep is replaced by one the destructor can
    // cut short.
    std::function<sync::github::TimePoint()> now = [] { return std::chrono::system_clock::now(); };
};

// What one pass did, as the mirror screen shows it.
struct PassRecord {
    std::string by;  // "app" (Deliver now) or "loop" (run --serve)
    std::string started_at;
    std::string finished_at;  // UTC texts (utc::format_utc_time)
    std::int64_t delivered = 0;
    std::int64_t failed = 0;
    std::int64_t dormant = 0;
    std::int64_t still_due = 0;
    std::optional<std::string> stopped;  // why the pass stopped early
};

// A pass's record from a flusher's summary.
[[nodiscard]] PassRecord pass_record(std::string by, std::string started_at,
                                     const sync::github::FlushSummary& summary);

enum class DeliveryRefusalKind {
    unavailable,  // no token or no repository (DeliveryOptions::unavailable)
    running,      // this app's pass is still going
    lease_held,   // another runner holds the file's flush lease
    store,        // the lease could not be read or taken
};

struct DeliveryRefusal {
    DeliveryRefusalKind kind = DeliveryRefusalKind::store;
    std::string message;                      // one line for the page
    std::optional<db::sqlite::Lease> holder;  // lease_held: who holds it
};

struct DeliveryStatus {
    bool running = false;
    std::optional<std::string> unavailable;  // set when start() can never run a pass
    std::optional<PassRecord> last;
    // Counts the starts, ends and records: the page's change counter adds
    // it, since the pass writes through the app's own connection, whose
    // commits SQLite's data_version does not count.
    std::uint64_t changes = 0;
};

class Delivery {
  public:
    Delivery(const db::sqlite::SqliteStore& store, DeliveryOptions options);
    ~Delivery();
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // Takes the flush lease and starts a pass on the Delivery's thread, or
    // says why not; with wake_loop, wakes the loop instead. Returns at once.
    [[nodiscard]] std::expected<void, DeliveryRefusal> start();

    [[nodiscard]] DeliveryStatus status() const;

    // Keeps `pass` as the last one (a pass run elsewhere in this process).
    void record(PassRecord pass);

  private:
    void run_pass(std::unique_ptr<lease::Keeper> lease);
    void sleep(std::chrono::milliseconds duration);

    const db::sqlite::SqliteStore& store_;
    DeliveryOptions options_;
    // The flusher's cancel and the client's abort: set only when the
    // Delivery ends.
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable wake_;                        // cuts a pass's sleep short on stopping_
    bool running_ = false;                                // guarded by mutex_
    std::optional<PassRecord> last_;                      // guarded by mutex_
    std::uint64_t changes_ = 0;                           // guarded by mutex_
    std::unique_ptr<sync::github::GitHubClient> client_;  // used by the pass's thread only
    std::optional<std::string> cannot_;  // why no pass can run, fixed at construction
    std::thread pass_;                   // the latest pass; joined by the next start or the end
};

}  // namespace harbrook::web
