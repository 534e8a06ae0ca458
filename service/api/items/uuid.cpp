#include "service/api/items/uuid.hpp"

#include <cstddef>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on
#elif defined(__linux__)
#include <sys/random.h>

#include <cerrno>
#else
#include <unistd.h>
#endif

namespace harbrook::api::items {

std::optional<std::array<std::uint8_t, 16>> os_random_bytes() {
    std::array<std::uint8_t, 16> bytes{};
#if defined(_WIN32)
    const NTSTATUS status = BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status))
        return std::nullopt;
#elif defined(__linux__)
    // getrandom may return fewer bytes or be interrupted by a signal before
    // the pool is ready; it never hands out bytes from an unseeded pool.
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(got);
    }
#else
    if (getentropy(bytes.data(), bytes.size()) != 0)
        return std::nullopt;
#endif
    return bytes;
}

std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes) {
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10xx
    constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

std::optional<std::string> new_uuid_v4() {
    auto bytes = os_random_bytes();
    if (!bytes)
        return std::nullopt;
    return format_uuid_v4(*bytes);
}

}  // namespace harbrook::api::items
