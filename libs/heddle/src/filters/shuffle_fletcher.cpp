#include <cstring>

#include "../buffer_pool.hpp"
#include "heddle/filters/filters.hpp"

namespace heddle::filters {

namespace shuffle {

namespace {

// Byte i of element j comes from input[i * n + j].
template <std::size_t S>
void unshuffle_fixed(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < S; ++i) out[j * S + i] = in[i * n + j];
    }
}

}  // namespace

Bytes unshuffle(std::span<const std::uint8_t> input, std::size_t s) {
    const std::size_t len = input.size();
    if (len == 0) return {};
    if (s <= 1 || s > len) return Bytes(input.begin(), input.end());
    const std::size_t n = len / s;
    Bytes out = heddle::detail::take_buffer(len);
    const std::uint8_t* in = input.data();
    switch (s) {
        case 2: unshuffle_fixed<2>(in, out.data(), n); break;
        case 4: unshuffle_fixed<4>(in, out.data(), n); break;
        case 8: unshuffle_fixed<8>(in, out.data(), n); break;
        default:
            for (std::size_t i = 0; i < s; ++i) {
                for (std::size_t j = 0; j < n; ++j) out[j * s + i] = in[i * n + j];
            }
    }
    // Trailing bytes that do not fill an element stay where they are.
    std::memcpy(out.data() + n * s, in + n * s, len - n * s);
    return out;
}

}  // namespace shuffle

namespace fletcher32 {

std::uint32_t checksum(std::span<const std::uint8_t> data) noexcept {
    std::uint32_t sum1 = 0;
    std::uint32_t sum2 = 0;
    std::size_t words = data.size() / 2;
    const std::uint8_t* p = data.data();
    while (words > 0) {
        // 360 words keep both 32-bit sums from overflowing between reductions.
        std::size_t block = words > 360 ? 360 : words;
        words -= block;
        for (; block > 0; --block, p += 2) {
            sum1 += static_cast<std::uint32_t>((p[0] << 8) | p[1]);
            sum2 += sum1;
        }
        sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
        sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
    }
    if (data.size() % 2 == 1) {
        sum1 += static_cast<std::uint32_t>(*p) << 8;
        sum2 += sum1;
        sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
        sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
    }
    sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
    sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
    return (sum2 << 16) | sum1;
}

Result<Bytes> verify_and_strip(std::span<const std::uint8_t> input) {
    if (input.size() < 4) return vorlant_base::fail(Error(Error::FilterError{"data too short for Fletcher-32 checksum"}));
    const auto data = input.first(input.size() - 4);
    const std::uint8_t* t = input.data() + data.size();
    const std::uint32_t stored = static_cast<std::uint32_t>(t[0]) | (static_cast<std::uint32_t>(t[1]) << 8) |
                                 (static_cast<std::uint32_t>(t[2]) << 16) | (static_cast<std::uint32_t>(t[3]) << 24);
    const std::uint32_t computed = checksum(data);
    // Files of HDF5 1.6.0 to 1.6.2 stored the two halves byte-swapped; such
    // a checksum is a mismatch here, as for any other damage.
    if (stored != computed) return vorlant_base::fail(Error(Error::ChecksumMismatch{stored, computed}));
    return Bytes(data.begin(), data.end());
}

}  // namespace fletcher32

}  // namespace heddle::filters
