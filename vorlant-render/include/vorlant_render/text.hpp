#pragma once
// Map text: a process-wide pair of typefaces found once (built-in Source Sans
// 3 Regular and Semibold unless the environment names other files), measuring,
// line heights, coverage-blended drawing and tick-label numbers. Without any
// usable typeface, text is drawn with a built-in 8 × 8 bitmap font.
//
// Sizes: an integer step (1 or more) and a scale clamped to [0.65, 2.0]. The
// pixel size, from the descender line to the ascender line, is
// scale × (4·(step − 1) + 15) for bold text and scale × (4·(step − 1) + 12)
// for regular text.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorlant_base/env.hpp"
#include "vorlant_render/image.hpp"

namespace vorlant_render::text {

// One parsed TrueType/OpenType face: built-in (bytes in the program) or read
// from a file (owned bytes). Cheap to copy; the bytes are shared.
class Face {
public:
    struct Metrics {
        int units_per_em;
        int ascender;  // hhea, font units
        int descender;
        int line_gap;
        bool legacy_kerning;  // a 'kern' table
    };

    [[nodiscard]] const Metrics& metrics() const noexcept { return metrics_; }
    // The file it was read from; none for a built-in face.
    [[nodiscard]] const std::optional<std::filesystem::path>& source() const noexcept { return source_; }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    [[nodiscard]] std::uint64_t id() const noexcept { return id_; }

    // Parses face 0 of the bytes; none when the parser refuses them or the
    // face has no vertical extent. `keep_alive` owns the bytes (null for
    // bytes that live as long as the program).
    [[nodiscard]] static std::optional<Face> parse(std::span<const std::uint8_t> bytes,
                                                   std::shared_ptr<const void> keep_alive,
                                                   std::optional<std::filesystem::path> source);

    [[nodiscard]] const std::shared_ptr<const void>& keep_alive() const noexcept { return keep_alive_; }

private:
    Face() = default;
    std::span<const std::uint8_t> bytes_;
    std::shared_ptr<const void> keep_alive_;
    std::optional<std::filesystem::path> source_;
    Metrics metrics_{};
    std::uint64_t id_ = 0;
};

struct FontPair {
    std::optional<Face> regular;
    std::optional<Face> bold;
};

// The bytes of the built-in faces, part of the program.
[[nodiscard]] std::span<const std::uint8_t> builtin_face_bytes(bool bold) noexcept;

// Reads a whole file and parses its first face; no face on any failure.
[[nodiscard]] std::optional<Face> load_font_from_path(const std::filesystem::path& path);

// The face search: VORLANT_RENDER_FONT_{BOLD,REGULAR} (a failure skips the WRF
// variable), else WRF_RENDER_FONT_{BOLD,REGULAR}; then the built-in face
// (`builtin`, the program's own unless a test hands in other bytes); only if
// that does not parse, DejaVu, Liberation and Noto files in the user's font
// directories and the usual system folders. None when nothing loads.
[[nodiscard]] std::optional<Face> load_font(bool bold,
                                            const vorlant_base::Environment& env = vorlant_base::Environment::process(),
                                            std::optional<std::span<const std::uint8_t>> builtin = std::nullopt);

// The process-wide faces, found on first use (regular, then bold) and never
// reloaded.
[[nodiscard]] const FontPair& FONTS();

// A bold request uses the bold face, else the regular one; a regular request
// the regular face; without that face, the bitmap font.
[[nodiscard]] std::uint32_t line_height(const FontPair& fonts, std::uint32_t step, bool bold, float scale);
[[nodiscard]] std::uint32_t measure_text(const FontPair& fonts, std::string_view text, std::uint32_t step, bool bold,
                                         float scale);
// (x, y) is the left end of the line's ascender line. Every touched pixel ends
// opaque; pixels off the canvas are skipped. A thread keeps the coverage of
// the glyphs it drew, known by glyph and sub-pixel position: a glyph drawn
// again at the same sub-pixel position is blended from it, not rasterised.
void draw_text_inner(const FontPair& fonts, RgbaImage& canvas, std::string_view text, std::int32_t x, std::int32_t y,
                     std::uint32_t color, std::uint32_t step, bool bold, float scale);

// `text` with a halo, as these draws one after the other draw it: in
// `halo_color` at every offset (dx, dy) with |dx|, |dy| ≤ `radius` but (0, 0),
// row by row (dy, then dx, from −radius), then in `color` at (x, y); each
// position held within i32. The line is laid out once and each glyph
// rasterised once per sub-pixel position (see draw_text_inner); the copies
// blend its coverage. A radius of 0 draws the text alone.
void draw_text_with_halo(const FontPair& fonts, RgbaImage& canvas, std::string_view text, std::int64_t x,
                         std::int64_t y, std::uint32_t halo_color, std::int32_t radius, std::uint32_t color,
                         std::uint32_t step, bool bold, float scale);

// The same with FONTS().
[[nodiscard]] std::uint32_t line_height(std::uint32_t step, bool bold, float scale);
[[nodiscard]] std::uint32_t measure_text(std::string_view text, std::uint32_t step, bool bold, float scale);
void draw_text_inner(RgbaImage& canvas, std::string_view text, std::int32_t x, std::int32_t y, std::uint32_t color,
                     std::uint32_t step, bool bold, float scale);
void draw_text_with_halo(RgbaImage& canvas, std::string_view text, std::int64_t x, std::int64_t y,
                         std::uint32_t halo_color, std::int32_t radius, std::uint32_t color, std::uint32_t step,
                         bool bold, float scale);

// Whole numbers as integers ("500", "-2", "0" for −0.0); others with one
// decimal, correctly rounded, then trailing zeros and point removed ("0.2"
// for 0.25, "-0" for −0.04).
[[nodiscard]] std::string format_tick(double value);

}  // namespace vorlant_render::text

namespace vorlant_render {

// One bold line at scale 1.0, centred horizontally.
void draw_centered_text_line(RgbaImage& canvas, std::string_view text, std::int32_t y, std::uint32_t color,
                             std::uint32_t step);

}  // namespace vorlant_render
