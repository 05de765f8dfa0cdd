#pragma once
// The data layout message: where a dataset's raw data lies (in the header,
// in one block, or in chunks found through an index).

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "heddle/error.hpp"
#include "heddle/io.hpp"

namespace heddle::messages::layout {

struct SingleChunk {
    std::uint64_t filtered_size = 0;  // the stored size of the chunk when filtered, else 0
    std::uint32_t filter_mask = 0;
    friend bool operator==(const SingleChunk&, const SingleChunk&) = default;
};
struct Implicit {
    friend bool operator==(const Implicit&, const Implicit&) = default;
};
struct FixedArray {
    friend bool operator==(const FixedArray&, const FixedArray&) = default;
};
struct ExtensibleArray {
    friend bool operator==(const ExtensibleArray&, const ExtensibleArray&) = default;
};
struct BTreeV2 {
    friend bool operator==(const BTreeV2&, const BTreeV2&) = default;
};
// The chunk index of layout versions 4 and 5.
using ChunkIndexing = std::variant<SingleChunk, Implicit, FixedArray, ExtensibleArray, BTreeV2>;

struct Compact {
    std::vector<std::uint8_t> data;
    friend bool operator==(const Compact&, const Compact&) = default;
};
struct Contiguous {
    std::uint64_t address = 0;  // all ones at the offset width: no storage allocated
    std::uint64_t size = 0;
    friend bool operator==(const Contiguous&, const Contiguous&) = default;
};
struct Chunked {
    // Versions 1-3: the chunk extent of each dataset dimension; versions 4-5:
    // every stored entry, the last being the element size as stored (the
    // dataset handle drops it, Dataset::layout).
    std::vector<std::uint32_t> dims;
    // Versions 1-3: the dataset element size from the last stored entry.
    std::uint32_t element_size = 0;
    std::uint64_t index_address = 0;
    // Absent for versions 1-3 (a version-1 B-tree).
    std::optional<ChunkIndexing> indexing;
    // Versions 4-5, flags bit 0: chunks that reach past the dataset's
    // extents (partial edge chunks) are stored without the filters.
    bool unfiltered_partial_edges = false;
    friend bool operator==(const Chunked&, const Chunked&) = default;
};

using DataLayout = std::variant<Compact, Contiguous, Chunked>;

[[nodiscard]] Result<DataLayout> parse(io::Cursor& cursor, std::uint8_t offset_size, std::uint8_t length_size,
                                       std::uint64_t size);
// The chunked layout of versions 4 and 5 from its flags byte; `widen` is 0,
// or 1 for the retry with one-byte-wider dimension sizes.
[[nodiscard]] Result<Chunked> parse_v4_v5_chunked(io::Cursor& cursor, std::uint8_t offset_size,
                                                  std::uint8_t length_size, std::uint8_t version, std::uint8_t widen);

}  // namespace heddle::messages::layout

namespace heddle::messages::filter_pipeline {

struct FilterDescription {
    // 1 deflate, 2 shuffle, 3 Fletcher-32, 4 szip, 5 n-bit, 6 scale-offset,
    // 32004 LZ4, ...
    std::uint16_t id = 0;
    std::optional<std::string> name;
    std::vector<std::uint32_t> client_data;
    friend bool operator==(const FilterDescription&, const FilterDescription&) = default;
};

struct FilterPipelineMessage {
    // In the order the filters were applied on writing.
    std::vector<FilterDescription> filters;
    friend bool operator==(const FilterPipelineMessage&, const FilterPipelineMessage&) = default;
};

[[nodiscard]] Result<FilterPipelineMessage> parse(io::Cursor& cursor, std::uint64_t size);

}  // namespace heddle::messages::filter_pipeline

namespace heddle::messages {
using filter_pipeline::FilterPipelineMessage;
using layout::DataLayout;
}  // namespace heddle::messages
