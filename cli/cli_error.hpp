// CliError: the failure of one `harbrook` command, and the program's exit
// statuses. Plain values; safe to copy between threads. The message is the
// one line the program prints on standard error: it names the cause (a file,
// a command, a repository) and never carries a secret.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace harbrook::cli {

// The documented exit statuses of `harbrook`.
enum class ExitStatus : std::uint8_t {
    done = 0,
    failed = 1,
    usage = 2,
    interrupted = 130,
};

enum class CliErrorKind : std::uint8_t {
    usage,         // the command line is malformed
    no_database,   // the database file does not exist (only `migrate` creates one)
    bad_database,  // the file is not a Harbrook database, or its schema is not this build's
    database,      // a store operation failed
    credentials,   // no usable token, or a token file that is refused
    remote,        // GitHub refused or could not be reached
    file,          // a file other than the database could not be read or written
    refused,       // a write was refused: unknown record, conflict or invalid input
};

struct CliError {
    CliErrorKind kind = CliErrorKind::usage;
    std::string message;

    friend bool operator==(const CliError&, const CliError&) = default;
};

// The kind's code, e.g. "no_database".
[[nodiscard]] std::string_view to_string(CliErrorKind kind);
// The form a failing test prints: CliError { kind: no_database, message: "..." }.
[[nodiscard]] std::string diagnostic(const CliError& error);
// usage gives 2, every other kind 1.
[[nodiscard]] ExitStatus exit_status(CliErrorKind kind);

}  // namespace harbrook::cli
