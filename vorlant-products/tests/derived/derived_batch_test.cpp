// The derived batch runner and the stand-alone batch on a small Lambert pair
// that ecCodes wrote (make_derived_fixtures.py), served by a fetcher that
// answers from those files and counts its calls, with counting run searches
// and a recording PNG save; one run draws real maps.

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorlant_io/cache/fetch_cache.hpp"

#include "render_support.hpp"
#include "vorlant_products/derived/standalone_batch.hpp"
#include "vorlant_products/plans/surface_decode.hpp"

namespace {

using namespace derived_test;
using vorlant_core::CanonicalBundleDescriptor;
using vorlant_core::ModelId;
using vorlant_core::SourceId;
using R = DerivedRecipe;
namespace fs = std::filesystem;

// An unset variable gives an empty path, which SetUp reads as the sign to skip. The plan and
// window tests below need no files and run either way.
fs::path fixtures() {
    const char* dir = std::getenv("DERIVED_FIXTURES");
    return dir != nullptr ? fs::path(dir) : fs::path();
}

// A file that can't be opened gives an empty vector and no error, so a missing fixture shows up
// later, when its bytes are decoded, not at the fetch.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Answers every product from one of the fixture files, counting calls.
struct Archive {
    // Maps the product name of a request to the file that answers it. Two products may share a
    // file. services() copies this map, so a test that swaps an entry must do so before it calls
    // services().
    std::map<std::string, std::string> files = {{"sfc", "pair_sfc_native.grib2"},
                                                {"prs", "pair_prs.grib2"},
                                                {"nat-na", "pair_sfc.grib2"},
                                                {"prs-na", "pair_prs.grib2"},
                                                {"pgrb2.0p25", "pair_all.grib2"}};
    // Held by shared_ptr so that the lambdas handed out by services() keep the counters alive and
    // count into the same ones the test reads. They are atomic because fetches may come from
    // several threads.
    std::shared_ptr<std::atomic<int>> fetches = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> probes = std::make_shared<std::atomic<int>>(0);

    // Builds the services around copies of the map and the counter pointers, so the lambdas hold
    // no reference to the Archive. The counters are not reset here: they add up over all the runs
    // of one test.
    DerivedStandaloneServices services(RecordingSave& save) const {
        DerivedStandaloneServices s;
        s.batch.render = save.services();
        auto files_copy = files;
        auto f = fetches;
        s.fetcher = [files_copy, f](const vorlant_io::FetchRequest& r, const fs::path&, bool)
            -> vorlant_base::Result<vorlant_io::cache::CachedFetchResult, vorlant_io::IoError> {
            // Counted before the lookup, so a request for an unknown product counts too, and a
            // test that expects zero fetches also rules out failed ones.
            ++*f;
            const auto it = files_copy.find(r.request.product);
            // An unlisted product is an error, not an empty result, so a plan that asks for
            // something outside the table fails its run.
            if (it == files_copy.end()) {
                return vorlant_base::fail(vorlant_io::IoError::Wrf{"no fixture for " + r.request.product});
            }
            vorlant_io::cache::CachedFetchResult out;
            out.result.bytes = read_bytes(fixtures() / it->second);
            out.result.source = SourceId::Aws;
            out.result.url = "http://127.0.0.1/" + r.request.product;
            return out;
        };
        // Both run searches add to this one counter, so a count of 1 means one search of either
        // kind. They ignore the source and hour they are asked for and answer with the 6z run of
        // the fixture date.
        auto p = probes;
        s.latest_at_hour = [p](ModelId m, std::optional<SourceId>, std::string_view, std::uint16_t)
            -> vorlant_base::Result<vorlant_models::LatestAvailableRun, vorlant_models::ModelError> {
            ++*p;
            return vorlant_models::LatestAvailableRun{m, {"20240501", 6}, SourceId::Aws};
        };
        s.latest_for_products = [p](ModelId m, std::optional<SourceId>, std::string_view,
                                    const std::vector<std::string>&, std::uint16_t)
            -> vorlant_base::Result<vorlant_models::LatestAvailableRun, vorlant_models::ModelError> {
            ++*p;
            return vorlant_models::LatestAvailableRun{m, {"20240501", 6}, SourceId::Aws};
        };
        return s;
    }
};

// Inside the pair's grid (about 30..39 N, 102..89 W), well away from its edges.
constexpr std::array<double, 4> kSubDomain = {-98.0, -94.0, 33.0, 36.5};
// Reaches past the pair's grid on all four sides, so nothing is cut away.
constexpr std::array<double, 4> kWholeGrid = {-115.0, -75.0, 20.0, 50.0};

// Gives each test its own output folder, archive and recording save, so counts and caches start
// anew with every test.
class DerivedBatch : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, so out_ stays empty; the test body is then not
        // run.
        if (fixtures().empty()) GTEST_SKIP() << "DERIVED_FIXTURES is not set (run through ctest)";
        // The folder is named after the running test, which keeps one test's decode caches from
        // turning another's expected cache miss into a hit.
        out_ = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    // Bounds are west, east, south, north in degrees. Tests change the returned request where they
    // need another cycle, source or mode; as it stands it carries an explicit cycle, so no run
    // search is made.
    DerivedBatchRequest request(ModelId model, std::vector<std::string> recipes,
                                std::array<double, 4> bounds = kSubDomain) const {
        DerivedBatchRequest q = request_for(out_ / "maps", model, bounds);
        q.cache_root = out_ / "cache";
        q.recipe_slugs = std::move(recipes);
        q.forecast_hour = 12;
        // The request holds a pointer to the fixture's member, so it must not outlive the test.
        q.env = &env_;
        return q;
    }
    // Frames follow the requested bounds, so that a sub-domain of the
    // Lambert pair is a window of it (a projected grid's default frame is
    // its whole domain).
    const vorlant_base::MapEnvironment env_{{"VORLANT_PROJECTED_FRAME_SOURCE", "bounds"}};
    fs::path out_;
    Archive archive_;
    RecordingSave save_;
};

TEST(DerivedPlan, FamiliesOfTheDerivedPlan) {
    const vorlant_models::LatestAvailableRun run{ModelId::Gfs, {"20240501", 6}, SourceId::Aws};
    // Flattens a plan to one string, bundle by bundle in plan order, so that a single comparison
    // checks the number of bundles, their order, their products and their families.
    const auto describe = [](const planner::ExecutionPlan& plan) {
        std::string text;
        for (const auto& b : plan.bundles) {
            text += fmt::format("{} {} [", b.id.descriptor.display(), b.fetch_product);
            for (const auto& f : b.planned_family_slugs()) text += f + ";";
            text += "] ";
        }
        return text;
    };
    const auto routes = [](std::vector<R> recipes) {
        return plan_native_thermo_routes_with_surface_product(ModelId::Gfs, recipes, DerivedSourceMode::Canonical,
                                                              std::nullopt)
            .value();
    };
    // Sbcape has a native route here and Vpd2m has none, hence one route for two recipes. The plan
    // then holds a surface bundle for the computed map and a native bundle beside it, though both
    // name the same product.
    const auto light = routes({R::Sbcape, R::Vpd2m});
    ASSERT_EQ(light.native_routes.size(), 1u);
    EXPECT_EQ(describe(build_derived_execution_plan(run, 12, std::nullopt, std::nullopt, false, true,
                                                    light.native_routes)),
              "surface_analysis pgrb2.0p25 [sfc;] native_analysis pgrb2.0p25 [thermo-native:pgrb2.0p25;] ");
    // No native bundle appears for Mlcape although its routes are passed in: it is computed from
    // the surface and pressure bundles. With the pressure bundle present, the surface family is
    // named after the product and no longer "sfc".
    const auto ml = routes({R::Mlcape});
    EXPECT_EQ(describe(build_derived_execution_plan(run, 12, std::nullopt, std::nullopt, true, true, ml.native_routes)),
              "surface_analysis pgrb2.0p25 [pgrb2.0p25;] pressure_analysis pgrb2.0p25 [pgrb2.0p25;] ");
    // Two native recipes on the same product fold into one bundle with one family. With both flags
    // false there is no surface or pressure bundle at all.
    const auto two = routes({R::Sbcape, R::Sbcin});
    ASSERT_EQ(two.native_routes.size(), 2u);
    EXPECT_EQ(describe(build_derived_execution_plan(run, 12, std::nullopt, std::nullopt, false, false,
                                                    two.native_routes)),
              "native_analysis pgrb2.0p25 [thermo-native:pgrb2.0p25;] ");
}

TEST_F(DerivedBatch, NamesAndCyclesFailBeforeAnyRequest) {
    auto services = archive_.services(save_);
    // One unknown name fails the whole batch, even beside a good one, and the message starts with
    // the name at fault.
    auto bad = request(ModelId::Hrrr, {"sbcape", "nonesuch"});
    auto r = run_derived_batch(bad, services);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("nonesuch: ")) << r.error().message();

    auto cycle = request(ModelId::Hrrr, {"vpd_2m"});
    // Hours run from 0 to 23, so 24 is the first value past the range.
    cycle.cycle_utc = 24;
    EXPECT_FALSE(run_derived_batch(cycle, services));

    auto slug = request(ModelId::Hrrr, {"vpd_2m"});
    // The domain slug becomes part of the map's file name, so one that holds a path separator is
    // refused.
    slug.domain.slug = "../x";
    EXPECT_FALSE(run_derived_batch(slug, services));
    // The counters cover all three runs above: none got as far as a run search or a fetch, and no
    // map folder was made.
    EXPECT_EQ(*archive_.probes, 0);
    EXPECT_EQ(*archive_.fetches, 0);
    EXPECT_FALSE(fs::exists(out_ / "maps"));
}

TEST_F(DerivedBatch, AllBlockedResolvesTheRunAndFetchesNothing) {
    auto q = request(ModelId::Hrrr, {"dcape", "vpd_2m"});
    // Without a cycle the run has to be searched for, which accounts for the one probe; the 6 in
    // the report comes from the archive's answer.
    q.cycle_utc.reset();
    q.source_mode = DerivedSourceMode::Fastest;
    auto report = run_derived_batch(q, archive_.services(save_)).value();
    EXPECT_EQ(*archive_.probes, 1);
    EXPECT_EQ(*archive_.fetches, 0);
    // Blocked recipes are not an error: the call succeeds with two blockers and an empty recipe
    // list. With nothing left to draw, no file is fetched.
    EXPECT_EQ(report.blockers.size(), 2u);
    EXPECT_TRUE(report.recipes.empty());
    EXPECT_EQ(report.cycle_utc, 6);
}

TEST_F(DerivedBatch, CaseCPairCroppedAndComputed) {
    auto q = request(ModelId::Hrrr, {"vpd_2m", "sbcape", "stp_fixed", "srh_0_3km"});
    auto report = run_derived_batch(q, archive_.services(save_)).value();
    EXPECT_EQ(*archive_.probes, 0);  // explicit cycle
    // One surface and one pressure file serve all four recipes; the inputs are fetched per batch,
    // not per recipe.
    EXPECT_EQ(*archive_.fetches, 2);
    ASSERT_EQ(report.recipes.size(), 4u);
    // Reports keep the order of the request, so index 1 is sbcape. In the file name the cycle is
    // not padded (6z) while the forecast hour has three digits (f012).
    EXPECT_EQ(report.recipes[1].output_path, out_ / "maps" / "vorlant_hrrr_20240501_6z_f012_conus_sbcape.png");
    EXPECT_EQ(report.input_fetches.size(), 2u);
    EXPECT_TRUE(report.shared_timing.fetch_decode);
    EXPECT_FALSE(report.shared_timing.memory_profile);  // not RRFS-A
    ASSERT_EQ(save_.calls.size(), 4u);
    // Computed on the cropped window, not on the 48 x 36 grid.
    const auto cells = save_.calls[0].request.field.values.size();
    EXPECT_LT(cells, 48u * 36u);
    EXPECT_EQ(report.source, SourceId::Aws);
    // Holds for vpd_2m as well, which could be computed from the surface file alone: in a batch
    // that loads the pair, each recipe lists both inputs.
    for (const auto& rec : report.recipes) EXPECT_EQ(rec.input_fetch_keys.size(), 2u);
}

TEST_F(DerivedBatch, CaseASurfaceOnlyFetchesTheSurfaceFile) {
    auto q = request(ModelId::Hrrr, {"vpd_2m", "wetbulb_2m"});
    q.source.reset();  // explicit cycle, no source asked: the report names the source that served
    auto report = run_derived_batch(q, archive_.services(save_)).value();
    // Both recipes need surface fields alone, so the pressure file is not fetched, and the pair's
    // fetch_decode timing stays unset.
    EXPECT_EQ(*archive_.fetches, 1);
    EXPECT_EQ(report.recipes.size(), 2u);
    EXPECT_FALSE(report.shared_timing.fetch_decode);
    EXPECT_EQ(report.source, SourceId::Aws);
    EXPECT_EQ(save_.calls.at(0).request.subtitle_right.value_or(""), "source: aws");
}

// Loads the bundles and computes the shared fields once with the real kernels, then swaps in
// kernels that fail. The run can then succeed only if it takes its values from the shared fields.
TEST_F(DerivedBatch, PrecomputedFieldsAreCroppedNotComputed) {
    auto q = request(ModelId::Hrrr, {"vpd_2m", "srh_0_3km"});
    const auto routes =
        plan_native_thermo_routes_with_surface_product(ModelId::Hrrr, std::vector<R>{R::Vpd2m, R::Srh03km},
                                                       DerivedSourceMode::Canonical, std::nullopt)
            .value();
    const vorlant_models::LatestAvailableRun run{ModelId::Hrrr, {"20240501", 6}, SourceId::Aws};
    auto services = archive_.services(save_);
    auto loaded = runtime::load_execution_plan(
                      build_derived_execution_plan(run, 12, std::nullopt, std::nullopt, true, true, {}),
                      runtime::PlanLoadOptions{q.cache_root, std::nullopt, false}, services.fetcher)
                      .value();
    const std::vector<R> recipes = {R::Vpd2m, R::Srh03km};
    // Must come before the kernels are replaced below. The fields cover the grid of the loaded
    // bundles, not the request's sub-domain, so the batch still has to cut them.
    const auto pre = prepare_shared_derived_fields(q, recipes, loaded).value();
    ASSERT_TRUE(pre);
    // Any kernel call now fails the run (the calculations run side by side).
    std::atomic<int> calls = 0;
    // Counts the call and then fails, so a stray computation shows up twice: as a failed run and
    // in the counter.
    services.batch.kernels.compute_srh_03km_hemispheric = [&](const auto&, auto) -> DerivedKernels::R<std::vector<double>> {
        ++calls;
        return vorlant_base::fail(vorlant_calc::error::CalcError::LengthMismatch{"x", 0, 1});
    };
    services.batch.kernels.compute_surface_thermo_state = [&](auto, auto, const auto&)
        -> DerivedKernels::R<vorlant_calc::derived::SurfaceThermoState> {
        ++calls;
        return vorlant_base::fail(vorlant_calc::error::CalcError::LengthMismatch{"x", 0, 1});
    };
    auto report = run_derived_batch_from_loaded_bundles_with_precomputed(q, recipes, loaded, &*pre, services.batch).value();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(report.shared_timing.compute_ms, 0u);
    EXPECT_EQ(report.shared_timing.fetch_decode, pre->shared_timing);
    ASSERT_EQ(report.recipes.size(), 2u);
    // The map holds fewer values than the shared grid has cells: the cut to the sub-domain was
    // made on the ready fields.
    EXPECT_LT(save_.calls.at(0).request.field.values.size(), pre->grid.nx * pre->grid.ny);
    // Without the shared fields the same run computes (and the fake fails it).
    EXPECT_FALSE(run_derived_batch_from_loaded_bundles_with_precomputed(q, recipes, loaded, nullptr, services.batch));
    EXPECT_GT(calls, 0);
}

TEST_F(DerivedBatch, RrfsCroppedPairAndItsCaches) {
    auto q = request(ModelId::RrfsA, {"sbcape", "vpd_2m"});
    // Lets the first run write its decoded fields under the test's cache folder, for the second
    // run to find.
    q.use_cache = true;
    auto first = run_derived_batch(q, archive_.services(save_)).value();
    ASSERT_TRUE(first.shared_timing.memory_profile);
    const auto& m = *first.shared_timing.memory_profile;
    EXPECT_EQ(m.source_grid_nx, 48u);
    EXPECT_EQ(m.source_grid_ny, 36u);
    EXPECT_LT(m.cropped_grid_nx * m.cropped_grid_ny, 48u * 36u);
    EXPECT_EQ(m.pressure_level_count, 17u);
    EXPECT_TRUE(m.needs_volume);
    // Both records' fields cut to the window in the field loader's cache.
    const std::string cut = fmt::format(".f64_x{}-{}_y{}-{}_values_one_grid", m.crop_x_start, m.crop_x_end,
                                        m.crop_y_start, m.crop_y_end);
    for (const std::string& name : {"surface_pressure" + cut, "isobaric_temperature@each_level" + cut}) {
        // The name holds characters such as '@' and goes through the same cleaning as cache file
        // names before the comparison. A match on the start is enough, since more may follow the
        // name.
        const std::string prefix = vorlant_io::cache::sanitize_component(name);
        bool found = false;
        for (const auto& e : fs::recursive_directory_iterator(out_ / "cache")) {
            found |= e.path().filename().string().starts_with(prefix);
        }
        EXPECT_TRUE(found) << prefix;
    }
    ASSERT_TRUE(first.shared_timing.fetch_decode);
    // The cache folder starts empty, so the first run has to decode. Without this check the hits
    // below could come from older files.
    EXPECT_FALSE(first.shared_timing.fetch_decode->decode_surface_cache_hit);

    auto second = run_derived_batch(q, archive_.services(save_)).value();
    EXPECT_TRUE(second.shared_timing.fetch_decode->decode_surface_cache_hit);
    EXPECT_TRUE(second.shared_timing.fetch_decode->decode_pressure_cache_hit);

    // A domain over the whole grid: the ordinary load, no crop record.
    auto whole = request(ModelId::RrfsA, {"sbcape"}, kWholeGrid);
    auto full = run_derived_batch(whole, archive_.services(save_)).value();
    EXPECT_FALSE(full.shared_timing.memory_profile);
    // Surface only never takes the cropped path.
    auto surface = run_derived_batch(request(ModelId::RrfsA, {"vpd_2m"}), archive_.services(save_)).value();
    EXPECT_FALSE(surface.shared_timing.memory_profile);
}

TEST_F(DerivedBatch, NativeRouteSharesTheComputedGridsMap) {
    // The domain spans the whole grid: the native field is not cut and lies
    // on the computed grid.
    auto q = request(ModelId::Gfs, {"sbcape", "vpd_2m"}, kWholeGrid);
    auto report = run_derived_batch(q, archive_.services(save_)).value();
    ASSERT_EQ(report.recipes.size(), 2u);
    // For this model the canonical mode takes sbcape from the file's own field, while vpd_2m is
    // computed; one batch thus holds both kinds of map.
    EXPECT_EQ(report.recipes[0].source_route, DerivedSourceRoute::NativeExact);
    ASSERT_EQ(report.native_thermo_artifacts.size(), 1u);
    EXPECT_EQ(report.native_thermo_artifacts[0].semantics, "exact_equivalent");
    EXPECT_EQ(report.native_thermo_artifacts[0].native_fetch_product, "pgrb2.0p25");
    ASSERT_EQ(save_.calls.size(), 2u);
    // The native map is saved first, as the request lists it first. Equal x coordinates, extent
    // and value count show that both maps lie on one projected grid.
    const auto& native = save_.calls[0].request;
    const auto& computed = save_.calls[1].request;
    EXPECT_EQ(native.projected_domain->x, computed.projected_domain->x);
    EXPECT_EQ(native.projected_domain->extent, computed.projected_domain->extent);
    EXPECT_FALSE(native.inverse_raster);
    EXPECT_EQ(native.field.values.size(), computed.field.values.size());
}

// A native map is drawn as the computed ones are: on the workers handed in
// with the request (an hour's map workers), and one whose save fails is
// blocked alone. Before, the native maps were drawn on the lane's own thread
// beside the hour's workers, and a failed save failed the whole batch.
TEST_F(DerivedBatch, NativeMapsAreDrawnOnTheWorkersHandedInAndBlockedAlone) {
    OneThreadJobs handed_in;
    auto q = request(ModelId::Gfs, {"sbcape", "vpd_2m"}, kWholeGrid);
    q.map_jobs = &handed_in;
    // The hook may run on a worker thread, so its writes to the map are guarded.
    std::mutex m;
    std::map<std::string, std::thread::id> drawn_on;
    save_.hook = [&](const fs::path& p) {
        const std::lock_guard lock(m);
        drawn_on[p.filename().string()] = std::this_thread::get_id();
    };
    auto report = run_derived_batch(q, archive_.services(save_)).value();
    ASSERT_EQ(report.recipes.size(), 2u);
    EXPECT_EQ(report.recipes[0].source_route, DerivedSourceRoute::NativeExact);
    ASSERT_EQ(drawn_on.size(), 2u);
    // The test's own thread calls the batch, so a map drawn on the calling thread would carry this
    // id.
    for (const auto& [name, thread] : drawn_on) EXPECT_NE(thread, std::this_thread::get_id()) << name;

    RecordingSave failing;
    // Matches on the file name, which contains the recipe slug: sbcape's save fails and vpd_2m's
    // goes through.
    failing.fail = [](const fs::path& p) { return p.filename().string().find("sbcape") != std::string::npos; };
    auto blocked = run_derived_batch(q, archive_.services(failing)).value();
    ASSERT_EQ(blocked.recipes.size(), 1u);
    EXPECT_EQ(blocked.recipes[0].recipe_slug, "vpd_2m");
    ASSERT_EQ(blocked.blockers.size(), 1u);
    EXPECT_EQ(blocked.blockers[0].recipe_slug, "sbcape");
    EXPECT_EQ(blocked.blockers[0].source_route, DerivedSourceRoute::NativeExact);
    // rfind with start 0 finds the text at the very beginning or not at all, so this is a
    // starts-with check.
    EXPECT_EQ(blocked.blockers[0].reason.rfind("fake save failed for ", 0), 0u) << blocked.blockers[0].reason;
    // The artifact record goes with its map: a native field whose save failed is not reported as
    // delivered.
    EXPECT_TRUE(blocked.native_thermo_artifacts.empty());
}

// Three ways the native step itself can fail. Unlike a failed save, each of these fails the whole
// batch and does not just block the recipe.
TEST_F(DerivedBatch, NativeStepTexts) {
    // A plan without the native bundle.
    auto q = request(ModelId::Hrrr, {"sbcape"});
    q.source_mode = DerivedSourceMode::Fastest;
    const std::vector<R> recipes = {R::Sbcape};
    // A set with a run and a source but no bundles, so the lookup of the native file is the step
    // that misses.
    runtime::LoadedBundleSet empty;
    empty.cycle = {"20240501", 6};
    empty.source = SourceId::Aws;
    auto missed = run_derived_batch_from_loaded_bundles_with_precomputed(q, recipes, empty, nullptr);
    ASSERT_FALSE(missed);
    EXPECT_EQ(missed.error().message(), "native thermo planner missed fetch for 'sbcape' (sfc)");

    // The surface file without native CAPE.
    archive_.files["sfc"] = "pair_sfc.grib2";
    auto not_found = run_derived_batch(q, archive_.services(save_));
    ASSERT_FALSE(not_found);
    EXPECT_EQ(not_found.error().message(), "native derived field 'sbcape' not found in sfc");

    // Outside the native grid.
    archive_.files["sfc"] = "pair_sfc_native.grib2";
    // Longitudes 10 to 20 and latitudes -10 to 0, far from the pair's grid. The field is found
    // this time, but no cell falls inside the bounds.
    auto far = request(ModelId::Hrrr, {"sbcape"}, {10, 20, -10, 0});
    far.source_mode = DerivedSourceMode::Fastest;
    auto outside = run_derived_batch(far, archive_.services(save_));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message(), "requested native derived crop produced an empty domain");

    // The unchanged request succeeds once the file has its native field again, so the failures
    // above came from the inputs. Nothing is computed, hence 0 ms.
    auto ok = run_derived_batch(q, archive_.services(save_)).value();
    ASSERT_EQ(ok.recipes.size(), 1u);
    EXPECT_EQ(ok.recipes[0].source_route, DerivedSourceRoute::NativeExact);
    EXPECT_EQ(ok.shared_timing.compute_ms, 0u);
}

TEST(NativeWindow, DateLineAndPads) {
    // Longitudes 160, 165, ..., 195 (= -165) on one row.
    vorlant_core::LatLonGrid g;
    g.nx = 8;
    g.ny = 1;
    for (int i = 0; i < 8; ++i) {
        g.lat.push_back(10.0f);
        g.lon.push_back(static_cast<float>(160 + 5 * i));
    }
    using gridded::GridWindow;
    // Columns are 5 degrees apart from 160, so 170 is column 2 and 190 is column 6. The end is
    // exclusive, which gives 7. The grid stores 190 where the bounds say -170, so longitudes have
    // to be compared modulo 360.
    const auto w = std::get<GridWindow>(native_domain_window(g, {170, -170, 0, 20}, 0).value());
    EXPECT_EQ(w.x0, 2u);  // 170
    EXPECT_EQ(w.x1, 7u);  // up to 190 = -170
    // A pad far larger than the grid is clamped to its edges: all 8 columns and the one row.
    EXPECT_EQ(native_domain_window(g, {170, -170, 0, 20}, 1000).value(), (direct::DirectCropWindow{GridWindow{0, 8, 0, 1}}));
    // The single row lies at latitude 10, outside 30 to 40, so the result is an error and not an
    // empty window.
    EXPECT_FALSE(native_domain_window(g, {170, -170, 30, 40}, 0));
    EXPECT_EQ(std::get<GridWindow>(native_domain_window(g, {-200, -170, 0, 20}, 0).value()).x0, 0u);  // -200 reduces to 160
    // A global row from -180: bounds across 180 take its two ends round the
    // end of the row. Before, the window ran from the first column to the
    // last, the whole row.
    vorlant_core::LatLonGrid round;
    round.nx = 72;
    round.ny = 2;
    for (int j = 0; j < 2; ++j) {
        for (int i = 0; i < 72; ++i) {
            round.lat.push_back(static_cast<float>(10 + 5 * j));
            round.lon.push_back(static_cast<float>(-180 + 5 * i));
        }
    }
    // Column i lies at -180 + 5i, so 170 is column 70 and -170 is column 2. One pad cell moves
    // these to 69 and 3. The start is greater than the end, which a plain window can't express.
    // Both rows, at 10 and 15, are within 0 to 20.
    EXPECT_EQ(native_domain_window(round, {170, -170, 0, 20}, 1).value(),
              (direct::DirectCropWindow{direct::WrappingWindow{0, 2, 69, 3}}));

    struct Case {
        bool inverse;
        std::optional<std::string> value;
        std::size_t pad;
    };
    // Without an inverse raster the pad is 0 whatever the variable says. With one, an unset, zero
    // or unreadable value falls back to 1000; "+7" is read as 7, while the leading space in " 7"
    // makes it unreadable.
    for (const Case& c : {Case{false, "5", 0}, Case{true, std::nullopt, 1000}, Case{true, "0", 1000},
                          Case{true, "abc", 1000}, Case{true, "+7", 7}, Case{true, " 7", 1000}, Case{true, "12", 12}}) {
        // Made anew for each case, so the unset case doesn't inherit the value of the one before
        // it.
        vorlant_base::MapEnvironment env;
        if (c.value) env.set("VORLANT_INVERSE_RASTER_CROP_PAD_CELLS", *c.value);
        EXPECT_EQ(native_crop_pad(c.inverse, env), c.pad) << c.value.value_or("<unset>");
    }
}

TEST_F(DerivedBatch, RealMapsAtTheAskedSize) {
    // Every light recipe and sbecape over a sub-domain, drawn by the renderer;
    // then the same batch again from the decode caches.
    std::vector<std::string> names;
    for (const DerivedRecipe r : DerivedRecipe::all()) {
        if (!r.is_heavy()) names.emplace_back(r.slug());
    }
    // Pins the number of light recipes, so adding one to the list fails here first. With the heavy
    // sbecape the batch has 30 maps.
    ASSERT_EQ(names.size(), 29u);
    names.emplace_back("sbecape");
    auto q = request(ModelId::Hrrr, names);
    q.use_cache = true;
    auto services = archive_.services(save_);
    // Replaces the recording save with the real renderer, so the checks below read the PNG files
    // from disk.
    services.batch.render = default_derived_render_services();
    auto report = run_derived_batch(q, services).value();
    ASSERT_EQ(report.recipes.size(), 30u);
    EXPECT_TRUE(report.shared_timing.heavy_timing);
    for (const auto& rec : report.recipes) {
        const auto png = read_bytes(rec.output_path);
        // The header reads below touch bytes 16 to 23, so a shorter or missing file must stop the
        // test here.
        ASSERT_GT(png.size(), 24u) << rec.output_path;
        // IHDR width and height, big-endian at bytes 16 and 20.
        const auto be = [&](std::size_t at) {
            // The first byte is the most significant: a width of 800 is stored as 0, 0, 3, 32,
            // that is 3 * 256 + 32.
            return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
        };
        EXPECT_EQ(be(16), 800) << rec.recipe_slug;
        EXPECT_EQ(be(20), 600) << rec.recipe_slug;
        // The length in the report's identity has to agree with the file as it lies on disk.
        EXPECT_EQ(rec.content_identity.bytes_len, png.size());
    }
    ASSERT_TRUE(report.shared_timing.fetch_decode);
    EXPECT_FALSE(report.shared_timing.fetch_decode->decode_pressure_cache_hit);
    // The same request and cache folder again. The first run missed the pressure cache, so the
    // hits here come from what it wrote.
    auto again = run_derived_batch(q, services).value();
    ASSERT_TRUE(again.shared_timing.fetch_decode);
    EXPECT_TRUE(again.shared_timing.fetch_decode->decode_surface_cache_hit);
    EXPECT_TRUE(again.shared_timing.fetch_decode->decode_pressure_cache_hit);
    EXPECT_EQ(again.recipes.size(), 30u);
}

}  // namespace
