/*
 * Decodes the message that says where a dataset's bytes lie and the one that lists the filters
 * applied to them. Layout parsing branches on version, then on class, giving compact data held
 * inline, one contiguous block, or chunks found through an index. Versions 1 to 3 share a chunk
 * builder, while 4 and 5 use a separate parser that version 4 may run twice. The order of reads
 * differs between versions, so branches that look alike can't simply be merged.
 */
#include "heddle/messages/layout.hpp"

#include <fmt/format.h>

#include "skip.hpp"

namespace heddle::messages::layout {

using vorlant_base::fail;

namespace {

Result<std::vector<std::uint32_t>> read_u32_dims(io::Cursor& c, std::uint8_t count) {
    std::vector<std::uint32_t> dims;
    dims.reserve(count);
    for (std::uint8_t i = 0; i < count; ++i) dims.push_back(VORLANT_TRY(c.read_u32_le()));
    return dims;
}

Chunked chunked_v1_v3(std::vector<std::uint32_t> sizes, std::uint64_t address) {
    Chunked ch;
    ch.index_address = address;
    if (!sizes.empty()) {
        // The last stored value is the element size, not an extent: {10, 20, 4} becomes dims {10,
        // 20} with element_size 4. An empty list leaves element_size at its default.
        ch.element_size = sizes.back();
        sizes.pop_back();
    }
    ch.dims = std::move(sizes);
    return ch;
}

Result<Compact> read_compact(io::Cursor& c, std::uint64_t n) {
    const auto bytes = VORLANT_TRY(c.read_bytes(n));
    return Compact{{bytes.begin(), bytes.end()}};
}

// Classes 0 and 1 of versions 3 to 5: a u16 size and the bytes, or an
// address and a size.
Result<DataLayout> compact_or_contiguous(io::Cursor& c, std::uint8_t class_, std::uint8_t offset_size,
                                         std::uint8_t length_size) {
    if (class_ == 0) {
        const std::uint16_t n = VORLANT_TRY(c.read_u16_le());
        return DataLayout(VORLANT_TRY(read_compact(c, n)));
    }
    const std::uint64_t address = VORLANT_TRY(c.read_offset(offset_size));
    const std::uint64_t bytes = VORLANT_TRY(c.read_length(length_size));
    return DataLayout(Contiguous{address, bytes});
}

}  // namespace

// `widen` is added to the stored width of the extents, so a width byte of 3 is read as 3 bytes
// with 0 and as 4 bytes with 1. The caller chooses which reading to try, and has to restore the
// cursor between attempts.
Result<Chunked> parse_v4_v5_chunked(io::Cursor& c, std::uint8_t offset_size, std::uint8_t length_size,
                                    std::uint8_t /*version*/, std::uint8_t widen) {
    const std::uint8_t flags = VORLANT_TRY(c.read_u8());
    const std::uint8_t rank = VORLANT_TRY(c.read_u8());
    const std::uint8_t width = VORLANT_TRY(c.read_u8());
    Chunked ch;
    ch.dims.reserve(rank);
    for (std::uint8_t i = 0; i < rank; ++i) {
        // read_uvar refuses a total width of 0 or above 8; that error is one of the signs the
        // caller uses to try the other width.
        ch.dims.push_back(static_cast<std::uint32_t>(VORLANT_TRY(c.read_uvar(std::uint64_t{width} + widen))));
    }
    const std::uint8_t type = VORLANT_TRY(c.read_u8());
    switch (type) {
        case 1: {
            SingleChunk s;
            // The filtered size and mask are present only when this flag is set. Reading them
            // regardless would take the index address for a size.
            if (flags & 0x02) {
                s.filtered_size = VORLANT_TRY(c.read_length(length_size));
                s.filter_mask = VORLANT_TRY(c.read_u32_le());
            }
            ch.indexing = s;
            break;
        }
        case 2: ch.indexing = Implicit{}; break;
        case 3:
            // The index parameters of types 3 to 5 are stepped over and not kept, but their
            // lengths of 1, 5 and 6 bytes must be right for the address below to be read
            // correctly.
            VORLANT_TRY(c.skip(1));
            ch.indexing = FixedArray{};
            break;
        case 4:
            VORLANT_TRY(c.skip(5));
            ch.indexing = ExtensibleArray{};
            break;
        case 5:
            VORLANT_TRY(c.skip(6));
            ch.indexing = BTreeV2{};
            break;
        default: return fail(Error(Error::UnsupportedChunkIndexType{type}));
    }
    ch.index_address = VORLANT_TRY(c.read_offset(offset_size));
    // No element size is read in this form, so it is 0 here, and dims keeps all the stored values
    // without splitting off the last one as the older versions do.
    ch.element_size = 0;
    ch.unfiltered_partial_edges = (flags & 0x01) != 0;
    return ch;
}

Result<DataLayout> parse(io::Cursor& c, std::uint8_t offset_size, std::uint8_t length_size, std::uint64_t size) {
    const std::size_t start = c.pos;
    const std::uint8_t version = VORLANT_TRY(c.read_u8());
    DataLayout out;
    if (version == 1 || version == 2) {
        const std::uint8_t rank = VORLANT_TRY(c.read_u8());
        const std::uint8_t class_ = VORLANT_TRY(c.read_u8());
        VORLANT_TRY(c.skip(5));
        if (class_ > 2) return fail(Error(Error::UnsupportedLayoutClass{class_}));
        std::uint64_t address = 0;
        // Compact layouts store no address in these versions, so the extents follow the header at
        // once. Their data size comes after the extents.
        if (class_ == 1 || class_ == 2) address = VORLANT_TRY(c.read_offset(offset_size));
        auto sizes = VORLANT_TRY(read_u32_dims(c, rank));
        if (class_ == 0) {
            const std::uint32_t n = VORLANT_TRY(c.read_u32_le());
            out = VORLANT_TRY(read_compact(c, n));
        } else if (class_ == 1) {
            // The product of the extents, saturating: a damaged message
            // cannot wrap it into a small size.
            std::uint64_t bytes = 1;
            // Four extents of 65536 multiply to 2^64, so the last step gives UINT64_MAX. The zero
            // test avoids dividing by zero, and an empty list gives 1.
            for (const auto s : sizes) bytes = (s != 0 && bytes > UINT64_MAX / s) ? UINT64_MAX : bytes * s;
            out = Contiguous{address, bytes};
        } else {
            out = chunked_v1_v3(std::move(sizes), address);
        }
    } else if (version == 3) {
        const std::uint8_t class_ = VORLANT_TRY(c.read_u8());
        if (class_ < 2) {
            out = VORLANT_TRY(compact_or_contiguous(c, class_, offset_size, length_size));
        } else if (class_ == 2) {
            const std::uint8_t rank = VORLANT_TRY(c.read_u8());
            // Version 3 puts the rank before the address and the extents after it, so these reads
            // can't be reordered.
            const std::uint64_t address = VORLANT_TRY(c.read_offset(offset_size));
            out = chunked_v1_v3(VORLANT_TRY(read_u32_dims(c, rank)), address);
        } else {
            return fail(Error(Error::UnsupportedLayoutClass{class_}));
        }
    } else if (version == 4 || version == 5) {
        const std::uint8_t class_ = VORLANT_TRY(c.read_u8());
        if (class_ < 2) {
            out = VORLANT_TRY(compact_or_contiguous(c, class_, offset_size, length_size));
        } else if (class_ == 2) {
            // Marks the start of the chunk fields, so that a second attempt can read the same
            // bytes again.
            const std::size_t at = c.pos;
            auto first = parse_v4_v5_chunked(c, offset_size, length_size, version, 0);
            // Only version 4 gets a second attempt, with extents one byte wider. It is made just
            // for errors that a wrong width can cause: running out of data, an unknown index type
            // or an impossible integer size.
            if (!first && version == 4) {
                const Error& e = first.error();
                const auto* invalid = e.get_if<Error::InvalidData>();
                const bool retry = e.is<Error::UnexpectedEof>() || e.is<Error::UnsupportedChunkIndexType>() ||
                                   (invalid && invalid->description.starts_with("unsupported variable integer size:"));
                if (retry) {
                    c.pos = at;
                    first = parse_v4_v5_chunked(c, offset_size, length_size, version, 1);
                }
            }
            // After a retry this reports the second attempt's error, as the first has been
            // overwritten.
            if (!first) return fail(std::move(first).error());
            out = std::move(*first);
        } else {
            return fail(Error(Error::UnsupportedLayoutClass{class_}));
        }
    } else {
        return fail(Error(Error::UnsupportedLayoutVersion{version}));
    }
    VORLANT_TRY(skip_to_end(c, start, size));
    return out;
}

}  // namespace heddle::messages::layout

namespace heddle::messages::filter_pipeline {

using vorlant_base::fail;

Result<FilterPipelineMessage> parse(io::Cursor& c, std::uint64_t size) {
    const std::size_t start = c.pos;
    const std::uint8_t version = VORLANT_TRY(c.read_u8());
    if (version != 1 && version != 2) return fail(Error(Error::UnsupportedFilterPipelineVersion{version}));
    const std::uint8_t count = VORLANT_TRY(c.read_u8());
    if (version == 1) VORLANT_TRY(c.skip(6));
    FilterPipelineMessage m;
    m.filters.reserve(count);
    for (std::uint8_t i = 0; i < count; ++i) {
        FilterDescription f;
        f.id = VORLANT_TRY(c.read_u16_le());
        std::uint16_t name_len = 0;
        // From version 2 on, filters with an id below 256 carry no name length, so name_len stays
        // 0 and the name is skipped. Version 1 stores the length for each filter.
        if (version == 1 || f.id >= 256) name_len = VORLANT_TRY(c.read_u16_le());
        VORLANT_TRY(c.read_u16_le());  // flags
        const std::uint16_t values = VORLANT_TRY(c.read_u16_le());
        if (name_len > 0) {
            f.name = VORLANT_TRY(c.read_fixed_string(name_len));
            // Version 1 pads the name to a multiple of 8: a 10-byte name is followed by 6 bytes to
            // skip.
            if (version == 1) VORLANT_TRY(c.skip((name_len + 7u) / 8u * 8u - name_len));
        }
        // Each value takes 4 bytes, so the reservation never exceeds what the remaining data could
        // hold.
        f.client_data.reserve(std::min<std::size_t>(values, c.remaining() / 4));
        for (std::uint16_t k = 0; k < values; ++k) f.client_data.push_back(VORLANT_TRY(c.read_u32_le()));
        // Version 1 keeps the values in 8-byte units: 3 values fill 12 bytes, and 4 more are
        // skipped before the next filter.
        if (version == 1 && (values % 2) == 1) VORLANT_TRY(c.skip(4));
        m.filters.push_back(std::move(f));
    }
    VORLANT_TRY(skip_to_end(c, start, size));
    return m;
}

}  // namespace heddle::messages::filter_pipeline
