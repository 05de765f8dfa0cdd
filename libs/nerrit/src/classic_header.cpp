// The classic header: one forward pass over big-endian fields whose widths
// depend on the format. Counts come from the file, so no list reserves more
// room than the remaining header bytes can describe.

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "nerrit/classic.hpp"

namespace nerrit::classic::header {

namespace {

// Turns the raw header bytes of a classic file into a ClassicHeader, or stops at the first
// malformed or truncated field with an error. parse_header drives one Cursor through the record
// count, dimensions, global attributes and variables, in the order they are stored. The cursor's
// position is the state the steps share, so each field must be consumed, padding included, before
// the next can be read. Variables refer to dimensions by index, which works because the dimension
// list is complete by then. Names must be valid UTF-8, while attribute text is repaired instead of
// refused.
constexpr std::uint32_t kNcDimension = 10;
constexpr std::uint32_t kNcVariable = 11;
constexpr std::uint32_t kNcAttribute = 12;

Error invalid(std::string text) { return Error::invalid_data(std::move(text)); }

// Where an invalid UTF-8 sequence starts and how long it is (0 = incomplete
// at the end); none when the text is valid.
std::optional<std::pair<std::size_t, std::size_t>> utf8_fault(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // The lead byte fixes the sequence length and the range of the second byte. C0, C1 and F5
        // to FF can't start a sequence, and a continuation byte can't either, so these are faults
        // of length 1.
        const auto c = s[i];
        std::size_t len = 0;
        std::uint32_t lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // These narrowed ranges refuse overlong forms (after E0 and F0), the surrogates U+D800
            // to U+DFFF (after ED) and values above U+10FFFF (after F4).
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return std::pair{i, std::size_t{1}};
        }
        for (std::size_t k = 1; k < len; ++k) {
            // Running out of input is told apart from a wrong byte: E2 82 at the end gives length
            // 0, while E2 82 41 gives length 2, so that 41 is decoded again as a character of its
            // own.
            if (i + k >= s.size()) return std::pair{i, std::size_t{0}};
            const auto b = s[i + k];
            const auto l = k == 1 ? lo : 0x80u, h = k == 1 ? hi : 0xBFu;
            if (b < l || b > h) return std::pair{i, k};
        }
        i += len;
    }
    return std::nullopt;
}

// Lossy decoding: each invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // The fault's index is relative to the subspan, hence the additions to i below. For 41 FF
        // 42 the fault is (1, 1): "A" and U+FFFD are appended, i becomes 2, and the next round
        // appends "B".
        const auto fault = utf8_fault(s.subspan(i));
        if (!fault) {
            out.append(reinterpret_cast<const char*>(s.data() + i), s.size() - i);
            break;
        }
        out.append(reinterpret_cast<const char*>(s.data() + i), fault->first);
        out += "\xEF\xBF\xBD";
        // An incomplete sequence reaches the end of the input, so the whole rest is skipped and
        // yields one U+FFFD.
        const auto skip = fault->second == 0 ? s.size() - i - fault->first : fault->second;
        i += fault->first + std::max<std::size_t>(skip, 1);
    }
    return out;
}

// Reads n big-endian numbers of 2, 4 or 8 bytes; U has no one-byte case, so byte-sized types are
// taken directly by parse_att_list. A count larger than the data ends with the error of the first
// take that runs short.
template <class T>
Result<std::vector<T>> read_values(Cursor& c, std::uint64_t n) {
    std::vector<T> out;
    // Never more room than the remaining bytes could fill.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, c.remaining() / sizeof(T))));
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto bytes = VORLANT_TRY(c.take(sizeof(T)));
        using U = std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                     std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
        U bits;
        // The source bytes may be unaligned for T, so they are copied, and they are swapped as an
        // integer before being viewed as T, since a float in the wrong byte order isn't a
        // meaningful value.
        std::memcpy(&bits, bytes.data(), sizeof(T));
        out.push_back(std::bit_cast<T>(std::byteswap(bits)));
    }
    return out;
}

}  // namespace

// take and skip build this error before moving the cursor, so the offset shown is where the failed
// read began.
Error Cursor::short_error(std::uint64_t needed) const {
    return invalid(fmt::format("unexpected end of header at offset {}: need {} bytes, have {}", pos, needed,
                               remaining()));
}

// Returns a view into the header bytes, not a copy, so it lives only as long as they do. Comparing
// n with what remains, instead of adding it to pos, keeps a huge n from wrapping past the check.
Result<std::span<const std::uint8_t>> Cursor::take(std::uint64_t n) {
    if (n > remaining()) return std::unexpected(short_error(n));
    const auto out = data.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(n));
    pos += n;
    return out;
}

Result<void> Cursor::skip(std::uint64_t n) {
    if (n > remaining()) return std::unexpected(short_error(n));
    pos += n;
    return {};
}

Result<std::uint16_t> Cursor::read_u16_be() {
    const auto b = VORLANT_TRY(take(2));
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

Result<std::uint32_t> Cursor::read_u32_be() {
    const auto b = VORLANT_TRY(take(4));
    // Each high byte is widened to 32 unsigned bits first; shifted as a plain int, a top byte of
    // 0x80 or more would reach the sign bit.
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

Result<std::uint64_t> Cursor::read_u64_be() {
    const auto b = VORLANT_TRY(take(8));
    std::uint64_t v = 0;
    for (const auto x : b) v = (v << 8) | x;
    return v;
}

// Counts, sizes and dimension indices take 8 bytes in CDF-5 and 4 in the other formats, where the
// value is widened so that callers handle one type.
Result<std::uint64_t> Cursor::read_count(NcFormat format) {
    if (format == NcFormat::Cdf5) return read_u64_be();
    return VORLANT_TRY(read_u32_be());
}

Result<std::string> Cursor::read_name(NcFormat format) {
    const auto n = VORLANT_TRY(read_count(format));
    const auto bytes = VORLANT_TRY(take(n));
    // Names are padded to a multiple of 4 bytes that the count leaves out: a 5-byte name is
    // followed by 3 bytes to skip, and an 8-byte name by none.
    if (n % 4 != 0) VORLANT_TRY(skip(4 - n % 4));
    if (const auto fault = utf8_fault(bytes)) {
        const auto detail =
            fault->second == 0
                ? fmt::format("incomplete utf-8 byte sequence from index {}", fault->first)
                : fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->second, fault->first);
        return std::unexpected(invalid(fmt::format("invalid UTF-8 name: {}", detail)));
    }
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Serves both the global attributes and those of each variable, leaving the cursor just past the
// list.
Result<std::vector<types::NcAttribute>> parse_att_list(Cursor& c, NcFormat format) {
    const auto tag = VORLANT_TRY(c.read_u32_be());
    // Tag 0 stands for an absent list. Its count field is still stored, so it is read below before
    // the empty result is returned.
    if (tag != 0 && tag != kNcAttribute) {
        return std::unexpected(
            invalid(fmt::format("expected NC_ATTRIBUTE tag (0x{:08X}), got 0x{:08X}", kNcAttribute, tag)));
    }
    const auto count = VORLANT_TRY(c.read_count(format));
    std::vector<types::NcAttribute> out;
    if (tag == 0) return out;
    // An attribute takes at least 12 header bytes.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, c.remaining() / 12)));
    for (std::uint64_t i = 0; i < count; ++i) {
        types::NcAttribute a;
        a.name = VORLANT_TRY(c.read_name(format));
        const auto code = VORLANT_TRY(c.read_u32_be());
        const auto type = types::NcType::from_classic_code(code);
        if (!type) return std::unexpected(invalid(fmt::format("unknown NC type code {}", code)));
        const auto n = VORLANT_TRY(c.read_count(format));
        const std::uint64_t L = n * type->size();  // modulo 2^64, as the format defines it
        switch (code) {
            case 1: case 2: case 7: {
                const auto bytes = VORLANT_TRY(c.take(L));
                if (code == 1) {
                    a.value.value = std::vector<std::int8_t>(bytes.begin(), bytes.end());
                } else if (code == 7) {
                    a.value.value = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
                } else {
                    // Trailing NULs are dropped after decoding, so "m" followed by two NULs
                    // becomes "m"; a NUL inside the text stays.
                    auto text = utf8_lossy(bytes);
                    while (!text.empty() && text.back() == '\0') text.pop_back();
                    a.value.value = std::move(text);
                }
                break;
            }
            // The wider types are read by element count n, not by L, so a product that wrapped
            // can't pass for a short list.
            case 3: a.value.value = VORLANT_TRY(read_values<std::int16_t>(c, n)); break;
            case 4: a.value.value = VORLANT_TRY(read_values<std::int32_t>(c, n)); break;
            case 5: a.value.value = VORLANT_TRY(read_values<float>(c, n)); break;
            case 6: a.value.value = VORLANT_TRY(read_values<double>(c, n)); break;
            case 8: a.value.value = VORLANT_TRY(read_values<std::uint16_t>(c, n)); break;
            case 9: a.value.value = VORLANT_TRY(read_values<std::uint32_t>(c, n)); break;
            case 10: a.value.value = VORLANT_TRY(read_values<std::int64_t>(c, n)); break;
            case 11: a.value.value = VORLANT_TRY(read_values<std::uint64_t>(c, n)); break;
        }
        // Values are padded like names: three shorts make 6 bytes, so 2 are skipped. A wrapped L
        // still gives the right remainder, because 2^64 is a multiple of 4.
        if (L % 4 != 0) VORLANT_TRY(c.skip(4 - L % 4));
        out.push_back(std::move(a));
    }
    return out;
}

Result<ClassicHeader> parse_header(std::span<const std::uint8_t> bytes, NcFormat format) {
    Cursor c(bytes);
    // The first 4 bytes are the magic and version; the caller has already turned them into
    // `format`.
    VORLANT_TRY(c.skip(4));
    ClassicHeader h;
    if (format == NcFormat::Cdf5) {
        h.numrecs = VORLANT_TRY(c.read_u64_be());
        // The streaming marker means "not yet known" in every format: read
        // as no records, else a record variable would claim 2^64 - 1 of them.
        if (h.numrecs == UINT64_MAX) h.numrecs = 0;
    } else {
        h.numrecs = VORLANT_TRY(c.read_u32_be());
        if (h.numrecs == 0xFFFFFFFFu) h.numrecs = 0;
    }

    const auto dim_tag = VORLANT_TRY(c.read_u32_be());
    if (dim_tag != 0 && dim_tag != kNcDimension) {
        return std::unexpected(
            invalid(fmt::format("expected NC_DIMENSION tag (0x{:08X}), got 0x{:08X}", kNcDimension, dim_tag)));
    }
    const auto ndims = VORLANT_TRY(c.read_count(format));
    if (dim_tag == kNcDimension) {
        // A dimension takes at least 8 bytes, a name count and a size, so this bound doesn't fall
        // short of a list that fits.
        h.dimensions.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(ndims, c.remaining() / 8)));
        for (std::uint64_t i = 0; i < ndims; ++i) {
            types::NcDimension d;
            d.name = VORLANT_TRY(c.read_name(format));
            d.size = VORLANT_TRY(c.read_count(format));
            // A stored size of 0 marks the record dimension. The flag keeps that fact once the
            // size is replaced by the record count at the end.
            d.is_unlimited = d.size == 0;
            h.dimensions.push_back(std::move(d));
        }
    }

    h.global_attributes = VORLANT_TRY(parse_att_list(c, format));

    const auto var_tag = VORLANT_TRY(c.read_u32_be());
    if (var_tag != 0 && var_tag != kNcVariable) {
        return std::unexpected(
            invalid(fmt::format("expected NC_VARIABLE tag (0x{:08X}), got 0x{:08X}", kNcVariable, var_tag)));
    }
    const auto nvars = VORLANT_TRY(c.read_count(format));
    if (var_tag == kNcVariable) {
        h.variables.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(nvars, c.remaining() / 24)));
        for (std::uint64_t i = 0; i < nvars; ++i) {
            types::NcVariable v;
            v.name = VORLANT_TRY(c.read_name(format));
            const auto rank = VORLANT_TRY(c.read_count(format));
            v.dimensions.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(rank, c.remaining() / 4)));
            for (std::uint64_t k = 0; k < rank; ++k) {
                const auto id = VORLANT_TRY(c.read_count(format));
                // The index comes from the file and must be checked before it is used; with 3
                // dimensions, 0 to 2 are valid.
                if (id >= h.dimensions.size()) {
                    return std::unexpected(
                        invalid(fmt::format("variable '{}' references dimension index {} but only {} dimensions exist",
                                            v.name, id, h.dimensions.size())));
                }
                // The variable gets its own copy of the dimension, still with size 0 if it is the
                // record dimension.
                v.dimensions.push_back(h.dimensions[static_cast<std::size_t>(id)]);
                v.is_record_var = v.is_record_var || v.dimensions.back().is_unlimited;
            }
            v.attributes = VORLANT_TRY(parse_att_list(c, format));
            const auto code = VORLANT_TRY(c.read_u32_be());
            const auto type = types::NcType::from_classic_code(code);
            if (!type) return std::unexpected(invalid(fmt::format("unknown NC type code {}", code)));
            v.dtype = *type;
            const auto vsize = VORLANT_TRY(c.read_count(format));
            std::uint64_t begin = 0;
            // The width of the data offset doesn't follow read_count: Offset64 keeps 4-byte counts
            // but stores 8-byte offsets.
            switch (format) {
                case NcFormat::Classic: begin = VORLANT_TRY(c.read_u32_be()); break;
                case NcFormat::Offset64:
                case NcFormat::Cdf5: begin = VORLANT_TRY(c.read_u64_be()); break;
                default:
                    return std::unexpected(invalid(
                        "internal error: entered unreachable code: classic parser only handles CDF-1/2/5"));
            }
            v.data_offset = begin;
            // vsize covers the whole variable when it is fixed, but a single record's share when
            // it is a record variable, so it goes into one of two fields and the other is 0.
            v.data_size = v.is_record_var ? 0 : vsize;
            v.record_size = v.is_record_var ? vsize : 0;
            h.variables.push_back(std::move(v));
        }
    }

    // Record dimensions get their real size here. The variables hold copies, so both lists need
    // the change: with 12 records, a variable over (time, 3) goes from shape (0, 3) to (12, 3).
    for (auto& d : h.dimensions) {
        if (d.is_unlimited) d.size = h.numrecs;
    }
    for (auto& v : h.variables) {
        for (auto& d : v.dimensions) {
            if (d.is_unlimited) d.size = h.numrecs;
        }
    }
    return h;
}

}  // namespace nerrit::classic::header
