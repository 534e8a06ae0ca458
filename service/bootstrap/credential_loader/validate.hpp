// Validation of a credential configuration before any secret store is asked.
// A pure function of its argument: safe on any thread.
#pragma once

#include <expected>

#include "service/bootstrap/credential_loader/config_error.hpp"
#include "service/bootstrap/credential_loader/credential_config.hpp"

namespace harbrook::bootstrap::credential_loader {

// Applies these rules in order and reports the first that fails ("blank"
// means empty after removing Unicode white space at both ends):
//   1. `secret_ref` is not blank                 -> "secret_ref is required"
//   2. `secret_ref`, untrimmed, begins with "wincred:" or "encfile:" (exact
//      case)               -> "secret_ref must start with wincred: or encfile:"
//   3. unless `client_id_optional`: `client_id` is present and not blank
//                                                -> "github oauth client_id is required"
[[nodiscard]] std::expected<void, ConfigError> validate(const CredentialConfig& config);

}  // namespace harbrook::bootstrap::credential_loader
