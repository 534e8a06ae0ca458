// When queued edits fall due, as `status`, `queue list` and `flush
// --dry-run` show it. Pure functions over edit rows and a time; safe on any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/db/sqlite/edit_queue.hpp"

namespace harbrook::cli {

using SystemTime = std::chrono::system_clock::time_point;

struct QueueTimes {
    std::int64_t due_now = 0;            // active edits due at `now`
    std::optional<SystemTime> next_due;  // the earliest due time among the others
};

// Whether the edit went dormant (kDormantRetryCount tries): `status` counts
// it apart, `queue list` shows it only with --dormant.
[[nodiscard]] bool is_dormant(const db::sqlite::PendingEditRow& edit);

// Dormant edits and edits with an unreadable last attempt are left out.
[[nodiscard]] QueueTimes queue_times(const std::vector<db::sqlite::PendingEditRow>& edits,
                                     SystemTime now);

// The edits due at `now`, in queue order.
[[nodiscard]] std::vector<db::sqlite::PendingEditRow> due_edits(
    const std::vector<db::sqlite::PendingEditRow>& edits, SystemTime now);

}  // namespace harbrook::cli
