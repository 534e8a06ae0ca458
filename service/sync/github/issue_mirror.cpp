// The mirror ledger's protocol: an entity's issue updated, adopted or
// created; a unit's sub-issue link; requests in paced slots; and what a
// GitHub error means for the run. The kinds of edit are in mirror_edits.cpp.
#include "service/sync/github/issue_mirror.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "service/sync/github/render.hpp"

namespace harbrook::sync::github {

using db::sqlite::EntityKind;

namespace {

bool issue_gone(const GitHubError& error) {
    return error.kind == GitHubErrorKind::not_found || error.kind == GitHubErrorKind::gone ||
           error.kind == GitHubErrorKind::moved;
}

// Where the search for what a lost answer created starts: the ledger's
// first-sent time less a margin. Absent when nothing is in doubt.
std::optional<std::string> search_since(const std::optional<std::string>& sent_at) {
    // The time is committed just before the request, so the margin only
    // absorbs clock skew against GitHub.
    constexpr std::chrono::minutes kAdoptionMargin{10};
    const auto sent = parse_time(sent_at);
    if (!sent)
        return std::nullopt;
    return format_time(*sent - kAdoptionMargin);
}

}  // namespace

IssueMirror::IssueMirror(const db::sqlite::SqliteStore& store, GitHubClient& client,
                         const Repository& repo, const FlusherOptions& options, MirrorRun& run)
    : store_(store), client_(client), repo_(repo), options_(options), run_(run) {}

// The gap before the next mutating request counts from the answer, so its
// time is recorded as soon as it is in, whatever the answer says.
template <class Mark, class Send>
auto IssueMirror::paced(bool creating, Mark&& mark, Send&& send)
    -> Step<std::invoke_result_t<Send&>> {
    auto booking = run_.book_request(creating);
    if (!booking)
        return std::unexpected(std::move(booking.error()));
    if (auto marked = mark(); !marked)
        return std::unexpected(std::move(marked.error()));
    auto answer = send();
    if (auto noted = run_.record_answer(*booking); !noted)
        return std::unexpected(std::move(noted.error()));
    return answer;
}

template <class Send>
auto IssueMirror::paced(bool creating, Send&& send) -> Step<std::invoke_result_t<Send&>> {
    return paced(
        creating, [] { return Step<void>{}; }, send);
}

Outcome IssueMirror::from_error(const GitHubError& error) const {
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
                            repo_.owner, repo_.name, to_string(error))}};
        case GitHubErrorKind::aborted:
            return Interrupted{};  // an abort is not the edit's fault: nothing charged
        default:
            return Failed{to_string(error)};
    }
}

// Nothing is charged for a rate limit: the run pauses, or stops when the
// pause asked for is too long.
Outcome IssueMirror::pause_for(const GitHubError& error) const {
    auto until = rate_limit_pause(error, run_.now(), options_);
    if (!until)
        return Stopped{std::move(until.error())};
    return Paused{*until};
}

template <class T>
Step<T> IssueMirror::from_client(Result<T> result) const {
    if (!result)
        return std::unexpected(from_error(result.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// A 404 may mean the repository itself is gone: then the flush stops.
Step<void> IssueMirror::confirm_repository() {
    auto checked = client_.check_repository(repo_);
    if (checked)
        return {};
    if (checked.error().kind == GitHubErrorKind::not_found) {
        return std::unexpected(
            Stopped{FlushStop{FlushStopKind::repository_missing,
                              fmt::format("repository {}/{} not found", repo_.owner, repo_.name)}});
    }
    return std::unexpected(from_error(checked.error()));
}

// The outcome of a failed call on the repository's issue list: a 404 there
// stops the flush when the repository itself is missing.
Outcome IssueMirror::on_repository_error(const GitHubError& error) {
    if (error.kind == GitHubErrorKind::not_found) {
        if (auto repo = confirm_repository(); !repo)
            return std::move(repo.error());
    }
    return from_error(error);
}

Step<db::sqlite::MirrorEntry> IssueMirror::mirror_of(EntityKind entity,
                                                     const std::string& entity_id,
                                                     std::optional<std::int64_t> column) const {
    auto entry = from_store(store_.call(&db::sqlite::Records::read_mirror,
                                        std::string(db::sqlite::stored_text(entity)), entity_id));
    if (!entry)
        return std::unexpected(std::move(entry.error()));
    db::sqlite::MirrorEntry mirror = entry->value_or(db::sqlite::MirrorEntry{});
    if (!mirror.issue_number)
        mirror.issue_number = column;
    return mirror;
}

// The ledger records a found or created issue before anything else is sent.
Step<std::int64_t> IssueMirror::ensure_issue(EntityKind entity, const std::string& entity_id,
                                             std::optional<std::int64_t> column,
                                             const IssueContent& content) {
    const std::string entity_type(db::sqlite::stored_text(entity));
    const auto record_issue = [&](std::int64_t number, std::optional<std::int64_t> issue_id) {
        return from_store(store_.call(&db::sqlite::Records::record_issue, entity_type, entity_id,
                                      number, issue_id));
    };
    auto mirror = mirror_of(entity, entity_id, column);
    if (!mirror)
        return std::unexpected(std::move(mirror.error()));
    const std::optional<std::int64_t> stored = mirror->issue_number;
    if (stored) {
        auto updated = paced(false, [&] { return client_.update_issue(repo_, *stored, content); });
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
    const std::string label(label_for(entity));
    const std::string marker = entity_marker(entity, entity_id);
    if (const auto since = search_since(mirror->create_sent_at)) {
        auto listed = client_.list_issues(repo_, label, *since);
        if (!listed)
            return std::unexpected(on_repository_error(listed.error()));
        for (const Issue& issue : *listed) {
            if (issue.number == stored.value_or(0) || !ends_with_marker(issue.body, marker))
                continue;
            if (auto recorded = record_issue(issue.number, issue.id); !recorded)
                return std::unexpected(std::move(recorded.error()));
            auto updated =
                paced(false, [&] { return client_.update_issue(repo_, issue.number, content); });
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
            return from_store(store_.call(&db::sqlite::Records::mark_create_sent, entity_type,
                                          entity_id, format_time(run_.now())));
        },
        [&] { return client_.create_issue(repo_, content); });
    if (!created)
        return std::unexpected(std::move(created.error()));
    if (!*created)
        return std::unexpected(on_repository_error(created->error()));
    if (auto recorded = record_issue((*created)->number, (*created)->id); !recorded)
        return std::unexpected(std::move(recorded.error()));
    return (*created)->number;
}

// A note in doubt is looked for (its marker) before it is sent again; a
// note GitHub refuses is set aside with the reason, and the others still go.
Step<Delivered> IssueMirror::post_notes(const db::sqlite::CardRow& card,
                                        const std::vector<db::sqlite::UnsyncedNote>& notes) {
    auto mirror = mirror_of(EntityKind::card, card.card_id, card.github_issue_number);
    if (!mirror)
        return std::unexpected(std::move(mirror.error()));
    std::optional<std::int64_t> number = mirror->issue_number;
    const auto new_issue = [&](std::optional<std::int64_t> stale) -> Step<void> {
        auto content = card_content(card);
        if (!content)
            return std::unexpected(std::move(content.error()));
        auto made = ensure_issue(EntityKind::card, card.card_id, stale, *content);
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
    for (const db::sqlite::UnsyncedNote& note : notes) {
        auto record = from_store(store_.call(&db::sqlite::Records::read_note_comment, note.id));
        if (!record)
            return std::unexpected(std::move(record.error()));
        const db::sqlite::NoteComment known = record->value_or(db::sqlite::NoteComment{});
        if (known.refusal)
            continue;
        const std::string marker = note_marker(card.card_id, note.id);
        std::optional<std::int64_t> posted = known.comment_id;
        if (const auto since = search_since(known.sent_at); since && !posted) {
            auto listed = client_.list_comments(repo_, *number, *since);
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
            if (run_.cancelled())
                return std::unexpected(Interrupted{});
            auto sent = paced(
                true,
                [&] {
                    return from_store(store_.call(&db::sqlite::Records::mark_note_sent, note.id,
                                                  format_time(run_.now())));
                },
                [&] {
                    return client_.create_comment(repo_, *number,
                                                  render_note_comment(card.card_id, note));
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
                if (auto kept = from_store(
                        store_.call(&db::sqlite::Records::refuse_note, note.id, *refusal));
                    !kept)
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
        if (auto recorded = from_store(store_.call(&db::sqlite::Records::record_note_comment,
                                                   note.id, *posted, format_time(run_.now())));
            !recorded) {
            return std::unexpected(std::move(recorded.error()));
        }
    }
    if (refusal)
        return std::unexpected(Refused{std::move(*refusal)});
    return Delivered{};
}

// By the unit issue's id, once both issues exist; the ledger records the
// parent, so it is done once, and again with replace_parent when the unit's
// product changed or either issue was replaced. A refusal (past GitHub's
// 100 sub-issues per parent, say) is recorded on the unit's ledger row and
// never fails the unit.
Step<void> IssueMirror::link_unit(const std::string& serial_id, const std::string& product_id) {
    const std::string unit_type(db::sqlite::stored_text(EntityKind::unit));
    auto unit = from_store(store_.call(&db::sqlite::Records::read_mirror, unit_type, serial_id));
    if (!unit)
        return std::unexpected(std::move(unit.error()));
    if (!*unit || !(*unit)->issue_number || !(*unit)->issue_id)
        return {};
    auto product = from_store(store_.read_product_by_id(product_id));
    if (!product)
        return std::unexpected(std::move(product.error()));
    if (!*product)
        return {};
    auto parent = mirror_of(EntityKind::product, product_id, (*product)->github_issue_number);
    if (!parent)
        return std::unexpected(std::move(parent.error()));
    if (!parent->issue_number || (*unit)->parent_number == parent->issue_number)
        return {};
    const std::int64_t number = *parent->issue_number;
    auto sent = paced(
        false, [&] { return client_.add_sub_issue(repo_, number, *(*unit)->issue_id, true); });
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
    if (auto recorded =
            from_store(store_.call(&db::sqlite::Records::record_parent, unit_type, serial_id,
                                   problem ? std::nullopt : std::optional(number), problem));
        !recorded) {
        return recorded;
    }
    // The product's issue counts its units left out: render it again.
    if ((*unit)->parent_problem.has_value() != problem.has_value())
        return from_store(
            db::sqlite::enqueue_edit(store_, db::sqlite::EditKind::save_product, product_id, "{}"));
    return {};
}

}  // namespace harbrook::sync::github
