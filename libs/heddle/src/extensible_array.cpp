/*
 * Finds the stored chunks of a dataset whose chunk index is an HDF5 extensible array. The header
 * is parsed first and turned into a Geometry, pure arithmetic that maps an entry's index to a
 * super block, a data block and a position. A Reader then loads the index block, which must happen
 * before any other lookup, and fetches secondary and data blocks on demand, caching secondary
 * blocks and the entries of single lookups. Without bounds the collector walks the blocks in index
 * order; with bounds it looks up only the chunks in the box. Blocks and pages that were never
 * allocated or written simply yield no chunk.
 */
#include "heddle/extensible_array.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "array_entries.hpp"
#include "heddle/selection.hpp"

namespace heddle::extensible_array {

using vorlant_base::fail;

namespace {

// Sizes are computed from values read out of the file, so an overflow has to become an error here
// instead of wrapping to a short read length.
Result<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
    return dataset::checked_mul_usize(a, b, "extensible array size");
}
Result<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
    return dataset::checked_add_usize(a, b, "extensible array size");
}

Error other(std::string text) { return Error(Error::Other{std::move(text)}); }

// Shifts left but sticks at UINT64_MAX when bits would be lost: 16 shifted by 3 is 128, while 1
// shifted by 64 gives UINT64_MAX.
std::uint64_t saturating_shift(std::uint64_t v, std::uint64_t bits) noexcept {
    // Shifting a 64-bit value by 64 or more is undefined in C++, so that case is answered without
    // shifting.
    if (bits >= 64) return v == 0 ? 0 : UINT64_MAX;
    return v > (UINT64_MAX >> bits) ? UINT64_MAX : v << bits;
}

// The signature, version and header address of a block; leaves the cursor
// after them.
Result<void> check_block(io::Cursor& c, const char* signature, const char* what, std::uint8_t offset_size) {
    if (c.remaining() < 4) return fail(Error::eof(c.pos, 4, c.remaining()));
    const auto sig = VORLANT_TRY(c.read_bytes(4));
    // The comparison runs over the four bytes read, so the literal's terminating zero takes no
    // part.
    if (!std::equal(sig.begin(), sig.end(), signature)) {
        return fail(Error(Error::InvalidExtensibleArraySignature{fmt::format("{} signature mismatch", what)}));
    }
    const std::uint8_t version = VORLANT_TRY(c.read_u8());
    if (version != 0) return fail(other(fmt::format("unsupported extensible array {} version {}", what, version)));
    VORLANT_TRY(c.read_u8());                 // client id, not compared
    VORLANT_TRY(c.read_offset(offset_size));  // header address, not compared
    return {};
}

// Entries of an unfiltered array carry no stored size or mask, so both are reported as 0.
chunk_index::ChunkEntry make_entry(std::vector<std::uint64_t> offsets, const RawEntry& raw, bool filtered) {
    return {std::move(offsets), raw.address, filtered ? raw.size : 0, filtered ? raw.filter_mask : 0};
}

// What one call knows: the header, the geometry, the index block's entries
// and addresses, and the secondary blocks read so far.
class Reader {
public:
    // Storage and header are held by reference and must outlive the reader. Client id 1 marks
    // entries that also carry a size and a filter mask.
    Reader(const storage::Storage& storage, const ExtensibleArrayHeader& h, Geometry g, std::uint8_t o)
        : storage_(storage), h_(h), g_(g), o_(o), filtered_(h.client_id == 1) {}

    // Has to run before the other methods, which rely on the entries and address tables it fills.
    Result<void> read_index_block() {
        const std::uint64_t es = h_.element_size;
        std::uint64_t length = VORLANT_TRY(mul(h_.index_block_elements, es));
        const std::uint64_t addresses = VORLANT_TRY(add(g_.index_data_blocks(), g_.index_secondary_blocks()));
        length = VORLANT_TRY(add(length, VORLANT_TRY(mul(addresses, o_))));
        // The fixed part is signature 4, version 1, client id 1 and checksum 4, plus the header
        // address. With 4 entries of 8 bytes and 31 addresses of 8, the block takes 32 + 248 + 18
        // = 298 bytes.
        length = VORLANT_TRY(add(length, 10 + std::uint64_t{o_}));
        const auto buf = VORLANT_TRY(storage_.read_range(h_.index_block_address, length));
        io::Cursor c(buf.deref());
        VORLANT_TRY(check_block(c, "EAIB", "index block", o_));
        index_entries_ = VORLANT_TRY(read_entries(c, h_.index_block_elements, filtered_, o_, h_.element_size));
        data_blocks_.reserve(g_.index_data_blocks());
        // The order on disk is entries, then data block addresses, then secondary block addresses;
        // the cursor depends on reading them in that order.
        for (std::uint64_t i = 0; i < g_.index_data_blocks(); ++i)
            data_blocks_.push_back(VORLANT_TRY(c.read_offset(o_)));
        secondary_.reserve(g_.index_secondary_blocks());
        for (std::uint64_t i = 0; i < g_.index_secondary_blocks(); ++i)
            secondary_.push_back(VORLANT_TRY(c.read_offset(o_)));
        return chunk_index::verify_trailing_checksum(c);
    }

    [[nodiscard]] const std::vector<RawEntry>& index_entries() const { return index_entries_; }

    // False when super block s has a secondary block that was never
    // allocated (then none of its data blocks exists).
    [[nodiscard]] bool may_hold(std::uint64_t s) const {
        // These super blocks have their data blocks listed in the index block itself, so there is
        // no secondary block to rule them out; data_block tests each address.
        if (s < g_.first_secondary()) return true;
        const std::uint64_t slot = s - g_.first_secondary();
        return slot < secondary_.size() && !io::is_undefined_address(secondary_[slot], o_);
    }

    // Where a data block lies and how to tell which of its pages exist. The bitmap is a view into
    // the reader's cached secondary block, so a DataBlock must not outlive the Reader.
    struct DataBlock {
        std::uint64_t address = 0;
        // Paged blocks of a secondary block: which pages were written.
        std::span<const std::uint8_t> page_bitmap;
        // Bit number, within the whole bitmap, of this block's page 0.
        std::uint64_t first_page_bit = 0;
        // When false, every page is taken as written.
        bool have_bitmap = false;
    };

    // Data block d of super block s; none when it (or its secondary block)
    // was never allocated.
    Result<std::optional<DataBlock>> data_block(std::uint64_t s, std::uint64_t d) {
        if (s < g_.first_secondary()) {
            // Data blocks are numbered across super blocks in the index block's table: block 1 of
            // super block 2 is number 2 + 1 = 3.
            const std::uint64_t n = g_.first_data_block(s) + d;
            if (n >= data_blocks_.size() || io::is_undefined_address(data_blocks_[n], o_)) return std::nullopt;
            // The index block holds no page bitmaps, so none is passed on even if the block is
            // paged.
            return DataBlock{data_blocks_[n], {}, 0, false};
        }
        const std::uint64_t slot = s - g_.first_secondary();
        if (slot >= secondary_.size() || io::is_undefined_address(secondary_[slot], o_)) return std::nullopt;
        const Secondary* sb = VORLANT_TRY(secondary_block(s, secondary_[slot]));
        if (d >= sb->data_blocks.size() || io::is_undefined_address(sb->data_blocks[d], o_)) return std::nullopt;
        // Bits are counted on from block to block: with 2 pages per block, block 3 starts at bit
        // 6.
        return DataBlock{sb->data_blocks[d], sb->bitmap, d * g_.pages(s), g_.pages(s) > 0};
    }

    // Every entry of a data block of super block s, in order; positions of
    // pages never written come back as undefined addresses.
    Result<std::vector<RawEntry>> whole_data_block(std::uint64_t s, const DataBlock& block) {
        const std::uint64_t es = h_.element_size;
        const std::uint64_t n = g_.block_entries(s);
        // Signature, version and client id make 6 bytes, followed by the header address and the
        // block's offset. With 8-byte addresses and a 4-byte offset that is 18.
        const std::uint64_t prefix = 6 + std::uint64_t{o_} + g_.block_offset_width();
        const std::uint64_t pages = g_.pages(s);
        std::uint64_t length = VORLANT_TRY(mul(n, es));
        // Both layouts fit this sum: an unpaged block has a single checksum at its end, while a
        // paged one has a checksum after the prefix and another after each page.
        length = VORLANT_TRY(add(length, VORLANT_TRY(add(prefix + 4, pages * 4))));
        const auto buf = VORLANT_TRY(storage_.read_range(block.address, length));
        io::Cursor c(buf.deref());
        VORLANT_TRY(check_block(c, "EADB", "data block", o_));
        VORLANT_TRY(c.skip(g_.block_offset_width()));
        if (pages == 0) {
            auto entries = VORLANT_TRY(read_entries(c, n, filtered_, o_, h_.element_size));
            VORLANT_TRY(chunk_index::verify_trailing_checksum(c));
            return entries;
        }
        VORLANT_TRY(chunk_index::verify_trailing_checksum(c));  // the prefix's
        std::vector<RawEntry> out;
        out.reserve(n);
        const std::uint64_t per_page = g_.page_entries();
        for (std::uint64_t p = 0; p < pages; ++p) {
            if (block.have_bitmap && !chunk_index::page_written(block.page_bitmap, block.first_page_bit + p)) {
                // The 4 extra bytes are the page's checksum, which is passed over unverified
                // because the page was never written.
                VORLANT_TRY(c.skip(per_page * es + 4));
                // Placeholders keep each later entry at its own position, which the caller adds to
                // the block's first index.
                out.insert(out.end(), per_page, RawEntry{io::undefined_address(o_), 0, 0});
                continue;
            }
            // A page's checksum covers that page alone, so its start is remembered for the check
            // below.
            const std::size_t page_start = c.pos;
            auto page = VORLANT_TRY(read_entries(c, per_page, filtered_, o_, h_.element_size));
            out.insert(out.end(), page.begin(), page.end());
            VORLANT_TRY(chunk_index::verify_trailing_checksum(c, page_start));
        }
        return out;
    }

    // The entry at position o of a data block of super block s, or none when
    // its page was never written. The block (unpaged) or the entry's page
    // with the block's prefix (paged) is read whole once per call, so that
    // every checksum on the way is verified.
    Result<std::optional<RawEntry>> data_block_entry(std::uint64_t s, const DataBlock& block, std::uint64_t o) {
        const std::uint64_t es = h_.element_size;
        const std::uint64_t prefix = 6 + std::uint64_t{o_} + g_.block_offset_width();
        if (g_.pages(s) == 0) {
            // An unpaged block is cached under page UINT64_MAX, which keeps its key apart from
            // those of single pages.
            auto it = loaded_.find({block.address, UINT64_MAX});
            if (it == loaded_.end()) {
                auto entries = VORLANT_TRY(whole_data_block(s, block));
                it = loaded_.emplace(std::pair{block.address, UINT64_MAX}, std::move(entries)).first;
            }
            if (o >= it->second.size()) return std::nullopt;
            return it->second[o];
        }
        const std::uint64_t per_page = g_.page_entries();
        // With 1024 entries per page, position 1500 falls in page 1 at entry 476.
        const std::uint64_t page = o / per_page;
        // Tested before anything is read, so an unwritten page costs no read and its checksum is
        // not examined.
        if (block.have_bitmap && !chunk_index::page_written(block.page_bitmap, block.first_page_bit + page))
            return std::nullopt;
        auto it = loaded_.find({block.address, page});
        if (it == loaded_.end()) {
            // The prefix has its own checksum, and one check serves all pages of the block. The
            // address is recorded only after the check succeeds.
            if (!checked_prefixes_.contains(block.address)) {
                const auto head = VORLANT_TRY(storage_.read_range(block.address, prefix + 4));
                io::Cursor c(head.deref());
                VORLANT_TRY(check_block(c, "EADB", "data block", o_));
                VORLANT_TRY(c.skip(g_.block_offset_width()));
                VORLANT_TRY(chunk_index::verify_trailing_checksum(c));
                checked_prefixes_.insert(block.address);
            }
            const std::uint64_t page_bytes = VORLANT_TRY(add(VORLANT_TRY(mul(per_page, es)), 4));
            // Pages follow the prefix and its checksum, each with 4 checksum bytes of its own. For
            // an 18-byte prefix and 1024 entries of 8 bytes, page 1 starts at 22 + 8196 = 8218.
            const std::uint64_t at = VORLANT_TRY(add(prefix + 4, VORLANT_TRY(mul(page, page_bytes))));
            const auto buf = VORLANT_TRY(storage_.read_range(VORLANT_TRY(add(block.address, at)), page_bytes));
            io::Cursor c(buf.deref());
            auto entries = VORLANT_TRY(read_entries(c, per_page, filtered_, o_, h_.element_size));
            VORLANT_TRY(chunk_index::verify_trailing_checksum(c));
            it = loaded_.emplace(std::pair{block.address, page}, std::move(entries)).first;
        }
        const std::uint64_t k = o % per_page;
        if (k >= it->second.size()) return std::nullopt;
        return it->second[k];
    }

private:
    // Copies of a secondary block's page bits and data block addresses, kept because the buffer
    // they are read from is gone when secondary_block returns.
    struct Secondary {
        std::vector<std::uint8_t> bitmap;
        std::vector<std::uint64_t> data_blocks;
    };

    // Super block s's secondary block, read and checked once per call.
    Result<const Secondary*> secondary_block(std::uint64_t s, std::uint64_t address) {
        if (const auto it = secondaries_.find(s); it != secondaries_.end()) return &it->second;
        const std::uint64_t n = g_.data_blocks(s);
        const std::uint64_t pages = g_.pages(s);
        // Paged super blocks carry one page bitmap per data block, each
        // rounded up to whole bytes, before the addresses.
        const std::uint64_t bitmap = VORLANT_TRY(mul(n, pages / 8 + (pages % 8 != 0 ? 1 : 0)));
        std::uint64_t length = VORLANT_TRY(add(bitmap, VORLANT_TRY(mul(n, o_))));
        // Adds the 10 fixed bytes (signature, version, client id, checksum), the header address
        // and the block offset.
        length = VORLANT_TRY(add(length, 10 + std::uint64_t{o_} + g_.block_offset_width()));
        const auto buf = VORLANT_TRY(storage_.read_range(address, length));
        io::Cursor c(buf.deref());
        VORLANT_TRY(check_block(c, "EASB", "secondary block", o_));
        VORLANT_TRY(c.skip(g_.block_offset_width()));
        Secondary sb;
        const auto bits = VORLANT_TRY(c.read_bytes(bitmap));
        sb.bitmap.assign(bits.begin(), bits.end());
        sb.data_blocks.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) sb.data_blocks.push_back(VORLANT_TRY(c.read_offset(o_)));
        VORLANT_TRY(chunk_index::verify_trailing_checksum(c));
        // References to unordered_map elements survive rehashing, so this pointer and the bitmap
        // views made from it stay valid as more secondary blocks are added.
        return &secondaries_.emplace(s, std::move(sb)).first->second;
    }

    const storage::Storage& storage_;
    const ExtensibleArrayHeader& h_;
    Geometry g_;
    std::uint8_t o_;
    bool filtered_;
    std::vector<RawEntry> index_entries_;
    // Addresses of the data blocks of all super blocks below first_secondary, in order.
    std::vector<std::uint64_t> data_blocks_;
    // Secondary block addresses; slot 0 belongs to super block first_secondary.
    std::vector<std::uint64_t> secondary_;
    std::unordered_map<std::uint64_t, Secondary> secondaries_;
    // Entries of data blocks (page UINT64_MAX: a whole unpaged block) and the
    // paged blocks whose prefix was checked, read by this call.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<RawEntry>> loaded_;
    std::set<std::uint64_t> checked_prefixes_;
};

}  // namespace

Result<ExtensibleArrayHeader> parse_header_storage(const storage::Storage& storage, std::uint64_t address,
                                                   std::uint8_t offset_size, std::uint8_t length_size) {
    // 16 is signature 4, version 1, seven one-byte fields and checksum 4; the six lengths are the
    // four statistics, the maximum index and the element count. With 8-byte offsets and lengths
    // this reads 72 bytes.
    const auto buf = VORLANT_TRY(storage.read_range(address, 16 + 6 * std::uint64_t{length_size} + offset_size));
    io::Cursor c(buf.deref());
    const auto sig = VORLANT_TRY(c.read_bytes(4));
    if (!std::equal(sig.begin(), sig.end(), "EAHD")) {
        return fail(Error(Error::InvalidExtensibleArraySignature{"header signature mismatch"}));
    }
    const std::uint8_t version = VORLANT_TRY(c.read_u8());
    if (version != 0) return fail(other(fmt::format("unsupported extensible array header version {}", version)));
    ExtensibleArrayHeader h;
    h.client_id = VORLANT_TRY(c.read_u8());
    h.element_size = VORLANT_TRY(c.read_u8());
    h.max_nelmts_bits = VORLANT_TRY(c.read_u8());
    h.index_block_elements = VORLANT_TRY(c.read_u8());
    h.data_block_min_elements = VORLANT_TRY(c.read_u8());
    h.secondary_block_min_data_pointers = VORLANT_TRY(c.read_u8());
    h.max_data_block_page_nelmts_bits = VORLANT_TRY(c.read_u8());
    for (int i = 0; i < 4; ++i) VORLANT_TRY(c.read_length(length_size));  // statistics
    h.max_index_set = VORLANT_TRY(c.read_length(length_size));
    h.element_count = VORLANT_TRY(c.read_length(length_size));
    h.index_block_address = VORLANT_TRY(c.read_offset(offset_size));
    VORLANT_TRY(chunk_index::verify_trailing_checksum(c));
    return h;
}

Result<std::vector<RawEntry>> read_entries(io::Cursor& c, std::uint64_t count, bool filtered, std::uint8_t offset_size,
                                           std::uint8_t entry_size) {
    return chunk_index::read_array_entries(c, count, filtered, offset_size, entry_size, "extensible array");
}

// Validates the header's sizes and derives the block layout from them. The arithmetic in the other
// Geometry methods relies on the checks made here.
Result<Geometry> Geometry::make(const ExtensibleArrayHeader& h) {
    const std::uint64_t m = h.data_block_min_elements;
    const std::uint64_t p = h.secondary_block_min_data_pointers;
    // This also rejects zero, which would otherwise reach the division in locate and the p - 1
    // below.
    if (!std::has_single_bit(m) || !std::has_single_bit(p)) {
        return fail(
            Error::invalid_data(fmt::format("extensible array block sizes {} and {} are not powers of two", m, p)));
    }
    const std::uint64_t log_m = std::countr_zero(m);
    // Keeps the super block count below from wrapping under 1, and the offset width within 8
    // bytes.
    if (h.max_nelmts_bits < log_m || h.max_nelmts_bits > 64) {
        return fail(Error::invalid_data(
            fmt::format("extensible array of {} element bits with data blocks of {}", h.max_nelmts_bits, m)));
    }
    Geometry g;
    g.index_elements_ = h.index_block_elements;
    g.min_elements_ = m;
    // Super block s holds m * 2^s entries, so 32 index bits with m = 16 give 1 + 32 - 4 = 29 super
    // blocks.
    g.super_blocks_ = 1 + h.max_nelmts_bits - log_m;
    g.offset_width_ = (h.max_nelmts_bits + 7) / 8;
    // With p = 4, super blocks 0 to 3 are reached straight from the index block, and 4 is the
    // first with a secondary block.
    g.first_secondary_ = 2 * static_cast<std::uint64_t>(std::countr_zero(p));
    // The data blocks of those direct super blocks added up: for p = 4, 1 + 1 + 2 + 2 = 6.
    g.index_dblocks_ = 2 * (p - 1);
    // A small array may end before the first secondary block would be needed; the test keeps the
    // subtraction from wrapping.
    g.index_sblocks_ = g.super_blocks_ > g.first_secondary_ ? g.super_blocks_ - g.first_secondary_ : 0;
    // Zero stands for no paging, and avoids an undefined shift by 64 or more.
    g.page_entries_ =
        h.max_data_block_page_nelmts_bits >= 64 ? 0 : std::uint64_t{1} << h.max_data_block_page_nelmts_bits;
    return g;
}

// The number of data blocks doubles at every second super block: 1, 1, 2, 2, 4, 4.
std::uint64_t Geometry::data_blocks(std::uint64_t s) const noexcept { return saturating_shift(1, s / 2); }

// Block size doubles at the super blocks in between: with m = 16 it runs 16, 32, 32, 64, 64.
std::uint64_t Geometry::block_entries(std::uint64_t s) const noexcept {
    return saturating_shift(min_elements_, (s + 1) / 2);
}

// All earlier super blocks together hold m * (2^s - 1) entries, after those in the index block.
// With 4 index entries and m = 16, super block 2 starts at 4 + 48 = 52.
std::uint64_t Geometry::first_index(std::uint64_t s) const noexcept {
    const std::uint64_t span = s >= 64 ? UINT64_MAX : saturating_shift(min_elements_, s) - min_elements_;
    return span > UINT64_MAX - index_elements_ ? UINT64_MAX : index_elements_ + span;
}

std::uint64_t Geometry::first_data_block(std::uint64_t s) const noexcept {
    std::uint64_t n = 0;
    for (std::uint64_t t = 0; t < s && t < 128; ++t) n += data_blocks(t);
    return n;
}

std::uint64_t Geometry::pages(std::uint64_t s) const noexcept {
    const std::uint64_t n = block_entries(s);
    // A block that just fills one page is not paged. With 1024 entries per page, 1024 entries give
    // 0 and 2048 give 2.
    return page_entries_ != 0 && n > page_entries_ ? n / page_entries_ : 0;
}

// Returns none both for an index held in the index block and for one past the last super block, so
// callers test the index block first.
std::optional<Geometry::Location> Geometry::locate(std::uint64_t index) const noexcept {
    if (index < index_elements_) return std::nullopt;
    const std::uint64_t j = index - index_elements_;
    // Inverts first_index. For index 100 with 4 index entries and m = 16, j is 96, 96 / 16 + 1 = 7
    // has bit width 3, and s is 2.
    const std::uint64_t s = std::bit_width(j / min_elements_ + 1) - 1;
    if (s >= super_blocks_ || s >= 64) return std::nullopt;
    // Continuing that example, e = 96 - 48 = 48, and blocks of 32 entries put it in data block 1
    // at position 16.
    const std::uint64_t e = j - (saturating_shift(min_elements_, s) - min_elements_);
    const std::uint64_t n = block_entries(s);
    return Location{s, e / n, e % n};
}

// Returns the chunks that have an address, with their element offsets. Results follow array order
// without bounds and the order of the box's positions with them.
Result<std::vector<chunk_index::ChunkEntry>> collect_extensible_array_chunk_entries_storage(
    const storage::Storage& storage, std::uint64_t header_address, std::uint8_t offset_size, std::uint8_t length_size,
    std::span<const std::uint64_t> dataset_dims, std::span<const std::uint64_t> max_dims,
    std::span<const std::uint32_t> chunk_dims, const std::optional<dataset::ChunkBounds>& bounds) {
    const auto h = VORLANT_TRY(parse_header_storage(storage, header_address, offset_size, length_size));
    std::vector<chunk_index::ChunkEntry> out;
    // No index block means no chunk was stored, which is an empty result and not an error.
    if (io::is_undefined_address(h.index_block_address, offset_size)) return out;
    const bool filtered = h.client_id == 1;
    const auto g = VORLANT_TRY(Geometry::make(h));
    const std::size_t leading = chunk_index::ChunkNumbering::unlimited_dimension(max_dims, length_size);
    const auto numbering =
        VORLANT_TRY(chunk_index::ChunkNumbering::make(dataset_dims, max_dims, chunk_dims, length_size, leading));
    Reader reader(storage, h, g, offset_size);
    VORLANT_TRY(reader.read_index_block());
    // Scratch space that position_of refills for each entry in the full walk.
    std::vector<std::uint64_t> position(dataset_dims.size());

    if (!bounds) {
        // Entries past the current extents hold no element of the dataset.
        // The header's element count is not a bound: it counts the entries
        // of the allocated blocks, which need not be the first ones (a chunk
        // written far out allocates only its own data block).
        const std::uint64_t bound = numbering.index_bound();
        auto take = [&](std::uint64_t first, const std::vector<RawEntry>& raw) {
            // Stops inside a block when the bound falls there, since a block may reach beyond the
            // current extents.
            for (std::uint64_t k = 0; k < raw.size() && first + k < bound; ++k) {
                if (io::is_undefined_address(raw[k].address, offset_size)) continue;
                if (!numbering.position_of(first + k, position)) continue;
                out.push_back(make_entry(chunk_index::element_offsets(position, chunk_dims), raw[k], filtered));
            }
        };
        take(0, reader.index_entries());
        // First indices grow with s, so the first super block at or beyond the bound ends the
        // walk.
        for (std::uint64_t s = 0; s < g.super_blocks() && s < 64 && g.first_index(s) < bound; ++s) {
            // Skips the whole super block at once, instead of asking for each of its data blocks
            // in turn.
            if (!reader.may_hold(s)) continue;
            const std::uint64_t per_block = g.block_entries(s);
            for (std::uint64_t d = 0; d < g.data_blocks(s); ++d) {
                const std::uint64_t first = g.first_index(s) + d * per_block;
                if (first >= bound) break;
                const auto block = VORLANT_TRY(reader.data_block(s, d));
                if (!block) continue;
                take(first, VORLANT_TRY(reader.whole_data_block(s, *block)));
            }
        }
        return out;
    }

    const auto wanted = VORLANT_TRY(chunk_index::box_positions(numbering.current_grid(), bounds));
    for (const auto& pos : wanted) {
        const std::uint64_t i = VORLANT_TRY(numbering.index_of(pos));
        std::optional<RawEntry> raw;
        // The index block's entries are the lowest indices and already in memory; anything higher
        // goes through locate.
        if (i < reader.index_entries().size()) {
            raw = reader.index_entries()[i];
        } else if (const auto at = g.locate(i)) {
            const auto block = VORLANT_TRY(reader.data_block(at->super_block, at->data_block));
            if (block) raw = VORLANT_TRY(reader.data_block_entry(at->super_block, *block, at->position));
        }
        // raw is still empty if the index can't be located, its data block doesn't exist or its
        // page was never written. Such a chunk is left out of the result, like one with an
        // undefined address.
        if (!raw || io::is_undefined_address(raw->address, offset_size)) continue;
        out.push_back(make_entry(chunk_index::element_offsets(pos, chunk_dims), *raw, filtered));
    }
    return out;
}

}  // namespace heddle::extensible_array
