#pragma once
// The superblock (versions 0 to 3): the widths of addresses and lengths that
// every metadata parser takes, and the way to the root group.

#include <cstdint>
#include <optional>

#include "heddle/error.hpp"
#include "heddle/storage.hpp"
#include "heddle/symbol_table.hpp"

namespace heddle::superblock {

struct Superblock {
    std::uint8_t version = 0;
    std::uint8_t offset_size = 8;
    std::uint8_t length_size = 8;
    std::uint32_t consistency_flags = 0;
    std::uint16_t group_leaf_node_k = 0;
    std::uint16_t group_internal_node_k = 0;
    std::uint16_t indexed_storage_k = 0;
    std::uint64_t base_address = 0;
    std::uint64_t free_space_address = UINT64_MAX;
    std::optional<std::uint64_t> superblock_extension_address;
    std::uint64_t end_of_file_address = 0;
    std::uint64_t driver_info_address = UINT64_MAX;
    std::optional<symbol_table::SymbolTableEntry> root_symbol_table_entry;
    std::optional<std::uint64_t> root_object_header_address;
    // Where the signature was found (0, 512, 1024, ...).
    std::uint64_t signature_offset = 0;

    [[nodiscard]] static Result<Superblock> parse_from_storage(const storage::Storage& storage);
};

}  // namespace heddle::superblock
