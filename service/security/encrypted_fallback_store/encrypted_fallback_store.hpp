// EncryptedFallbackStore: the in-memory secret store the credential loader
// asks when the preferred store is unavailable. No lock: `get` may run on
// several threads at once, `set` needs exclusive access.
//
// The "encryption" is an XOR of every byte with the store's one-byte key. It
// only keeps secrets from showing up as plain text to casual inspection of
// memory; it is NOT encryption and protects nothing against anyone who can
// read the process. Nothing is ever written to disk.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "service/security/secret_store.hpp"

namespace harbrook::security::encrypted_fallback_store {

class EncryptedFallbackStore final : public SecretStore {
  public:
    // An empty store whose entries are transformed with `key`.
    explicit EncryptedFallbackStore(std::uint8_t key) : key_(key) {}

    // Copies would scatter secrets around memory; a store is moved or borrowed.
    EncryptedFallbackStore(const EncryptedFallbackStore&) = delete;
    EncryptedFallbackStore& operator=(const EncryptedFallbackStore&) = delete;
    EncryptedFallbackStore(EncryptedFallbackStore&&) noexcept = default;
    EncryptedFallbackStore& operator=(EncryptedFallbackStore&&) noexcept = default;
    ~EncryptedFallbackStore() override = default;

    // The value kept under exactly `reference`; fails only with Missing
    // ("fallback secret not found: {reference}").
    [[nodiscard]] std::expected<std::string, SecretStoreError> get(
        std::string_view reference) const override;

    // Keeps `value` under `reference`, wiping the value it replaces. Never fails.
    [[nodiscard]] std::expected<void, SecretStoreError> set(std::string_view reference,
                                                            std::string_view value) override;

  private:
    // Transformed bytes of one secret; overwritten with zeros before their
    // memory is released, whether on replacement, move-assignment or
    // destruction.
    class KeptBytes {
      public:
        explicit KeptBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
        KeptBytes(const KeptBytes&) = delete;
        KeptBytes& operator=(const KeptBytes&) = delete;
        KeptBytes(KeptBytes&& other) noexcept = default;
        KeptBytes& operator=(KeptBytes&& other) noexcept;
        ~KeptBytes();

        [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }

      private:
        std::vector<std::uint8_t> bytes_;
    };

    std::map<std::string, KeptBytes, std::less<>> entries_;
    std::uint8_t key_;
};

}  // namespace harbrook::security::encrypted_fallback_store
