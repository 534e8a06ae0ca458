// One pass of the team's GitHub Project onto recipients: the project's
// fields are read once, then its items a page at a time; each page's
// recipients are written with the pass's position (the items cursor) in one
// transaction, so a pass cut short at any point loses nothing and the next
// pass goes on from the last page committed. Only items whose updatedAt
// differs from the one last written (or whose recipient is marked removed)
// are written, so a pass over an unchanged project writes no recipient and
// queues no edit. The last page's transaction also marks removed the
// recipients whose items the pass did not see (only after a pass that read
// every page itself), links cards to recipients by Shopify customer with
// their card edits queued, and records the pass as complete.
//
// Runs on the caller's thread; not thread-safe. The project's sync lease
// keeps two processes from writing one project at once; a dry run takes no
// lease and writes nothing. Nothing is held between a request and the write
// of its answer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "service/db/sqlite/store.hpp"
#include "service/sync/project/client.hpp"
#include "service/sync/project/mapping.hpp"

namespace harbrook::sync::project {

struct SyncOptions {
    ProjectRef project;
    FieldNames fields;
    bool dry_run = false;  // read and compare; write nothing
};

struct SyncSummary {
    std::int64_t items_read = 0;
    std::int64_t pages = 0;
    std::int64_t recipients_created = 0;
    std::int64_t recipients_changed = 0;  // items back in the project included
    std::int64_t recipients_returned = 0;
    std::int64_t recipients_unchanged = 0;
    std::int64_t recipients_removed = 0;
    std::int64_t cards_linked = 0;
    std::int64_t edits_queued = 0;
    std::int64_t requests = 0;
    std::vector<std::string> missing_fields;  // once each
    std::vector<SkippedItem> skipped;         // items not written, with why
};

// Adds a later pass's summary to `total` (passes in a row, as `harbrook run`
// makes them): counts add up, the later pass's reports are appended.
inline SyncSummary& operator+=(SyncSummary& total, const SyncSummary& later) {
    // Every field bound, in the order declared: one added to SyncSummary
    // stops this compiling until it is added up here too.
    auto& [items_read, pages, recipients_created, recipients_changed, recipients_returned,
           recipients_unchanged, recipients_removed, cards_linked, edits_queued, requests,
           missing_fields, skipped] = total;
    items_read += later.items_read;
    pages += later.pages;
    recipients_created += later.recipients_created;
    recipients_changed += later.recipients_changed;
    recipients_returned += later.recipients_returned;
    recipients_unchanged += later.recipients_unchanged;
    recipients_removed += later.recipients_removed;
    cards_linked += later.cards_linked;
    edits_queued += later.edits_queued;
    requests += later.requests;
    for (const auto& field : later.missing_fields) {
        if (std::ranges::find(missing_fields, field) == missing_fields.end())
            missing_fields.push_back(field);
    }
    skipped.insert(skipped.end(), later.skipped.begin(), later.skipped.end());
    return total;
}

enum class SyncErrorKind { github, store, lease_held, aborted };

struct SyncError {
    SyncErrorKind kind = SyncErrorKind::github;
    std::string message;  // one line, never a secret
    std::optional<ProjectError> github;
};

[[nodiscard]] std::expected<SyncSummary, SyncError> sync_project(
    const db::sqlite::SqliteStore& store, ProjectClient& client, const SyncOptions& options);

}  // namespace harbrook::sync::project
