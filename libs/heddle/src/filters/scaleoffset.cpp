// The scale-offset filter (id 6): integers stored as offsets from the chunk
// minimum, floats D-scaled by a power of ten, both packed in the fewest bits
// that hold them. Follows the decompression of the HDF5 library
// (H5Zscaleoffset.c); E-scaling is refused.

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "heddle/filters/filters.hpp"
#include "nbit_internal.hpp"

namespace heddle::filters::scaleoffset {

using vorlant_base::fail;

namespace {

Error filter_error(std::string text) { return Error(Error::FilterError{std::move(text)}); }

// Bytes of the chunk header: minbits (4), the minimum's byte count (1), the
// minimum (16).
constexpr std::size_t kHeader = 21;

// size is the width of one value in bytes, minbits the number of bits it takes in the packed
// stream.
struct Params {
    std::size_t size = 0;
    std::uint32_t minbits = 0;
};

// The fill value starts at client value 8, four bytes to a word, lowest byte first. An 8-byte
// value takes words 8 and 9; a 2-byte value takes the low half of word 8.
Result<Bytes> extract_fill_bytes(std::span<const std::uint32_t> values, std::size_t size) {
    Bytes fill;
    for (std::size_t i = 8; i < values.size() && fill.size() < size; ++i) {
        for (int k = 0; k < 4 && fill.size() < size; ++k) fill.push_back(static_cast<std::uint8_t>(values[i] >> (8 * k)));
    }
    if (fill.size() < size) return fail(filter_error("scaleoffset fill value is truncated"));
    return fill;
}

// The largest code of minbits bits, for example 7 for 3 bits. The widths from 64 up are handled
// apart because shifting a 64-bit value by 64 is undefined.
std::uint64_t mask_of(std::uint32_t minbits) {
    if (minbits == 0) return 0;
    if (minbits >= 64) return UINT64_MAX;
    return (std::uint64_t{1} << minbits) - 1;
}

// n may be at most 8, or the shift would leave the 64-bit value.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

void store_le(std::uint8_t* p, std::size_t n, std::uint64_t v) {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Expands each packed code into a little-endian value of p.size bytes. Needs minbits between 1 and
// the full width, since 0 would make begin wrap around. Bytes above begin are not written, so they
// must be zero on entry.
Result<void> unpack_packed(std::span<std::uint8_t> out, std::size_t count, std::span<const std::uint8_t> packed,
                           const Params& p) {
    if (p.size > SIZE_MAX / 8) return fail(filter_error("scaleoffset datatype width overflowed"));
    if (count == 0) return {};
    const std::size_t width = 8 * p.size;
    // begin is the highest byte that holds packed bits and first_bits is how many of them it
    // holds. For 4-byte values with minbits 10, 22 bits are unused, so begin is 3 - 2 = 1 and
    // first_bits is 8 - 6 = 2: two bits go to byte 1 and eight to byte 0.
    const std::size_t begin = p.size - 1 - (width - p.minbits) / 8;
    const std::size_t first_bits = 8 - ((width - p.minbits) % 8);
    nbit::BitReader reader{packed};
    for (std::size_t i = 0; i < count; ++i) {
        if (i > SIZE_MAX / p.size) return fail(filter_error("scaleoffset output offset overflowed"));
        const std::size_t at = i * p.size;
        if (at + p.size > out.size()) return fail(filter_error("scaleoffset output range is out of bounds"));
        // The stream carries the high bits first while the output is little-endian, so the bytes
        // are filled downwards from begin.
        for (std::size_t k = begin + 1; k-- > 0;) {
            auto bits = reader.read_bits(k == begin ? first_bits : 8);
            if (!bits) return fail(filter_error("scaleoffset packed stream ended early"));
            out[at + k] = *bits;
        }
    }
    return {};
}

// Turns each code into minimum + code, or into the fill value when a fill is defined and the code
// is all ones. With minbits 3 and minimum 100, code 5 gives 105 and code 7 gives the fill.
Result<void> postprocess_integers(std::span<std::uint8_t> out, std::span<const std::uint32_t> values,
                                  const Params& p, std::uint64_t minimum) {
    const bool has_fill = values[7] != 0;
    Bytes fill;
    if (has_fill) fill = VORLANT_TRY(extract_fill_bytes(values, p.size));
    if (values[5] > 1) return fail(filter_error("scaleoffset integer sign code is not supported"));
    if (p.size != 1 && p.size != 2 && p.size != 4 && p.size != 8) {
        return fail(filter_error("scaleoffset integer decode only supports 1-, 2-, 4-, and 8-byte values"));
    }
    const std::uint64_t mask = mask_of(p.minbits);
    for (std::size_t at = 0; at + p.size <= out.size(); at += p.size) {
        const std::uint64_t u = load_le(out.data() + at, p.size);
        if (has_fill && u == mask) {
            std::memcpy(out.data() + at, fill.data(), p.size);
        } else {
            // The wraparound is what makes negative minima work without a signed path: for 1-byte
            // values with minimum 0xFE (-2), code 5 gives 0x103, stored as 0x03.
            store_le(out.data() + at, p.size, u + minimum);  // modulo 2^(8 size)
        }
    }
    return {};
}

// 10^factor by repeated squaring in double precision.
double power_of_ten(std::int32_t factor) {
    double result = 1.0;
    double base = 10.0;
    // The factor is widened before it is negated, because the lowest 32-bit integer has no
    // positive counterpart in 32 bits. For factor 5 (binary 101) the loop multiplies in 10 and
    // then 10^4.
    std::uint64_t e = factor < 0 ? -static_cast<std::int64_t>(factor) : factor;
    while (e > 0) {
        if (e & 1) result *= base;
        base *= base;
        e >>= 1;
    }
    return factor < 0 ? 1.0 / result : result;
}

// Rebuilds each float as minimum + code / 10^factor: minimum 1.5, factor 2 and code 25 give 1.75.
// The all-ones code stands for the fill value, as with integers.
Result<void> postprocess_floats(std::span<std::uint8_t> out, std::span<const std::uint32_t> values, const Params& p,
                                std::uint64_t minimum_bits) {
    if (values[0] != 0) return fail(Error(Error::UnsupportedFilter{"scaleoffset float E-scale"}));
    const double d = power_of_ten(static_cast<std::int32_t>(values[1]));
    const bool has_fill = values[7] != 0;
    Bytes fill;
    if (has_fill) fill = VORLANT_TRY(extract_fill_bytes(values, p.size));
    const std::uint64_t mask = mask_of(p.minbits);
    if (p.size == 4) {
        // The header's minimum is the bit pattern of a float, not a number to convert; a 4-byte
        // type uses its low 32 bits.
        const float minimum = std::bit_cast<float>(static_cast<std::uint32_t>(minimum_bits));
        for (std::size_t at = 0; at + 4 <= out.size(); at += 4) {
            const auto u = static_cast<std::uint32_t>(load_le(out.data() + at, 4));
            if (has_fill && u == mask) {
                std::memcpy(out.data() + at, fill.data(), 4);
                continue;
            }
            const auto v = static_cast<std::int32_t>(u);
            // The quotient is formed in double and narrowed before the addition, which then rounds
            // in float. Another order can change the last bit of the result.
            const float value = minimum + static_cast<float>(static_cast<double>(v) / d);
            store_le(out.data() + at, 4, std::bit_cast<std::uint32_t>(value));
        }
        return {};
    }
    if (p.size == 8) {
        const double minimum = std::bit_cast<double>(minimum_bits);
        for (std::size_t at = 0; at + 8 <= out.size(); at += 8) {
            const std::uint64_t u = load_le(out.data() + at, 8);
            if (has_fill && u == mask) {
                std::memcpy(out.data() + at, fill.data(), 8);
                continue;
            }
            const double value = static_cast<double>(static_cast<std::int64_t>(u)) / d + minimum;
            store_le(out.data() + at, 8, std::bit_cast<std::uint64_t>(value));
        }
        return {};
    }
    return fail(filter_error("scaleoffset floating-point decode only supports 4-byte and 8-byte values"));
}

}  // namespace

// Reverses the bytes of each whole element; a shorter remainder at the end is left alone.
void swap_endian_in_place(std::span<std::uint8_t> bytes, std::size_t size) noexcept {
    if (size <= 1) return;
    for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
        for (std::size_t i = 0, j = size - 1; i < j; ++i, --j) std::swap(bytes[at + i], bytes[at + j]);
    }
}

// Checks the parameters, reads the chunk header, unpacks the codes and then maps them to values.
// All of this works on little-endian bytes, so the swap for big-endian types has to come last.
Result<Bytes> decompress(std::span<const std::uint8_t> input, std::span<const std::uint32_t> values,
                         std::size_t max_output) {
    // The fixed count is what allows values to be indexed below without further checks.
    if (values.size() != 20) {
        return fail(filter_error("scaleoffset client data length does not match the required parameter count"));
    }
    const std::uint32_t scale_type = values[0];
    const auto factor = static_cast<std::int32_t>(values[1]);
    const std::size_t count = values[2];
    const std::uint32_t class_ = values[3];
    const std::size_t size = values[4];
    // A factor equal to the type's width in bits, such as 32 for 4-byte values, marks data stored
    // as it was. The branches that test it return the input before any header is read.
    const bool full_factor = static_cast<std::int64_t>(factor) == 8 * static_cast<std::int64_t>(size);
    bool as_float = false;
    if (class_ == 1) {
        if (scale_type == 0) {
            as_float = true;
        } else if (scale_type == 1) {
            return fail(Error(Error::UnsupportedFilter{"scaleoffset float E-scale"}));
        } else if (full_factor) {
            return Bytes(input.begin(), input.end());
        } else {
            return fail(filter_error("scaleoffset float filter has an invalid scale type"));
        }
    } else if (scale_type != 0 && full_factor) {
        return Bytes(input.begin(), input.end());
    } else if (class_ == 0) {
        if (scale_type != 2) return fail(filter_error("scaleoffset integer filter has an invalid scale type"));
    } else {
        return fail(filter_error("scaleoffset datatype class is not supported"));
    }

    if (input.size() < kHeader) return fail(filter_error("scaleoffset payload is shorter than the filter header"));
    Params p;
    p.size = size;
    p.minbits = static_cast<std::uint32_t>(load_le(input.data(), 4));
    // Besides refusing a bad header, this keeps the subtraction of minbits from the width in
    // unpack_packed from wrapping.
    if (p.size > SIZE_MAX / 8 || p.minbits > 8 * p.size) {
        return fail(filter_error("scaleoffset header encodes more bits than the datatype can hold"));
    }
    // At most 8 of the 16 bytes set aside for the minimum are read, as it has to fit in 64 bits.
    const std::size_t min_bytes = std::min<std::size_t>(input[4], 8);
    const std::uint64_t minimum = load_le(input.data() + 5, min_bytes);
    if (size != 0 && count > SIZE_MAX / size) return fail(filter_error("scaleoffset output offset overflowed"));
    const std::size_t out_len = count * size;
    // Tested before the allocation, so the sizes given in the parameters can't ask for more memory
    // than the chunk may take.
    if (out_len > max_output) {
        return fail(Error::invalid_data(
            fmt::format("scaleoffset output of {} bytes exceeds the chunk's {} bytes", out_len, max_output)));
    }
    Bytes out(out_len);
    const bool big_endian = values[6] != 0;
    // Full-width values follow the header unpacked and get no minimum added. A size of 0 also ends
    // here, with minbits 0 and no output, so the unpacker doesn't divide by it.
    if (p.minbits == 8 * p.size) {
        if (input.size() - kHeader < out_len) {
            return fail(filter_error("scaleoffset payload is shorter than the expected output"));
        }
        std::memcpy(out.data(), input.data() + kHeader, out_len);
        if (big_endian) swap_endian_in_place(out, size);
        return out;
    }
    // With minbits 0 there are no packed codes to read and each code counts as 0. The step below
    // then yields the minimum, or the fill value if one is defined, because the mask is 0 too.
    if (p.minbits > 0) VORLANT_TRY(unpack_packed(out, count, input.subspan(kHeader), p));
    if (as_float) {
        VORLANT_TRY(postprocess_floats(out, values, p, minimum));
    } else {
        VORLANT_TRY(postprocess_integers(out, values, p, minimum));
    }
    if (big_endian) swap_endian_in_place(out, size);
    return out;
}

}  // namespace heddle::filters::scaleoffset
