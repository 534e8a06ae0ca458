// `token set` and `token check`, and where the GitHub and Shopify tokens
// come from.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iostream>
#include <random>
#include <string_view>

#include "cli/commands.hpp"
#include "cli/token.hpp"
#include "cli/token_file.hpp"
#include "service/bootstrap/credential_loader/credential_loader.hpp"
#include "service/security/encrypted_fallback_store/encrypted_fallback_store.hpp"
#include "service/security/windows_credential_store.hpp"
#include "service/sync/github/client.hpp"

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

TokenSource github_source(const Context& context) {
    return {"GitHub",
            "github",
            kGitHubTokenRef,
            "GITHUB_TOKEN",
            &context.environment->github_token,
            &context.token_file};
}

TokenSource shopify_source(const Context& context) {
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

// Whether the platform has the preferred store at all (Windows).
bool store_is_available(const security::WindowsCredentialStore& store) {
    auto probe = store.get(kGitHubTokenRef);
    return probe || probe.error().kind != SecretStoreErrorKind::BackendUnavailable;
}

std::uint8_t fresh_key() {
    std::random_device random;
    return static_cast<std::uint8_t>(random() & 0xFF);
}

std::expected<std::string, CliError> resolve_token(const TokenSource& source) {
    security::WindowsCredentialStore preferred;
    security::encrypted_fallback_store::EncryptedFallbackStore fallback(fresh_key());
    bool given = false;
    if (*source.file) {
        auto token = read_token_file(**source.file);
        if (!token)
            return std::unexpected(CliError{CliErrorKind::credentials, token.error()});
        (void)fallback.set(source.reference, *token);  // the fallback store never fails
        given = true;
    } else if (const auto& token = *source.variable_value; token && !token->empty()) {
        if (auto fault = token_text_fault(*token)) {
            // A line break would become a header of its own at the server.
            return std::unexpected(
                CliError{CliErrorKind::credentials,
                         fmt::format("{} {}: set it to the token alone, on one line",
                                     source.variable, *fault)});
        }
        (void)fallback.set(source.reference, *token);
        given = true;
    }

    bootstrap::credential_loader::CredentialConfig config;
    config.secret_ref = std::string(source.reference);
    config.client_id_optional = true;
    const bootstrap::credential_loader::CredentialLoader loader(preferred, fallback);
    auto token = loader.load(config);
    if (!token) {
        const bool store_available = store_is_available(preferred);
        std::string hint =
            store_available ? fmt::format("store one with: harbrook token set {}", source.command)
                            : no_store_hint(source.variable);
        if (!given && !store_available)
            return std::unexpected(CliError{CliErrorKind::credentials,
                                            fmt::format("no {} token: {}", source.service, hint)});
        return std::unexpected(
            CliError{CliErrorKind::credentials,
                     fmt::format("no {} token ({}); {}", source.service, token.error(), hint)});
    }
    return std::move(*token);
}

}  // namespace

std::expected<std::string, CliError> resolve_github_token(const Context& context) {
    return resolve_token(github_source(context));
}

std::expected<std::string, CliError> resolve_shopify_token(const Context& context) {
    return resolve_token(shopify_source(context));
}

CliError github_failure(const sync::github::GitHubError& error) {
    if (error.kind == sync::github::GitHubErrorKind::unauthorized) {
        return CliError{CliErrorKind::credentials,
                        fmt::format("GitHub refused the token: {}", to_string(error))};
    }
    return CliError{CliErrorKind::remote, to_string(error)};
}

CommandResult run_token_set(const Context& context, const std::string& service) {
    security::WindowsCredentialStore store;
    const std::string_view reference = service == "github" ? kGitHubTokenRef : kShopifyTokenRef;
    // Ask before reading anything: where there is no credential store, the
    // token must not be typed for nothing.
    if (!store_is_available(store)) {
        return std::unexpected(CliError{
            CliErrorKind::credentials,
            fmt::format("there is no credential store on this platform; {}",
                        no_store_hint(service == "github" ? github_source(context).variable
                                                          : shopify_source(context).variable))});
    }
    auto secret = read_secret(context, service);
    if (!secret)
        return std::unexpected(std::move(secret.error()));
    if (auto stored = store.set(reference, *secret); !stored) {
        return std::unexpected(CliError{
            CliErrorKind::credentials,
            fmt::format("storing the {} token failed: {}", service, to_string(stored.error()))});
    }
    fmt::print(context.out, "stored the {} token in the Windows credential store as {}\n", service,
               reference);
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
    return ExitStatus::done;
}

}  // namespace harbrook::cli
