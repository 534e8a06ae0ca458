// The file's flush lease for one `harbrook flush` run, so that one flusher
// at a time works on a database file. Taken before the first request,
// renewed by a thread of its own while the run goes on, given up when the
// keeper ends. A lease whose holder has died on this host is taken over at
// once; one held from another host is taken over once it has expired.
//
// Threads: made and dropped on the main thread; its renewal thread touches
// only the store (which serialises every operation) and an atomic flag.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "service/db/sqlite/store.hpp"

namespace harbrook::cli {

struct LeaseTiming {
    std::chrono::milliseconds ttl{30'000};         // how long a lease outlives its last renewal
    std::chrono::milliseconds renew_every{5'000};  // well inside ttl
};

// Another run holds the lease.
struct LeaseHeld {
    db::sqlite::FlushLease by;
};

// "another flush (pid N on HOST) holds this file until TIME".
[[nodiscard]] std::string describe(const LeaseHeld& held);

class FlushLeaseKeeper {
  public:
    // Takes the lease for this process, or says who holds it.
    [[nodiscard]] static std::expected<std::unique_ptr<FlushLeaseKeeper>,
                                       std::variant<LeaseHeld, db::sqlite::StoreError>>
    take(const db::sqlite::SqliteStore& store, LeaseTiming timing = {});

    // Stops renewing and gives the lease up.
    ~FlushLeaseKeeper();
    FlushLeaseKeeper(const FlushLeaseKeeper&) = delete;
    FlushLeaseKeeper& operator=(const FlushLeaseKeeper&) = delete;

    // Whether a renewal found the lease in another run's hands (this run
    // stalled past its expiry): the caller stops as soon as it can.
    [[nodiscard]] const std::atomic<bool>& lost() const { return lost_; }

    // Whether this run may still send: not lost, and the last successful
    // renewal (or the taking) less than the lease's lifetime ago, so that a
    // run stalled past its expiry stops before its renewal thread has
    // caught up. Any thread.
    [[nodiscard]] bool held() const;

  private:
    FlushLeaseKeeper(const db::sqlite::SqliteStore& store, db::sqlite::FlushLease lease,
                     LeaseTiming timing);
    void renew_until_stopped();

    const db::sqlite::SqliteStore& store_;
    db::sqlite::FlushLease lease_;
    LeaseTiming timing_;
    std::atomic<bool> lost_{false};
    std::atomic<std::chrono::steady_clock::rep> valid_until_;  // steady clock ticks
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_
    std::thread renewer_;    // last: starts once everything above is built
};

}  // namespace harbrook::cli
