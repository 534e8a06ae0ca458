/*
 * Runs CredentialLoader::load over a mock preferred store and an EncryptedFallbackStore, once with
 * the preferred store available and once without. Each check fills its stores first, then loads
 * and compares the result with the fixture. The stores are declared before the loader because it
 * keeps only pointers to them.
 */
#include "service/bootstrap/credential_loader/tests.hpp"

#include <cstdint>
#include <string>

#include "service/bootstrap/credential_loader/credential_loader.hpp"
#include "service/bootstrap/credential_loader/mock_secret_store.hpp"
#include "service/security/encrypted_fallback_store/encrypted_fallback_store.hpp"

namespace harbrook::bootstrap::credential_loader::tests {
namespace {

using security::encrypted_fallback_store::EncryptedFallbackStore;

constexpr std::uint8_t kFallbackKey = 0x5A;

// Token-shaped fixtures. Compared without check_eq so that a failure never
// prints a secret.
constexpr std::string_view kGithubToken = "gho_a1b2c3";
constexpr std::string_view kShopifyToken = "shpat_abcdefgh";
// Stored in the fallback under the same reference as the real token, so a load answered by the
// wrong store yields a different value and fails the check.
constexpr std::string_view kDecoySecret = "must-not-be-loaded";

}  // namespace

void credential_loader_prefers_windows_store() {
    MockSecretStore windows(true);
    EncryptedFallbackStore fallback(kFallbackKey);
    selfcheck::expect_ok(windows.set("wincred:github/oauth", kGithubToken), "windows set");
    selfcheck::expect_ok(fallback.set("wincred:github/oauth", kDecoySecret), "fallback set");

    const CredentialLoader loader(windows, fallback);
    const std::string loaded = selfcheck::expect_ok(
        loader.load(CredentialConfig{"wincred:github/oauth", "client", std::nullopt, false}),
        "loads from windows");
    selfcheck::check(loaded == kGithubToken,
                     "the loaded secret is not the one kept in the windows store");
}

void credential_loader_uses_fallback_when_windows_unavailable() {
    // An unavailable mock refuses set as well as get, so only the fallback is filled below.
    MockSecretStore windows(false);
    EncryptedFallbackStore fallback(kFallbackKey);
    selfcheck::expect_ok(fallback.set("encfile:shopify/token", kShopifyToken), "fallback set");

    const CredentialLoader loader(windows, fallback);
    // The absent client id passes validation only because the last field, client_id_optional, is
    // true. The "encfile:" prefix selects no store: the preferred one is still asked first.
    const std::string loaded = selfcheck::expect_ok(
        loader.load(CredentialConfig{"encfile:shopify/token", std::nullopt, std::nullopt, true}),
        "loads from fallback");
    selfcheck::check(loaded == kShopifyToken,
                     "the loaded secret is not the one kept in the fallback store");
}

}  // namespace harbrook::bootstrap::credential_loader::tests
