// Where `harbrook` keeps its database when --db is not given: the user's data
// folder. A pure function of the environment values its caller read (only
// main reads the environment); safe on any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace harbrook::cli {

// The environment values the default path depends on, absent when unset.
struct DataPathEnvironment {
    bool windows = false;
    std::optional<std::string> local_app_data;  // LOCALAPPDATA (Windows)
    std::optional<std::string> xdg_data_home;   // XDG_DATA_HOME (elsewhere)
    std::optional<std::string> home;            // HOME (elsewhere)
};

// Windows: %LOCALAPPDATA%\Harbrook\harbrook.db. Elsewhere:
// $XDG_DATA_HOME/harbrook/harbrook.db when XDG_DATA_HOME is an absolute path
// (the XDG rule: a relative value is ignored), else
// $HOME/.local/share/harbrook/harbrook.db. An error text names the variable
// that is missing.
[[nodiscard]] std::expected<std::filesystem::path, std::string> default_database_path(
    const DataPathEnvironment& environment);

}  // namespace harbrook::cli
