#include <gtest/gtest.h>

#include <algorithm>

#include "vorlant_render/draw.hpp"
#include "vorlant_render/text.hpp"
#include "vorlant_render/variable_layers.hpp"

using namespace vorlant_render;
using namespace vorlant_render::render;
using color::Rgba;
using presentation::ProductVisualMode;
using presentation::RenderPresentation;
using presentation::StaticPlotStyle;

namespace {

constexpr Rgba kRed{220, 20, 20, 255};
constexpr Rgba kBlue{20, 20, 220, 255};
constexpr Rgba kFrameArea{200, 220, 200, 255};  // what the base layer left in the frame
constexpr Rgba kCleared{250, 250, 250, 255};     // the canvas colour the map is cleared to
const MapFrame kFrame{10, 10, 81, 41};           // 0.5° a pixel over the extent below
const std::array<double, 4> kExtent{-20, 20, -10, 10};

// A regional latitude/longitude field (lon −5..5, lat −3..3, 1° steps) on a
// geographic map of lon −20..20, lat −10..10: an inverse-raster plan.
struct Regional {
    RenderOpts plan;
    std::vector<double> values;
};

Regional regional(StaticPlotStyle style, std::optional<double> mask_below = std::nullopt) {
    Regional r;
    std::vector<float> lat, lon;
    for (int j = -3; j <= 3; ++j) {
        for (int i = -5; i <= 5; ++i) {
            lat.push_back(static_cast<float>(j));
            lon.push_back(static_cast<float>(i));
        }
    }
    RenderOpts& p = r.plan;
    p.presentation = RenderPresentation::for_mode_with_style(ProductVisualMode::FilledMeteorology, style);
    const Rgba colors[] = {kRed, kBlue};
    const double levels[] = {0, 10, 20};
    p.colormap = colormap::LeveledColormap::from_palette_with_options(colors, levels, request::ExtendMode::Neither,
                                                                       mask_below, {});
    auto projector = projection::ProjectionSpec(projection::ProjectionSpec::Geographic{})
                         .build_projector(std::nullopt, 0.0, lat, lon)
                         .value();
    p.inverse_grid = overlay::InverseProjectedGrid{std::nullopt, projector,
                                                   std::vector<double>(lat.begin(), lat.end()),
                                                   std::vector<double>(lon.begin(), lon.end())};
    p.projected_extent = kExtent;
    p.width = 101;
    p.height = 61;
    r.values.assign(lat.size(), 5.0);
    return r;
}

RgbaImage base_canvas() {
    RgbaImage c(101, 61, kCleared);
    for (std::uint32_t y = kFrame.y; y < kFrame.y + kFrame.h; ++y) {
        for (std::uint32_t x = kFrame.x; x < kFrame.x + kFrame.w; ++x) c.set_pixel(x, y, kFrameArea);
    }
    return c;
}

VariableLayerOutcome draw_layers(RgbaImage& canvas, const Regional& r, std::optional<LocalRect> domain_rect = std::nullopt) {
    const ClipRect clip{10, 10, 90, 50};
    return draw_variable_layers(canvas, r.values, 7, 11, r.plan, kFrame, 4, nullptr, domain_rect, clip, kCleared);
}

Rgba at(const RgbaImage& c, std::uint32_t fx, std::uint32_t fy) { return c.pixel(kFrame.x + fx, kFrame.y + fy); }

Rgba over(Rgba top, Rgba under) {
    const double t = top.a / 255.0;
    const auto mix = [t](int s, int d) { return static_cast<std::uint8_t>(std::lround(s * t + d * (1 - t))); };
    return {mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b), 255};
}

}  // namespace

TEST(VariableLayers, RegionalInverseRasterIsClearedAndOutlinedOutsideItsFootprint) {
    // Clean atlas draws a map frame border: the footprint's edge gets it.
    Regional r = regional(StaticPlotStyle::CleanAtlas);
    RgbaImage canvas = base_canvas();
    const VariableLayerOutcome out = draw_layers(canvas, r);
    EXPECT_TRUE(out.footprint_masked);
    EXPECT_FALSE(out.data_frame);
    // Pixel centres sample the field: frame column c lies at lon −20 + (c + ½)/2,
    // row r at lat 10 − (r + ½)/2, so the field (lon −5..5, lat −3..3) covers
    // columns 30..49 and rows 14..25.
    EXPECT_EQ(at(canvas, 40, 20), kRed);
    EXPECT_EQ(at(canvas, 5, 5), kCleared);
    EXPECT_EQ(at(canvas, 40, 5), kCleared);
    EXPECT_EQ(at(canvas, 60, 20), kCleared);
    const Rgba border = r.plan.presentation.frame_border_color;
    EXPECT_EQ(at(canvas, 30, 20), over(border, kRed));
    EXPECT_EQ(at(canvas, 40, 14), over(border, kRed));
    EXPECT_EQ(at(canvas, 31, 20), kRed);
    // Outside the frame nothing changes.
    EXPECT_EQ(canvas.pixel(5, 5), kCleared);

    // Without a frame border the footprint is cleared around but not outlined.
    Regional plain = regional(StaticPlotStyle::Default);
    RgbaImage c2 = base_canvas();
    draw_layers(c2, plain);
    EXPECT_EQ(at(c2, 30, 20), kRed);
    EXPECT_EQ(at(c2, 5, 5), kCleared);
}

TEST(VariableLayers, NoFootprintMaskForMaskBelowOrAFullFrameField) {
    {
        // A colour map that masks low values leaves holes that are not the
        // edge of the data: nothing is cleared.
        Regional r = regional(StaticPlotStyle::CleanAtlas, 1.0);
        RgbaImage canvas = base_canvas();
        const auto out = draw_layers(canvas, r);
        EXPECT_FALSE(out.footprint_masked);
        EXPECT_EQ(at(canvas, 5, 5), kFrameArea);
        EXPECT_EQ(at(canvas, 30, 20), kRed);
    }
    {
        // A field over the whole frame has no empty pixels to mask.
        Regional r = regional(StaticPlotStyle::CleanAtlas);
        r.plan.projected_extent = std::array<double, 4>{-4.5, 4.5, -2.5, 2.5};
        RgbaImage canvas = base_canvas();
        const auto out = draw_layers(canvas, r);
        EXPECT_FALSE(out.footprint_masked);
        EXPECT_EQ(at(canvas, 0, 0), kRed);
        EXPECT_EQ(at(canvas, 80, 40), kRed);
    }
}

TEST(VariableLayers, DomainClipAndTheIntersectionMask) {
    const LocalRect rect{35, 70, 5, 35};
    {
        // A clipping domain frame alone: cleared outside its rectangle, no
        // outline; the footprint inside it is untouched.
        Regional r = regional(StaticPlotStyle::CleanAtlas);
        r.plan.inverse_grid.reset();
        r.plan.projected_extent = std::array<double, 4>{-5, 5, -3, 3};
        r.plan.domain_frame = request::DomainFrame{.inset_px = 5, .color = {}, .width = 1, .clip = true,
                                                   .colorbar_follows = false, .chrome_follows = false};
        // Without an inverse grid the field is drawn in grid space: full frame.
        RgbaImage canvas = base_canvas();
        const auto out = draw_layers(canvas, r, rect);
        EXPECT_EQ(out.data_frame, rect);
        EXPECT_FALSE(out.footprint_masked);
        EXPECT_EQ(at(canvas, 34, 20), kCleared);
        EXPECT_EQ(at(canvas, 35, 20), kRed);
        EXPECT_EQ(at(canvas, 70, 35), kRed);
        EXPECT_EQ(at(canvas, 71, 20), kCleared);
        EXPECT_EQ(at(canvas, 50, 4), kCleared);
    }
    {
        // Footprint and domain together: their intersection (columns 35..49,
        // rows 14..25) is kept and outlined.
        Regional r = regional(StaticPlotStyle::CleanAtlas);
        r.plan.domain_frame = request::DomainFrame{.inset_px = 5, .color = {}, .width = 1, .clip = true,
                                                   .colorbar_follows = false, .chrome_follows = false};
        RgbaImage canvas = base_canvas();
        const auto out = draw_layers(canvas, r, rect);
        EXPECT_TRUE(out.footprint_masked);
        EXPECT_EQ(out.data_frame, rect);
        const Rgba border = r.plan.presentation.frame_border_color;
        EXPECT_EQ(at(canvas, 33, 20), kCleared);  // in the footprint, outside the domain
        EXPECT_EQ(at(canvas, 35, 20), over(border, kRed));
        EXPECT_EQ(at(canvas, 40, 20), kRed);
        EXPECT_EQ(at(canvas, 49, 20), over(border, kRed));
        EXPECT_EQ(at(canvas, 50, 20), kCleared);  // in the domain, outside the footprint
    }
    {
        // A domain frame that does not clip: nothing is cleared, even around
        // the footprint.
        Regional r = regional(StaticPlotStyle::CleanAtlas);
        r.plan.domain_frame = request::DomainFrame{.inset_px = 5, .color = {}, .width = 1, .clip = false,
                                                   .colorbar_follows = false, .chrome_follows = false};
        RgbaImage canvas = base_canvas();
        const auto out = draw_layers(canvas, r, rect);
        EXPECT_FALSE(out.data_frame);
        EXPECT_TRUE(out.footprint_masked);
        EXPECT_EQ(at(canvas, 5, 5), kFrameArea);
    }
}

TEST(VariableLayers, LinesSplitAtTheMaskAndFarOutsideTheExtent) {
    const auto presentation =
        RenderPresentation::for_mode_with_style(ProductVisualMode::FilledMeteorology, StaticPlotStyle::Default);
    const MapFrame frame{0, 0, 81, 41};
    const std::uint32_t green = Rgba{0, 160, 0, 255}.to_u32();
    const auto line = [&](std::vector<overlay::Point> points) {
        return overlay::ProjectedPolyline{std::move(points), green, 1, 5};  // kind 5: drawn as given
    };
    const auto is_line = [](const RgbaImage& c, std::uint32_t x, std::uint32_t y) { return c.pixel(x, y).g > 100; };
    {
        // Along the centre of row 20 (y = −0.25): u = 0.1, 0.5, 1.2, 0.9. The
        // point at u = 1.2 ends the run; the last point alone draws nothing.
        RgbaImage canvas(81, 41, Rgba{0, 0, 0, 255});
        const overlay::ProjectedPolyline lines[] = {line({{-16, -0.25}, {0, -0.25}, {28, -0.25}, {16, -0.25}})};
        draw_projected_lines(canvas, frame, kExtent, lines, presentation, nullptr);
        EXPECT_TRUE(is_line(canvas, 20, 20));
        EXPECT_TRUE(is_line(canvas, 39, 20));
        EXPECT_FALSE(is_line(canvas, 50, 20));
        EXPECT_FALSE(is_line(canvas, 76, 20));
    }
    {
        // With a mask over columns 30..50: points every 2° from lon −15 to 15.
        // The point at −5 is reached from −7 through the mask and starts a run
        // (−7 itself did not join); 7 is reached from 5 and still joins.
        RgbaImage mask(81, 41);
        for (std::uint32_t y = 0; y < 41; ++y) {
            for (std::uint32_t x = 30; x <= 50; ++x) mask.set_pixel(x, y, Rgba{255, 255, 255, 255});
        }
        std::vector<overlay::Point> pts;
        for (int lon = -15; lon <= 15; lon += 2) pts.emplace_back(lon, -0.25);
        const overlay::ProjectedPolyline lines[] = {line(pts)};
        RgbaImage canvas(81, 41, Rgba{0, 0, 0, 255});
        draw_projected_lines(canvas, frame, kExtent, lines, presentation, &mask);
        EXPECT_FALSE(is_line(canvas, 20, 20));  // lon −10: outside
        EXPECT_FALSE(is_line(canvas, 28, 20));  // between −7 and −5
        EXPECT_TRUE(is_line(canvas, 31, 20));
        EXPECT_TRUE(is_line(canvas, 49, 20));
        EXPECT_TRUE(is_line(canvas, 52, 20));   // 5 → 7 starts in the mask
        EXPECT_FALSE(is_line(canvas, 56, 20));  // 7 → 9 does not touch it
    }
}

TEST(VariableLayers, LinesLeavingTheFrameStopAtItsEdge) {
    // A frame inset in its canvas; lines from the centre run on to points a
    // few hundredths beyond the extent (kept, so the line reaches the edge):
    // right, up, down-left and across the top-left corner, 3 pixels wide.
    const auto presentation =
        RenderPresentation::for_mode_with_style(ProductVisualMode::FilledMeteorology, StaticPlotStyle::Default);
    const MapFrame frame{10, 10, 81, 41};
    const Rgba background{0, 0, 0, 255};
    const std::uint32_t green = Rgba{0, 160, 0, 255}.to_u32();
    const auto line = [&](std::vector<overlay::Point> points) {
        return overlay::ProjectedPolyline{std::move(points), green, 3, 5};
    };
    const overlay::ProjectedPolyline lines[] = {line({{0, 0}, {21.6, 0}}), line({{0, 0}, {0, 10.8}}),
                                                line({{0, 0}, {-21.0, -10.9}}), line({{0, 0}, {-21.6, 10.8}})};
    RgbaImage canvas(101, 61, background);
    draw_projected_lines(canvas, frame, kExtent, lines, presentation, nullptr);
    for (std::uint32_t y = 0; y < canvas.height(); ++y) {
        for (std::uint32_t x = 0; x < canvas.width(); ++x) {
            const bool in_frame = x >= frame.x && x < frame.x + frame.w && y >= frame.y && y < frame.y + frame.h;
            if (!in_frame) {
                ASSERT_EQ(canvas.pixel(x, y), background) << x << ", " << y;
            }
        }
    }
    // The lines still reach the frame's last columns and rows.
    EXPECT_GT(canvas.pixel(90, 30).g, 100);  // right edge, centre row
    EXPECT_GT(canvas.pixel(50, 10).g, 100);  // top edge, centre column
    EXPECT_GT(canvas.pixel(10, 10).g, 100);  // top-left corner
}

// The strokes of a set of lines are kept and made again on the next map
// whose lines fall on the same pixels. Each drawing here is the one its
// segments give drawn one by one, whatever the canvas held and whatever was
// drawn before: the same lines on other canvases, lines moved by a quarter
// of a pixel, another frame, a mask that splits them.
TEST(VariableLayers, LinesDrawnAgainAreTheirSegments) {
    const auto presentation =
        RenderPresentation::for_mode_with_style(ProductVisualMode::FilledMeteorology, StaticPlotStyle::Default);
    // Half-transparent, so that each blend reads what is under it; crossing
    // and doubling back, so that pixels are blended more than once.
    const std::uint32_t green = Rgba{0, 160, 0, 150}.to_u32();
    const std::uint32_t violet = Rgba{140, 20, 200, 90}.to_u32();
    const auto lines_of = [&](double shift) {
        return std::vector<overlay::ProjectedPolyline>{
            {{{-18, -7 + shift}, {3.3, 4.1}, {19, -8.2}, {-2, 9}}, green, 1, 5},
            {{{-15, 8}, {12.7, -6.6 + shift}, {-6, -6}}, violet, 3, 5},
            {{{-21.5, 0}, {21.5, 0.3}}, green, 2, 5},  // runs on beyond the extent
        };
    };
    // What the segments give, drawn one by one with no mask.
    const auto segments = [&](RgbaImage& canvas, const MapFrame& frame,
                              const std::vector<overlay::ProjectedPolyline>& lines) {
        const auto [xmin, xmax, ymin, ymax] = kExtent;
        const auto pixel = [&](const overlay::Point& p) {
            const double u = (p.first - xmin) / (xmax - xmin), v = 1.0 - (p.second - ymin) / (ymax - ymin);
            return overlay::Point{u * double(frame.w - 1) + frame.x, v * double(frame.h - 1) + frame.y};
        };
        const draw::PixelBox inside{frame.x, frame.y, frame.x + frame.w, frame.y + frame.h};
        for (const auto& line : lines) {
            for (std::size_t i = 1; i < line.points.size(); ++i) {
                const auto a = pixel(line.points[i - 1]), b = pixel(line.points[i]);
                draw::draw_line_aa_width_in(canvas, inside, line.color, line.width, a.first, a.second, b.first,
                                            b.second);
            }
        }
    };
    const auto canvas_of = [](int seed) {
        RgbaImage c(101, 61);
        for (std::uint32_t y = 0; y < c.height(); ++y) {
            for (std::uint32_t x = 0; x < c.width(); ++x) {
                c.set_pixel(x, y, Rgba{std::uint8_t((x * 7 + seed * 31) % 256), std::uint8_t((y * 11 + seed) % 256),
                                       std::uint8_t((x * y + seed * 5) % 256), 255});
            }
        }
        return c;
    };
    struct Case {
        const char* what;
        MapFrame frame;
        double shift;
        int seed;
    };
    const Case cases[] = {
        {"first", kFrame, 0.0, 1},
        {"again on another canvas", kFrame, 0.0, 2},
        {"moved by a quarter of a pixel", kFrame, 0.125, 3},
        {"another frame", MapFrame{0, 5, 81, 41}, 0.0, 4},
        {"first again", kFrame, 0.0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto lines = lines_of(c.shift);
        RgbaImage drawn = canvas_of(c.seed);
        RgbaImage expected = canvas_of(c.seed);
        draw_projected_lines(drawn, c.frame, kExtent, lines, presentation, nullptr);
        segments(expected, c.frame, lines);
        ASSERT_NE(expected.bytes(), canvas_of(c.seed).bytes());
        for (std::uint32_t y = 0; y < drawn.height(); ++y) {
            for (std::uint32_t x = 0; x < drawn.width(); ++x) {
                ASSERT_EQ(drawn.pixel(x, y), expected.pixel(x, y)) << x << ", " << y;
            }
        }
    }
    // A mask over the left half ends the runs there: the strokes of the
    // lines drawn before are not the ones drawn now.
    RgbaImage mask(kFrame.w, kFrame.h);
    for (std::uint32_t y = 0; y < mask.height(); ++y) {
        for (std::uint32_t x = 0; x < 40; ++x) mask.set_pixel(x, y, Rgba{255, 255, 255, 255});
    }
    const auto lines = lines_of(0.0);
    RgbaImage masked = canvas_of(6), whole = canvas_of(6);
    draw_projected_lines(masked, kFrame, kExtent, lines, presentation, &mask);
    draw_projected_lines(whole, kFrame, kExtent, lines, presentation, nullptr);
    EXPECT_NE(masked.pixel(kFrame.x + 75, kFrame.y + 20), whole.pixel(kFrame.x + 75, kFrame.y + 20));
}

TEST(VariableLayers, PlaceLabelsShortenedClampedAndFaded) {
    const MapFrame frame{10, 10, 120, 60};
    const Rgba white{255, 255, 255, 255};
    const auto label = [](std::string text, double x, double y, std::uint8_t anchor, std::uint8_t emphasis) {
        overlay::ProjectedPlaceLabelOverlay l;
        l.text = std::move(text);
        l.x = x;
        l.y = y;
        l.text_color = Rgba{0, 0, 0, 255}.to_u32();
        l.text_size = 6;
        l.bold = true;
        l.anchor = anchor;
        l.emphasis = emphasis;
        return l;
    };
    const auto ink = [&](const RgbaImage& c) {
        std::array<std::int64_t, 4> box{1 << 20, -1, 1 << 20, -1};  // x0, x1, y0, y1
        std::uint8_t darkest = 255;
        for (std::uint32_t y = 0; y < c.height(); ++y) {
            for (std::uint32_t x = 0; x < c.width(); ++x) {
                const Rgba p = c.pixel(x, y);
                if (p == white) continue;
                box = {std::min<std::int64_t>(box[0], x), std::max<std::int64_t>(box[1], x),
                       std::min<std::int64_t>(box[2], y), std::max<std::int64_t>(box[3], y)};
                darkest = std::min(darkest, p.r);
            }
        }
        return std::pair{box, darkest};
    };
    const auto draw_one = [&](overlay::ProjectedPlaceLabelOverlay l) {
        RgbaImage canvas(160, 90, white);
        const overlay::ProjectedPlaceLabelOverlay labels[] = {std::move(l)};
        draw_place_labels(canvas, frame, kExtent, labels, nullptr, std::nullopt);
        return canvas;
    };
    {
        // Wider than the frame: shortened with "..." and kept inside it.
        const auto [box, darkest] = ink(draw_one(label(std::string(40, 'W'), 0, 0, 0, 0)));
        ASSERT_GE(box[1], 0);
        EXPECT_GE(box[0], 10);
        EXPECT_LE(box[1], 129);
        EXPECT_EQ(darkest, 0);
    }
    {
        // Anchored right of a point near the right edge: moved left so that
        // its whole box stays in the frame.
        const std::uint32_t w = text::measure_text("Omaha", 6, true, 1.0f);
        const auto [box, darkest] = ink(draw_one(label("Omaha", 19, 0, 2, 0)));
        ASSERT_GE(box[1], 0);
        EXPECT_LE(box[1], 129);
        EXPECT_GE(box[0], 129 - static_cast<std::int64_t>(w));
    }
    {
        // Emphasis 2: opacity 0.72 of alpha 255 is 184, so the darkest text
        // pixel on white is 255 − 184.
        const auto [box, darkest] = ink(draw_one(label("IIII", 0, 0, 0, 2)));
        ASSERT_GE(box[1], 0);
        EXPECT_EQ(darkest, 255 - 184);
    }
    {
        // No room even for "...": the label is "..." at the region's left.
        const MapFrame narrow{10, 10, 6, 60};
        RgbaImage canvas(160, 90, white);
        const overlay::ProjectedPlaceLabelOverlay labels[] = {label("Kansas City", 0, 0, 0, 0)};
        draw_place_labels(canvas, narrow, kExtent, labels, nullptr, std::nullopt);
        const auto [box, darkest] = ink(canvas);
        ASSERT_GE(box[1], 0);
        EXPECT_GE(box[0], 10);
        EXPECT_LE(box[1] - box[0] + 1, static_cast<std::int64_t>(text::measure_text("...", 6, true, 1.0f)));
    }
}

TEST(VariableLayers, MaskHelpers) {
    RgbaImage mask(5, 4);
    for (std::uint32_t y = 1; y < 3; ++y) {
        for (std::uint32_t x = 1; x < 4; ++x) mask.set_pixel(x, y, Rgba{255, 255, 255, 255});
    }
    mask.set_pixel(2, 2, Rgba{255, 255, 255, 1});  // any alpha is inside
    RgbaImage canvas(8, 6, kBlue);
    clear_map_outside_local_mask(canvas, MapFrame{2, 1, 5, 4}, mask, kCleared);
    EXPECT_EQ(canvas.pixel(2, 1), kCleared);  // mask (0, 0)
    EXPECT_EQ(canvas.pixel(3, 2), kBlue);     // mask (1, 1)
    EXPECT_EQ(canvas.pixel(1, 2), kBlue);     // outside the frame
    // Every inside pixel of this 3 × 2 block touches its outside.
    RgbaImage outline(8, 6, kBlue);
    draw_local_mask_outline(outline, 2, 1, mask, Rgba{0, 0, 0, 128});
    EXPECT_EQ(outline.pixel(3, 2), over(Rgba{0, 0, 0, 128}, kBlue));
    EXPECT_EQ(outline.pixel(2, 1), kBlue);
    draw_local_mask_outline(outline, 2, 1, mask, Rgba{9, 9, 9, 0});  // transparent: nothing
    EXPECT_EQ(outline.pixel(3, 2), over(Rgba{0, 0, 0, 128}, kBlue));
    draw_local_mask_outline(outline, 5, 4, mask, Rgba{1, 2, 3, 255});  // clipped at the canvas edge
    EXPECT_EQ(outline.pixel(7, 5), (Rgba{1, 2, 3, 255}));
}
