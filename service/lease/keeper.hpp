// A lease kept for one run: the file's flush lease (one flusher at a time on
// a database file) or a shop's sync lease (one sync at a time of a shop),
// whichever slot it is given. Taken before the run's first request, renewed
// by a thread of its own while the run goes on, given up when the keeper
// ends. A lease whose holder has died on this host is taken over at once;
// one held from another host is taken over once it has expired.
//
// Threads: made and dropped on the run's thread; lost() and held() may be
// asked from any thread. The renewal thread touches only the store (which
// serialises every operation) and atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "service/db/sqlite/store.hpp"

namespace harbrook::lease {

struct Timing {
    std::chrono::milliseconds ttl{30'000};         // how long a lease outlives its last renewal
    std::chrono::milliseconds renew_every{5'000};  // well inside ttl
};

// Another run holds the lease.
struct Held {
    db::sqlite::Lease by;
};

// "another RUNNER (pid N on HOST) holds WHAT until TIME", e.g. "another
// flush (pid 12 on alpha) holds this file until 2026-01-02T03:04:05Z".
[[nodiscard]] std::string describe(const Held& held, std::string_view runner,
                                   std::string_view what);

class Keeper {
  public:
    // Takes the slot's lease for this process, or says who holds it.
    [[nodiscard]] static std::expected<std::unique_ptr<Keeper>,
                                       std::variant<Held, db::sqlite::StoreError>>
    take(const db::sqlite::SqliteStore& store, db::sqlite::LeaseSlot slot, Timing timing = {});

    // Stops renewing and gives the lease up.
    ~Keeper();
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;

    // Whether a renewal found the lease in another run's hands (this run
    // stalled past its expiry): the run stops as soon as it can.
    [[nodiscard]] bool lost() const { return lost_.load(); }

    // Whether this run may still act under the lease: not lost, and the last
    // successful renewal (or the taking) less than the lease's lifetime ago,
    // so that a run stalled past its expiry stops before its renewal thread
    // has caught up.
    [[nodiscard]] bool held() const;

  private:
    Keeper(const db::sqlite::SqliteStore& store, db::sqlite::LeaseSlot slot,
           db::sqlite::Lease lease, Timing timing);
    void renew_until_stopped();

    const db::sqlite::SqliteStore& store_;
    const db::sqlite::LeaseSlot slot_;
    const db::sqlite::Lease lease_;
    const Timing timing_;
    std::atomic<bool> lost_{false};
    std::atomic<std::chrono::steady_clock::rep> valid_until_;  // steady clock ticks
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_
    std::thread renewer_;    // last: starts once everything above is built
};

}  // namespace harbrook::lease
