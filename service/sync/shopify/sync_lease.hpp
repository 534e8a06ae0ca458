// A shop's sync lease for one pass, so that one sync at a time reads a shop
// into a database file. Taken before the first request, renewed by a thread
// of its own while the pass goes on, given up when the keeper ends. A lease
// whose holder has died on this host is taken over at once; one held from
// another host is taken over once it has expired.
//
// Threads: made and dropped on the pass's thread; its renewal thread touches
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

namespace harbrook::sync::shopify {

struct SyncLeaseTiming {
    std::chrono::milliseconds ttl{30'000};         // how long a lease outlives its last renewal
    std::chrono::milliseconds renew_every{5'000};  // well inside ttl
};

// Another pass holds the shop's lease.
struct SyncLeaseHeld {
    db::sqlite::FlushLease by;
};

// "another sync of SHOP (pid N on HOST) holds it until TIME".
[[nodiscard]] std::string describe(const std::string& shop, const SyncLeaseHeld& held);

class SyncLeaseKeeper {
  public:
    // Takes the shop's lease for this process, or says who holds it.
    [[nodiscard]] static std::expected<std::unique_ptr<SyncLeaseKeeper>,
                                       std::variant<SyncLeaseHeld, db::sqlite::StoreError>>
    take(const db::sqlite::SqliteStore& store, const std::string& shop,
         SyncLeaseTiming timing = {});

    // Stops renewing and gives the lease up.
    ~SyncLeaseKeeper();
    SyncLeaseKeeper(const SyncLeaseKeeper&) = delete;
    SyncLeaseKeeper& operator=(const SyncLeaseKeeper&) = delete;

    // Whether a renewal found the lease in another pass's hands (this one
    // stalled past its expiry): the pass stops before its next write.
    [[nodiscard]] bool lost() const { return lost_.load(); }

  private:
    SyncLeaseKeeper(const db::sqlite::SqliteStore& store, std::string shop,
                    db::sqlite::FlushLease lease, SyncLeaseTiming timing);
    void renew_until_stopped();

    const db::sqlite::SqliteStore& store_;
    std::string shop_;
    db::sqlite::FlushLease lease_;
    SyncLeaseTiming timing_;
    std::atomic<bool> lost_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_
    std::thread renewer_;    // last: starts once everything above is built
};

}  // namespace harbrook::sync::shopify
