/*
 * Turns a credential configuration into its secret or an error text. Control passes from validate
 * to the preferred store and then to the fallback store, and each stage can end the call early.
 */
#include "service/bootstrap/credential_loader/credential_loader.hpp"

#include <fmt/format.h>

#include "service/bootstrap/credential_loader/validate.hpp"

namespace harbrook::bootstrap::credential_loader {

std::expected<std::string, std::string> CredentialLoader::load(
    const CredentialConfig& config) const {
    if (auto valid = validate(config); !valid) {
        // A blank reference, for example, gives "invalid secret_ref: secret_ref is required".
        return std::unexpected(
            fmt::format("invalid {}: {}", valid.error().field, valid.error().message));
    }

    const std::string& reference = config.secret_ref;
    auto preferred = preferred_->get(reference);
    if (preferred)
        return std::move(*preferred);

    // An entry that is Missing from a working preferred store stops here, so a fallback entry
    // under the same reference cannot silently replace it.
    if (preferred.error().kind != security::SecretStoreErrorKind::BackendUnavailable) {
        return std::unexpected(fmt::format("windows secret resolution failed for {}: {}", reference,
                                           security::to_string(preferred.error())));
    }

    auto fallback = fallback_->get(reference);
    if (fallback)
        return std::move(*fallback);
    return std::unexpected(fmt::format("fallback secret resolution failed for {}: {}", reference,
                                       security::to_string(fallback.error())));
}

}  // namespace harbrook::bootstrap::credential_loader
