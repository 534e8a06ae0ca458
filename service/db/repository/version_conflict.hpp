// VersionConflict: the refusal of a versioned upsert. Plain value; safe to
// copy between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace harbrook::db::repository {

struct VersionConflict {
    std::int64_t expected = 0;  // the version the caller based its write on
    std::int64_t actual = 0;    // the version stored when the write came in

    friend bool operator==(const VersionConflict&, const VersionConflict&) = default;
};

// The versioning rule of an upsert onto a stored record: the version the
// record gets when the caller's `expected` version matches the `stored` one
// (stored + 1), else the conflict. A record at the largest version cannot
// move on and is refused rather than wrapping to a negative version.
[[nodiscard]] std::expected<std::int64_t, VersionConflict> next_version(std::int64_t stored,
                                                                        std::int64_t expected);

// The form a failing check prints: `VersionConflict { expected: 1, actual: 2 }`.
[[nodiscard]] std::string diagnostic(const VersionConflict& conflict);

}  // namespace harbrook::db::repository
