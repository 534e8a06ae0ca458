#include "service/web/delivery.hpp"

#include <fmt/format.h>

#include "service/utc/timestamp.hpp"

namespace harbrook::web {
namespace {

namespace github = sync::github;

std::string now_text() {
    return utc::format_utc_time(std::chrono::system_clock::now());
}

}  // namespace

PassRecord pass_record(std::string by, std::string started_at,
                       const github::FlushSummary& summary) {
    PassRecord pass{std::move(by),  std::move(started_at), now_text(),        summary.delivered,
                    summary.failed, summary.dormant,       summary.still_due, std::nullopt};
    if (summary.stop)
        pass.stopped = github::to_string(*summary.stop);
    else if (summary.cancelled)
        pass.stopped = "stopped with the app";
    return pass;
}

Delivery::Delivery(const db::sqlite::SqliteStore& store, DeliveryOptions options)
    : store_(store), options_(std::move(options)) {
    if (options_.wake_loop)
        return;
    if (!options_.connect || !options_.repository) {
        cannot_ = options_.unavailable;
        return;
    }
    auto client = options_.connect(&stopping_);
    if (!client) {
        cannot_ = std::move(client.error());
        return;
    }
    client_ = std::move(*client);
}

Delivery::~Delivery() {
    {
        const std::scoped_lock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (pass_.joinable())
        pass_.join();
}

std::expected<void, DeliveryRefusal> Delivery::start() {
    {
        const std::scoped_lock lock(mutex_);
        if (options_.wake_loop) {
            options_.wake_loop();
            ++changes_;
            return {};
        }
        if (cannot_)
            return std::unexpected(DeliveryRefusal{DeliveryRefusalKind::unavailable, *cannot_, {}});
        if (running_)
            return std::unexpected(DeliveryRefusal{
                DeliveryRefusalKind::running, "a delivery from this app is still going", {}});
        running_ = true;  // a second start meanwhile is refused as running
    }
    // The lease is taken through the store without mutex_: a reader of the
    // status may hold the store's lock while it waits for mutex_.
    auto taken = lease::Keeper::take(store_, db::sqlite::LeaseSlot::flush());
    const std::scoped_lock lock(mutex_);
    if (!taken) {
        running_ = false;
        if (const auto* held = std::get_if<lease::Held>(&taken.error()))
            return std::unexpected(DeliveryRefusal{DeliveryRefusalKind::lease_held,
                                                   lease::describe(*held, "runner", "this file"),
                                                   held->by});
        return std::unexpected(DeliveryRefusal{
            DeliveryRefusalKind::store, "the file's flush lease could not be read", {}});
    }
    // The previous pass has ended (running_ was false): its thread only
    // remains to be joined, and takes no lock again.
    if (pass_.joinable())
        pass_.join();
    ++changes_;
    pass_ =
        std::thread([this, keeper = std::move(*taken)]() mutable { run_pass(std::move(keeper)); });
    return {};
}

void Delivery::run_pass(std::unique_ptr<lease::Keeper> lease) {
    const std::string started = now_text();
    github::FlusherClock clock{options_.now,
                               [this](std::chrono::milliseconds duration) { sleep(duration); }};
    github::FlushControl control;
    control.cancel = &stopping_;
    control.holds_file = [&lease] { return lease->held(); };
    github::PendingEditFlusher flusher(store_, *client_, *options_.repository, options_.flusher,
                                       std::move(clock));
    const github::FlushSummary summary = flusher.run_once(control);
    // The lease goes before the pass says it is done: a runner that reads
    // "done" may take the file at once.
    lease.reset();
    const std::scoped_lock lock(mutex_);
    last_ = pass_record("app", started, summary);
    running_ = false;
    ++changes_;
}

void Delivery::sleep(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

DeliveryStatus Delivery::status() const {
    const std::scoped_lock lock(mutex_);
    return DeliveryStatus{running_, cannot_, last_, changes_};
}

void Delivery::record(PassRecord pass) {
    const std::scoped_lock lock(mutex_);
    last_ = std::move(pass);
    ++changes_;
}

}  // namespace harbrook::web
