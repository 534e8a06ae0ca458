// `token set` and `token check`, and where the GitHub and Shopify tokens
// come from.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "cli/token.hpp"
#include "cli/token_file.hpp"
#include "service/bootstrap/credential_loader/credential_loader.hpp"
#include "service/security/encrypted_fallback_store/encrypted_fallback_store.hpp"
#include "service/security/windows_credential_store.hpp"
#include "service/sync/github/client.hpp"
#include "service/sync/project/scopes.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace harbrook::cli {
namespace {

using security::SecretStoreErrorKind;

// Where one service's token may come from.
struct TokenSource {
    std::string_view service;    // "GitHub", as messages name it
    std::string_view command;    // "github", as `token set` names it
    std::string_view reference;  // in the credential store
    std::string_view variable;   // the environment variable
    const std::optional<std::string>* variable_value;
    const std::optional<std::filesystem::path>* file;
};

TokenSource token_source(const Context& context, TokenService service) {
    if (service == TokenService::github) {
        return {"GitHub",
                "github",
                kGitHubTokenRef,
                "GITHUB_TOKEN",
                &context.environment->github_token,
                &context.token_file};
    }
    return {"Shopify",
            "shopify",
            kShopifyTokenRef,
            "SHOPIFY_ACCESS_TOKEN",
            &context.environment->shopify_token,
            &context.shopify_token_file};
}

std::string no_store_hint(std::string_view variable) {
    return fmt::format(
        "give the token through the {} environment variable or --token-file PATH "
        "(a file only you can read)",
        variable);
}

// Switches off the echo of typed characters on the terminal of standard
// input for its lifetime.
class EchoOff {
  public:
    EchoOff() {
#ifdef _WIN32
        handle_ = GetStdHandle(STD_INPUT_HANDLE);
        active_ = GetConsoleMode(handle_, &saved_) != 0 &&
                  SetConsoleMode(handle_, saved_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
#else
        if (tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
#endif
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff() {
        if (!active_)
            return;
#ifdef _WIN32
        SetConsoleMode(handle_, saved_);
#else
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
#endif
    }

  private:
    bool active_ = false;
#ifdef _WIN32
    HANDLE handle_ = nullptr;
    DWORD saved_ = 0;
#else
    termios saved_{};
#endif
};

// One line of standard input without surrounding white space; on a
// terminal, after a prompt on standard error and without echo.
std::expected<std::string, CliError> read_secret(const Context& context, std::string_view service) {
    std::string line;
    if (context.environment->stdin_is_terminal) {
        fmt::print(context.err, "{} token (input hidden): ", service);
        std::fflush(context.err);
        EchoOff quiet;
        std::getline(std::cin, line);
        fmt::print(context.err, "\n");
    } else {
        std::getline(std::cin, line);
    }
    constexpr std::string_view space = " \t\r\n";
    const auto first = line.find_first_not_of(space);
    if (first == std::string::npos) {
        return std::unexpected(CliError{CliErrorKind::credentials, "no token on standard input"});
    }
    return line.substr(first, line.find_last_not_of(space) - first + 1);
}

// Whether `store` is there at all: the Windows credential store is
// unavailable on every other platform.
bool store_is_available(const security::SecretStore& store, std::string_view reference) {
    auto probe = store.get(reference);
    return probe || probe.error().kind != SecretStoreErrorKind::BackendUnavailable;
}

// The token the operator gave for `source`: the file's, or else the
// variable's; nothing when neither was given.
std::expected<std::optional<std::string>, CliError> given_token(const TokenSource& source) {
    if (*source.file) {
        auto token = read_token_file(**source.file);
        if (!token)
            return std::unexpected(CliError{CliErrorKind::credentials, token.error()});
        return std::move(*token);
    }
    const auto& token = *source.variable_value;
    if (!token || token->empty())
        return std::nullopt;
    if (auto fault = token_text_fault(*token)) {
        // A line break would become a header of its own at the server.
        return std::unexpected(CliError{
            CliErrorKind::credentials,
            fmt::format("{} {}: set it to the token alone, on one line", source.variable, *fault)});
    }
    return *token;
}

}  // namespace

std::expected<std::string, CliError> resolve_token(const Context& context, TokenService service,
                                                   const security::SecretStore& store) {
    const TokenSource source = token_source(context, service);
    // A given token comes first: the loader asks its fallback only where the
    // store is unavailable, so a given token kept there would go unread
    // wherever the store exists.
    auto given = given_token(source);
    if (!given)
        return std::unexpected(std::move(given.error()));
    if (*given)
        return std::move(**given);

    // Nothing else keeps a token, so the loader's fallback store is empty.
    const security::encrypted_fallback_store::EncryptedFallbackStore no_fallback(0);
    bootstrap::credential_loader::CredentialConfig config;
    config.secret_ref = std::string(source.reference);
    config.client_id_optional = true;
    const bootstrap::credential_loader::CredentialLoader loader(store, no_fallback);
    auto token = loader.load(config);
    if (token)
        return std::move(*token);
    if (!store_is_available(store, source.reference)) {
        return std::unexpected(CliError{
            CliErrorKind::credentials,
            fmt::format("no {} token: {}", source.service, no_store_hint(source.variable))});
    }
    return std::unexpected(
        CliError{CliErrorKind::credentials,
                 fmt::format("no {} token ({}); store one with: harbrook token set {}, or {}",
                             source.service, token.error(), source.command,
                             no_store_hint(source.variable))});
}

std::expected<std::string, CliError> resolve_github_token(const Context& context) {
    return resolve_token(context, TokenService::github, security::WindowsCredentialStore{});
}

std::expected<std::string, CliError> resolve_shopify_token(const Context& context) {
    return resolve_token(context, TokenService::shopify, security::WindowsCredentialStore{});
}

CliError github_failure(const sync::github::GitHubError& error) {
    if (error.kind == sync::github::GitHubErrorKind::unauthorized) {
        return CliError{CliErrorKind::credentials,
                        fmt::format("GitHub refused the token: {}", to_string(error))};
    }
    return CliError{CliErrorKind::remote, to_string(error)};
}

CommandResult run_token_set(const Context& context, const std::string& service) {
    const TokenSource source =
        token_source(context, service == "github" ? TokenService::github : TokenService::shopify);
    security::WindowsCredentialStore store;
    // Ask before reading anything: where there is no credential store, the
    // token must not be typed for nothing.
    if (!store_is_available(store, source.reference)) {
        return std::unexpected(
            CliError{CliErrorKind::credentials,
                     fmt::format("there is no credential store on this platform; {}",
                                 no_store_hint(source.variable))});
    }
    auto secret = read_secret(context, service);
    if (!secret)
        return std::unexpected(std::move(secret.error()));
    if (auto stored = store.set(source.reference, *secret); !stored) {
        return std::unexpected(CliError{
            CliErrorKind::credentials,
            fmt::format("storing the {} token failed: {}", service, to_string(stored.error()))});
    }
    fmt::print(context.out, "stored the {} token in the Windows credential store as {}\n", service,
               source.reference);
    return ExitStatus::done;
}

}  // namespace harbrook::cli

namespace harbrook::cli {

CommandResult run_token_check(const Context& context, const std::string& api_url) {
    auto token = resolve_github_token(context);
    if (!token)
        return std::unexpected(std::move(token.error()));
    sync::github::ClientOptions options;
    options.base_url = api_url;
    options.token = std::move(*token);
    auto client = sync::github::make_github_client(std::move(options));
    if (!client)
        return std::unexpected(CliError{CliErrorKind::usage, to_string(client.error())});
    auto identity = (*client)->whoami();
    if (!identity)
        return std::unexpected(github_failure(identity.error()));
    fmt::print(context.out, "login   {}\n", identity->login);
    fmt::print(context.out, "scopes  {}\n",
               identity->scopes.empty() ? std::string("(none reported)")
                                        : fmt::format("{}", fmt::join(identity->scopes, ", ")));
    // `sync project` needs read:project (or project); a fine-grained token
    // reports no scopes, so for it nothing can be said here.
    using sync::project::ProjectAccess;
    const ProjectAccess access = sync::project::project_access(
        identity->scopes.empty() ? std::nullopt
                                 : std::optional<std::span<const std::string>>(identity->scopes));
    fmt::print(context.out, "project {}\n",
               access == ProjectAccess::granted   ? "can read projects (sync project)"
               : access == ProjectAccess::missing ? "cannot read projects: add read:project"
                                                  : "unknown (no scopes reported)");
    return ExitStatus::done;
}

void add_token(CLI::App& app, Action& action) {
    struct Options {
        std::string set_service;
        std::string check_service;
        std::string check_api_url = std::string(kDefaultApiUrl);
        std::optional<std::string> token_file;
    };
    auto options = std::make_shared<Options>();
    auto* token = app.add_subcommand("token", "Access tokens");
    token->require_subcommand(1);
    auto* token_set = token->add_subcommand(
        "set", "Store a token, read from standard input, in the credential store");
    token_set->add_option("SERVICE", options->set_service, "github or shopify")
        ->required()
        ->check(CLI::IsMember({"github", "shopify"}));
    token_set->footer(help_footer({"harbrook token set github"}, Reads::nothing));
    on_chosen(*token_set, action,
              [options](const Context& c) { return run_token_set(c, options->set_service); });
    auto* token_check = token->add_subcommand(
        "check", "Ask GitHub whose the token is; prints the login and scopes, never the token");
    token_check->add_option("SERVICE", options->check_service, "github")
        ->required()
        ->check(CLI::IsMember({"github"}));
    add_api_url_option(*token_check, options->check_api_url);
    add_token_file_option(*token_check, "--token-file", TokenService::github, options->token_file);
    token_check->footer(
        help_footer({"harbrook token check github",
                     "harbrook token check github --token-file ~/.config/harbrook-token"},
                    Reads::github_token));
    on_chosen(*token_check, action, [options](const Context& c) {
        return run_token_check(with_token_file(c, TokenService::github, options->token_file),
                               options->check_api_url);
    });
}

}  // namespace harbrook::cli
