// The preferred secret store over the real Windows credential store (run under
// Wine on Debian): credentials written with CredWriteW resolve through the
// credential loader, a missing reference fails the loader with the Windows
// text and kind Missing, a secret kept as UTF-16LE (as Windows' own tools keep
// it) or as UTF-8 reads as the same text, and what the store writes is a
// generic credential that Windows itself reads back. Every test deletes its
// credentials.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: wincred.h relies on its types.
#include <gtest/gtest.h>
#include <wincred.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "service/bootstrap/credential_loader/credential_loader.hpp"
#include "service/security/encrypted_fallback_store/encrypted_fallback_store.hpp"
#include "service/security/windows_credential_store.hpp"

namespace harbrook::security {

// Failure reports show kinds by name.
void PrintTo(SecretStoreErrorKind kind, std::ostream* os) {
    *os << kind_name(kind);
}

namespace {

using bootstrap::credential_loader::CredentialConfig;
using bootstrap::credential_loader::CredentialLoader;
using encrypted_fallback_store::EncryptedFallbackStore;

std::wstring wide(std::string_view utf8) {
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                           static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        text.data(), length);
    return text;
}

// Writes a generic credential the way any Windows program would, with the
// given bytes as its blob.
void cred_write(std::string_view reference, std::string_view secret) {
    std::wstring target = wide(reference);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
    ASSERT_TRUE(CredWriteW(&credential, 0)) << "CredWriteW failed: " << GetLastError();
}

// The UTF-16LE bytes of a UTF-8 text, as Credential Manager and cmdkey keep a
// secret typed into them.
std::string utf16le_bytes(std::string_view utf8) {
    const std::wstring text = wide(utf8);
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// The blob of the generic credential named `reference`, or the Windows error.
struct Read {
    std::optional<std::string> blob;
    DWORD error = ERROR_SUCCESS;
};
Read cred_read(std::string_view reference) {
    PCREDENTIALW raw = nullptr;
    if (!CredReadW(wide(reference).c_str(), CRED_TYPE_GENERIC, 0, &raw))
        return {std::nullopt, GetLastError()};
    std::string blob(reinterpret_cast<const char*>(raw->CredentialBlob), raw->CredentialBlobSize);
    CredFree(raw);
    return {std::move(blob), ERROR_SUCCESS};
}

// Removes the given references before and after each test, so a test starts
// from a store without them and leaves none behind, also when it fails.
class WindowsCredentialTest : public ::testing::Test {
  protected:
    void SetUp() override { remove_all(); }
    void TearDown() override { remove_all(); }

    void remove_all() {
        for (const std::string& reference : references_) {
            if (!CredDeleteW(wide(reference).c_str(), CRED_TYPE_GENERIC, 0)) {
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND)) << reference;
            }
        }
    }

    std::vector<std::string> references_{
        "wincred:github/oauth",
        "wincred:harbrook-test/missing",
        "wincred:harbrook-test/roundtrip",
        "wincred:harbrook-test/utf16",
        "wincred:harbrook-test/utf8",
        "wincred:harbrook-test/gr\xC3\xBC\xC3\x9F"
        "e-\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87",
        "encfile:shopify/token",
    };
    WindowsCredentialStore store_;
    EncryptedFallbackStore fallback_{0x5A};
};

TEST_F(WindowsCredentialTest, LoaderResolvesACredentialWrittenWithCredWriteW) {
    // The fallback holds another value under the same reference: the Windows
    // store is available, so the fallback must not be asked.
    ASSERT_TRUE(fallback_.set("wincred:github/oauth", "must-not-be-chosen").has_value());
    cred_write("wincred:github/oauth", "gho_a1b2c3");
    // The scheme does not choose the store: an encfile: reference is asked of
    // the Windows store too.
    cred_write("encfile:shopify/token", "shpat_abcdefgh");

    const CredentialLoader loader(store_, fallback_);
    const auto github = loader.load(CredentialConfig{"wincred:github/oauth", "client", {}, false});
    ASSERT_TRUE(github.has_value()) << github.error();
    EXPECT_EQ(*github, "gho_a1b2c3");
    const auto shopify = loader.load(CredentialConfig{"encfile:shopify/token", {}, {}, true});
    ASSERT_TRUE(shopify.has_value()) << shopify.error();
    EXPECT_EQ(*shopify, "shpat_abcdefgh");
}

TEST_F(WindowsCredentialTest, MissingReferenceIsAWindowsFailureOfKindMissing) {
    const std::string reference = "wincred:harbrook-test/missing";
    // Windows (and Wine) answer ERROR_NOT_FOUND, which the store maps to Missing.
    EXPECT_EQ(cred_read(reference).error, static_cast<DWORD>(ERROR_NOT_FOUND));
    const auto direct = store_.get(reference);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().kind, SecretStoreErrorKind::Missing);
    EXPECT_EQ(direct.error().message, "windows credential not found: " + reference);

    // Missing is not a reason to fall back, even when the fallback holds it.
    ASSERT_TRUE(fallback_.set(reference, "must-not-be-chosen").has_value());
    const CredentialLoader loader(store_, fallback_);
    const auto loaded = loader.load(CredentialConfig{reference, "client", {}, false});
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "windows secret resolution failed for " + reference +
                                  ": missing: windows credential not found: " + reference);
}

TEST_F(WindowsCredentialTest, StoreWritesGenericCredentialsThatWindowsReadsBack) {
    struct Case {
        const char* name;
        std::string reference;
        std::string secret;
    };
    const std::vector<Case> cases{
        {"ascii", "wincred:harbrook-test/roundtrip", "gho_a1b2c3"},
        // Replaces the value above under the same target name; written as
        // UTF-8 although it would also fit UTF-16LE's rule.
        {"replace_with_non_ascii", "wincred:harbrook-test/roundtrip",
         "Stra\xC3\x9F"
         "e \xE4\xB8\xAD \xF0\x9F\x98\x80"},
        // Bytes 2D 4E: read as UTF-8 text, never as UTF-16LE U+4E2D.
        {"utf8_that_is_also_utf16", "wincred:harbrook-test/roundtrip", "-N"},
        {"largest_blob", "wincred:harbrook-test/roundtrip",
         std::string(kWindowsCredentialBlobLimit, 'x')},
        // A non-ASCII reference becomes the UTF-16 target name of the same text.
        {"non_ascii_reference", references_[3], "\xE2\x82\xAC-secret"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store_.set(c.reference, c.secret).has_value());
        const Read read = cred_read(c.reference);
        ASSERT_TRUE(read.blob.has_value()) << "CredReadW failed: " << read.error;
        EXPECT_EQ(*read.blob, c.secret);
        const auto got = store_.get(c.reference);
        ASSERT_TRUE(got.has_value()) << diagnostic(got.error());
        EXPECT_EQ(*got, c.secret);
    }
}

TEST_F(WindowsCredentialTest, StoreRefusesWhatNoCredentialCanHold) {
    struct Case {
        const char* name;
        std::string reference;
        std::string secret;
        SecretStoreErrorKind kind;
    };
    const std::string kSecret = "tok_zq9x";
    const std::string too_long_name =
        "wincred:" + std::string(CRED_MAX_GENERIC_TARGET_NAME_LENGTH, 'n');
    const std::vector<Case> cases{
        {"oversized_secret", "wincred:harbrook-test/roundtrip",
         std::string(kWindowsCredentialBlobLimit + 1, 'x'), SecretStoreErrorKind::WriteFailed},
        // What get could not read back as itself.
        {"secret_not_utf8", "wincred:harbrook-test/roundtrip", "tok\xC3(",
         SecretStoreErrorKind::WriteFailed},
        {"secret_with_nul", "wincred:harbrook-test/roundtrip", std::string("tok\0en", 6),
         SecretStoreErrorKind::WriteFailed},
        {"empty_reference", "", kSecret, SecretStoreErrorKind::InvalidReference},
        {"invalid_utf8", "wincred:harbrook-test/\xC3(", kSecret,
         SecretStoreErrorKind::InvalidReference},
        {"embedded_nul", std::string("wincred:harbrook-test/roundtrip\0x", 33), kSecret,
         SecretStoreErrorKind::InvalidReference},
        {"target_name_too_long", too_long_name, kSecret, SecretStoreErrorKind::InvalidReference},
        // Refused by its byte count, before any conversion.
        {"reference_far_too_long", "wincred:" + std::string(1 << 20, 'n'), kSecret,
         SecretStoreErrorKind::InvalidReference},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto written = store_.set(c.reference, c.secret);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind, c.kind) << diagnostic(written.error());
        // The message names the reference or the cause, never the secret.
        EXPECT_EQ(written.error().message.find(c.secret), std::string::npos);
        if (c.kind == SecretStoreErrorKind::InvalidReference) {
            const auto read = store_.get(c.reference);
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().kind, c.kind);
        }
    }
    // Nothing reached Windows under the one valid name.
    EXPECT_EQ(cred_read("wincred:harbrook-test/roundtrip").error,
              static_cast<DWORD>(ERROR_NOT_FOUND));
}

// A token typed into Credential Manager or cmdkey is kept as UTF-16LE; one
// written by this store or a UTF-8 tool as UTF-8. Both resolve to the token.
TEST_F(WindowsCredentialTest, UtfSixteenAndUtfEightBlobsResolveToTheSameToken) {
    const std::string tokens[] = {
        "gho_16C7e42F292c6912E7710c838347Ae178B4a",
        "shpat_\xC3\xA9t\xC3\xA9-\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87-\xE2\x82\xAC",
        "tok-\xF0\x9F\x98\x80",
    };
    const CredentialLoader loader(store_, fallback_);
    for (const std::string& token : tokens) {
        SCOPED_TRACE(token);
        cred_write("wincred:harbrook-test/utf16", utf16le_bytes(token));
        cred_write("wincred:harbrook-test/utf8", token);
        ASSERT_EQ(cred_read("wincred:harbrook-test/utf16").blob, utf16le_bytes(token));
        for (const char* reference :
             {"wincred:harbrook-test/utf16", "wincred:harbrook-test/utf8"}) {
            const auto loaded = loader.load(CredentialConfig{reference, "client", {}, false});
            ASSERT_TRUE(loaded.has_value()) << reference << ": " << loaded.error();
            EXPECT_EQ(*loaded, token) << reference;
        }
    }
}

TEST_F(WindowsCredentialTest, BlobThatHoldsNoTextIsRefusedWithoutShowingIt) {
    const std::string blob("s3c\0t", 5);  // a zero byte, odd length: neither form
    cred_write("wincred:harbrook-test/utf16", blob);
    const auto got = store_.get("wincred:harbrook-test/utf16");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, SecretStoreErrorKind::InvalidReference);
    EXPECT_EQ(got.error().message,
              "windows credential wincred:harbrook-test/utf16 holds neither UTF-8 nor UTF-16LE "
              "text");
}

}  // namespace
}  // namespace harbrook::security
