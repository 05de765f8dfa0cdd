#pragma once
// The local heap ("HEAP") that holds the member names of an old-style group.

#include <cstdint>
#include <string>

#include "heddle/error.hpp"
#include "heddle/io.hpp"
#include "heddle/storage.hpp"

namespace heddle::local_heap {

struct LocalHeap {
    std::uint64_t data_segment_size = 0;
    std::uint64_t free_list_offset = 0;
    std::uint64_t data_segment_address = 0;

    [[nodiscard]] static Result<LocalHeap> parse_at_storage(const storage::Storage& storage, std::uint64_t address,
                                                            std::uint8_t offset_size, std::uint8_t length_size);
    [[nodiscard]] static Result<LocalHeap> parse(io::Cursor& cursor, std::uint8_t offset_size,
                                                 std::uint8_t length_size);
    // The NUL-terminated name at `offset` of the data segment.
    [[nodiscard]] static Result<std::string> get_string_storage(const LocalHeap& heap, std::uint64_t offset,
                                                                const storage::Storage& storage);
};

}  // namespace heddle::local_heap
