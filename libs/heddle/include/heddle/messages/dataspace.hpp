#pragma once
// The dataspace message: the extents of a dataset or attribute value.

#include <cstdint>
#include <optional>
#include <vector>

#include "heddle/error.hpp"
#include "heddle/io.hpp"

namespace heddle::messages::dataspace {

enum class DataspaceKind : std::uint8_t { Null = 0, Scalar = 1, Simple = 2 };

struct DataspaceMessage {
    std::vector<std::uint64_t> dims;
    // Maximum extents when the message has them (all ones = unlimited).
    std::optional<std::vector<std::uint64_t>> max_dims;
    DataspaceKind kind = DataspaceKind::Scalar;
    std::uint8_t rank = 0;
    friend bool operator==(const DataspaceMessage&, const DataspaceMessage&) = default;
};

[[nodiscard]] Result<DataspaceMessage> parse(io::Cursor& cursor, std::uint8_t length_size, std::uint64_t size);

}  // namespace heddle::messages::dataspace
