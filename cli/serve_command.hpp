// `harbrook serve`: the team's web app over the database file, served on
// 127.0.0.1 (or a named address with a shared token) until Ctrl-C or
// SIGTERM. Prints the address with its token on standard output and opens
// it in the default browser. Main thread; the server runs its own threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cli/context.hpp"

namespace CLI {
class App;
}

namespace harbrook::cli {

struct ServeCommand {
    std::string listen = "127.0.0.1";  // an IP address, never a name
    std::uint16_t port = 0;            // 0: a free port
    bool no_browser = false;
    // The shared secret, required with an address other than 127.0.0.1.
    std::optional<std::filesystem::path> token_file;
    std::optional<std::string> author;      // for the notes written from the page (later)
    std::optional<std::string> repository;  // "OWNER/NAME", for links to the cards' issues
};

// Adds `serve` to the program's commands; once the command line names it,
// `action` runs it.
void add_serve(CLI::App& app, std::function<CommandResult(const Context&)>& action);

CommandResult run_serve(const Context& context, const ServeCommand& command);

}  // namespace harbrook::cli
