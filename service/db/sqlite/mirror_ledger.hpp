// The records of edit delivery that live in the product's own schema
// (product_migrations.hpp): the mirror ledger per entity and per note, the
// log of recent requests and the refusals (the flush lease: lease.hpp).
// Plain values; reads hand back copies owned by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace harbrook::db::sqlite {

// An entity's row of the mirror ledger. create_sent_at is set while a
// creating request's outcome is unknown: the time of the first such request,
// never moved until the outcome is settled.
struct MirrorEntry {
    std::optional<std::int64_t> issue_number;
    std::optional<std::int64_t> issue_id;  // GitHub's id, which sub-issues take
    std::optional<std::string> create_sent_at;
    std::optional<std::int64_t> parent_number;  // unit: its product's issue, once linked
    std::optional<std::string> parent_problem;  // unit: why it could not be linked

    friend bool operator==(const MirrorEntry&, const MirrorEntry&) = default;
};

// A note row's comment: when it was first sent while the outcome is unknown,
// the comment's id once posted, or why GitHub refused it for good (a refused
// note is skipped, so that it never holds back the card's later notes).
struct NoteComment {
    std::optional<std::string> sent_at;
    std::optional<std::int64_t> comment_id;
    std::optional<std::string> refusal;

    friend bool operator==(const NoteComment&, const NoteComment&) = default;
};

// A mutating request sent to GitHub, times in ms since 1970. The answer's
// time is absent while the request is in flight, and stays so when its
// process died before the answer came.
struct LoggedRequest {
    std::int64_t sent_at_ms = 0;
    bool creating = false;  // created an issue or a comment
    std::optional<std::int64_t> answered_at_ms;

    friend bool operator==(const LoggedRequest&, const LoggedRequest&) = default;
};

// An entity the ledger notes a problem for: a unit not under its product's
// issue, and why.
struct MirrorProblem {
    std::string entity_type;
    std::string entity_id;
    std::string problem;

    friend bool operator==(const MirrorProblem&, const MirrorProblem&) = default;
};

// Why GitHub refused an edit for good.
struct EditRefusal {
    std::int64_t edit_id = 0;
    std::string reason;

    friend bool operator==(const EditRefusal&, const EditRefusal&) = default;
};

}  // namespace harbrook::db::sqlite
