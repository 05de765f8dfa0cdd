// Texts drawn from kept glyph coverage against FreeType rasterising every
// glyph where it lands, one draw call after another.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BBOX_H

#include "vorlant_render/painter.hpp"
#include "vorlant_render/text.hpp"

using namespace vorlant_render;

namespace {

// The text as it was drawn before glyph coverage was kept: the line laid out
// glyph by glyph (advances in single precision from the pen's start),
// every outline placed in 26.6 pixels and rasterised by FreeType clipped to
// the canvas, each span blended as it comes.
class DirectText {
public:
    DirectText() {
        if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
    }
    ~DirectText() {
        for (FT_Face f : faces_) FT_Done_Face(f);
        if (library_) FT_Done_FreeType(library_);
    }
    DirectText(const DirectText&) = delete;
    DirectText& operator=(const DirectText&) = delete;

    void draw(RgbaImage& canvas, const std::string& text, std::int32_t x, std::int32_t y, std::uint32_t color,
              std::uint32_t step, bool bold, float scale) {
        const text::Face& f = bold ? *text::FONTS().bold : *text::FONTS().regular;
        FT_Face face = face_of(f);
        ASSERT_NE(face, nullptr);
        const float clamped = std::clamp(scale, 0.65f, 2.0f);
        const float px = clamped * static_cast<float>(4.0 * (double(step) - 1.0) + (bold ? 15.0 : 12.0));
        const float s = px / static_cast<float>(f.metrics().ascender - f.metrics().descender);
        const double baseline = double(y) + double{static_cast<float>(f.metrics().ascender) * s};
        float pen = static_cast<float>(x);
        FT_UInt previous = 0;
        for (std::size_t i = 0; i < text.size();) {
            const FT_UInt gid = FT_Get_Char_Index(face, next(text, i));
            if (f.metrics().legacy_kerning && previous != 0) {
                FT_Vector delta{};
                if (FT_Get_Kerning(face, previous, gid, FT_KERNING_UNSCALED, &delta) == 0) {
                    pen += static_cast<float>(delta.x) * s;
                }
            }
            previous = gid;
            if (FT_Load_Glyph(face, gid, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) continue;
            FT_GlyphSlot slot = face->glyph;
            FT_BBox box;
            if (slot->format == FT_GLYPH_FORMAT_OUTLINE && slot->outline.n_contours > 0 &&
                FT_Outline_Get_BBox(&slot->outline, &box) == 0 && box.xMax > box.xMin && box.yMax > box.yMin) {
                FT_Outline& o = slot->outline;
                for (int k = 0; k < o.n_points; ++k) {
                    o.points[k].x = to_26_6(double{pen} + static_cast<double>(o.points[k].x) * s);
                    o.points[k].y = to_26_6(static_cast<double>(o.points[k].y) * s - baseline);
                }
                Target t{&canvas, color};
                FT_Raster_Params params{};
                params.source = &o;
                params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
                params.gray_spans = blend;
                params.user = &t;
                params.clip_box = {0, -static_cast<FT_Pos>(canvas.height()), static_cast<FT_Pos>(canvas.width()), 0};
                FT_Outline_Render(library_, &o, &params);
            }
            pen += static_cast<float>(slot->metrics.horiAdvance) * s;
        }
    }

private:
    struct Target {
        RgbaImage* canvas;
        std::uint32_t color;
    };
    static void blend(int y, int count, const FT_Span* spans, void* user) {
        const auto* t = static_cast<const Target*>(user);
        const std::int64_t row = -std::int64_t{y} - 1;
        if (row < 0 || row >= t->canvas->height()) return;
        const color::Rgba c = color::Rgba::from_u32(t->color);
        for (int k = 0; k < count; ++k) {
            const double a = std::min(std::round(spans[k].coverage / 255.0 * c.a), 255.0);
            if (a == 0) continue;
            const double b = a / 255.0;
            for (int dx = 0; dx < spans[k].len; ++dx) {
                const std::int64_t x = std::int64_t{spans[k].x} + dx;
                if (x < 0 || x >= t->canvas->width()) continue;
                color::Rgba p = t->canvas->pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(row));
                const auto mix = [&](std::uint8_t src, std::uint8_t dst) {
                    return static_cast<std::uint8_t>(std::min(std::round(b * src + (1 - b) * dst), 255.0));
                };
                p = {mix(c.r, p.r), mix(c.g, p.g), mix(c.b, p.b), 255};
                t->canvas->set_pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(row), p);
            }
        }
    }
    static FT_Pos to_26_6(double v) { return static_cast<FT_Pos>(std::lround(std::clamp(v, -16777216.0, 16777216.0) * 64.0)); }
    // Code points of UTF-8 text (the tests' texts are well formed).
    static char32_t next(const std::string& s, std::size_t& i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) return s[i++];
        const auto c = static_cast<unsigned char>(s[i + 1]);
        i += 2;
        return (char32_t{b & 0x1Fu} << 6) | (c & 0x3Fu);
    }
    FT_Face face_of(const text::Face& f) {
        for (std::size_t k = 0; k < ids_.size(); ++k) {
            if (ids_[k] == f.id()) return faces_[k];
        }
        FT_Face face = nullptr;
        if (!library_ ||
            FT_New_Memory_Face(library_, f.bytes().data(), static_cast<FT_Long>(f.bytes().size()), 0, &face) != 0) {
            return nullptr;
        }
        faces_.push_back(face);
        ids_.push_back(f.id());
        return face;
    }

    FT_Library library_ = nullptr;
    std::vector<FT_Face> faces_;
    std::vector<std::uint64_t> ids_;
};

// A canvas with something under the text: blending reads what is there.
RgbaImage ground(std::uint32_t w, std::uint32_t h) {
    RgbaImage im(w, h, {240, 244, 236, 255});
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = (y * 7) % 11; x < w; x += 11) im.set_pixel(x, y, {30, 90, 160, 200});
    }
    return im;
}

struct Label {
    std::string text;
    std::int64_t x, y;
    std::uint32_t step;
    bool bold;
    float scale;
};

// Texts at positions whose pens fall on many sub-pixel offsets, inside the
// canvas and across each of its edges.
std::vector<Label> labels() {
    std::vector<Label> out;
    const char* texts[] = {"Sioux Falls, SD", "1012", "H", "WAVy fj 0.5", "Z\xc3\xbcrich -3"};
    std::int64_t k = 0;
    for (const char* t : texts) {
        for (const bool bold : {false, true}) {
            for (const float scale : {0.8f, 1.0f, 1.37f}) {
                out.push_back({t, 9 + 13 * k % 97, 7 + 5 * k % 61, static_cast<std::uint32_t>(1 + k % 4), bold, scale});
                ++k;
            }
        }
    }
    out.push_back({"Edge left", -4, 30, 2, false, 1.0f});
    out.push_back({"Edge right", 180, 40, 2, true, 1.0f});
    out.push_back({"Edge top", 50, -6, 3, false, 1.0f});
    out.push_back({"Edge bottom", 60, 112, 3, true, 1.0f});
    out.push_back({"far off", -5000, 20, 1, false, 1.0f});
    return out;
}

constexpr std::uint32_t kHalo = 255u | 255u << 8 | 255u << 16 | 230u << 24;
constexpr std::uint32_t kInk = 20u | 30u << 8 | 200u << 16 | 255u << 24;

}  // namespace

// Before, every halo copy laid the text out and rasterised each glyph again
// (24 times for a radius of 2): now each glyph is rasterised once per
// sub-pixel position and blended at every copy. The canvas must be the one
// the draws one after another make, pixel for pixel.
TEST(TextHalo, DrawsWhatTheCopiesDrawnOneByOneDraw) {
    DirectText direct;
    for (const std::int32_t radius : {0, 1, 2}) {
        RgbaImage want = ground(200, 120);
        RgbaImage got = want;
        for (const Label& l : labels()) {
            for (std::int64_t dy = -radius; dy <= radius; ++dy) {
                for (std::int64_t dx = -radius; dx <= radius; ++dx) {
                    if (dx == 0 && dy == 0) continue;
                    direct.draw(want, l.text, static_cast<std::int32_t>(l.x + dx), static_cast<std::int32_t>(l.y + dy),
                                kHalo, l.step, l.bold, l.scale);
                }
            }
            direct.draw(want, l.text, static_cast<std::int32_t>(l.x), static_cast<std::int32_t>(l.y), kInk, l.step,
                        l.bold, l.scale);
            text::draw_text_with_halo(got, l.text, l.x, l.y, kHalo, radius, kInk, l.step, l.bold, l.scale);
            ASSERT_EQ(got, want) << l.text << " at " << l.x << ", " << l.y << ", radius " << radius;
        }
    }
}

// A text drawn alone takes the kept coverage too: the first draw of a glyph
// and every later one at the same sub-pixel position draw what FreeType
// draws there.
TEST(TextHalo, SingleDrawsMatchFreeTypeOnFirstAndLaterDraws) {
    DirectText direct;
    for (int round = 0; round < 2; ++round) {
        RgbaImage want = ground(200, 120);
        RgbaImage got = want;
        for (const Label& l : labels()) {
            const auto x = static_cast<std::int32_t>(l.x), y = static_cast<std::int32_t>(l.y);
            direct.draw(want, l.text, x, y, kInk, l.step, l.bold, l.scale);
            text::draw_text_inner(got, l.text, x, y, kInk, l.step, l.bold, l.scale);
            ASSERT_EQ(got, want) << l.text << " at " << l.x << ", " << l.y << ", round " << round;
        }
    }
}

// Overlays draw haloed text through their painter: the canvas painter's
// draws what the text calls of any other painter draw.
TEST(TextHalo, PainterDrawsWhatItsTextCallsDraw) {
    struct OneByOne final : render::Painter {
        explicit OneByOne(RgbaImage& c) : canvas(c) {}
        void line(std::uint32_t, std::uint32_t, double, double, double, double) override {}
        void disc(std::uint32_t, double, double, double) override {}
        void text(std::string_view t, std::int32_t x, std::int32_t y, std::uint32_t color, std::uint32_t step,
                  bool bold, float scale) override {
            ++calls;
            text::draw_text_inner(canvas, t, x, y, color, step, bold, scale);
        }
        RgbaImage& canvas;
        int calls = 0;
    };
    RgbaImage want = ground(200, 120);
    RgbaImage got = want;
    OneByOne one_by_one(want);
    render::CanvasPainter painter(got);
    one_by_one.haloed_text("L 996", 70, 50, kHalo, 2, kInk, 2, true, 1.0f);
    painter.haloed_text("L 996", 70, 50, kHalo, 2, kInk, 2, true, 1.0f);
    EXPECT_EQ(one_by_one.calls, 25);
    EXPECT_EQ(got, want);
    EXPECT_NE(got, ground(200, 120));
}
