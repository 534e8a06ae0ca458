// SecretStore: the interface of every store that maps secret references to
// secret texts. Stores have no lock: `get` may run on several threads at once,
// `set` must not run beside any other operation on the same store.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "service/security/secret_store_error.hpp"

namespace harbrook::security {

// A secret reference is a text "wincred:<rest>" or "encfile:<rest>". Stores
// never split it: the whole text, scheme included, is the key, and stores
// accept any text (the credential loader validates references).
class SecretStore {
  public:
    virtual ~SecretStore() = default;

    // The secret kept under exactly `reference`, as a fresh copy owned by the
    // caller. Changes nothing, also on failure.
    [[nodiscard]] virtual std::expected<std::string, SecretStoreError> get(
        std::string_view reference) const = 0;

    // Keeps `value` under exactly `reference`, replacing any earlier value.
    [[nodiscard]] virtual std::expected<void, SecretStoreError> set(std::string_view reference,
                                                                    std::string_view value) = 0;

  protected:
    SecretStore() = default;
    SecretStore(const SecretStore&) = default;
    SecretStore(SecretStore&&) = default;
    SecretStore& operator=(const SecretStore&) = default;
    SecretStore& operator=(SecretStore&&) = default;
};

}  // namespace harbrook::security
