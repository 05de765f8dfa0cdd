#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "../src/exact_round.hpp"
#include "vorlant_render/color.hpp"
#include "vorlant_render/draw.hpp"
#include "vorlant_render/image.hpp"

using namespace vorlant_render;
using namespace vorlant_render::draw;
using color::Rgba;

namespace {

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kRed{200, 10, 40, 255};
constexpr std::uint32_t kRedU32 = kRed.to_u32();

// The value one blend of `c` at `coverage` gives over an opaque `under`.
Rgba blended(Rgba c, double coverage, Rgba under) {
    const double a = std::min(std::round(coverage * c.a), 255.0);
    const double t = a / 255.0;
    const auto mix = [t](int s, int d) { return static_cast<std::uint8_t>(std::round(t * s + (1 - t) * d)); };
    return {mix(c.r, under.r), mix(c.g, under.g), mix(c.b, under.b), 255};
}

std::size_t touched(const RgbaImage& img, Rgba background) {
    std::size_t n = 0;
    for (std::uint32_t y = 0; y < img.height(); ++y)
        for (std::uint32_t x = 0; x < img.width(); ++x) n += img.pixel(x, y) != background;
    return n;
}

// The per-pixel loops round with conversions instead of library calls; the
// results must be the library's to the bit (sign of zero included).
TEST(ExactRounding, MatchesTheLibrary) {
    const double tiny = std::nextafter(0.5, 0.0);  // 0.49999999999999994: floor(v + 0.5) gets it wrong
    const double big = 4503599627370496.0;        // 2^52
    const double values[] = {0.0,       -0.0,       0.3,    -0.3,          0.5,          -0.5,
                             1.5,       -1.5,       2.5,    -2.5,          tiny,         -tiny,
                             254.5,     254.49999999999997, big - 0.5, -(big - 0.5), big, big + 1,
                             1e300,     -1e300,     INFINITY, -INFINITY,   1e-320,       -1e-320,
                             std::nextafter(1.0, 0.0), std::nextafter(-1.0, 0.0)};
    const auto same = [](double a, double b) {
        return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
    };
    for (const double v : values) {
        EXPECT_TRUE(same(exact::round_half_away(v), std::round(v))) << v;
        EXPECT_TRUE(same(exact::floor_exact(v), std::floor(v))) << v;
        EXPECT_TRUE(same(exact::ceil_exact(v), std::ceil(v))) << v;
        if (std::abs(v) < 1e12) {
            EXPECT_EQ(double(exact::floor_i64(v)), std::floor(v)) << v;
        }
    }
    EXPECT_TRUE(std::isnan(exact::round_half_away(NAN)));
    EXPECT_TRUE(std::isnan(exact::floor_exact(NAN)));
    EXPECT_TRUE(std::isnan(exact::ceil_exact(NAN)));
}

}  // namespace

TEST(ExactRounding, IntegerMixIsTheDoubleBlendOfEveryTriple) {
    // Every alpha, source and underlying channel value.
    for (std::uint32_t a = 0; a <= 255; ++a) {
        const double t = double(a) / 255.0;
        for (std::uint32_t src = 0; src <= 255; ++src) {
            for (std::uint32_t under = 0; under <= 255; ++under) {
                const double v = std::min(std::round(t * double(src) + (1.0 - t) * double(under)), 255.0);
                if (exact::mix_channel(a, src, under) != static_cast<std::uint8_t>(v)) {
                    FAIL() << a << " " << src << " " << under;
                }
            }
        }
    }
}

TEST(Colors, HexStopsAndInterpolation) {
    EXPECT_EQ(Rgba::from_hex("#1a2B3c"), (Rgba{0x1a, 0x2b, 0x3c, 255}));
    EXPECT_EQ(Rgba::from_hex("##ff0000"), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(Rgba::from_hex("#zz8000"), (Rgba{0, 128, 0, 255}));  // a pair that is not hex reads 0
    EXPECT_EQ(Rgba::from_u32(kRedU32), kRed);
    EXPECT_EQ((Rgba{1, 2, 3, 4}.to_u32()), 0x04030201u);

    const std::string_view black_white[] = {"#000000", "#ffffff"};
    EXPECT_EQ(color::lerp_hex(black_white, 3),
              (std::vector<Rgba>{{0, 0, 0, 255}, {128, 128, 128, 255}, {255, 255, 255, 255}}));
    EXPECT_TRUE(color::lerp_hex(black_white, 0).empty());
    const Rgba clear{9, 8, 7, 0};
    EXPECT_EQ(color::lerp_rgba(std::span(&clear, 1), 4), std::vector<Rgba>(4, clear));
    // n = 1 copies the first stop, alpha included; more colours are opaque.
    const Rgba translucent[] = {{10, 20, 30, 40}, {50, 60, 70, 80}};
    EXPECT_EQ(color::lerp_rgba(translucent, 1), std::vector<Rgba>{translucent[0]});
    const auto three = color::lerp_rgba(translucent, 5);
    EXPECT_EQ(three.front(), (Rgba{10, 20, 30, 255}));
    EXPECT_EQ(three[2], (Rgba{30, 40, 50, 255}));
    EXPECT_EQ(three.back(), (Rgba{50, 60, 70, 255}));
    // Three stops to four colours: positions 0, 2/3, 4/3, 2 of the stop list.
    const std::string_view rgb[] = {"#ff0000", "#00ff00", "#0000ff"};
    EXPECT_EQ(color::lerp_hex(rgb, 4),
              (std::vector<Rgba>{{255, 0, 0, 255}, {85, 170, 0, 255}, {0, 170, 85, 255}, {0, 0, 255, 255}}));
}

TEST(RgbaImage, AssignReusesTheImageAsAFreshCanvas) {
    RgbaImage image(4, 3, {9, 8, 7, 6});
    image.set_pixel(1, 1, {1, 2, 3, 4});
    const std::uint8_t* storage = image.bytes().data();
    // Smaller, then clear: every byte is rewritten, in the same memory.
    image.assign(3, 2);
    EXPECT_EQ(image.bytes().data(), storage);
    EXPECT_EQ(image, RgbaImage(3, 2));
    image.assign(2, 2, {5, 5, 5, 255});
    EXPECT_EQ(image, RgbaImage(2, 2, {5, 5, 5, 255}));
    // Larger than the image ever was.
    image.assign(8, 8);
    EXPECT_EQ(image, RgbaImage(8, 8));
    EXPECT_EQ(image.width(), 8u);
    EXPECT_EQ(image.height(), 8u);
}

TEST(DrawLine, HorizontalUnitLineCoversOneRow) {
    RgbaImage img(32, 24, kWhite);
    draw_line_aa_width(img, kRedU32, 1, 10.5, 10.5, 20.5, 10.5);
    for (std::uint32_t x = 10; x <= 20; ++x) {
        EXPECT_EQ(img.pixel(x, 10), kRed) << x;
        EXPECT_EQ(img.pixel(x, 9), kWhite) << x;   // d = 1: no coverage
        EXPECT_EQ(img.pixel(x, 11), kWhite) << x;
    }
    EXPECT_EQ(img.pixel(9, 10), kWhite);  // the round cap ends at half + 0.5
    EXPECT_EQ(img.pixel(21, 10), kWhite);
    EXPECT_EQ(touched(img, kWhite), 11u);

    // Width 0 draws as width 1.
    RgbaImage zero(32, 24, kWhite);
    draw_line_aa_width(zero, kRedU32, 0, 10.5, 10.5, 20.5, 10.5);
    EXPECT_EQ(zero, img);
}

TEST(DrawLine, PartialCoverageAndTranslucency) {
    struct Probe {
        std::uint32_t x, y;
        double coverage;
    };
    // Coverage is half + 0.5 − d for a pixel centre at distance d from the
    // line: a 1-pixel line along y = 10 (the border of rows 9 and 10) gives
    // both rows half; a 2-pixel line along y = 10.5 covers row 10 and half of
    // rows 9 and 11; a 3-pixel line along y = 10 covers rows 9 and 10 and
    // half of rows 8 and 11.
    struct Case {
        std::uint32_t width;
        double y;
        Rgba color;
        std::vector<Probe> probes;
    };
    const Rgba half_alpha{0, 0, 255, 128};
    const Case cases[] = {
        {1, 10.0, kRed, {{15, 9, 0.5}, {15, 10, 0.5}, {15, 8, 0.0}, {15, 11, 0.0}}},
        {2, 10.5, kRed, {{15, 8, 0}, {15, 9, 0.5}, {15, 10, 1}, {15, 11, 0.5}, {15, 12, 0}}},
        {3, 10.0, kRed, {{15, 7, 0}, {15, 8, 0.5}, {15, 9, 1}, {15, 10, 1}, {15, 11, 0.5}, {15, 12, 0}}},
        {1, 10.5, half_alpha, {{15, 10, 1.0}, {15, 9, 0.0}}},
    };
    for (const Case& c : cases) {
        RgbaImage img(32, 24, kWhite);
        draw_line_aa_width(img, c.color.to_u32(), c.width, 4.5, c.y, 26.5, c.y);
        for (const Probe& p : c.probes) {
            EXPECT_EQ(img.pixel(p.x, p.y), blended(c.color, p.coverage, kWhite))
                << "width " << c.width << " probe " << p.x << "," << p.y;
        }
    }
    // Alpha 128 at full coverage over white: t = 128/255, alpha ends 255.
    RgbaImage img(8, 8, kWhite);
    draw_line_aa_width(img, half_alpha.to_u32(), 1, 1.5, 3.5, 6.5, 3.5);
    EXPECT_EQ(img.pixel(3, 3), (Rgba{127, 127, 255, 255}));
}

TEST(DrawLine, DotCapsAndTouchedPixelsEndOpaque) {
    // Coinciding ends draw a round dot of radius half + 0.5.
    RgbaImage img(16, 16, {0, 0, 0, 0});
    draw_line_aa_width(img, Rgba{0, 255, 0, 100}.to_u32(), 3, 8.5, 8.5, 8.5, 8.5);
    EXPECT_EQ(img.pixel(8, 8), (Rgba{0, 100, 0, 255}));  // t = 100/255 over transparent black
    for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 0; x < 16; ++x) {
            const double d = std::hypot(x + 0.5 - 8.5, y + 0.5 - 8.5);
            const Rgba p = img.pixel(x, y);
            // Coverage is positive within half + 0.5 of the point.
            if (d < 2.0) {
                EXPECT_EQ(p.a, 255) << x << "," << y;
            } else {
                EXPECT_EQ(p, (Rgba{0, 0, 0, 0})) << x << "," << y;
            }
        }
    }
}

TEST(DrawLine, NothingForInvalidInput) {
    RgbaImage img(16, 16, kWhite);
    const RgbaImage blank = img;
    draw_line_aa_width(img, kRedU32, 2, NAN, 1, 5, 5);
    draw_line_aa_width(img, kRedU32, 2, 1, 1, 5, INFINITY);
    draw_line_aa_width(img, Rgba{255, 0, 0, 0}.to_u32(), 2, 1, 1, 5, 5);
    draw_line_aa_width(img, kRedU32, 2, -50, -50, -40, -40);  // wholly off the canvas
    // Huge finite coordinates are clipped to the canvas, never converted to
    // out-of-range integers.
    draw_line_aa_width(img, kRedU32, 1, -1e300, 1e300, 1e300, -1e300);
    EXPECT_EQ(img, blank);
    // A line reaching off the canvas draws its visible part.
    draw_line_aa_width(img, kRedU32, 1, -100.0, 5.5, 100.0, 5.5);
    EXPECT_EQ(touched(img, kWhite), 16u);
    RgbaImage empty(0, 0);
    draw_line_aa_width(empty, kRedU32, 1, 0, 0, 5, 5);
    draw_circle_fill_aa(empty, kRedU32, 0, 0, 3);
}

TEST(DrawLine, EveryPixelAsTheCoverageRuleSays) {
    // The stroke visits only the pixels near the segment; each pixel of the
    // canvas must still get exactly the rule's coverage: half + 0.5 minus its
    // centre's distance from the segment, clamped to [0, 1].
    const auto reference = [](RgbaImage& img, Rgba c, std::uint32_t width, double x0, double y0, double x1,
                              double y1) {
        const double half = double(std::max<std::uint32_t>(width, 1)) / 2.0;
        const double dx = x1 - x0, dy = y1 - y0, len2 = dx * dx + dy * dy;
        for (std::uint32_t j = 0; j < img.height(); ++j) {
            for (std::uint32_t i = 0; i < img.width(); ++i) {
                const double px = i + 0.5, py = j + 0.5;
                double d;
                if (len2 <= 1e-12) {
                    d = std::sqrt((px - x0) * (px - x0) + (py - y0) * (py - y0));
                } else {
                    const double u = std::clamp(((px - x0) * dx + (py - y0) * dy) / len2, 0.0, 1.0);
                    const double ex = px - (x0 + u * dx), ey = py - (y0 + u * dy);
                    d = std::sqrt(ex * ex + ey * ey);
                }
                const double coverage = std::clamp(half + 0.5 - d, 0.0, 1.0);
                const double a = std::min(std::round(coverage * c.a), 255.0);
                if (a == 0) continue;
                img.set_pixel(i, j, blended(Rgba{c.r, c.g, c.b, 255}, a / 255.0, img.pixel(i, j)));
            }
        }
    };
    std::uint64_t state = 12345;
    const auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return double(state >> 11) / double(1ull << 53);
    };
    const Rgba ink{30, 90, 200, 255};
    for (int k = 0; k < 400; ++k) {
        const std::uint32_t width = static_cast<std::uint32_t>(k % 6);
        // Short segments (the basemap's), long ones, points, and ends on
        // pixel edges and centres.
        const double scale = k % 3 == 0 ? 2.0 : 26.0;
        double x0 = 2 + 20 * next(), y0 = 2 + 14 * next();
        double x1 = x0 + scale * (next() - 0.5), y1 = y0 + scale * (next() - 0.5);
        if (k % 7 == 0) x1 = x0, y1 = y0;
        if (k % 5 == 0) x0 = std::round(x0 * 2) / 2, y1 = std::round(y1 * 2) / 2;
        SCOPED_TRACE(testing::Message() << "width " << width << " from " << x0 << "," << y0 << " to " << x1 << ","
                                        << y1);
        RgbaImage got(24, 18, kWhite);
        draw_line_aa_width(got, ink.to_u32(), width, x0, y0, x1, y1);
        RgbaImage want(24, 18, kWhite);
        reference(want, ink, width, x0, y0, x1, y1);
        ASSERT_EQ(got, want);
    }
}

TEST(DrawLine, ClipBoxKeepsInsidePixelsAndLeavesTheRestAlone) {
    struct Case {
        PixelBox box;
        std::uint32_t width;
        double x0, y0, x1, y1;
    };
    // Segments that cross each side of the box, end just outside it, lie
    // wholly outside it, and a box reaching beyond the canvas.
    const Case cases[] = {
        {{4, 4, 20, 16}, 1, 2.0, 10.5, 27.0, 10.5},   {{4, 4, 20, 16}, 3, 12.0, -3.0, 12.0, 30.0},
        {{4, 4, 20, 16}, 2, 1.0, 1.0, 26.0, 19.0},    {{4, 4, 20, 16}, 1, 19.4, 10.0, 21.0, 10.0},
        {{4, 4, 20, 16}, 4, 25.0, 2.0, 28.0, 18.0},   {{10, 0, 100, 100}, 2, 3.0, 3.0, 27.0, 18.0},
        {{5, 5, 5, 15}, 3, 0.0, 10.0, 30.0, 10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "box " << c.box.x0 << "," << c.box.y0 << "," << c.box.x1 << ","
                                        << c.box.y1 << " segment " << c.x0 << "," << c.y0 << " to " << c.x1 << ","
                                        << c.y1);
        RgbaImage whole(30, 20, kWhite);
        draw_line_aa_width(whole, kRedU32, c.width, c.x0, c.y0, c.x1, c.y1);
        RgbaImage clipped(30, 20, kWhite);
        draw_line_aa_width_in(clipped, c.box, kRedU32, c.width, c.x0, c.y0, c.x1, c.y1);
        for (std::uint32_t y = 0; y < 20; ++y) {
            for (std::uint32_t x = 0; x < 30; ++x) {
                const bool inside = x >= c.box.x0 && x < c.box.x1 && y >= c.box.y0 && y < c.box.y1;
                ASSERT_EQ(clipped.pixel(x, y), inside ? whole.pixel(x, y) : kWhite) << x << ", " << y;
            }
        }
    }
}

TEST(DrawPolyline, SegmentsInOrderWithJoinsBlendedTwice) {
    const Rgba ink{0, 0, 0, 128};
    const std::pair<double, double> pts[] = {{2.5, 2.5}, {10.5, 2.5}, {10.5, 10.5}};
    RgbaImage img(16, 16, kWhite);
    draw_polyline_aa(img, std::span(pts, 1), ink.to_u32(), 1);
    EXPECT_EQ(touched(img, kWhite), 0u);
    draw_polyline_aa(img, pts, ink.to_u32(), 1);
    const Rgba once = blended(ink, 1, kWhite);
    EXPECT_EQ(img.pixel(6, 2), once);
    EXPECT_EQ(img.pixel(10, 6), once);
    EXPECT_EQ(img.pixel(10, 2), blended(ink, 1, once));  // the join
    // The same as drawing the two segments one after the other.
    RgbaImage two(16, 16, kWhite);
    draw_line_aa_width(two, ink.to_u32(), 1, 2.5, 2.5, 10.5, 2.5);
    draw_line_aa_width(two, ink.to_u32(), 1, 10.5, 2.5, 10.5, 10.5);
    EXPECT_EQ(img, two);
}

TEST(DrawCircle, DiscAndRingCoverage) {
    struct Probe {
        std::uint32_t x, y;
        double coverage;
    };
    struct Case {
        bool ring;
        std::uint32_t width;
        double radius;
        std::vector<Probe> probes;
    };
    // Centre (10.5, 10.5): pixel (10 + k, 10) lies at distance k.
    const Case cases[] = {
        {false, 0, 2.0, {{10, 10, 1}, {11, 11, 1}, {12, 10, 0.5}, {13, 10, 0}, {8, 10, 0.5}}},
        {false, 0, 0.3, {{10, 10, 0.8}, {11, 10, 0}}},
        {true, 0, 3.0, {{13, 10, 0.5}, {12, 10, 0}, {14, 10, 0}, {10, 10, 0}}},  // hairline: at most half
        {true, 2, 3.0, {{13, 10, 1}, {12, 10, 0.5}, {14, 10, 0.5}, {11, 10, 0}, {10, 13, 1}}},
    };
    for (const Case& c : cases) {
        RgbaImage img(24, 24, kWhite);
        if (c.ring) draw_circle_stroke_aa(img, kRedU32, c.width, 10.5, 10.5, c.radius);
        else draw_circle_fill_aa(img, kRedU32, 10.5, 10.5, c.radius);
        for (const Probe& p : c.probes) {
            EXPECT_EQ(img.pixel(p.x, p.y), blended(kRed, p.coverage, kWhite))
                << (c.ring ? "ring" : "disc") << " r=" << c.radius << " w=" << c.width << " at " << p.x << ","
                << p.y;
        }
    }
}

TEST(DrawCircle, NothingForInvalidInput) {
    RgbaImage img(16, 16, kWhite);
    const RgbaImage blank = img;
    for (double r : {0.0, -1.0, double(NAN), double(INFINITY)}) {
        draw_circle_fill_aa(img, kRedU32, 8, 8, r);
        draw_circle_stroke_aa(img, kRedU32, 2, 8, 8, r);
    }
    draw_circle_fill_aa(img, kRedU32, NAN, 8, 3);
    draw_circle_stroke_aa(img, kRedU32, 1, 8, INFINITY, 3);
    draw_circle_fill_aa(img, Rgba{1, 2, 3, 0}.to_u32(), 8, 8, 3);
    draw_circle_fill_aa(img, kRedU32, 1e300, -1e300, 1e299);  // clipped, and too far to cover anything
    EXPECT_EQ(img, blank);
}
