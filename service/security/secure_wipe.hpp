// Overwriting memory that held a secret (a token, a key, a header carrying
// either) before it is released, in a way the optimiser may not drop as dead
// stores. Safe from any thread on memory that thread owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace harbrook::security {

// Zeroes `size` bytes at `data`.
void secure_wipe(void* data, std::size_t size) noexcept;

// Zeroes the whole buffer of `text` (its capacity, not only its size: a
// shorter value may have been written over a longer one) and empties it.
void secure_wipe(std::string& text) noexcept;
void secure_wipe(std::wstring& text) noexcept;

void secure_wipe(std::vector<std::uint8_t>& bytes) noexcept;

// Wipes a borrowed string when the guard ends, however the scope is left (a
// short secret stays in a moved-from string's buffer).
class WipeOnExit {
  public:
    explicit WipeOnExit(std::string& text) noexcept : text_(text) {}
    ~WipeOnExit() { secure_wipe(text_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

  private:
    std::string& text_;
};

}  // namespace harbrook::security
