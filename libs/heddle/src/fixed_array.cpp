/*
 * Reads the chunk index that HDF5 keeps as a fixed array: a header leads to one data block whose
 * entries, in order of chunk number, hold chunk addresses. Large data blocks are split into pages,
 * each with its own checksum, and a bitmap tells which pages were written. Without bounds the
 * whole block is fetched in one read and walked in order. With bounds the wanted chunk positions
 * are turned into indexes, and just the pages holding them are loaded. Both ways leave out entries
 * whose address is undefined.
 */
#include "heddle/fixed_array.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "array_entries.hpp"
#include "heddle/selection.hpp"

namespace heddle::fixed_array {

using vorlant_base::fail;

namespace {

// Counts and sizes here come from the file, so the products and sums that form read lengths and
// addresses go through checked helpers that report overflow as an error.
Result<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
    return dataset::checked_mul_usize(a, b, "fixed array size");
}
Result<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
    return dataset::checked_add_usize(a, b, "fixed array size");
}

// Compares as many characters as bytes holds, so sig must be at least that long.
bool signature_is(std::span<const std::uint8_t> bytes, const char* sig) {
    return std::equal(bytes.begin(), bytes.end(), sig);
}

// The page geometry of a data block: paged when it holds more entries than
// one page (HDF5 file format, fixed array data block).
struct Pages {
    bool paged = false;
    std::uint64_t per_page = 0;  // entries of a full page
    std::uint64_t count = 0;     // pages
    std::uint64_t bitmap_bytes = 0;

    // With page_bits 10 and 2500 entries, per_page is 1024, count is 3 and the bitmap takes 1
    // byte. A block that isn't paged keeps count at 0.
    Pages(const FixedArrayHeader& h) {
        // A shift by 64 or more is undefined, and no entry count could exceed such a page, so the
        // block is treated as not paged. per_page then stays 0 and must not be divided by.
        if (h.page_bits >= 64) return;
        per_page = std::uint64_t{1} << h.page_bits;
        // Exactly one page of entries still counts as not paged.
        if (h.max_entries <= per_page) return;
        paged = true;
        count = h.max_entries / per_page + (h.max_entries % per_page != 0 ? 1 : 0);
        bitmap_bytes = count / 8 + (count % 8 != 0 ? 1 : 0);
    }
    // Every page is full except possibly the last, which takes the rest: 2500 - 1024 * 2 = 452
    // entries in the example above. Meant for paged blocks, as count - 1 would wrap at 0.
    [[nodiscard]] std::uint64_t entries_of(std::uint64_t page, std::uint64_t total) const {
        return page + 1 < count ? per_page : total - per_page * (count - 1);
    }
};

// The data block's signature, version and the two fields after them.
Result<void> check_prefix(io::Cursor& c, std::uint8_t offset_size) {
    // On success the cursor stands just past the header address, where the bitmap or the first
    // entry begins.
    if (c.remaining() < 4) return fail(Error::eof(c.pos, 4, c.remaining()));
    const auto sig = VORLANT_TRY(c.read_bytes(4));
    if (!signature_is(sig, "FADB"))
        return fail(Error(Error::InvalidFixedArraySignature{"data block signature mismatch"}));
    const std::uint8_t version = VORLANT_TRY(c.read_u8());
    if (version != 0)
        return fail(Error(Error::Other{fmt::format("unsupported fixed array data block version {}", version)}));
    VORLANT_TRY(c.read_u8());                 // client id, not compared
    VORLANT_TRY(c.read_offset(offset_size));  // header address, not compared
    return {};
}

chunk_index::ChunkEntry make_entry(std::vector<std::uint64_t> offsets, const RawEntry& raw, bool filtered) {
    // For unfiltered chunks size and mask are reported as 0, whatever the raw entry holds.
    return {std::move(offsets), raw.address, filtered ? raw.size : 0, filtered ? raw.filter_mask : 0};
}

}  // namespace

Result<FixedArrayHeader> parse_header_storage(const storage::Storage& storage, std::uint64_t address,
                                              std::uint8_t offset_size, std::uint8_t length_size) {
    // The 12 fixed bytes are the signature (4), four one-byte fields and the checksum (4). With
    // 8-byte offsets and lengths the header takes 28 bytes.
    const auto buf = VORLANT_TRY(storage.read_range(address, 12 + std::uint64_t{offset_size} + length_size));
    io::Cursor c(buf.deref());
    const auto sig = VORLANT_TRY(c.read_bytes(4));
    if (!signature_is(sig, "FAHD")) return fail(Error(Error::InvalidFixedArraySignature{"header signature mismatch"}));
    const std::uint8_t version = VORLANT_TRY(c.read_u8());
    if (version != 0)
        return fail(Error(Error::Other{fmt::format("unsupported fixed array header version {}", version)}));
    FixedArrayHeader h;
    h.client_id = VORLANT_TRY(c.read_u8());
    h.entry_size = VORLANT_TRY(c.read_u8());
    h.page_bits = VORLANT_TRY(c.read_u8());
    h.max_entries = VORLANT_TRY(c.read_length(length_size));
    h.data_block_address = VORLANT_TRY(c.read_offset(offset_size));
    VORLANT_TRY(chunk_index::verify_trailing_checksum(c));
    return h;
}

Result<std::vector<RawEntry>> read_entries(io::Cursor& c, std::uint64_t count, bool filtered, std::uint8_t offset_size,
                                           std::uint8_t entry_size) {
    return chunk_index::read_array_entries(c, count, filtered, offset_size, entry_size, "fixed array");
}

// Fetches the bytes of a single entry and nothing around them, so no checksum is verified on this
// path.
Result<RawEntry> read_entry_at_storage(const storage::Storage& storage, std::uint64_t address, bool filtered,
                                       std::uint8_t offset_size, std::uint8_t entry_size) {
    const auto buf = VORLANT_TRY(storage.read_range(address, entry_size));
    io::Cursor c(buf.deref());
    auto entries = VORLANT_TRY(read_entries(c, 1, filtered, offset_size, entry_size));
    return entries.front();
}

Result<std::vector<chunk_index::ChunkEntry>> collect_fixed_array_chunk_entries_storage(
    const storage::Storage& storage, std::uint64_t header_address, std::uint8_t offset_size, std::uint8_t length_size,
    std::span<const std::uint64_t> dataset_dims, std::span<const std::uint64_t> max_dims,
    std::span<const std::uint32_t> chunk_dims, const std::optional<dataset::ChunkBounds>& bounds) {
    const auto h = VORLANT_TRY(parse_header_storage(storage, header_address, offset_size, length_size));
    // No data block has been allocated, which means no chunk was written: an empty index, not an
    // error.
    if (io::is_undefined_address(h.data_block_address, offset_size)) return std::vector<chunk_index::ChunkEntry>{};
    // Client id 1 marks entries that carry a chunk size and a filter mask beside the address.
    const bool filtered = h.client_id == 1;
    const auto numbering =
        VORLANT_TRY(chunk_index::ChunkNumbering::make(dataset_dims, max_dims, chunk_dims, length_size, 0));
    const Pages pages(h);
    const std::uint64_t es = h.entry_size;
    // Signature (4), version (1), client id (1) and the header address.
    const std::uint64_t prefix = 6 + std::uint64_t{offset_size};
    // Paged: the bitmap and the prefix's checksum come before the pages.
    const std::uint64_t first_page = prefix + pages.bitmap_bytes + 4;
    // The distance from one page to the next: a full page of entries and its 4-byte checksum. It
    // holds for the last page's start as well, since the pages before it are full. With 1024
    // entries of 8 bytes it is 8196.
    const std::uint64_t page_bytes = VORLANT_TRY(add(VORLANT_TRY(mul(pages.per_page, es)), 4));
    std::vector<chunk_index::ChunkEntry> out;
    const std::size_t rank = dataset_dims.size();
    std::vector<std::uint64_t> position(rank);

    if (!bounds) {
        std::uint64_t length = 0;
        if (pages.paged) {
            // The entries of all pages plus one checksum for each page.
            const std::uint64_t all = VORLANT_TRY(add(VORLANT_TRY(mul(h.max_entries, es)), 4 * pages.count));
            length = VORLANT_TRY(add(first_page, all));
        } else {
            length = VORLANT_TRY(add(prefix + 4, VORLANT_TRY(mul(h.max_entries, es))));
        }
        const auto buf = VORLANT_TRY(storage.read_range(h.data_block_address, length));
        io::Cursor c(buf.deref());
        VORLANT_TRY(check_prefix(c, offset_size));
        // first_index is the array index of raw[0], so that entries of later pages get their own
        // chunk numbers. Entries without an address, or whose index has no position in the grid,
        // are dropped.
        auto take = [&](std::uint64_t first_index, const std::vector<RawEntry>& raw) {
            for (std::uint64_t k = 0; k < raw.size(); ++k) {
                if (io::is_undefined_address(raw[k].address, offset_size)) continue;
                if (!numbering.position_of(first_index + k, position)) continue;
                out.push_back(make_entry(chunk_index::element_offsets(position, chunk_dims), raw[k], filtered));
            }
        };
        if (!pages.paged) {
            take(0, VORLANT_TRY(read_entries(c, h.max_entries, filtered, offset_size, h.entry_size)));
            VORLANT_TRY(chunk_index::verify_trailing_checksum(c));
            return out;
        }
        const auto bitmap = VORLANT_TRY(c.read_bytes(pages.bitmap_bytes));
        VORLANT_TRY(chunk_index::verify_trailing_checksum(c));
        for (std::uint64_t p = 0; p < pages.count; ++p) {
            const std::uint64_t n = pages.entries_of(p, h.max_entries);
            if (!chunk_index::page_written(bitmap, p)) {
                // An unwritten page still takes up its space in the block, so the cursor must move
                // past its entries and checksum to reach the next page.
                VORLANT_TRY(c.skip(n * es + 4));
                continue;
            }
            const std::size_t page_start = c.pos;
            take(p * pages.per_page, VORLANT_TRY(read_entries(c, n, filtered, offset_size, h.entry_size)));
            // The buffer holds the whole block, so the checksum has to be told where this page
            // starts.
            VORLANT_TRY(chunk_index::verify_trailing_checksum(c, page_start));
        }
        return out;
    }

    // A box: each page holding a wanted entry (or the whole block when it
    // is not paged) is read once, whole, so that its checksum is verified.
    const auto wanted = VORLANT_TRY(chunk_index::box_positions(numbering.current_grid(), bounds));
    // Copied because the storage buffer it is read from ends with the block below, while the loop
    // at the end still needs it.
    std::vector<std::uint8_t> bitmap;
    if (pages.paged) {
        const auto head = VORLANT_TRY(storage.read_range(h.data_block_address, prefix + pages.bitmap_bytes + 4));
        io::Cursor c(head.deref());
        VORLANT_TRY(check_prefix(c, offset_size));
        const auto bits = VORLANT_TRY(c.read_bytes(pages.bitmap_bytes));
        bitmap.assign(bits.begin(), bits.end());
        VORLANT_TRY(chunk_index::verify_trailing_checksum(c));
    }
    // Pages already read, by page number; a block that isn't paged is kept whole under key 0.
    // Pointers to the values stay valid as more pages are added, which page_entries relies on.
    std::unordered_map<std::uint64_t, std::vector<RawEntry>> loaded;
    auto page_entries = [&](std::uint64_t page) -> Result<const std::vector<RawEntry>*> {
        if (const auto it = loaded.find(page); it != loaded.end()) return &it->second;
        std::vector<RawEntry> raw;
        if (pages.paged) {
            const std::uint64_t n = pages.entries_of(page, h.max_entries);
            const std::uint64_t at = VORLANT_TRY(add(first_page, VORLANT_TRY(mul(page, page_bytes))));
            const auto buf = VORLANT_TRY(storage.read_range(VORLANT_TRY(add(h.data_block_address, at)),
                                                            VORLANT_TRY(add(VORLANT_TRY(mul(n, es)), 4))));
            io::Cursor c(buf.deref());
            raw = VORLANT_TRY(read_entries(c, n, filtered, offset_size, h.entry_size));
            VORLANT_TRY(chunk_index::verify_trailing_checksum(c));
        } else {
            const std::uint64_t length = VORLANT_TRY(add(prefix + 4, VORLANT_TRY(mul(h.max_entries, es))));
            const auto buf = VORLANT_TRY(storage.read_range(h.data_block_address, length));
            io::Cursor c(buf.deref());
            VORLANT_TRY(check_prefix(c, offset_size));
            raw = VORLANT_TRY(read_entries(c, h.max_entries, filtered, offset_size, h.entry_size));
            VORLANT_TRY(chunk_index::verify_trailing_checksum(c));
        }
        return &loaded.emplace(page, std::move(raw)).first->second;
    };
    for (const auto& pos : wanted) {
        const std::uint64_t i = VORLANT_TRY(numbering.index_of(pos));
        // A position beyond the array has no entry and is passed over without an error.
        if (i >= h.max_entries) continue;
        const std::uint64_t page = pages.paged ? i / pages.per_page : 0;
        // The contents of an unwritten page carry no meaning, so it is skipped before any read.
        if (pages.paged && !chunk_index::page_written(bitmap, page)) continue;
        const auto* raw = VORLANT_TRY(page_entries(page));
        const std::uint64_t k = pages.paged ? i % pages.per_page : i;
        if (k >= raw->size() || io::is_undefined_address((*raw)[k].address, offset_size)) continue;
        out.push_back(make_entry(chunk_index::element_offsets(pos, chunk_dims), (*raw)[k], filtered));
    }
    return out;
}

}  // namespace heddle::fixed_array
