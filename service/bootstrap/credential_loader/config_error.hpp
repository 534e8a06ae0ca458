// ConfigError: why a credential configuration failed validation. Plain value;
// safe to copy between threads. Never carries a secret.
#pragma once

#include <string>
#include <string_view>

namespace harbrook::bootstrap::credential_loader {

struct ConfigError {
    std::string message;
    // The offending field: "secret_ref" or "client_id" (static text).
    std::string_view field;

    friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

// The form a failing check prints, e.g.
// ConfigError { message: "secret_ref is required", field: "secret_ref" }.
[[nodiscard]] std::string diagnostic(const ConfigError& error);

}  // namespace harbrook::bootstrap::credential_loader
