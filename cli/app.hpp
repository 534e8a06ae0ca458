// The command line of `harbrook`: parses the arguments (CLI11), runs the
// command, prints its error as one line, and gives the exit status. Called
// once, by main, on the main thread.
#pragma once

#include <cstdio>

#include "cli/context.hpp"

namespace harbrook::cli {

// 0 done, 1 failed, 2 usage, 130 interrupted. Help and --version go to
// `out`; every error to `err`, as "harbrook: <cause>".
[[nodiscard]] int run(int argc, const char* const* argv, const ProgramEnvironment& environment,
                      std::FILE* out, std::FILE* err);

}  // namespace harbrook::cli
