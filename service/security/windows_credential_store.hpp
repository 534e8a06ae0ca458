// WindowsCredentialStore: the preferred secret store, kept in the Windows
// credential store. Holds no state of its own, so one instance may be shared
// between threads as far as the SecretStore contract allows.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "service/security/secret_store.hpp"

namespace harbrook::security {

// The largest secret, in UTF-8 bytes, that a Windows credential can hold
// (CRED_MAX_CREDENTIAL_BLOB_SIZE of current Windows SDKs).
inline constexpr std::size_t kWindowsCredentialBlobLimit = 5 * 512;

// Each reference is one generic credential (CRED_TYPE_GENERIC) whose target
// name is the whole reference text; its blob is the secret's UTF-8 bytes,
// persisted for the local machine.
//
// Errors: no credential under the reference gives Missing; a credential store
// that cannot be used (no logon session, or a platform other than Windows)
// gives BackendUnavailable, the one kind on which the credential loader falls
// back; a reference that is not valid UTF-8 or that Windows refuses, and any
// other read failure, give InvalidReference; a failed write gives WriteFailed.
// Messages carry the reference and the Windows error code, never the secret.
class WindowsCredentialStore final : public SecretStore {
  public:
    WindowsCredentialStore() = default;

    [[nodiscard]] std::expected<std::string, SecretStoreError> get(
        std::string_view reference) const override;

    // Refuses values above kWindowsCredentialBlobLimit bytes with WriteFailed.
    [[nodiscard]] std::expected<void, SecretStoreError> set(std::string_view reference,
                                                            std::string_view value) override;
};

}  // namespace harbrook::security
