/*
 * Copies a GitHub project's items into the SQLite store page by page, so that a run cut short can
 * be continued from its last stored page. sync_project takes the lease and hands over to
 * ProjectSyncPass, which reads the stored sync state, fetches the project and then loops over the
 * pages. Each page is mapped by map_recipients, and apply_page stores its recipients together with
 * the position after them. The last page also brings the removals, if the run read from the first
 * page, and the linking of cards. A dry run takes the same path without the lease and the writes.
 */
#include "service/sync/project/sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>
#include <variant>

#include "service/api/items/uuid.hpp"
#include "service/db/sqlite/edit_kinds.hpp"
#include "service/lease/keeper.hpp"
#include "service/utc/rfc3339.hpp"

namespace harbrook::sync::project {
namespace {

using db::sqlite::ProjectRecipientRow;
using db::sqlite::ProjectSyncRow;
using db::sqlite::Records;
using db::sqlite::SqliteStore;
using db::sqlite::StoreError;

// The card edit the flusher delivers by reading the card's current row; the
// payload carries nothing.
constexpr const char* kNoPayload = "{}";

SyncError store_error(const StoreError& error) {
    return SyncError{SyncErrorKind::store, db::sqlite::to_string(error), std::nullopt};
}

// An abort gets its own kind, so a caller can tell a requested stop from a failed call. The
// original error travels along in both cases.
SyncError github_error(const ProjectError& error) {
    const auto kind =
        error.kind == ProjectErrorKind::aborted ? SyncErrorKind::aborted : SyncErrorKind::github;
    return SyncError{kind, to_string(error), error};
}

// The fraction of the second is set to zero before formatting. A time that cannot be formatted
// gives an empty text, not an error.
std::string now_text() {
    return utc::format_rfc3339(utc::UtcTime{utc::utc_now().seconds, 0}).value_or("");
}

// The row is filled by position, so the order must follow the members of ProjectRecipientRow. Many
// neighbours share a type, and two of them swapped would still compile.
ProjectRecipientRow row_of(std::string recipient_id, const MappedRecipient& mapped) {
    return ProjectRecipientRow{std::move(recipient_id),
                               mapped.github_item_id,
                               mapped.name,
                               mapped.updated_at,
                               mapped.shopify_customer_id,
                               mapped.discord_username,
                               mapped.discord_user_id,
                               mapped.purpose,
                               mapped.purpose_color,
                               mapped.vision_rx_od,
                               mapped.vision_rx_os,
                               mapped.product_names,
                               mapped.product_shopify_urls};
}

// What one page did or, in a dry run, would do; the counters go up whether or not anything is
// written.
struct PageCounts {
    std::int64_t created = 0;
    std::int64_t changed = 0;
    // Also counted in `changed`: an item that comes back after its removal raises both.
    std::int64_t returned = 0;
    std::int64_t unchanged = 0;
    std::int64_t removed = 0;
    std::int64_t linked = 0;
    std::int64_t edits_queued = 0;
};

// What the last page's transaction does besides the page: the removals (when
// the pass saw every page itself) and the links.
struct Ending {
    const std::set<std::string>* seen = nullptr;  // absent: no removals this pass
    // One time for the whole ending: the removal marks and last_good_sync_at carry the same value.
    std::string at;
};

// Writes (or, with `write` false, only counts) one page's recipients, then
// the ending's work when given, then the sync state.
std::expected<PageCounts, StoreError> apply_page(Records& records,
                                                 const std::vector<MappedRecipient>& mapped,
                                                 const std::optional<Ending>& ending,
                                                 const ProjectSyncRow& state, bool write) {
    PageCounts counts;
    std::vector<std::string> ids;
    for (const auto& recipient : mapped)
        ids.push_back(recipient.github_item_id);
    // The stamps of the whole page are read in one call, before the first write; the loop below
    // compares against this snapshot.
    auto stamps = records.read_project_stamps(ids);
    if (!stamps)
        return std::unexpected(std::move(stamps.error()));
    for (const auto& recipient : mapped) {
        const auto found = stamps->find(recipient.github_item_id);
        // No stamp means the store does not know the item yet, so it gets a fresh recipient id.
        // The GitHub item id remains the key by which later passes find it.
        if (found == stamps->end()) {
            auto id = api::items::new_uuid_v4();
            if (!id)
                return std::unexpected(StoreError::misuse("the system's random source failed"));
            if (write) {
                if (auto inserted = records.insert_project_recipient(row_of(*id, recipient));
                    !inserted)
                    return std::unexpected(std::move(inserted.error()));
            }
            ++counts.created;
            continue;
        }
        const auto& stamp = found->second;
        // The times are compared for equality, not order, so a differing time in either direction
        // causes an update. A removed recipient is written even when its time is the same, because
        // it has to come back.
        if (!stamp.removed_at && stamp.project_updated_at == recipient.updated_at) {
            ++counts.unchanged;
            continue;
        }
        if (write) {
            if (auto updated =
                    records.update_project_recipient(row_of(stamp.recipient_id, recipient));
                !updated)
                return std::unexpected(std::move(updated.error()));
        }
        ++counts.changed;
        if (stamp.removed_at)
            ++counts.returned;
    }
    if (ending) {
        if (ending->seen) {
            auto present = records.list_project_stamps();
            if (!present)
                return std::unexpected(std::move(present.error()));
            for (const auto& stamp : *present) {
                // `seen` holds the ids of skipped items too, so a value that does not fit its
                // column does not get the recipient marked as removed.
                if (ending->seen->contains(stamp.github_item_id))
                    continue;
                if (write) {
                    if (auto marked =
                            records.mark_recipient_removed(stamp.recipient_id, ending->at);
                        !marked)
                        return std::unexpected(std::move(marked.error()));
                }
                ++counts.removed;
            }
        }
        // Runs after this page's recipients and the removals are in place, so the linking works on
        // the finished state of the pass. The flag passes the dry run on.
        auto links = records.link_cards_by_customer(write);
        if (!links)
            return std::unexpected(std::move(links.error()));
        for (const auto& link : *links) {
            if (write) {
                // Queued through the same `records` as the link itself, so both belong to one
                // transaction and a link is not stored without its edit.
                if (auto queued = db::sqlite::enqueue_edit(records, db::sqlite::EditKind::save_card,
                                                           link.card_id, kNoPayload);
                    !queued)
                    return std::unexpected(std::move(queued.error()));
            }
            ++counts.linked;
            ++counts.edits_queued;
        }
    }
    // The position shares the transaction with the rows it covers. Stored apart from them, a crash
    // in between could move the cursor past recipients that were not written.
    if (write) {
        if (auto written = records.write_project_sync(state); !written)
            return std::unexpected(std::move(written.error()));
    }
    return counts;
}

class ProjectSyncPass {
  public:
    ProjectSyncPass(const SqliteStore& store, ProjectClient& client, const SyncOptions& options,
                    const lease::Keeper* lease)
        : store_(store), client_(client), options_(options), lease_(lease) {}

    // Errors return at once, but pages already written stay, and the stored cursor lets the next
    // run go on behind them.
    std::expected<SyncSummary, SyncError> run() {
        const std::string key = options_.project.to_string();
        auto stored = store_.call(&Records::read_project_sync, key);
        if (!stored)
            return std::unexpected(store_error(stored.error()));
        if (auto lost = lease_lost())
            return std::unexpected(std::move(*lost));
        auto project = client_.project(options_.project);
        if (!project)
            return std::unexpected(github_error(project.error()));

        state_ = stored->value_or(ProjectSyncRow{key, {}, {}, {}, {}});
        // A pass of the same project cut short goes on after its last page;
        // it then saw only part of the items itself, so it marks none
        // removed (the next pass, from the first page, does).
        const bool resuming =
            state_.pass_started_at && state_.pass_cursor && state_.project_id == project->id;
        if (!resuming)
            start_over(project->id);
        std::optional<std::string> after = state_.pass_cursor;
        bool first_page = true;
        while (true) {
            // Checked again before each page is fetched, because a long wait in the client can
            // outlast the lease.
            if (auto lost = lease_lost())
                return std::unexpected(std::move(*lost));
            auto page = client_.items(project->id, after);
            if (!page && first_page && resuming && page.error().kind == ProjectErrorKind::graphql) {
                // GitHub no longer takes the stored cursor: read from the
                // first page instead, slower but never lossy.
                start_over(project->id);
                after.reset();
                continue;
            }
            if (!page)
                return std::unexpected(github_error(page.error()));
            first_page = false;
            // An absent cursor marks the last page: write_page then adds the ending, and the loop
            // stops.
            after = page->next_cursor;
            if (auto written = write_page(*project, page->items, after); !written)
                return std::unexpected(std::move(written.error()));
            if (!after)
                break;
        }
        summary_.requests = client_.tally().requests;
        return summary_;
    }

  private:
    // Changes memory only; the new start reaches the store with the next page written.
    // last_good_sync_at is left alone, so the last complete pass stays on record until another one
    // ends.
    void start_over(const std::string& project_id) {
        state_.project_id = project_id;
        state_.pass_started_at = now_text();
        state_.pass_cursor.reset();
        whole_pass_ = true;
        seen_.clear();
    }

    std::optional<SyncError> lease_lost() const {
        // A dry run has no keeper, so it cannot lose a lease.
        if (!lease_ || !lease_->lost())
            return std::nullopt;
        return SyncError{SyncErrorKind::lease_held,
                         fmt::format("another sync of {} took over the lease while this one "
                                     "stalled",
                                     options_.project.to_string()),
                         std::nullopt};
    }

    // One page in one transaction with the position after it; the last page
    // with the pass's ending.
    std::expected<void, SyncError> write_page(const Project& project,
                                              const std::vector<ProjectItem>& items,
                                              const std::optional<std::string>& next_cursor) {
        auto mapping = map_recipients(project, items, options_.fields);
        // Taken from the items as listed, not from mapping.recipients: an item that was skipped is
        // still in the project and must not count as removed.
        for (const auto& item : items)
            seen_.insert(item.id);
        // Works on a copy, so state_ does not move ahead when the store refuses the page.
        ProjectSyncRow next = state_;
        std::optional<Ending> ending;
        if (next_cursor) {
            next.pass_cursor = next_cursor;
        } else {
            ending = Ending{whole_pass_ ? &seen_ : nullptr, now_text()};
            // With start and cursor cleared, the next run does not resume but begins a new pass at
            // the first page.
            next.pass_started_at.reset();
            next.pass_cursor.reset();
            next.last_good_sync_at = ending->at;
        }
        const auto apply = [&](Records& records) {
            return apply_page(records, mapping.recipients, ending, next, !options_.dry_run);
        };
        // Both ways run the same function; the dry run goes through with_records and passes
        // `write` as false.
        auto counts = options_.dry_run ? store_.with_records(apply) : store_.write_batch(apply);
        if (!counts)
            return std::unexpected(store_error(counts.error()));
        state_ = std::move(next);

        // The summary grows only after the page was accepted, so a failed page adds nothing to it.
        summary_.items_read += static_cast<std::int64_t>(items.size());
        ++summary_.pages;
        summary_.recipients_created += counts->created;
        summary_.recipients_changed += counts->changed;
        summary_.recipients_returned += counts->returned;
        summary_.recipients_unchanged += counts->unchanged;
        summary_.recipients_removed += counts->removed;
        summary_.cards_linked += counts->linked;
        summary_.edits_queued += counts->edits_queued;
        for (auto& field : mapping.missing_fields) {
            // map_recipients reports the missing fields again for each page, so a name already
            // listed is left out here.
            if (std::ranges::find(summary_.missing_fields, field) == summary_.missing_fields.end())
                summary_.missing_fields.push_back(std::move(field));
        }
        std::ranges::move(mapping.skipped, std::back_inserter(summary_.skipped));
        return {};
    }

    // The store, client, options and lease are borrowed and must outlive the pass.
    const SqliteStore& store_;
    ProjectClient& client_;
    const SyncOptions& options_;
    const lease::Keeper* lease_;
    ProjectSyncRow state_;
    bool whole_pass_ = false;     // this run read (or reads) every page from the first
    std::set<std::string> seen_;  // item ids listed by this run's pages
    SyncSummary summary_;
};

}  // namespace

std::expected<SyncSummary, SyncError> sync_project(const SqliteStore& store, ProjectClient& client,
                                                   const SyncOptions& options) {
    // A dry run only looks: it takes no lease, which is a write.
    std::unique_ptr<lease::Keeper> lease;
    if (!options.dry_run) {
        const std::string key = options.project.to_string();
        auto taken = lease::Keeper::take(store, db::sqlite::LeaseSlot::project_sync(key));
        if (!taken) {
            // The error is either a lease held elsewhere, which is described to the user, or a
            // store error; the std::get below relies on there being no third case.
            if (const auto* held = std::get_if<lease::Held>(&taken.error())) {
                return std::unexpected(SyncError{
                    SyncErrorKind::lease_held,
                    lease::describe(*held, fmt::format("sync of {}", key), "it"), std::nullopt});
            }
            return std::unexpected(store_error(std::get<StoreError>(taken.error())));
        }
        lease = std::move(*taken);
    }
    // The keeper is a local of this function, so the lease is held until run has returned. In a
    // dry run the pointer is null.
    return ProjectSyncPass(store, client, options, lease.get()).run();
}

}  // namespace harbrook::sync::project
