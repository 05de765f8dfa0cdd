#include "vorlant_render/text.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BBOX_H
#include FT_TRUETYPE_TABLES_H

#include "exact_round.hpp"
#include "font8x8.hpp"
#include "vorlant_render/text_notes.hpp"

namespace vorlant_render::text {

namespace {

// A font file larger than this is not a font; reading stops before memory
// does (a path may also name a device or a pipe, which are refused).
constexpr std::uintmax_t kMaxFontFileBytes = 64u << 20;

// Glyph outlines are placed in 26.6 fixed point; coordinates are held within
// ±2^24 pixels so that no font or size overflows the rasteriser's integers.
constexpr double kMaxCoordinate = 16777216.0;

std::atomic<std::uint64_t> next_face_id{1};

// FreeType objects are not shared between threads: each thread opens its own
// handle on a face's bytes when it first draws with it.
class ThreadFreeType {
public:
    ThreadFreeType() {
        if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
    }
    ~ThreadFreeType() {
        for (const Entry& e : faces_) FT_Done_Face(e.face);
        if (library_) FT_Done_FreeType(library_);
    }
    ThreadFreeType(const ThreadFreeType&) = delete;
    ThreadFreeType& operator=(const ThreadFreeType&) = delete;

    [[nodiscard]] FT_Library library() const { return library_; }

    [[nodiscard]] FT_Face face(const Face& f) {
        for (const Entry& e : faces_) {
            if (e.id == f.id()) return e.face;
        }
        if (!library_) return nullptr;
        FT_Face face = nullptr;
        if (FT_New_Memory_Face(library_, f.bytes().data(), static_cast<FT_Long>(f.bytes().size()), 0, &face) != 0) {
            return nullptr;
        }
        // The process keeps two faces; tests may make more. Keep a few.
        if (faces_.size() >= 8) {
            FT_Done_Face(faces_.front().face);
            faces_.erase(faces_.begin());
        }
        faces_.push_back({f.id(), face, f.keep_alive()});
        return face;
    }

private:
    struct Entry {
        std::uint64_t id;
        FT_Face face;
        std::shared_ptr<const void> keep_alive;  // the bytes outlive the handle
    };
    FT_Library library_ = nullptr;
    std::vector<Entry> faces_;
};

ThreadFreeType& thread_freetype() {
    thread_local ThreadFreeType ft;
    return ft;
}

float clamp_scale(float scale) { return std::clamp(scale, 0.65f, 2.0f); }

float pixel_size(std::uint32_t step, bool bold, float scale) {
    const double base = 4.0 * (static_cast<double>(std::max<std::uint32_t>(step, 1)) - 1.0) + (bold ? 15.0 : 12.0);
    return clamp_scale(scale) * static_cast<float>(base);
}

std::uint32_t saturate_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(v);
}

// The bitmap font's cell: one glyph pixel is a cell × cell square.
std::uint32_t bitmap_cell(std::uint32_t step, float scale) {
    return std::max<std::uint32_t>(saturate_u32(std::round(double{clamp_scale(scale) * static_cast<float>(step)})), 1);
}

// Next code point of UTF-8 text; malformed bytes read as U+FFFD one by one.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    auto bits = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    char32_t c = 0xFFFD;
    std::size_t len = 1;
    if (b0 < 0x80) {
        c = b0;
    } else if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
        c = (char32_t{b0 & 0x1Fu} << 6) | bits(1);
        len = 2;
    } else if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
        const char32_t v = (char32_t{b0 & 0x0Fu} << 12) | (bits(1) << 6) | bits(2);
        if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
            c = v;
            len = 3;
        }
    } else if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
        const char32_t v = (char32_t{b0 & 0x07u} << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
        if (v >= 0x10000 && v <= 0x10FFFF) {
            c = v;
            len = 4;
        }
    }
    i += len;
    return c;
}

const Face* choose_face(const FontPair& fonts, bool bold) {
    if (bold && fonts.bold) return &*fonts.bold;
    return fonts.regular ? &*fonts.regular : nullptr;
}

// Walks the glyphs of a line from pen x `x0` (pixels): kerning from the
// face's legacy table, unhinted advances in font units scaled by `s`.
// `on_glyph(slot, pen_x)` sees each loaded glyph before its advance; returns
// the pen position after the last glyph.
template <class OnGlyph>
float layout(FT_Face face, bool kerning, float s, std::string_view text, float x0, OnGlyph&& on_glyph) {
    float pen = x0;
    FT_UInt previous = 0;
    for (std::size_t i = 0; i < text.size();) {
        const FT_UInt gid = FT_Get_Char_Index(face, next_code_point(text, i));
        if (kerning && previous != 0) {
            FT_Vector delta{};
            if (FT_Get_Kerning(face, previous, gid, FT_KERNING_UNSCALED, &delta) == 0) {
                pen += static_cast<float>(delta.x) * s;
            }
        }
        previous = gid;
        if (FT_Load_Glyph(face, gid, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) continue;
        on_glyph(face->glyph, pen);
        pen += static_cast<float>(face->glyph->metrics.horiAdvance) * s;
    }
    return pen;
}

bool has_ink(const FT_GlyphSlot slot, FT_BBox& box) {
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_contours <= 0) return false;
    if (FT_Outline_Get_BBox(&slot->outline, &box) != 0) return false;
    return box.xMax > box.xMin && box.yMax > box.yMin;
}

float face_scale(const Face& f, float px) {
    return px / static_cast<float>(f.metrics().ascender - f.metrics().descender);
}

// Blends `len` pixels of one row from column x on with a coverage of
// `coverage` (0..255) of `color`; columns off the canvas are skipped.
// Each channel is round(t · colour + (1 − t) · under) with t = alpha / 255,
// mixed in integers (exact::mix_channel gives that whole number): three
// library rounds per pixel were most of the cost of a map's labels.
void blend_run(std::uint8_t* row, std::int64_t width, std::int64_t x, int len, unsigned coverage, color::Rgba c) {
    const double v = coverage / 255.0;
    const double a = std::min(exact::round_half_away(v * c.a), 255.0);
    if (a == 0) return;
    const auto alpha = static_cast<std::uint32_t>(a);
    for (int dx = 0; dx < len; ++dx) {
        const std::int64_t px = x + dx;
        if (px < 0 || px >= width) continue;
        std::uint8_t* p = row + px * 4;
        p[0] = exact::mix_channel(alpha, c.r, p[0]);
        p[1] = exact::mix_channel(alpha, c.g, p[1]);
        p[2] = exact::mix_channel(alpha, c.b, p[2]);
        p[3] = 255;
    }
}

struct SpanTarget {
    RgbaImage* canvas;
    std::uint32_t color;
};

void blend_spans(int y, int count, const FT_Span* spans, void* user) {
    const auto* t = static_cast<const SpanTarget*>(user);
    const std::int64_t row = -std::int64_t{y} - 1;  // rasteriser rows grow upward
    if (row < 0 || row >= t->canvas->height()) return;
    const color::Rgba c = color::Rgba::from_u32(t->color);
    std::uint8_t* px = t->canvas->bytes().data() + static_cast<std::size_t>(row) * t->canvas->width() * 4;
    for (int k = 0; k < count; ++k) blend_run(px, t->canvas->width(), spans[k].x, spans[k].len, spans[k].coverage, c);
}

// --- Glyph coverage, kept per thread ---------------------------------------------------
//
// A label's halo draws its text two dozen times, one pixel apart, and the
// maps of a domain draw the same labels at the same places: the same
// glyphs at the same sub-pixel origins, rasterised again each time. The
// coverage spans of a glyph outline are kept instead, known by the face,
// the glyph and the outline's 26.6 points relative to a whole-pixel origin
// (so the key is exactly the outline the rasteriser sees, shifted by whole
// pixels), and blended at the origin of each draw. FreeType's coverage of
// an outline moved by whole pixels moves with it (cells and bands are
// whole pixels) as long as the outline stays on the same side of the
// axes; the spans are those of the drawn place when the clip (the canvas)
// holds the whole outline. A glyph reaching past the canvas is rasterised
// where it is.

struct CoverageSpan {
    std::int32_t y;  // rasteriser row, relative to the origin
    std::int32_t x;
    std::uint16_t len;
    std::uint8_t coverage;
};

class GlyphCoverage {
public:
    // The spans of `outline` (points relative to the origin), rasterised on
    // first use.
    const std::vector<CoverageSpan>& spans(FT_Library library, std::uint64_t face, FT_UInt gid,
                                           const FT_Outline& outline) {
        std::uint64_t h = mix(face * 0x9e3779b97f4a7c15ULL ^ gid);
        const auto n = static_cast<std::size_t>(outline.n_points);
        for (std::size_t k = 0; k < n; ++k) {
            h = mix(h ^ (static_cast<std::uint64_t>(outline.points[k].x) * 0x100000001b3ULL +
                         static_cast<std::uint64_t>(outline.points[k].y)));
        }
        std::vector<Entry>& bucket = buckets_[h];
        for (const Entry& e : bucket) {
            if (e.face == face && e.gid == gid && e.points.size() == n &&
                std::equal(e.points.begin(), e.points.end(), outline.points, [](const FT_Vector& a, const FT_Vector& b) {
                    return a.x == b.x && a.y == b.y;
                })) {
                return e.spans;
            }
        }
        if (entries_ >= kMaxEntries) {
            // A long-lived thread meets glyphs without end: start afresh.
            buckets_.clear();
            entries_ = 0;
            return spans(library, face, gid, outline);
        }
        Entry e;
        e.face = face;
        e.gid = gid;
        e.points.assign(outline.points, outline.points + n);
        FT_Raster_Params params{};
        params.source = &outline;
        params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT;
        params.gray_spans = [](int y, int count, const FT_Span* spans, void* user) {
            auto* out = static_cast<std::vector<CoverageSpan>*>(user);
            for (int k = 0; k < count; ++k) out->push_back({y, spans[k].x, spans[k].len, spans[k].coverage});
        };
        params.user = &e.spans;
        FT_Outline_Render(library, const_cast<FT_Outline*>(&outline), &params);
        ++entries_;
        bucket.push_back(std::move(e));
        return bucket.back().spans;
    }

private:
    // A few thousand glyphs: every label of a domain's maps, a few MB.
    static constexpr std::size_t kMaxEntries = 4096;
    struct Entry {
        std::uint64_t face;
        FT_UInt gid;
        std::vector<FT_Vector> points;
        std::vector<CoverageSpan> spans;
    };
    static std::uint64_t mix(std::uint64_t x) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return x;
    }
    std::unordered_map<std::uint64_t, std::vector<Entry>> buckets_;
    std::size_t entries_ = 0;
};

GlyphCoverage& glyph_coverage() {
    thread_local GlyphCoverage c;
    return c;
}

// Draws a glyph outline already placed on the canvas (26.6 pixels, y up,
// rasteriser row y on canvas row −y − 1) in `color`, as FT_Outline_Render
// clipped to the canvas draws it. The outline is the caller's scratch:
// its points are moved.
void draw_placed_glyph(FT_Library library, std::uint64_t face, FT_UInt gid, FT_Outline& outline, RgbaImage& canvas,
                       std::uint32_t color) {
    const std::int64_t w = canvas.width();
    const std::int64_t h = canvas.height();
    const auto n = static_cast<std::size_t>(outline.n_points);
    FT_Pos x_lo = 0, x_hi = 0, y_lo = 0, y_hi = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const FT_Vector& p = outline.points[k];
        x_lo = k == 0 ? p.x : std::min(x_lo, p.x);
        x_hi = k == 0 ? p.x : std::max(x_hi, p.x);
        y_lo = k == 0 ? p.y : std::min(y_lo, p.y);
        y_hi = k == 0 ? p.y : std::max(y_hi, p.y);
    }
    // The outline's whole pixels (floor and ceiling of its control box)
    // within the clip: columns 0..w, rasteriser rows −h..0.
    const bool inside =
        n > 0 && (x_lo >> 6) >= 0 && ((x_hi + 63) >> 6) <= w && (y_lo >> 6) >= -h && ((y_hi + 63) >> 6) <= 0;
    if (!inside) {
        SpanTarget target{&canvas, color};
        FT_Raster_Params params{};
        params.source = &outline;
        params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
        params.gray_spans = blend_spans;
        params.user = &target;
        params.clip_box = {0, -static_cast<FT_Pos>(h), static_cast<FT_Pos>(w), 0};
        FT_Outline_Render(library, &outline, &params);
        return;
    }
    // Kept relative to an origin a pixel left of and above its control
    // box: the same sub-pixel position gives the same points, and the
    // points stay right of and below the origin, as they are of the
    // canvas's. (FreeType's coverage of an outline moved by whole pixels
    // across those axes can differ by a unit.)
    const std::int64_t ox = (x_lo >> 6) - 1;
    const std::int64_t oy = ((y_hi + 63) >> 6) + 1;
    for (std::size_t k = 0; k < n; ++k) {
        outline.points[k].x -= static_cast<FT_Pos>(ox * 64);
        outline.points[k].y -= static_cast<FT_Pos>(oy * 64);
    }
    const color::Rgba c = color::Rgba::from_u32(color);
    std::uint8_t* pixels = canvas.bytes().data();
    for (const CoverageSpan& span : glyph_coverage().spans(library, face, gid, outline)) {
        const std::int64_t row = -(std::int64_t{span.y} + oy) - 1;
        if (row < 0 || row >= h) continue;
        blend_run(pixels + static_cast<std::size_t>(row) * static_cast<std::size_t>(w) * 4, w, ox + span.x, span.len,
                  span.coverage, c);
    }
}

// lround's value, without its call for every point of every glyph drawn
// (a NaN, the one value beyond the exact rounding, still takes the call).
FT_Pos to_26_6(double pixels) {
    const double v = std::clamp(pixels, -kMaxCoordinate, kMaxCoordinate) * 64.0;
    if (!(std::abs(v) < exact::kWhole)) return static_cast<FT_Pos>(std::lround(v));
    return static_cast<FT_Pos>(exact::round_half_away(v));
}

// Font units (`from`, y up) to 26.6 canvas pixels in `outline`'s points, the
// glyph's origin at pen x `pen` on the line whose baseline is `baseline`
// pixels below the canvas top; y stays up, so that the canvas row of a
// rasteriser row y is −y − 1.
void place_outline(FT_Outline& outline, const FT_Vector* from, float pen, float s, double baseline) {
    for (int k = 0; k < outline.n_points; ++k) {
        const FT_Vector p = from[k];
        outline.points[k].x = to_26_6(double{pen} + static_cast<double>(p.x) * s);
        outline.points[k].y = to_26_6(static_cast<double>(p.y) * s - baseline);
    }
}

void draw_bitmap_text(RgbaImage& canvas, std::string_view text, std::int64_t x, std::int64_t y, std::uint32_t color,
                      std::uint32_t step, float scale) {
    const std::int64_t cell = bitmap_cell(step, scale);
    const color::Rgba c = color::Rgba::from_u32(color);
    const std::int64_t w = canvas.width(), h = canvas.height();
    std::int64_t index = 0;
    for (std::size_t i = 0; i < text.size(); ++index) {
        const detail::Glyph8x8 glyph = detail::glyph8x8(next_code_point(text, i));
        for (std::int64_t r = 0; r < 8; ++r) {
            for (std::int64_t b = 0; b < 8; ++b) {
                if (!((glyph[static_cast<std::size_t>(r)] >> b) & 1)) continue;
                const std::int64_t x0 = x + cell * (8 * index + b);
                const std::int64_t y0 = y + cell * r;
                for (std::int64_t py = std::max<std::int64_t>(y0, 0); py < std::min(y0 + cell, h); ++py) {
                    for (std::int64_t px = std::max<std::int64_t>(x0, 0); px < std::min(x0 + cell, w); ++px) {
                        canvas.set_pixel(static_cast<std::uint32_t>(px), static_cast<std::uint32_t>(py), c);
                    }
                }
            }
        }
    }
}

std::size_t code_point_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) next_code_point(text, i);
    return n;
}

}  // namespace

std::optional<Face> Face::parse(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> keep_alive,
                                std::optional<std::filesystem::path> source) {
    FT_Library library = thread_freetype().library();
    if (!library || bytes.empty()) return std::nullopt;
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) != 0) {
        return std::nullopt;
    }
    std::optional<Face> out;
    const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
    if (FT_IS_SCALABLE(face) && hhea && face->units_per_EM > 0 && hhea->Ascender > hhea->Descender) {
        Face f;
        f.bytes_ = bytes;
        f.keep_alive_ = std::move(keep_alive);
        f.source_ = std::move(source);
        f.metrics_ = {face->units_per_EM, hhea->Ascender, hhea->Descender, hhea->Line_Gap, FT_HAS_KERNING(face) != 0};
        f.id_ = next_face_id.fetch_add(1);
        out = std::move(f);
    }
    FT_Done_Face(face);
    return out;
}

std::optional<Face> load_font_from_path(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size == 0 || size > kMaxFontFileBytes) return std::nullopt;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(size));
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size))) return std::nullopt;
    const std::span<const std::uint8_t> view(*bytes);
    return Face::parse(view, std::move(bytes), path);
}

std::optional<Face> load_font(bool bold, const vorlant_base::Environment& env,
                              std::optional<std::span<const std::uint8_t>> builtin) {
    if (auto p = env.get(bold ? "VORLANT_RENDER_FONT_BOLD" : "VORLANT_RENDER_FONT_REGULAR")) {
        if (auto f = load_font_from_path(*p)) return f;
    } else if (auto q = env.get(bold ? "WRF_RENDER_FONT_BOLD" : "WRF_RENDER_FONT_REGULAR")) {
        if (auto f = load_font_from_path(*q)) return f;
    }
    if (auto f = Face::parse(builtin.value_or(builtin_face_bytes(bold)), nullptr, std::nullopt)) return f;

    using std::filesystem::path;
    const path dejavu = bold ? "DejaVuSans-Bold.ttf" : "DejaVuSans.ttf";
    const path liberation = bold ? "LiberationSans-Bold.ttf" : "LiberationSans-Regular.ttf";
    const path noto = bold ? "NotoSans-Bold.ttf" : "NotoSans-Regular.ttf";
    const path arial = bold ? "arialbd.ttf" : "arial.ttf";
    const path segoe = bold ? "segoeuib.ttf" : "segoeui.ttf";
    std::vector<path> candidates;
    auto add = [&](const path& dir, std::initializer_list<path> files) {
        for (const path& f : files) candidates.push_back(dir / f);
    };
    if (auto xdg = env.get("XDG_DATA_HOME")) add(path(*xdg) / "fonts", {dejavu, liberation, noto});
    if (auto home = env.get("HOME")) {
        add(path(*home) / ".local/share/fonts", {dejavu, liberation, noto});
        add(path(*home) / ".fonts", {dejavu, liberation, noto});
    }
    if (auto profile = env.get("USERPROFILE")) {
        add(path(*profile) / "AppData/Roaming/Python/Python313/site-packages/matplotlib/mpl-data/fonts/ttf", {dejavu});
        add(path(*profile) / "AppData/Local/Microsoft/Windows/Fonts", {dejavu});
    }
    add("/usr/share/fonts/truetype/dejavu", {dejavu});
    add("/usr/share/fonts/dejavu", {dejavu});
    add("/usr/share/fonts/truetype/liberation2", {liberation});
    add("/usr/share/fonts/truetype/liberation", {liberation});
    add("/usr/share/fonts/truetype/noto", {noto});
    add("/usr/share/fonts/opentype/noto", {noto});
    add("/usr/local/share/fonts", {dejavu, liberation});
    add("/mnt/c/Windows/Fonts", {arial, segoe});
    add("C:\\Python313\\Lib\\site-packages\\matplotlib\\mpl-data\\fonts\\ttf", {dejavu});
    add("C:\\Windows\\Fonts", {segoe, arial});
    for (const path& p : candidates) {
        if (auto f = load_font_from_path(p)) return f;
    }
    return std::nullopt;
}

const FontPair& FONTS() {
    static const FontPair fonts = [] {
        FontPair p;
        p.regular = load_font(false);
        p.bold = load_font(true);
        return p;
    }();
    return fonts;
}

std::uint32_t line_height(const FontPair& fonts, std::uint32_t step, bool bold, float scale) {
    const Face* face = choose_face(fonts, bold);
    if (!face) {
        const std::uint32_t h = saturate_u32(8.0 * bitmap_cell(step, scale));
        return h < 16 ? 12 : h;
    }
    const float px = pixel_size(step, bold, scale);
    const float s = face_scale(*face, px);
    const auto& m = face->metrics();
    const float extent = static_cast<float>(m.ascender) * s - static_cast<float>(m.descender) * s +
                         static_cast<float>(m.line_gap) * s;
    return std::max(saturate_u32(std::ceil(extent)), saturate_u32(std::ceil(px)));
}

std::uint32_t measure_text(const FontPair& fonts, std::string_view text, std::uint32_t step, bool bold, float scale) {
    const Face* face = choose_face(fonts, bold);
    FT_Face ft = face ? thread_freetype().face(*face) : nullptr;
    if (!ft) return saturate_u32(8.0 * bitmap_cell(step, scale) * static_cast<double>(code_point_count(text)));
    if (text.empty()) return 0;
    const float s = face_scale(*face, pixel_size(step, bold, scale));
    std::optional<double> right;
    const float end = layout(ft, face->metrics().legacy_kerning, s, text, 0.0f, [&](FT_GlyphSlot slot, float pen) {
        FT_BBox box;
        if (has_ink(slot, box)) right = std::ceil(double{pen + static_cast<float>(box.xMax) * s});
    });
    if (right) return saturate_u32(*right);
    return saturate_u32(std::ceil(std::max(double{end}, 0.0)));
}

void draw_text_inner(const FontPair& fonts, RgbaImage& canvas, std::string_view text, std::int32_t x, std::int32_t y,
                     std::uint32_t color, std::uint32_t step, bool bold, float scale) {
    const Face* face = choose_face(fonts, bold);
    ThreadFreeType& tft = thread_freetype();
    FT_Face ft = face ? tft.face(*face) : nullptr;
    const bool noting = noting_texts();
    if (!ft) {
        draw_bitmap_text(canvas, text, x, y, color, step, scale);
        if (noting) {
            const std::int64_t cell = bitmap_cell(step, scale);
            const auto n = static_cast<std::int64_t>(code_point_count(text));
            note_text(text, {x, y, x + 8 * cell * n, y + 8 * cell});
        }
        return;
    }
    if (canvas.width() == 0 || canvas.height() == 0) return;
    const float s = face_scale(*face, pixel_size(step, bold, scale));
    const double baseline = static_cast<double>(y) + double{static_cast<float>(face->metrics().ascender) * s};
    PixelRect ink;
    layout(ft, face->metrics().legacy_kerning, s, text, static_cast<float>(x), [&](FT_GlyphSlot slot, float pen) {
        FT_BBox box;
        if (!has_ink(slot, box)) return;
        if (noting) {
            const auto at = [](double v) {
                return static_cast<std::int64_t>(std::clamp(v, -kMaxCoordinate, kMaxCoordinate));
            };
            ink = ink.joined({at(std::floor(double{pen} + static_cast<double>(box.xMin) * s)),
                              at(std::floor(baseline - static_cast<double>(box.yMax) * s)),
                              at(std::ceil(double{pen} + static_cast<double>(box.xMax) * s)),
                              at(std::ceil(baseline - static_cast<double>(box.yMin) * s))});
        }
        place_outline(slot->outline, slot->outline.points, pen, s, baseline);
        draw_placed_glyph(tft.library(), face->id(), slot->glyph_index, slot->outline, canvas, color);
    });
    if (noting) note_text(text, ink);
}

void draw_text_with_halo(const FontPair& fonts, RgbaImage& canvas, std::string_view text, std::int64_t x,
                         std::int64_t y, std::uint32_t halo_color, std::int32_t radius, std::uint32_t color,
                         std::uint32_t step, bool bold, float scale) {
    const auto at = [](std::int64_t v) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
    };
    // The draws in their order: the halo's copies row by row, then the text.
    const auto each_draw = [&](auto&& draw) {
        for (std::int64_t dy = -radius; dy <= radius; ++dy) {
            for (std::int64_t dx = -radius; dx <= radius; ++dx) {
                if (dx != 0 || dy != 0) draw(at(x + dx), at(y + dy), halo_color);
            }
        }
        draw(at(x), at(y), color);
    };
    const Face* face = choose_face(fonts, bold);
    ThreadFreeType& tft = thread_freetype();
    FT_Face ft = face ? tft.face(*face) : nullptr;
    if (!ft || noting_texts() || canvas.width() == 0 || canvas.height() == 0) {
        each_draw([&](std::int32_t cx, std::int32_t cy, std::uint32_t c) {
            draw_text_inner(fonts, canvas, text, cx, cy, c, step, bold, scale);
        });
        return;
    }
    // The line laid out once: each draw repeats only the pen's arithmetic
    // (in single precision, from its own start, as draw_text_inner does)
    // and places the outlines.
    const float s = face_scale(*face, pixel_size(step, bold, scale));
    const float ascent = static_cast<float>(face->metrics().ascender) * s;
    struct Glyph {
        std::optional<float> kerning;  // added to the pen before the glyph
        bool loaded = false;           // else neither drawn nor advanced
        float advance = 0;
        FT_UInt gid = 0;
        bool ink = false;
        std::vector<FT_Vector> points;  // unscaled outline
        std::vector<std::remove_pointer_t<decltype(FT_Outline::tags)>> tags;
        std::vector<std::remove_pointer_t<decltype(FT_Outline::contours)>> contours;
        int flags = 0;
    };
    std::vector<Glyph> glyphs;
    const bool kerning = face->metrics().legacy_kerning;
    FT_UInt previous = 0;
    for (std::size_t i = 0; i < text.size();) {
        Glyph& g = glyphs.emplace_back();
        g.gid = FT_Get_Char_Index(ft, next_code_point(text, i));
        if (kerning && previous != 0) {
            FT_Vector delta{};
            if (FT_Get_Kerning(ft, previous, g.gid, FT_KERNING_UNSCALED, &delta) == 0) {
                g.kerning = static_cast<float>(delta.x) * s;
            }
        }
        previous = g.gid;
        if (FT_Load_Glyph(ft, g.gid, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) continue;
        const FT_GlyphSlot slot = ft->glyph;
        g.loaded = true;
        g.advance = static_cast<float>(slot->metrics.horiAdvance) * s;
        FT_BBox box;
        g.ink = has_ink(slot, box);
        if (!g.ink) continue;
        const FT_Outline& o = slot->outline;
        g.points.assign(o.points, o.points + o.n_points);
        g.tags.assign(o.tags, o.tags + o.n_points);
        g.contours.assign(o.contours, o.contours + o.n_contours);
        g.flags = o.flags;
    }
    std::vector<FT_Vector> placed;
    each_draw([&](std::int32_t cx, std::int32_t cy, std::uint32_t c) {
        const double baseline = static_cast<double>(cy) + double{ascent};
        float pen = static_cast<float>(cx);
        for (Glyph& g : glyphs) {
            if (g.kerning) pen += *g.kerning;
            if (!g.loaded) continue;
            if (g.ink) {
                FT_Outline outline{};
                outline.n_points = static_cast<decltype(outline.n_points)>(g.points.size());
                outline.n_contours = static_cast<decltype(outline.n_contours)>(g.contours.size());
                placed.resize(g.points.size());
                outline.points = placed.data();
                outline.tags = g.tags.data();
                outline.contours = g.contours.data();
                outline.flags = g.flags;
                place_outline(outline, g.points.data(), pen, s, baseline);
                draw_placed_glyph(tft.library(), face->id(), g.gid, outline, canvas, c);
            }
            pen += g.advance;
        }
    });
}

std::uint32_t line_height(std::uint32_t step, bool bold, float scale) { return line_height(FONTS(), step, bold, scale); }

std::uint32_t measure_text(std::string_view text, std::uint32_t step, bool bold, float scale) {
    return measure_text(FONTS(), text, step, bold, scale);
}

void draw_text_inner(RgbaImage& canvas, std::string_view text, std::int32_t x, std::int32_t y, std::uint32_t color,
                     std::uint32_t step, bool bold, float scale) {
    draw_text_inner(FONTS(), canvas, text, x, y, color, step, bold, scale);
}

void draw_text_with_halo(RgbaImage& canvas, std::string_view text, std::int64_t x, std::int64_t y,
                         std::uint32_t halo_color, std::int32_t radius, std::uint32_t color, std::uint32_t step,
                         bool bold, float scale) {
    draw_text_with_halo(FONTS(), canvas, text, x, y, halo_color, radius, color, step, bold, scale);
}

std::string format_tick(double value) {
    if (value == std::floor(value)) {
        // Whole values, infinities included, convert toward zero and saturate.
        std::int64_t n = 0;
        if (value >= 9223372036854775807.0) {
            n = std::numeric_limits<std::int64_t>::max();
        } else if (value <= -9223372036854775808.0) {
            n = std::numeric_limits<std::int64_t>::min();
        } else {
            n = static_cast<std::int64_t>(value);
        }
        return std::to_string(n);
    }
    if (std::isnan(value)) return "NaN";
    // glibc rounds the exact binary value, ties to even.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    std::string s(buf);
    while (!s.empty() && s.back() == '0') s.pop_back();
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

}  // namespace vorlant_render::text

namespace vorlant_render {

void draw_centered_text_line(RgbaImage& canvas, std::string_view text, std::int32_t y, std::uint32_t color,
                             std::uint32_t step) {
    const std::uint32_t w = text::measure_text(text, step, true, 1.0f);
    const std::int64_t x = (std::int64_t{canvas.width()} - std::int64_t{w}) / 2;
    text::draw_text_inner(canvas, text, static_cast<std::int32_t>(std::clamp<std::int64_t>(x, INT32_MIN, INT32_MAX)), y,
                          color, step, true, 1.0f);
}

}  // namespace vorlant_render
