// SecretStoreError: the failure value of every secret-store operation. Plain
// value; safe to copy between threads. Its texts name references and causes
// and never carry a secret.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace harbrook::security {

enum class SecretStoreErrorKind : std::uint8_t {
    Missing = 0,             // the store holds no secret under the reference
    BackendUnavailable = 1,  // the store's backend cannot be used at all
    InvalidReference = 2,    // the store cannot use the reference
    WriteFailed = 3,         // storing a secret failed
};

struct SecretStoreError {
    SecretStoreErrorKind kind = SecretStoreErrorKind::Missing;
    // Details for people, set by the store. Never holds a secret.
    std::string message;

    friend bool operator==(const SecretStoreError&, const SecretStoreError&) = default;
};

// The kind's code, e.g. "backend_unavailable".
[[nodiscard]] std::string_view to_string(SecretStoreErrorKind kind);
// The kind's name as written in code, e.g. "BackendUnavailable".
[[nodiscard]] std::string_view kind_name(SecretStoreErrorKind kind);

// The text form that error messages embed: "{code}: {message}", e.g.
// "backend_unavailable: mock unavailable".
[[nodiscard]] std::string to_string(const SecretStoreError& error);
// The form a failing check prints, e.g.
// SecretStoreError { kind: BackendUnavailable, message: "mock unavailable" }.
[[nodiscard]] std::string diagnostic(const SecretStoreError& error);

}  // namespace harbrook::security
