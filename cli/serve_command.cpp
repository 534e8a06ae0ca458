#include "cli/serve_command.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <thread>

#include "cli/browser.hpp"
#include "cli/database.hpp"
#include "cli/interrupt.hpp"
#include "cli/token_file.hpp"
#include "service/sync/github/client.hpp"
#include "service/web/routes.hpp"
#include "service/web/server.hpp"

namespace harbrook::cli {
namespace {

constexpr std::string_view kLoopback = "127.0.0.1";

CliError usage(std::string message) {
    return CliError{CliErrorKind::usage, std::move(message)};
}

// The Host values a browser sends for the address: IPv6 in brackets; the
// loopback address also by the name every system gives it.
std::vector<std::string> hosts_for(const std::string& address, std::uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    std::vector<std::string> hosts = {v6 ? fmt::format("[{}]:{}", address, port)
                                         : fmt::format("{}:{}", address, port)};
    if (address == kLoopback)
        hosts.push_back(fmt::format("localhost:{}", port));
    return hosts;
}

}  // namespace

void add_serve(CLI::App& app, std::function<CommandResult(const Context&)>& action) {
    auto command = std::make_shared<ServeCommand>();
    auto* serve = app.add_subcommand(
        "serve",
        "Serve the team's web app (the orders board) on 127.0.0.1 until Ctrl-C; print its "
        "address and open it in the browser");
    serve->add_option("--port", command->port, "The port (default 0: a free one)")
        ->check(CLI::Range(0, 65535));
    serve->add_option("--listen", command->listen,
                      "The IP address to serve on (default 127.0.0.1); any other needs "
                      "--token-file");
    serve->add_flag("--no-browser", command->no_browser, "Only print the address");
    serve->add_option("--token-file", command->token_file,
                      "A file holding the shared secret that opens the app (one line of visible "
                      "ASCII; required with --listen)");
    serve->add_option("--author", command->author, "The name notes written from the app carry");
    serve->add_option("--repo", command->repository,
                      "OWNER/NAME of the GitHub repository holding the cards' issues, for links");
    serve->footer(
        "The address printed on standard output carries a secret token: whoever has it may use "
        "the app. The first visit trades it for a cookie.\n\n"
        "Examples:\n"
        "  harbrook serve\n"
        "  harbrook --db shop.db serve --port 8080 --no-browser --repo acme/orders\n\n"
        "Exit status: 0 stopped by Ctrl-C or SIGTERM (the requests in flight answered), 1 failed, "
        "2 usage.");
    serve->callback([&action, command] {
        action = [command](const Context& context) { return run_serve(context, *command); };
    });
}

CommandResult run_serve(const Context& context, const ServeCommand& command) {
    std::optional<std::string> shared_token;
    if (command.listen != kLoopback) {
        if (command.listen == "0.0.0.0" || command.listen == "::")
            return std::unexpected(
                usage("--listen needs the one address clients will use, not every address (the "
                      "server answers only to the address it serves on)"));
        if (!command.token_file)
            return std::unexpected(usage(fmt::format(
                "serving on {} lets other machines reach the app: give a shared secret with "
                "--token-file, or serve on 127.0.0.1",
                command.listen)));
        auto token = read_token_file(*command.token_file);
        if (!token)
            return std::unexpected(CliError{CliErrorKind::credentials, token.error()});
        shared_token = std::move(*token);
    }
    if (command.repository && !sync::github::Repository::parse(*command.repository))
        return std::unexpected(usage(
            fmt::format("malformed repository {:?}: expected OWNER/NAME", *command.repository)));

    auto store = open_database(context);
    if (!store)
        return std::unexpected(std::move(store.error()));
    auto secrets = web::make_secrets(std::move(shared_token));
    if (!secrets)
        return std::unexpected(CliError{CliErrorKind::file, secrets.error()});

    // The site needs the port, known once the server listens; the server
    // calls the handler only once run() has started.
    std::optional<web::Site> site;
    const web::Handler handler = [&site](const web::Request& request) {
        return site->handle(request);
    };
    web::ServerOptions options;
    options.address = command.listen;
    options.port = command.port;
    auto server = web::Server::listen(options, handler);
    if (!server) {
        const auto kind = server.error().kind == web::ServerErrorKind::bad_address
                              ? CliErrorKind::usage
                              : CliErrorKind::file;
        return std::unexpected(CliError{kind, server.error().message});
    }
    const std::uint16_t port = (*server)->port();
    const std::string base = hosts_for(command.listen, port).front();
    // The token goes to standard output only, the one place the person who
    // started the server reads it; never to standard error or a log.
    const std::string url = fmt::format("http://{}/?token={}", base, secrets->url_token);
    site.emplace(*store,
                 web::Guard(web::GuardConfig{hosts_for(command.listen, port),
                                             web::cookie_name_for(port), std::move(*secrets)}),
                 web::SiteOptions{command.repository, 50});

    if (command.listen != kLoopback)
        fmt::print(context.err,
                   "harbrook: warning: serving on {}, reachable from other machines; only the "
                   "shared token keeps others out\n",
                   command.listen);
    InterruptScope interrupt;
    std::thread runner([&] { (*server)->run(); });
    fmt::print(context.out, "{}\n", url);
    std::fflush(context.out);
    fmt::print(context.err, "harbrook: serving {} on http://{}/ (Ctrl-C to stop)\n",
               db::sqlite::utf8_path(context.database), base);
    std::fflush(context.err);
    if (!command.no_browser)
        open_in_browser(url, context.environment != nullptr && context.environment->has_display);
    // A signal handler can only set a flag: the main thread looks at it.
    while (!interrupt.interrupted())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*server)->stop();
    runner.join();
    fmt::print(context.err, "harbrook: stopped serving\n");
    return ExitStatus::done;
}

}  // namespace harbrook::cli
