// Credential configuration validation, the loader's choice of store and its
// error texts, and that no secret ever reaches an error text or a diagnostic.
#include "service/bootstrap/credential_loader/credential_loader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "selfcheck/check.hpp"
#include "service/bootstrap/credential_loader/config_error.hpp"
#include "service/bootstrap/credential_loader/mock_secret_store.hpp"
#include "service/bootstrap/credential_loader/validate.hpp"
#include "service/security/encrypted_fallback_store/encrypted_fallback_store.hpp"
#include "service/security/windows_credential_store.hpp"

namespace harbrook::bootstrap::credential_loader {
namespace {

using security::SecretStore;
using security::SecretStoreError;
using security::SecretStoreErrorKind;
using security::encrypted_fallback_store::EncryptedFallbackStore;

constexpr std::string_view kRequired = "secret_ref is required";
constexpr std::string_view kScheme = "secret_ref must start with wincred: or encfile:";
constexpr std::string_view kClientId = "github oauth client_id is required";

CredentialConfig config(std::string ref, std::optional<std::string> client_id = "client",
                        bool client_id_optional = false) {
    return CredentialConfig{std::move(ref), std::move(client_id), std::nullopt, client_id_optional};
}

TEST(ValidateTest, AppliesTheRulesInOrder) {
    struct Case {
        const char* name;
        CredentialConfig config;
        std::optional<ConfigError> expected;
    };
    const ConfigError required{std::string(kRequired), "secret_ref"};
    const ConfigError scheme{std::string(kScheme), "secret_ref"};
    const ConfigError client{std::string(kClientId), "client_id"};
    const std::vector<Case> cases{
        {"empty_ref", config(""), required},
        {"blank_ref", config("   "), required},
        {"control_blank_ref", config("\t\r\n\v\f"), required},
        {"unicode_blank_ref", config("\xC2\xA0\xE3\x80\x80"), required},
        {"blank_ref_wins_over_missing_client", config(" ", std::nullopt), required},
        {"leading_blank", config(" wincred:github/oauth"), scheme},
        {"capital_scheme", config("WINCRED:github/oauth"), scheme},
        {"mixed_case_scheme", config("Encfile:shopify/token"), scheme},
        {"unknown_scheme", config("keyring:github/oauth"), scheme},
        {"scheme_without_colon", config("wincred"), scheme},
        {"bad_scheme_wins_over_missing_client", config("x", std::nullopt), scheme},
        {"absent_client_id", config("wincred:github/oauth", std::nullopt), client},
        {"empty_client_id", config("wincred:github/oauth", ""), client},
        {"blank_client_id", config("wincred:github/oauth", " \t"), client},
        {"unicode_blank_client_id", config("wincred:github/oauth", "\xE2\x80\x83"), client},
        {"wincred_ref", config("wincred:github/oauth"), std::nullopt},
        {"encfile_ref", config("encfile:shopify/token"), std::nullopt},
        {"bare_scheme", config("wincred:"), std::nullopt},
        {"trailing_blank_ref", config("wincred:github/oauth  "), std::nullopt},
        {"padded_client_id", config("wincred:github/oauth", " client "), std::nullopt},
        {"optional_client_id_absent", config("encfile:shopify/token", std::nullopt, true),
         std::nullopt},
        {"optional_client_id_blank", config("encfile:shopify/token", "  ", true), std::nullopt},
        {"aux_value_not_consulted", CredentialConfig{"wincred:github/oauth", "client", "", false},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = validate(c.config);
        if (c.expected) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.expected);
        } else {
            EXPECT_TRUE(result.has_value()) << diagnostic(result.error());
        }
    }
}

TEST(ValidateTest, DiagnosticNamesMessageAndField) {
    EXPECT_EQ(diagnostic(ConfigError{"secret_ref is required", "secret_ref"}),
              R"(ConfigError { message: "secret_ref is required", field: "secret_ref" })");
}

// Forwards `get` to another store, or fails with a fixed error, and records
// every reference it is asked for.
class RecordingStore final : public SecretStore {
  public:
    explicit RecordingStore(const SecretStore& inner) : inner_(&inner) {}
    explicit RecordingStore(SecretStoreError failure) : failure_(std::move(failure)) {}

    std::expected<std::string, SecretStoreError> get(std::string_view reference) const override {
        asked.emplace_back(reference);
        if (failure_)
            return std::unexpected(*failure_);
        return inner_->get(reference);
    }
    std::expected<void, SecretStoreError> set(std::string_view, std::string_view) override {
        return std::unexpected(SecretStoreError{SecretStoreErrorKind::WriteFailed, "read only"});
    }

    mutable std::vector<std::string> asked;

  private:
    const SecretStore* inner_ = nullptr;
    std::optional<SecretStoreError> failure_;
};

constexpr std::string_view kGithubToken = "gho_a1b2c3";
constexpr std::string_view kShopifyToken = "shpat_abcdefgh";
constexpr std::string_view kDecoy = "must-not-be-loaded";

// A load's result as one comparable, printable text.
std::string outcome(const std::expected<std::string, std::string>& result) {
    return result ? "secret " + *result : "error " + result.error();
}
std::string ok(std::string_view secret) {
    return "secret " + std::string(secret);
}
std::string error(std::string_view text) {
    return "error " + std::string(text);
}

// What the preferred store is in a case.
enum class Preferred { available, unavailable, refuses_reference, fails_oddly };

TEST(CredentialLoaderTest, AsksTheRightStoresAndReportsExactTexts) {
    const std::string gh = "wincred:github/oauth";
    const std::string shop = "encfile:shopify/token";
    const std::string windows_failed = "windows secret resolution failed for " + gh + ": ";
    const std::string fallback_failed = "fallback secret resolution failed for ";
    struct Case {
        const char* name;
        Preferred preferred;
        // What the preferred (when a mock) and the fallback store hold under
        // the case's reference.
        std::optional<std::string_view> in_preferred;
        std::optional<std::string_view> in_fallback;
        CredentialConfig config;
        std::string expected;  // as `outcome` shows it
        std::vector<std::string> preferred_asked;
        std::vector<std::string> fallback_asked;
    };
    using enum Preferred;
    const auto none = std::nullopt;
    // clang-format off
    const std::vector<Case> cases{
        {"preferred_wins_over_fallback", available, kGithubToken, kDecoy, config(gh),
         ok(kGithubToken), {gh}, {}},
        {"encfile_ref_is_asked_of_preferred_first", available, kShopifyToken, kDecoy,
         config(shop), ok(kShopifyToken), {shop}, {}},
        {"preferred_missing_does_not_fall_back", available, none, kDecoy, config(gh),
         error(windows_failed + "missing: missing"), {gh}, {}},
        {"preferred_invalid_reference_does_not_fall_back", refuses_reference, none, kDecoy,
         config(gh), error(windows_failed + "invalid_reference: refused"), {gh}, {}},
        {"preferred_write_failed_does_not_fall_back", fails_oddly, none, kDecoy, config(gh),
         error(windows_failed + "write_failed: odd"), {gh}, {}},
        {"unavailable_preferred_falls_back", unavailable, none, kShopifyToken,
         config(shop, none, true), ok(kShopifyToken), {shop}, {shop}},
        {"unavailable_preferred_and_empty_fallback", unavailable, none, none,
         config(shop, none, true),
         error(fallback_failed + shop + ": missing: fallback secret not found: " + shop),
         {shop}, {shop}},
        {"reference_is_passed_untrimmed", unavailable, none, none, config(gh + " "),
         error(fallback_failed + gh + " : missing: fallback secret not found: " + gh + " "),
         {gh + " "}, {gh + " "}},
        {"blank_ref_asks_no_store", available, kGithubToken, kDecoy, config("  "),
         error("invalid secret_ref: secret_ref is required"), {}, {}},
        {"bad_scheme_asks_no_store", available, kGithubToken, kDecoy,
         config("WINCRED:github/oauth"),
         error("invalid secret_ref: secret_ref must start with wincred: or encfile:"), {}, {}},
        {"missing_client_id_asks_no_store", unavailable, none, kDecoy, config(gh, none),
         error("invalid client_id: github oauth client_id is required"), {}, {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockSecretStore mock(c.preferred != unavailable);
        EncryptedFallbackStore fallback(0x5A);
        // Validation failures get the stores filled under the plain reference
        // too: a store asked by mistake would have an answer.
        for (const std::string& ref : {c.config.secret_ref, gh}) {
            if (c.in_preferred) {
                ASSERT_TRUE(mock.set(ref, *c.in_preferred).has_value());
            }
            if (c.in_fallback) {
                ASSERT_TRUE(fallback.set(ref, *c.in_fallback).has_value());
            }
        }

        const RecordingStore preferred =
            c.preferred == refuses_reference
                ? RecordingStore(
                      SecretStoreError{SecretStoreErrorKind::InvalidReference, "refused"})
            : c.preferred == fails_oddly
                ? RecordingStore(SecretStoreError{SecretStoreErrorKind::WriteFailed, "odd"})
                : RecordingStore(mock);
        const RecordingStore recorded_fallback(fallback);
        const CredentialLoader loader(preferred, recorded_fallback);

        EXPECT_EQ(outcome(loader.load(c.config)), c.expected);
        EXPECT_EQ(preferred.asked, c.preferred_asked);
        EXPECT_EQ(recorded_fallback.asked, c.fallback_asked);
    }
}

TEST(CredentialLoaderTest, EveryLoadAsksTheStoresAgain) {
    MockSecretStore mock(true);
    EncryptedFallbackStore fallback(0x5A);
    const CredentialLoader loader(mock, fallback);
    const CredentialConfig github = config("wincred:github/oauth");

    EXPECT_FALSE(loader.load(github).has_value());
    ASSERT_TRUE(mock.set("wincred:github/oauth", "first").has_value());
    EXPECT_EQ(loader.load(github), std::string("first"));
    ASSERT_TRUE(mock.set("wincred:github/oauth", "second").has_value());
    EXPECT_EQ(loader.load(github), std::string("second"));
}

// Secrets that every failure below has within reach: kept under the
// reference being loaded, under neighbouring references, or offered to `set`.
const std::vector<std::string> kSentinels{
    "SENTINEL-secret-github-0001",
    "SENTINEL-secret-shopify-0002",
    "sentinel-\xC3\xBC\xC3\xB1\xC3\xAF-0003",
};

class NoSecretInTextsTest : public testing::Test {
  protected:
    void collect(const SecretStoreError& error) {
        texts.push_back(security::to_string(error));
        texts.push_back(security::diagnostic(error));
        texts.push_back(error.message);
    }
    template <class T>
    void collect_failure(const std::expected<T, SecretStoreError>& result) {
        ASSERT_FALSE(result.has_value());
        collect(result.error());
        collect_check_failure(result);
    }
    void collect_failure(const std::expected<std::string, std::string>& result) {
        ASSERT_FALSE(result.has_value());
        texts.push_back(result.error());
        collect_check_failure(result);
    }
    // What the self-check prints when an expectation of success fails.
    template <class T, class E>
    void collect_check_failure(const std::expected<T, E>& result) {
        try {
            (void)selfcheck::expect_ok(result, "label");
            ADD_FAILURE() << "expect_ok passed on a failure";
        } catch (const selfcheck::CheckFailure& failure) {
            texts.push_back(failure.message);
        }
    }
    // Every store gets the sentinels under references other than `except`.
    void fill(SecretStore& store, std::string_view except = "") {
        for (const char* ref : {"wincred:github/oauth", "encfile:shopify/token", "encfile:a"}) {
            if (ref == except)
                continue;
            for (const std::string& secret : kSentinels) {
                ASSERT_TRUE(store.set(ref, secret).has_value());
            }
        }
    }

    std::vector<std::string> texts;
};

TEST_F(NoSecretInTextsTest, NoFailureTextCarriesASecret) {
    // Fallback store: Missing.
    EncryptedFallbackStore fallback(0x80);
    fill(fallback, "encfile:shopify/token");
    collect_failure(fallback.get("encfile:shopify/token"));
    collect_failure(fallback.get("ENCFILE:shopify/token"));

    // Mock store: Missing when available, BackendUnavailable for get and set
    // when not.
    MockSecretStore available(true);
    fill(available, "encfile:a");
    collect_failure(available.get("encfile:a"));
    MockSecretStore unavailable(false);
    for (const std::string& secret : kSentinels) {
        collect_failure(unavailable.set("wincred:github/oauth", secret));
    }
    collect_failure(unavailable.get("wincred:github/oauth"));

    // Windows credential store: a value above the blob limit is refused before
    // anything is written, and a reference that is not UTF-8 is refused before
    // the store is touched; elsewhere both report the store unavailable.
    security::WindowsCredentialStore windows;
    std::string oversized;
    while (oversized.size() <= security::kWindowsCredentialBlobLimit)
        oversized += kSentinels[0];
    collect_failure(windows.set("wincred:harbrook/oversized", oversized));
    collect_failure(windows.set("wincred:\xFF\xFE", kSentinels[1]));
    collect_failure(windows.get("wincred:\xFF\xFE"));
#ifndef _WIN32
    collect_failure(windows.get("wincred:github/oauth"));
#endif

    // Loader: the three validation failures, with the secret within reach...
    MockSecretStore holding(true);
    fill(holding);
    const CredentialLoader validating(holding, fallback);
    for (const CredentialConfig& bad :
         {config(" "), config(" wincred:github/oauth"), config("wincred:github/oauth", "")}) {
        collect_failure(validating.load(bad));
        const auto error = validate(bad);
        ASSERT_FALSE(error.has_value());
        texts.push_back(diagnostic(error.error()));
    }
    // ...the preferred store failing with each kind but BackendUnavailable
    // while the fallback holds the secret...
    const CredentialLoader missing_preferred(available, fallback);
    collect_failure(missing_preferred.load(config("encfile:a")));
    for (SecretStoreErrorKind kind :
         {SecretStoreErrorKind::InvalidReference, SecretStoreErrorKind::WriteFailed}) {
        const RecordingStore failing(SecretStoreError{kind, "refused"});
        collect_failure(CredentialLoader(failing, fallback).load(config("wincred:github/oauth")));
    }
    // ...and the fallback failing after the preferred store was unavailable.
    collect_failure(CredentialLoader(unavailable, fallback)
                        .load(config("encfile:shopify/token", std::nullopt, true)));
    collect_failure(
        CredentialLoader(windows, fallback).load(config("encfile:shopify/token", "client")));

    ASSERT_FALSE(texts.empty());
    for (const std::string& text : texts) {
        for (const std::string& secret : kSentinels) {
            EXPECT_EQ(text.find(secret), std::string::npos) << "a failure text carries a secret";
        }
    }
}

}  // namespace
}  // namespace harbrook::bootstrap::credential_loader
