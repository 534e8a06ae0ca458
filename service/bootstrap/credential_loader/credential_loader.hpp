// CredentialLoader: resolves the secret of one credential configuration from
// the preferred secret store, or from the fallback store when the preferred
// one is unavailable. It only reads its stores, so several loads may run at
// once over the same stores as long as no `set` runs beside them.
#pragma once

#include <expected>
#include <string>

#include "service/bootstrap/credential_loader/credential_config.hpp"
#include "service/security/secret_store.hpp"

namespace harbrook::bootstrap::credential_loader {

class CredentialLoader {
  public:
    // Borrows both stores; they must outlive the loader. In the service the
    // preferred store is the Windows credential store and the fallback the
    // encrypted in-memory store.
    CredentialLoader(const security::SecretStore& preferred, const security::SecretStore& fallback)
        : preferred_(&preferred), fallback_(&fallback) {}

    // The secret for `config`, or an error text naming the reference and the
    // cause (never the secret):
    //   - "invalid {field}: {message}" when `validate` fails; no store is asked;
    //   - otherwise the preferred store is asked with `secret_ref` exactly as
    //     given, and its secret is returned;
    //   - only when it fails with BackendUnavailable is the fallback store
    //     asked, and its failure gives
    //     "fallback secret resolution failed for {ref}: {error text form}";
    //   - any other failure of the preferred store gives
    //     "windows secret resolution failed for {ref}: {error text form}".
    // Keeps no cache: every call asks the stores again. Never writes to them.
    [[nodiscard]] std::expected<std::string, std::string> load(
        const CredentialConfig& config) const;

  private:
    const security::SecretStore* preferred_;
    const security::SecretStore* fallback_;
};

}  // namespace harbrook::bootstrap::credential_loader
