// IssueMirror: delivers one queued edit by making GitHub match the store:
// the entity's issue (created, updated or replaced), a card's notes as
// comments, a unit's issue as a sub-issue of its product's. "Exactly one
// issue per entity" and "every note once" rest on the mirror ledger (see
// docs/edit-delivery.md): every creating path reads it first, commits the
// first-sent time before the request, adopts what a lost answer created
// (the issue or comment whose last line is its marker) before creating
// anything, and records the number the moment it is known.
//
// Sources: issue_mirror.cpp holds the protocol (the ledger, paced requests,
// what an error means for the run), mirror_edits.cpp what each kind of edit
// publishes with it.
//
// Threads: used on the flusher's thread, one delivery at a time. It borrows
// the store, the client, the repository, the options and the run (all must
// outlive it) and keeps nothing between deliveries: what it learns goes to
// the store before the next request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/db/sqlite/edit_kinds.hpp"
#include "service/db/sqlite/store.hpp"
#include "service/sync/github/client.hpp"
#include "service/sync/github/delivery_step.hpp"
#include "service/sync/github/flusher.hpp"

namespace harbrook::sync::github {

// The request log's entry of a booked slot, whose answer's time is recorded
// once the answer is in; none with pacing off.
using Booking = std::optional<std::int64_t>;

// What a delivery asks of the run that drives it: its clock, its cancel
// flag, and a paced slot for each mutating request. The flusher's run.
class MirrorRun {
  public:
    [[nodiscard]] virtual TimePoint now() const = 0;
    [[nodiscard]] virtual bool cancelled() const = 0;
    // Waits for a slot for one mutating request (`creating`: it creates an
    // issue or a comment) under the pacing limits and books it; the booking
    // is committed before the request goes out. Ends with a lease_lost stop
    // when another run took the file over, Interrupted when cancelled.
    [[nodiscard]] virtual Step<Booking> book_request(bool creating) = 0;
    // Records that the booked request's answer came now.
    [[nodiscard]] virtual Step<void> record_answer(const Booking& booking) = 0;

  protected:
    ~MirrorRun() = default;
};

class IssueMirror {
  public:
    IssueMirror(const db::sqlite::SqliteStore& store, GitHubClient& client, const Repository& repo,
                const FlusherOptions& options, MirrorRun& run);

    // Delivers `edit`; its outcome is for the run to commit. An edit whose
    // kinds are unknown, or do not go together, or whose entity does not
    // exist, is Failed with a reason.
    [[nodiscard]] Outcome deliver(const db::sqlite::PendingEditRow& edit);

  private:
    Step<Delivered> save_card(const std::string& card_id);
    Step<Delivered> save_notes(const std::string& card_id);
    Step<Delivered> save_product(const std::string& product_id);
    Step<Delivered> save_unit(const std::string& serial_id);
    Step<db::sqlite::CardRow> find_card(const std::string& card_id) const;
    Step<IssueContent> card_content(const db::sqlite::CardRow& card) const;

    // The entity's issue with `content`: updated when the ledger knows it
    // and it still exists; otherwise found by its marker while a creating
    // request is in doubt, or created. Gives the issue's number.
    Step<std::int64_t> ensure_issue(db::sqlite::EntityKind entity, const std::string& entity_id,
                                    std::optional<std::int64_t> column,
                                    const IssueContent& content);
    // The entity's ledger row; its issue, when the ledger has none, from the
    // entity's own row (`column`, a file from before the ledger).
    Step<db::sqlite::MirrorEntry> mirror_of(db::sqlite::EntityKind entity,
                                            const std::string& entity_id,
                                            std::optional<std::int64_t> column) const;
    // Posts the card's unsynced `notes` as comments on its issue, oldest
    // first, each exactly once (note_comments), creating the card's issue
    // first when it has none and again when it is found gone.
    Step<Delivered> post_notes(const db::sqlite::CardRow& card,
                               const std::vector<db::sqlite::UnsyncedNote>& notes);
    // Hangs the unit's issue under its product's issue once both exist.
    Step<void> link_unit(const std::string& serial_id, const std::string& product_id);

    // Sends one mutating request (`send`, a call of the client) in a paced
    // slot, after committing `mark` (what must be on file before it goes).
    template <class Mark, class Send>
    auto paced(bool creating, Mark&& mark, Send&& send) -> Step<std::invoke_result_t<Send&>>;
    template <class Send>
    auto paced(bool creating, Send&& send) -> Step<std::invoke_result_t<Send&>>;

    Step<void> confirm_repository();
    Outcome on_repository_error(const GitHubError& error);
    Outcome from_error(const GitHubError& error) const;
    Outcome pause_for(const GitHubError& error) const;
    template <class T>
    Step<T> from_client(Result<T> result) const;

    const db::sqlite::SqliteStore& store_;
    GitHubClient& client_;
    const Repository& repo_;
    const FlusherOptions& options_;
    MirrorRun& run_;
};

}  // namespace harbrook::sync::github
