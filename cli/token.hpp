// Access tokens for `harbrook`: where a command finds the GitHub and Shopify
// tokens, and the error of a GitHub call that refused one. Used on the main
// thread. No text built here ever holds a secret.
#pragma once

#include <expected>
#include <string>

#include "cli/context.hpp"
#include "service/security/secret_store.hpp"
#include "service/sync/github/client.hpp"

namespace harbrook::cli {

// The credential-store references of the two tokens.
inline constexpr std::string_view kGitHubTokenRef = "wincred:github/oauth";
inline constexpr std::string_view kShopifyTokenRef = "wincred:shopify/access_token";

enum class TokenService { github, shopify };

// The token of `service`, from the first of these that the operator gave or
// the store holds:
//   1. the file given for it (Context::token_file for GitHub,
//      Context::shopify_token_file for Shopify), read by read_token_file;
//   2. its environment variable (GITHUB_TOKEN, SHOPIFY_ACCESS_TOKEN) when set
//      and not empty, which must pass token_text_fault;
//   3. the token kept in `store` under the service's reference, resolved
//      through the credential loader with `store` preferred.
// A token given explicitly is used as given, whatever `store` holds, and a
// given one that cannot be used (an unreadable file, a variable with a line
// break) is an error, never a reason to use another source. The error texts
// name the source and the cause, never a token.
[[nodiscard]] std::expected<std::string, CliError> resolve_token(
    const Context& context, TokenService service, const security::SecretStore& store);

// resolve_token with the Windows credential store, which is unavailable on
// every other platform: there only the file and the variable remain.
[[nodiscard]] std::expected<std::string, CliError> resolve_github_token(const Context& context);
[[nodiscard]] std::expected<std::string, CliError> resolve_shopify_token(const Context& context);

// The CliError for a failed GitHub call: a refused token (401) is a
// credentials error, anything else a remote one.
[[nodiscard]] CliError github_failure(const sync::github::GitHubError& error);

}  // namespace harbrook::cli
