#include "service/lease/keeper.hpp"

#include <fmt/format.h>

#include <random>

#include "service/platform/process.hpp"
#include "service/utc/timestamp.hpp"

namespace harbrook::lease {
namespace {

using db::sqlite::Lease;
using db::sqlite::LeaseSlot;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A holder name no other run shares, even after a process id is reused.
std::string new_holder(std::int64_t pid, const std::string& host) {
    std::random_device random;
    return fmt::format("{}:{}:{:08x}{:08x}", host, pid, random(), random());
}

}  // namespace

std::string describe(const Held& held, std::string_view runner, std::string_view what) {
    return fmt::format("another {} (pid {} on {}) holds {} until {}", runner, held.by.pid,
                       held.by.host, what, utc::format_utc_seconds(held.by.expires_at_ms / 1000));
}

std::expected<std::unique_ptr<Keeper>, std::variant<Held, db::sqlite::StoreError>> Keeper::take(
    const db::sqlite::SqliteStore& store, LeaseSlot slot, Timing timing) {
    const std::int64_t pid = platform::this_process_id();
    const std::string host = platform::this_host_name();
    Lease wanted{new_holder(pid, host), pid, host, 0};
    const auto attempt = [&](std::int64_t as_of) {
        wanted.expires_at_ms = now_ms() + timing.ttl.count();
        return store.call(&db::sqlite::Records::acquire_lease, slot, wanted, as_of);
    };
    auto held = attempt(now_ms());
    if (held && held->holder != wanted.holder && held->host == host &&
        !platform::process_alive(held->pid)) {
        // Its holder died here: take it over now, unless another run renewed
        // or took it meanwhile (its expiry then moved past the dead one's).
        held = attempt(held->expires_at_ms);
    }
    if (!held)
        return std::unexpected(std::move(held.error()));
    if (held->holder != wanted.holder)
        return std::unexpected(Held{std::move(*held)});
    return std::unique_ptr<Keeper>(new Keeper(store, std::move(slot), std::move(*held), timing));
}

Keeper::Keeper(const db::sqlite::SqliteStore& store, LeaseSlot slot, Lease lease, Timing timing)
    : store_(store),
      slot_(std::move(slot)),
      lease_(std::move(lease)),
      timing_(timing),
      valid_until_((std::chrono::steady_clock::now() + timing.ttl).time_since_epoch().count()),
      renewer_([this] { renew_until_stopped(); }) {}

bool Keeper::held() const {
    return !lost_ && std::chrono::steady_clock::now().time_since_epoch().count() < valid_until_;
}

Keeper::~Keeper() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    renewer_.join();
    (void)store_.call(&db::sqlite::Records::release_lease, slot_, lease_.holder);
}

void Keeper::renew_until_stopped() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, timing_.renew_every, [this] { return stopping_; })) {
        lock.unlock();
        const auto asked = std::chrono::steady_clock::now();
        Lease renewed = lease_;
        renewed.expires_at_ms = now_ms() + timing_.ttl.count();
        // A failed renewal (the file busy) is tried again at the next turn;
        // the lease outlives several turns.
        if (auto held = store_.call(&db::sqlite::Records::acquire_lease, slot_, renewed, now_ms());
            held && held->holder != lease_.holder) {
            lost_ = true;
        } else if (held) {
            valid_until_ = (asked + timing_.ttl).time_since_epoch().count();
        }
        lock.lock();
    }
}

}  // namespace harbrook::lease
