/*
 * Maps an error kind to its code, its diagnostic text and its exit status.
 */
#include "cli/cli_error.hpp"

#include <fmt/format.h>

namespace harbrook::cli {

std::string_view to_string(CliErrorKind kind) {
    // Without a default case, a compiler can warn when a new kind is not handled; the return after
    // the switch covers values outside the enum.
    switch (kind) {
        case CliErrorKind::usage:
            return "usage";
        case CliErrorKind::no_database:
            return "no_database";
        case CliErrorKind::bad_database:
            return "bad_database";
        case CliErrorKind::database:
            return "database";
        case CliErrorKind::credentials:
            return "credentials";
        case CliErrorKind::remote:
            return "remote";
        case CliErrorKind::file:
            return "file";
        case CliErrorKind::refused:
            return "refused";
    }
    return "unknown";
}

std::string diagnostic(const CliError& error) {
    // {:?} quotes and escapes the message, so a line break in it shows as \n.
    return fmt::format("CliError {{ kind: {}, message: {:?} }}", to_string(error.kind),
                       error.message);
}

ExitStatus exit_status(CliErrorKind kind) {
    return kind == CliErrorKind::usage ? ExitStatus::usage : ExitStatus::failed;
}

}  // namespace harbrook::cli
