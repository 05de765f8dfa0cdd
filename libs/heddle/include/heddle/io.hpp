#pragma once
// The little-endian field reader over a borrowed byte view, with the address
// and length widths that a superblock fixes. Every read checks first and
// fails without moving `pos` (the two string reads say where they stop).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "heddle/error.hpp"

namespace heddle::io {

class Cursor {
public:
    Cursor() = default;
    explicit Cursor(std::span<const std::uint8_t> bytes) : data(bytes) {}

    [[nodiscard]] std::size_t remaining() const noexcept { return pos >= data.size() ? 0 : data.size() - pos; }

    [[nodiscard]] Result<std::uint8_t> read_u8();
    [[nodiscard]] Result<std::uint16_t> read_u16_le();
    [[nodiscard]] Result<std::uint32_t> read_u32_le();
    [[nodiscard]] Result<std::uint64_t> read_u64_le();
    // An address of `width` bytes (2, 4 or 8), as stored (an undefined
    // address stays all ones at its width).
    [[nodiscard]] Result<std::uint64_t> read_offset(std::uint8_t width);
    // A length of `width` bytes (2, 4 or 8).
    [[nodiscard]] Result<std::uint64_t> read_length(std::uint8_t width);
    // An unsigned little-endian number of `size` bytes, 1 to 8.
    [[nodiscard]] Result<std::uint64_t> read_uvar(std::uint64_t size);
    // A view of the next n bytes (no copy).
    [[nodiscard]] Result<std::span<const std::uint8_t>> read_bytes(std::uint64_t n);
    [[nodiscard]] Result<void> skip(std::uint64_t n);
    // n bytes without their trailing zero bytes, strict UTF-8; `pos` moves
    // by n before the text is checked.
    [[nodiscard]] Result<std::string> read_fixed_string(std::uint64_t n);
    // The bytes up to the first zero byte, which is consumed.
    [[nodiscard]] Result<std::string> read_null_terminated_string();

    std::span<const std::uint8_t> data;
    std::size_t pos = 0;

private:
    [[nodiscard]] Result<void> need(std::uint64_t n) const;
};

// Little-endian loads from raw bytes (the caller has checked the length).
[[nodiscard]] inline std::uint16_t load_u16_le(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
[[nodiscard]] inline std::uint32_t load_u32_le(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
[[nodiscard]] inline std::uint64_t load_uvar_le(const std::uint8_t* p, std::size_t n) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n && i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

// The undefined address at an offset width: all ones at that width (0xFFFF,
// 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF); any other width has none.
[[nodiscard]] constexpr std::uint64_t undefined_address(std::uint8_t offset_size) noexcept {
    return offset_size >= 8 ? UINT64_MAX : (std::uint64_t{1} << (8 * offset_size)) - 1;
}
[[nodiscard]] constexpr bool is_undefined_address(std::uint64_t address, std::uint8_t offset_size) noexcept {
    return (offset_size == 2 || offset_size == 4 || offset_size == 8) && address == undefined_address(offset_size);
}

// Why `bytes` are not UTF-8 ("invalid utf-8 sequence of 1 bytes from index
// 2", "incomplete utf-8 byte sequence from index 5"), or empty when they are.
[[nodiscard]] std::string utf8_error(std::span<const std::uint8_t> bytes);
// The bytes as text, each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::span<const std::uint8_t> bytes);

}  // namespace heddle::io
