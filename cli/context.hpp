// What every `harbrook` command receives: the database path, the token
// sources, the standard streams and whether they are terminals. Built once
// by the program's entry from the command line and the environment; used on
// the main thread only.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/cli_error.hpp"
#include "cli/data_path.hpp"

namespace harbrook::cli {

// The process's environment as the entry read it: nothing below the entry
// reads environment variables itself.
struct ProgramEnvironment {
    DataPathEnvironment data_path;
    std::optional<std::string> github_token;   // GITHUB_TOKEN
    std::optional<std::string> shopify_token;  // SHOPIFY_ACCESS_TOKEN
    bool stdin_is_terminal = false;
    bool stdout_is_terminal = false;  // tables fit its width; elsewhere nothing is cut
    bool stderr_is_terminal = false;
    // DISPLAY or WAYLAND_DISPLAY is set: `serve` may start a browser (Linux).
    bool has_display = false;
    // HARBROOK_TEST_CLOCK, for tests only: "EPOCH_MS:SCALE" makes `flush`
    // run on a clock SCALE times faster than the system's from EPOCH_MS
    // (ms since 1970) on, so back-off, pacing and the rate caps of hours
    // take seconds. Processes given the same value share one time line.
    std::optional<std::string> test_clock;
};

struct Context {
    std::filesystem::path database;
    bool database_is_default = false;                         // no --db: the user's data folder
    std::optional<std::filesystem::path> token_file;          // the GitHub token's
    std::optional<std::filesystem::path> shopify_token_file;  // the Shopify token's
    bool verbose = false;  // errors also show SQLite's codes and words
    const ProgramEnvironment* environment = nullptr;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

// A command's outcome: the status to exit with after its output, or the
// error whose one line the entry prints.
using CommandResult = std::expected<ExitStatus, CliError>;

}  // namespace harbrook::cli
