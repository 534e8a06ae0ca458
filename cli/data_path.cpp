/*
 * Picks the default database file from the environment values passed in, without touching the
 * disk, so the path returned may lie in a folder that does not exist yet.
 */
#include "cli/data_path.hpp"

namespace harbrook::cli {
namespace {

// An empty variable counts as unset: HOME="" ends in the error text instead of a path relative to
// the working directory.
bool usable(const std::optional<std::string>& value) {
    return value && !value->empty();
}

}  // namespace

std::expected<std::filesystem::path, std::string> default_database_path(
    const DataPathEnvironment& environment) {
    if (environment.windows) {
        if (!usable(environment.local_app_data)) {
            return std::unexpected(
                "LOCALAPPDATA is not set: give the database file with --db PATH");
        }
        return std::filesystem::path(*environment.local_app_data) / "Harbrook" / "harbrook.db";
    }
    if (usable(environment.xdg_data_home) &&
        std::filesystem::path(*environment.xdg_data_home).is_absolute()) {
        return std::filesystem::path(*environment.xdg_data_home) / "harbrook" / "harbrook.db";
    }
    if (!usable(environment.home)) {
        return std::unexpected(
            "neither XDG_DATA_HOME nor HOME is set: give the database file with --db PATH");
    }
    return std::filesystem::path(*environment.home) / ".local" / "share" / "harbrook" /
           "harbrook.db";
}

}  // namespace harbrook::cli
