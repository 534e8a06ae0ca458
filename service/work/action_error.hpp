// ActionError: why one of the team's actions (team_actions.hpp) was refused
// or failed. A fixed set of kinds, each mapping to one HTTP status and one
// command-line exit status, and a message for the person who asked, built
// from the identifiers exactly as given. Plain value; safe to copy between
// threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/db/sqlite/error.hpp"
#include "service/db/sqlite/recipients.hpp"

namespace harbrook::work {

enum class ActionErrorKind {
    not_found,  // an unknown card, unit or recipient (HTTP 404)
    conflict,   // the stored record moved on: a version differs, a unit is
                // held, a serial is taken (HTTP 409)
    invalid,    // the input itself is refused: empty, too long, not UTF-8,
                // an unknown state, an ambiguous serial (HTTP 422)
    store,      // the store failed; nothing was written (HTTP 500)
};

struct ActionError {
    ActionErrorKind kind = ActionErrorKind::store;
    std::string message;  // one line, shown to the user as it is
    // conflict on a recipient edit: the recipient as stored now.
    std::optional<db::sqlite::RecipientRow> current_recipient;
    // conflict on a card edit: the card's version as stored now.
    std::optional<std::int64_t> current_card_version;

    ActionError() = default;
    ActionError(ActionErrorKind kind, std::string message)
        : kind(kind), message(std::move(message)) {}
    // A store failure; implicit so that a write_batch returning this error
    // type can hand back the batch's own failures.
    ActionError(const db::sqlite::StoreError& error);  // NOLINT(google-explicit-constructor)

    friend bool operator==(const ActionError&, const ActionError&) = default;
};

// "not found", "conflict", "invalid", "store".
[[nodiscard]] std::string_view to_string(ActionErrorKind kind);
// The form a failing check prints: kind and message.
[[nodiscard]] std::string diagnostic(const ActionError& error);

}  // namespace harbrook::work
