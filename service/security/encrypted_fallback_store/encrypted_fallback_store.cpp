#include "service/security/encrypted_fallback_store/encrypted_fallback_store.hpp"

#include <fmt/format.h>

#include <atomic>
#include <utility>

namespace harbrook::security::encrypted_fallback_store {
namespace {

// Zeroes `bytes` in a way the optimiser may not drop as dead stores: every
// write goes through a volatile pointer, and the fence keeps the writes ahead
// of the release of the memory that follows.
void wipe(std::vector<std::uint8_t>& bytes) noexcept {
    volatile std::uint8_t* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i)
        p[i] = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace

EncryptedFallbackStore::KeptBytes& EncryptedFallbackStore::KeptBytes::operator=(
    KeptBytes&& other) noexcept {
    if (this != &other) {
        wipe(bytes_);
        bytes_ = std::move(other.bytes_);
    }
    return *this;
}

EncryptedFallbackStore::KeptBytes::~KeptBytes() {
    wipe(bytes_);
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
