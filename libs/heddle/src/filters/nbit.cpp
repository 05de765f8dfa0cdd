// The n-bit filter (id 5): every atomic value keeps only its precision bits,
// packed most significant bit first with no gap. Follows the decompression
// of the HDF5 library (H5Znbit.c), with each out-of-range read or write an
// error.

#include <memory>
#include <new>

#include <fmt/format.h>

#include "heddle/filters/filters.hpp"
#include "nbit_internal.hpp"

namespace heddle::filters::nbit {

using vorlant_base::fail;

namespace {

Error filter_error(std::string text) { return Error(Error::FilterError{std::move(text)}); }

// Descriptors nest (arrays, compound members) at most this deep.
constexpr int kMaxDescriptorDepth = 32;

Result<std::uint32_t> next_u32(std::span<const std::uint32_t> values, std::size_t& index, const char* label) {
    if (index >= values.size()) return fail(filter_error(fmt::format("{} is missing", label)));
    return values[index++];
}

// Bounds that decode_into relies on: with them the unused high bits, 8 * size - precision -
// offset, cannot go negative. In a 2-byte value, precision 12 fits with offset 4 but not with 5.
Result<void> validate_atomic(std::size_t size, std::size_t precision, std::size_t offset) {
    if (size == 0) return fail(filter_error("nbit atomic size must be non-zero"));
    if (precision == 0 || precision > 8 * size) return fail(filter_error("nbit atomic precision is invalid"));
    if (precision + offset > 8 * size) return fail(filter_error("nbit atomic precision and offset exceed the type width"));
    return {};
}

// Reads one descriptor, a class number and then its fields, and calls itself for an array's base
// type and a compound's members. The depth limit keeps damaged client data from exhausting the
// stack.
Result<TypeDesc> parse_desc(std::span<const std::uint32_t> values, std::size_t& index, int depth) {
    if (depth > kMaxDescriptorDepth) {
        return fail(filter_error(fmt::format("nbit type descriptor nests deeper than {} levels", kMaxDescriptorDepth)));
    }
    if (index >= values.size()) return fail(filter_error("nbit client data ended while parsing a type descriptor"));
    const std::uint32_t class_ = values[index++];
    TypeDesc d;
    switch (class_) {
        case 1: {
            d.kind = TypeDesc::Kind::Atomic;
            d.size = VORLANT_TRY(next_u32(values, index, "nbit atomic size"));
            d.order = VORLANT_TRY(next_u32(values, index, "nbit atomic byte order"));
            d.precision = VORLANT_TRY(next_u32(values, index, "nbit atomic precision"));
            d.offset = VORLANT_TRY(next_u32(values, index, "nbit atomic offset"));
            VORLANT_TRY(validate_atomic(d.size, d.precision, d.offset));
            return d;
        }
        case 2: {
            d.kind = TypeDesc::Kind::Array;
            d.size = VORLANT_TRY(next_u32(values, index, "nbit array size"));
            if (d.size == 0) return fail(filter_error("nbit array size must be non-zero"));
            TypeDesc base = VORLANT_TRY(parse_desc(values, index, depth + 1));
            if (base.size == 0 || d.size % base.size != 0) {
                return fail(filter_error("nbit array size is inconsistent with its base type"));
            }
            d.members.push_back(std::move(base));
            d.member_offsets.push_back(0);
            return d;
        }
        case 3: {
            d.kind = TypeDesc::Kind::Compound;
            d.size = VORLANT_TRY(next_u32(values, index, "nbit compound size"));
            // Records of no bytes would let a chunk loop over empty elements
            // without reading a bit; the library never writes them.
            if (d.size == 0) return fail(filter_error("nbit compound size must be non-zero"));
            const std::uint32_t count = VORLANT_TRY(next_u32(values, index, "nbit compound member count"));
            // Members are appended as they are read, with no reservation from count, so an
            // overlarge count ends in a missing-value error when the client data runs out.
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint32_t offset = VORLANT_TRY(next_u32(values, index, "nbit compound member offset"));
                d.members.push_back(VORLANT_TRY(parse_desc(values, index, depth + 1)));
                d.member_offsets.push_back(offset);
            }
            return d;
        }
        case 4: {
            d.kind = TypeDesc::Kind::NoOp;
            d.size = VORLANT_TRY(next_u32(values, index, "nbit no-op size"));
            if (d.size == 0) return fail(filter_error("nbit no-op size must be non-zero"));
            return d;
        }
        default: return fail(filter_error("nbit encountered an unknown descriptor class"));
    }
}

Result<void> check_range(std::size_t b, std::size_t size, std::size_t out_len) {
    // Tested first so that the sum in the next check cannot wrap.
    if (b > SIZE_MAX - size) return fail(filter_error("nbit output size overflowed"));
    if (b + size > out_len) return fail(filter_error("nbit output range is out of bounds"));
    return {};
}

}  // namespace

// Takes n bits, most significant first, across byte ends where needed. bits_left counts the unread
// low bits of input[byte] and goes back to 8 whenever a byte is used up. From byte 0xB3 a read of
// 3 gives 101 and leaves 5; a read of 6 then takes 10011 and one bit of the next byte.
Result<std::uint8_t> BitReader::read_bits(std::size_t n) {
    if (n >= 9) return fail(filter_error("nbit attempted to read more than one byte of packed bits"));
    std::uint32_t value = 0;
    while (n > 0) {
        if (byte >= input.size()) return fail(filter_error("nbit packed stream ended early"));
        const std::size_t t = std::min(bits_left, n);
        const std::uint32_t b = input[byte];
        value = (value << t) | ((b >> (bits_left - t)) & ((1u << t) - 1));
        bits_left -= t;
        n -= t;
        if (bits_left == 0) {
            ++byte;
            bits_left = 8;
        }
    }
    return static_cast<std::uint8_t>(value);
}

// Writes one value of this type at byte b of out, and recurses for arrays and compounds. All
// levels share the reader, so the bits of neighbouring values follow each other without padding.
Result<void> TypeDesc::decode_into(std::span<std::uint8_t> out, std::size_t b, BitReader& reader) const {
    switch (kind) {
        case Kind::Atomic: {
            VORLANT_TRY(check_range(b, size, out.size()));
            const std::size_t L = 8 * size;
            const std::size_t p = precision;
            const std::size_t o = offset;
            std::ptrdiff_t begin = 0;
            std::ptrdiff_t end = 0;
            int step = 0;
            // Both orders visit bytes from the most significant to the least, as the stream is
            // packed. Order 0 has the most significant byte last, so the walk goes down: size 2,
            // precision 12, offset 2 gives begin 1 and end 0. An upper edge that falls exactly on
            // a byte boundary belongs to the byte below, hence the correction by 1.
            if (order == 0) {
                begin = static_cast<std::ptrdiff_t>((p + o) / 8) - ((p + o) % 8 == 0 ? 1 : 0);
                end = static_cast<std::ptrdiff_t>(o / 8);
                step = -1;
            } else if (order == 1) {
                // The same value in order 1 runs from byte 0 up to byte 1.
                begin = static_cast<std::ptrdiff_t>((L - p - o) / 8);
                end = static_cast<std::ptrdiff_t>((L - o) / 8) - (o % 8 == 0 ? 1 : 0);
                step = 1;
            } else {
                return fail(filter_error("nbit encountered an unknown byte order"));
            }
            for (std::ptrdiff_t k = begin;; k += step) {
                std::uint8_t v = 0;
                // The value lies within one byte, with both edges inside it: precision 3 at offset
                // 2 is read as 3 bits and shifted left by 2.
                if (begin == end) {
                    v = static_cast<std::uint8_t>(VORLANT_TRY(reader.read_bits(p)) << (o % 8));
                } else if (k == begin) {
                    // The top byte skips the unused high bits and needs no shift: for precision 12
                    // at offset 2 in 16 bits, 2 are unused, so 6 are read, and the last byte
                    // supplies the other 6, shifted by 2.
                    v = VORLANT_TRY(reader.read_bits(8 - ((L - p - o) % 8)));
                } else if (k == end) {
                    v = static_cast<std::uint8_t>(VORLANT_TRY(reader.read_bits(8 - (o % 8))) << (o % 8));
                } else {
                    v = VORLANT_TRY(reader.read_bits(8));
                }
                // Bytes outside begin to end are not written and keep what out held.
                out[b + static_cast<std::size_t>(k)] = v;
                if (k == end) break;
            }
            return {};
        }
        case Kind::Array: {
            const TypeDesc& base = members.front();
            if (base.size == 0 || size % base.size != 0) {
                return fail(filter_error("nbit array size is inconsistent with its base type"));
            }
            for (std::size_t i = 0; i < size / base.size; ++i) VORLANT_TRY(base.decode_into(out, b + i * base.size, reader));
            return {};
        }
        case Kind::Compound: {
            for (std::size_t m = 0; m < members.size(); ++m) {
                const TypeDesc& member = members[m];
                const std::size_t member_offset = member_offsets[m];
                // Checked against the record and not only against out, since a member past the
                // record's end would overwrite the next record.
                if (member_offset > SIZE_MAX - member.size) return fail(filter_error("nbit compound member offset overflowed"));
                if (member_offset + member.size > size) {
                    return fail(filter_error("nbit compound member extends past the record size"));
                }
                VORLANT_TRY(member.decode_into(out, b + member_offset, reader));
            }
            return {};
        }
        case Kind::NoOp: {
            VORLANT_TRY(check_range(b, size, out.size()));
            for (std::size_t i = 0; i < size; ++i) out[b + i] = VORLANT_TRY(reader.read_bits(8));
            return {};
        }
    }
    return {};
}

Result<TypeDesc> parse_desc(std::span<const std::uint32_t> values, std::size_t& index) {
    return parse_desc(values, index, 0);
}

// Adds up the bits decode_into would read for one value, saturating at SIZE_MAX instead of
// wrapping: an array of 12 bytes over 4-byte atoms of precision 10 takes 30. A compound without
// members takes 0.
std::size_t TypeDesc::min_bits() const noexcept {
    auto add = [](std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; };
    switch (kind) {
        case Kind::Atomic: return precision;
        case Kind::NoOp: return size > SIZE_MAX / 8 ? SIZE_MAX : 8 * size;
        case Kind::Array: {
            const std::size_t count = members.front().size == 0 ? 0 : size / members.front().size;
            const std::size_t each = members.front().min_bits();
            return each != 0 && count > SIZE_MAX / each ? SIZE_MAX : count * each;
        }
        case Kind::Compound: {
            std::size_t total = 0;
            for (const auto& m : members) total = add(total, m.min_bits());
            return total;
        }
    }
    return 0;
}

// Client data holds its own length, a flag, the element count and then one type descriptor. For
// {8, 0, 100, 1, 4, 0, 10, 0} that is 100 values of 4 bytes with 10 bits each: 400 bytes of output
// from 125 bytes of input.
Result<Bytes> decompress(std::span<const std::uint8_t> input, std::span<const std::uint32_t> values,
                         std::size_t max_output) {
    if (values.size() < 3) return fail(filter_error("nbit filter is missing required client data"));
    if (values[0] != values.size()) {
        return fail(filter_error("nbit client data length does not match the encoded parameter count"));
    }
    // With a nonzero flag the input is returned as it is, and the descriptor is not read.
    if (values[1] != 0) return Bytes(input.begin(), input.end());
    const std::size_t n = values[2];
    std::size_t index = 3;
    const TypeDesc desc = VORLANT_TRY(parse_desc(values, index));
    if (index != values.size()) return fail(filter_error("nbit client data contained trailing parameters"));
    if (desc.size != 0 && n > SIZE_MAX / desc.size) return fail(filter_error("nbit output size overflowed"));
    const std::size_t out_len = n * desc.size;
    if (out_len > max_output) {
        return fail(Error::invalid_data(
            fmt::format("nbit output of {} bytes exceeds the chunk's {} bytes", out_len, max_output)));
    }
    // Each element takes a known number of bits of the stream: more
    // elements than the stream holds cannot be decoded, and are refused
    // before the output is made.
    const std::size_t bits = desc.min_bits();
    // Dividing keeps n * bits from overflowing. In the example above, 124 bytes hold 992 bits,
    // room for 99 values, and are refused. A type of zero bits skips the test, as it would divide
    // by zero.
    if (bits > 0 && n > 0 && n > (input.size() * 8) / bits) return fail(filter_error("nbit packed stream ended early"));
    Bytes out(out_len);
    BitReader reader{input};
    // The product n * desc.size was checked above, so no element's position can wrap.
    for (std::size_t i = 0; i < n; ++i) VORLANT_TRY(desc.decode_into(out, i * desc.size, reader));
    return out;
}

}  // namespace heddle::filters::nbit
