// Rendering one light derived recipe and the render worker pool, with a
// recording PNG save: file names, frames, the drawn request, worker errors
// and panics.

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "loaded_pair.hpp"
#include "render_support.hpp"
#include "vorlant_products/common/map_jobs.hpp"
#include "vorlant_products/derived/render_workers.hpp"
#include "vorlant_products/plans/presentation.hpp"
#include "vorlant_products/direct/render_request.hpp"
#include "vorlant_products/direct/settings.hpp"
#include "vorlant_products/direct/default_services.hpp"

namespace {

using namespace derived_test;
using vorlant_core::ModelId;
using vorlant_core::SourceId;
using R = DerivedRecipe;

struct Domain {
    vorlant_core::LatLonGrid grid = latlon_grid(8, 6);
    DerivedComputedFields fields = full_fields(48, 10.0);
    vorlant_render::projected_map::ProjectedMap map;
    DerivedBatchRequest request;
    explicit Domain(const std::filesystem::path& out) : request(request_for(out, ModelId::RrfsA)) {
        map = derived_projected_map(request, grid, std::nullopt).value();
    }
    Result<DerivedRenderedRecipe, ProductsError> render(R recipe, const DerivedRenderServices& services,
                                                        DerivedRenderOverrides overrides = {}) const {
        return render_derived_output_recipe(request, recipe, grid, std::nullopt, map, request.date_yyyymmdd, 6, 12,
                                            SourceId::Aws, request.model, fields, {"key-a", "key-b"}, overrides,
                                            services);
    }
    DerivedRenderOutcome pool(std::span<const R> recipes, std::size_t workers,
                              const DerivedRenderServices& services) const {
        return render_derived_recipes_on_workers(request, recipes, workers, grid, std::nullopt, map,
                                                 request.date_yyyymmdd, 6, 12, SourceId::Aws, request.model, fields,
                                                 {"key-a"}, services);
    }
};

TEST(DerivedRecipeRender, FileNames) {
    struct Case {
        ModelId model;
        std::uint8_t cycle;
        std::uint16_t hour;
        std::string suffix;
        std::string name;
    };
    for (const Case& c : {Case{ModelId::RrfsA, 6, 12, "", "vorlant_rrfs_a_20240501_6z_f012_conus_sbcape.png"},
                          Case{ModelId::RrfsA, 6, 12, "_m3", "vorlant_rrfs_a_20240501_6z_f012_conus_sbcape_m3.png"},
                          Case{ModelId::HrrrAk, 18, 120, "", "vorlant_hrrr_ak_20240501_18z_f120_conus_sbcape.png"},
                          Case{ModelId::Gfs, 0, 0, "_x", "vorlant_gfs_20240501_0z_f000_conus_sbcape_x.png"}}) {
        EXPECT_EQ(derived_output_file_name(c.model, "20240501", c.cycle, c.hour, "conus", "sbcape", c.suffix), c.name);
    }
}

TEST(DerivedRecipeRender, OneRecipeDrawnAndRecorded) {
    const auto out = fresh_dir("one_recipe");
    Domain d(out);
    RecordingSave save;
    auto rec = d.render(R::Sbcape, save.services()).value();
    EXPECT_EQ(rec.output_path, out / "vorlant_rrfs_a_20240501_6z_f012_conus_sbcape.png");
    EXPECT_EQ(rec.recipe_slug, "sbcape");
    EXPECT_EQ(rec.title, "SBCAPE");
    EXPECT_EQ(rec.source_route, DerivedSourceRoute::CanonicalDerived);
    EXPECT_EQ(rec.input_fetch_keys, (std::vector<std::string>{"key-a", "key-b"}));
    EXPECT_EQ(rec.content_identity.bytes_len, one_pixel_png().size());
    EXPECT_EQ(rec.timing.render_ms, rec.timing.total_ms);
    ASSERT_EQ(save.calls.size(), 1u);
    const auto& r = save.calls[0].request;
    EXPECT_EQ(r.width, 800u);
    EXPECT_EQ(r.height, 600u);
    ASSERT_TRUE(r.domain_frame);
    EXPECT_EQ(r.domain_frame->inset_px, 5);

    d.request.ensemble = vorlant_io::earth2_archive::Earth2EnsembleSelector::make_member(3);
    auto member = d.render(R::Sbcape, save.services(), {"run 2", "left", "right"}).value();
    EXPECT_EQ(member.output_path.filename(), "vorlant_rrfs_a_20240501_6z_f012_conus_sbcape_m3_run_2.png");
    EXPECT_EQ(save.calls.back().request.subtitle_left.value_or(""), "left");
    EXPECT_EQ(save.calls.back().request.subtitle_right.value_or(""), "right");

    // A failing save ends the render with its text; a heavy recipe with the
    // artifact builder's.
    save.fail = [](const std::filesystem::path&) { return true; };
    auto failed = d.render(R::Sbcape, save.services());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "fake save failed for vorlant_rrfs_a_20240501_6z_f012_conus_sbcape_m3.png");
    EXPECT_EQ(d.render(R::Sbecape, save.services()).error().message(),
              "heavy derived recipe 'sbecape' must render through the cropped ECAPE path");
}

TEST(DerivedRecipeRender, DomainFrames) {
    // The frame's look follows the map's frame: a band round the globe,
    // drawn on a plate carree frame grown to the whole globe, is near-global
    // as its direct map is (before, it kept the regional frame rectangle the
    // direct map of its domain did not draw).
    const auto grid = latlon_grid(144, 73, 90.0, -180.0, 2.5);
    const auto geographic = vorlant_core::NativeGridProjection{vorlant_core::NativeGridProjection::Geographic{}};
    const auto out = fresh_dir("frames");
    for (const bool near_global : {false, true}) {
        vorlant_render::projected_map::ProjectedMap map;
        map.near_global_frame = near_global;
        vorlant_render::request::MapRenderRequest r =
            vorlant_render::request::MapRenderRequest::contour_only(vorlant_render::request::Field2D{});
        apply_derived_frame_settings(r, map);
        ASSERT_TRUE(r.domain_frame);
        EXPECT_EQ(r.domain_frame->inset_px, near_global ? -1 : 5);
        EXPECT_EQ(r.domain_frame->width, 3u);
    }
    struct Case {
        std::array<double, 4> bounds;
        bool near_global;
    };
    for (const Case& c : {Case{{-180, 180, -90, 90}, true}, Case{{170, -170, 20, 80}, false},
                          Case{{0, 360, -60, 60}, true}, Case{{0, 359.5, -49, 51}, true},
                          Case{{-130, 170, -60, 60}, true}, Case{{-120, 179, -60, 60}, false},
                          Case{{-180, 180, -45, 45}, true}, Case{{-180, 180, 20, 50}, true},
                          Case{{-127, -65, 22, 52}, false}}) {
        const auto map = derived_projected_map(request_for(out, ModelId::Gfs, c.bounds), grid, geographic).value();
        EXPECT_EQ(map.near_global_frame, c.near_global) << c.bounds[0] << " " << c.bounds[1] << " " << c.bounds[2];
    }
}

// A light derived map is framed as the direct map of its domain: the same
// projected extent, the same inverse raster (clipped to the frame, its
// padding included) and the same domain frame. Before, derived maps were
// built for another frame shape (the automatic chrome scale) and sampled
// only inside the domain's box: 41 % of a plate carrée frame over the United
// States stayed white, and a frame's basemap sat up to two pixels off the
// direct map's.
TEST(DerivedRecipeRender, FramedAsTheDirectMapsOfTheDomain) {
    // A 2.5-degree global grid, north first (as the GFS example).
    const auto grid = latlon_grid(144, 73, 90.0, -180.0, 2.5);
    const DerivedComputedFields fields = full_fields(144 * 73, 1.0);
    const auto geographic = vorlant_core::NativeGridProjection{vorlant_core::NativeGridProjection::Geographic{}};
    struct Case {
        const char* name;
        std::array<double, 4> bounds;
    };
    for (const Case& c : {Case{"plate carree, widened", {-177.8, -61.0, 15.8, 74.5}},
                          Case{"Lambert", {-100.5, -90.5, 33.0, 40.5}}, Case{"global", {-180, 180, -90, 90}}}) {
        SCOPED_TRACE(c.name);
        const auto out = fresh_dir("framed");
        DerivedBatchRequest request = request_for(out, ModelId::Gfs, c.bounds);
        const auto map = derived_projected_map(request, grid, geographic).value();
        RecordingSave save;
        ASSERT_TRUE(render_derived_output_recipe(request, R::ApparentTemperature2m, grid, geographic, map, "20240501", 6,
                                                 12, SourceId::Aws, ModelId::Gfs, fields, {}, {}, save.services()));
        const auto& drawn = save.calls.at(0).request;
        // The direct maps' frame: their aspect for the same canvas, their map.
        vorlant_core::SelectedField2D field;
        field.grid = grid;
        field.native_projection = geographic;
        const double aspect = vorlant_products::direct::product_frame_aspect(
            vorlant_render::presentation::ProductVisualMode::FilledMeteorology, 800, 600);
        const auto direct = vorlant_products::direct::default_direct_map_services()
                                .build_projected_map(field, c.bounds, aspect)
                                .value();
        ASSERT_TRUE(drawn.projected_domain);
        EXPECT_EQ(drawn.projected_domain->extent, (std::array{direct.x_min, direct.x_max, direct.y_min, direct.y_max}));
        ASSERT_EQ(drawn.inverse_raster.has_value(), direct.inverse_raster.has_value());
        if (direct.inverse_raster) {
            EXPECT_EQ(drawn.inverse_raster->geographic_clip, direct.inverse_raster->geographic_clip);
            EXPECT_EQ(drawn.inverse_raster->central_longitude, direct.inverse_raster->central_longitude);
            EXPECT_EQ(drawn.inverse_raster->reference_latitude, direct.inverse_raster->reference_latitude);
            EXPECT_EQ(drawn.inverse_raster->projection.value.index(), direct.inverse_raster->projection.value.index());
        }
        ASSERT_TRUE(drawn.domain_frame);
        vorlant_render::request::MapRenderRequest direct_request =
            vorlant_render::request::MapRenderRequest::contour_only(vorlant_render::request::Field2D{});
        vorlant_products::direct::apply_map_request_settings(direct_request, {direct.near_global_frame, false, false});
        EXPECT_EQ(drawn.domain_frame->inset_px, direct_request.domain_frame->inset_px);
    }
}

// Every map is drawn whatever the others meet: one whose save fails or
// whose render throws is blocked alone with the text, on the lane's own
// workers, in turn and on workers handed in with the request. Before, the
// first failure was the pool's error and the maps already on disk went
// unreported.
TEST(DerivedRecipeRender, WorkerPool) {
    OneThreadJobs handed_in;
    struct Case {
        const char* name;
        std::size_t workers;
        bool handed_in;
    };
    for (const Case c : {Case{"own workers", 2, false}, Case{"in turn", 1, false}, Case{"handed in", 2, true}}) {
        SCOPED_TRACE(c.name);
        const auto out = fresh_dir("pool");
        Domain d(out);
        d.request.map_jobs = c.handed_in ? &handed_in : nullptr;
        const R three[] = {R::Sbcape, R::Vpd2m, R::Dcape};

        RecordingSave ok;
        auto all = d.pool(three, c.workers, ok.services());
        ASSERT_EQ(all.rendered.size(), 3u);
        EXPECT_TRUE(all.blockers.empty());
        std::set<std::string> slugs;
        for (const auto& r : all.rendered) slugs.insert(r.recipe_slug);
        EXPECT_EQ(slugs, (std::set<std::string>{"sbcape", "vpd_2m", "dcape"}));
        if (c.handed_in) EXPECT_NE(handed_in.ran_on, std::this_thread::get_id());

        // The second recipe fails: it alone is blocked, with its text.
        RecordingSave second;
        second.fail = [](const std::filesystem::path& p) { return p.filename().string().find("vpd_2m") != std::string::npos; };
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        auto failed = d.pool(three, c.workers, second.services());
        ASSERT_EQ(failed.blockers.size(), 1u);
        EXPECT_EQ(failed.blockers[0], (DerivedRecipeBlocker{"vpd_2m", DerivedSourceRoute::CanonicalDerived,
                                                            "fake save failed for vorlant_rrfs_a_20240501_6z_f012_conus_vpd_2m.png"}));
        ASSERT_EQ(failed.rendered.size(), 2u);
        EXPECT_TRUE(std::filesystem::exists(out / "vorlant_rrfs_a_20240501_6z_f012_conus_dcape.png"));

        // A throwing render blocks its map with what it threw; the process
        // lives on.
        struct Boom : std::runtime_error {
            using std::runtime_error::runtime_error;
        };
        for (const bool standard : {true, false}) {
            RecordingSave thrower;
            thrower.hook = [standard](const std::filesystem::path& p) {
                if (p.filename().string().find("dcape") == std::string::npos) return;
                if (standard) throw Boom("boom in dcape");
                throw 42;
            };
            auto panicked = d.pool(three, c.workers, thrower.services());
            ASSERT_EQ(panicked.blockers.size(), 1u);
            EXPECT_EQ(panicked.blockers[0].recipe_slug, "dcape");
            EXPECT_EQ(panicked.blockers[0].reason,
                      standard ? "render worker panicked: boom in dcape" : "render worker panicked: unknown panic");
            EXPECT_EQ(panicked.rendered.size(), 2u);
        }
    }
}

// The pool starts the contoured maps first and keeps list order within each
// group; mode 2 contours nothing and mode 3 everything, so the list stays.
TEST(DerivedRecipeRender, ContouredMapsStartFirst) {
    using R = DerivedRecipe;
    const std::vector<R> list = {R::Vpd2m, R::Srh03km, R::Sbcin, R::Sbcape, R::LiftedIndex, R::StpFixed};
    struct Case {
        std::uint8_t mode;
        std::vector<R> queue;
    };
    const std::vector<Case> cases = {
        {0, {R::Srh03km, R::Sbcape, R::StpFixed, R::Vpd2m, R::Sbcin, R::LiftedIndex}},
        {1, {R::Srh03km, R::Sbcape, R::StpFixed, R::Vpd2m, R::Sbcin, R::LiftedIndex}},
        {2, list},
        {3, list},
    };
    for (const Case& c : cases) EXPECT_EQ(derived_render_queue(list, c.mode), c.queue) << int(c.mode);
}

TEST(DerivedRecipeRender, RunnerRefusesUnsafeNamesBeforeAnyDirectory) {
    const auto root = fresh_dir("names");
    auto pair = loaded_pair(ModelId::Hrrr, {}, std::nullopt);
    struct Case {
        std::string slug, date, error;
    };
    for (const Case& c : {Case{"../x", "20240501", "invalid domain slug \"../x\": expected one plain file name"},
                          Case{"a/b", "20240501", "invalid domain slug \"a/b\": expected one plain file name"},
                          Case{"..", "20240501", "invalid domain slug \"..\": expected one plain file name"},
                          Case{"conus", "2024050a", "invalid run date \"2024050a\": expected eight ASCII digits (YYYYMMDD)"},
                          Case{"conus", "202405011", "invalid run date \"202405011\": expected eight ASCII digits (YYYYMMDD)"}}) {
        DerivedBatchRequest q = request_for(root / "out", ModelId::Hrrr);
        q.domain.slug = c.slug;
        q.date_yyyymmdd = c.date;
        q.use_cache = true;
        const R recipes[] = {R::Vpd2m};
        auto r = run_derived_batch_from_loaded_bundles_with_precomputed(q, recipes, pair.set, nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_FALSE(std::filesystem::exists(root / "out"));
    }
}

TEST(DerivedRecipeRender, LabelsOfAGeographicGridLandWhereTheLambertMapDrawsThem) {
    // A 2.5 degree global grid (as GFS) over CONUS, drawn in the Lambert
    // presentation: the labels must be projected as the map is, not in the
    // grid's own degrees (which bunched them at the map's centre).
    const auto out = fresh_dir("labels");
    const auto grid = latlon_grid(144, 73, 90.0, -177.5, 2.5);
    const std::optional<vorlant_core::NativeGridProjection> geographic =
        vorlant_core::NativeGridProjection{vorlant_core::NativeGridProjection::Geographic{}};
    DerivedBatchRequest request = request_for(out, ModelId::Gfs, {-127.0, -66.0, 23.0, 51.0});
    request.place_labels = places::PlaceLabelOverlay{};
    const auto map = derived_projected_map(request, grid, geographic).value();
    RecordingSave save;
    const auto done = render_derived_output_recipe(request, R::Sbcape, grid, geographic, map, request.date_yyyymmdd, 12,
                                                   120, SourceId::Aws, request.model, full_fields(144 * 73),
                                                   {"key-a"}, {}, save.services());
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_EQ(save.calls.size(), 1u);
    const auto& labels = save.calls[0].request.place_labels;
    ASSERT_GE(labels.size(), 5u);
    double x_min = labels[0].x, x_max = labels[0].x;
    for (const auto& l : labels) {
        EXPECT_GE(l.x, map.x_min);
        EXPECT_LE(l.x, map.x_max);
        EXPECT_GE(l.y, map.y_min);
        EXPECT_LE(l.y, map.y_max);
        x_min = std::min(x_min, l.x);
        x_max = std::max(x_max, l.x);
    }
    // Labels spread across the continent: thousands of kilometres, not tens of degrees.
    EXPECT_GT(x_max - x_min, 2.0e6);
}

}  // namespace
