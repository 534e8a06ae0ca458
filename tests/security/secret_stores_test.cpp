// The secret-store error texts, the encrypted fallback store and the preferred
// store's behaviour on platforms without the Windows credential store.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service/security/encrypted_fallback_store/encrypted_fallback_store.hpp"
#include "service/security/secret_store_error.hpp"
#include "service/security/secure_wipe.hpp"
#include "service/security/windows_credential_store.hpp"

namespace harbrook::security {
namespace {

using encrypted_fallback_store::EncryptedFallbackStore;

TEST(SecretStoreErrorTest, TextAndDiagnosticFormsNameKindAndMessage) {
    // Plain fields, the error built in the loop: g++ 12 -O2 wrongly warns
    // (-Wmaybe-uninitialized) on an aggregate of aggregates holding strings.
    struct Case {
        const char* name;
        SecretStoreErrorKind kind;
        const char* message;
        const char* text;
        const char* diagnostic;
    };
    const Case cases[] = {
        {"missing", SecretStoreErrorKind::Missing, "missing", "missing: missing",
         R"(SecretStoreError { kind: Missing, message: "missing" })"},
        {"backend_unavailable", SecretStoreErrorKind::BackendUnavailable, "mock unavailable",
         "backend_unavailable: mock unavailable",
         R"(SecretStoreError { kind: BackendUnavailable, message: "mock unavailable" })"},
        {"invalid_reference", SecretStoreErrorKind::InvalidReference, "bad",
         "invalid_reference: bad",
         R"(SecretStoreError { kind: InvalidReference, message: "bad" })"},
        {"write_failed_with_quote", SecretStoreErrorKind::WriteFailed, "said \"no\"",
         "write_failed: said \"no\"",
         R"(SecretStoreError { kind: WriteFailed, message: "said \"no\"" })"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SecretStoreError error{c.kind, c.message};
        EXPECT_EQ(to_string(error), c.text);
        EXPECT_EQ(diagnostic(error), c.diagnostic);
    }
}

TEST(EncryptedFallbackStoreTest, FreshStoreReportsMissingWithTheReference) {
    const EncryptedFallbackStore store(0x5A);
    const auto result = store.get("encfile:shopify/token");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, SecretStoreErrorKind::Missing);
    EXPECT_EQ(result.error().message, "fallback secret not found: encfile:shopify/token");
    EXPECT_EQ(to_string(result.error()),
              "missing: fallback secret not found: encfile:shopify/token");
}

std::string every_byte_value() {
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    return all;
}

// Key 0 leaves bytes as they are, 128 and up flip the top bit, 255 every bit;
// values cover the empty text, non-ASCII text and every byte including NUL.
TEST(EncryptedFallbackStoreTest, RoundTripsEveryValueUnderEveryKey) {
    const std::vector<std::uint8_t> keys{0, 1, 127, 128, 255};
    const std::vector<std::pair<const char*, std::string>> values{
        {"empty", ""},
        {"github_token", "gho_a1b2c3"},
        {"non_ascii", "p\xC3\xA4sswort-\xE7\xA7\x98\xE5\xAF\x86-\xF0\x9F\x94\x91"},
        {"key_valued_bytes", "\x01\x7F\x80\xFF"},
        {"every_byte", every_byte_value()},
    };
    for (std::uint8_t key : keys) {
        for (const auto& [name, value] : values) {
            SCOPED_TRACE(testing::Message() << "key " << int{key} << ", value " << name);
            EncryptedFallbackStore store(key);
            ASSERT_TRUE(store.set("encfile:shopify/token", value).has_value());
            const auto loaded = store.get("encfile:shopify/token");
            ASSERT_TRUE(loaded.has_value());
            EXPECT_EQ(*loaded, value);
        }
    }
}

TEST(EncryptedFallbackStoreTest, SecondSetReplacesTheFirst) {
    struct Case {
        const char* name;
        std::string first;
        std::string second;
    };
    const Case cases[] = {
        {"longer", "short", "a-much-longer-replacement"},
        {"shorter", "a-much-longer-original", "short"},
        {"empty", "something", ""},
        {"same_length", "aaaa", "bbbb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncryptedFallbackStore store(0xA5);
        ASSERT_TRUE(store.set("encfile:a", c.first).has_value());
        ASSERT_TRUE(store.set("encfile:b", "neighbour").has_value());
        ASSERT_TRUE(store.set("encfile:a", c.second).has_value());
        EXPECT_EQ(store.get("encfile:a").value_or("<missing>"), c.second);
        EXPECT_EQ(store.get("encfile:b").value_or("<missing>"), "neighbour");
    }
}

TEST(EncryptedFallbackStoreTest, ReferencesMatchByExactText) {
    EncryptedFallbackStore store(7);
    ASSERT_TRUE(store.set("encfile:shopify/token", "lower").has_value());
    const std::vector<std::string> others{
        "ENCFILE:shopify/token",  "encfile:Shopify/token",   " encfile:shopify/token",
        "encfile:shopify/token ", "encfile:shopify/token\n", "encfile:shopify",
    };
    for (const std::string& other : others) {
        SCOPED_TRACE(other);
        const auto missing = store.get(other);
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error().message, "fallback secret not found: " + other);

        // The near-miss is a key of its own, independent of the original.
        ASSERT_TRUE(store.set(other, "other").has_value());
        EXPECT_EQ(store.get(other).value_or("<missing>"), "other");
    }
    EXPECT_EQ(store.get("encfile:shopify/token").value_or("<missing>"), "lower");
}

TEST(EncryptedFallbackStoreTest, MovedStoreKeepsItsEntries) {
    EncryptedFallbackStore original(200);
    ASSERT_TRUE(original.set("encfile:x", "value").has_value());
    const EncryptedFallbackStore moved(std::move(original));
    EXPECT_EQ(moved.get("encfile:x").value_or("<missing>"), "value");
}

#ifndef _WIN32
// A token overwritten by a shorter value still lies past the new end of
// the buffer: the wipe covers the whole capacity, and keeps the buffer.
TEST(SecureWipeTest, ZeroesTheWholeBufferOfAString) {
    std::string text(64, 's');
    text.assign("short");
    const char* buffer = text.data();
    const std::size_t capacity = text.capacity();
    secure_wipe(text);
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(text.data(), buffer);
    for (std::size_t i = 0; i < capacity; ++i)
        ASSERT_EQ(buffer[i], '\0') << "at " << i;
}

TEST(WindowsCredentialStoreTest, IsUnavailableOffWindows) {
    WindowsCredentialStore store;
    const auto read = store.get("wincred:github/oauth");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, SecretStoreErrorKind::BackendUnavailable);
    EXPECT_EQ(read.error().message,
              "the windows credential store is not available on this platform");

    const auto write = store.set("wincred:github/oauth", "value");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error(), read.error());
}
#endif

}  // namespace
}  // namespace harbrook::security
