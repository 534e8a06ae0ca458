// The preferred store on platforms without the Windows credential store: it
// can never be used, so the credential loader always falls back.
#ifndef _WIN32

#include "service/security/windows_credential_store.hpp"

namespace harbrook::security {
namespace {

SecretStoreError unavailable() {
    return SecretStoreError{SecretStoreErrorKind::BackendUnavailable,
                            "the windows credential store is not available on this platform"};
}

}  // namespace

std::expected<std::string, SecretStoreError> WindowsCredentialStore::get(std::string_view) const {
    return std::unexpected(unavailable());
}

std::expected<void, SecretStoreError> WindowsCredentialStore::set(std::string_view,
                                                                  std::string_view) {
    return std::unexpected(unavailable());
}

}  // namespace harbrook::security

#endif  // !_WIN32
