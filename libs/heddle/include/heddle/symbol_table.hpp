#pragma once
// Symbol-table entries and nodes of old-style groups ("SNOD"); the root
// group's entry of superblocks 0 and 1.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "heddle/error.hpp"
#include "heddle/io.hpp"

namespace heddle::symbol_table {

struct SymbolTableEntry {
    std::uint64_t link_name_offset = 0;
    std::uint64_t object_header_address = 0;
    // 0 nothing cached, 1 the scratch pad holds B-tree and heap addresses,
    // 2 symbolic link; other values kept as stored.
    std::uint32_t cache_type = 0;
    std::array<std::uint8_t, 16> scratch_pad{};
    std::optional<std::uint64_t> cached_btree_address;
    std::optional<std::uint64_t> cached_heap_address;

    // One entry of 2O + 24 bytes.
    [[nodiscard]] static Result<SymbolTableEntry> parse(io::Cursor& cursor, std::uint8_t offset_size);

    friend bool operator==(const SymbolTableEntry&, const SymbolTableEntry&) = default;
};

struct SymbolTableNode {
    std::vector<SymbolTableEntry> entries;

    [[nodiscard]] static Result<SymbolTableNode> parse(io::Cursor& cursor, std::uint8_t offset_size);
};

}  // namespace heddle::symbol_table
