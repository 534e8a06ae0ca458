// RecipientMirror: delivers one recipient's queued edit to its item in the
// team's GitHub Project: the team's columns written field by field (only
// those the item does not hold already), the name as a draft's title, and a
// new recipient made a draft item exactly once. "Exactly once" rests on the
// mirror ledger, as for issues (docs/edit-delivery.md): create_sent_at is
// committed before addProjectV2DraftIssue goes, and while it is set the
// project's drafts are searched for the recipient's marker (the last line
// of the draft's body) before anything is created.
//
// Ownership, by time: before writing, the item's updatedAt is compared with
// when the edit was queued (and with the item's time the store last knew
// and the edit's last attempt, both Harbrook's own doing); a newer project
// change wins, and the edit is refused with a note that says so.
//
// Threads: used on the flusher's thread, one delivery at a time. Borrows the
// store, the project client and the run; keeps the project's fields for the
// run (read at its first recipient edit), nothing else between deliveries.
#pragma once

#include <optional>
#include <string>

#include "service/db/sqlite/store.hpp"
#include "service/sync/github/delivery_step.hpp"
#include "service/sync/github/flusher.hpp"
#include "service/sync/github/issue_mirror.hpp"
#include "service/sync/project/decode.hpp"

namespace harbrook::sync::github {

class RecipientMirror {
  public:
    RecipientMirror(const db::sqlite::SqliteStore& store, const ProjectWriteBack& target,
                    MirrorRun& run);

    // Delivers a SaveRecipient `edit`; its outcome is for the run to commit.
    [[nodiscard]] Outcome deliver(const db::sqlite::PendingEditRow& edit);

  private:
    Step<const project::Project*> read_project();
    // The recipient's item: the one recorded, else one its marker names,
    // else a new draft. `created` tells whether this delivery made or found it.
    Step<std::string> ensure_item(const db::sqlite::RecipientWriteRow& row, bool& created);
    Step<std::optional<project::DraftEntry>> find_draft(const std::string& project_id,
                                                        const std::string& marker);
    template <class Send>
    auto paced(bool creating, Send&& send) -> Step<std::invoke_result_t<Send&>>;
    Outcome from_error(const project::ProjectError& error) const;

    const db::sqlite::SqliteStore& store_;
    const ProjectWriteBack& target_;
    MirrorRun& run_;
    // The project with its fields, read once per run: a field renamed while
    // a run goes on shows at the next run.
    std::optional<project::Project> project_;
};

}  // namespace harbrook::sync::github
