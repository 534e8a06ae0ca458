// A recipient's edit written to its project item: the ledger's protocol for
// the draft item, the ownership check, then one mutation per changed field.
#include "service/sync/github/recipient_mirror.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "service/sync/github/render.hpp"
#include "service/sync/project/writeback.hpp"

namespace harbrook::sync::github {

using db::sqlite::EntityKind;
using project::ProjectError;
using project::ProjectErrorKind;

namespace {

// The type half of the ledger key, shared by the read and the create mark in ensure_item so that
// both address the same row.
const std::string kRecipientType(db::sqlite::stored_text(EntityKind::recipient));

}  // namespace

RecipientMirror::RecipientMirror(const db::sqlite::SqliteStore& store,
                                 const ProjectWriteBack& target, MirrorRun& run)
    : store_(store), target_(target), run_(run) {}

// The gap before the next mutating request counts from the answer, as for
// issues: the same request log paces both.
template <class Send>
auto RecipientMirror::paced(bool creating, Send&& send) -> Step<std::invoke_result_t<Send&>> {
    // The result has two layers: the outer Step fails when the run gives no slot or cannot log the
    // answer, the inner one is the client's own result. Callers have to check both. When booking
    // fails, `send` is never called.
    auto booking = run_.book_request(creating);
    if (!booking)
        return std::unexpected(std::move(booking.error()));
    auto answer = send();
    // Logged before anyone looks at the answer, so a refused request is recorded as answered too
    // and the next gap counts from it.
    if (auto noted = run_.record_answer(*booking); !noted)
        return std::unexpected(std::move(noted.error()));
    return answer;
}

// Sorts a project error by how far it reaches. Credential and permission errors stop the run, a
// GraphQL error refuses this edit alone, an aborted call is an interruption, and every other kind
// is Failed.
Outcome RecipientMirror::from_error(const ProjectError& error) const {
    switch (error.kind) {
        case ProjectErrorKind::unauthorized:
            return Stopped{FlushStop{FlushStopKind::bad_credentials, to_string(error)}};
        case ProjectErrorKind::forbidden:
            return Stopped{FlushStop{
                FlushStopKind::forbidden,
                fmt::format("the token may not write project {} (a classic token needs the "
                            "project scope): {}",
                            target_.ref.to_string(), to_string(error))}};
        case ProjectErrorKind::graphql:
            return Refused{to_string(error)};  // GitHub refused the content
        case ProjectErrorKind::aborted:
            return Interrupted{};
        default:
            return Failed{to_string(error)};
    }
}

// Fetched on first need and then kept in project_, so later calls send no request. A failed read
// is not kept, and the next call asks again. The pointer refers to the member, so it must not
// outlive this object.
Step<const project::Project*> RecipientMirror::read_project() {
    if (!project_) {
        auto read = target_.client->project(target_.ref);
        if (!read)
            return std::unexpected(from_error(read.error()));
        project_ = std::move(*read);
    }
    return &*project_;
}

// Pages through the project's items for the draft whose body ends with the
// marker; a project holds at most a few thousand items.
Step<std::optional<project::DraftEntry>> RecipientMirror::find_draft(const std::string& project_id,
                                                                     const std::string& marker) {
    // An empty cursor asks for the first page, and an empty next_cursor ends the loop, hence the
    // test at the bottom. Cancellation is checked before each page because a large project takes
    // many requests.
    std::optional<std::string> after;
    do {
        if (run_.cancelled())
            return std::unexpected(Interrupted{});
        auto page = target_.client->drafts(project_id, after);
        if (!page)
            return std::unexpected(from_error(page.error()));
        for (const auto& entry : page->items) {
            if (ends_with_marker(entry.body, marker))
                return entry;
        }
        after = std::move(page->next_cursor);
    } while (after);
    return std::nullopt;
}

// Gives the recipient's item id by the cheapest way that holds: the id on the row, then a draft
// found by its marker if an earlier create is in doubt, then a new draft. `created` is changed
// only when the row had no id.
Step<std::string> RecipientMirror::ensure_item(const db::sqlite::RecipientWriteRow& row,
                                               bool& created) {
    if (row.github_item_id)
        return *row.github_item_id;
    auto read = read_project();
    if (!read)
        return std::unexpected(std::move(read.error()));
    const std::string& project_id = (*read)->id;
    const std::string marker = entity_marker(EntityKind::recipient, row.recipient_id);
    auto entry = from_store(
        store_.call(&db::sqlite::Records::read_mirror, kRecipientType, row.recipient_id));
    if (!entry)
        return std::unexpected(std::move(entry.error()));
    // Set for an adopted draft as well as a new one. It makes deliver skip the comparison of
    // times, which would otherwise judge the item's own creation as somebody else's change.
    created = true;
    // A creating request in doubt: its draft, if GitHub made it, is adopted.
    if (*entry && (*entry)->create_sent_at) {
        auto found = find_draft(project_id, marker);
        if (!found)
            return std::unexpected(std::move(found.error()));
        if (*found) {
            if (auto recorded = from_store(store_.call(&db::sqlite::Records::record_recipient_item,
                                                       row.recipient_id, (*found)->item_id,
                                                       (*found)->updated_at));
                !recorded)
                return std::unexpected(std::move(recorded.error()));
            return (*found)->item_id;
        }
    }
    // paced() is not used here because the create mark has to be committed between booking and
    // request. Booking comes first since it may wait, and the mark should carry the time of
    // sending. Should the process die after the request, the next delivery finds the mark and
    // searches for the draft instead of making a second one.
    auto booking = run_.book_request(/*creating=*/true);
    if (!booking)
        return std::unexpected(std::move(booking.error()));
    if (auto marked = from_store(store_.call(&db::sqlite::Records::mark_create_sent, kRecipientType,
                                             row.recipient_id, format_time(run_.now())));
        !marked)
        return std::unexpected(std::move(marked.error()));
    // The marker is passed along so that find_draft can recognise this draft if the answer is
    // lost. A recipient without a name gets an empty title.
    auto made = target_.client->add_draft(project_id, row.name.value_or(""), marker);
    if (auto noted = run_.record_answer(*booking); !noted)
        return std::unexpected(std::move(noted.error()));
    // An error leaves the create mark as it is, so a retry looks for the draft first: a failed
    // answer does not prove that GitHub made nothing.
    if (!made)
        return std::unexpected(from_error(made.error()));
    if (auto recorded = from_store(store_.call(&db::sqlite::Records::record_recipient_item,
                                               row.recipient_id, made->id, made->updated_at));
        !recorded)
        return std::unexpected(std::move(recorded.error()));
    return made->id;
}

Outcome RecipientMirror::deliver(const db::sqlite::PendingEditRow& edit) {
    auto row = from_store(store_.call(&db::sqlite::Records::read_recipient_write, edit.entity_id));
    if (!row)
        return std::move(row.error());
    if (!*row)
        return Failed{fmt::format("recipient {:?} does not exist", edit.entity_id)};
    const db::sqlite::RecipientWriteRow& recipient = **row;
    // Checked before the project is read, so a removed recipient causes no request at all.
    if (recipient.removed_at) {
        return Refused{fmt::format(
            "recipient {:?} was removed from the project; nothing is written", edit.entity_id)};
    }
    auto read = read_project();
    if (!read)
        return std::move(read.error());
    bool created = false;
    auto item_id = ensure_item(recipient, created);
    if (!item_id)
        return std::move(item_id.error());
    // Read afresh even for a draft just made, since the plan compares against the item's current
    // fields and the title change needs its draft_id.
    auto state = target_.client->item(*item_id);
    if (!state)
        return from_error(state.error());
    if (!*state) {
        return Refused{
            fmt::format("project item {} of recipient {:?} is gone; the next project "
                        "sync marks the recipient removed",
                        *item_id, edit.entity_id)};
    }
    // Whoever changed last wins. Harbrook's own times are its queueing, its
    // last attempt (whose answer may have been lost after GitHub acted) and
    // the item's time it last read or wrote; an item this delivery made or
    // found is its own.
    if (!created) {
        // Takes the latest of our three times. Queued at 10:00, last attempted at 10:05 and item
        // last seen at 09:50 gives 10:05: an item changed at 10:03 is still overwritten, one
        // changed at 10:06 wins. Equal times let the edit through, and a missing time on our side
        // is skipped.
        const auto changed = parse_time((*state)->item.updated_at);
        std::optional<TimePoint> ours = parse_time(edit.created_at);
        for (const auto& time :
             {parse_time(edit.last_attempted_at), parse_time(recipient.project_updated_at)}) {
            if (time && (!ours || *time > *ours))
                ours = time;
        }
        if (changed && ours && *changed > *ours) {
            return Refused{fmt::format(
                "dropped: the project's item changed at {}, after this edit was queued at {}; "
                "the newer change wins",
                (*state)->item.updated_at, edit.created_at)};
        }
    }
    const project::TeamColumns columns{recipient.name.value_or(""), recipient.discord_username,
                                       recipient.discord_user_id, recipient.shopify_customer_id,
                                       recipient.purpose};
    // The whole plan is made before the first field is written, so an edit that cannot be planned
    // leaves the item's fields as they were.
    auto plan = project::plan_item_write(**read, **state, columns, target_.names);
    if (!plan)
        return Refused{fmt::format("recipient {:?}: {}", edit.entity_id, plan.error())};
    const std::string& project_id = (*read)->id;
    // Each change takes its own paced slot, booked as not creating, so it keeps the gap but does
    // not use up the create caps. The first failure ends the delivery, and the fields written
    // before it stay written.
    for (const project::FieldChange& change : plan->changes) {
        auto written = paced(false, [&] {
            return change.value
                       ? target_.client->set_field(project_id, *item_id, change.field_id,
                                                   *change.value)
                       : target_.client->clear_field(project_id, *item_id, change.field_id);
        });
        if (!written)
            return std::move(written.error());
        if (!*written)
            return from_error(written->error());
        // Our own write moves the item's time forward. Stamping that time at once, field by field,
        // keeps a retry after a later failure from mistaking it for a newer change made in the
        // project and dropping the rest of the edit.
        if (auto stamped = from_store(store_.call(&db::sqlite::Records::stamp_recipient,
                                                  edit.entity_id, (*written)->updated_at));
            !stamped)
            return std::move(stamped.error());
        // The colour is stored only after GitHub has accepted the purpose, so the store never
        // shows one for a write that failed.
        if (change.purpose) {
            if (auto coloured = from_store(store_.call(&db::sqlite::Records::set_purpose_color,
                                                       edit.entity_id, change.color));
                !coloured)
                return std::move(coloured.error());
        }
    }
    // The title goes by the draft's id, not the item's, and so needs its own mutation outside the
    // field loop. It is sent last, and only when the plan holds one.
    if (plan->title) {
        auto titled = paced(false, [&] {
            return target_.client->set_draft_title((*state)->draft_id, *plan->title);
        });
        if (!titled)
            return std::move(titled.error());
        if (!*titled)
            return from_error(titled->error());
    }
    return Delivered{};
}

}  // namespace harbrook::sync::github
