/*
 * Turns action errors into text and store failures into action errors: a StoreError becomes kind
 * store with its own text as the message.
 */
#include "service/work/action_error.hpp"

#include <fmt/format.h>

namespace harbrook::work {

ActionError::ActionError(const db::sqlite::StoreError& error)
    : kind(ActionErrorKind::store), message(db::sqlite::to_string(error)) {}

std::string_view to_string(ActionErrorKind kind) {
    switch (kind) {
        case ActionErrorKind::not_found:
            return "not found";
        case ActionErrorKind::conflict:
            return "conflict";
        case ActionErrorKind::invalid:
            return "invalid";
        case ActionErrorKind::store:
            return "store";
    }
    // Reached only by a value outside the enumeration; the switch names every kind.
    return "store";
}

std::string diagnostic(const ActionError& error) {
    return fmt::format("ActionError{{{}: {}}}", to_string(error.kind), error.message);
}

}  // namespace harbrook::work
