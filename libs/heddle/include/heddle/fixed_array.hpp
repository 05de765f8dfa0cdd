#pragma once
// The fixed-array chunk index (layout version 4, index type 3): a header
// ("FAHD") and one data block ("FADB"), paged when it holds more entries
// than a page (2^page_bits). Entry i belongs to the chunk position numbered
// i over the grid of the dataset's maximum extents (ChunkNumbering).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "heddle/chunk_index.hpp"
#include "heddle/error.hpp"
#include "heddle/io.hpp"
#include "heddle/storage.hpp"

namespace heddle::fixed_array {

struct FixedArrayHeader {
    std::uint8_t client_id = 0;
    std::uint8_t entry_size = 0;
    std::uint8_t page_bits = 0;
    std::uint64_t max_entries = 0;
    std::uint64_t data_block_address = 0;
};

using chunk_index::RawEntry;

// Reads 12 + O + L bytes at `address` and checks the checksum.
[[nodiscard]] Result<FixedArrayHeader> parse_header_storage(const storage::Storage& storage, std::uint64_t address,
                                                            std::uint8_t offset_size, std::uint8_t length_size);

// `count` consecutive entries. A filtered entry holds the address, the
// stored size in `entry_size` - O - 4 bytes (1 to 8: HDF5 sizes the field
// by the chunk's byte size) and the filter mask.
[[nodiscard]] Result<std::vector<RawEntry>> read_entries(io::Cursor& cursor, std::uint64_t count, bool filtered,
                                                         std::uint8_t offset_size, std::uint8_t entry_size);
// One entry read with one storage read of `entry_size` bytes.
[[nodiscard]] Result<RawEntry> read_entry_at_storage(const storage::Storage& storage, std::uint64_t address,
                                                     bool filtered, std::uint8_t offset_size, std::uint8_t entry_size);

// Every stored chunk, or those inside the box; positions outside the
// current extents are left out. `max_dims` are the dataspace's maximum
// extents (empty: the current ones).
[[nodiscard]] Result<std::vector<chunk_index::ChunkEntry>> collect_fixed_array_chunk_entries_storage(
    const storage::Storage& storage, std::uint64_t header_address, std::uint8_t offset_size, std::uint8_t length_size,
    std::span<const std::uint64_t> dataset_dims, std::span<const std::uint64_t> max_dims,
    std::span<const std::uint32_t> chunk_dims, const std::optional<dataset::ChunkBounds>& bounds);

}  // namespace heddle::fixed_array
