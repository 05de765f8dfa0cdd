/*
 * Converts between positions in a dataset's chunk grid, linear chunk indexes and file addresses,
 * and collects the chunk entries of implicit and version 2 B-tree indexes. For an implicit index,
 * box_positions lists the selected positions, ChunkNumbering numbers them and the address follows
 * by arithmetic. For a B-tree, the records supply both position and address. Both routes end in
 * element_offsets, which scales grid positions to element coordinates. Overflow in a chunk index
 * or chunk address is tested for before the arithmetic and comes back as an error.
 */
#include "heddle/chunk_index.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "array_entries.hpp"
#include "heddle/btree_v2.hpp"
#include "heddle/checksum.hpp"
#include "heddle/io.hpp"

namespace heddle::chunk_index {

using vorlant_base::fail;

Result<std::vector<std::uint64_t>> chunk_grid(std::span<const std::uint64_t> dataset_dims,
                                              std::span<const std::uint32_t> chunk_dims) {
    // Extra chunk extents are accepted and ignored; only a shortage would leave a dimension
    // without one.
    if (chunk_dims.size() < dataset_dims.size()) {
        return fail(Error::invalid_data(fmt::format("{} chunk extents for a dataset of rank {}", chunk_dims.size(),
                                                    dataset_dims.size())));
    }
    std::vector<std::uint64_t> grid;
    grid.reserve(dataset_dims.size());
    for (std::size_t d = 0; d < dataset_dims.size(); ++d) {
        if (chunk_dims[d] == 0) return fail(Error::invalid_data(fmt::format("chunk extent of dimension {} is zero", d)));
        // Rounds up by the remainder instead of adding to the dividend, which could overflow. An
        // extent of 10 in chunks of 4 gives 2 + 1 = 3, and an extent of 0 gives no chunks.
        grid.push_back(dataset_dims[d] / chunk_dims[d] + (dataset_dims[d] % chunk_dims[d] != 0 ? 1 : 0));
    }
    return grid;
}

// Row-major numbering in which the last dimension varies fastest: position {2, 1} in a grid of {3,
// 4} gives 2 * 4 + 1 = 9. Positions are not checked against the grid, and dimensions beyond the
// shorter span are ignored.
Result<std::uint64_t> linear_chunk_index(std::span<const std::uint64_t> position, std::span<const std::uint64_t> grid) {
    std::uint64_t index = 0;
    for (std::size_t d = 0; d < position.size() && d < grid.size(); ++d) {
        // Tests index * grid[d] + position[d] without computing it; the zero check protects the
        // division.
        if (grid[d] != 0 && index > (UINT64_MAX - position[d]) / grid[d]) return fail(Error::overflow("chunk index"));
        index = index * grid[d] + position[d];
    }
    return index;
}

namespace {

// Lengths narrower than eight bytes can carry the unlimited mark in their own width, so that form
// is accepted beside the 64-bit one.
bool is_unlimited(std::uint64_t max, std::uint8_t length_size) noexcept {
    return max == UINT64_MAX || (length_size < 8 && max == io::undefined_address(length_size));
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

// Picks the first unlimited dimension. The result 0 also stands for "none", which as a leading
// dimension simply keeps the natural order.
std::size_t ChunkNumbering::unlimited_dimension(std::span<const std::uint64_t> max_dims,
                                                std::uint8_t length_size) noexcept {
    for (std::size_t d = 0; d < max_dims.size(); ++d) {
        if (is_unlimited(max_dims[d], length_size)) return d;
    }
    return 0;
}

// Builds two grids. current_ counts the chunks of the present extents and decides which positions
// exist; numbering_ uses the maximum extents where they are finite, so that a chunk's index stays
// the same while the dataset grows within them.
Result<ChunkNumbering> ChunkNumbering::make(std::span<const std::uint64_t> dataset_dims,
                                            std::span<const std::uint64_t> max_dims,
                                            std::span<const std::uint32_t> chunk_dims, std::uint8_t length_size,
                                            std::size_t leading) {
    ChunkNumbering n;
    n.current_ = VORLANT_TRY(chunk_grid(dataset_dims, chunk_dims));
    const std::size_t rank = dataset_dims.size();
    n.numbering_.resize(rank);
    for (std::size_t d = 0; d < rank; ++d) {
        std::uint64_t g = n.current_[d];
        if (d < max_dims.size() && !is_unlimited(max_dims[d], length_size)) {
            // For a present extent of 10, a maximum of 25 and chunks of 5, current_ holds 2 and
            // numbering_ holds 5. The divisor is not zero, because chunk_grid has refused that.
            g = std::max(g, ceil_div(max_dims[d], chunk_dims[d]));
        }
        // At least 1, because index_of and position_of divide by it.
        n.numbering_[d] = std::max<std::uint64_t>(g, 1);
    }
    if (rank > 0) {
        // A leading dimension out of range falls back to the first. With rank 3 and leading 1 the
        // order becomes {1, 0, 2}.
        if (leading >= rank) leading = 0;
        n.order_.push_back(leading);
        for (std::size_t d = 0; d < rank; ++d) {
            if (d != leading) n.order_.push_back(d);
        }
    }
    // An empty grid has no last chunk, and the subtraction of 1 below would wrap, so bound_ then
    // keeps its initial value.
    const bool empty = std::any_of(n.current_.begin(), n.current_.end(), [](std::uint64_t g) { return g == 0; });
    if (!empty) {
        std::vector<std::uint64_t> last(rank);
        for (std::size_t d = 0; d < rank; ++d) last[d] = n.current_[d] - 1;
        // The last position is the largest in every dimension and so has the highest index; bound_
        // is one past it. A rank of 0 gives index 0 and a bound of 1.
        const std::uint64_t top = VORLANT_TRY(n.index_of(last));
        if (top == UINT64_MAX) return fail(Error::overflow("chunk index"));
        n.bound_ = top + 1;
    }
    return n;
}

Result<std::uint64_t> ChunkNumbering::index_of(std::span<const std::uint64_t> position) const {
    std::uint64_t index = 0;
    for (std::size_t k = 0; k < order_.size(); ++k) {
        const std::size_t d = order_[k];
        const std::uint64_t c = d < position.size() ? position[d] : 0;
        // The leading dimension enters unscaled and its grid size is not used, so growth along it
        // leaves existing indexes unchanged. With order {0, 1} and numbering_[1] = 5, position {3,
        // 2} gives 3 * 5 + 2 = 17.
        if (k == 0) {
            index = c;
            continue;
        }
        const std::uint64_t g = numbering_[d];
        if (index > (UINT64_MAX - c) / g) return fail(Error::overflow("chunk index"));
        index = index * g + c;
    }
    return index;
}

// Undoes index_of by peeling dimensions off from the fastest: 17 with a size of 5 gives 17 % 5 =
// 2, then 17 / 5 = 3 for the leading one. The span must have room for the full rank. False means
// that the index falls outside the current grid, as happens for numbers reserved for later growth;
// position is written even then.
bool ChunkNumbering::position_of(std::uint64_t index, std::span<std::uint64_t> position) const noexcept {
    for (std::size_t k = order_.size(); k > 1; --k) {
        const std::size_t d = order_[k - 1];
        position[d] = index % numbering_[d];
        index /= numbering_[d];
    }
    if (!order_.empty()) position[order_[0]] = index;
    for (std::size_t d = 0; d < current_.size(); ++d) {
        if (position[d] >= current_[d]) return false;
    }
    return true;
}

Result<std::vector<std::vector<std::uint64_t>>> box_positions(std::span<const std::uint64_t> grid,
                                                              const std::optional<dataset::ChunkBounds>& bounds) {
    const std::size_t rank = grid.size();
    std::vector<std::uint64_t> first(rank, 0);
    std::vector<std::uint64_t> last(rank, 0);
    // Checked before the grid is looked at, so malformed bounds fail even for an empty dataset.
    if (bounds) {
        if (bounds->first_chunk.size() != rank || bounds->last_chunk.size() != rank) {
            return fail(Error::invalid_data(fmt::format("chunk bounds of {} and {} dimensions for a dataset of rank {}",
                                                        bounds->first_chunk.size(), bounds->last_chunk.size(), rank)));
        }
        for (std::size_t d = 0; d < rank; ++d) {
            if (bounds->first_chunk[d] > bounds->last_chunk[d]) {
                return fail(Error::invalid_data(fmt::format("chunk bounds of dimension {} run from {} down to {}", d,
                                                            bounds->first_chunk[d], bounds->last_chunk[d])));
            }
        }
    }
    std::uint64_t count = 1;
    for (std::size_t d = 0; d < rank; ++d) {
        if (grid[d] == 0) return std::vector<std::vector<std::uint64_t>>{};
        first[d] = bounds ? bounds->first_chunk[d] : 0;
        // A box that reaches past the grid is clipped to it, and one that starts past it selects
        // nothing. With a grid of 4, bounds 2 to 9 become 2 to 3.
        last[d] = bounds ? std::min(bounds->last_chunk[d], grid[d] - 1) : grid[d] - 1;
        if (first[d] > last[d]) return std::vector<std::vector<std::uint64_t>>{};
        // Cannot wrap, as last[d] is at most grid[d] - 1.
        const std::uint64_t extent = last[d] - first[d] + 1;
        if (count > UINT64_MAX / extent) return fail(Error::overflow("selected chunk count"));
        count *= extent;
    }
    std::vector<std::vector<std::uint64_t>> out;
    // Each position is one small vector: a count that cannot be held fails
    // as an allocation failure at the public operation.
    out.reserve(count);
    std::vector<std::uint64_t> c = first;
    // Counts like an odometer with the last dimension fastest: {0, 0}, {0, 1}, {1, 0}, {1, 1} for
    // a grid of {2, 2}. A dimension at its end is reset and carries into the one before; a carry
    // out of dimension 0 ends the list. Rank 0 yields a single empty position.
    for (;;) {
        out.push_back(c);
        std::size_t d = rank;
        for (;;) {
            if (d == 0) return out;
            --d;
            if (c[d] < last[d]) {
                ++c[d];
                break;
            }
            c[d] = first[d];
        }
    }
}

std::vector<std::uint64_t> element_offsets(std::span<const std::uint64_t> position,
                                           std::span<const std::uint32_t> chunk_dims) {
    std::vector<std::uint64_t> out(position.size());
    // A dimension without a chunk extent is scaled by 1.
    for (std::size_t d = 0; d < position.size(); ++d) out[d] = position[d] * (d < chunk_dims.size() ? chunk_dims[d] : 1);
    return out;
}

Result<std::vector<ChunkEntry>> collect_implicit_chunk_entries(std::uint64_t index_address,
                                                               std::span<const std::uint64_t> dataset_dims,
                                                               std::span<const std::uint64_t> max_dims,
                                                               std::span<const std::uint32_t> chunk_dims,
                                                               std::uint64_t element_size, std::uint8_t length_size,
                                                               const std::optional<dataset::ChunkBounds>& bounds) {
    std::uint64_t chunk_bytes = element_size;
    // Stops at the dataset's rank, so a trailing extra chunk extent does not enter the size.
    for (std::size_t d = 0; d < dataset_dims.size() && d < chunk_dims.size(); ++d) {
        if (chunk_dims[d] != 0 && chunk_bytes > UINT64_MAX / chunk_dims[d]) return fail(Error::overflow("chunk byte size"));
        chunk_bytes *= chunk_dims[d];
    }
    const auto numbering = VORLANT_TRY(ChunkNumbering::make(dataset_dims, max_dims, chunk_dims, length_size, 0));
    const auto positions = VORLANT_TRY(box_positions(numbering.current_grid(), bounds));
    std::vector<ChunkEntry> out;
    out.reserve(positions.size());
    for (const auto& c : positions) {
        const std::uint64_t index = VORLANT_TRY(numbering.index_of(c));
        // Chunks lie back to back from index_address in numbering order: with chunks of 40 bytes
        // at 1000, index 3 starts at 1000 + 120 = 1120.
        if (index != 0 && chunk_bytes > (UINT64_MAX - index_address) / index) return fail(Error::overflow("chunk address"));
        out.push_back({element_offsets(c, chunk_dims), index_address + chunk_bytes * index, chunk_bytes, 0});
    }
    return out;
}

Result<std::vector<RawEntry>> read_array_entries(io::Cursor& c, std::uint64_t count, bool filtered,
                                                 std::uint8_t offset_size, std::uint8_t entry_size,
                                                 std::string_view what) {
    std::vector<RawEntry> out;
    // The reservation is limited by what the remaining bytes could hold, so a corrupt count cannot
    // ask for a huge allocation.
    out.reserve(std::min<std::uint64_t>(count, c.remaining() / std::max<std::uint8_t>(entry_size, 1) + 1));
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t start = c.pos;
        RawEntry e;
        e.address = VORLANT_TRY(c.read_offset(offset_size));
        if (entry_size < std::uint64_t{offset_size} + (filtered ? 4u : 0u)) {
            return fail(Error::invalid_data(fmt::format("invalid {} entry size", what)));
        }
        if (filtered) {
            // What the address and the four-byte mask leave over holds the stored size: a 16-byte
            // entry with 8-byte offsets leaves 4. The check above keeps the subtraction from
            // wrapping.
            const std::size_t width = entry_size - offset_size - 4;
            if (width < 1 || width > 8) return fail(Error(Error::UnsupportedLengthSize{static_cast<std::uint8_t>(width)}));
            e.size = VORLANT_TRY(c.read_uvar(width));
            e.filter_mask = VORLANT_TRY(c.read_u32_le());
        }
        // Entries follow each other at the header's entry size.
        c.pos = start;
        VORLANT_TRY(c.skip(entry_size));
        out.push_back(e);
    }
    return out;
}

// Checks the bytes from `from` up to the cursor against the checksum stored at the cursor, so it
// must be called right after the covered part is read. The cursor ends up past the checksum.
Result<void> verify_trailing_checksum(io::Cursor& c, std::size_t from) {
    const std::size_t covered = c.pos;
    const std::uint32_t stored = VORLANT_TRY(c.read_u32_le());
    const std::uint32_t computed = checksum::jenkins_lookup3(c.data.subspan(from, covered - std::min(from, covered)));
    if (stored != computed) return fail(Error(Error::ChecksumMismatch{stored, computed}));
    return {};
}

Result<std::vector<ChunkEntry>> collect_v2_chunk_entries_storage(const storage::Storage& storage,
                                                                 std::uint64_t header_address, std::uint8_t offset_size,
                                                                 std::uint8_t length_size,
                                                                 std::span<const std::uint32_t> chunk_dims,
                                                                 const std::optional<dataset::ChunkBounds>& bounds) {
    const auto header =
        VORLANT_TRY(btree_v2::BTreeV2Header::parse_at_storage(storage, header_address, offset_size, length_size));
    auto records = VORLANT_TRY(
        btree_v2::collect_btree_v2_records_storage(storage, header, offset_size, length_size, chunk_dims, bounds));
    std::vector<ChunkEntry> out;
    out.reserve(records.size());
    for (auto& r : records) {
        if (auto* chunk = std::get_if<btree_v2::Chunk>(&r)) {
            // Unfiltered records carry no size of their own, so the entry's size stays 0 here.
            // Records of other kinds are skipped.
            out.push_back({element_offsets(chunk->offsets, chunk_dims), chunk->address, 0, 0});
        } else if (auto* filtered = std::get_if<btree_v2::FilteredChunk>(&r)) {
            out.push_back({element_offsets(filtered->offsets, chunk_dims), filtered->address, filtered->chunk_size,
                           filtered->filter_mask});
        }
    }
    return out;
}

}  // namespace heddle::chunk_index
