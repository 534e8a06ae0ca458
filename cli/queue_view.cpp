#include "cli/queue_view.hpp"

#include "service/sync/github/backoff.hpp"
#include "service/sync/github/flusher.hpp"
#include "service/utc/timestamp.hpp"

namespace harbrook::cli {

bool is_dormant(const db::sqlite::PendingEditRow& edit) {
    return edit.retry_count >= sync::github::kDormantRetryCount;
}

QueueTimes queue_times(const std::vector<db::sqlite::PendingEditRow>& edits, SystemTime now) {
    QueueTimes times;
    for (const auto& edit : edits) {
        const auto due = sync::github::earliest_due(edit);
        if (!due)
            continue;
        if (*due <= now)
            ++times.due_now;
        else if (!times.next_due || *due < *times.next_due)
            times.next_due = *due;
    }
    return times;
}

std::vector<db::sqlite::PendingEditRow> due_edits(
    const std::vector<db::sqlite::PendingEditRow>& edits, SystemTime now) {
    std::vector<db::sqlite::PendingEditRow> due;
    for (const auto& edit : edits) {
        if (auto at = sync::github::earliest_due(edit); at && *at <= now)
            due.push_back(edit);
    }
    return due;
}

}  // namespace harbrook::cli
