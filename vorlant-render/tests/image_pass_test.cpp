#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <latch>
#include <limits>
#include <memory>
#include <thread>

#include "../src/spare_images.hpp"
#include "render_test_support.hpp"
#include "vorlant_render/image_pass.hpp"
#include "vorlant_render/pipeline.hpp"
#include "vorlant_render/resample.hpp"

using namespace vorlant_render;
using namespace vorlant_render::render;
using color::Rgba;
using presentation::StaticPlotStyle;
using test_support::projected_request;

namespace {

// Runs `body` on a thread of its own, so that it starts with empty caches.
template <class F>
void on_fresh_thread(F body) {
    std::thread t(body);
    t.join();
}

struct Drawn {
    RgbaImage canvas;
    RenderImageTiming timing;
};

Drawn draw(const request::MapRenderRequest& r, StaticPlotStyle style = StaticPlotStyle::Default) {
    auto result = with_render_state_with_style(
        r, style, [](std::span<const double> values, std::size_t ny, std::size_t nx, const RenderOpts& plan) {
            auto [canvas, timing] = render_to_image_profile(values, ny, nx, plan);
            return Drawn{std::move(canvas), timing};
        });
    return std::move(result).value();
}

// A canvas width no earlier draw of this process used: the frame is then
// in none of the process-wide caches, whatever ran before (and on repeats).
std::uint32_t unused_canvas_width() {
    static std::atomic<std::uint32_t> next{400};
    return next.fetch_add(1);
}

}  // namespace

TEST(ImagePass, FactorOneIsTheSinglePass) {
    const auto r = projected_request(40, 30);
    RenderScratch scratch;
    auto prepared = prepare_render(r, StaticPlotStyle::Default, scratch).value();
    ASSERT_EQ(prepared.plan.supersample, 1u);
    const auto [outer, outer_timing] = render_to_image_profile(prepared.values, 30, 40, prepared.plan);
    const auto [inner, inner_timing] = render_to_image_profile_inner(prepared.values, 30, 40, prepared.plan);
    EXPECT_EQ(outer, inner);
    EXPECT_EQ(outer_timing.downsample_ms, 0u);
    EXPECT_EQ(outer_timing.postprocess_ms, 0u);
    EXPECT_EQ(outer.width(), 300u);
    EXPECT_EQ(outer_timing.map_w, inner_timing.map_w);
    EXPECT_TRUE(outer_timing.has_projected_grid);
    EXPECT_FALSE(outer_timing.has_inverse_raster);
}

TEST(ImagePass, SupersampledPlanAndTimings) {
    // The request default (Auto 1200 × 900, 1.0 to 3.0) resolves to 1.0 on
    // 1100 × 850; at factor 2 the large pass draws Fixed 2.0 on 2200 × 1700.
    RenderOpts plan;
    plan.width = 1100;
    plan.height = 850;
    plan.domain_frame = request::DomainFrame{.inset_px = 7, .color = {}, .width = 0, .clip = true,
                                             .colorbar_follows = false, .chrome_follows = false};
    plan.lines.push_back({{}, 0, 0, 5});
    plan.point_markers.push_back({0, 0, 0, 3, 0, 1});
    overlay::ProjectedPlaceLabelOverlay label;
    label.dot_radius = 3;
    label.text_size = 0;
    label.offset_x = -4;
    label.halo_width = 1;
    plan.place_labels.push_back(label);
    overlay::ContourOverlay contour;
    contour.width = 2;
    contour.major_width = 0;
    plan.contours.push_back(contour);
    overlay::BarbOverlay barb;
    barb.length_px = 22;
    plan.barbs.push_back(barb);
    plan.streamlines.push_back({});
    plan.supersample = 2;
    const RenderOpts big = scale_plan_for_supersample(plan, 2);
    EXPECT_EQ(big.width, 2200u);
    EXPECT_EQ(big.height, 1700u);
    const auto* fixed = std::get_if<ChromeScale::Fixed>(&big.chrome_scale.value);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->scale, 2.0f);
    EXPECT_EQ(big.supersample, 1u);
    EXPECT_EQ(big.domain_frame->inset_px, 14);
    EXPECT_EQ(big.domain_frame->width, 2u);  // at least 1, times 2
    EXPECT_EQ(big.lines[0].width, 2u);
    EXPECT_EQ(big.point_markers[0].size, 6u);
    EXPECT_EQ(big.point_markers[0].width, 2u);
    EXPECT_EQ(big.place_labels[0].dot_radius, 6u);
    EXPECT_EQ(big.place_labels[0].text_size, 2u);
    EXPECT_EQ(big.place_labels[0].offset_x, -8);
    EXPECT_EQ(big.place_labels[0].halo_width, 2u);
    EXPECT_EQ(big.contours[0].width, 4u);
    EXPECT_EQ(big.contours[0].major_width, 2u);
    EXPECT_EQ(big.barbs[0].width, 2u);
    EXPECT_EQ(big.barbs[0].length_px, 44.0);
    EXPECT_EQ(big.streamlines[0].width, 2u);
    // A large fixed scale is resolved first: 9 → 4 → 8 (the pass clamps it
    // to 4 again).
    plan.chrome_scale = ChromeScale::Fixed{9.0f};
    EXPECT_EQ(std::get<ChromeScale::Fixed>(scale_plan_for_supersample(plan, 2).chrome_scale.value).scale, 8.0f);
}

TEST(ImagePass, SupersamplingScalesTheCanvasAndItsFrameRectangle) {
    auto r = projected_request(40, 30);
    r.domain_frame = request::DomainFrame{.inset_px = 4, .color = {10, 10, 10, 255}, .width = 1, .clip = true,
                                          .colorbar_follows = true, .chrome_follows = true};
    r.supersample = 3;
    r.supersample_sharpen = false;
    RenderScratch scratch;
    auto prepared = prepare_render(r, StaticPlotStyle::Default, scratch).value();
    const auto [out, timing] = render_to_image_profile(prepared.values, 30, 40, prepared.plan);
    // The large pass on its own, with the same plan scaled by 3.
    const RenderOpts big = scale_plan_for_supersample(prepared.plan, 3);
    const auto [large, large_timing] = render_to_image_profile_inner(prepared.values, 30, 40, big);
    ASSERT_TRUE(large_timing.domain_clip_rect);
    ASSERT_TRUE(timing.domain_clip_rect);
    const LocalRect l = *large_timing.domain_clip_rect;
    EXPECT_EQ(l.x0, 12u);  // the inset, 4 · 3
    // Each number divided by 3, truncating: e.g. (10, 300, 12, 200) gives
    // (3, 100, 4, 66).
    EXPECT_EQ(*timing.domain_clip_rect, (LocalRect{l.x0 / 3, l.x1 / 3, l.y0 / 3, l.y1 / 3}));
    EXPECT_EQ(timing.map_w, large_timing.map_w / 3);
    EXPECT_EQ(timing.map_h, large_timing.map_h / 3);
    EXPECT_EQ(out.width(), 300u);
    EXPECT_EQ(out.height(), 220u);
    // Without sharpening the output is the resampled large canvas.
    EXPECT_EQ(out, resize_lanczos3(large, 300, 220));
    EXPECT_GE(timing.total_ms, timing.downsample_ms);
    EXPECT_EQ(timing.postprocess_ms, timing.downsample_ms);

    // With sharpening the border keeps the resampled pixels, not a
    // transparent frame.
    prepared.plan.supersample_sharpen = true;
    const auto [sharp, sharp_timing] = render_to_image_profile(prepared.values, 30, 40, prepared.plan);
    const RgbaImage resampled = resize_lanczos3(large, 300, 220);
    for (std::uint32_t x = 0; x < 300; x += 37) EXPECT_EQ(sharp.pixel(x, 0), resampled.pixel(x, 0));
    for (std::uint32_t y = 0; y < 220; y += 23) EXPECT_EQ(sharp.pixel(299, y), resampled.pixel(299, y));
    EXPECT_EQ(sharp, sharpen_supersampled(resampled));
    scratch.reclaim_render_opts(std::move(prepared.plan), std::move(prepared.values));
}

TEST(ImagePass, ASecondMapOfOneDomainReusesTheCachedLayers) {
    on_fresh_thread([] {
        const ImagePassCacheCounters before = image_pass_cache_counters();
        EXPECT_EQ(before, ImagePassCacheCounters{});
        const auto first = draw(projected_request(40, 30, 3000.0f));
        const auto second = draw(projected_request(40, 30, 1500.0f));  // other values, same domain
        const ImagePassCacheCounters after = image_pass_cache_counters();
        EXPECT_EQ(after.position_misses, 1u);
        EXPECT_EQ(after.position_hits, 1u);
        EXPECT_EQ(after.base_layer_misses, 1u);
        EXPECT_EQ(after.base_layer_hits, 1u);
        EXPECT_EQ(second.timing.background_ms, 0u);
        EXPECT_EQ(second.timing.polygon_fill_ms, 0u);
        EXPECT_NE(first.canvas, second.canvas);
        // Same base layer: the canvas corner (outside the frame) is the same.
        EXPECT_EQ(first.canvas.pixel(0, 0), second.canvas.pixel(0, 0));

        // A cached render equals one drawn from scratch on another thread.
        RgbaImage fresh;
        on_fresh_thread([&] { fresh = draw(projected_request(40, 30, 1500.0f)).canvas; });
        EXPECT_EQ(second.canvas, fresh);
    });
}

// A thread's first map takes canvas and field raster memory that threads
// which ended left (another map's bytes, not cleared): before, every
// domain's threads cleared fresh pages for both. It draws what it draws on
// fresh memory.
TEST(ImagePass, MemoryLeftByEndedThreadsDrawsWhatFreshMemoryDraws) {
    const auto drain = [] {
        std::vector<RgbaImage> out;
        for (RgbaImage i = detail::take_spare_image(0); i.bytes().capacity() != 0; i = detail::take_spare_image(0)) {
            out.push_back(std::move(i));
        }
        return out;
    };
    auto r = projected_request(44, 32);
    r.width = unused_canvas_width();
    r.height = 241;
    (void)drain();
    Drawn fresh;
    on_fresh_thread([&] { fresh = draw(r); });
    (void)drain();
    // Junk as large as the canvas (the field raster is smaller).
    const std::size_t bytes = fresh.canvas.bytes().size();
    for (int k = 0; k < 6; ++k) {
        RgbaImage junk(r.width, r.height, Rgba{0xA5, 0x5A, std::uint8_t(k), 0x7F});
        detail::give_spare_image(std::move(junk));
    }
    Drawn reused;
    on_fresh_thread([&] { reused = draw(r); });
    EXPECT_EQ(reused.canvas, fresh.canvas);
    // The canvas and the raster were taken from the junk: five junk images
    // are left (the raster's came back when its thread ended), and no
    // raster of fresh memory.
    const auto left = drain();
    EXPECT_EQ(left.size(), 5u);
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [&](const RgbaImage& i) { return i.bytes().capacity() == bytes; }));

    // Kept: the smallest image that holds what is asked for; none too small
    // or too large (over 64 MB).
    for (const std::uint32_t side : {9u, 5u, 7u}) detail::give_spare_image(RgbaImage(side, side));
    detail::give_spare_image(RgbaImage(4200, 4200));  // 70.6 MB
    EXPECT_EQ(detail::take_spare_image(120).bytes().capacity(), 7u * 7u * 4u);
    EXPECT_EQ(detail::take_spare_image(330).bytes().capacity(), 0u);
    EXPECT_EQ(detail::take_spare_image(90).bytes().capacity(), 5u * 5u * 4u);
    EXPECT_EQ(detail::take_spare_image(1).bytes().capacity(), 9u * 9u * 4u);
    EXPECT_TRUE(drain().empty());
}

TEST(ImagePass, ThreadsDrawingOneFrameShareOneBaseLayerAndOneSetOfPositions) {
    auto r = projected_request(43, 31);
    r.width = unused_canvas_width();
    r.height = 233;
    const SharedImagePassCounters before = shared_image_pass_counters();
    constexpr int kThreads = 4;
    std::latch start(kThreads);
    std::vector<Drawn> drawn(kThreads);
    std::vector<ImagePassCacheCounters> counters(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();  // all at once: the first to come builds, the others wait for it
                drawn[i] = draw(r);
                counters[i] = image_pass_cache_counters();
            });
        }
    }
    const SharedImagePassCounters after = shared_image_pass_counters();
    EXPECT_EQ(after.base_layer_builds - before.base_layer_builds, 1u);
    EXPECT_EQ(after.position_builds - before.position_builds, 1u);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(drawn[i].canvas, drawn[0].canvas) << "thread " << i;
        EXPECT_EQ(counters[i], (ImagePassCacheCounters{0, 1, 0, 1})) << "thread " << i;
    }
    // The same map drawn once more on the calling thread, through the shared
    // entries, and with other values: the base layer under the field is the
    // same, the field is not.
    EXPECT_EQ(draw(r).canvas, drawn[0].canvas);
    auto other = r;
    other.field.values.assign(other.field.values.size(), 1000.0f);
    const auto flat = draw(other);
    EXPECT_NE(flat.canvas, drawn[0].canvas);
    EXPECT_EQ(flat.canvas.pixel(0, 0), drawn[0].canvas.pixel(0, 0));
    EXPECT_EQ(shared_image_pass_counters(), after);
}

TEST(ImagePass, TheSharedBaseLayersAreBounded) {
    // Nine base layers on one thread (the background colour is part of the
    // key): the first is dropped, the last kept for other threads.
    auto r = projected_request(41, 29);
    r.width = unused_canvas_width();
    r.height = 211;
    const auto with_background = [&](std::uint8_t i) {
        auto v = r;
        v.background = {i, 10, 20, 255};
        return v;
    };
    const SharedImagePassCounters before = shared_image_pass_counters();
    for (std::uint8_t i = 0; i < 9; ++i) draw(with_background(i));
    EXPECT_EQ(shared_image_pass_counters().base_layer_builds - before.base_layer_builds, 9u);
    on_fresh_thread([&] { draw(with_background(8)); });
    EXPECT_EQ(shared_image_pass_counters().base_layer_builds - before.base_layer_builds, 9u);
    on_fresh_thread([&] { draw(with_background(0)); });
    EXPECT_EQ(shared_image_pass_counters().base_layer_builds - before.base_layer_builds, 10u);
    EXPECT_EQ(shared_image_pass_counters().position_builds, before.position_builds + 1);
}

TEST(ImagePass, AnAlmostWhiteBackgroundMissesTheBaseLayer) {
    on_fresh_thread([] {
        auto r = projected_request(40, 30);
        const auto white = draw(r);
        r.background = {255, 255, 255, 254};
        const auto almost = draw(r);
        EXPECT_EQ(image_pass_cache_counters().base_layer_misses, 2u);
        // Canvas and frame area both take the request's colour; opaque white
        // stands for the style's own colours instead.
        EXPECT_EQ(almost.canvas.pixel(0, 0), (Rgba{255, 255, 255, 254}));
        const auto p = presentation::RenderPresentation::for_mode_with_style(
            presentation::ProductVisualMode::FilledMeteorology, StaticPlotStyle::Default);
        EXPECT_EQ(white.canvas.pixel(0, 0), p.canvas_background);
    });
}

TEST(ImagePass, NaNInTheGridRecomputesPositions) {
    on_fresh_thread([] {
        auto r = projected_request(40, 30);
        r.projected_domain->x[5] = std::numeric_limits<double>::quiet_NaN();
        draw(r);
        draw(r);
        const auto c = image_pass_cache_counters();
        EXPECT_EQ(c.position_misses, 2u);
        EXPECT_EQ(c.position_hits, 0u);
    });
}

TEST(ImagePass, SharedGridsAreFoundByTheirObjectAndDrawLikeOwnedOnes) {
    on_fresh_thread([] {
        constexpr std::size_t nx = 40, ny = 30;
        const std::array<double, 4> extent{0, 40, 0, 30};
        const std::uint32_t w = unused_canvas_width(), h = 97;
        const auto coordinates = [](double shift, bool across) {
            auto v = std::make_shared<std::vector<double>>();
            for (std::size_t j = 0; j < ny; ++j) {
                for (std::size_t i = 0; i < nx; ++i) v->push_back(double(across ? i : j) + shift);
            }
            return std::shared_ptr<const std::vector<double>>(std::move(v));
        };
        const auto shared_grid = [](const std::shared_ptr<const std::vector<double>>& x,
                                    const std::shared_ptr<const std::vector<double>>& y) {
            return overlay::ProjectedGrid{*x, *y, nx, ny, x, y};
        };
        const SharedImagePassCounters before = shared_image_pass_counters();
        auto x = coordinates(0, true), y = coordinates(0, false);
        const auto first = cached_projected_pixel_positions(shared_grid(x, y), extent, w, h);
        EXPECT_EQ(*first, compute_projected_pixel_positions(*x, *y, extent, w, h));
        // The same object again, the same values held by a plain grid, the
        // same object from a fresh thread: one entry, built once.
        EXPECT_EQ(cached_projected_pixel_positions(shared_grid(x, y), extent, w, h), first);
        const std::vector<double> own_x = *x, own_y = *y;
        EXPECT_EQ(cached_projected_pixel_positions(overlay::ProjectedGrid{own_x, own_y, nx, ny}, extent, w, h), first);
        EXPECT_EQ(cached_projected_pixel_positions(shared_grid(x, y), extent, w, h), first);
        on_fresh_thread([&] { EXPECT_EQ(cached_projected_pixel_positions(shared_grid(x, y), extent, w, h), first); });
        // Two shared objects of equal values, taken in turn: both find the
        // one entry.
        const auto x_copy = std::make_shared<const std::vector<double>>(*x);
        const auto y_copy = std::make_shared<const std::vector<double>>(*y);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(cached_projected_pixel_positions(shared_grid(x_copy, y_copy), extent, w, h), first) << i;
            EXPECT_EQ(cached_projected_pixel_positions(shared_grid(x, y), extent, w, h), first) << i;
        }
        EXPECT_EQ(shared_image_pass_counters().position_builds - before.position_builds, 1u);
        // Another frame of the same object is another entry.
        const auto taller = cached_projected_pixel_positions(shared_grid(x, y), extent, w, h + 1);
        EXPECT_EQ(*taller, compute_projected_pixel_positions(*x, *y, extent, w, h + 1));

        // Dropped, and new grids of other values made in its place (the
        // allocator tends to hand out the same addresses): each gets its own
        // positions, never the old object's.
        x.reset();
        y.reset();
        for (double shift : {3.0, 7.0}) {
            const auto x2 = coordinates(shift, true), y2 = coordinates(shift, false);
            const auto got = cached_projected_pixel_positions(shared_grid(x2, y2), extent, w, h);
            EXPECT_EQ(*got, compute_projected_pixel_positions(*x2, *y2, extent, w, h)) << shift;
            EXPECT_NE(*got, *first) << shift;
        }
        // A shared grid holding a NaN is computed for its map alone.
        auto holed = std::make_shared<std::vector<double>>(own_x);
        (*holed)[5] = std::numeric_limits<double>::quiet_NaN();
        const std::shared_ptr<const std::vector<double>> hx = holed, hy = coordinates(0, false);
        const auto builds = shared_image_pass_counters().position_builds;
        const auto with_nan = cached_projected_pixel_positions(shared_grid(hx, hy), extent, w, h);
        EXPECT_EQ(*with_nan, compute_projected_pixel_positions(*hx, *hy, extent, w, h));
        EXPECT_NE(cached_projected_pixel_positions(shared_grid(hx, hy), extent, w, h), with_nan);
        EXPECT_EQ(shared_image_pass_counters().position_builds, builds);
    });
}

TEST(ImagePass, ARequestReferringToSharedCoordinatesDrawsAsOneHoldingThem) {
    auto owned = projected_request(42, 28);
    owned.width = unused_canvas_width();
    auto shared = owned;
    shared.projected_domain->shared_x = std::make_shared<const std::vector<double>>(owned.projected_domain->x);
    shared.projected_domain->shared_y = std::make_shared<const std::vector<double>>(owned.projected_domain->y);
    // The own vectors are not read once shared ones are set.
    shared.projected_domain->x.assign(shared.projected_domain->x.size(), 1e9);
    shared.projected_domain->y.clear();
    RgbaImage from_shared;
    on_fresh_thread([&] { from_shared = draw(shared).canvas; });
    EXPECT_EQ(from_shared, draw(owned).canvas);
}

TEST(ImagePass, WindLayersReferringToSharedComponentsDrawAsOnesHoldingThem) {
    constexpr std::size_t nx = 42, ny = 28;
    auto owned = projected_request(nx, ny);
    owned.width = unused_canvas_width();
    std::vector<float> u, v;
    for (std::size_t k = 0; k < nx * ny; ++k) {
        // Speeds from calm to pennants, components that are no round doubles.
        u.push_back(0.1f + 0.173f * static_cast<float>(k % 97));
        v.push_back(-7.3f + 0.011f * static_cast<float>(k));
    }
    (void)owned.add_wind_barbs(request::Field2D::make("u", "kt", owned.field.grid, u).value(),
                               request::Field2D::make("v", "kt", owned.field.grid, v).value(),
                               request::WindBarbStyle{3, 2, 14, {0, 0, 0, 255}, 1});
    owned.wind_streamlines.push_back({u, v, 4, 4, 14, 0.8, 2.5, {18, 24, 32, 255}, 1});
    auto shared = owned;
    const auto su = std::make_shared<const std::vector<float>>(u);
    const auto sv = std::make_shared<const std::vector<float>>(v);
    shared.wind_barbs[0].shared_u = su;
    shared.wind_barbs[0].shared_v = sv;
    shared.wind_streamlines[0].shared_u = su;
    shared.wind_streamlines[0].shared_v = sv;
    // The own vectors are not read once shared ones are set.
    shared.wind_barbs[0].u.assign(nx * ny, 1e6f);
    shared.wind_barbs[0].v.clear();
    shared.wind_streamlines[0].u.clear();
    shared.wind_streamlines[0].v.assign(nx * ny, -1e6f);
    const RgbaImage from_owned = draw(owned).canvas;
    EXPECT_EQ(draw(shared).canvas, from_owned);
    // Components in other units with the factor as the scale: each value read
    // is scaled in 32-bit arithmetic, exactly as a converted copy holds it.
    constexpr float kKnots = 1.9438445f;
    std::vector<float> u_ms, v_ms;
    for (std::size_t k = 0; k < nx * ny; ++k) {
        u_ms.push_back(u[k] / kKnots);
        v_ms.push_back(v[k] / kKnots);
    }
    auto converted = owned;
    auto scaled = shared;
    for (std::size_t k = 0; k < nx * ny; ++k) {
        for (auto* l : {&converted.wind_barbs[0].u, &converted.wind_streamlines[0].u}) (*l)[k] = u_ms[k] * kKnots;
        for (auto* l : {&converted.wind_barbs[0].v, &converted.wind_streamlines[0].v}) (*l)[k] = v_ms[k] * kKnots;
    }
    const auto su_ms = std::make_shared<const std::vector<float>>(u_ms);
    const auto sv_ms = std::make_shared<const std::vector<float>>(v_ms);
    scaled.wind_barbs[0] = {{}, {}, scaled.wind_barbs[0].style, su_ms, sv_ms, kKnots};
    scaled.wind_streamlines[0].shared_u = su_ms;
    scaled.wind_streamlines[0].shared_v = sv_ms;
    scaled.wind_streamlines[0].scale = kKnots;
    const RgbaImage from_converted = draw(converted).canvas;
    EXPECT_EQ(draw(scaled).canvas, from_converted);
    scaled.wind_streamlines[0].scale = 1.0f;  // the scale is applied: unscaled winds draw otherwise
    scaled.wind_barbs[0].scale = 1.0f;
    EXPECT_NE(draw(scaled).canvas, from_converted);
    owned.wind_barbs.clear();
    owned.wind_streamlines.clear();
    EXPECT_NE(draw(owned).canvas, from_owned);  // the winds do draw something
    // A shared grid of the wrong length is refused like an own one.
    shared.wind_streamlines[0].shared_v = std::make_shared<const std::vector<float>>(nx * ny - 1, 0.0f);
    RenderScratch scratch;
    EXPECT_FALSE(prepare_render(shared, StaticPlotStyle::Default, scratch));
}

TEST(ImagePass, ProjectedPixelPositions) {
    // A 100 × 50 frame over x 0..10, y 0..5.
    const std::array<double, 4> extent{0, 10, 0, 5};
    const std::vector<double> x = {0, 10, 5, -0.5, 10.5, 11.5, 5, std::nan("")};
    const std::vector<double> y = {5, 0, 2.5, 2.5, 2.5, 2.5, -0.6, 1};
    const PixelPositions p = compute_projected_pixel_positions(x, y, extent, 100, 50);
    ASSERT_EQ(p.size(), 8u);
    EXPECT_EQ(p[0], (PixelPosition{std::pair{0.0, 0.0}}));
    EXPECT_EQ(p[1], (PixelPosition{std::pair{99.0, 49.0}}));  // fx = 1 lands on the last column
    EXPECT_EQ(p[2], (PixelPosition{std::pair{49.5, 24.5}}));
    EXPECT_FALSE(p[3]);  // fx = −0.05 passes the range test, but px < 0
    EXPECT_FALSE(p[4]);  // fx = 1.05: px = 103.95
    EXPECT_FALSE(p[5]);  // fx = 1.15: out of range
    EXPECT_FALSE(p[6]);  // fy = 1.12
    EXPECT_FALSE(p[7]);  // NaN
    // An extent without width: no positions at all.
    const PixelPositions flat = compute_projected_pixel_positions(x, y, {3, 3, 0, 5}, 100, 50);
    EXPECT_EQ(flat.size(), 8u);
    EXPECT_TRUE(std::none_of(flat.begin(), flat.end(), [](const PixelPosition& q) { return q.has_value(); }));
}

TEST(ImagePass, NarrowDomainFrameClipsToTheWholeFrame) {
    // Inset 10 on a 21-pixel frame leaves no inner rectangle.
    EXPECT_FALSE(domain_frame_rect(request::DomainFrame{.inset_px = 10, .color = {}, .width = 1, .clip = true,
                                                         .colorbar_follows = false, .chrome_follows = false},
                                   21, 100));
}

TEST(ImagePass, FilledDiscMarkersCoverTheirDiameterAndTheLastDrawnIsOnTop) {
    auto r = projected_request(40, 30);
    r.supersample_sharpen = false;
    const Drawn plain = draw(r);
    // An old dark-red dot of 12 px, then a new white one of 4 px on the same
    // spot: the white one must show at the centre, the red one around it.
    const double x = -100.0 + 0.5 * 30, y = 30.0 + 0.5 * 20;
    r.point_markers.push_back({x, y, Rgba{163, 8, 21, 255}.to_u32(), 12, 1, 3});
    r.point_markers.push_back({x, y, Rgba{255, 255, 255, 255}.to_u32(), 4, 1, 3});
    const Drawn dotted = draw(r);
    ASSERT_EQ(plain.canvas.width(), dotted.canvas.width());
    std::uint32_t x0 = UINT32_MAX, x1 = 0, y0 = UINT32_MAX, y1 = 0;
    for (std::uint32_t j = 0; j < plain.canvas.height(); ++j) {
        for (std::uint32_t i = 0; i < plain.canvas.width(); ++i) {
            if (plain.canvas.pixel(i, j) == dotted.canvas.pixel(i, j)) continue;
            x0 = std::min(x0, i), x1 = std::max(x1, i), y0 = std::min(y0, j), y1 = std::max(y1, j);
        }
    }
    ASSERT_NE(x0, UINT32_MAX) << "no marker drawn";
    // Antialiased edges may touch one more pixel on each side.
    EXPECT_NEAR(double(x1 - x0 + 1), 12.0, 2.0);
    EXPECT_NEAR(double(y1 - y0 + 1), 12.0, 2.0);
    const std::uint32_t cx = (x0 + x1 + 1) / 2, cy = (y0 + y1 + 1) / 2;
    EXPECT_EQ(dotted.canvas.pixel(cx, cy), (Rgba{255, 255, 255, 255}));
    // Between the white core and the rim: the red dot, filled (an outline
    // would leave the map showing there).
    EXPECT_EQ(dotted.canvas.pixel(cx + 4, cy), (Rgba{163, 8, 21, 255}));
    EXPECT_EQ(dotted.canvas.pixel(cx, cy - 4), (Rgba{163, 8, 21, 255}));
}

TEST(ImagePass, KeptCanvasMemoryNeverShowsAnEarlierMap) {
    // A strong field, then a faint one on the same frame (the thread's base
    // layer is reused), then a smaller canvas and a larger one again: every
    // map drawn into a kept canvas equals the same map on a fresh thread.
    auto strong = projected_request(40, 30, 4000.0f);
    auto faint = projected_request(40, 30, 300.0f);
    auto small = projected_request(40, 30, 2000.0f);
    small.width = 200;
    small.height = 150;
    auto wide = projected_request(40, 30, 1200.0f);
    wide.width = 420;
    const std::vector<const request::MapRenderRequest*> sequence{&strong, &faint, &small, &wide, &strong};
    std::vector<RgbaImage> fresh;
    for (const auto* r : sequence) on_fresh_thread([&] { fresh.push_back(draw(*r).canvas); });
    ASSERT_NE(fresh[0], fresh[1]);
    on_fresh_thread([&] {
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            Drawn d = draw(*sequence[i]);
            EXPECT_EQ(d.canvas, fresh[i]) << "map " << i;
            keep_canvas_memory(std::move(d.canvas));
        }
    });
}

TEST(ImagePass, SharedGeometryDrawsAsIfItLedTheRequestsOwn) {
    // A coastline and a lake shared by many requests, and a map's own
    // isoline and ground strip over the lake: drawn after the shared ones,
    // exactly as one list holding both would draw them.
    const overlay::ProjectedPolyline coast{{{-99.0, 31.0}, {-90.0, 38.0}, {-82.0, 40.0}}, 0x202020ffu, 2, 0};
    const overlay::ProjectedPolyline isoline{{{-99.0, 40.0}, {-85.0, 32.0}}, 0xff0000ffu, 1, 5};
    const overlay::ProjectedPolygon strip{{{{-92.0, 32.0}, {-88.0, 32.0}, {-88.0, 35.0}, {-92.0, 35.0}}}, 0xb5c8d2ffu, 3};
    const auto as_line = [](const overlay::ProjectedPolyline& l) {
        return request::ProjectedLineOverlay{l.points, Rgba::from_u32(l.color), l.width, l.kind};
    };
    const auto as_fill = [](const overlay::ProjectedPolygon& p) {
        return request::ProjectedPolygonFill{p.rings, Rgba::from_u32(p.color), p.kind};
    };
    for (const std::uint32_t factor : {1u, 2u}) {
        // Values below the lowest level: no fill hides the base layer.
        request::MapRenderRequest copied = projected_request(40, 30, -3000.0f);
        copied.width = unused_canvas_width();
        copied.supersample = factor;
        const request::ProjectedPolygonFill& lake = copied.projected_polygons.at(0);
        const overlay::ProjectedPolygon shared_lake{lake.rings, lake.color.to_u32(), lake.kind};
        request::MapRenderRequest shared = copied;
        copied.projected_lines = {as_line(coast), as_line(isoline)};
        copied.projected_polygons.push_back(as_fill(strip));
        shared.shared_lines = std::make_shared<const std::vector<overlay::ProjectedPolyline>>(
            std::vector<overlay::ProjectedPolyline>{coast});
        shared.shared_polygons = std::make_shared<const std::vector<overlay::ProjectedPolygon>>(
            std::vector<overlay::ProjectedPolygon>{shared_lake});
        shared.projected_lines = {as_line(isoline)};
        shared.projected_polygons = {as_fill(strip)};

        const auto builds = [] { return shared_image_pass_counters().base_layer_builds; };
        RgbaImage own, referred, rebuilt;
        const std::uint64_t b0 = builds();
        on_fresh_thread([&] { own = draw(copied).canvas; });
        ASSERT_EQ(builds(), b0 + 1) << factor;
        // The same base layer: the cache knows both as one list.
        on_fresh_thread([&] { referred = draw(shared).canvas; });
        EXPECT_EQ(builds(), b0 + 1) << factor;
        EXPECT_EQ(referred, own) << factor;
        // Pushed out of the shared cache by other frames, the layer is drawn
        // again from the shared geometry.
        on_fresh_thread([&] {
            for (int i = 0; i < 9; ++i) {
                request::MapRenderRequest other = projected_request(40, 30);
                other.width = unused_canvas_width();
                (void)draw(other);
            }
        });
        const std::uint64_t b1 = builds();
        on_fresh_thread([&] { rebuilt = draw(shared).canvas; });
        EXPECT_EQ(builds(), b1 + 1) << factor;
        EXPECT_EQ(rebuilt, own) << factor;
    }
}

// The base layer is known by every bit of the basemap's points: a point
// moved in its lowest bit, a middle one or its exponent (bytes of a key word
// that the key's flags leave straddling two words of its hash) makes a layer
// of its own, and the same points again find theirs.
TEST(ImagePass, EveryBitOfTheBasemapsPointsKeysItsLayer) {
    request::MapRenderRequest base = projected_request(40, 30, -3000.0f);
    base.width = unused_canvas_width();
    std::vector<request::MapRenderRequest> variants{base};
    for (const std::uint64_t bit : {0, 20, 40, 52}) {
        request::MapRenderRequest r = base;
        double& x = r.projected_polygons.at(0).rings.at(0).at(1).first;
        x = std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) ^ (std::uint64_t{1} << bit));
        variants.push_back(std::move(r));
    }
    const auto builds = [] { return shared_image_pass_counters().base_layer_builds; };
    on_fresh_thread([&] {
        for (std::size_t k = 0; k < variants.size(); ++k) {
            const std::uint64_t before = builds();
            (void)draw(variants[k]);
            EXPECT_EQ(builds(), before + 1) << "variant " << k;
        }
        for (std::size_t k = 0; k < variants.size(); ++k) {
            const std::uint64_t before = builds();
            (void)draw(variants[k]);
            EXPECT_EQ(builds(), before) << "variant " << k << " again";
        }
    });
}

TEST(ImagePass, DomainMasksSharedByThreadsKeepEachDomainsOwn) {
    // Two domains of one frame size: each map is clipped to its own domain,
    // whichever domain's mask the threads made first.
    const auto framed = [](std::uint32_t width, std::uint32_t inset) {
        auto r = projected_request(40, 30);
        r.width = width;
        r.domain_frame = request::DomainFrame{.inset_px = static_cast<std::int32_t>(inset), .color = {10, 10, 10, 255}, .width = 1, .clip = true,
                                              .colorbar_follows = true, .chrome_follows = true};
        return r;
    };
    const std::uint32_t width = unused_canvas_width();
    RgbaImage wide_first, narrow_after_wide, narrow_first;
    on_fresh_thread([&] { wide_first = draw(framed(width, 4)).canvas; });
    on_fresh_thread([&] { narrow_after_wide = draw(framed(width, 16)).canvas; });
    EXPECT_NE(narrow_after_wide, wide_first);
    // Other frames push both masks out; the narrow domain's is then made
    // first.
    on_fresh_thread([&] {
        for (int i = 0; i < 5; ++i) (void)draw(framed(unused_canvas_width(), 4));
        narrow_first = draw(framed(width, 16)).canvas;
    });
    EXPECT_EQ(narrow_after_wide, narrow_first);
}
