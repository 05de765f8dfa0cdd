#pragma once
// Reading packed unsigned integers of 0 to 64 bits, most significant bit
// first, across octet boundaries. Bits beyond the end of the data read as 0.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tarnwell/grib2/parser.hpp"

namespace tarnwell::grib2::unpack::detail {

using parser::Bytes;

inline std::uint64_t load_be64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// `width` bits at bit `pos`, with zeros past the end of the data.
inline std::uint64_t read_bits_padded(Bytes data, std::uint64_t pos, unsigned width) {
    if (width == 0) return 0;
    const std::uint64_t first = pos >> 3;
    unsigned __int128 acc = 0;
    for (std::uint64_t i = 0; i < 9; ++i) {
        const std::uint64_t at = first + i;
        acc = (acc << 8) | (at < data.size() ? data[at] : 0u);
    }
    // acc holds 72 bits; move the wanted first bit to bit 127.
    acc <<= 56 + (pos & 7);
    return static_cast<std::uint64_t>(acc >> (128 - width));
}

// Calls out(i, x) for `count` integers of `width` bits from bit `pos` on.
template <class Out>
inline void for_each_packed(Bytes data, std::uint64_t pos, std::size_t count, unsigned width, Out&& out) {
    const std::uint8_t* p = data.data();
    const std::uint64_t size = data.size();
    std::size_t i = 0;
    if (width == 0) {
        for (; i < count; ++i) out(i, 0);
        return;
    }
    if (width == 8 && (pos & 7) == 0) {
        const std::uint64_t start = pos >> 3;
        const std::size_t whole = start < size ? static_cast<std::size_t>(std::min<std::uint64_t>(count, size - start)) : 0;
        const std::uint8_t* q = p + start;
        for (; i < whole; ++i) out(i, q[i]);
    } else if (width == 16 && (pos & 7) == 0) {
        const std::uint64_t start = pos >> 3;
        const std::size_t whole =
            start < size ? static_cast<std::size_t>(std::min<std::uint64_t>(count, (size - start) / 2)) : 0;
        const std::uint8_t* q = p + start;
        for (; i < whole; ++i) out(i, static_cast<std::uint64_t>((q[2 * i] << 8) | q[2 * i + 1]));
    } else if (width <= 57) {
        // One unaligned big-endian load per integer while 8 octets remain.
        const std::uint64_t last_byte_ok = size >= 8 ? size - 8 : 0;
        const unsigned drop = 64 - width;
        if (size >= 8) {
            for (; i < count; ++i) {
                const std::uint64_t bit = pos + static_cast<std::uint64_t>(i) * width;
                const std::uint64_t byte = bit >> 3;
                if (byte > last_byte_ok) break;
                out(i, (load_be64(p + byte) << (bit & 7)) >> drop);
            }
        }
    }
    for (; i < count; ++i) out(i, read_bits_padded(data, pos + static_cast<std::uint64_t>(i) * width, width));
}

// Sequential reader over one area of packed integers.
class BitCursor {
public:
    BitCursor(Bytes data, std::uint64_t bit) : data_(data), bit_(bit) {}

    std::uint64_t get(unsigned width) {
        std::uint64_t v;
        const std::uint64_t byte = bit_ >> 3;
        if (width <= 57 && byte + 8 <= data_.size()) {
            v = width == 0 ? 0 : (load_be64(data_.data() + byte) << (bit_ & 7)) >> (64 - width);
        } else {
            v = read_bits_padded(data_, bit_, width);
        }
        bit_ += width;
        return v;
    }
    // Moves to the next octet boundary.
    void align() { bit_ = (bit_ + 7) & ~std::uint64_t{7}; }
    [[nodiscard]] std::uint64_t position() const { return bit_; }

private:
    Bytes data_;
    std::uint64_t bit_;
};

}  // namespace tarnwell::grib2::unpack::detail
