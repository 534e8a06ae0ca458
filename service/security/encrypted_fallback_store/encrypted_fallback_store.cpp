#include "service/security/encrypted_fallback_store/encrypted_fallback_store.hpp"

#include <fmt/format.h>

#include <utility>

#include "service/security/secure_wipe.hpp"

namespace harbrook::security::encrypted_fallback_store {

EncryptedFallbackStore::KeptBytes& EncryptedFallbackStore::KeptBytes::operator=(
    KeptBytes&& other) noexcept {
    if (this != &other) {
        secure_wipe(bytes_);
        bytes_ = std::move(other.bytes_);
    }
    return *this;
}

EncryptedFallbackStore::KeptBytes::~KeptBytes() {
    secure_wipe(bytes_);
}

std::expected<std::string, SecretStoreError> EncryptedFallbackStore::get(
    std::string_view reference) const {
    const auto entry = entries_.find(reference);
    if (entry == entries_.end()) {
        return std::unexpected(
            SecretStoreError{SecretStoreErrorKind::Missing,
                             fmt::format("fallback secret not found: {}", reference)});
    }
    const auto& kept = entry->second.bytes();
    std::string value(kept.size(), '\0');
    for (std::size_t i = 0; i < kept.size(); ++i) {
        value[i] = static_cast<char>(kept[i] ^ key_);
    }
    return value;
}

std::expected<void, SecretStoreError> EncryptedFallbackStore::set(std::string_view reference,
                                                                  std::string_view value) {
    std::vector<std::uint8_t> transformed(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        transformed[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(value[i]) ^ key_);
    }
    KeptBytes kept(std::move(transformed));
    if (auto entry = entries_.find(reference); entry != entries_.end()) {
        entry->second = std::move(kept);  // wipes the replaced bytes
    } else {
        entries_.emplace(std::string(reference), std::move(kept));
    }
    return {};
}

}  // namespace harbrook::security::encrypted_fallback_store
