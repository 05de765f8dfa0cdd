#pragma once
// Global heap collections ("GCOL"), where variable-length values live, and
// object references.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "heddle/error.hpp"
#include "heddle/io.hpp"
#include "heddle/storage.hpp"

namespace heddle::global_heap {

struct GlobalHeapObject {
    std::uint16_t index = 0;
    std::uint16_t reference_count = 0;
    std::vector<std::uint8_t> data;
};

struct GlobalHeapCollection {
    // In file order; object 0 (the free space) is never among them.
    std::vector<GlobalHeapObject> objects;

    // The offset width is accepted and not used.
    [[nodiscard]] static Result<GlobalHeapCollection> parse_at_storage(const storage::Storage& storage,
                                                                       std::uint64_t address, std::uint8_t offset_size,
                                                                       std::uint8_t length_size);
    [[nodiscard]] static Result<GlobalHeapCollection> parse(io::Cursor& cursor, std::uint8_t offset_size,
                                                            std::uint8_t length_size);
    // The collection with its size fields exactly `length_size` bytes wide.
    [[nodiscard]] static Result<GlobalHeapCollection> parse_at_width(const storage::Storage& storage,
                                                                     std::uint64_t address, std::uint8_t offset_size,
                                                                     std::uint8_t length_size);
};

}  // namespace heddle::global_heap

namespace heddle::attribute_api {

// The value one variable-length descriptor (length u32, collection address,
// object index u32) stands for; absent when it cannot be resolved.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> resolve_vlen_bytes_storage(
    std::span<const std::uint8_t> descriptor, const storage::Storage& storage, std::uint8_t offset_size,
    std::uint8_t length_size);

}  // namespace heddle::attribute_api

namespace heddle::reference {

// Consecutive object references (addresses of `offset_size` bytes); trailing
// bytes that do not make a whole reference are ignored.
[[nodiscard]] Result<std::vector<std::uint64_t>> read_object_references(std::span<const std::uint8_t> bytes,
                                                                        std::uint8_t offset_size);

}  // namespace heddle::reference
