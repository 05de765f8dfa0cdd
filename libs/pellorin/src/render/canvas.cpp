// The sounding canvas: pixel blending, lines, shapes, wind barbs and text.

#include "pellorin/render/canvas.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BBOX_H
#include FT_TRUETYPE_TABLES_H

#include "bitmap_font.hpp"
#include "pixels.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_render/text.hpp"
#include "vorlant_render/text_notes.hpp"

namespace pellorin::render::canvas {

namespace {

// A Color holds its first channel in the lowest byte and its alpha in the highest, so shifts 0, 8
// and 16 give the three colour bytes in the order the pixels store them.
constexpr std::uint8_t channel(Color c, int shift) { return static_cast<std::uint8_t>((c >> shift) & 0xFF); }

// Replaces the alpha rather than scaling it; callers multiply by the colour's own alpha first.
constexpr Color with_alpha(Color c, std::uint32_t a) { return (c & 0x00FFFFFFu) | (std::min<std::uint32_t>(a, 255) << 24); }

// Pixel coordinates wide enough that no rounding or offset overflows.
using Px = std::int64_t;

// Values beyond the int64 range are outside any canvas; clamping keeps them there.
Px to_px(double v) {
    // Below the int64 limit of about 9.2e18, so that adding small offsets to a clamped coordinate
    // cannot overflow. Casting a double beyond the range would be undefined.
    constexpr double kLimit = 4.0e18;
    return static_cast<Px>(std::clamp(v, -kLimit, kLimit));
}

void blend_at(Canvas& c, Px x, Px y, Color color) {
    // The test is made on the 64-bit values, before they are narrowed for put_pixel_blend;
    // narrowing first could wrap a far coordinate back onto the canvas.
    if (x < 0 || y < 0 || x >= Px{c.width} || y >= Px{c.height}) return;
    c.put_pixel_blend(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), color);
}

struct Vec {
    double x, y;
};

// The unit normal of a segment, its length floored at 1.
Vec normal_of(double x0, double y0, double x1, double y1) {
    const double dx = x1 - x0, dy = y1 - y0;
    // For a segment of no length the floor gives a zero normal instead of NaN, and the parallel
    // lines then fall on one another.
    const double len = std::max(std::hypot(dx, dy), 1.0);
    return {-dy / len, dx / len};
}

// Parallel anti-aliased lines at the integer offsets -half … half along the
// segment's normal.
void parallel_lines(Canvas& c, Vec a, Vec b, std::int32_t half, Color color) {
    const Vec n = normal_of(a.x, a.y, b.x, b.y);
    // Draws 2 * half + 1 lines: half 0 gives one, half 1 gives three.
    for (std::int32_t k = -half; k <= half; ++k) {
        c.draw_line_aa(a.x + k * n.x, a.y + k * n.y, b.x + k * n.x, b.y + k * n.y, color);
    }
}

// ---- The face -------------------------------------------------------------

struct FaceInfo {
    // A view, not a copy. FreeType reads from these bytes for as long as a face is open, so they
    // must outlive every ThreadFace.
    std::span<const std::uint8_t> bytes;
    double ascender = 0;       // font units
    double line_units = 1;     // ascender - descender
};

// TEXT_FONT: parsed once per process; none means the bitmap font.
const std::optional<FaceInfo>& text_font() {
    // A static local is initialised once even when several threads arrive together. A failure is
    // kept too, so the process then stays with the bitmap font.
    static const std::optional<FaceInfo> cell = []() -> std::optional<FaceInfo> {
        const std::span<const std::uint8_t> bytes = vorlant_render::text::builtin_face_bytes(false);
        FT_Library lib = nullptr;
        if (FT_Init_FreeType(&lib) != 0) return std::nullopt;
        std::optional<FaceInfo> info;
        FT_Face face = nullptr;
        if (FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) == 0) {
            const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
            // The comparison keeps line_units above 0, which matters because the text functions
            // divide by it. A descender is normally negative: 1900 and -500 give 2400 units.
            if (FT_IS_SCALABLE(face) && hhea && hhea->Ascender > hhea->Descender) {
                info = FaceInfo{bytes, double(hhea->Ascender), double(hhea->Ascender) - double(hhea->Descender)};
            }
            // The face belongs to the library, so it is closed first.
            FT_Done_Face(face);
        }
        FT_Done_FreeType(lib);
        return info;
    }();
    return cell;
}

// A glyph in font units, as loaded once per thread.
struct GlyphData {
    // Stays false for a space or a glyph that failed to load. Such a glyph draws nothing, but its
    // advance still moves the pen.
    bool has_outline = false;
    double advance = 0;  // font units
    FT_BBox bbox{};      // font units
    // Points, tags and contours are copies, because FreeType reuses the glyph slot on the next
    // load.
    std::vector<FT_Vector> points;
    std::vector<char> tags;
    std::vector<short> contours;
};

// FreeType faces are not shared between threads: each thread opens the
// process's bytes once and keeps its glyphs.
class ThreadFace {
public:
    // Failure is not reported: face_ stays null, and glyph() then returns empty glyphs with no
    // advance.
    explicit ThreadFace(const FaceInfo& info) {
        if (FT_Init_FreeType(&lib_) != 0) {
            lib_ = nullptr;
            return;
        }
        if (FT_New_Memory_Face(lib_, info.bytes.data(), static_cast<FT_Long>(info.bytes.size()), 0, &face_) != 0) {
            face_ = nullptr;
        }
    }
    ~ThreadFace() {
        if (face_) FT_Done_Face(face_);
        if (lib_) FT_Done_FreeType(lib_);
    }
    // A copy would close the same FreeType handles twice.
    ThreadFace(const ThreadFace&) = delete;
    ThreadFace& operator=(const ThreadFace&) = delete;

    [[nodiscard]] FT_Library library() const { return lib_; }

    // Loads a glyph on first use and caches it, failed loads included. The returned reference
    // stays good while more glyphs are added, since std::unordered_map does not move its elements
    // when it grows.
    const GlyphData& glyph(char32_t ch) {
        auto it = glyphs_.find(ch);
        if (it != glyphs_.end()) return it->second;
        GlyphData g;
        if (face_) {
            // A character the face lacks gets index 0, the font's own missing-glyph shape.
            const FT_UInt gid = FT_Get_Char_Index(face_, ch);
            // Unscaled loading leaves everything in font units, so one cached glyph serves all
            // text sizes.
            if (FT_Load_Glyph(face_, gid, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0) {
                const FT_GlyphSlot slot = face_->glyph;
                g.advance = static_cast<double>(slot->metrics.horiAdvance);
                const FT_Outline& o = slot->outline;
                // The box is computed last, only for an outline that has points; if it fails, the
                // glyph counts as having no outline.
                if (slot->format == FT_GLYPH_FORMAT_OUTLINE && o.n_contours > 0 && o.n_points > 0 &&
                    FT_Outline_Get_BBox(const_cast<FT_Outline*>(&o), &g.bbox) == 0) {
                    g.has_outline = true;
                    g.points.assign(o.points, o.points + o.n_points);
                    g.tags.assign(o.tags, o.tags + o.n_points);
                    g.contours.assign(o.contours, o.contours + o.n_contours);
                }
            }
        }
        return glyphs_.emplace(ch, std::move(g)).first->second;
    }

private:
    FT_Library lib_ = nullptr;
    FT_Face face_ = nullptr;
    std::unordered_map<char32_t, GlyphData> glyphs_;
};

// The face is built from the info of a thread's first call, and later arguments are ignored. That
// works because text_font() returns the same object each time.
ThreadFace& thread_face(const FaceInfo& info) {
    thread_local ThreadFace face(info);
    return face;
}

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = 0;
        const std::size_t n = vorlant_base::decode_utf8(text, pos, c);
        if (n == 0) {
            // A byte that does not decode becomes one replacement character and is stepped over
            // singly, so the loop moves on for any input.
            out.push_back(U'\uFFFD');
            ++pos;
        } else {
            out.push_back(c);
            pos += n;
        }
    }
    return out;
}

// The line height in pixels: scale 1 gives 22, scale 2 gives 42, scale 3 gives 62, and anything
// below 1 counts as 1.
double pixel_size(std::int32_t scale) { return 22.0 + 20.0 * (std::max(scale, 1) - 1); }

// The integer box of a glyph's outline placed with its origin at (pen, baseline).
struct PixelBox {
    Px left, top, right, bottom;
};

// Font y points up and canvas y down, so yMax gives the top and yMin the bottom. Rounding outwards
// keeps partly covered edge pixels inside; right and bottom are one past the last pixel.
PixelBox box_of(const GlyphData& g, double pen, double baseline, double k) {
    return {static_cast<Px>(std::floor(pen + g.bbox.xMin * k)), static_cast<Px>(std::floor(baseline - g.bbox.yMax * k)),
            static_cast<Px>(std::ceil(pen + g.bbox.xMax * k)), static_cast<Px>(std::ceil(baseline - g.bbox.yMin * k))};
}

// Carries what the span callback needs through FreeType's untyped user pointer.
struct SpanTarget {
    Canvas* canvas;
    PixelBox box;
    Color color;
};

// FreeType's spans come in its upward y; row s of the box is canvas row bottom - 1 - s.
void blend_spans(int y, int count, const FT_Span* spans, void* user) {
    auto* t = static_cast<SpanTarget*>(user);
    // With the box bottom at 100, span row 0 is canvas row 99, the lowest row of the glyph.
    const Px row = t->box.bottom - 1 - y;
    const std::uint32_t a = t->color >> 24;
    for (int i = 0; i < count; ++i) {
        const double coverage = spans[i].coverage / 255.0;
        // Coverage scales the colour's own alpha: coverage 128 with alpha 128 gives 64.25, rounded
        // to 64.
        const auto alpha = static_cast<std::uint32_t>(std::min(std::round(coverage * a), 255.0));
        if (alpha == 0) continue;
        for (int j = 0; j < spans[i].len; ++j) {
            blend_at(*t->canvas, t->box.left + spans[i].x + j, row, with_alpha(t->color, alpha));
        }
    }
}

// Places the cached outline in a pixel box of its own and lets FreeType report coverage spans,
// which blend_spans puts on the canvas. Working relative to the box keeps FreeType's coordinates
// small wherever the text stands.
void rasterize(Canvas& canvas, ThreadFace& face, const GlyphData& g, double pen, double baseline, double k,
               Color color) {
    const PixelBox box = box_of(g, pen, baseline, k);
    if (box.right <= box.left || box.bottom <= box.top) return;
    // Glyphs wholly off the canvas are dropped before any rendering; those partly on it are cut
    // pixel by pixel in blend_at.
    if (box.right < 0 || box.bottom < 0 || box.left >= Px{canvas.width} || box.top >= Px{canvas.height}) return;
    std::vector<FT_Vector> pts(g.points.size());
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const double cx = pen + g.points[i].x * k - double(box.left);
        // Measured upwards from the bottom of the box, the direction FreeType expects; blend_spans
        // turns it back.
        const double cy = double(box.bottom) - (baseline - g.points[i].y * k);
        // FreeType outlines use 1/64 pixel units, so 2.5 pixels become 160.
        pts[i].x = static_cast<FT_Pos>(std::lround(cx * 64.0));
        pts[i].y = static_cast<FT_Pos>(std::lround(cy * 64.0));
    }
    // FT_Outline takes pointers to non-const data, so the cached glyph is copied rather than
    // handed over.
    std::vector<char> tags = g.tags;
    std::vector<short> contours = g.contours;
    FT_Outline outline{};
    outline.n_points = static_cast<short>(pts.size());
    outline.n_contours = static_cast<short>(contours.size());
    outline.points = pts.data();
    outline.tags = tags.data();
    outline.contours = contours.data();
    outline.flags = FT_OUTLINE_NONE;
    SpanTarget target{&canvas, box, color};
    FT_Raster_Params params{};
    params.target = nullptr;
    params.source = &outline;
    // Direct mode sends spans to the callback instead of filling a bitmap, which is why target is
    // null. The clip flag makes FreeType use clip_box.
    params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
    params.gray_spans = blend_spans;
    params.user = &target;
    // In whole pixels relative to the box, unlike the points, which are in 1/64 pixel.
    params.clip_box = {0, 0, static_cast<FT_Pos>(box.right - box.left), static_cast<FT_Pos>(box.bottom - box.top)};
    FT_Outline_Render(face.library(), &outline, &params);
}

}  // namespace

// ---- Canvas ------------------------------------------------------------------

Canvas Canvas::filled(std::uint32_t width, std::uint32_t height, Color color) {
    Canvas c;
    c.width = width;
    c.height = height;
    // Widened before multiplying, so the product is not formed in 32 bits.
    c.pixels.resize(std::size_t{width} * height * 4);
    // The canvas starts opaque whatever the alpha of the colour given.
    const std::uint8_t px[4] = {channel(color, 0), channel(color, 8), channel(color, 16), 255};
    for (std::size_t i = 0; i < c.pixels.size(); i += 4) std::copy_n(px, 4, c.pixels.data() + i);
    return c;
}

void Canvas::put_pixel_blend(std::int32_t x, std::int32_t y, Color color) {
    const std::uint32_t a = color >> 24;
    if (x < 0 || y < 0 || x >= static_cast<std::int64_t>(width) || y >= static_cast<std::int64_t>(height) || a == 0) {
        return;
    }
    std::uint8_t* p = pixels.data() + (std::size_t(y) * width + std::size_t(x)) * 4;
    // Full alpha overwrites the pixel and skips the float arithmetic.
    if (a == 255) {
        p[0] = channel(color, 0);
        p[1] = channel(color, 8);
        p[2] = channel(color, 16);
    } else {
        const float f = static_cast<float>(a) / 255.0f;
        for (int i = 0; i < 3; ++i) {
            // Weighted mean of new and old, cut to an integer: 200 over 100 at alpha 128 gives
            // 150.196, stored as 150.
            const float v = f * static_cast<float>(channel(color, 8 * i)) + (1.0f - f) * static_cast<float>(p[i]);
            p[i] = static_cast<std::uint8_t>(std::min(static_cast<int>(v), 255));
        }
    }
    p[3] = 255;
}

// Steps one pixel at a time along the longer axis and splits the colour between the two pixels on
// either side of the exact line. Lines with a coordinate that is not finite are dropped.
void Canvas::draw_line_aa(double x0, double y0, double x1, double y1, Color color) {
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return;
    // For a steep line the axes trade places: a is the axis stepped along and b the other.
    // Stepping along the shorter axis would leave gaps.
    const bool steep = std::fabs(y1 - y0) > std::fabs(x1 - x0);
    double a0 = steep ? y0 : x0, b0 = steep ? x0 : y0, a1 = steep ? y1 : x1, b1 = steep ? x1 : y1;
    // The loop only counts upwards, so the ends are put in order, and both coordinates must be
    // swapped together.
    if (a0 > a1) {
        std::swap(a0, a1);
        std::swap(b0, b1);
    }
    const double da = a1 - a0;
    // The slope falls back to 1 when the ends almost coincide, which avoids dividing by nearly
    // zero.
    const double g = std::fabs(da) < 0.001 ? 1.0 : (b1 - b0) / da;
    const double c0 = std::round(a0), c1 = std::round(a1);
    // A longer line is left out entirely, not shortened, which bounds the work of one call.
    if (c1 - c0 > 10000) return;
    const double alpha = static_cast<double>(color >> 24);
    // Moves the start to the rounded pixel: from a0 = 0.4 and b0 = 0 with slope 0.5, column 0
    // begins at -0.2.
    double m = b0 + (c0 - a0) * g;
    const Px start = to_px(c0), end = to_px(c1);
    for (Px c = start; c <= end; ++c, m += g) {
        const double r = std::floor(m);
        const double f = m - r;
        // At m = 5.25 with alpha 255, pixel 5 gets 191 and pixel 6 gets 63.
        const auto near = static_cast<std::uint32_t>(std::min((1.0 - f) * alpha, 255.0));
        const auto far = static_cast<std::uint32_t>(std::min(f * alpha, 255.0));
        const Px minor = to_px(r);
        if (steep) {
            blend_at(*this, minor, c, with_alpha(color, near));
            blend_at(*this, minor + 1, c, with_alpha(color, far));
        } else {
            blend_at(*this, c, minor, with_alpha(color, near));
            blend_at(*this, c, minor + 1, with_alpha(color, far));
        }
    }
}

void Canvas::draw_thick_dashed_line(double x0, double y0, double x1, double y1, Color color, std::int32_t width,
                                    double dash, double gap) {
    const Vec n = normal_of(x0, y0, x1, y1);
    // Integer halving makes widths 2 and 3 both three lines wide.
    const std::int32_t half = width / 2;
    for (std::int32_t k = -half; k <= half; ++k) {
        const double sx = x0 + k * n.x, sy = y0 + k * n.y, ex = x1 + k * n.x, ey = y1 + k * n.y;
        if (!std::isfinite(sx) || !std::isfinite(sy) || !std::isfinite(ex) || !std::isfinite(ey)) continue;
        const double len = std::hypot(ex - sx, ey - sy);
        // Offsets shorter than one pixel or longer than 10000 are skipped, so the division below
        // has a length of at least 1.
        if (!(len >= 1.0 && len <= 10000.0)) continue;
        const double ux = (ex - sx) / len, uy = (ey - sy) / len;
        double t = 0.0;
        bool on = true;
        // Each parallel line starts its pattern at 0 with a dash, so the dashes line up across the
        // width. Dash plus gap must be above 0, or t never reaches len.
        for (;;) {
            // With length 10, dash 4 and gap 3, it draws 0 to 4, skips to 7 and draws 7 to 10, the
            // last dash cut at the end.
            const double t2 = std::min(t + (on ? dash : gap), len);
            if (on) draw_line_aa(sx + t * ux, sy + t * uy, sx + t2 * ux, sy + t2 * uy, color);
            on = !on;
            if (t2 >= len) break;
            t = t2;
        }
    }
}

void Canvas::draw_circle(std::int32_t cx, std::int32_t cy, std::int32_t r, Color color) {
    if (r < 0) return;
    // Walks one eighth of the circle in integers and mirrors each point into the other seven. The
    // sign of e tells whether the next step keeps X or moves it inwards. For r = 2 the points are
    // (2, 0) and (2, 1), then X falls below Y and the loop ends.
    Px X = r, Y = 0, e = 1 - Px{r};
    while (X >= Y) {
        const Px pts[8][2] = {{cx + X, cy + Y}, {cx - X, cy + Y}, {cx + X, cy - Y}, {cx - X, cy - Y},
                              {cx + Y, cy + X}, {cx - Y, cy + X}, {cx + Y, cy - X}, {cx - Y, cy - X}};
        for (const auto& p : pts) blend_at(*this, p[0], p[1], color);
        ++Y;
        if (e < 0) {
            e += 2 * Y + 1;
        } else {
            --X;
            e += 2 * (Y - X) + 1;
        }
    }
}

void Canvas::fill_circle(std::int32_t cx, std::int32_t cy, std::int32_t r, Color color) {
    if (r < 0) return;
    // Clips the row to the canvas before the loop, so a huge circle costs only its visible pixels.
    const auto span = [&](Px row, Px xa, Px xb) {
        if (row < 0 || row >= Px{height}) return;
        xa = std::max<Px>(xa, 0);
        xb = std::min<Px>(xb, Px{width} - 1);
        for (Px x = xa; x <= xb; ++x) blend_at(*this, x, row, color);
    };
    // The same walk as in draw_circle, but each mirrored pair of points becomes the two ends of a
    // filled row.
    Px X = r, Y = 0, e = 1 - Px{r};
    while (X >= Y) {
        span(cy + Y, cx - X, cx + X);
        span(cy - Y, cx - X, cx + X);
        span(cy + X, cx - Y, cx + Y);
        span(cy - X, cx - Y, cx + Y);
        ++Y;
        if (e < 0) {
            e += 2 * Y + 1;
        } else {
            --X;
            e += 2 * (Y - X) + 1;
        }
    }
}

void Canvas::fill_triangle(double x0, double y0, double x1, double y1, double x2, double y2, Color color) {
    // Twice the signed area. Corners on one line give about 0 and are refused, since the weights
    // are divided by it; the negated test refuses NaN as well.
    const double det = (x1 - x0) * (y2 - y0) - (y1 - y0) * (x2 - x0);
    if (!(std::fabs(det) >= 1e-6)) return;
    // Only the part of the bounding box that lies on the canvas is scanned.
    const Px r0 = std::max<Px>(to_px(std::floor(std::min({y0, y1, y2}))), 0);
    const Px r1 = std::min<Px>(to_px(std::ceil(std::max({y0, y1, y2}))), Px{height} - 1);
    const Px c0 = std::max<Px>(to_px(std::floor(std::min({x0, x1, x2}))), 0);
    const Px c1 = std::min<Px>(to_px(std::ceil(std::max({x0, x1, x2}))), Px{width} - 1);
    for (Px y = r0; y <= r1; ++y) {
        // Pixels are tested at their centres, hence the 0.5.
        const double py = double(y) + 0.5;
        for (Px x = c0; x <= c1; ++x) {
            const double px = double(x) + 0.5;
            // w0, w1 and w2 are the weights of the three corners at the pixel and add up to 1; at
            // corner 0, w0 is 1. Dividing by the signed det makes the test work for corners given
            // in either turning direction.
            const double w0 = ((y2 - py) * (x1 - px) - (y1 - py) * (x2 - px)) / det;
            const double w1 = ((y0 - py) * (x2 - px) - (y2 - py) * (x0 - px)) / det;
            const double w2 = 1.0 - w0 - w1;
            // Points exactly on an edge count as inside.
            if (w0 >= 0 && w1 >= 0 && w2 >= 0) blend_at(*this, x, y, color);
        }
    }
}

void Canvas::draw_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, Color color) {
    // The far sides are inclusive: x = 10 with w = 5 covers columns 10 to 14. Widening first keeps
    // the sum from overflowing.
    const Px x0 = x, y0 = y, x1 = Px{x} + w - 1, y1 = Px{y} + h - 1;
    // Sides spanning more than 10000 pixels are left out, the limit draw_line_aa also keeps; the
    // other pair is still drawn.
    const bool horizontal = std::llabs(Px{w} - 1) <= 10000;
    const bool vertical = std::llabs(Px{h} - 1) <= 10000;
    if (horizontal) {
        render::detail::bresenham(*this, x0, y0, x1, y0, color);
        render::detail::bresenham(*this, x0, y1, x1, y1, color);
    }
    if (vertical) {
        render::detail::bresenham(*this, x0, y0, x0, y1, color);
        render::detail::bresenham(*this, x1, y0, x1, y1, color);
    }
}

void Canvas::draw_wind_barb(double x, double y, double u, double v, double length, Color color, std::int32_t width) {
    if (!std::isfinite(u) || !std::isfinite(v)) return;
    const double speed = std::hypot(u, v);
    // Below 2.5 the speed would round to no barb at all, so a dot of radius 2 marks calm. This
    // also keeps the divisions by speed away from 0.
    if (speed < 2.5) {
        fill_circle(static_cast<std::int32_t>(to_px(std::round(x))), static_cast<std::int32_t>(to_px(std::round(y))), 2,
                    color);
        return;
    }
    // d is the unit vector against (u, v), along which the shaft runs from the station to the tip.
    const Vec d{-u / speed, -v / speed};
    const Vec p{x, y};
    const double L = length;
    const Vec tip{p.x + L * d.x, p.y + L * d.y};
    // d turned by a quarter, the side of the shaft on which barbs and pennants stand.
    const Vec q{-d.y, d.x};
    const std::int32_t half = width < 2 ? 0 : width / 2;
    parallel_lines(*this, tip, p, half, color);

    // s is the spacing, a the base of a pennant and b the reach of a full barb. For L = 50 they
    // are 8, 12.5 and 20.
    const double s = std::max(0.16 * L, 2.0), a = 0.25 * L, b = 0.4 * L;
    // Rounds to the nearest 5: a speed of 67 gives 65, drawn as one pennant, one full barb and one
    // half barb.
    int n = 5 * static_cast<int>(std::floor((speed + 2.5) / 5.0));
    // The distance from the station to the next mark. It starts at the tip and shrinks with each
    // mark, so the largest ones sit outermost.
    double D = L;
    const std::int32_t edge_half = (width + 1) / 2;
    while (n >= 50) {
        const Vec E{p.x + D * d.x, p.y + D * d.y};
        const Vec G{E.x + b * q.x - a / 2 * d.x, E.y + b * q.y - a / 2 * d.y};
        const Vec I{E.x - a * d.x, E.y - a * d.y};
        fill_triangle(E.x, E.y, G.x, G.y, I.x, I.y, color);
        parallel_lines(*this, E, G, edge_half, color);
        parallel_lines(*this, G, I, edge_half, color);
        parallel_lines(*this, I, E, edge_half, color);
        n -= 50;
        // Moves past the pennant's base as well as the spacing; a barb has no base and needs only
        // s.
        D -= a + s;
    }
    while (n >= 10) {
        const Vec E{p.x + D * d.x, p.y + D * d.y};
        // The barb leans outwards, its free end a / 2 further along the shaft direction than its
        // foot.
        parallel_lines(*this, E, {E.x + b * q.x + a / 2 * d.x, E.y + b * q.y + a / 2 * d.y}, half, color);
        n -= 10;
        D -= s;
    }
    if (n >= 5) {
        // D still equals L only when no larger mark was drawn. A lone half barb is then set in
        // from the tip, where it could pass for a full one: for L = 50 it sits at 38.
        if (std::fabs(D - L) < 1e-6) D -= 1.5 * s;
        const Vec E{p.x + D * d.x, p.y + D * d.y};
        parallel_lines(*this, E, {E.x + b / 2 * q.x + a / 4 * d.x, E.y + b / 2 * q.y + a / 4 * d.y}, half, color);
    }
}

std::array<std::uint16_t, 10> char_bitmap(char32_t ch) {
    // Lower case letters are drawn with the upper case shapes; a character without a bitmap gets
    // empty rows and shows as a blank.
    if (ch >= U'a' && ch <= U'z') ch = ch - U'a' + U'A';
    for (const detail::BitmapGlyph& g : detail::kBitmapGlyphs) {
        if (g.ch == ch) return g.rows;
    }
    return {};
}

void Canvas::draw_char(char32_t ch, std::int32_t x, std::int32_t y, Color color) {
    const auto rows = char_bitmap(ch);
    for (int r = 0; r < 10; ++r) {
        for (int c = 0; c < 7; ++c) {
            // Bit 6 is the leftmost of the seven columns.
            if (rows[r] & (1u << (6 - c))) blend_at(*this, Px{x} + c, Px{y} + r, color);
        }
    }
}

bool text_font_available() { return text_font().has_value(); }

void draw_bitmap_text(Canvas& canvas, std::string_view text, std::int32_t x, std::int32_t y, Color color,
                      std::int32_t scale) {
    // Scale widens only the step between characters; the bitmaps themselves stay 7 by 10 pixels.
    const Px step = 8 * Px{std::max(scale, 1)};
    Px pen = x;
    for (char32_t ch : code_points(text)) {
        if (pen > Px{canvas.width}) break;
        // Characters well left of the canvas are skipped but still advance the pen. The two tests
        // also keep pen small enough for the narrowing.
        if (pen > -16) canvas.draw_char(ch, static_cast<std::int32_t>(pen), y, color);
        pen += step;
    }
}

std::int32_t bitmap_text_width(std::string_view text, std::int32_t scale) {
    const std::int64_t n = static_cast<std::int64_t>(code_points(text).size());
    if (n == 0) return 0;
    // Each character takes 8 columns, less the blank one after the last: three characters at scale
    // 1 are 23 wide.
    const std::int64_t w = std::int64_t{std::max(scale, 1)} * (8 * n - 1);
    return static_cast<std::int32_t>(std::min<std::int64_t>(w, std::numeric_limits<std::int32_t>::max()));
}

void Canvas::draw_text_scaled(std::string_view text, std::int32_t x, std::int32_t y, Color color,
                              std::int32_t scale) {
    // The box is worked out only while texts are being noted, as it lays the whole text out a
    // second time.
    if (vorlant_render::text::noting_texts()) vorlant_render::text::note_text(text, text_ink_box(text, x, y, scale));
    const auto& font = text_font();
    if (!font) {
        draw_bitmap_text(*this, text, x, y, color, scale);
        return;
    }
    ThreadFace& face = thread_face(*font);
    // Pixels per font unit: with 2400 units to the line, scale 1 gives 22 / 2400.
    const double k = pixel_size(scale) / font->line_units;
    // y is the top of the line, so the baseline lies one ascender below it.
    const double baseline = double(y) + font->ascender * k;
    double pen = x;
    for (char32_t ch : code_points(text)) {
        const GlyphData& g = face.glyph(ch);
        if (g.has_outline) rasterize(*this, face, g, pen, baseline, k, color);
        pen += g.advance * k;
        // Stops once the pen is 64 pixels past the right edge; the margin allows for ink that
        // reaches left of its pen position.
        if (pen > double(width) + 64.0) break;
    }
}

// Repeats the pen movement of draw_text_scaled without drawing, so a change to the layout must be
// made in both. It has no canvas to stop at, so the box covers the whole text.
TextBox Canvas::text_ink_box(std::string_view text, std::int32_t x, std::int32_t y, std::int32_t scale) {
    const auto& font = text_font();
    if (!font) {
        const std::int32_t w = bitmap_text_width(text, scale);
        return w > 0 ? TextBox{x, y, Px{x} + w, Px{y} + 10} : TextBox{};
    }
    ThreadFace& face = thread_face(*font);
    const double k = pixel_size(scale) / font->line_units;
    const double baseline = double(y) + font->ascender * k;
    double pen = x;
    TextBox ink;
    for (char32_t ch : code_points(text)) {
        const GlyphData& g = face.glyph(ch);
        if (g.has_outline) {
            const PixelBox b = box_of(g, pen, baseline, k);
            // Only glyphs with an outline extend the box; spaces add nothing to it.
            ink = ink.joined({b.left, b.top, b.right, b.bottom});
        }
        pen += g.advance * k;
    }
    return ink;
}

std::int32_t Canvas::text_width_scaled(std::string_view text, std::int32_t scale) {
    const auto& font = text_font();
    if (!font) return bitmap_text_width(text, scale);
    if (text.empty()) return 0;
    ThreadFace& face = thread_face(*font);
    const double k = pixel_size(scale) / font->line_units;
    const double baseline = font->ascender * k;
    double pen = 0.0;
    double last_pen = 0.0, last_advance = 0.0;
    std::optional<Px> right;
    for (char32_t ch : code_points(text)) {
        const GlyphData& g = face.glyph(ch);
        // Overwritten by each glyph with an outline, so the last one decides the width and
        // trailing spaces do not widen it. The baseline has no effect on this edge.
        if (g.has_outline) right = box_of(g, pen, baseline, k).right;
        last_pen = pen;
        last_advance = g.advance * k;
        pen += last_advance;
    }
    // Text made of spaces alone has no ink edge, so its width is the pen position after the last
    // one, rounded up.
    const double w = right ? double(*right) : std::ceil(std::max(last_pen + last_advance, 0.0));
    return static_cast<std::int32_t>(std::clamp(w, 0.0, double(std::numeric_limits<std::int32_t>::max())));
}

}  // namespace pellorin::render::canvas
