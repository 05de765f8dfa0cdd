#pragma once
// The entries of the fixed and extensible arrays share one format: the
// chunk address, and for filtered chunks the stored size and filter mask.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "heddle/chunk_index.hpp"
#include "heddle/io.hpp"

namespace heddle::chunk_index {

// `count` entries of `entry_size` bytes each. A filtered entry's size field
// takes what the entry leaves beside the address and the 4-byte mask: HDF5
// sizes it by the chunk's byte size (1 + (log2(size) + 8) / 8 bytes, 3 for
// chunks of 256 B to 64 KiB), so any width from 1 to 8 is read. `what`
// names the array in "invalid {what} entry size".
[[nodiscard]] Result<std::vector<RawEntry>> read_array_entries(io::Cursor& cursor, std::uint64_t count, bool filtered,
                                                               std::uint8_t offset_size, std::uint8_t entry_size,
                                                               std::string_view what);

// Reads the 4-byte lookup3 checksum at the cursor and compares it with the
// checksum of the bytes from `from` up to it (every byte before it by
// default; a page of an array block covers only its own entries).
[[nodiscard]] Result<void> verify_trailing_checksum(io::Cursor& cursor, std::size_t from = 0);

// Bit `bit` of a page-initialisation bitmap: bit 0 is the most significant
// bit of the first byte (HDF5 file format, paged array blocks).
[[nodiscard]] inline bool page_written(std::span<const std::uint8_t> bitmap, std::uint64_t bit) noexcept {
    return bit / 8 < bitmap.size() && (bitmap[bit / 8] & (0x80u >> (bit % 8))) != 0;
}

}  // namespace heddle::chunk_index
