// MockSecretStore: an in-memory stand-in for the preferred secret store, for
// checks and tests only (the service never includes it). Either always
// available or never. No lock: the SecretStore threading contract applies.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "service/security/secret_store.hpp"

namespace harbrook::bootstrap::credential_loader {

class MockSecretStore final : public security::SecretStore {
  public:
    explicit MockSecretStore(bool available) : available_(available) {}

    // Available: a copy of the entry, or Missing ("missing") without one.
    // Unavailable: BackendUnavailable ("mock unavailable").
    [[nodiscard]] std::expected<std::string, security::SecretStoreError> get(
        std::string_view reference) const override {
        if (!available_)
            return std::unexpected(unavailable());
        const auto entry = entries_.find(reference);
        if (entry == entries_.end()) {
            return std::unexpected(
                security::SecretStoreError{security::SecretStoreErrorKind::Missing, "missing"});
        }
        return entry->second;
    }

    // Available: keeps the value, replacing any earlier one. Unavailable:
    // BackendUnavailable ("mock unavailable"), and nothing is kept.
    [[nodiscard]] std::expected<void, security::SecretStoreError> set(
        std::string_view reference, std::string_view value) override {
        if (!available_)
            return std::unexpected(unavailable());
        entries_.insert_or_assign(std::string(reference), std::string(value));
        return {};
    }

  private:
    static security::SecretStoreError unavailable() {
        return {security::SecretStoreErrorKind::BackendUnavailable, "mock unavailable"};
    }

    std::map<std::string, std::string, std::less<>> entries_;
    bool available_;
};

}  // namespace harbrook::bootstrap::credential_loader
