#include "service/security/secret_store_error.hpp"

#include <fmt/format.h>

namespace harbrook::security {

std::string_view to_string(SecretStoreErrorKind kind) {
    switch (kind) {
        case SecretStoreErrorKind::Missing:
            return "missing";
        case SecretStoreErrorKind::BackendUnavailable:
            return "backend_unavailable";
        case SecretStoreErrorKind::InvalidReference:
            return "invalid_reference";
        case SecretStoreErrorKind::WriteFailed:
            return "write_failed";
    }
    return "unknown";
}

std::string_view kind_name(SecretStoreErrorKind kind) {
    switch (kind) {
        case SecretStoreErrorKind::Missing:
            return "Missing";
        case SecretStoreErrorKind::BackendUnavailable:
            return "BackendUnavailable";
        case SecretStoreErrorKind::InvalidReference:
            return "InvalidReference";
        case SecretStoreErrorKind::WriteFailed:
            return "WriteFailed";
    }
    return "Unknown";
}

std::string to_string(const SecretStoreError& error) {
    return fmt::format("{}: {}", to_string(error.kind), error.message);
}

std::string diagnostic(const SecretStoreError& error) {
    return fmt::format("SecretStoreError {{ kind: {}, message: {:?} }}", kind_name(error.kind),
                       error.message);
}

}  // namespace harbrook::security
