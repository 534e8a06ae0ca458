/*
 * Serves the web app over HTTP from a thread of its own while the main thread waits for an
 * interrupt. ServedApp::start checks the address, makes the secrets, binds the port, builds the
 * site and only then starts the thread; the destructor stops the server and joins that thread.
 * run_serve wraps this for the serve command, with the deliveries set up by serve_delivery. The
 * site gets the delivery by pointer, so the delivery must outlive the ServedApp.
 */
#include "cli/serve_command.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <thread>

#include "cli/browser.hpp"
#include "cli/command_line.hpp"
#include "cli/database.hpp"
#include "cli/interrupt.hpp"
#include "cli/token.hpp"
#include "cli/token_file.hpp"
#include "service/sync/github/client.hpp"
#include "service/web/routes.hpp"
#include "service/web/server.hpp"

namespace harbrook::cli {
namespace {

// Compared as text in start, so only this exact spelling does without a shared secret: --listen
// localhost or --listen ::1 needs --token-file like any other address.
constexpr std::string_view kLoopback = "127.0.0.1";

CliError usage(std::string message) {
    return CliError{CliErrorKind::usage, std::move(message)};
}

// The Host values a browser sends for the address: IPv6 in brackets; the
// loopback address also by the name every system gives it.
std::vector<std::string> hosts_for(const std::string& address, std::uint16_t port) {
    // A colon marks an IPv6 address, since the port comes separately: ::1 with 8080 gives
    // [::1]:8080. This form stands first in the list because start takes the first entry for the
    // printed URL.
    const bool v6 = address.find(':') != std::string::npos;
    std::vector<std::string> hosts = {v6 ? fmt::format("[{}]:{}", address, port)
                                         : fmt::format("{}:{}", address, port)};
    if (address == kLoopback)
        hosts.push_back(fmt::format("localhost:{}", port));
    return hosts;
}

}  // namespace

// The options write into one shared ServeCommand. Parsing happens after this function returns, so
// the callback's copy of the pointer keeps the target of those writes alive.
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
                      "OWNER/NAME of the GitHub repository holding the cards' issues, for links "
                      "and for Deliver now");
    add_api_url_option(*serve, command->api_url);
    add_token_file_option(*serve, "--github-token-file", TokenService::github,
                          command->github_token_file);
    serve->footer(
        "The address printed on standard output carries a secret token: whoever has it may use "
        "the app. The first visit trades it for a cookie.\n\n"
        "Examples:\n"
        "  harbrook serve\n"
        "  harbrook --db shop.db serve --port 8080 --no-browser --repo acme/orders\n\n"
        "The mirror screen's Deliver now runs one flush pass with the GitHub token found at "
        "start (--github-token-file, then GITHUB_TOKEN, then the credential store), unless "
        "another flush or run holds the file.\n\n"
        "Exit status: 0 stopped by Ctrl-C or SIGTERM (the requests in flight answered), 1 failed, "
        "2 usage.");
    // Parsing only stores the work, which needs a Context to run. The callback holds action by
    // reference, so the caller's variable must live until parsing is over.
    serve->callback([&action, command] {
        action = [command](const Context& context) {
            return run_serve(
                with_token_file(context, TokenService::github, command->github_token_file),
                *command);
        };
    });
}

// Ends in one of three ways: connect is set and deliveries can be made; unavailable holds the text
// to show while the app is served all the same; or an error stops the command before it serves.
std::expected<web::DeliveryOptions, CliError> serve_delivery(const Context& context,
                                                             const ServeCommand& command) {
    web::DeliveryOptions options;
    if (command.repository)
        options.repository = sync::github::Repository::parse(*command.repository);
    if (!options.repository) {
        options.unavailable =
            "Deliver now needs the repository: start harbrook serve with --repo OWNER/NAME";
        return options;
    }
    auto token = resolve_github_token(context);
    if (!token) {
        // A file given and unusable is the operator's mistake to hear now;
        // no token anywhere is what the button says.
        if (context.token_file)
            return std::unexpected(std::move(token.error()));
        options.unavailable = fmt::format("Deliver now cannot run: {}", token.error().message);
        return options;
    }
    // Called later, so it owns copies of the token and the API address instead of pointing at the
    // command. The token is copied into each client, not moved, so that the callable works for
    // more than one pass.
    options.connect = [token = std::move(*token),
                       api_url = command.api_url](const std::atomic<bool>* abort)
        -> std::expected<std::unique_ptr<sync::github::GitHubClient>, std::string> {
        sync::github::ClientOptions client;
        client.base_url = api_url;
        client.token = token;
        client.abort = abort;
        auto made = sync::github::make_github_client(std::move(client));
        if (!made)
            return std::unexpected(
                fmt::format("Deliver now cannot run: {}", to_string(made.error())));
        return std::move(*made);
    };
    return options;
}

std::expected<std::unique_ptr<ServedApp>, CliError> ServedApp::start(
    const Context& context, const db::sqlite::SqliteStore& store, const ServeCommand& command,
    web::Delivery& delivery) {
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
    auto secrets = web::make_secrets(std::move(shared_token));
    if (!secrets)
        return std::unexpected(CliError{CliErrorKind::file, secrets.error()});

    // The handler below keeps the address of site_, so the object must stay where it is; handing
    // the unique_ptr to the caller moves only the pointer.
    std::unique_ptr<ServedApp> app(new ServedApp());
    // The site needs the port, known once the server listens; the server
    // calls the handler only once run() has started.
    app->handler_ = [site = &app->site_](const web::Request& request) {
        return (*site)->handle(request);
    };
    web::ServerOptions options;
    options.address = command.listen;
    options.port = command.port;
    auto server = web::Server::listen(options, app->handler_);
    if (!server) {
        // A bad address is a mistake in the options and is reported as usage; any other failure to
        // listen takes the file kind.
        const auto kind = server.error().kind == web::ServerErrorKind::bad_address
                              ? CliErrorKind::usage
                              : CliErrorKind::file;
        return std::unexpected(CliError{kind, server.error().message});
    }
    app->server_ = std::move(*server);
    // Read back from the server because --port 0 leaves the choice to the system: the URL, the
    // accepted Host values and the cookie name are all made from the real port.
    const std::uint16_t port = app->server_->port();
    const std::string base = hosts_for(command.listen, port).front();
    // The token goes to standard output only, the one place the person who
    // started the server reads it; never to standard error or a log.
    const std::string url = fmt::format("http://{}/?token={}", base, secrets->url_token);
    // Comes after url is built, since the secrets are moved away here, and before the thread
    // starts, since the handler dereferences site_ without checking it.
    app->site_.emplace(
        store,
        web::Guard(web::GuardConfig{hosts_for(command.listen, port), web::cookie_name_for(port),
                                    std::move(*secrets)}),
        web::SiteOptions{command.repository, 50, command.author, &delivery});

    if (command.listen != kLoopback)
        fmt::print(context.err,
                   "harbrook: warning: serving on {}, reachable from other machines; only the "
                   "shared token keeps others out\n",
                   command.listen);
    // The thread uses a plain pointer: the app owns the server, and its destructor joins the
    // thread before the members go.
    app->runner_ = std::thread([server = app->server_.get()] { server->run(); });
    fmt::print(context.out, "{}\n", url);
    std::fflush(context.out);
    fmt::print(context.err, "harbrook: serving {} on http://{}/ (Ctrl-C to stop)\n",
               db::sqlite::utf8_path(context.database), base);
    std::fflush(context.err);
    if (!command.no_browser)
        open_in_browser(url, context.environment != nullptr && context.environment->has_display);
    return app;
}

// stop comes before join, or join would wait on a run() that nothing has told to end. The checks
// cover an app given up in start because listening failed, which has neither server nor thread.
ServedApp::~ServedApp() {
    if (server_)
        server_->stop();
    if (runner_.joinable())
        runner_.join();
}

CommandResult run_serve(const Context& context, const ServeCommand& command) {
    if (command.repository && !sync::github::Repository::parse(*command.repository))
        return std::unexpected(usage(
            fmt::format("malformed repository {:?}: expected OWNER/NAME", *command.repository)));
    // Done before the database is opened, so that an unusable token file is reported without
    // opening it.
    auto delivery_options = serve_delivery(context, command);
    if (!delivery_options)
        return std::unexpected(std::move(delivery_options.error()));

    auto store = open_database(context);
    if (!store)
        return std::unexpected(std::move(store.error()));
    InterruptScope interrupt;
    // Declared before the app, so that it ends after the server's last
    // request (a pass in flight is then cut short at its next request).
    web::Delivery delivery(*store, std::move(*delivery_options));
    {
        // The block destroys the app at its closing brace, so the message below is printed only
        // after the server's thread has been joined.
        auto app = ServedApp::start(context, *store, command, delivery);
        if (!app)
            return std::unexpected(std::move(app.error()));
        // A signal handler can only set a flag: the main thread looks at it.
        while (!interrupt.interrupted())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fmt::print(context.err, "harbrook: stopped serving\n");
    return ExitStatus::done;
}

}  // namespace harbrook::cli
