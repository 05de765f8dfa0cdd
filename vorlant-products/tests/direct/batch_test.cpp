// The direct lane of one domain with a recording fake renderer: layout keys,
// file names, the render pool (order, error texts, exceptions, the poisoned
// projected-map cache), composites alone, and the report.

#include "vorlant_products/direct/batch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "golden.hpp"
#include "vorlant_products/direct/domain_cut.hpp"
#include "vorlant_products/direct/recipe_names.hpp"
#include "vorlant_products/direct/spec.hpp"
#include "vorlant_products/derived/render_workers.hpp"
#include "vorlant_products/orchestration/map_workers.hpp"

namespace {

using namespace vorlant_products::direct;
using vorlant_core::FieldSelector;
using vorlant_core::ModelId;
using vorlant_core::SelectedField2D;
using vorlant_render::presentation::ProductVisualMode;
using vorlant_products::common::accumulated_amount;
using vorlant_products::common::accumulated_field;
using vorlant_products::common::MissingWindow;
using vorlant_products::common::plan_accumulation;
using vorlant_products::common::ProductsError;
using vorlant_base::MapEnvironment;

SelectedField2D small_field(const FieldSelector& s) {
    SelectedField2D f;
    f.selector = s;
    f.units = "K";
    f.grid.nx = 4;
    f.grid.ny = 3;
    for (std::size_t j = 0; j < 3; ++j) {
        for (std::size_t i = 0; i < 4; ++i) {
            f.grid.lat.push_back(30.0f + static_cast<float>(j));
            f.grid.lon.push_back(-100.0f + static_cast<float>(i));
            f.values.push_back(static_cast<float>(j * 4 + i));
        }
    }
    return f;
}

struct Batch {
    DirectBatchRequest request;
    PreparedDirectBatch prepared;
};

Batch batch_of(std::vector<std::string> slugs, const std::filesystem::path& out) {
    Batch b;
    b.request.model = ModelId::Hrrr;
    b.request.date_yyyymmdd = "20240101";
    b.request.forecast_hour = 6;
    b.request.domain = {"conus", {-125, -66, 24, 50}};
    b.request.output_dir = out;
    b.request.width = 1600;
    b.request.height = 900;
    b.request.recipe_slugs = std::move(slugs);
    auto planned = plan_direct_recipes(b.request.model, b.request.recipe_slugs);
    EXPECT_TRUE(planned);
    b.prepared.cycle = {"20240101", 0};
    b.prepared.source = vorlant_core::SourceId::Aws;
    b.prepared.model = ModelId::Hrrr;
    b.prepared.recipes = std::move(*planned);
    for (const auto& p : b.prepared.recipes) {
        for (const auto& s : plan_selectors(p.fetch_plan)) b.prepared.fields.emplace(s, small_field(s));
    }
    DirectFetchRuntimeInfo info;
    info.fetch_key = "hrrr:20240101:00z:f006:sfc->sfc";
    info.planned_product = "sfc";
    info.fetched_product = "sfc";
    b.prepared.fetch_runtime["sfc"] = info;
    return b;
}

// Renders by writing a one-line file under the recipe's name after a random
// short delay, and records what it was asked.
class RecordingRenderer : public DirectRecipeRenderer {
public:
    std::function<void(const DirectDomainRender&, const PlannedDirectRecipe&)> before;  // may throw
    std::set<std::string> failing;
    mutable std::mutex mutex;
    mutable std::vector<std::string> rendered;
    mutable std::set<std::thread::id> threads;
    mutable std::vector<ProjectedMapKey> ready_keys;
    mutable int ready_calls = 0;
    bool random_delays = false;
    bool prepare_throws = false;
    // Maps of these layout modes are told their field covers too little.
    std::set<ProductVisualMode> uncovered;
    mutable std::vector<std::size_t> prepared;  // the recipe count of each call
    mutable std::set<std::thread::id> prepare_threads;

    std::array<double, 4> render_bounds(const DirectBatchRequest& r, const SelectedField2D&,
                                        ProductVisualMode) const override {
        return r.domain.bounds;
    }
    bool drawn_by_inverse_raster(const SelectedField2D&, const CropFrame&) const override { return false; }
    std::optional<std::string> frame_coverage_blocker(const vorlant_render::projected_map::ProjectedMap& map,
                                                      const SelectedField2D&) const override {
        for (const auto mode : uncovered) {
            if (map.x_max == static_cast<double>(mode)) return "the field covers 1 % of the map frame (grid spacing 3 km)";
        }
        return std::nullopt;
    }
    bool periodic(const SelectedField2D&) const override { return false; }
    bool lambert_variant() const override { return false; }
    Result<ReadyProjectedMaps, ProductsError> ready_maps(const DirectBatchRequest&, const SelectedField2D&,
                                                         const std::vector<ProjectedMapKey>& keys) const override {
        std::lock_guard lock(mutex);
        ++ready_calls;
        ready_keys = keys;
        ReadyProjectedMaps maps;
        for (const auto& k : keys) {
            // Each map tells its mode by its x_max.
            vorlant_render::projected_map::ProjectedMap m;
            m.x_max = static_cast<double>(k.mode);
            maps.emplace(k, std::make_shared<const vorlant_render::projected_map::ProjectedMap>(std::move(m)));
        }
        return maps;
    }
    void prepare_shared(const DirectDomainRender&, const std::vector<PlannedDirectRecipe>& recipes) const override {
        {
            std::lock_guard lock(mutex);
            prepared.push_back(recipes.size());
            prepare_threads.insert(std::this_thread::get_id());
        }
        if (prepare_throws) throw std::runtime_error("prepared nothing");
    }
    Result<DirectRenderedRecipe, ProductsError> render_recipe(const DirectDomainRender& d,
                                                              const PlannedDirectRecipe& p) const override {
        if (random_delays) {
            thread_local std::mt19937 rng(std::hash<std::thread::id>{}(std::this_thread::get_id()));
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 15));
        }
        if (before) before(d, p);
        {
            std::lock_guard lock(mutex);
            rendered.emplace_back(p.recipe->slug);
            threads.insert(std::this_thread::get_id());
        }
        if (failing.contains(std::string(p.recipe->slug))) {
            return vorlant_base::fail(ProductsError::message("renderer refused"));
        }
        DirectRenderedRecipe r;
        r.recipe_slug = std::string(p.recipe->slug);
        r.output_path = direct_output_path(d.request, d.run.cycle_hour, p.recipe->slug);
        std::ofstream(r.output_path) << p.recipe->slug << "\n";
        r.source_route = std::string(direct_source_route(p.recipe->slug));
        return r;
    }
};

ProductVisualMode mode_of_recipe(const PlannedDirectRecipe& p) {
    return visual_mode_for_direct_recipe(*p.recipe, filled_level_kind(*p.recipe), is_overlay_recipe(*p.recipe));
}

std::filesystem::path fresh_dir(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("vorlant_direct_batch_" + name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    return dir;
}

const std::vector<std::string> kTwelve = {
    "2m_temperature", "2m_dewpoint", "2m_relative_humidity", "mslp_10m_winds", "10m_wind_gusts",
    "precipitable_water", "visibility", "cloud_cover", "500mb_height_winds", "850mb_temperature_height_winds",
    "700mb_rh_height_winds", "composite_reflectivity"};

TEST(DirectBatchNames, FileNamesAndTags) {
    DirectBatchRequest r;
    r.model = ModelId::RrfsA;
    r.date_yyyymmdd = "20240101";
    r.forecast_hour = 6;
    r.domain.slug = "conus";
    r.output_dir = "/out";
    EXPECT_EQ(direct_output_path(r, 0, "2m_temperature"), "/out/vorlant_rrfs_a_20240101_0z_f006_conus_2m_temperature.png");
    const std::pair<const char*, const char*> tags[] = {
        {"  Test Run #1  ", "_test_run_1"}, {"---", ""}, {"", ""}, {"A.b-C", "_a.b-c"},
        {"x\u00a0y\u00e9", "_x_y"},  // a no-break space is white space; é is no ASCII letter
        {"._keep_me_.", "_keep_me"},
    };
    for (const auto& [tag, want] : tags) {
        r.output_name_tag = tag;
        EXPECT_EQ(direct_output_name_suffix(r), want) << tag;
    }
    r.output_name_tag = "run";
    r.ensemble = vorlant_io::earth2_archive::Earth2EnsembleSelector::make_member(7);
    EXPECT_EQ(direct_output_path(r, 12, "x").filename(), "vorlant_rrfs_a_20240101_12z_f006_conus_x_run_m7.png");
    EXPECT_EQ(direct_source_route("composite_reflectivity_uh"), "direct_native_composite_exact");
    EXPECT_EQ(direct_source_route("2m_temperature"), "direct_native_exact");
}

// A title names the window of its accumulation when that does not start
// with the run (by hand). Before, the 114-120 h accumulation of the GFS
// example at F120 was titled "Total QPF".
TEST(DirectBatchNames, AccumulationTitles) {
    struct Case {
        const char* title;
        std::optional<AccumulationWindow> window;
        const char* want;
    };
    const Case cases[] = {
        {"Total QPF", AccumulationWindow{114, 120}, "6-h QPF F114-F120"},
        {"Total QPF", AccumulationWindow{0, 120}, "Total QPF"},
        {"Total QPF", std::nullopt, "Total QPF"},
        {"NBM QPF", AccumulationWindow{6, 12}, "NBM QPF F006-F012"},
        {"Total QPF", AccumulationWindow{47, 48}, "1-h QPF F047-F048"},
    };
    for (const Case& c : cases) EXPECT_EQ(accumulation_title(c.title, c.window), c.want) << c.title;
}

// The amount over a window from the windows held, worked by hand at one
// point. Before, each lane had its own rule: the point series subtracted
// consecutive values whatever their windows (NBM's 10-11 h 1.0 mm and
// 11-12 h 1.2 mm gave 0.2 mm; GFS's 6-7 h bucket less the 0-6 h total was
// clamped to 0), the windowed maps summed one-hour windows and named an
// hour never asked for.
TEST(Accumulation, AmountOverAWindowFromTheWindowsHeld) {
    using W = AccumulationWindow;
    struct Case {
        const char* what;
        W wanted;
        std::vector<W> held;
        std::vector<double> values;
        std::optional<double> amount;  // nothing: refused
        const char* text;               // the plan's or the refusal's text
    };
    const Case cases[] = {
        {"NBM hour 12", {11, 12}, {{11, 12}, {10, 11}}, {1.2, 1.0}, 1.2, "F011-F012"},
        {"GFS bucket hour 7", {6, 7}, {{6, 7}, {0, 6}}, {7.6, 9.0}, 7.6, "F006-F007"},
        {"hour 1 without f000", {0, 1}, {{0, 1}}, {0.5}, 0.5, "F000-F001"},
        {"run totals", {6, 7}, {{0, 7}, {0, 6}}, {16.6, 9.0}, 7.6, "F000-F007 - F000-F006"},
        {"bucket less bucket", {7, 8}, {{6, 8}, {6, 7}}, {8.0, 7.6}, 0.4, "F006-F008 - F006-F007"},
        {"packing noise", {7, 8}, {{0, 8}, {0, 7}}, {16.59, 16.6}, 0.0, "F000-F008 - F000-F007"},
        {"contiguous", {0, 12}, {{6, 12}, {0, 6}}, {5.0, 9.0}, 14.0, "F000-F006 + F006-F012"},
        {"1-h windows", {9, 12}, {{11, 12}, {10, 11}, {9, 10}}, {1.2, 1.0, 3.0}, 5.2,
         "F009-F010 + F010-F011 + F011-F012"},
        {"exact before a chain", {0, 12}, {{6, 12}, {0, 6}, {0, 12}}, {5.0, 9.0, 14.0}, 14.0, "F000-F012"},
        {"instant total at hour 0", {0, 0}, {{0, 0}}, {0.0}, 0.0, "F000-F000"},
        {"SREF 3-h buckets", {0, 6}, {{3, 6}}, {2.0}, std::nullopt,
         "precipitation over F000-F006: window F000-F003 is missing"},
        {"NBM total from 1-h", {0, 12}, {{11, 12}, {6, 12}}, {1.2, 5.0}, std::nullopt,
         "precipitation over F000-F012: window F000-F006 is missing"},
        {"hour before not loaded", {11, 12}, {{9, 12}}, {3.0}, std::nullopt,
         "precipitation over F011-F012: window F011-F012 is missing"},
        {"gap in the middle", {0, 6}, {{0, 1}, {1, 2}, {2, 3}, {4, 5}, {5, 6}}, {1, 1, 1, 1, 1}, std::nullopt,
         "precipitation over F000-F006: window F003-F004 is missing"},
        {"nothing at hour 0", {0, 0}, {}, {}, std::nullopt, "precipitation over F000-F000: window F000-F000 is missing"},
        {"overlapping windows are no sum", {0, 9}, {{0, 6}, {3, 9}}, {6.0, 6.0}, std::nullopt,
         "precipitation over F000-F009: window F006-F009 is missing"},
        {"two windows of one end", {0, 3}, {{0, 6}, {3, 6}}, {9.0, 4.0}, 5.0, "F000-F006 - F003-F006"},
    };
    for (const Case& c : cases) {
        MissingWindow missing;
        const auto plan = plan_accumulation(c.wanted, c.held, &missing);
        ASSERT_EQ(plan.has_value(), c.amount.has_value()) << c.what;
        if (plan) {
            EXPECT_NEAR(accumulated_amount(*plan, c.values), *c.amount, 1e-12) << c.what;
            EXPECT_EQ(plan->text(c.held), c.text) << c.what;
            std::vector<std::vector<double>> fields;
            std::vector<std::span<const double>> spans;
            for (const double v : c.values) fields.push_back({v, std::nan("")});
            for (const auto& f : fields) spans.emplace_back(f);
            const std::vector<double> field = accumulated_field(*plan, spans);
            EXPECT_NEAR(field[0], *c.amount, 1e-12) << c.what;
            EXPECT_TRUE(std::isnan(field[1])) << c.what;  // NaN stays NaN, never a 0 of the clamp
        } else {
            EXPECT_EQ(missing.text(), c.text) << c.what;
        }
    }
}

TEST(Accumulation, WindowsFieldNamesSay) {
    using vorlant_products::common::named_window_hours;
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"gefs_mean_6h_qpf", 6u},       {"hgefs_spread_6h_qpf_stddev", 6u}, {"x_24h_qpf", 24u},
        {"total_qpf", std::nullopt},    {"one_hour_qpf", std::nullopt},     {"gefs_mean_h_qpf", std::nullopt},
        {"gefs_mean_a6h_qpf", std::nullopt},
    };
    for (const auto& [slug, want] : cases) EXPECT_EQ(named_window_hours(slug), want) << slug;
}

TEST(DirectBatchNames, CompositeSizesAndLayoutKeys) {
    const auto precip = composite_layout("precipitation_type", 1600, 900);
    ASSERT_TRUE(precip);
    EXPECT_EQ(precip->image_width(), 1200u);  // two panels of 600
    EXPECT_EQ(precip->image_height(), 900u);  // 70 + 2 x 415
    const auto cloud = composite_layout("cloud_cover_levels", 800, 450);
    ASSERT_TRUE(cloud);
    EXPECT_EQ(cloud->panel_width, 210u);
    EXPECT_EQ(cloud->panel_height, 160u);
    EXPECT_EQ(cloud->header_height, 32u);
    EXPECT_FALSE(composite_layout("2m_temperature", 800, 450));

    const auto planned = plan_direct_recipes(ModelId::Hrrr, {"precipitation_type", "cloud_cover_levels", "2m_temperature",
                                                             "500mb_height_winds", "2m_dewpoint"});
    ASSERT_TRUE(planned);
    const auto keys = direct_layout_keys(1200, 800, *planned);
    const std::vector<ProjectedMapKey> want = {{315, 284, ProductVisualMode::PanelMember},
                                               {450, 369, ProductVisualMode::PanelMember},
                                               {1200, 800, ProductVisualMode::FilledMeteorology},
                                               {1200, 800, ProductVisualMode::UpperAirAnalysis}};
    EXPECT_EQ(keys, want);
    const auto big = direct_layout_keys(1600, 900, *planned);
    EXPECT_EQ(big[0], (ProjectedMapKey{420, 320, ProductVisualMode::PanelMember}));
    EXPECT_EQ(big[1], (ProjectedMapKey{600, 415, ProductVisualMode::PanelMember}));
}

// The workers' taking order: the first map of each wind pair (contoured
// first), the later maps of a pair, then the maps without winds, each part in
// list order. A queue in list order, or one that leaves the second map of a
// pair beside the first, fails.
TEST(DirectBatchPool, LongestMapsAreTakenFirst) {
    struct Case {
        std::vector<std::string> slugs;
        std::vector<std::size_t> order;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{"2m_temperature", "2m_dewpoint"}, {0, 1}},
        // 10 m pair twice, 500 hPa pair twice; the contoured first map leads.
        {{"2m_temperature", "2m_dewpoint_10m_winds", "500mb_height_winds", "precipitable_water",
          "2m_temperature_10m_winds", "500mb_temperature_height_winds"},
         {1, 2, 4, 5, 0, 3}},
        {{"10m_wind_gusts", "850mb_height_winds", "700mb_height_winds", "850mb_dewpoint_height_winds"}, {1, 2, 3, 0}},
    };
    for (const Case& c : cases) {
        const auto planned = plan_direct_recipes(ModelId::Hrrr, c.slugs);
        ASSERT_TRUE(planned);
        EXPECT_EQ(direct_render_order(*planned), c.order) << testing::PrintToString(c.slugs);
    }
}

// The maps come back in recipe order whatever order the workers finish in,
// on the lane's own workers and on the hour's map workers handed in with
// the request (which draw whatever the lane's own count says).
TEST(DirectBatchPool, ResultsInRecipeOrderUnderRandomDelays) {
    auto hour = vorlant_products::orchestration::MapWorkers::start(3).value();
    const auto view = hour->ranked(0);
    for (const bool on_hour_workers : {false, true}) {
        SCOPED_TRACE(on_hour_workers ? "hour's map workers" : "own workers");
        const MapEnvironment threads{{"VORLANT_RENDER_THREADS", on_hour_workers ? "1" : "4"}};
        const auto dir = fresh_dir("order");
        Batch b = batch_of(kTwelve, dir);
        b.request.map_jobs = on_hour_workers ? view.get() : nullptr;
        RecordingRenderer renderer;
        renderer.random_delays = true;
        const auto report = run_direct_batch_from_prepared_with_total_start(
            b.request, b.prepared, std::chrono::steady_clock::now(), renderer, threads);
        ASSERT_TRUE(report) << report.error().message();
        ASSERT_EQ(report->recipes.size(), kTwelve.size());
        for (std::size_t i = 0; i < kTwelve.size(); ++i) {
            EXPECT_EQ(report->recipes[i].recipe_slug, kTwelve[i]);
            EXPECT_TRUE(std::filesystem::exists(report->recipes[i].output_path));
        }
        EXPECT_EQ(renderer.rendered.size(), kTwelve.size());  // every index handed out once
        EXPECT_GT(renderer.threads.size(), 1u);
        EXPECT_LE(renderer.threads.size(), on_hour_workers ? 3u : 4u);
        EXPECT_FALSE(renderer.threads.contains(std::this_thread::get_id()));
        EXPECT_EQ(renderer.ready_calls, 1);
        EXPECT_EQ(renderer.prepared.size(), 1u);  // the shared work runs ahead
        std::filesystem::remove_all(dir);
    }
}

TEST(DirectBatchPool, MapsWhoseFieldMissesTheFrameAreBlockedNotDrawn) {
    // The maps of one mode (that of 500 hPa heights and winds) are told their
    // field covers almost none of the frame: they are blockers after the
    // prepared ones, the others drawn in recipe order.
    const MapEnvironment threads{{"VORLANT_RENDER_THREADS", "4"}};
    const auto dir = fresh_dir("uncovered");
    Batch b = batch_of({"2m_temperature", "500mb_height_winds", "precipitable_water", "mslp_10m_winds"}, dir);
    b.prepared.blockers = {{"visibility", "missing GRIB message for filled selector visibility_surface"}};
    RecordingRenderer renderer;
    for (const auto& p : b.prepared.recipes) {
        if (p.recipe->slug == "500mb_height_winds") renderer.uncovered.insert(mode_of_recipe(p));
    }
    const auto report = run_direct_batch_from_prepared_with_total_start(
        b.request, b.prepared, std::chrono::steady_clock::now(), renderer, threads);
    ASSERT_TRUE(report) << report.error().message();
    std::vector<std::string> drawn, blocked;
    for (const auto& r : report->recipes) drawn.push_back(r.recipe_slug);
    for (const auto& r : report->blockers) blocked.push_back(r.recipe_slug + ": " + r.reason);
    std::vector<std::string> want_drawn, want_blocked = {
        "visibility: missing GRIB message for filled selector visibility_surface"};
    for (const auto& p : b.prepared.recipes) {
        if (renderer.uncovered.contains(mode_of_recipe(p))) {
            want_blocked.push_back(std::string(p.recipe->slug) +
                                   ": the field covers 1 % of the map frame (grid spacing 3 km)");
        } else {
            want_drawn.push_back(std::string(p.recipe->slug));
        }
    }
    ASSERT_GT(want_blocked.size(), 1u);
    ASSERT_FALSE(want_drawn.empty());
    EXPECT_EQ(drawn, want_drawn);
    EXPECT_EQ(blocked, want_blocked);
    EXPECT_EQ(renderer.rendered.size(), want_drawn.size());
    std::filesystem::remove_all(dir);
}

TEST(DirectBatchPool, OneRecipeRendersOnTheCallingThread) {
    const MapEnvironment threads{{"VORLANT_RENDER_THREADS", "8"}};
    const auto dir = fresh_dir("one");
    Batch b = batch_of({"2m_temperature"}, dir);
    RecordingRenderer renderer;
    const auto report = run_direct_batch_from_prepared_with_total_start(
        b.request, b.prepared, std::chrono::steady_clock::now(), renderer, threads);
    ASSERT_TRUE(report);
    EXPECT_EQ(renderer.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    std::filesystem::remove_all(dir);
}

TEST(DirectBatchPool, SharedWorkIsPreparedOnceBesideSeveralWorkers) {
    const auto dir = fresh_dir("prepare");
    Batch b = batch_of(kTwelve, dir);
    struct Case {
        const char* threads;
        bool throws;
        std::size_t calls;
    };
    // One worker meets the work in its maps; a throwing preparation only
    // loses the head start.
    for (const Case& c : {Case{"4", false, 1}, Case{"4", true, 1}, Case{"1", false, 0}}) {
        const MapEnvironment threads{{"VORLANT_RENDER_THREADS", c.threads}};
        RecordingRenderer renderer;
        renderer.prepare_throws = c.throws;
        const auto report = run_direct_batch_from_prepared_with_total_start(
            b.request, b.prepared, std::chrono::steady_clock::now(), renderer, threads);
        ASSERT_TRUE(report) << c.threads << " " << c.throws;
        EXPECT_EQ(report->recipes.size(), kTwelve.size());
        ASSERT_EQ(renderer.prepared.size(), c.calls) << c.threads << " " << c.throws;
        if (c.calls == 0) continue;
        EXPECT_EQ(renderer.prepared[0], kTwelve.size());
        EXPECT_FALSE(renderer.prepare_threads.contains(std::this_thread::get_id()));
        for (const auto& id : renderer.threads) EXPECT_FALSE(renderer.prepare_threads.contains(id));
    }
    std::filesystem::remove_all(dir);
}

// Every map is drawn whatever the others meet; one that fails or throws is
// blocked alone, naming why: in turn, on the lane's own workers, on the
// hour's map workers handed in with the request, and so from a thread the
// lane was started on itself. Before, the first failure failed the whole
// lane (in turn the later maps were never drawn), a throw read "parallel
// direct render worker panicked" naming nothing, and on a thread of its
// own the lane lost the hour's workers.
TEST(DirectBatchPool, AMapThatFailsIsBlockedAlone) {
    struct Where {
        const char* name;
        const char* threads;  // VORLANT_RENDER_THREADS
        bool hour_workers;
    };
    struct Fault {
        const char* name;
        std::function<void(RecordingRenderer&)> set;
        std::string slug;
        std::string reason;
        std::size_t attempted;  // renders that reached the recorder
    };
    const Fault faults[] = {
        {"an error", [](RecordingRenderer& r) { r.failing = {"visibility"}; }, "visibility",
         "failed rendering recipe 'visibility': renderer refused", kTwelve.size()},
        {"a throw",
         [](RecordingRenderer& r) {
             r.before = [](const DirectDomainRender&, const PlannedDirectRecipe& p) {
                 if (p.recipe->slug == "cloud_cover") throw std::runtime_error("lost a layer");
             };
         },
         "cloud_cover", "render worker panicked: lost a layer", kTwelve.size() - 1},
    };
    auto hour = vorlant_products::orchestration::MapWorkers::start(3).value();
    const auto hour_view = hour->ranked(0);
    for (const Where w : {Where{"in turn", "1", false}, Where{"own workers", "4", false},
                          Where{"hour's workers", "1", true}}) {
        for (const Fault& f : faults) {
            SCOPED_TRACE(std::string(w.name) + ", " + f.name);
            const MapEnvironment threads{{"VORLANT_RENDER_THREADS", w.threads}};
            const auto dir = fresh_dir("blocked_alone");
            Batch b = batch_of(kTwelve, dir);
            b.request.map_jobs = w.hour_workers ? hour_view.get() : nullptr;
            RecordingRenderer renderer;
            f.set(renderer);
            std::optional<Result<DirectBatchReport, ProductsError>> report;
            std::thread::id lane_thread;
            // The lane on a thread of its own, as a lane of a domain run is.
            std::jthread([&] {
                lane_thread = std::this_thread::get_id();
                report.emplace(run_direct_batch_from_prepared_with_total_start(
                    b.request, b.prepared, std::chrono::steady_clock::now(), renderer, threads));
            }).join();
            ASSERT_TRUE(*report) << (*report).error().message();
            const DirectBatchReport& r = **report;
            EXPECT_EQ(r.blockers, (std::vector<DirectRecipeBlocker>{{f.slug, f.reason}}));
            ASSERT_EQ(r.recipes.size(), kTwelve.size() - 1);
            for (const auto& rec : r.recipes) EXPECT_NE(rec.recipe_slug, f.slug);
            EXPECT_EQ(renderer.rendered.size(), f.attempted);
            if (w.hour_workers) {
                EXPECT_LE(renderer.threads.size(), 3u);
                EXPECT_FALSE(renderer.threads.contains(lane_thread));
            }
            std::filesystem::remove_all(dir);
        }
    }
}

TEST(DirectBatchPool, PoisonedProjectedMapCache) {
    // A worker that fails while it holds the projected-map lock poisons the
    // cache; every later taker stops, and each of those maps is blocked
    // naming the poisoned cache.
    ProjectedMapCache cache;
    EXPECT_THROW(cache.with_lock([](auto&) { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_TRUE(cache.poisoned());
    try {
        (void)cache.find({1, 1, ProductVisualMode::PanelMember});
        ADD_FAILURE() << "a poisoned cache answered";
    } catch (const ProjectedMapCachePoisoned& e) {
        EXPECT_STREQ(e.what(), "projected map cache poisoned");
    }

    const MapEnvironment threads{{"VORLANT_RENDER_THREADS", "4"}};
    const auto dir = fresh_dir("poison");
    Batch b = batch_of(kTwelve, dir);
    RecordingRenderer renderer;
    std::atomic<int> poisoned_seen{0};
    renderer.before = [&](const DirectDomainRender& d, const PlannedDirectRecipe& p) {
        if (p.recipe->slug == "2m_temperature") {
            d.caches.projected_maps->with_lock([](auto&) { throw std::runtime_error("copy failed"); });
        }
        try {
            (void)d.caches.projected_maps->find({1600, 900, ProductVisualMode::FilledMeteorology});
        } catch (const ProjectedMapCachePoisoned&) {
            ++poisoned_seen;
            throw;
        }
    };
    const auto report = run_direct_batch_from_prepared_with_total_start(
        b.request, b.prepared, std::chrono::steady_clock::now(), renderer, threads);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_GE(poisoned_seen.load(), 1);
    ASSERT_FALSE(report->blockers.empty());
    EXPECT_EQ(report->blockers.size() + report->recipes.size(), kTwelve.size());
    for (const auto& blocker : report->blockers) {
        EXPECT_TRUE(blocker.reason == "render worker panicked: copy failed" ||
                    blocker.reason == "render worker panicked: projected map cache poisoned")
            << blocker.recipe_slug << ": " << blocker.reason;
    }
    std::filesystem::remove_all(dir);
}

TEST(DirectBatchPool, CompositesAloneAreRendered) {
    // Before: without a selector-bound fill no reference field existed, and
    // the batch rendered nothing and reported success.
    const MapEnvironment threads{{"VORLANT_RENDER_THREADS", "2"}};
    const auto dir = fresh_dir("composites");
    Batch b = batch_of({"cloud_cover_levels", "precipitation_type"}, dir);
    RecordingRenderer renderer;
    const auto report = run_direct_batch_from_prepared_with_total_start(
        b.request, b.prepared, std::chrono::steady_clock::now(), renderer, threads);
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(report->recipes.size(), 2u);
    EXPECT_EQ(report->recipes[0].recipe_slug, "cloud_cover_levels");
    EXPECT_EQ(report->recipes[1].source_route, "direct_native_composite_exact");
    EXPECT_EQ(renderer.ready_calls, 0);  // each composite builds its own panel map
    std::filesystem::remove_all(dir);
}

namespace {

// Cuts the fields of a batch over the box 10..15 E, 5..8 N and expects each
// to come out as its own cut would; returns how many shapes they have.
std::size_t expect_each_field_cut_on_its_own(const DirectFields& fields) {
    DirectBatchRequest q;
    q.domain = {"box", {10, 15, 5, 8}};
    const RecordingRenderer renderer;
    const auto cut = cut_direct_fields(q, {}, fields, renderer);
    EXPECT_TRUE(cut) << cut.error().message();
    if (!cut) return 0;
    EXPECT_EQ(cut->size(), fields.size());
    const CropFrame frame = crop_frame(10, 15, 5, 8);
    std::set<std::pair<std::size_t, std::size_t>> shapes;
    for (const auto& [selector, f] : fields) {
        SCOPED_TRACE(selector.display());
        const auto want = cut_direct_field(f, frame, field_crop_settings(false), false, false);
        EXPECT_TRUE(want && want->has_value());
        const SelectedField2D* got = cut->find(selector);
        EXPECT_NE(got, nullptr);
        if (!want || !want->has_value() || got == nullptr) continue;
        EXPECT_EQ(got->grid.nx, (*want)->grid.nx);
        EXPECT_EQ(got->grid.ny, (*want)->grid.ny);
        EXPECT_EQ(got->grid.lat, (*want)->grid.lat);
        EXPECT_EQ(got->grid.lon, (*want)->grid.lon);
        EXPECT_EQ(got->values, (*want)->values);
        shapes.insert({got->grid.nx, got->grid.ny});
    }
    return shapes.size();
}

}  // namespace

// Fields on one grid share its window; a field on another grid, even one of
// the same size, gets its own. Each field must come out as its own cut would.
TEST(DirectBatchCut, EachFieldIsCutOnItsOwnGrid) {
    // A projected grid of 1 degree cells, value = row * 10000 + column.
    const auto field = [](std::uint32_t height_m, std::size_t nx, std::size_t ny, float lat0, float lon0) {
        SelectedField2D f;
        f.selector = {vorlant_core::CanonicalField::Temperature, vorlant_core::VerticalSelector::height_above_ground(height_m), {}};
        f.units = "K";
        f.grid.nx = nx;
        f.grid.ny = ny;
        for (std::size_t j = 0; j < ny; ++j) {
            for (std::size_t i = 0; i < nx; ++i) {
                f.grid.lat.push_back(lat0 + static_cast<float>(j));
                f.grid.lon.push_back(lon0 + static_cast<float>(i));
                f.values.push_back(static_cast<float>(j * 10000 + i + height_m));
            }
        }
        return f;
    };
    DirectFields fields;
    for (const SelectedField2D& f : {field(1, 40, 20, 0, 0), field(2, 40, 20, 0, 0), field(3, 40, 20, 0, -5),
                                     field(4, 40, 20, 0, 0), field(5, 20, 40, 0, 0), field(6, 40, 20, -3, 0),
                                     field(7, 40, 20, 0, -5)}) {
        fields.emplace(f.selector, f);
    }
    expect_each_field_cut_on_its_own(fields);
}

// Grids are compared with the first field's in blocks side by side: a grid
// that differs in one coordinate far into either array is still its own.
TEST(DirectBatchCut, GridsDifferingLateInOneArrayAreTheirOwn) {
    // 200 x 120 cells of 1 degree, latitudes from -100 so that the frame's
    // rows lie past the first 16384 values.
    const auto field = [](std::uint32_t height_m) {
        SelectedField2D f;
        f.selector = {vorlant_core::CanonicalField::Temperature, vorlant_core::VerticalSelector::height_above_ground(height_m), {}};
        f.units = "K";
        f.grid.nx = 200;
        f.grid.ny = 120;
        for (std::size_t j = 0; j < 120; ++j) {
            for (std::size_t i = 0; i < 200; ++i) {
                f.grid.lat.push_back(-100.0f + static_cast<float>(j));
                f.grid.lon.push_back(static_cast<float>(i));
                f.values.push_back(static_cast<float>(j * 1000 + i));
            }
        }
        return f;
    };
    struct Change {
        std::uint32_t height;
        std::size_t index;  // of the point moved
        std::optional<float> lat, lon;
    };
    const Change changes[] = {
        {1, 0, {}, {}},                // the first field
        {2, 0, {}, {}},                // the same grid
        {3, 106 * 200 + 100, {}, 12},  // a point of an inside row moved into the frame by its longitude alone
        {4, 119 * 200 + 12, 6, {}},    // a point of an inside column moved into the frame by its latitude alone
        {5, 0, {}, {}},                // the same grid again, after two others
    };
    DirectFields fields;
    for (const Change& c : changes) {
        SelectedField2D f = field(c.height);
        if (c.lat) f.grid.lat[c.index] = *c.lat;
        if (c.lon) f.grid.lon[c.index] = *c.lon;
        fields.emplace(f.selector, std::move(f));
    }
    // The moved points widen their fields' windows: three shapes in all.
    EXPECT_EQ(expect_each_field_cut_on_its_own(fields), 3u);
}

TEST(DirectBatchReport, NamesAreCheckedBeforeAnyDirectory) {
    const auto dir = fresh_dir("names");
    RecordingRenderer renderer;
    for (const char* slug : {"../up", "a/b", "", ".."}) {
        Batch b = batch_of({"2m_temperature"}, dir / "out");
        b.request.domain.slug = slug;
        const auto report = run_direct_batch_from_prepared_with_total_start(b.request, b.prepared,
                                                                            std::chrono::steady_clock::now(), renderer);
        ASSERT_FALSE(report) << slug;
        EXPECT_TRUE(report.error().message().starts_with("invalid domain slug ")) << report.error().message();
    }
    Batch b = batch_of({"2m_temperature"}, dir / "out");
    b.request.date_yyyymmdd = "2024-1-1";
    const auto report = run_direct_batch_from_prepared_with_total_start(b.request, b.prepared,
                                                                        std::chrono::steady_clock::now(), renderer);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), "invalid run date \"2024-1-1\": expected eight ASCII digits (YYYYMMDD)");
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_TRUE(renderer.rendered.empty());
}

TEST(DirectBatchReport, EmptyBatchAndTotalFromTheCallersInstant) {
    const auto dir = fresh_dir("empty");
    Batch b = batch_of({}, dir);
    b.prepared.blockers = {{"2m_temperature", "missing GRIB message for filled selector temperature_2m_agl"}};
    RecordingRenderer renderer;
    const auto start = std::chrono::steady_clock::now() - std::chrono::seconds(5);
    const auto report = run_direct_batch_from_prepared_with_total_start(b.request, b.prepared, start, renderer);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->recipes.empty());
    EXPECT_EQ(report->blockers, b.prepared.blockers);
    EXPECT_GE(report->total_ms, 5000u);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    const auto perms = std::filesystem::status(dir).permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_write | std::filesystem::perms::others_write),
              std::filesystem::perms::none);
    std::filesystem::remove_all(dir);
}

TEST(DirectBatchReport, JsonGolden) {
    DirectBatchReport r;
    r.model = ModelId::Hrrr;
    r.date_yyyymmdd = "20240101";
    r.cycle_utc = 12;
    r.forecast_hour = 6;
    r.source = vorlant_core::SourceId::Nomads;
    r.domain = {"conus", {-125.5, -66, 24, 50}};
    DirectFetchTiming t;
    t.product = "sfc";
    t.fetch_ms = 11;
    t.parse_ms = 7;
    t.extract_ms = 8;
    t.total_ms = 9;
    t.fetch_cache_hit = true;
    t.extract_cache_hits = 3;
    t.runtime_fetch = {"hrrr:20240101:12z:f006:sfc->sfc", "sfc", "sfc", {"nat", "sfc"},
                       vorlant_core::SourceId::Nomads, vorlant_core::SourceId::Aws, "https://example/x.grib2",
                       std::nullopt};
    t.input_fetch.fetch_key = t.runtime_fetch.fetch_key;
    t.input_fetch.planned_family = "sfc";
    t.input_fetch.planned_family_aliases = {"nat"};
    t.input_fetch.request.model = ModelId::Hrrr;
    t.input_fetch.request.cycle = {"20240101", 12};
    t.input_fetch.request.forecast_hour = 6;
    t.input_fetch.request.product = "sfc";
    t.input_fetch.resolved_source = vorlant_core::SourceId::Aws;
    t.input_fetch.resolved_url = "https://example/x.grib2";
    t.input_fetch.resolved_family = "sfc";
    t.input_fetch.bytes_len = 42;
    t.input_fetch.bytes_sha256 = std::string(64, 'a');
    r.fetches = {t};
    DirectRenderedRecipe x;
    x.recipe_slug = "2m_temperature";
    x.title = "2m AGL Temperature";
    x.source_route = "direct_native_exact";
    x.grib_product = "sfc";
    x.fetched_grib_product = "sfc";
    x.resolved_source = vorlant_core::SourceId::Aws;
    x.resolved_url = "https://example/x.grib2";
    x.output_path = "/out/vorlant_hrrr_20240101_12z_f006_conus_2m_temperature.png";
    x.content_identity = {1234, std::string(64, 'b')};
    x.input_fetch_keys = {t.runtime_fetch.fetch_key};
    x.timing.project_ms = 1;
    x.timing.total_ms = 20;
    x.timing.render_ms = 19;
    r.recipes = {x};
    r.blockers = {{"visibility", "missing GRIB message for filled selector visibility_surface"}};
    r.total_ms = 321;
    direct_test::expect_golden(vorlant_base::json::to_pretty_text(r) + "\n", "direct_batch_report.golden.json");
}

}  // namespace
