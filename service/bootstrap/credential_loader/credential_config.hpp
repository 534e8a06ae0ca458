// CredentialConfig: the configuration of one credential, handed to the
// credential loader by its caller. Plain value; safe to copy between threads.
#pragma once

#include <optional>
#include <string>

namespace harbrook::bootstrap::credential_loader {

struct CredentialConfig {
    // The secret reference, e.g. "wincred:github/oauth"; used exactly as given.
    std::string secret_ref;
    // The OAuth client id; required (non-blank) unless `client_id_optional`.
    std::optional<std::string> client_id;
    // Carried for the credential's owner; loading never reads it.
    std::optional<std::string> aux_value;
    bool client_id_optional = false;

    friend bool operator==(const CredentialConfig&, const CredentialConfig&) = default;
};

}  // namespace harbrook::bootstrap::credential_loader
