// The entry of `harbrook`, the operator's program: the one place that reads
// the environment, which it hands on as plain values.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "cli/app.hpp"

#ifdef _WIN32
#include <io.h>
#define HARBROOK_ISATTY _isatty
#define HARBROOK_FILENO _fileno
#else
#include <unistd.h>
#define HARBROOK_ISATTY isatty
#define HARBROOK_FILENO fileno
#endif

namespace {

std::optional<std::string> variable(const char* name) {
    if (const char* value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    harbrook::cli::ProgramEnvironment environment;
#ifdef _WIN32
    environment.data_path.windows = true;
#endif
    environment.data_path.local_app_data = variable("LOCALAPPDATA");
    environment.data_path.xdg_data_home = variable("XDG_DATA_HOME");
    environment.data_path.home = variable("HOME");
    environment.github_token = variable("GITHUB_TOKEN");
    environment.test_clock = variable("HARBROOK_TEST_CLOCK");
    environment.shopify_token = variable("SHOPIFY_ACCESS_TOKEN");
    environment.stdin_is_terminal = HARBROOK_ISATTY(HARBROOK_FILENO(stdin)) != 0;
    environment.stdout_is_terminal = HARBROOK_ISATTY(HARBROOK_FILENO(stdout)) != 0;
    environment.has_display = variable("DISPLAY") || variable("WAYLAND_DISPLAY");
    environment.stderr_is_terminal = HARBROOK_ISATTY(HARBROOK_FILENO(stderr)) != 0;
    return harbrook::cli::run(argc, argv, environment, stdout, stderr);
}
