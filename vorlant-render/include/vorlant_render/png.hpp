#pragma once
// The last stage of every map PNG: optional horizontal centring and vertical
// trimming of the finished canvas, and the PNG encoder with its three speed
// settings.

#include <cstdint>
#include <vector>

#include "vorlant_base/env.hpp"
#include "vorlant_base/json.hpp"
#include "vorlant_render/color.hpp"
#include "vorlant_render/image.hpp"

namespace vorlant_render {

// Size against time. `Default`: zlib level 6, Up filter on every row (the
// smallest files). `Fast`: a single-pass run-length deflate, Up filter.
// `Fastest`: the same deflate on unfiltered rows.
enum class PngEncodeOptions : std::uint8_t { Default = 0, Fast = 1, Fastest = 2 };

// VORLANT_TRIM_VERTICAL_WHITESPACE, read at every call: "1", "on", "yes" or
// "true" (trimmed, any case) switch trimming on; anything else leaves it off.
[[nodiscard]] bool trim_vertical_canvas_whitespace_enabled(
    const vorlant_base::Environment& env = vorlant_base::Environment::process());

}  // namespace vorlant_render

namespace vorlant_render::render {

struct EncodedPng {
    std::vector<std::uint8_t> bytes;  // the whole file
    std::uint64_t encode_ms = 0;      // wall time, whole milliseconds
};

// An 8-bit RGBA PNG with only IHDR, IDAT and IEND chunks. The canvas must have
// at least one pixel and exactly width × height × 4 bytes; anything else is
// the caller's programming error and throws std::invalid_argument.
[[nodiscard]] EncodedPng encode_rgba_png_profile_with_options(const RgbaImage& image, PngEncodeOptions options);

// How the encoder reads a finished canvas: rows `top` to `top + rows − 1`,
// each with its content moved `shift` columns right as
// center_horizontal_canvas_content moves it (every pixel that is not content,
// and every column shifted in, the `background`), or as drawn when `shift` is
// 0. The canvas itself is read only.
struct CanvasRead {
    std::uint32_t top = 0;
    std::uint32_t rows = 0;
    std::int64_t shift = 0;
    color::Rgba background{};
};
// The PNG of the rows `read` gives: the image that centring (and trimming)
// the canvas would make, encoded without being made. A row range outside the
// canvas, or of no rows, throws std::invalid_argument like a wrong length.
[[nodiscard]] EncodedPng encode_rgba_png_profile_with_options(const RgbaImage& image, PngEncodeOptions options,
                                                              const CanvasRead& read);

// The columns center_horizontal_canvas_content moves the content right
// (negative: left); 0 where it leaves the canvas as it is.
[[nodiscard]] std::int64_t horizontal_centring_shift(const RgbaImage& image, color::Rgba background);

// The rows of the canvas centred by `shift` (from horizontal_centring_shift)
// that trim_vertical_canvas_whitespace keeps with `trim` (all of them
// without), with that shift and background: what to encode in place of the
// centred and trimmed canvas.
[[nodiscard]] CanvasRead finished_canvas_rows(const RgbaImage& image, color::Rgba background, std::int64_t shift,
                                              bool trim);

// Shifts the drawn content sideways so that its left and right margins differ
// by at most one column. Only content pixels (alpha ≥ 7 and a four-channel
// distance ≥ 7 from the background) are copied; all others become the
// background, also where nothing moves. Taken by value: an image that needs
// no shift is handed back as it is, so a caller that moves its canvas in
// does not pay for a copy.
[[nodiscard]] RgbaImage center_horizontal_canvas_content(RgbaImage image, color::Rgba background);
// The same, telling how many columns the content moved (right positive).
[[nodiscard]] RgbaImage center_horizontal_canvas_content(RgbaImage image, color::Rgba background,
                                                         std::int64_t& moved_right);

// Crops background rows above and below the content, keeping two of them on
// each side where the canvas has them. By value, like the centring.
[[nodiscard]] RgbaImage trim_vertical_canvas_whitespace(RgbaImage image, color::Rgba background);
// The same, telling how many rows were cut off above.
[[nodiscard]] RgbaImage trim_vertical_canvas_whitespace(RgbaImage image, color::Rgba background,
                                                        std::uint32_t& removed_above);

// Every pixel of row `y` (a row of the image) within a four-channel distance
// of 6 from the background.
[[nodiscard]] bool row_is_canvas_background(const RgbaImage& image, std::uint32_t y, color::Rgba background);

}  // namespace vorlant_render::render

namespace vorlant_base::json {

// "default", "fast", "fastest".
template <>
struct Codec<vorlant_render::PngEncodeOptions> {
    static Result<vorlant_render::PngEncodeOptions, Error> decode(const Value& v);
    static void encode(Writer& w, vorlant_render::PngEncodeOptions o);
};

}  // namespace vorlant_base::json
