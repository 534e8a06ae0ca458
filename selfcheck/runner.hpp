// Runs a static catalogue of checks on a pool of threads and reports each
// outcome as it finishes, then every failure with its message and location,
// then the totals. One runner call owns its threads; it may be called from
// any thread, and nothing is shared between calls except through run_main
// (see there).
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "selfcheck/check.hpp"

namespace harbrook::selfcheck {

// The per-check time limit when --timeout is not given, in seconds.
inline constexpr unsigned kDefaultTimeoutSeconds = 60;

// Exit status: 0 when every selected check passed, 1 when one failed, timed
// out or did not finish, or when no check matches the filters, 2 when the
// command line could not be read (the usage goes to `err`). `version` is what
// --version prints after the program's name.
//
// A check that passes its time limit cannot be stopped or joined, so the run
// cannot return: the report and the totals are written and flushed, and the
// process ends with status 1.
[[nodiscard]] int run(std::span<const Check> catalogue, std::span<const std::string_view> args,
                      std::ostream& out, std::ostream& err, std::string_view version = {});

// The process entry's form: reads argv and reports to the standard streams.
// For the length of the run it also catches a check that ends the process
// through exit or quick_exit (whatever the status): every unfinished check is
// reported failed, then the totals, and the process ends with status 1. Only
// one run_main call per process has this guard at a time. _Exit, _exit and
// abort end the process without running any handler, so they cannot be
// caught.
[[nodiscard]] int run_main(std::span<const Check> catalogue, int argc, char** argv,
                           std::string_view version = {});

// The message of a body that returned a non-zero status code.
[[nodiscard]] std::string status_failure_message(int code);

}  // namespace harbrook::selfcheck
