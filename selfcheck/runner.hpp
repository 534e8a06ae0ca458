// Runs a static catalogue of checks on a pool of threads and reports each
// outcome as it finishes, then every failure with its message and location,
// then the totals. One runner call owns its threads; it may be called from
// any thread, and nothing is shared between calls.
#pragma once

#include <iosfwd>
#include <span>
#include <string_view>

#include "selfcheck/check.hpp"

namespace harbrook::selfcheck {

// Exit status: 0 when every selected check passed, 1 when one failed, 2 when
// the command line could not be read (the usage goes to `err`).
[[nodiscard]] int run(std::span<const Check> catalogue, std::span<const std::string_view> args,
                      std::ostream& out, std::ostream& err);

// The process entry's form: reads argv and reports to the standard streams.
[[nodiscard]] int run_main(std::span<const Check> catalogue, int argc, char** argv);

// The message of a body that returned a non-zero status code.
[[nodiscard]] std::string status_failure_message(int code);

}  // namespace harbrook::selfcheck
