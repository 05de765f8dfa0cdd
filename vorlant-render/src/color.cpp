/*
 * Turns hex colour text into RGBA values and stretches a short list of colour stops into a ramp of
 * a requested length. Hex stops are parsed first and then go through the same interpolation as
 * ready-made colours, channel by channel in 8-bit space.
 */
#include "vorlant_render/color.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace vorlant_render::color {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One bad digit zeroes this channel only; the other two channels still parse.
std::uint8_t hex_pair(std::string_view text, std::size_t at) {
    const int hi = hex_digit(text[at]);
    const int lo = hex_digit(text[at + 1]);
    if (hi < 0 || lo < 0) return 0;
    return static_cast<std::uint8_t>(hi * 16 + lo);
}

std::uint8_t lerp_channel(double f, std::uint8_t lower, std::uint8_t upper) {
    const double v = std::round(f * (double(upper) - double(lower)) + double(lower));
    return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

}  // namespace

// Skips any run of leading '#' and needs six characters after it; further ones are ignored, so
// alpha is 255. "#0a1B2c" gives 10, 27, 44.
Rgba Rgba::from_hex(std::string_view text) {
    const std::size_t start = text.find_first_not_of('#');
    assert(start != std::string_view::npos && text.size() - start >= 6);
    const std::string_view digits = text.substr(start);
    return {hex_pair(digits, 0), hex_pair(digits, 2), hex_pair(digits, 4), 255};
}

std::vector<Rgba> lerp_rgba(std::span<const Rgba> stops, std::size_t n) {
    std::vector<Rgba> out;
    if (n == 0) return out;
    assert(!stops.empty());
    if (n == 1 || stops.size() == 1) return std::vector<Rgba>(n, stops.front());
    out.reserve(n);
    const std::size_t last = stops.size() - 1;
    for (std::size_t i = 0; i < n; ++i) {
        // Both end stops are hit exactly: with 3 stops and n = 5, i = 1 gives t = 0.5, halfway
        // between stops 0 and 1, while i = 4 gives t = 2, where k + 1 must be held at the last
        // stop.
        const double t = double(i) / double(n - 1) * double(last);
        const auto k = std::min(static_cast<std::size_t>(std::floor(t)), last);
        const Rgba& lower = stops[k];
        const Rgba& upper = stops[std::min(k + 1, last)];
        const double f = t - double(k);
        out.push_back({lerp_channel(f, lower.r, upper.r), lerp_channel(f, lower.g, upper.g),
                       lerp_channel(f, lower.b, upper.b), 255});
    }
    return out;
}

std::vector<Rgba> lerp_hex(std::span<const std::string_view> stops, std::size_t n) {
    std::vector<Rgba> parsed;
    parsed.reserve(stops.size());
    for (std::string_view s : stops) parsed.push_back(Rgba::from_hex(s));
    return lerp_rgba(parsed, n);
}

}  // namespace vorlant_render::color
