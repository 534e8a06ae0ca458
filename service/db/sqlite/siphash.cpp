/*
 * Computes a keyed 64-bit hash over a stream of bytes that may arrive in pieces of any size. Bytes
 * gather in a tail until eight of them form a block, which is mixed into four state words. The
 * final step mixes in the leftover bytes and the length on a copy of the state, so writing can go
 * on afterwards.
 */
#include "service/db/sqlite/siphash.hpp"

#include <bit>

namespace harbrook::db::sqlite {
namespace {

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t block) {
    State s{v0_, v1_, v2_, v3_};
    s.v3 ^= block;
    s.round();
    s.v0 ^= block;
    v0_ = s.v0, v1_ = s.v1, v2_ = s.v2, v3_ = s.v3;
}

void SipHasher13::write_byte(std::uint8_t byte) {
    // The byte's place in the block comes from the length before it is counted: with length_ at
    // 10, the byte goes to slot 2, shifted left by 16 bits.
    tail_ |= std::uint64_t{byte} << (8 * (length_ % 8));
    ++length_;
    if (length_ % 8 == 0) {
        compress(tail_);
        tail_ = 0;
    }
}

void SipHasher13::write(std::string_view bytes) {
    std::size_t i = 0;
    // Fill the pending block byte by byte, then take whole blocks directly.
    while (i < bytes.size() && length_ % 8 != 0)
        write_byte(static_cast<std::uint8_t>(bytes[i++]));
    // Whole blocks are taken only with the tail empty. With 5 bytes pending, a 20-byte write
    // spends 3 on filling the tail, 16 on two blocks here and leaves 1 for the loop below.
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t block = 0;
        // Going from the last byte down puts the first byte in the lowest bits, the layout
        // write_byte builds, whatever the machine's byte order.
        for (int b = 7; b >= 0; --b) {
            block =
                (block << 8) | static_cast<std::uint8_t>(bytes[i + static_cast<std::size_t>(b)]);
        }
        compress(block);
        length_ += 8;
    }
    while (i < bytes.size())
        write_byte(static_cast<std::uint8_t>(bytes[i++]));
}

std::uint64_t SipHasher13::finish() const {
    // The tail holds at most seven bytes here, so the top byte is free for the length modulo 256;
    // 300 bytes written give 44.
    const std::uint64_t last = tail_ | ((length_ & 0xff) << 56);
    State s{v0_, v1_, v2_, v3_};
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace harbrook::db::sqlite
