// Access tokens for `harbrook`: where a command finds the GitHub and Shopify
// tokens, and
// reading a secret from standard input. Used on the main thread. No text
// built here ever holds a secret.
#pragma once

#include <expected>
#include <string>

#include "cli/context.hpp"
#include "service/sync/github/client.hpp"

namespace harbrook::cli {

// The credential-store references of the two tokens.
inline constexpr std::string_view kGitHubTokenRef = "wincred:github/oauth";
inline constexpr std::string_view kShopifyTokenRef = "wincred:shopify/access_token";

// The GitHub token, resolved through the credential loader with the Windows
// credential store preferred. Where that store is unavailable (every
// platform but Windows), the fallback store holds the token read from
// --token-file, or else from GITHUB_TOKEN.
[[nodiscard]] std::expected<std::string, CliError> resolve_github_token(const Context& context);

// The Shopify access token, resolved the same way: the Windows credential
// store first, elsewhere the file of --token-file, or else
// SHOPIFY_ACCESS_TOKEN.
[[nodiscard]] std::expected<std::string, CliError> resolve_shopify_token(const Context& context);

// The CliError for a failed GitHub call: a refused token (401) is a
// credentials error, anything else a remote one.
[[nodiscard]] CliError github_failure(const sync::github::GitHubError& error);

}  // namespace harbrook::cli
