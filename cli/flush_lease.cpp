#include "cli/flush_lease.hpp"

#include <fmt/format.h>

#include <array>
#include <random>

#include "service/utc/timestamp.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace harbrook::cli {
namespace {

using db::sqlite::FlushLease;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t this_pid() {
#ifdef _WIN32
    return static_cast<std::int64_t>(GetCurrentProcessId());
#else
    return static_cast<std::int64_t>(::getpid());
#endif
}

std::string this_host() {
#ifdef _WIN32
    std::array<char, MAX_COMPUTERNAME_LENGTH + 1> name{};
    DWORD size = static_cast<DWORD>(name.size());
    if (!GetComputerNameA(name.data(), &size))
        return "unknown";
    return std::string(name.data(), size);
#else
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0)
        return "unknown";
    return std::string(name.data());
#endif
}

// Whether a process with that id runs on this host; when in doubt, yes.
bool process_alive(std::int64_t pid) {
#ifdef _WIN32
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr)
        return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
#else
    if (pid <= 0)
        return true;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
#endif
}

// A holder name no other run shares, even after a process id is reused.
std::string new_holder(std::int64_t pid, const std::string& host) {
    std::random_device random;
    return fmt::format("{}:{}:{:08x}{:08x}", host, pid, random(), random());
}

}  // namespace

std::string describe(const LeaseHeld& held) {
    const auto seconds = held.by.expires_at_ms / 1000;
    return fmt::format(
        "another flush (pid {} on {}) holds this file until {}", held.by.pid, held.by.host,
        utc::format_utc_timestamp(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds)));
}

std::expected<std::unique_ptr<FlushLeaseKeeper>, std::variant<LeaseHeld, db::sqlite::StoreError>>
FlushLeaseKeeper::take(const db::sqlite::SqliteStore& store, LeaseTiming timing) {
    const std::int64_t pid = this_pid();
    const std::string host = this_host();
    FlushLease wanted{new_holder(pid, host), pid, host, 0};
    const auto attempt = [&](std::int64_t as_of) {
        wanted.expires_at_ms = now_ms() + timing.ttl.count();
        return store.acquire_flush_lease(wanted, as_of);
    };
    auto held = attempt(now_ms());
    if (held && held->holder != wanted.holder && held->host == host && !process_alive(held->pid)) {
        // Its holder died here: take it over now, unless another run renewed
        // or took it meanwhile (its expiry then moved past the dead one's).
        held = attempt(held->expires_at_ms);
    }
    if (!held)
        return std::unexpected(std::move(held.error()));
    if (held->holder != wanted.holder)
        return std::unexpected(LeaseHeld{std::move(*held)});
    return std::unique_ptr<FlushLeaseKeeper>(new FlushLeaseKeeper(store, std::move(*held), timing));
}

FlushLeaseKeeper::FlushLeaseKeeper(const db::sqlite::SqliteStore& store, FlushLease lease,
                                   LeaseTiming timing)
    : store_(store),
      lease_(std::move(lease)),
      timing_(timing),
      renewer_([this] { renew_until_stopped(); }) {}

FlushLeaseKeeper::~FlushLeaseKeeper() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    renewer_.join();
    (void)store_.release_flush_lease(lease_.holder);
}

void FlushLeaseKeeper::renew_until_stopped() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, timing_.renew_every, [this] { return stopping_; })) {
        lock.unlock();
        FlushLease renewed = lease_;
        renewed.expires_at_ms = now_ms() + timing_.ttl.count();
        // A failed renewal (the file busy) is tried again at the next turn;
        // the lease outlives several turns.
        if (auto held = store_.acquire_flush_lease(renewed, now_ms());
            held && held->holder != lease_.holder) {
            lost_ = true;
        }
        lock.lock();
    }
}

}  // namespace harbrook::cli
