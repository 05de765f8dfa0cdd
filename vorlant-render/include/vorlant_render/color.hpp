#pragma once
// Colours of the renderer: four 8-bit channels, not premultiplied, and the
// interpolation of hexadecimal colour stops into palettes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vorlant_render::color {

struct Rgba {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 0;

    // Where a colour travels as one 32-bit value, red is the lowest byte and
    // alpha the highest.
    [[nodiscard]] constexpr std::uint32_t to_u32() const noexcept {
        return std::uint32_t{r} | std::uint32_t{g} << 8 | std::uint32_t{b} << 16 | std::uint32_t{a} << 24;
    }
    [[nodiscard]] static constexpr Rgba from_u32(std::uint32_t v) noexcept {
        return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    }

    // "#rrggbb" (leading '#' characters skipped, digits of either case) as an
    // opaque colour; a pair that is not hexadecimal gives 0 for that channel.
    // The text must hold six characters after the '#'.
    [[nodiscard]] static Rgba from_hex(std::string_view text);

    friend constexpr bool operator==(const Rgba&, const Rgba&) = default;
};

// `n` colours spread evenly over the stops, linearly interpolated in r, g, b
// and opaque; the first and last equal the first and last stop. With one stop
// (or n == 1) the result is n copies of the first stop, alpha included.
[[nodiscard]] std::vector<Rgba> lerp_rgba(std::span<const Rgba> stops, std::size_t n);

// `lerp_rgba` of the parsed hexadecimal stops.
[[nodiscard]] std::vector<Rgba> lerp_hex(std::span<const std::string_view> stops, std::size_t n);

}  // namespace vorlant_render::color
