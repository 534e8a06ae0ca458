// SipHash-1-3 (one compression round per block, three finalisation rounds)
// as an incremental hasher: the migration checksums depend on it bit for bit.
// One hasher belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string_view>

namespace harbrook::db::sqlite {

class SipHasher13 {
  public:
    // A hasher keyed with (k0, k1); the checksums use the all-zero key.
    explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

    // Appends bytes to the stream; the hash covers the concatenation of all
    // writes, however they are split.
    void write(std::string_view bytes);
    void write_byte(std::uint8_t byte);

    // The hash of everything written so far; the hasher stays usable.
    [[nodiscard]] std::uint64_t finish() const;

  private:
    void compress(std::uint64_t block);

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;    // bytes not yet forming a whole block
    std::uint64_t length_ = 0;  // total bytes written
};

}  // namespace harbrook::db::sqlite
