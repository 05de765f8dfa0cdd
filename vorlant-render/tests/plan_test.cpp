#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <span>
#include <string>

#include "vorlant_base/testing/replaced_allocation.hpp"
#include "vorlant_render/pipeline.hpp"

using namespace vorlant_render;
using namespace vorlant_render::request;
using presentation::StaticPlotStyle;
using Mode = ProductVisualMode;

// Counts the calling thread's allocations of at least `gLargeBytes` while
// counting is on: grid-sized buffers, not the small bookkeeping of lists.
namespace {
thread_local bool gCounting = false;
thread_local std::size_t gLargeAllocations = 0;
std::size_t gLargeBytes = 0;
}  // namespace

void vorlant_base::testing::observe_allocation(std::size_t n) noexcept {
    if (gCounting && n >= gLargeBytes) ++gLargeAllocations;
}

namespace {

LatLonGrid grid(std::size_t nx, std::size_t ny) {
    std::vector<float> lat(nx * ny), lon(nx * ny);
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            lat[j * nx + i] = 25.0f + 0.1f * static_cast<float>(j);
            lon[j * nx + i] = -110.0f + 0.1f * static_cast<float>(i);
        }
    }
    return LatLonGrid::make(nx, ny, std::move(lat), std::move(lon)).value();
}

Field2D field(const LatLonGrid& g, float value) {
    return Field2D::make("cape", "J/kg", g, std::vector<float>(g.nx * g.ny, value)).value();
}

// A request that fills every pooled buffer kind.
MapRenderRequest full_request(const LatLonGrid& g) {
    auto r = MapRenderRequest::for_weather_product(field(g, 1200.0f), WeatherProduct::Mlcape);
    const std::size_t n = g.nx * g.ny;
    r.projected_domain = ProjectedDomain{std::vector<double>(n, 1.0), std::vector<double>(n, 2.0), {0, 1, 0, 1}};
    r.inverse_raster = InverseRasterProjection{std::nullopt, std::nullopt, GeographicClipBounds{-120, -60, 20, 55},
                                               projection::ProjectionSpec::LambertConformal{33, 45, -97}};
    r.projected_lines.push_back({std::vector<Point>(20000, {1, 2}), {10, 20, 30, 255}, 2, 0});
    r.projected_polygons.push_back({{std::vector<Point>(10000), std::vector<Point>(8000)}, {1, 1, 1, 255}, 1});
    r.underlay_polygons.push_back({{std::vector<Point>(7000)}, {2, 2, 2, 255}, 3});
    (void)r.add_contour_field(field(g, 5.0f), {1, 2, 3}, ContourStyle{.color = {255, 0, 0, 255}, .labels = true, .major_every = {}, .major_width = {}});
    (void)r.add_wind_barbs(field(g, 1.0f), field(g, 2.0f), WindBarbStyle{4, 4, 20, {0, 0, 0, 255}, 1});
    r.wind_streamlines.push_back({std::vector<float>(n, 1.0f), std::vector<float>(n, 1.0f), 8, 8, 14, 0.8, 2.5,
                                  {18, 24, 32, 72}, 1});
    ProjectedPlaceLabel label;
    label.text = "Denver";
    r.place_labels.push_back(label);
    r.point_markers.push_back({1, 2, 0xff0000ffu, 5, 1, 1});
    return r;
}

}  // namespace

TEST(RenderScratch, FillsTakeTheLastReturnedBuffer) {
    RenderScratch s;
    EXPECT_TRUE(s.fill_f64_constant(0, 1.0).empty());
    EXPECT_TRUE(s.fill_f64_from_f32({}).empty());

    std::vector<double> a = s.fill_f64_constant(100, 0.5);
    std::vector<double> b = s.fill_f64_from_f64(std::vector<double>{1, 2, 3});
    const double* pa = a.data();
    const double* pb = b.data();
    s.f64_buffers.push_back(std::move(a));
    s.f64_buffers.push_back(std::move(b));
    // An empty fill still consumes the top buffer.
    const std::vector<double> empty = s.fill_f64_from_f32({});
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.data(), pb);
    const float widened[] = {0.1f, -2.5f};
    const std::vector<double> c = s.fill_f64_from_f32(widened);
    EXPECT_EQ(c.data(), pa);
    EXPECT_EQ(c, (std::vector<double>{static_cast<double>(0.1f), -2.5}));
    EXPECT_TRUE(s.f64_buffers.empty());

    const Point pts[] = {{1, 2}, {3, 4}};
    EXPECT_EQ(s.fill_point_buffer(pts), (overlay::PointBuffer{{1, 2}, {3, 4}}));
}

TEST(RenderScratch, EachTakeGetsTheSmallestPooledBufferThatHoldsIt) {
    RenderScratch s;
    std::vector<double> grid(1000, 1.0), half(500, 1.0), levels{1, 2, 3};
    const double* pg = grid.data();
    const double* pl = levels.data();
    // A plan returns its grid buffers first and a short level list last.
    s.f64_buffers.push_back(std::move(grid));
    s.f64_buffers.push_back(std::move(half));
    s.f64_buffers.push_back(std::move(levels));
    const std::vector<float> wide(800, 2.0f);
    const std::vector<double> a = s.fill_f64_from_f32(wide);
    EXPECT_EQ(a.data(), pg);
    EXPECT_EQ(a, std::vector<double>(800, 2.0));
    const std::vector<double> b = s.fill_f64_from_f64(std::vector<double>{4, 5});
    EXPECT_EQ(b.data(), pl);
    // Nothing holds 600 any more: the largest left grows least.
    const std::vector<double> c = s.fill_f64_constant(600, 0.5);
    EXPECT_EQ(c, std::vector<double>(600, 0.5));
    EXPECT_TRUE(s.f64_buffers.empty());
}

TEST(RenderScratch, ReclaimOrderAndSecondRenderTakesBuffersBackInReverse) {
    const LatLonGrid g = grid(6, 5);
    const auto request = full_request(g);
    RenderScratch s;
    auto prepared = prepare_render(request, StaticPlotStyle::Default, s);
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(prepared->plan.inverse_grid);
    const auto& plan = prepared->plan;
    // The projected coordinates are read where the request holds them: they
    // are no scratch buffers.
    EXPECT_EQ(plan.projected_grid->x.data(), request.projected_domain->x.data());
    EXPECT_EQ(plan.projected_grid->y.data(), request.projected_domain->y.data());
    // So are the wind components, in 32-bit floats.
    EXPECT_EQ(plan.barbs[0].u.data(), request.wind_barbs[0].u.data());
    EXPECT_EQ(plan.barbs[0].v.data(), request.wind_barbs[0].v.data());
    EXPECT_EQ(plan.streamlines[0].u.data(), request.wind_streamlines[0].u.data());
    EXPECT_EQ(plan.streamlines[0].v.data(), request.wind_streamlines[0].v.data());
    EXPECT_EQ(plan.barbs[0].u.size(), g.nx * g.ny);
    // f64 buffers in reclaim order: values, lat, lon, contour values and
    // levels.
    const std::vector<const double*> f64_order = {
        prepared->values.data(),        plan.inverse_grid->lat.data(), plan.inverse_grid->lon.data(),
        plan.contours[0].values.data(), plan.contours[0].levels.data()};
    // Point buffers last first, so that the next plan, taking from the back,
    // meets each ring's own buffer first.
    const std::vector<const overlay::Point*> point_order = {
        plan.underlay_polygons[0].rings[0].data(), plan.base_polygons[0].rings[1].data(),
        plan.base_polygons[0].rings[0].data(), plan.lines[0].points.data()};
    s.reclaim_render_opts(std::move(prepared->plan), std::move(prepared->values));
    ASSERT_EQ(s.f64_buffers.size(), f64_order.size());
    ASSERT_EQ(s.point_buffers.size(), point_order.size());
    for (std::size_t i = 0; i < f64_order.size(); ++i) EXPECT_EQ(s.f64_buffers[i].data(), f64_order[i]) << i;
    for (std::size_t i = 0; i < point_order.size(); ++i) EXPECT_EQ(s.point_buffers[i].data(), point_order[i]) << i;

    // The next plan takes them back by best fit: its value buffer is the
    // grid-sized buffer returned last (the contour values; the levels are too
    // short).
    auto again = prepare_render(request, StaticPlotStyle::Default, s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->values.data(), f64_order[3]);
    EXPECT_EQ(again->plan.point_markers, request.point_markers);
    s.reclaim_render_opts(std::move(again->plan), std::move(again->values));

    // A plan without projected or inverse grid returns only the value buffer
    // and the overlay buffers.
    RenderScratch bare;
    auto plain = MapRenderRequest::contour_only(field(g, 0));
    (void)plain.add_contour_field(field(g, 1), {0.5}, {});
    auto p = prepare_render(plain, StaticPlotStyle::Default, bare);
    ASSERT_TRUE(p);
    bare.reclaim_render_opts(std::move(p->plan), std::move(p->values));
    EXPECT_EQ(bare.f64_buffers.size(), 3u);
    EXPECT_TRUE(bare.point_buffers.empty());
}

TEST(RenderScratch, RepeatedPlansAllocateNoGridBuffersAfterWarmUp) {
    const LatLonGrid g = grid(300, 200);  // 60 000 points: 480 kB per f64 buffer
    const auto request = full_request(g);
    // Grid buffers hold 480 kB and the smallest ring 112 kB; colour maps and
    // lists are far below this.
    gLargeBytes = 100 * 1024;
    auto render_once = [&] {
        auto out = with_render_state_profile_with_style(
            request, StaticPlotStyle::Default,
            [](std::span<const double> values, std::size_t ny, std::size_t nx, const render::RenderOpts& plan) {
                EXPECT_EQ(values.size(), ny * nx);
                return plan.contours.size();
            });
        ASSERT_TRUE(out);
        EXPECT_EQ(out->first, 1u);
    };
    gCounting = true;
    gLargeAllocations = 0;
    render_once();
    const std::size_t warm_up = gLargeAllocations;
    // The pools are stacks, so the second map takes the first map's buffers
    // in reverse order: a small buffer (contour levels, the shortest ring)
    // lands where a large one is needed and grows once. From the third map on
    // every take fits.
    render_once();
    gLargeAllocations = 0;
    for (int i = 0; i < 5; ++i) render_once();
    const std::size_t steady = gLargeAllocations;
    gCounting = false;
    // Four grid-sized f64 buffers (the contour levels are tiny; the projected
    // coordinates and the wind components are read from the request) and
    // four point buffers on the first render, none after.
    EXPECT_EQ(warm_up, 8u);
    EXPECT_EQ(steady, 0u);
    EXPECT_EQ(RENDER_SCRATCH().f64_buffers.size(), 5u);
    // Without the times, the drawing step's result comes back as it is.
    const auto plain = with_render_state_with_style(
        request, StaticPlotStyle::Default,
        [](std::span<const double>, std::size_t ny, std::size_t nx, const render::RenderOpts&) { return ny * nx; });
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, 60000u);
    EXPECT_EQ(RENDER_SCRATCH().point_buffers.size(), 4u);
}

namespace {

// A map of grid `g` whose base polygon has rings of the given lengths and
// whose one line has `line` points, with a contour field and the inverse
// raster: every pooled buffer kind, shaped by the domain.
MapRenderRequest domain_request(const LatLonGrid& g, const std::vector<std::size_t>& rings, std::size_t line) {
    auto r = MapRenderRequest::for_weather_product(field(g, 1200.0f), WeatherProduct::Mlcape);
    r.inverse_raster = InverseRasterProjection{std::nullopt, std::nullopt, GeographicClipBounds{-120, -60, 20, 55},
                                               projection::ProjectionSpec::LambertConformal{33, 45, -97}};
    ProjectedPolygonFill polygon{{}, {1, 1, 1, 255}, 1};
    for (const std::size_t n : rings) polygon.rings.push_back(std::vector<Point>(n, {1, 2}));
    r.projected_polygons.push_back(std::move(polygon));
    r.projected_lines.push_back({std::vector<Point>(line, {1, 2}), {10, 20, 30, 255}, 2, 0});
    (void)r.add_contour_field(field(g, 5.0f), {1, 2, 3}, ContourStyle{.color = {255, 0, 0, 255}, .labels = false, .major_every = {}, .major_width = {}});
    return r;
}

// The bytes a plan's pooled buffers hold in use (their sizes, not capacities).
std::size_t plan_bytes(std::span<const double> values, const render::RenderOpts& plan) {
    std::size_t bytes = values.size() * sizeof(double);
    if (plan.inverse_grid) bytes += (plan.inverse_grid->lat.size() + plan.inverse_grid->lon.size()) * sizeof(double);
    for (const auto& c : plan.contours) bytes += (c.values.size() + c.levels.size()) * sizeof(double);
    for (const auto& l : plan.lines) bytes += l.points.size() * sizeof(Point);
    for (const auto* polygons : {&plan.base_polygons, &plan.underlay_polygons}) {
        for (const auto& p : *polygons) {
            for (const auto& ring : p.rings) bytes += ring.size() * sizeof(Point);
        }
    }
    return bytes;
}

}  // namespace

TEST(RenderScratch, PoolsHoldWhatTheCurrentMapNeeds) {
    // Two domains drawn in turn with a different free box after each: before,
    // the point pool handed out whichever buffer came back last and each grew
    // to the largest ring ever drawn, and the f64 pool kept the larger
    // domain's grids through every smaller map (a process drawing two
    // domains in turn grew from 72 to 580 MiB).
    const LatLonGrid wide = grid(160, 90), tall = grid(70, 150);
    const auto first = domain_request(wide, {6000, 300, 40, 40, 12}, 2500);
    std::vector<std::size_t> many(80);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = 50 + (i * 37) % 400;
    const auto second = domain_request(tall, many, 700);
    std::vector<LatLonGrid> box_grids;
    std::vector<std::vector<std::size_t>> box_rings;
    for (std::size_t i = 0; i < 24; ++i) {
        box_grids.push_back(grid(20 + 5 * i, 15 + 3 * ((i * 7) % 11)));
        box_rings.push_back({});
        for (std::size_t k = 0; k < 1 + i % 9; ++k) box_rings.back().push_back(10 + (i * 131 + k * 53) % 700);
    }
    // The thread's scratch as a fresh thread has it.
    RENDER_SCRATCH().f64_buffers.clear();
    RENDER_SCRATCH().point_buffers.clear();
    std::size_t largest_need = 0, largest_pool = 0, calls = 0, over = 0;
    std::string first_over;
    const auto draw = [&](const MapRenderRequest& request) {
        const auto done = with_render_state_with_style(
            request, StaticPlotStyle::Default,
            [](std::span<const double> values, std::size_t, std::size_t, const render::RenderOpts& plan) {
                return plan_bytes(values, plan);
            });
        ASSERT_TRUE(done);
        const std::size_t need = *done;
        ++calls;
        largest_need = std::max(largest_need, need);
        const RenderScratch& s = RENDER_SCRATCH();
        const std::size_t pool = s.f64_pool_bytes() + s.point_pool_bytes();
        largest_pool = std::max(largest_pool, pool);
        // What this map's buffers hold, twice over, and a little for each
        // buffer: nothing of the larger maps before it.
        const std::size_t buffers = s.f64_buffers.size() + s.point_buffers.size();
        if (pool > 2 * need + 1024 * buffers && over++ == 0) {
            first_over = "call " + std::to_string(calls) + ": pool " + std::to_string(pool) + " bytes for a map of " +
                         std::to_string(need);
        }
    };
    for (int round = 0; round < 12; ++round) {
        for (std::size_t i = 0; i < box_grids.size(); ++i) {
            draw(i % 2 == 0 ? first : second);
            draw(domain_request(box_grids[i], box_rings[i], 20 + 30 * i));
        }
    }
    const RenderScratch& s = RENDER_SCRATCH();
    std::printf("after %zu maps: f64 pool %zu bytes, point pool %zu bytes; largest pool %zu bytes, largest map %zu "
                "bytes\n",
                calls, s.f64_pool_bytes(), s.point_pool_bytes(), largest_pool, largest_need);
    EXPECT_EQ(over, 0u) << "first: " << first_over;
    EXPECT_LE(largest_pool, 2 * largest_need + 1024 * 200);
}

TEST(RenderPlan, BlankRequestsAndOverlayColoursFollowTheEffectiveMode) {
    const LatLonGrid g = grid(3, 2);
    const Color red{200, 0, 0, 255};
    const Color black{0, 0, 0, 255};
    auto base = MapRenderRequest::contour_only(field(g, 7.0f));
    (void)base.add_contour_field(field(g, 1), {0.5}, ContourStyle{.color = red, .major_every = {}, .major_width = {}});
    (void)base.add_contour_field(field(g, 1), {0.5}, ContourStyle{.color = black, .pattern = ContourPattern::Dashed, .major_every = {}, .major_width = {}});
    (void)base.add_wind_barbs(field(g, 1), field(g, 1), WindBarbStyle{1, 1, 10, red, 1});
    base.wind_streamlines.push_back({std::vector<float>(6), std::vector<float>(6), 1, 1, 3, 0.8, 2.5, red, 1});

    struct Case {
        std::string_view what;
        std::function<void(MapRenderRequest&)> change;
        Mode mode;
        bool blank;
        Color contour0, contour1, wind;
    };
    const Color overlay_contour{30, 36, 44, 255}, overlay_wind{28, 34, 42, 255};
    const Case cases[] = {
        {"blank stays overlay whatever its mode", [](MapRenderRequest& r) { r.visual_mode = Mode::FilledMeteorology; },
         Mode::OverlayAnalysis, true, overlay_contour, overlay_contour, overlay_wind},
        {"a mask makes the scale ordinary",
         [](MapRenderRequest& r) {
             r.visual_mode = Mode::FilledMeteorology;
             std::get<DiscreteColorScale>(r.scale.value).mask_below = 0.0;
         },
         Mode::FilledMeteorology, false, red, black, red},
        {"so does a colour bar",
         [](MapRenderRequest& r) {
             r.visual_mode = Mode::SevereDiagnostic;
             r.colorbar = true;
         },
         Mode::SevereDiagnostic, false, {36, 38, 40, 255}, {36, 38, 40, 255}, {34, 38, 42, 255}},
        {"and an RGBA grid",
         [&](MapRenderRequest& r) {
             r.visual_mode = Mode::PanelMember;
             r.set_rgba_grid(RgbaGridField::make(g, std::vector<Color>(6, red)).value());
         },
         Mode::PanelMember, false, red, {42, 48, 56, 255}, {44, 50, 58, 255}},
        {"upper air", [](MapRenderRequest& r) { r.colorbar = true; r.visual_mode = Mode::UpperAirAnalysis; },
         Mode::UpperAirAnalysis, false, overlay_contour, overlay_contour, overlay_wind},
    };
    for (const Case& c : cases) {
        auto r = base;
        c.change(r);
        RenderScratch s;
        const auto p = prepare_render(r, StaticPlotStyle::Default, s);
        ASSERT_TRUE(p) << c.what;
        EXPECT_EQ(p->plan.presentation.mode, c.mode) << c.what;
        EXPECT_EQ(p->values, std::vector<double>(6, c.blank ? 0.5 : 7.0)) << c.what;
        EXPECT_EQ(p->plan.contours[0].color, c.contour0.to_u32()) << c.what;
        EXPECT_EQ(p->plan.contours[1].color, c.contour1.to_u32()) << c.what;
        EXPECT_TRUE(p->plan.contours[1].dashed);
        EXPECT_EQ(p->plan.barbs[0].color, c.wind.to_u32()) << c.what;
        EXPECT_EQ(p->plan.streamlines[0].color, c.wind.to_u32()) << c.what;
        EXPECT_EQ(p->plan.rgba_colors.has_value(), r.rgba_grid.has_value());
        if (r.rgba_grid) {
            EXPECT_EQ((*p->plan.rgba_colors)[0], red.to_u32());
        }
    }
}

TEST(RenderPlan, StyleSettingsAndTexts) {
    const LatLonGrid g = grid(4, 4);
    auto r = MapRenderRequest::for_palette_fill(field(g, 3.0f), vorlant_render::weather::WeatherPalette::Cape,
                                                {0, 1, 2, 3, 4, 5}, ExtendMode::Both);
    r.subtitle_right = "F012";
    struct Case {
        StaticPlotStyle::Value style;
        std::uint32_t supersample;
        bool sharpen;
        std::uint32_t factor;
        bool factor_sharpen;
        std::size_t fill_density, min_levels, palette_density;
    };
    const std::size_t never = MapRenderRequest::kNoLevelLimit;
    const Case cases[] = {
        {StaticPlotStyle::Default, 0, true, 1, true, 1, never, 1},
        {StaticPlotStyle::OperationalFast, 1, false, 1, false, 16, 5, 16},
        {StaticPlotStyle::CleanAtlasQuality, 1, true, 2, false, 16, 5, 16},
        {StaticPlotStyle::CleanAtlasCombined, 3, false, 3, true, 16, 5, 16},
        {StaticPlotStyle::OperationalQuality, 3, true, 3, false, 16, 5, 16},
        {StaticPlotStyle::Operational, 2, true, 2, true, 1, never, 1},
    };
    for (const Case& c : cases) {
        r.supersample = c.supersample;
        r.supersample_sharpen = c.sharpen;
        RenderScratch s;
        const auto p = prepare_render(r, c.style, s);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->plan.supersample, c.factor) << int(c.style);
        EXPECT_EQ(p->plan.supersample_sharpen, c.factor_sharpen) << int(c.style);
        colormap::LeveledColormapOptions o{c.fill_density, c.min_levels, c.palette_density, 1, never};
        EXPECT_EQ(p->plan.colormap, build_colormap(r.scale, o)) << int(c.style);
        EXPECT_EQ(p->plan.title, "cape");  // the field's name when the request has no title
        EXPECT_EQ(p->plan.subtitle_right, "F012");
        EXPECT_FALSE(p->plan.projected_grid);
        EXPECT_FALSE(p->plan.inverse_grid);
    }

    // A projection that cannot be built drops only the inverse raster.
    r.inverse_raster = InverseRasterProjection{std::nullopt, std::nullopt, std::nullopt,
                                               projection::ProjectionSpec::UnsupportedTemplate{32769}};
    RenderScratch s;
    const auto p = prepare_render(r, StaticPlotStyle::Default, s);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->plan.inverse_grid);
}
