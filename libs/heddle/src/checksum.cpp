/*
 * Computes the lookup3 hash of a byte span. Full blocks of twelve bytes go through mix, and the
 * last one to twelve bytes through final_mix. The three state words start from the length, so zero
 * padding in the tail does not make inputs of different lengths equivalent.
 */
#include "heddle/checksum.hpp"

namespace heddle::checksum {

namespace {

// k must lie in 1 to 31, since a shift by 32 is undefined.
constexpr std::uint32_t rot(std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// lookup3.c, mix() and final(), by Bob Jenkins (2006, public domain).
constexpr void mix(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
    a -= c; a ^= rot(c, 4);  c += b;
    b -= a; b ^= rot(a, 6);  a += c;
    c -= b; c ^= rot(b, 8);  b += a;
    a -= c; a ^= rot(c, 16); c += b;
    b -= a; b ^= rot(a, 19); a += c;
    c -= b; c ^= rot(b, 4);  b += a;
}

constexpr void final_mix(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
    c ^= b; c -= rot(b, 14);
    a ^= c; a -= rot(c, 11);
    b ^= a; b -= rot(a, 25);
    c ^= b; c -= rot(b, 16);
    a ^= c; a -= rot(c, 4);
    b ^= a; b -= rot(a, 14);
    c ^= b; c -= rot(b, 24);
}

// Assembled byte by byte, so the result depends on neither alignment nor the machine's byte order.
inline std::uint32_t word(const std::uint8_t* k) {
    return static_cast<std::uint32_t>(k[0]) | (static_cast<std::uint32_t>(k[1]) << 8) |
           (static_cast<std::uint32_t>(k[2]) << 16) | (static_cast<std::uint32_t>(k[3]) << 24);
}

}  // namespace

std::uint32_t jenkins_lookup3(std::span<const std::uint8_t> bytes) noexcept {
    std::size_t length = bytes.size();
    const std::uint8_t* k = bytes.data();
    std::uint32_t a, b, c;
    a = b = c = 0xdeadbeefU + static_cast<std::uint32_t>(length);
    // Strictly greater, so that a last full block is left for final_mix: 24 bytes take one round
    // here and twelve in the tail.
    while (length > 12) {
        a += word(k);
        b += word(k + 4);
        c += word(k + 8);
        mix(a, b, c);
        length -= 12;
        k += 12;
    }
    // Only an empty input gets here with nothing left.
    if (length == 0) return c;
    // The last 1 to 12 bytes, zero-padded, as hashlittle's byte-wise tail.
    std::uint8_t tail[12] = {};
    for (std::size_t i = 0; i < length; ++i) tail[i] = k[i];
    a += word(tail);
    b += word(tail + 4);
    c += word(tail + 8);
    final_mix(a, b, c);
    return c;
}

}  // namespace heddle::checksum
