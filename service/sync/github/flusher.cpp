#include "service/sync/github/flusher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <thread>
#include <variant>

#include "service/db/sqlite/rfc3339.hpp"
#include "service/db/sqlite/timestamp.hpp"
#include "service/sync/github/backoff.hpp"
#include "service/sync/github/render.hpp"

namespace harbrook::sync::github {

using db::sqlite::IssueNumberChange;
using db::sqlite::PendingEditRow;
using db::sqlite::StoreError;
using std::chrono::milliseconds;

namespace {

// How far before an edit's recorded attempt the search for an issue or
// comment that attempt may have created begins: the attempt time is
// committed just before each creating request, and a failure's charge
// rewrites it at most one request timeout later; the margin also absorbs
// clock skew against GitHub.
constexpr std::chrono::minutes kAdoptionMargin{10};

struct Delivered {
    std::optional<IssueNumberChange> issue;
};
struct Failed {
    std::string reason;
};
struct Paused {
    TimePoint until;
};
struct Stopped {
    FlushStop stop;
};
struct Interrupted {};  // cancelled while waiting for a pacing slot

using Outcome = std::variant<Delivered, Failed, Paused, Stopped, Interrupted>;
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
    const auto parsed = db::sqlite::parse_rfc3339(*text);
    if (!parsed)
        return std::nullopt;
    return from_seconds(parsed->seconds);
}

std::string format_time(TimePoint time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    return db::sqlite::format_utc_timestamp(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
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

// The times of recent mutating and content-creating requests, for pacing.
struct PendingEditFlusher::Pacer {
    std::optional<TimePoint> last_mutation;
    std::deque<TimePoint> creates;  // within the last hour, oldest first
};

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

// When this flusher last sent a creating request for an entity whose edit
// has not been delivered since. An edit's own last_attempted_at is lost when
// the edit is queued again (the new row starts without it), so the flusher
// also remembers the time itself: the search for what a lost response
// created then starts early enough. An entry goes when the entity has no
// active edit left after a delivery.
struct PendingEditFlusher::InDoubt {
    std::map<std::pair<std::string, std::string>, TimePoint> since;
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

    // Sleeps (the injected sleep) until `target`; in slices of at most a
    // second when a cancel flag is watched. False when cancelled.
    bool wait_until(TimePoint target) {
        for (TimePoint current = now(); current < target; current = now()) {
            if (cancelled())
                return false;
            auto slice = std::chrono::ceil<milliseconds>(target - current);
            if (control_.cancel != nullptr)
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
        summary.still_due = std::ranges::count_if(*edits, [&](const PendingEditRow& edit) {
            const auto at = due_at(edit);
            return at && *at <= current;
        });
    }

    void stop(FlushStop stop) { summary.stop = std::move(stop); }

  private:
    // Delivers one edit, pausing for rate limits, and commits its outcome.
    // False when the run must end.
    bool settle(PendingEditRow& edit) {
        for (;;) {
            marked_at_.reset();
            Outcome outcome = deliver(edit);
            if (auto* delivered = std::get_if<Delivered>(&outcome)) {
                if (auto done = f_.store_->finish_pending_edit(edit.id, delivered->issue); !done) {
                    stop(std::get<Stopped>(database_stop(done.error())).stop);
                    return false;
                }
                f_.jitters_->forget(edit.id);
                if (auto pending =
                        f_.store_->has_pending_edits_for_entity(edit.entity_type, edit.entity_id);
                    pending && !*pending) {
                    f_.in_doubt_->since.erase(std::pair(edit.entity_type, edit.entity_id));
                }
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
                ++summary.failed;
                if (edit.retry_count + 1 >= kDormantRetryCount)
                    ++summary.dormant;
                summary.failures.push_back(FlushFailure{edit.id, edit.entity_type, edit.entity_id,
                                                        edit.edit_type, std::move(failed->reason)});
                report();
                return true;
            }
            if (auto* paused = std::get_if<Paused>(&outcome)) {
                // Nothing is charged; the same edit is tried again after the
                // pause, searching from its earliest recorded attempt.
                if (!edit.last_attempted_at)
                    edit.last_attempted_at = marked_at_;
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
        // Far enough to say "wait until", near enough for any clock's range.
        constexpr std::int64_t kFarthest = std::int64_t{100} * 366 * 24 * 3600;
        const TimePoint current = now();
        const std::int64_t now_s =
            std::chrono::floor<std::chrono::seconds>(current.time_since_epoch()).count();
        std::int64_t wait = f_.options_.default_rate_limit_pause.count();
        if (error.retry_after)
            wait = error.retry_after->count();
        else if (error.reset_at)
            wait = std::clamp(*error.reset_at, now_s, now_s + kFarthest) - now_s;
        wait = std::clamp<std::int64_t>(wait, 1, kFarthest);
        const TimePoint until = current + std::chrono::seconds(wait);
        if (wait > f_.options_.longest_rate_limit_pause.count()) {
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

    // Waits for a slot under GitHub's secondary limits and books it.
    Step<void> pace(bool creating) {
        auto& pacer = *f_.pacer_;
        if (f_.options_.pacing) {
            TimePoint target = now();
            if (pacer.last_mutation)
                target = std::max(target, *pacer.last_mutation + f_.options_.min_mutation_interval);
            if (creating) {
                while (!pacer.creates.empty() &&
                       pacer.creates.front() + std::chrono::hours(1) <= now())
                    pacer.creates.pop_front();
                const auto in_window = [&](std::chrono::seconds window, int limit) {
                    const TimePoint from = now() - window;
                    const auto first = std::ranges::find_if(
                        pacer.creates, [&](TimePoint at) { return at > from; });
                    const auto count = pacer.creates.end() - first;
                    if (count >= limit)
                        target = std::max(target, *(pacer.creates.end() - limit) + window);
                };
                in_window(std::chrono::minutes(1), f_.options_.max_creates_per_minute);
                in_window(std::chrono::hours(1), f_.options_.max_creates_per_hour);
            }
            if (!wait_until(target))
                return std::unexpected(Interrupted{});
        }
        const TimePoint sent = now();
        pacer.last_mutation = sent;
        if (creating && f_.options_.pacing)
            pacer.creates.push_back(sent);
        return {};
    }

    // Commits the attempt's time before a creating request, so that a
    // crash after GitHub acted leaves a trace to search from.
    Step<void> mark(const PendingEditRow& edit) {
        const TimePoint current = now();
        const std::string at = format_time(current);
        if (!marked_at_)
            marked_at_ = at;
        f_.in_doubt_->since.try_emplace(std::pair(edit.entity_type, edit.entity_id), current);
        return from_store(f_.store_->mark_pending_edit_attempt(edit.id, at));
    }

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

    // Where the search for what an earlier attempt created starts; absent
    // when no creating request was ever sent for the entity's edit.
    std::optional<std::string> search_since(const PendingEditRow& edit) const {
        std::optional<TimePoint> earliest = parse_time(edit.last_attempted_at);
        const auto& in_doubt = f_.in_doubt_->since;
        if (const auto found = in_doubt.find(std::pair(edit.entity_type, edit.entity_id));
            found != in_doubt.end() && (!earliest || found->second < *earliest)) {
            earliest = found->second;
        }
        if (!earliest)
            return std::nullopt;
        return format_time(*earliest - kAdoptionMargin);
    }

    // The entity's issue with `content`: updated when its number is known
    // and the issue still exists; otherwise adopted (found by its marker
    // after an earlier attempt) or created. Gives the issue's number.
    Step<std::int64_t> ensure_issue(const PendingEditRow& edit, std::optional<std::int64_t> stored,
                                    const IssueContent& content) {
        if (stored) {
            if (auto paced = pace(false); !paced)
                return std::unexpected(std::move(paced.error()));
            auto updated = f_.client_->update_issue(f_.repo_, *stored, content);
            if (updated)
                return *stored;
            if (!issue_gone(updated.error()))
                return std::unexpected(from_error(updated.error()));
            // Deleted or transferred on GitHub: a new issue takes its place.
            if (updated.error().kind == GitHubErrorKind::not_found) {
                if (auto repo = confirm_repository(); !repo)
                    return std::unexpected(std::move(repo.error()));
            }
        }
        const std::string label(*label_for(edit.entity_type));
        const std::string marker = entity_marker(edit.entity_type, edit.entity_id);
        if (const auto since = search_since(edit)) {
            auto listed = f_.client_->list_issues(f_.repo_, label, *since);
            if (!listed)
                return std::unexpected(on_repository_error(listed.error()));
            for (const Issue& issue : *listed) {
                if (issue.number == stored.value_or(0) || !ends_with_marker(issue.body, marker))
                    continue;
                if (auto paced = pace(false); !paced)
                    return std::unexpected(std::move(paced.error()));
                if (auto updated =
                        from_client(f_.client_->update_issue(f_.repo_, issue.number, content));
                    !updated) {
                    return std::unexpected(std::move(updated.error()));
                }
                return issue.number;
            }
        }
        if (auto paced = pace(true); !paced)
            return std::unexpected(std::move(paced.error()));
        if (auto marked = mark(edit); !marked)
            return std::unexpected(std::move(marked.error()));
        auto created = f_.client_->create_issue(f_.repo_, content);
        if (created)
            return created->number;
        return std::unexpected(on_repository_error(created.error()));
    }

    Step<Delivered> publish(const PendingEditRow& edit, std::optional<std::int64_t> stored,
                            const IssueContent& content) {
        auto number = ensure_issue(edit, stored, content);
        if (!number)
            return std::unexpected(std::move(number.error()));
        Delivered delivered;
        if (*number != stored)
            delivered.issue = IssueNumberChange{edit.entity_type, edit.entity_id, *number};
        return delivered;
    }

    Step<db::sqlite::CardRow> find_card(const std::string& card_id) const {
        auto cards = from_store(f_.store_->read_all_cards());
        if (!cards)
            return std::unexpected(std::move(cards.error()));
        const auto found = std::ranges::find(*cards, card_id, &db::sqlite::CardRow::card_id);
        if (found == cards->end())
            return std::unexpected(Failed{fmt::format("card {:?} does not exist", card_id)});
        return std::move(*found);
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
    // the card's issue first when it has none.
    Step<Delivered> save_notes(const PendingEditRow& edit) {
        auto card = find_card(edit.entity_id);
        if (!card)
            return std::unexpected(std::move(card.error()));
        auto notes = from_store(f_.store_->read_unsynced_notes(card->card_id));
        if (!notes)
            return std::unexpected(std::move(notes.error()));
        if (notes->empty())
            return Delivered{};

        std::optional<std::int64_t> number = card->github_issue_number;
        const auto new_issue = [&](std::optional<std::int64_t> stale) -> Step<void> {
            auto content = card_content(*card);
            if (!content)
                return std::unexpected(std::move(content.error()));
            auto created = ensure_issue(edit, stale, *content);
            if (!created)
                return std::unexpected(std::move(created.error()));
            number = *created;
            return from_store(f_.store_->set_card_issue_number(card->card_id, *number));
        };
        if (!number) {
            if (auto made = new_issue(std::nullopt); !made)
                return std::unexpected(std::move(made.error()));
        }

        // Comments an earlier attempt may have posted without recording it.
        std::vector<Comment> earlier;
        if (const auto since = search_since(edit)) {
            auto listed = f_.client_->list_comments(f_.repo_, *number, *since);
            if (listed)
                earlier = std::move(*listed);
            else if (!issue_gone(listed.error()))
                return std::unexpected(from_error(listed.error()));
        }

        bool recreated = false;
        for (const db::sqlite::UnsyncedNote& note : *notes) {
            const std::string marker = note_marker(card->card_id, note.id);
            const bool posted = std::ranges::any_of(earlier, [&](const Comment& comment) {
                return ends_with_marker(comment.body, marker);
            });
            while (!posted) {
                if (cancelled())
                    return std::unexpected(Interrupted{});
                if (auto paced = pace(true); !paced)
                    return std::unexpected(std::move(paced.error()));
                if (auto marked = mark(edit); !marked)
                    return std::unexpected(std::move(marked.error()));
                auto comment = f_.client_->create_comment(f_.repo_, *number,
                                                          render_note_comment(card->card_id, note));
                if (comment)
                    break;
                if (!issue_gone(comment.error()) || recreated)
                    return std::unexpected(from_error(comment.error()));
                // The card's issue is gone: a new one, and the notes again.
                recreated = true;
                if (auto made = new_issue(number); !made)
                    return std::unexpected(std::move(made.error()));
            }
            if (auto synced = from_store(f_.store_->set_note_synced(note.id, format_time(now())));
                !synced) {
                return std::unexpected(std::move(synced.error()));
            }
        }
        return Delivered{};
    }

    Step<Delivered> save_product(const PendingEditRow& edit) {
        auto product = from_store(f_.store_->read_product_by_id(edit.entity_id));
        if (!product)
            return std::unexpected(std::move(product.error()));
        if (!*product)
            return std::unexpected(
                Failed{fmt::format("product {:?} does not exist", edit.entity_id)});
        return publish(edit, (*product)->github_issue_number, render_product(**product));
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
        return publish(edit, (*unit)->github_issue_number, render_unit(**unit, card_issue));
    }

    PendingEditFlusher& f_;
    const FlushControl& control_;
    std::optional<std::string> marked_at_;  // the first attempt time this delivery committed
    std::int64_t pass_total_ = 0;           // edits due when the pass began
    std::int64_t pass_delivered_ = 0;
};

PendingEditFlusher::PendingEditFlusher(const db::sqlite::SqliteStore& store, GitHubClient& client,
                                       Repository repo, FlusherOptions options, FlusherClock clock)
    : store_(&store),
      client_(&client),
      repo_(std::move(repo)),
      options_(options),
      clock_(std::move(clock)),
      pacer_(std::make_unique<Pacer>()),
      jitters_(std::make_unique<Jitters>()),
      in_doubt_(std::make_unique<InDoubt>()) {}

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
