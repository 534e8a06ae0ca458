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
// name is the whole reference text, persisted for the local machine. `set`
// writes the secret's UTF-8 bytes; `get` reads a blob in UTF-8 or in
// UTF-16LE, the form Windows' own tools write, by the rule of
// credential_blob.hpp. UTF-8 is what `set` writes because every text then
// reads back exactly (a UTF-16LE text with no zero byte would fall into that
// rule's one ambiguity), blobs written by earlier versions and by
// UTF-8-writing tools stay as they are, and the blob limit keeps counting
// UTF-8 bytes.
//
// Errors: no credential under the reference gives Missing; a credential store
// that cannot be used (no logon session, or a platform other than Windows)
// gives BackendUnavailable, the one kind on which the credential loader falls
// back; a reference that is not valid UTF-8 or that Windows refuses, a blob
// that holds neither UTF-8 nor UTF-16LE text, and any other read failure give
// InvalidReference; a failed or refused write gives WriteFailed. Messages
// carry the reference and the Windows error code, never the secret.
class WindowsCredentialStore final : public SecretStore {
  public:
    WindowsCredentialStore() = default;

    [[nodiscard]] std::expected<std::string, SecretStoreError> get(
        std::string_view reference) const override;

    // Refuses with WriteFailed values above kWindowsCredentialBlobLimit bytes
    // and values that are not UTF-8 text without NUL characters (which `get`
    // could not read back as themselves).
    [[nodiscard]] std::expected<void, SecretStoreError> set(std::string_view reference,
                                                            std::string_view value) override;
};

}  // namespace harbrook::security
