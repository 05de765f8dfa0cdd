#pragma once
// The filter decoders of HDF5 chunks, the registry that maps filter ids to
// them, and the pipeline that undoes a dataset's filters on one chunk.
//
// Every decoder is told the most bytes its output may hold: a chunk's
// decoded size is known (its extents times the element size), so a damaged
// or hostile chunk cannot make a decoder allocate more than that.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "heddle/error.hpp"
#include "heddle/messages/layout.hpp"

namespace heddle::filters {

using messages::filter_pipeline::FilterDescription;
using Bytes = std::vector<std::uint8_t>;

namespace deflate {
// A zlib stream; bytes after its end are ignored, a stream cut short gives
// what was decoded. More than `max_output` bytes is a DecompressionError.
[[nodiscard]] Result<Bytes> decompress(std::span<const std::uint8_t> input, std::size_t max_output);
}  // namespace deflate

namespace shuffle {
[[nodiscard]] Bytes unshuffle(std::span<const std::uint8_t> input, std::size_t element_size);
}  // namespace shuffle

namespace fletcher32 {
// The HDF5 Fletcher-32 checksum of `data`.
[[nodiscard]] std::uint32_t checksum(std::span<const std::uint8_t> data) noexcept;
// The data without its trailing checksum, which must match.
[[nodiscard]] Result<Bytes> verify_and_strip(std::span<const std::uint8_t> input);
}  // namespace fletcher32

namespace lz4 {
// One LZ4 block into `output` (its size is the block's decoded size);
// returns the bytes written.
[[nodiscard]] Result<std::size_t> decompress_block(std::span<const std::uint8_t> block,
                                                   std::span<std::uint8_t> output);
// The HDF5 LZ4 filter layout: total size, block size, then blocks. A total
// above `max_output` is a DecompressionError.
[[nodiscard]] Result<Bytes> decompress(std::span<const std::uint8_t> input, std::size_t max_output);
}  // namespace lz4

namespace nbit {
[[nodiscard]] Result<Bytes> decompress(std::span<const std::uint8_t> input, std::span<const std::uint32_t> client_data,
                                       std::size_t max_output);
}  // namespace nbit

namespace scaleoffset {
[[nodiscard]] Result<Bytes> decompress(std::span<const std::uint8_t> input, std::span<const std::uint32_t> client_data,
                                       std::size_t max_output);
// Reverses the bytes of every whole element.
void swap_endian_in_place(std::span<std::uint8_t> bytes, std::size_t element_size) noexcept;
}  // namespace scaleoffset

// A decoder: the filter's description, the input bytes, the dataset's
// element size and the most output bytes allowed.
using Decoder = std::function<Result<Bytes>(const FilterDescription& description, std::span<const std::uint8_t> input,
                                            std::size_t element_size, std::size_t max_output)>;

class FilterRegistry {
public:
    // The built-in decoders: 1 deflate, 2 shuffle, 3 Fletcher-32, 5 n-bit,
    // 6 scale-offset, 32004 LZ4. There is none for 4 (szip).
    FilterRegistry();
    [[nodiscard]] static FilterRegistry empty();

    // Stores `decoder` under `id`, replacing an existing one.
    void register_decoder(std::uint16_t id, Decoder decoder);
    [[nodiscard]] bool contains(std::uint16_t id) const { return decoders_.contains(id); }
    // What the decoder of the description's id returns; UnsupportedFilter
    // "filter id {}" when there is none.
    [[nodiscard]] Result<Bytes> apply(const FilterDescription& description, std::span<const std::uint8_t> input,
                                      std::size_t element_size, std::size_t max_output) const;

private:
    struct Empty {};
    explicit FilterRegistry(Empty) {}
    std::unordered_map<std::uint16_t, Decoder> decoders_;
};

// The six decoders by a fixed dispatch on the id; 4 is UnsupportedFilter
// "szip".
[[nodiscard]] Result<Bytes> apply_builtin_filter(const FilterDescription& description,
                                                 std::span<const std::uint8_t> input, std::size_t element_size,
                                                 std::size_t max_output);

// Undoes a chunk's filters, last to first, skipping those whose mask bit is
// set. `nominal_size` is the chunk's decoded size (its extents times the
// element size): the final output may not exceed it, and the outputs in
// between only by the headers filters add (see kIntermediateSlack).
[[nodiscard]] Result<Bytes> apply_pipeline(std::span<const std::uint8_t> input,
                                           std::span<const FilterDescription> filters, std::uint32_t filter_mask,
                                           std::size_t element_size, const FilterRegistry* registry,
                                           std::size_t nominal_size);

// What an intermediate stage of a pipeline may hold beyond the nominal size:
// a scale-offset header (21 bytes) or an LZ4 or deflate frame around data
// that did not compress, with generous room.
[[nodiscard]] constexpr std::size_t intermediate_limit(std::size_t nominal_size) noexcept {
    const std::size_t slack = nominal_size / 8 + 4096;
    return nominal_size > SIZE_MAX - slack ? SIZE_MAX : nominal_size + slack;
}

}  // namespace heddle::filters
