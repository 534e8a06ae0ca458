// The preferred store over the Windows credential store (advapi32). Windows
// headers stay in this file: nothing that other code includes pulls them in.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: wincred.h relies on its types.
#include <wincred.h>

#include <memory>
#include <string>

#include "service/security/credential_blob.hpp"
#include "service/security/windows_credential_store.hpp"

namespace harbrook::security {

// Not checked against CRED_MAX_CREDENTIAL_BLOB_SIZE: some SDK headers still
// give the old limit of 512 bytes, while Windows since 7 takes 5 * 512. On a
// system that takes less, CredWriteW refuses the write and set reports it.

namespace {

std::unexpected<SecretStoreError> failure(SecretStoreErrorKind kind, std::string message) {
    return std::unexpected(SecretStoreError{kind, std::move(message)});
}

std::string windows_error(DWORD code) {
    return "windows error " + std::to_string(code);
}

// Frees a credential that CredReadW handed out, wiping its blob first so the
// secret does not linger in freed memory.
struct CredentialDeleter {
    void operator()(CREDENTIALW* credential) const noexcept {
        if (credential->CredentialBlob != nullptr && credential->CredentialBlobSize != 0) {
            SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
        }
        CredFree(credential);
    }
};

// The code is taken by the caller, as the failing call's direct next step:
// building any text first may overwrite it.
std::unexpected<SecretStoreError> not_utf8(DWORD code) {
    return failure(SecretStoreErrorKind::InvalidReference,
                   "the reference is not valid UTF-8 (" + windows_error(code) + ")");
}

// The UTF-16 target name for a reference: the whole reference, converted.
std::expected<std::wstring, SecretStoreError> target_name(std::string_view reference) {
    if (reference.empty()) {
        return failure(SecretStoreErrorKind::InvalidReference,
                       "an empty reference cannot name a windows credential");
    }
    // A NUL would silently cut the target name short.
    if (reference.find('\0') != std::string_view::npos) {
        return failure(SecretStoreErrorKind::InvalidReference,
                       "a reference containing a NUL character cannot name a windows credential");
    }
    // Every UTF-16 unit takes at most three UTF-8 bytes: a longer reference
    // names too many units, and is refused before anything is converted (or
    // its length cut to an int).
    if (reference.size() > 3 * static_cast<std::size_t>(CRED_MAX_GENERIC_TARGET_NAME_LENGTH)) {
        return failure(SecretStoreErrorKind::InvalidReference,
                       "the reference is too long to name a windows credential");
    }
    const int length = static_cast<int>(reference.size());
    const int wide_length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, reference.data(), length, nullptr, 0);
    if (wide_length <= 0)
        return not_utf8(GetLastError());
    std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, reference.data(), length, wide.data(),
                            wide_length) != wide_length) {
        return not_utf8(GetLastError());
    }
    if (wide.size() > CRED_MAX_GENERIC_TARGET_NAME_LENGTH) {
        return failure(SecretStoreErrorKind::InvalidReference,
                       "the reference is too long to name a windows credential");
    }
    return wide;
}

}  // namespace

std::expected<std::string, SecretStoreError> WindowsCredentialStore::get(
    std::string_view reference) const {
    auto target = target_name(reference);
    if (!target)
        return std::unexpected(std::move(target.error()));

    PCREDENTIALW raw = nullptr;
    if (!CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
        const DWORD code = GetLastError();
        const std::string ref(reference);
        switch (code) {
            case ERROR_NOT_FOUND:
                return failure(SecretStoreErrorKind::Missing,
                               "windows credential not found: " + ref);
            case ERROR_NO_SUCH_LOGON_SESSION:
                return failure(SecretStoreErrorKind::BackendUnavailable,
                               "the windows credential store cannot be used in this logon "
                               "session (" +
                                   windows_error(code) + ")");
            default:
                // Not a reason to fall back: the store works but refused this
                // reference, so loading must end with this error.
                return failure(SecretStoreErrorKind::InvalidReference,
                               "windows credential " + ref + " could not be read (" +
                                   windows_error(code) + ")");
        }
    }
    const std::unique_ptr<CREDENTIALW, CredentialDeleter> credential(raw);
    if (credential->CredentialBlob == nullptr || credential->CredentialBlobSize == 0) {
        return std::string();
    }
    // UTF-8 as `set` writes it, or UTF-16LE as Windows' own tools do.
    auto text = credential_blob_text(std::string_view(
        reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize));
    if (!text) {
        return failure(SecretStoreErrorKind::InvalidReference,
                       "windows credential " + std::string(reference) +
                           " holds neither UTF-8 nor UTF-16LE text");
    }
    return std::move(*text);
}

std::expected<void, SecretStoreError> WindowsCredentialStore::set(std::string_view reference,
                                                                  std::string_view value) {
    auto target = target_name(reference);
    if (!target)
        return std::unexpected(std::move(target.error()));
    const std::string ref(reference);
    if (value.size() > kWindowsCredentialBlobLimit) {
        return failure(SecretStoreErrorKind::WriteFailed,
                       "the secret for " + ref + " is longer than the " +
                           std::to_string(kWindowsCredentialBlobLimit) +
                           " bytes a windows credential can hold");
    }
    if (!is_storable_secret(value)) {
        return failure(SecretStoreErrorKind::WriteFailed,
                       "the secret for " + ref +
                           " is not UTF-8 text without NUL characters, the only text a windows "
                           "credential keeps here");
    }

    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target->data();
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.CredentialBlobSize = static_cast<DWORD>(value.size());
    // CredWriteW only reads the blob; its declaration is not const-correct.
    credential.CredentialBlob =
        value.empty() ? nullptr : reinterpret_cast<LPBYTE>(const_cast<char*>(value.data()));
    if (!CredWriteW(&credential, 0)) {
        const DWORD code = GetLastError();
        return failure(
            SecretStoreErrorKind::WriteFailed,
            "windows credential " + ref + " could not be written (" + windows_error(code) + ")");
    }
    return {};
}

}  // namespace harbrook::security

#endif  // _WIN32
