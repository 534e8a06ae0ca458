// The queue run: passes over the due edits in queue order, the commit of
// each edit's outcome, the waits between (pacing, rate limits, the next edit
// falling due) and what the run reports of them. Each edit's delivery is
// the issue mirror's (issue_mirror.hpp); the pacing verdict the pacer's.
#include "service/sync/github/flusher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <variant>

#include "service/sync/github/backoff.hpp"
#include "service/sync/github/delivery_step.hpp"
#include "service/sync/github/issue_mirror.hpp"
#include "service/sync/github/recipient_mirror.hpp"

namespace harbrook::sync::github {

using db::sqlite::PendingEditRow;
using std::chrono::milliseconds;

namespace {

std::int64_t to_ms(TimePoint time) {
    return std::chrono::duration_cast<milliseconds>(time.time_since_epoch()).count();
}

bool for_recipient(const PendingEditRow& edit) {
    return edit.entity_type == db::sqlite::stored_text(db::sqlite::EntityKind::recipient);
}

}  // namespace

FlusherClock system_clock() {
    return FlusherClock{[] { return std::chrono::system_clock::now(); },
                        [](milliseconds duration) { std::this_thread::sleep_for(duration); }};
}

std::expected<TimePoint, FlushStop> rate_limit_pause(const GitHubError& error, TimePoint now,
                                                     const FlusherOptions& options) {
    // Far enough to say "wait until", near enough for any clock's range.
    constexpr std::int64_t kFarthest = std::int64_t{100} * 366 * 24 * 3600;
    const std::int64_t now_s =
        std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    std::int64_t wait = options.default_rate_limit_pause.count();
    if (error.retry_after)
        wait = error.retry_after->count();
    else if (error.reset_at)
        wait = std::clamp(*error.reset_at, now_s, now_s + kFarthest) - now_s;
    const std::chrono::seconds pause(std::clamp<std::int64_t>(wait, 1, kFarthest));
    const TimePoint until = now + pause;
    if (pause > options.longest_rate_limit_pause) {
        return std::unexpected(FlushStop{FlushStopKind::long_rate_limit,
                                         fmt::format("GitHub asks to wait until {} ({})",
                                                     format_time(until), to_string(error))});
    }
    return until;
}

std::string_view to_string(FlushStopKind kind) {
    switch (kind) {
        case FlushStopKind::bad_credentials:
            return "bad credentials";
        case FlushStopKind::forbidden:
            return "permission missing";
        case FlushStopKind::long_rate_limit:
            return "long rate limit";
        case FlushStopKind::repository_missing:
            return "repository missing";
        case FlushStopKind::database:
            return "database failure";
        case FlushStopKind::lease_lost:
            return "lease lost";
    }
    return "unknown";
}

std::string to_string(const FlushStop& stop) {
    return fmt::format("flush stopped ({}): {}", to_string(stop.kind), stop.message);
}

std::optional<TimePoint> earliest_due(const PendingEditRow& edit) {
    if (edit.retry_count >= kDormantRetryCount)
        return std::nullopt;
    if (!edit.last_attempted_at)
        return TimePoint{};
    const auto attempted = parse_time(edit.last_attempted_at);
    if (!attempted)
        return std::nullopt;
    return *attempted + backoff_floor(edit.retry_count);
}

// The jitter drawn for an edit at its retry count; drawn once, so that an
// edit's due time does not move between looks. Entries go when the edit is
// delivered or charged; the map never holds more than the queue's edits.
struct PendingEditFlusher::Jitters {
    std::map<std::pair<std::int64_t, std::int64_t>, milliseconds> drawn;

    milliseconds of(const PendingEditRow& edit) {
        const auto key = std::pair(edit.id, edit.retry_count);
        auto found = drawn.find(key);
        if (found == drawn.end()) {
            const milliseconds jitter =
                backoff_delay(edit.retry_count) - backoff_floor(edit.retry_count);
            found = drawn.emplace(key, jitter).first;
        }
        return found->second;
    }
    void forget(std::int64_t edit_id) {
        std::erase_if(drawn, [&](const auto& entry) { return entry.first.first == edit_id; });
    }
};

// One run: the passes, with the summary they fill; the mirror delivers
// each edit through it (MirrorRun: its clock, cancel flag and paced slots).
class PendingEditFlusher::Run final : public MirrorRun {
  public:
    Run(PendingEditFlusher& flusher, const FlushControl& control)
        : flusher_(flusher),
          control_(control),
          mirror_(*flusher.store_, *flusher.client_, flusher.repo_, flusher.options_, *this) {
        if (flusher.options_.project)
            recipients_.emplace(*flusher.store_, *flusher.options_.project, *this);
    }

    FlushSummary summary;

    TimePoint now() const override { return flusher_.clock_.now(); }
    bool cancelled() const override {
        return control_.cancel != nullptr && control_.cancel->load(std::memory_order_relaxed);
    }
    bool lease_lost() const { return control_.holds_file && !control_.holds_file(); }

    // The slots are the file's request log, so the limits hold across runs
    // and processes.
    Step<Booking> book_request(bool creating) override {
        for (;;) {
            if (lease_lost()) {
                return std::unexpected(Stopped{
                    FlushStop{FlushStopKind::lease_lost, "another flush took this file over"}});
            }
            if (!flusher_.options_.pacing)
                return Booking{};
            const TimePoint current = now();
            auto log = from_store(flusher_.store_->call(&db::sqlite::Records::read_request_log,
                                                        to_ms(current - std::chrono::hours(1))));
            if (!log)
                return std::unexpected(std::move(log.error()));
            const PacingVerdict verdict =
                next_request(*log, creating, current, flusher_.options_.limits);
            if (verdict.earliest <= current) {
                return from_store(flusher_.store_->call(
                    &db::sqlite::Records::log_request,
                    db::sqlite::LoggedRequest{to_ms(current), creating, std::nullopt}));
            }
            if (!wait_until(verdict.look_again, FlushWaitReason::pacing))
                return std::unexpected(Interrupted{});
        }
    }

    Step<void> record_answer(const Booking& booking) override {
        if (!booking)
            return {};
        return from_store(
            flusher_.store_->call(&db::sqlite::Records::record_answer, *booking, to_ms(now())));
    }

    // Reports the wait (why, until when), then sleeps (the injected sleep)
    // until `target`; in slices of at most a second when a cancel flag or
    // the lease is watched. False when cancelled; a lost lease ends the wait
    // early, for the next request's pacing to stop the run.
    bool wait_until(TimePoint target, FlushWaitReason reason) {
        if (now() < target)
            report(FlushWait{reason, target});
        for (TimePoint current = now(); current < target; current = now()) {
            if (cancelled())
                return false;
            if (lease_lost())
                return true;
            auto slice = std::chrono::ceil<milliseconds>(target - current);
            if (control_.cancel != nullptr || control_.holds_file)
                slice = std::min(slice, milliseconds(1000));
            flusher_.clock_.sleep(slice);
        }
        return !cancelled();
    }

    std::optional<TimePoint> due_at(const PendingEditRow& edit) {
        auto due = earliest_due(edit);
        if (!due)
            return edit.retry_count < kDormantRetryCount ? std::optional(TimePoint{})
                                                         : std::nullopt;
        if (edit.last_attempted_at)
            *due += flusher_.jitters_->of(edit);
        return due;
    }

    void report(std::optional<FlushWait> wait = std::nullopt) {
        if (control_.on_progress)
            control_.on_progress(FlushProgress{pass_delivered_, pass_total_, wait});
    }

    // One pass over the edits due now.
    void pass() {
        auto edits = flusher_.store_->read_active_pending_edits();
        if (!edits) {
            stop(database_stop(edits.error()));
            return;
        }
        std::vector<PendingEditRow> due;
        const TimePoint start = now();
        for (auto& edit : *edits) {
            if (waits(edit))
                continue;
            if (auto at = due_at(edit); at && *at <= start)
                due.push_back(std::move(edit));
        }
        pass_total_ = static_cast<std::int64_t>(due.size());
        pass_delivered_ = 0;
        for (PendingEditRow& edit : due) {
            if (cancelled()) {
                summary.cancelled = true;
                break;
            }
            if (!deliver_and_record(edit))
                break;
        }
        count_still_due();
    }

    // The summary's still_due and next_due, from the queue as it is now.
    void count_still_due() {
        auto edits = flusher_.store_->read_active_pending_edits();
        if (!edits) {
            if (!summary.stop)
                stop(database_stop(edits.error()));
            return;
        }
        const TimePoint current = now();
        summary.still_due = 0;
        summary.waiting_for_project = 0;
        summary.next_due.reset();
        for (const PendingEditRow& edit : *edits) {
            if (waits(edit)) {
                ++summary.waiting_for_project;
                continue;
            }
            const auto at = due_at(edit);
            if (!at)
                continue;
            // An edit this run charged is counted among the failed, even
            // when a rate-limit pause let its back-off run out meanwhile.
            if (*at <= current && !charged_.contains(edit.id))
                ++summary.still_due;
            else if (*at > current && (!summary.next_due || *at < *summary.next_due))
                summary.next_due = at;
        }
    }

    void stop(FlushStop stop) { summary.stop = std::move(stop); }

    // A recipient's edit waits, undelivered and uncharged, for a run given
    // the project.
    bool waits(const PendingEditRow& edit) const { return !recipients_ && for_recipient(edit); }

  private:
    // Delivers one edit, pausing for rate limits, and commits its outcome.
    // False when the run must end.
    bool deliver_and_record(PendingEditRow& edit) {
        for (;;) {
            Outcome outcome = recipients_ && for_recipient(edit) ? recipients_->deliver(edit)
                                                                 : mirror_.deliver(edit);
            if (std::holds_alternative<Delivered>(outcome)) {
                if (auto done = flusher_.store_->call(&db::sqlite::Records::finish_pending_edit,
                                                      edit.id, std::nullopt);
                    !done) {
                    stop(database_stop(done.error()));
                    return false;
                }
                flusher_.jitters_->forget(edit.id);
                ++summary.delivered;
                ++pass_delivered_;
                report();
                return true;
            }
            if (auto* failed = std::get_if<Failed>(&outcome)) {
                if (auto charged = flusher_.store_->call(&db::sqlite::Records::charge_pending_edit,
                                                         edit.id, format_time(now()));
                    !charged) {
                    stop(database_stop(charged.error()));
                    return false;
                }
                flusher_.jitters_->forget(edit.id);
                charged_.insert(edit.id);
                ++summary.failed;
                if (edit.retry_count + 1 >= kDormantRetryCount)
                    ++summary.dormant;
                summary.failures.push_back(FlushFailure{edit.id, edit.entity_type, edit.entity_id,
                                                        edit.edit_type, std::move(failed->reason)});
                report();
                return true;
            }
            if (auto* refused = std::get_if<Refused>(&outcome)) {
                if (auto done = flusher_.store_->call(&db::sqlite::Records::refuse_pending_edit,
                                                      edit.id, refused->reason, format_time(now()));
                    !done) {
                    stop(database_stop(done.error()));
                    return false;
                }
                flusher_.jitters_->forget(edit.id);
                charged_.insert(edit.id);
                ++summary.failed;
                ++summary.dormant;
                summary.failures.push_back(FlushFailure{edit.id, edit.entity_type, edit.entity_id,
                                                        edit.edit_type,
                                                        std::move(refused->reason)});
                report();
                return true;
            }
            if (auto* paused = std::get_if<Paused>(&outcome)) {
                // Nothing is charged; the same edit is tried again after the
                // pause (the ledger keeps what a lost answer may have created).
                if (!wait_until(paused->until, FlushWaitReason::rate_limit)) {
                    summary.cancelled = true;
                    return false;
                }
                continue;
            }
            if (auto* stopped = std::get_if<Stopped>(&outcome)) {
                stop(std::move(stopped->stop));
                return false;
            }
            summary.cancelled = true;
            return false;
        }
    }

    PendingEditFlusher& flusher_;
    const FlushControl& control_;
    IssueMirror mirror_;
    std::optional<RecipientMirror> recipients_;  // with a project only
    std::int64_t pass_total_ = 0;                // edits due when the pass began
    std::int64_t pass_delivered_ = 0;
    std::set<std::int64_t> charged_;  // edits charged in this run
};

PendingEditFlusher::PendingEditFlusher(const db::sqlite::SqliteStore& store, GitHubClient& client,
                                       Repository repo, FlusherOptions options, FlusherClock clock)
    : store_(&store),
      client_(&client),
      repo_(std::move(repo)),
      options_(options),
      clock_(std::move(clock)),
      jitters_(std::make_unique<Jitters>()) {}

PendingEditFlusher::~PendingEditFlusher() = default;

FlushSummary PendingEditFlusher::run_once(const FlushControl& control) {
    Run run(*this, control);
    run.pass();
    return std::move(run.summary);
}

FlushSummary PendingEditFlusher::run_until_empty(const FlushControl& control) {
    Run run(*this, control);
    for (;;) {
        run.pass();
        if (run.summary.stop || run.summary.cancelled)
            break;
        auto edits = store_->read_active_pending_edits();
        if (!edits) {
            run.stop(database_stop(edits.error()));
            break;
        }
        std::erase_if(*edits, [&](const PendingEditRow& edit) { return run.waits(edit); });
        if (edits->empty())
            break;
        std::optional<TimePoint> next;
        for (const PendingEditRow& edit : *edits) {
            if (const auto at = run.due_at(edit); at && (!next || *at < *next))
                next = at;
        }
        if (next && !run.wait_until(*next, FlushWaitReason::next_due)) {
            run.summary.cancelled = true;
            break;
        }
    }
    run.count_still_due();
    return std::move(run.summary);
}

}  // namespace harbrook::sync::github
