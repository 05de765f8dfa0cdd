#pragma once
// The extensible-array chunk index (layout version 4, index type 4), used
// for datasets with one unlimited dimension: a header ("EAHD"), an index
// block ("EAIB") with the first entries and the first data-block addresses,
// secondary blocks ("EASB") with further data-block addresses, and data
// blocks ("EADB") with the entries, grouped in super blocks whose data
// blocks grow geometrically. Entry i belongs to the chunk position numbered
// i with the unlimited dimension moved to the front (ChunkNumbering).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "heddle/chunk_index.hpp"
#include "heddle/error.hpp"
#include "heddle/io.hpp"
#include "heddle/storage.hpp"

namespace heddle::extensible_array {

using chunk_index::RawEntry;

struct ExtensibleArrayHeader {
    std::uint8_t client_id = 0;
    std::uint8_t element_size = 0;
    std::uint8_t max_nelmts_bits = 0;
    std::uint8_t index_block_elements = 0;
    std::uint8_t data_block_min_elements = 0;
    std::uint8_t secondary_block_min_data_pointers = 0;
    std::uint8_t max_data_block_page_nelmts_bits = 0;
    // The highest entry index ever set, plus one.
    std::uint64_t max_index_set = 0;
    // Entries of the allocated blocks.
    std::uint64_t element_count = 0;
    std::uint64_t index_block_address = 0;
};

// Reads 16 + 6L + O bytes at `address` and checks the checksum.
[[nodiscard]] Result<ExtensibleArrayHeader> parse_header_storage(const storage::Storage& storage, std::uint64_t address,
                                                                 std::uint8_t offset_size, std::uint8_t length_size);

[[nodiscard]] Result<std::vector<RawEntry>> read_entries(io::Cursor& cursor, std::uint64_t count, bool filtered,
                                                         std::uint8_t offset_size, std::uint8_t entry_size);

// The super-block geometry of a header (HDF5 file format, extensible
// arrays). Headers whose minimum data-block size or secondary-block pointer
// count is not a power of two, or whose max-elements bits are below
// log2(minimum data-block size) or above 64, are InvalidData.
class Geometry {
public:
    [[nodiscard]] static Result<Geometry> make(const ExtensibleArrayHeader& header);

    [[nodiscard]] std::uint64_t super_blocks() const noexcept { return super_blocks_; }
    // Bytes of a block offset field.
    [[nodiscard]] std::uint64_t block_offset_width() const noexcept { return offset_width_; }
    // Data-block addresses in the index block, and secondary-block ones.
    [[nodiscard]] std::uint64_t index_data_blocks() const noexcept { return index_dblocks_; }
    [[nodiscard]] std::uint64_t index_secondary_blocks() const noexcept { return index_sblocks_; }
    // Super blocks 0 .. first_secondary() - 1 have their data blocks listed
    // in the index block.
    [[nodiscard]] std::uint64_t first_secondary() const noexcept { return first_secondary_; }
    [[nodiscard]] std::uint64_t data_blocks(std::uint64_t s) const noexcept;
    [[nodiscard]] std::uint64_t block_entries(std::uint64_t s) const noexcept;
    // The global index of super block s's first entry (saturating).
    [[nodiscard]] std::uint64_t first_index(std::uint64_t s) const noexcept;
    // The number of super block s's first data block among all data blocks.
    [[nodiscard]] std::uint64_t first_data_block(std::uint64_t s) const noexcept;
    // Data blocks of super block s are paged when they hold more entries
    // than one page; then they have this many pages (else 0).
    [[nodiscard]] std::uint64_t pages(std::uint64_t s) const noexcept;
    [[nodiscard]] std::uint64_t page_entries() const noexcept { return page_entries_; }

    struct Location {
        std::uint64_t super_block = 0;
        std::uint64_t data_block = 0;  // within the super block
        std::uint64_t position = 0;    // within the data block
    };
    // Where entry i (at least the index block's count) lies; none when it is
    // beyond the last super block.
    [[nodiscard]] std::optional<Location> locate(std::uint64_t index) const noexcept;

private:
    std::uint64_t index_elements_ = 0;
    std::uint64_t min_elements_ = 0;
    std::uint64_t super_blocks_ = 0;
    std::uint64_t offset_width_ = 0;
    std::uint64_t index_dblocks_ = 0;
    std::uint64_t index_sblocks_ = 0;
    std::uint64_t first_secondary_ = 0;
    std::uint64_t page_entries_ = 0;
};

// Every stored chunk, or those inside the box; positions outside the
// current extents are left out. `max_dims` are the dataspace's maximum
// extents (the first unlimited one is numbered first).
[[nodiscard]] Result<std::vector<chunk_index::ChunkEntry>> collect_extensible_array_chunk_entries_storage(
    const storage::Storage& storage, std::uint64_t header_address, std::uint8_t offset_size, std::uint8_t length_size,
    std::span<const std::uint64_t> dataset_dims, std::span<const std::uint64_t> max_dims,
    std::span<const std::uint32_t> chunk_dims, const std::optional<dataset::ChunkBounds>& bounds);

}  // namespace heddle::extensible_array
