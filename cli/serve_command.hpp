// `harbrook serve`: the team's web app over the database file, served on
// 127.0.0.1 (or a named address with a shared token) until Ctrl-C or
// SIGTERM. Prints the address with its token on standard output and opens
// it in the default browser. Also the app as `run --serve` serves it beside
// its loop (ServedApp). Main thread; the server runs its own threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cli/context.hpp"
#include "service/web/delivery.hpp"
#include "service/web/routes.hpp"
#include "service/web/server.hpp"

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
    std::optional<std::string> author;               // whom the notes written from the page are by
    std::optional<std::string> repository;           // "OWNER/NAME", for links to the cards' issues
    std::optional<std::string> github_token_file;    // "Deliver now"'s token
    std::string api_url = "https://api.github.com";  // where "Deliver now" sends
};

// The app served on its own threads until the object ends (which answers
// the requests in flight first). The store and the delivery are borrowed
// and must outlive it.
class ServedApp {
  public:
    // Checks the command's addresses, listens, prints the address with its
    // token on standard output, serves and opens the browser (unless
    // no_browser).
    [[nodiscard]] static std::expected<std::unique_ptr<ServedApp>, CliError> start(
        const Context& context, const db::sqlite::SqliteStore& store, const ServeCommand& command,
        web::Delivery& delivery);
    ~ServedApp();
    ServedApp(const ServedApp&) = delete;
    ServedApp& operator=(const ServedApp&) = delete;

  private:
    ServedApp() = default;
    std::optional<web::Site> site_;
    web::Handler handler_;  // borrowed by the server
    std::unique_ptr<web::Server> server_;
    std::thread runner_;
};

// The delivery behind "Deliver now" for `serve`: the GitHub token resolved
// now (the context's token file, GITHUB_TOKEN, the credential store) and
// the command's repository. Without either, the button answers why; a
// token file given but unusable is an error.
[[nodiscard]] std::expected<web::DeliveryOptions, CliError> serve_delivery(
    const Context& context, const ServeCommand& command);

// Adds `serve` to the program's commands; once the command line names it,
// `action` runs it.
void add_serve(CLI::App& app, std::function<CommandResult(const Context&)>& action);

CommandResult run_serve(const Context& context, const ServeCommand& command);

}  // namespace harbrook::cli
