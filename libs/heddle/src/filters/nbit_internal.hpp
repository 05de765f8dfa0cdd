#pragma once
// The parsed type descriptor and the bit reader of the n-bit filter, shared
// with the scale-offset filter (which packs its values the same way).

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "heddle/error.hpp"

namespace heddle::filters::nbit {

struct BitReader {
    std::span<const std::uint8_t> input;
    std::size_t byte = 0;
    std::size_t bits_left = 8;

    // The next n bits (at most 8), most significant first.
    [[nodiscard]] Result<std::uint8_t> read_bits(std::size_t n);
};

struct TypeDesc {
    enum class Kind : std::uint8_t { Atomic, Array, Compound, NoOp };
    Kind kind = Kind::NoOp;
    std::size_t size = 0;
    std::size_t order = 0;
    std::size_t precision = 0;
    std::size_t offset = 0;
    // Array: one member (offset 0, the base); compound: the members, their
    // byte offsets beside them.
    std::vector<TypeDesc> members;
    std::vector<std::size_t> member_offsets;

    // The bits of the packed stream one value takes.
    [[nodiscard]] std::size_t min_bits() const noexcept;
    [[nodiscard]] Result<void> decode_into(std::span<std::uint8_t> output, std::size_t byte_offset,
                                           BitReader& reader) const;
};

[[nodiscard]] Result<TypeDesc> parse_desc(std::span<const std::uint32_t> values, std::size_t& index);

}  // namespace heddle::filters::nbit
