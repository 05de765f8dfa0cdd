#pragma once
// 64-bit FNV-1a, the hash that names cache files (download cache paths,
// decoded-grid keys) and keys field selectors. One implementation, so that
// every key written by one component is read back by another.

#include <cstdint>
#include <string_view>

namespace vorlant_base {

class Fnv1a64 {
public:
    static constexpr std::uint64_t kOffset = 0xcbf29ce484222325ULL;
    static constexpr std::uint64_t kPrime = 0x100000001b3ULL;

    constexpr void add_byte(std::uint8_t b) noexcept { h_ = (h_ ^ b) * kPrime; }

    constexpr void add_bytes(std::string_view bytes) noexcept {
        for (char c : bytes) add_byte(static_cast<std::uint8_t>(c));
    }

    // The low `count` bytes of `word`, least significant first.
    constexpr void add_le(std::uint64_t word, int count) noexcept {
        for (int i = 0; i < count; ++i) add_byte(static_cast<std::uint8_t>(word >> (8 * i)));
    }

    // Four zero bytes: a zero byte leaves the exclusive-or unchanged, so
    // they are one multiplication by the prime's fourth power.
    constexpr void add_four_zero_bytes() noexcept { h_ *= kPrime * kPrime * kPrime * kPrime; }

    [[nodiscard]] constexpr std::uint64_t value() const noexcept { return h_; }

private:
    std::uint64_t h_ = kOffset;
};

}  // namespace vorlant_base
