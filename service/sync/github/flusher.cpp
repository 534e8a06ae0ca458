#include "service/sync/github/flusher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <variant>

#include "service/sync/github/backoff.hpp"
#include "service/sync/github/render.hpp"
#include "service/utc/rfc3339.hpp"
#include "service/utc/timestamp.hpp"

namespace harbrook::sync::github {

using db::sqlite::PendingEditRow;
using db::sqlite::StoreError;
using std::chrono::milliseconds;

namespace {

// How far before the ledger's first-sent time the search for an issue or
// comment that a lost answer created begins: the time is committed just
// before the request, so the margin only absorbs clock skew against GitHub.
constexpr std::chrono::minutes kAdoptionMargin{10};

struct Delivered {};
struct Failed {
    std::string reason;
};
struct Paused {
    TimePoint until;
};
struct Stopped {
    FlushStop stop;
};
struct Refused {  // GitHub refused the content for good; a retry cannot help
    std::string reason;
};
struct Interrupted {};  // cancelled while waiting for a pacing slot

using Outcome = std::variant<Delivered, Failed, Paused, Stopped, Interrupted, Refused>;
// A step of a delivery: its value, or the outcome that ends the delivery.
template <class T>
using Step = std::expected<T, Outcome>;

Outcome database_stop(const StoreError& error) {
    return Stopped{FlushStop{FlushStopKind::database,
                             fmt::format("database failure: {}", db::sqlite::to_string(error))}};
}

template <class T>
Step<T> from_store(std::expected<T, StoreError> result) {
    if (!result)
        return std::unexpected(database_stop(result.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

TimePoint from_seconds(std::int64_t seconds) {
    return TimePoint(std::chrono::seconds(seconds));
}

std::optional<TimePoint> parse_time(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    const auto parsed = utc::parse_rfc3339(*text);
    if (!parsed)
        return std::nullopt;
    return from_seconds(parsed->seconds);
}

std::int64_t to_ms(TimePoint time) {
    return std::chrono::duration_cast<milliseconds>(time.time_since_epoch()).count();
}

std::string format_time(TimePoint time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    return utc::format_utc_timestamp(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
}

bool issue_gone(const GitHubError& error) {
    return error.kind == GitHubErrorKind::not_found || error.kind == GitHubErrorKind::gone ||
           error.kind == GitHubErrorKind::moved;
}

}  // namespace

FlusherClock system_clock() {
    return FlusherClock{[] { return std::chrono::system_clock::now(); },
                        [](milliseconds duration) { std::this_thread::sleep_for(duration); }};
}

std::chrono::seconds rate_limit_wait(const GitHubError& error, TimePoint now,
                                     std::chrono::seconds default_pause) {
    // Far enough to say "wait until", near enough for any clock's range.
    constexpr std::int64_t kFarthest = std::int64_t{100} * 366 * 24 * 3600;
    const std::int64_t now_s =
        std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    std::int64_t wait = default_pause.count();
    if (error.retry_after)
        wait = error.retry_after->count();
    else if (error.reset_at)
        wait = std::clamp(*error.reset_at, now_s, now_s + kFarthest) - now_s;
    return std::chrono::seconds(std::clamp<std::int64_t>(wait, 1, kFarthest));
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

// One run: the pass logic, with the summary it fills.
class PendingEditFlusher::Run {
  public:
    Run(PendingEditFlusher& flusher, const FlushControl& control)
        : f_(flusher), control_(control) {}

    FlushSummary summary;

    TimePoint now() const { return f_.clock_.now(); }
    bool cancelled() const {
        return control_.cancel != nullptr && control_.cancel->load(std::memory_order_relaxed);
    }
    bool lease_lost() const { return control_.holds_file && !control_.holds_file(); }

    // Sleeps (the injected sleep) until `target`; in slices of at most a
    // second when a cancel flag or the lease is watched. False when
    // cancelled; a lost lease ends the wait early, for the next request's
    // pacing to stop the run.
    bool wait_until(TimePoint target) {
        for (TimePoint current = now(); current < target; current = now()) {
            if (cancelled())
                return false;
            if (lease_lost())
                return true;
            auto slice = std::chrono::ceil<milliseconds>(target - current);
            if (control_.cancel != nullptr || control_.holds_file)
                slice = std::min(slice, milliseconds(1000));
            f_.clock_.sleep(slice);
        }
        return !cancelled();
    }

    std::optional<TimePoint> due_at(const PendingEditRow& edit) {
        auto due = earliest_due(edit);
        if (!due)
            return edit.retry_count < kDormantRetryCount ? std::optional(TimePoint{})
                                                         : std::nullopt;
        if (edit.last_attempted_at)
            *due += f_.jitters_->of(edit);
        return due;
    }

    void report(std::optional<TimePoint> paused_until = std::nullopt) {
        if (control_.on_progress)
            control_.on_progress(FlushProgress{pass_delivered_, pass_total_, paused_until});
    }

    // One pass over the edits due now.
    void pass() {
        auto edits = f_.store_->read_active_pending_edits();
        if (!edits) {
            stop(std::get<Stopped>(database_stop(edits.error())).stop);
            return;
        }
        std::vector<PendingEditRow> due;
        const TimePoint start = now();
        for (auto& edit : *edits) {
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
            if (!settle(edit))
                break;
        }
        count_still_due();
    }

    void count_still_due() {
        auto edits = f_.store_->read_active_pending_edits();
        if (!edits) {
            if (!summary.stop)
                stop(std::get<Stopped>(database_stop(edits.error())).stop);
            return;
        }
        const TimePoint current = now();
        // An edit this run charged is counted among the failed, even when
        // a rate-limit pause let its back-off run out meanwhile.
        summary.still_due = std::ranges::count_if(*edits, [&](const PendingEditRow& edit) {
            const auto at = due_at(edit);
            return at && *at <= current && !charged_.contains(edit.id);
        });
    }

    void stop(FlushStop stop) { summary.stop = std::move(stop); }

  private:
    // Delivers one edit, pausing for rate limits, and commits its outcome.
    // False when the run must end.
    bool settle(PendingEditRow& edit) {
        for (;;) {
            Outcome outcome = deliver(edit);
            if (std::holds_alternative<Delivered>(outcome)) {
                if (auto done = f_.store_->finish_pending_edit(edit.id, std::nullopt); !done) {
                    stop(std::get<Stopped>(database_stop(done.error())).stop);
                    return false;
                }
                f_.jitters_->forget(edit.id);
                ++summary.delivered;
                ++pass_delivered_;
                report();
                return true;
            }
            if (auto* failed = std::get_if<Failed>(&outcome)) {
                if (auto charged = f_.store_->charge_pending_edit(edit.id, format_time(now()));
                    !charged) {
                    stop(std::get<Stopped>(database_stop(charged.error())).stop);
                    return false;
                }
                f_.jitters_->forget(edit.id);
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
                if (auto done = f_.store_->refuse_pending_edit(edit.id, refused->reason,
                                                               format_time(now()));
                    !done) {
                    stop(std::get<Stopped>(database_stop(done.error())).stop);
                    return false;
                }
                f_.jitters_->forget(edit.id);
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
                report(paused->until);
                if (!wait_until(paused->until)) {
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

    Outcome deliver(const PendingEditRow& edit) {
        Step<Delivered> result = [&]() -> Step<Delivered> {
            if (edit.entity_type == "card" && edit.edit_type == "SaveCard")
                return save_card(edit);
            if (edit.entity_type == "card" && edit.edit_type == "SaveNote")
                return save_notes(edit);
            if (edit.entity_type == "product" && edit.edit_type == "SaveProduct")
                return save_product(edit);
            if (edit.entity_type == "unit" && edit.edit_type == "SaveUnit")
                return save_unit(edit);
            if (!label_for(edit.entity_type)) {
                return std::unexpected(
                    Failed{fmt::format("unknown entity type {:?}", edit.entity_type)});
            }
            return std::unexpected(Failed{fmt::format("unknown edit type {:?} for entity type {:?}",
                                                      edit.edit_type, edit.entity_type)});
        }();
        if (!result)
            return std::move(result.error());
        return std::move(*result);
    }

    Outcome from_error(const GitHubError& error) const {
        switch (error.kind) {
            case GitHubErrorKind::rate_limited:
                return pause_for(error);
            case GitHubErrorKind::unauthorized:
                return Stopped{FlushStop{FlushStopKind::bad_credentials, to_string(error)}};
            case GitHubErrorKind::rejected:
                return Refused{to_string(error)};
            case GitHubErrorKind::forbidden:
                return Stopped{FlushStop{
                    FlushStopKind::forbidden,
                    fmt::format("the token may not write issues of {}/{} (it needs read and write "
                                "access to issues): {}",
                                f_.repo_.owner, f_.repo_.name, to_string(error))}};
            case GitHubErrorKind::aborted:
                return Interrupted{};  // an abort is not the edit's fault: nothing charged
            default:
                return Failed{to_string(error)};
        }
    }

    // The pause a rate limit asks for, bounded: every time named by the
    // server is clamped before any arithmetic on clocks (a reset in the year
    // 2286 must not wrap round to 1970), and a wait past the longest pause
    // stops the run.
    Outcome pause_for(const GitHubError& error) const {
        const TimePoint current = now();
        const std::chrono::seconds wait =
            rate_limit_wait(error, current, f_.options_.default_rate_limit_pause);
        const TimePoint until = current + wait;
        if (wait > f_.options_.longest_rate_limit_pause) {
            return Stopped{FlushStop{FlushStopKind::long_rate_limit,
                                     fmt::format("GitHub asks to wait until {} ({})",
                                                 format_time(until), to_string(error))}};
        }
        return Paused{until};
    }

    template <class T>
    Step<T> from_client(Result<T> result) const {
        if (!result)
            return std::unexpected(from_error(result.error()));
        if constexpr (std::is_void_v<T>)
            return {};
        else
            return std::move(*result);
    }

    // The request log's entry of a booked slot, whose answer's time is
    // recorded once the answer is in; none with pacing off.
    using Booking = std::optional<std::int64_t>;

    // Waits for a slot under GitHub's secondary limits (next_request) and
    // books it. The slots are the file's request log, so the limits hold
    // across runs and processes; the booking is committed before the
    // request goes out.
    Step<Booking> pace(bool creating) {
        for (;;) {
            if (lease_lost()) {
                return std::unexpected(Stopped{
                    FlushStop{FlushStopKind::lease_lost, "another flush took this file over"}});
            }
            if (!f_.options_.pacing)
                return Booking{};
            const TimePoint current = now();
            auto log =
                from_store(f_.store_->read_request_log(to_ms(current - std::chrono::hours(1))));
            if (!log)
                return std::unexpected(std::move(log.error()));
            const PacingVerdict verdict = next_request(*log, creating, current, f_.options_.limits);
            if (verdict.earliest <= current) {
                return from_store(f_.store_->log_request(
                    db::sqlite::LoggedRequest{to_ms(current), creating, std::nullopt}));
            }
            if (!wait_until(verdict.look_again))
                return std::unexpected(Interrupted{});
        }
    }

    // Sends one mutating request (`send`, a call of the client) in a paced
    // slot and records when its answer came: the gap before the next
    // mutating request counts from then. `mark` is what must be on file
    // before the request goes out (the ledger's sent time), committed after
    // the slot is booked.
    template <class Mark, class Send>
    auto paced(bool creating, Mark&& mark, Send&& send) -> Step<std::invoke_result_t<Send&>> {
        auto booking = pace(creating);
        if (!booking)
            return std::unexpected(std::move(booking.error()));
        if (auto marked = mark(); !marked)
            return std::unexpected(std::move(marked.error()));
        auto answer = send();
        if (*booking) {
            if (auto noted = from_store(f_.store_->record_answer(**booking, to_ms(now())));
                !noted) {
                return std::unexpected(std::move(noted.error()));
            }
        }
        return answer;
    }
    template <class Send>
    auto paced(bool creating, Send&& send) {
        return paced(creating, nothing_to_mark, send);
    }
    static Step<void> nothing_to_mark() { return {}; }

    // A 404 may mean the repository itself is gone: then the flush stops.
    Step<void> confirm_repository() {
        auto checked = f_.client_->check_repository(f_.repo_);
        if (checked)
            return {};
        if (checked.error().kind == GitHubErrorKind::not_found) {
            return std::unexpected(Stopped{FlushStop{
                FlushStopKind::repository_missing,
                fmt::format("repository {}/{} not found", f_.repo_.owner, f_.repo_.name)}});
        }
        return std::unexpected(from_error(checked.error()));
    }

    // The outcome of a failed call on the repository's issue list: a 404
    // there stops the flush when the repository itself is missing.
    Outcome on_repository_error(const GitHubError& error) {
        if (error.kind == GitHubErrorKind::not_found) {
            if (auto repo = confirm_repository(); !repo)
                return std::move(repo.error());
        }
        return from_error(error);
    }

    // Where the search for what a lost answer created starts: the ledger's
    // first-sent time less the margin. Absent when nothing is in doubt.
    static std::optional<std::string> search_since(const std::optional<std::string>& sent_at) {
        const auto sent = parse_time(sent_at);
        if (!sent)
            return std::nullopt;
        return format_time(*sent - kAdoptionMargin);
    }

    // The entity's ledger row; its issue, when the ledger has none, from the
    // entity's own row (a file from before the ledger).
    Step<db::sqlite::MirrorEntry> mirror_of(const PendingEditRow& edit,
                                            std::optional<std::int64_t> column) const {
        return mirror_of(edit.entity_type, edit.entity_id, column);
    }
    Step<db::sqlite::MirrorEntry> mirror_of(const std::string& entity_type,
                                            const std::string& entity_id,
                                            std::optional<std::int64_t> column) const {
        auto entry = from_store(f_.store_->read_mirror(entity_type, entity_id));
        if (!entry)
            return std::unexpected(std::move(entry.error()));
        db::sqlite::MirrorEntry mirror = entry->value_or(db::sqlite::MirrorEntry{});
        if (!mirror.issue_number)
            mirror.issue_number = column;
        return mirror;
    }

    Step<void> record_issue(const PendingEditRow& edit, std::int64_t number,
                            std::optional<std::int64_t> issue_id) const {
        return from_store(
            f_.store_->record_issue(edit.entity_type, edit.entity_id, number, issue_id));
    }

    // The entity's issue with `content`: updated when the ledger knows it and
    // it still exists; otherwise found by its marker while a creating
    // request is in doubt, or created. The ledger records a found or created
    // issue before anything else is sent. Gives the issue's number.
    Step<std::int64_t> ensure_issue(const PendingEditRow& edit, std::optional<std::int64_t> column,
                                    const IssueContent& content) {
        auto mirror = mirror_of(edit, column);
        if (!mirror)
            return std::unexpected(std::move(mirror.error()));
        const std::optional<std::int64_t> stored = mirror->issue_number;
        if (stored) {
            auto updated =
                paced(false, [&] { return f_.client_->update_issue(f_.repo_, *stored, content); });
            if (!updated)
                return std::unexpected(std::move(updated.error()));
            if (*updated)
                return *stored;
            if (!issue_gone(updated->error()))
                return std::unexpected(from_error(updated->error()));
            // Deleted or transferred on GitHub: a new issue takes its place.
            if (updated->error().kind == GitHubErrorKind::not_found) {
                if (auto repo = confirm_repository(); !repo)
                    return std::unexpected(std::move(repo.error()));
            }
        }
        const std::string label(*label_for(edit.entity_type));
        const std::string marker = entity_marker(edit.entity_type, edit.entity_id);
        if (const auto since = search_since(mirror->create_sent_at)) {
            auto listed = f_.client_->list_issues(f_.repo_, label, *since);
            if (!listed)
                return std::unexpected(on_repository_error(listed.error()));
            for (const Issue& issue : *listed) {
                if (issue.number == stored.value_or(0) || !ends_with_marker(issue.body, marker))
                    continue;
                if (auto recorded = record_issue(edit, issue.number, issue.id); !recorded)
                    return std::unexpected(std::move(recorded.error()));
                auto updated = paced(false, [&] {
                    return f_.client_->update_issue(f_.repo_, issue.number, content);
                });
                if (!updated)
                    return std::unexpected(std::move(updated.error()));
                if (auto answered = from_client(std::move(*updated)); !answered)
                    return std::unexpected(std::move(answered.error()));
                return issue.number;
            }
        }
        auto created = paced(
            true,
            [&] {
                return from_store(f_.store_->mark_create_sent(edit.entity_type, edit.entity_id,
                                                              format_time(now())));
            },
            [&] { return f_.client_->create_issue(f_.repo_, content); });
        if (!created)
            return std::unexpected(std::move(created.error()));
        if (!*created)
            return std::unexpected(on_repository_error(created->error()));
        if (auto recorded = record_issue(edit, (*created)->number, (*created)->id); !recorded)
            return std::unexpected(std::move(recorded.error()));
        return (*created)->number;
    }

    // The ledger holds the issue by now; the edit's finish only deletes it.
    Step<Delivered> publish(const PendingEditRow& edit, std::optional<std::int64_t> stored,
                            const IssueContent& content) {
        auto number = ensure_issue(edit, stored, content);
        if (!number)
            return std::unexpected(std::move(number.error()));
        return Delivered{};
    }

    Step<db::sqlite::CardRow> find_card(const std::string& card_id) const {
        auto card = from_store(f_.store_->load_card(card_id));
        if (!card)
            return std::unexpected(std::move(card.error()));
        if (!*card)
            return std::unexpected(Failed{fmt::format("card {:?} does not exist", card_id)});
        return std::move(**card);
    }

    Step<IssueContent> card_content(const db::sqlite::CardRow& card) const {
        auto units = from_store(f_.store_->read_units_by_card(card.card_id));
        if (!units)
            return std::unexpected(std::move(units.error()));
        std::ranges::sort(*units, {}, &db::sqlite::SerialUnitRow::serial_id);
        return render_card(card, *units);
    }

    Step<Delivered> save_card(const PendingEditRow& edit) {
        auto card = find_card(edit.entity_id);
        if (!card)
            return std::unexpected(std::move(card.error()));
        auto content = card_content(*card);
        if (!content)
            return std::unexpected(std::move(content.error()));
        return publish(edit, card->github_issue_number, *content);
    }

    // Posts the card's unsynced notes as comments, oldest first, creating
    // the card's issue first when it has none. A note whose comment is in
    // doubt is looked for (its marker) before it is sent again; a note GitHub
    // refuses is set aside with the reason, and the others still go.
    Step<Delivered> save_notes(const PendingEditRow& edit) {
        auto card = find_card(edit.entity_id);
        if (!card)
            return std::unexpected(std::move(card.error()));
        auto notes = from_store(f_.store_->read_unsynced_notes(card->card_id));
        if (!notes)
            return std::unexpected(std::move(notes.error()));
        if (notes->empty())
            return Delivered{};

        auto mirror = mirror_of(edit, card->github_issue_number);
        if (!mirror)
            return std::unexpected(std::move(mirror.error()));
        std::optional<std::int64_t> number = mirror->issue_number;
        const auto new_issue = [&](std::optional<std::int64_t> stale) -> Step<void> {
            auto content = card_content(*card);
            if (!content)
                return std::unexpected(std::move(content.error()));
            auto made = ensure_issue(edit, stale, *content);
            if (!made)
                return std::unexpected(std::move(made.error()));
            number = *made;
            return {};
        };
        // A creating request in doubt is settled before any comment goes.
        if (!number || mirror->create_sent_at) {
            if (auto made = new_issue(number); !made)
                return std::unexpected(std::move(made.error()));
        }

        std::optional<std::string> refusal;
        bool recreated = false;
        for (const db::sqlite::UnsyncedNote& note : *notes) {
            auto record = from_store(f_.store_->read_note_comment(note.id));
            if (!record)
                return std::unexpected(std::move(record.error()));
            const db::sqlite::NoteComment known = record->value_or(db::sqlite::NoteComment{});
            if (known.refusal)
                continue;
            const std::string marker = note_marker(card->card_id, note.id);
            std::optional<std::int64_t> posted = known.comment_id;
            if (const auto since = search_since(known.sent_at); since && !posted) {
                auto listed = f_.client_->list_comments(f_.repo_, *number, *since);
                if (!listed && !issue_gone(listed.error()))
                    return std::unexpected(from_error(listed.error()));
                if (listed) {
                    const auto found = std::ranges::find_if(*listed, [&](const Comment& comment) {
                        return ends_with_marker(comment.body, marker);
                    });
                    if (found != listed->end())
                        posted = found->id;
                }
            }
            while (!posted) {
                if (cancelled())
                    return std::unexpected(Interrupted{});
                auto sent = paced(
                    true,
                    [&] {
                        return from_store(f_.store_->mark_note_sent(note.id, format_time(now())));
                    },
                    [&] {
                        return f_.client_->create_comment(f_.repo_, *number,
                                                          render_note_comment(card->card_id, note));
                    });
                if (!sent)
                    return std::unexpected(std::move(sent.error()));
                auto& comment = *sent;
                if (comment) {
                    posted = *comment;
                    break;
                }
                if (comment.error().kind == GitHubErrorKind::rejected) {
                    refusal = to_string(comment.error());
                    if (auto kept = from_store(f_.store_->refuse_note(note.id, *refusal)); !kept)
                        return std::unexpected(std::move(kept.error()));
                    break;
                }
                if (!issue_gone(comment.error()) || recreated)
                    return std::unexpected(from_error(comment.error()));
                // The card's issue is gone: a new one, and the note again.
                recreated = true;
                if (auto made = new_issue(number); !made)
                    return std::unexpected(std::move(made.error()));
            }
            if (!posted)
                continue;
            if (auto recorded = from_store(
                    f_.store_->record_note_comment(note.id, *posted, format_time(now())));
                !recorded) {
                return std::unexpected(std::move(recorded.error()));
            }
        }
        if (refusal)
            return std::unexpected(Refused{std::move(*refusal)});
        return Delivered{};
    }

    Step<Delivered> save_product(const PendingEditRow& edit) {
        auto product = from_store(f_.store_->read_product_by_id(edit.entity_id));
        if (!product)
            return std::unexpected(std::move(product.error()));
        if (!*product)
            return std::unexpected(
                Failed{fmt::format("product {:?} does not exist", edit.entity_id)});
        auto units = from_store(f_.store_->read_units_by_product(edit.entity_id));
        if (!units)
            return std::unexpected(std::move(units.error()));
        // The body says how many units GitHub would not take under it;
        // link_unit queues this save again whenever that changes.
        UnattachedUnits unattached;
        for (const db::sqlite::SerialUnitRow& unit : *units) {
            auto entry = from_store(f_.store_->read_mirror("unit", unit.serial_id));
            if (!entry)
                return std::unexpected(std::move(entry.error()));
            if (*entry && (*entry)->parent_problem) {
                if (unattached.count++ == 0)
                    unattached.reason = *(*entry)->parent_problem;
            }
        }
        auto published =
            publish(edit, (*product)->github_issue_number, render_product(**product, unattached));
        if (!published)
            return published;
        // Units delivered before their product's issue existed hang under it now.
        for (const db::sqlite::SerialUnitRow& unit : *units) {
            if (auto linked = link_unit(unit.serial_id, unit.product_id); !linked)
                return std::unexpected(std::move(linked.error()));
        }
        return published;
    }

    // Hangs the unit's issue under its product's issue (a GitHub sub-issue,
    // by the unit issue's id) once both exist; the ledger records the parent,
    // so it is done once, and again with replace_parent when the unit's
    // product changed or either issue was replaced. A refusal (past GitHub's
    // 100 sub-issues per parent, say) is recorded on the unit's ledger row
    // and never fails the unit.
    Step<void> link_unit(const std::string& serial_id, const std::string& product_id) {
        auto unit = from_store(f_.store_->read_mirror("unit", serial_id));
        if (!unit)
            return std::unexpected(std::move(unit.error()));
        if (!*unit || !(*unit)->issue_number || !(*unit)->issue_id)
            return {};
        auto product = from_store(f_.store_->read_product_by_id(product_id));
        if (!product)
            return std::unexpected(std::move(product.error()));
        if (!*product)
            return {};
        auto parent = mirror_of("product", product_id, (*product)->github_issue_number);
        if (!parent)
            return std::unexpected(std::move(parent.error()));
        if (!parent->issue_number || (*unit)->parent_number == parent->issue_number)
            return {};
        const std::int64_t number = *parent->issue_number;
        auto sent = paced(false, [&] {
            return f_.client_->add_sub_issue(f_.repo_, number, *(*unit)->issue_id, true);
        });
        if (!sent)
            return std::unexpected(std::move(sent.error()));
        const auto& added = *sent;
        std::optional<std::string> problem;
        if (!added) {
            if (added.error().kind != GitHubErrorKind::rejected)
                return std::unexpected(from_error(added.error()));
            // Already its sub-issue (an earlier answer was lost) is success.
            if (added.error().message.find("duplicate sub-issues") == std::string::npos) {
                problem = fmt::format("not a sub-issue of product issue #{}: {}", number,
                                      to_string(added.error()));
            }
        }
        if (auto recorded = from_store(f_.store_->record_parent(
                "unit", serial_id, problem ? std::nullopt : std::optional(number), problem));
            !recorded) {
            return recorded;
        }
        // The product's issue counts its units left out: render it again.
        if ((*unit)->parent_problem.has_value() != problem.has_value())
            return from_store(
                f_.store_->enqueue_pending_edit("product", product_id, "SaveProduct", "{}"));
        return {};
    }

    Step<Delivered> save_unit(const PendingEditRow& edit) {
        auto unit = from_store(f_.store_->read_unit_by_id(edit.entity_id));
        if (!unit)
            return std::unexpected(std::move(unit.error()));
        if (!*unit)
            return std::unexpected(Failed{fmt::format("unit {:?} does not exist", edit.entity_id)});
        std::optional<std::int64_t> card_issue;
        if ((*unit)->assigned_card_id) {
            auto number = from_store(f_.store_->read_card_issue_number(*(*unit)->assigned_card_id));
            if (!number)
                return std::unexpected(std::move(number.error()));
            card_issue = *number;
        }
        auto published =
            publish(edit, (*unit)->github_issue_number, render_unit(**unit, card_issue));
        if (!published)
            return published;
        if (auto linked = link_unit((*unit)->serial_id, (*unit)->product_id); !linked)
            return std::unexpected(std::move(linked.error()));
        return published;
    }

    PendingEditFlusher& f_;
    const FlushControl& control_;
    std::int64_t pass_total_ = 0;  // edits due when the pass began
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
            run.stop(std::get<Stopped>(database_stop(edits.error())).stop);
            break;
        }
        if (edits->empty())
            break;
        std::optional<TimePoint> next;
        for (const PendingEditRow& edit : *edits) {
            if (const auto at = run.due_at(edit); at && (!next || *at < *next))
                next = at;
        }
        if (next && !run.wait_until(*next)) {
            run.summary.cancelled = true;
            break;
        }
    }
    run.count_still_due();
    return std::move(run.summary);
}

}  // namespace harbrook::sync::github
