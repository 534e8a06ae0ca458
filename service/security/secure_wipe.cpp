#include "service/security/secure_wipe.hpp"

#include <atomic>
#include <cstdint>

namespace harbrook::security {

// Every write goes through a volatile pointer, and the fence keeps the
// writes ahead of the release of the memory that follows.
void secure_wipe(void* data, std::size_t size) noexcept {
    volatile unsigned char* p = static_cast<unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i)
        p[i] = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void secure_wipe(std::string& text) noexcept {
    text.resize(text.capacity());  // within the capacity: never reallocates
    secure_wipe(text.data(), text.size());
    text.clear();
}

void secure_wipe(std::wstring& text) noexcept {
    text.resize(text.capacity());
    secure_wipe(text.data(), text.size() * sizeof(wchar_t));
    text.clear();
}

void secure_wipe(std::vector<std::uint8_t>& bytes) noexcept {
    secure_wipe(bytes.data(), bytes.size());
}

}  // namespace harbrook::security
