#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "render_test_support.hpp"
#include "temp_dir.hpp"
#include "vorlant_render/panel.hpp"
#include "vorlant_render/pipeline.hpp"
#include "vorlant_render/png_decode.hpp"
#include "vorlant_render/projected_map.hpp"
#include "vorlant_render/renderer.hpp"
#include "vorlant_render/timing_json.hpp"

using namespace vorlant_render;
using namespace vorlant_render::render;
using color::Rgba;
using presentation::StaticPlotStyle;
using test_support::projected_request;
using test_support::TempDir;

namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(Renderer, PngIsCentredWhereTheImageIsNot) {
    // An operational page puts the colour bar on the right, so the drawn
    // content is not centred; with a domain frame the PNG is.
    auto r = projected_request(40, 30);
    r.domain_frame = request::DomainFrame{.inset_px = 6, .color = {0, 0, 0, 255}, .width = 1, .clip = true,
                                          .colorbar_follows = false, .chrome_follows = false};
    const TempDir dir;
    const OrdaneRenderer renderer;
    const auto path = dir.path() / "map.png";
    const auto timing =
        renderer.save_png_profile_with_options_and_style(r, path, PngEncodeOptions::Fast, StaticPlotStyle::Operational);
    ASSERT_TRUE(timing) << timing.error().message();

    // render_image reads the style from the environment; the pass itself is
    // the same, so draw it the same way for the comparison.
    const auto drawn = with_render_state_with_style(
        r, StaticPlotStyle::Operational,
        [](std::span<const double> v, std::size_t ny, std::size_t nx, const RenderOpts& plan) {
            return std::pair{render_to_image_profile(v, ny, nx, plan).first, plan.presentation.canvas_background};
        });
    ASSERT_TRUE(drawn);
    const auto& [canvas, background] = *drawn;
    const RgbaImage centred = center_horizontal_canvas_content(canvas, background);
    ASSERT_NE(centred, canvas);
    EXPECT_EQ(read_file(path), encode_rgba_png_profile_with_options(centred, PngEncodeOptions::Fast).bytes);

    // The image entry point returns the canvas as drawn.
    const vorlant_base::MapEnvironment operational{{"VORLANT_PLOT_STYLE", "operational"}};
    const auto image = OrdaneRenderer(operational).render_image(r);
    ASSERT_TRUE(image);
    EXPECT_EQ(*image, canvas);

    // Timings hang together.
    EXPECT_EQ(timing->render_to_image_ms, timing->image_timing.total_ms);
    EXPECT_EQ(timing->render_ms, timing->render_to_image_ms + timing->png_encode_ms);
    EXPECT_GE(timing->total_ms, timing->render_ms);
    EXPECT_GE(timing->image_timing.postprocess_ms, timing->image_timing.downsample_ms);
}

TEST(Renderer, WithoutFrameOrTrimmingThePngHoldsTheCanvas) {
    const auto r = projected_request(40, 30);
    const TempDir dir;
    const vorlant_base::MapEnvironment untrimmed;
    const OrdaneRenderer renderer(untrimmed);
    ASSERT_TRUE(renderer.save_png_profile_with_options_and_style(r, dir.path() / "a.png", PngEncodeOptions::Default,
                                                                 StaticPlotStyle::CleanAtlas));
    const auto canvas = with_render_state_with_style(
        r, StaticPlotStyle::CleanAtlas, [](std::span<const double> v, std::size_t ny, std::size_t nx,
                                           const RenderOpts& plan) { return render_to_image_profile(v, ny, nx, plan).first; });
    ASSERT_TRUE(canvas);
    EXPECT_EQ(read_file(dir.path() / "a.png"),
              encode_rgba_png_profile_with_options(*canvas, PngEncodeOptions::Default).bytes);
}

// A thread's files are encoded into the memory of its last one: a small map
// saved after a large one is the file a fresh thread writes for it, with
// nothing of the larger file before or after its bytes.
TEST(Renderer, AMapSavedAfterALargerOneIsTheFileAFreshThreadWrites) {
    const TempDir dir;
    const vorlant_base::MapEnvironment untrimmed;
    const OrdaneRenderer renderer(untrimmed);
    // Canvases of w x h pixels.
    const auto save = [&](std::uint32_t w, std::uint32_t h, const char* name) {
        auto r = projected_request(40, 30);
        r.width = w;
        r.height = h;
        return renderer.save_png_profile_with_options_and_style(r, dir.path() / name, PngEncodeOptions::Default,
                                                                StaticPlotStyle::CleanAtlas)
            .has_value();
    };
    bool fresh = false;
    std::thread([&] { fresh = save(200, 150, "fresh.png"); }).join();
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(save(800, 600, "large.png"));
    ASSERT_TRUE(save(200, 150, "after.png"));
    ASSERT_GT(read_file(dir.path() / "large.png").size(), read_file(dir.path() / "fresh.png").size());
    EXPECT_EQ(read_file(dir.path() / "after.png"), read_file(dir.path() / "fresh.png"));
    const auto decoded = decode_png_rgba(read_file(dir.path() / "after.png"), {});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width(), 200u);
}

TEST(Renderer, WriteFailuresAndValidationErrors) {
    const OrdaneRenderer renderer;
    const TempDir dir;
    const auto missing = dir.path() / "no-such-dir" / "map.png";
    const auto failed = renderer.save_png_profile_with_options_and_style(projected_request(20, 10), missing,
                                                                         PngEncodeOptions::Fast, StaticPlotStyle::Default);
    ASSERT_FALSE(failed);
    const auto* write = failed.error().get_if<VorlantRenderError::WriteFile>();
    ASSERT_TRUE(write);
    EXPECT_EQ(write->source, std::errc::no_such_file_or_directory);
    EXPECT_EQ(failed.error().message(),
              fmt::format("failed to write rendered PNG to {}: {}", missing.string(), write->source.message()));
    EXPECT_EQ(failed.error().cause(), write->source.message());

    // A request that fails validation writes nothing.
    auto bad = projected_request(20, 10);
    bad.projected_domain->x.pop_back();
    const auto path = dir.path() / "bad.png";
    const auto refused =
        renderer.save_png_profile_with_options_and_style(bad, path, PngEncodeOptions::Fast, StaticPlotStyle::Default);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().get_if<VorlantRenderError::InvalidProjectedGrid>());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(renderer.render_image(bad));
}

// A contour layer that refers to a shared single-precision grid draws the
// map its own copy draws (lines, labels, highs and lows) without widening the
// grid into the plan; a shared grid of the wrong size is refused.
TEST(Renderer, SharedContourValuesDrawTheMapOwnValuesDraw) {
    const OrdaneRenderer renderer;
    auto own = projected_request(120, 90);
    own.width = 480;
    own.height = 360;
    std::vector<double> levels;
    for (double l = 250; l < 3000; l += 250) levels.push_back(l);
    // Off the bump's symmetry, so that a value read from the wrong point
    // moves a line.
    auto contour_field = own.field;
    for (std::size_t k = 0; k < contour_field.values.size(); ++k) contour_field.values[k] += 0.37f * float(k % 120);
    request::ContourStyle style{{20, 20, 20, 255}, 1, true, true, request::ContourPattern::Dashed, 2, 2};
    ASSERT_TRUE(own.add_contour_field(contour_field, levels, style));
    auto shared = own;
    shared.contours[0].shared_values = std::make_shared<const std::vector<float>>(std::move(shared.contours[0].values));
    shared.contours[0].values.clear();

    RenderScratch scratch;
    const auto prepared = prepare_render(shared, StaticPlotStyle::Default, scratch).value();
    ASSERT_EQ(prepared.plan.contours.size(), 1u);
    EXPECT_TRUE(prepared.plan.contours[0].values.empty());
    EXPECT_EQ(prepared.plan.contours[0].grid_values().narrow, shared.contours[0].shared_values->data());

    const RgbaImage a = renderer.render_image(own).value();
    const RgbaImage b = renderer.render_image(shared).value();
    EXPECT_EQ(a, b);
    // The layer shows: the map without it differs.
    auto bare = own;
    bare.contours.clear();
    EXPECT_NE(renderer.render_image(bare).value(), a);

    auto short_grid = shared;
    auto cut = *shared.contours[0].shared_values;
    cut.pop_back();
    short_grid.contours[0].shared_values = std::make_shared<const std::vector<float>>(std::move(cut));
    const auto refused = renderer.render_image(short_grid);
    ASSERT_FALSE(refused);
    const auto* mismatch = refused.error().get_if<VorlantRenderError::LayerShapeMismatch>();
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->actual, 120u * 90u - 1u);
}

TEST(Renderer, TheUnitsFollowTheTitleAndTheMapStaysWhereItWas) {
    // Before, no map named its units: a °F and a °C temperature map side by
    // side read alike.
    struct Case {
        std::string field_units;
        std::vector<std::string> contour_units;
        bool contour_only;
        std::string title;  // as it must be drawn
    };
    const Case cases[] = {
        {"degF", {}, false, "Surface CAPE (°F)"},
        {"degC", {"dam"}, false, "Surface CAPE (shaded °C, contours dam)"},
        {"kt", {"kt"}, false, "Surface CAPE (kt)"},
        {"gpm", {"dam"}, true, "Surface CAPE (dam)"},
        {"dimensionless", {}, false, "Surface CAPE"},
    };
    const auto draw = [](const request::MapRenderRequest& r, StaticPlotStyle style) {
        return with_render_state_with_style(r, style,
                                            [](std::span<const double> v, std::size_t ny, std::size_t nx,
                                               const RenderOpts& plan) {
                                                const RenderLayout l = compute_layout(
                                                    plan.width, plan.height, plan.colorbar, true, plan.presentation,
                                                    plan.chrome_scale);
                                                return std::pair{render_to_image_profile(v, ny, nx, plan).first, l.map_y};
                                            })
            .value();
    };
    for (const StaticPlotStyle style : {StaticPlotStyle::Default, StaticPlotStyle::CleanAtlas,
                                        StaticPlotStyle::Operational}) {
        for (const Case& c : cases) {
            auto r = projected_request(40, 30);
            r.width = 640;
            r.height = 480;
            if (c.contour_only) r = request::MapRenderRequest::contour_only(r.field);
            r.field.units = c.field_units;
            r.title = "Surface CAPE";
            for (const std::string& u : c.contour_units) {
                auto lines = r.field;
                lines.units = u;
                ASSERT_TRUE(r.add_contour_field(lines, {500, 1500, 2500}, {}));
            }
            const auto [with_units, map_y] = draw(r, style);
            const std::string what = c.title + " in style " + std::to_string(int(StaticPlotStyle::Value(style)));

            // The same map titled with the units' words by hand, naming none.
            auto spelt = r;
            spelt.title = c.title;
            spelt.field.units.clear();
            for (auto& layer : spelt.contours) layer.units.clear();
            EXPECT_EQ(draw(spelt, style).first, with_units) << what;

            // Without them: the title row alone changes; the frame and
            // everything below its top are the same pixels.
            auto bare = spelt;
            bare.title = "Surface CAPE";
            const RgbaImage without = draw(bare, style).first;
            ASSERT_EQ(without.width(), with_units.width());
            ASSERT_EQ(without.height(), with_units.height());
            std::uint32_t lowest_change = 0;
            bool changed = false;
            for (std::uint32_t y = 0; y < without.height(); ++y) {
                for (std::uint32_t x = 0; x < without.width(); ++x) {
                    if (without.pixel(x, y) == with_units.pixel(x, y)) continue;
                    changed = true;
                    lowest_change = y;
                }
            }
            EXPECT_EQ(changed, c.title != "Surface CAPE") << what;
            if (changed) {
                EXPECT_LT(lowest_change, map_y) << what;
            }
        }
    }
}

TEST(Renderer, WindsAreTurnedOnlyWhereTheirFrameIsNotTheMaps) {
    // The 60 × 40 field on a Lambert map whose cone is not the grid's own,
    // with a wind from the south-west at every fourth point.
    const OrdaneRenderer renderer;
    auto base = projected_request(60, 40);
    using Spec = projection::ProjectionSpec;
    const Spec lambert = Spec::LambertConformal{33, 45, -97};
    projected_map::ProjectedMapOptions options;
    options.projection = lambert;
    options.target_aspect = 1.3;
    base.projected_domain =
        projected_map::build_projected_domain(base.field.grid.lat, base.field.grid.lon, options).value();
    ASSERT_TRUE(base.projected_domain->projection);
    auto u = base.field, v = base.field;
    std::fill(u.values.begin(), u.values.end(), 20.0f);
    std::fill(v.values.begin(), v.values.end(), 20.0f);
    ASSERT_TRUE(base.add_wind_barbs(u, v, {4, 4, 20.0, {0, 0, 0, 255}, 1}));
    base.wind_streamlines.push_back({u.values, v.values, 9, 9, 30, 0.5, 1.0, {0, 0, 0, 255}, 1});

    const auto drawn = [&](const std::optional<Spec>& axes, bool map_named, bool coordinates = true) {
        auto r = base;
        if (!coordinates) {
            // As the products hand in a map drawn from shared projected
            // coordinates: the field's grid has its size only.
            r.field.grid.lat.clear();
            r.field.grid.lon.clear();
        }
        for (auto& b : r.wind_barbs) b.grid_axes = axes;
        for (auto& s : r.wind_streamlines) s.grid_axes = axes;
        if (!map_named) r.projected_domain->projection.reset();
        RenderScratch scratch;
        const auto prepared = prepare_render(r, StaticPlotStyle::Default, scratch).value();
        EXPECT_EQ(prepared.plan.barbs[0].turn.has_value(), prepared.plan.streamlines[0].turn.has_value());
        // A map that names its projection keeps the winds' places on the
        // globe (a pole is drawn once) even where it does not turn them.
        const auto& turn = prepared.plan.barbs[0].turn;
        return std::pair{renderer.render_image(r).value(), turn.has_value() && turn->turns};
    };
    const auto [as_given, untouched] = drawn(std::nullopt, false);
    EXPECT_FALSE(untouched);
    // Winds along the axes of the map's own projection stay as they are,
    // pixel for pixel.
    const auto [own_axes, own_turned] = drawn(lambert, true);
    EXPECT_FALSE(own_turned);
    EXPECT_EQ(own_axes, as_given);
    // Earth-relative winds, and winds along another cone's axes, are turned.
    const auto [earth, earth_turned] = drawn(std::nullopt, true);
    EXPECT_TRUE(earth_turned);
    EXPECT_NE(earth, as_given);
    // The turn needs the projected coordinates only (a request without
    // latitudes and longitudes left out every barb and streamline).
    EXPECT_EQ(drawn(std::nullopt, true, false).first, earth);
    const auto [other, other_turned] = drawn(Spec(Spec::LambertConformal{38.5, 38.5, -97.5}), true);
    EXPECT_TRUE(other_turned);
    EXPECT_NE(other, earth);
    // Winds along a latitude/longitude grid's axes are east and north.
    const auto [geographic_axes, geographic_turned] = drawn(Spec(Spec::Geographic{}), true);
    EXPECT_TRUE(geographic_turned);
    EXPECT_EQ(geographic_axes, earth);
    // A grid projection that cannot be built leaves the winds as given.
    const auto [unknown, unknown_turned] = drawn(Spec(Spec::UnsupportedTemplate{1}), true);
    EXPECT_FALSE(unknown_turned);
    EXPECT_EQ(unknown, as_given);
}

TEST(Renderer, SavingAReadyImage) {
    RgbaImage image(64, 48, Rgba{10, 200, 30, 255});
    image.set_pixel(5, 5, Rgba{255, 0, 0, 128});
    const TempDir dir;
    const auto t = save_rgba_png_profile_with_options(image, dir.path() / "ready.png", PngEncodeOptions::Default);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->render_to_image_ms, 0u);
    EXPECT_EQ(t->render_ms, t->png_encode_ms + t->file_write_ms);
    EXPECT_EQ(t->state_timing, RenderStateTiming{});
    EXPECT_EQ(t->image_timing, RenderImageTiming{});
    EXPECT_GE(t->total_ms, t->render_ms);
    EXPECT_EQ(read_file(dir.path() / "ready.png"),
              encode_rgba_png_profile_with_options(image, PngEncodeOptions::Default).bytes);
    const auto failed = save_rgba_png_profile_with_options(image, dir.path() / "x" / "y.png", PngEncodeOptions::Fast);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().get_if<VorlantRenderError::WriteFile>());
}

TEST(Renderer, ALinkAtTheOutputPathIsReplacedNotWrittenThrough) {
    // Before: the PNG was written through a symbolic link planted at its
    // path, over the file the link pointed to (outside the output directory).
    const TempDir dir;
    std::filesystem::create_directory(dir.path() / "out");
    const auto outside = dir.path() / "outside.txt";
    std::ofstream(outside) << "keep me";
    const auto path = dir.path() / "out" / "map.png";
    std::filesystem::create_symlink(outside, path);
    const auto drawn = OrdaneRenderer{}.save_png_profile_with_options_and_style(
        projected_request(20, 10), path, PngEncodeOptions::Fast, StaticPlotStyle::Default);
    ASSERT_TRUE(drawn) << drawn.error().message();
    const auto saved = std::filesystem::symlink_status(path);
    EXPECT_EQ(saved.type(), std::filesystem::file_type::regular);
    const auto png = read_file(path);
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png[1], 'P');
    const auto kept = read_file(outside);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep me");
    // Nothing else is left in the directory (no temporary file).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "out"),
                            std::filesystem::directory_iterator()), 1);
}

TEST(Renderer, PanelGridOfRenderedMaps) {
    panel::PanelGridLayout layout;
    layout.rows = 1;
    layout.columns = 2;
    layout.panel_width = 300;
    layout.panel_height = 220;
    layout.margin_top = 20;
    layout.background = Rgba{1, 2, 3, 255};
    const std::vector<request::MapRenderRequest> requests = {projected_request(40, 30, 3000.0f),
                                                             projected_request(40, 30, 1000.0f)};
    const auto grid = panel::render_panel_grid(layout, requests);
    const auto second = OrdaneRenderer().render_image(requests[1]);
    ASSERT_TRUE(grid);
    ASSERT_TRUE(second);
    EXPECT_EQ(grid->width(), 600u);
    EXPECT_EQ(grid->height(), 240u);
    EXPECT_EQ(grid->pixel(0, 0), (Rgba{1, 2, 3, 255}));
    for (std::uint32_t y = 0; y < 220; y += 11) {
        for (std::uint32_t x = 0; x < 300; x += 13) EXPECT_EQ(grid->pixel(300 + x, 20 + y), second->pixel(x, y));
    }
}

TEST(Renderer, SharpenedMapsCanBeTrimmed) {
    // The sharpened canvas keeps its resampled border, so the background rows
    // above the title and below the colour bar are still background and
    // vertical trimming can take them (a transparent border blocked it).
    auto r = projected_request(40, 30);
    r.supersample = 2;
    r.supersample_sharpen = true;
    const TempDir dir;
    const vorlant_base::MapEnvironment trimmed{{"VORLANT_TRIM_VERTICAL_WHITESPACE", "1"}};
    const auto t = OrdaneRenderer(trimmed).save_png_profile_with_options_and_style(r, dir.path() / "t.png",
                                                                           PngEncodeOptions::Fast, StaticPlotStyle::Default);
    ASSERT_TRUE(t);
    const auto png = read_file(dir.path() / "t.png");
    ASSERT_GT(png.size(), 24u);
    const auto be32 = [&](std::size_t at) {
        return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 | std::uint32_t{png[at + 2]} << 8 |
               png[at + 3];
    };
    EXPECT_EQ(be32(16), 300u);  // IHDR width
    EXPECT_LT(be32(20), 220u);  // IHDR height: trimmed
}

TEST(Renderer, TheReportedFrameIsWhereTheWrittenImageHasIt) {
    // The PNG pipeline centres the content sideways and can trim rows above
    // it: the frame reported is the one in the file, found here by its
    // domain frame's black line (a report that left the frame's place out
    // gave no way to measure a map inside its frame).
    auto r = projected_request(40, 30);
    r.domain_frame = request::DomainFrame{5, {0, 0, 0, 255}, 3, true, false, false};
    for (const bool trim : {false, true}) {
        SCOPED_TRACE(trim);
        const TempDir dir;
        vorlant_base::MapEnvironment env;
        if (trim) env.set("VORLANT_TRIM_VERTICAL_WHITESPACE", "1");
        const auto t = OrdaneRenderer(env).save_png_profile_with_options_and_style(r, dir.path() / "t.png",
                                                                               PngEncodeOptions::Fast,
                                                                               StaticPlotStyle::Default);
        ASSERT_TRUE(t);
        const auto& i = t->image_timing;
        ASSERT_TRUE(i.domain_clip_rect);
        const auto png = read_file(dir.path() / "t.png");
        const auto image = decode_png_rgba(png, {}).value();
        const auto black = [&](std::int64_t x, std::int64_t y) {
            const Rgba p = image.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
            return p.r < 60 && p.g < 60 && p.b < 60;
        };
        const std::int64_t left = i.map_x + i.domain_clip_rect->x0, right = i.map_x + i.domain_clip_rect->x1;
        const std::int64_t top = i.map_y + i.domain_clip_rect->y0, bottom = i.map_y + i.domain_clip_rect->y1;
        const std::int64_t mid_y = (top + bottom) / 2, mid_x = (left + right) / 2;
        EXPECT_TRUE(black(left, mid_y) && black(right, mid_y) && black(mid_x, top) && black(mid_x, bottom))
            << left << ".." << right << " x " << top << ".." << bottom;
        // Just inside the line the map is drawn, not the line.
        EXPECT_FALSE(black(left + 3, mid_y));
        EXPECT_FALSE(black(mid_x, top + 3));
    }
}

TEST(Renderer, TimingsInReports) {
    RenderPngTiming t;
    t.state_timing.validate_ms = 1;
    t.state_timing.state_prep_ms = 8;
    t.total_ms = 42;
    t.image_timing.rasterize_ms = 7;
    t.image_timing.map_w = 1064;
    t.image_timing.has_projected_grid = true;
    vorlant_base::json::Writer compact(vorlant_base::json::Style::Compact);
    compact.write(t);
    EXPECT_EQ(compact.text(),
              R"({"state_timing":{"validate_ms":1,"data_buffer_ms":0,"projected_grid_ms":0,"projected_lines_ms":0,)"
              R"("projected_polygons_ms":0,"contour_prep_ms":0,"barb_prep_ms":0,"state_prep_ms":8},)"
              R"("file_write_ms":0,"total_ms":42,"render_to_image_ms":0,"png_encode_ms":0,"render_ms":0,)"
              R"("image_timing":{"layout_ms":0,"background_ms":0,"polygon_fill_ms":0,"projected_pixel_ms":0,)"
              R"("rasterize_ms":7,"raster_blit_ms":0,"linework_ms":0,"contour_ms":0,"barb_ms":0,)"
              R"("outside_frame_clear_ms":0,"chrome_ms":0,"colorbar_ms":0,"downsample_ms":0,"postprocess_ms":0,)"
              R"("total_ms":0,"map_x":0,"map_y":0,"map_w":1064,"map_h":0,"has_projected_grid":true,"has_inverse_raster":false,)"
              R"("projection_clip_mask_present":false}})");
    // The rectangle only when there is one.
    t.image_timing.domain_clip_rect = LocalRect{3, 100, 4, 66};
    vorlant_base::json::Writer w(vorlant_base::json::Style::Compact);
    w.write(t.image_timing);
    EXPECT_TRUE(w.text().ends_with(R"("projection_clip_mask_present":false,"domain_clip_rect":[3,100,4,66]})"));
}
