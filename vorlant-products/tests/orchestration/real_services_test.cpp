// The hour on the library's own services: the one shared plan of an hour,
// the direct, derived and windowed reports read into manifest outcomes, the
// refusal of derived recipes by services without a derived renderer, and a
// whole GFS hour from a loopback archive over one and over three domains.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <tuple>

#include "fakes.hpp"
#include "series_test_support.hpp"
#include "support/loopback.hpp"
#include "vorlant_base/threads.hpp"
#include "vorlant_io/cached_fetch.hpp"
#include "vorlant_products/orchestration/real_services.hpp"

namespace {

using namespace orchestration_test;
using kelvane_test::TempDir;
using vorlant_core::CanonicalBundleDescriptor;
using vorlant_products::derived::DerivedRecipe;
using vorlant_products::derived::PlannedDerivedSourceRoutes;
using vorlant_products::derived::PlannedNativeThermoRoute;
namespace direct = vorlant_products::direct;
namespace windowed = vorlant_products::windowed;

std::vector<direct::FetchGroup> gfs_groups(std::vector<std::string> slugs) {
    direct::DirectBatchRequest r;
    r.model = ModelId::Gfs;
    r.recipe_slugs = std::move(slugs);
    auto groups = direct::plan_direct_fetch_groups(r);
    EXPECT_TRUE(groups.has_value());
    return groups ? *groups : std::vector<direct::FetchGroup>{};
}

LatestAvailableRun gfs_run(std::optional<SourceId> source) {
    return LatestAvailableRun{ModelId::Gfs, vorlant_core::CycleSpec{"20260102", 12}, source};
}

// "descriptor:product" of every bundle, with "+patterns" when any alias
// carries .idx patterns.
std::vector<std::string> bundles_of(const vorlant_products::planner::ExecutionPlan& plan) {
    std::vector<std::string> out;
    for (const auto& b : plan.bundles) {
        bool patterns = false;
        for (const auto& a : b.aliases) patterns = patterns || !a.extra_patterns.empty();
        out.push_back(fmt::format("{}:{}{}", b.id.descriptor, b.id.product, patterns ? "+patterns" : ""));
    }
    return out;
}

TEST(SharedPlan, WhatAnHourPlansOnce) {
    PlannedDerivedSourceRoutes surface_only;
    surface_only.compute_recipes = {DerivedRecipe::Vpd2m};
    PlannedDerivedSourceRoutes with_pressure;
    with_pressure.compute_recipes = {DerivedRecipe::Vpd2m, DerivedRecipe::LiftedIndex};
    PlannedDerivedSourceRoutes native_only;
    PlannedNativeThermoRoute a;
    a.fetch_product = "pgrb2.0p25";
    PlannedNativeThermoRoute b = a;
    b.recipe = DerivedRecipe::Mlcape;
    PlannedNativeThermoRoute c = a;
    c.fetch_product = "pgrb2b.0p25";
    native_only.native_routes = {a, b, c};

    const auto groups = gfs_groups({"2m_temperature", "500mb_height_winds"});
    ASSERT_EQ(groups.size(), 1u);
    struct Case {
        const char* name;
        std::optional<SourceId> source;
        const PlannedDerivedSourceRoutes* routes;
        bool include_derived;
        std::optional<std::string> surface_override;
        std::vector<std::string> bundles;
    };
    const Case cases[] = {
        {"aws keeps the groups' patterns", SourceId::Aws, nullptr, false, std::nullopt,
         {"native_analysis:pgrb2.0p25+patterns"}},
        {"google keeps them too", SourceId::Google, nullptr, false, std::nullopt,
         {"native_analysis:pgrb2.0p25+patterns"}},
        {"nomads records none", SourceId::Nomads, nullptr, false, std::nullopt, {"native_analysis:pgrb2.0p25"}},
        // The source that answers takes them as it can (before, none were
        // recorded and the whole file was fetched from a source that serves
        // ranges).
        {"no source keeps them too", std::nullopt, nullptr, false, std::nullopt,
         {"native_analysis:pgrb2.0p25+patterns"}},
        {"surface-only derived inputs: one surface bundle", SourceId::Nomads, &surface_only, true, std::nullopt,
         {"surface_analysis:pgrb2.0p25", "native_analysis:pgrb2.0p25"}},
        {"the surface override names its product", SourceId::Nomads, &surface_only, true, "pgrb2.1p00",
         {"surface_analysis:pgrb2.1p00", "native_analysis:pgrb2.0p25"}},
        {"a recipe needing isobaric data brings the pair", SourceId::Nomads, &with_pressure, true, std::nullopt,
         {"surface_analysis:pgrb2.0p25", "pressure_analysis:pgrb2.0p25", "native_analysis:pgrb2.0p25"}},
        {"routes without derived inputs plan no pair", SourceId::Nomads, &with_pressure, false, std::nullopt,
         {"native_analysis:pgrb2.0p25"}},
        // With the inventory names of the model's candidates in the file
        // that carries them (before, the whole file was fetched for them);
        // NOMADS's fetch drops patterns whatever they are.
        {"thermo-native candidates once per product", SourceId::Nomads, &native_only, true, std::nullopt,
         {"native_analysis:pgrb2.0p25+patterns", "native_analysis:pgrb2b.0p25"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = vorlant_products::orchestration::build_shared_non_ecape_execution_plan(
            gfs_run(c.source), 6, groups, c.routes, c.include_derived, c.surface_override, std::nullopt);
        auto got = bundles_of(plan);
        auto want = c.bundles;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        EXPECT_EQ(plan.forecast_hour, 6);
        EXPECT_EQ(plan.source, c.source);
    }
    // The direct file, the derived surface bundle and a thermo-native bundle
    // of the same product are one file: fetched once.
    const auto plan = vorlant_products::orchestration::build_shared_non_ecape_execution_plan(
        gfs_run(SourceId::Aws), 6, groups, &surface_only, true, std::nullopt, std::nullopt);
    EXPECT_EQ(plan.bundles.size(), 2u);
    EXPECT_EQ(plan.fetch_keys().size(), 1u);
    // Every planned product of a group is a family of its bundle.
    const auto& native = plan.bundles.back();
    EXPECT_EQ(native.planned_family_slugs(),
              std::vector<std::string>(groups.front().planned_products.begin(), groups.front().planned_products.end()));
}

TEST(SharedPlan, LoadTotalsCountBundlesOfFetchedFiles) {
    PlannedDerivedSourceRoutes surface_only;
    surface_only.compute_recipes = {DerivedRecipe::Vpd2m};
    vorlant_products::runtime::LoadedBundleSet set;
    set.plan = vorlant_products::orchestration::build_shared_non_ecape_execution_plan(
        gfs_run(SourceId::Aws), 6, gfs_groups({"2m_temperature"}), &surface_only, true, std::nullopt, std::nullopt);
    set.fetch_total_ms = 40;
    set.surface_decode_ms = 7;
    const auto services = vorlant_products::orchestration::default_non_ecape_services();
    // Two bundles of one file: nothing fetched, then the file fetched.
    auto totals = services.load_totals(set);
    EXPECT_EQ(totals.fetched_bundles, 0u);
    ASSERT_EQ(set.plan.fetch_keys().size(), 1u);
    const auto key = set.plan.fetch_keys().front();
    set.fetched.emplace(key, vorlant_products::runtime::FetchedBundleBytes{key, {}, 40});
    totals = services.load_totals(set);
    EXPECT_EQ(totals.fetched_bundles, 2u);
    EXPECT_EQ(totals.fetch_ms, 40u);
    EXPECT_EQ(totals.decode_surface_ms, 7u);
    EXPECT_EQ(totals.surface_decodes, 0u);
}

PublishedFetchIdentity identity(std::string key) { return fetch_identity(std::move(key)); }

TEST(LaneAdapters, DirectReport) {
    direct::DirectBatchReport report;
    direct::DirectRenderedRecipe r;
    r.recipe_slug = "500mb_height_winds";
    r.source_route = "direct_native_composite_exact";
    r.grib_product = "pgrb2.0p25";
    r.fetched_grib_product = "pgrb2.0p25";
    r.resolved_source = SourceId::Aws;
    r.resolved_url = "http://127.0.0.1:1/gfs";
    r.output_path = "/out/conus/a.png";
    r.content_identity = ContentIdentity{10, std::string(64, 'a')};
    r.input_fetch_keys = {"k:sfc"};
    report.recipes = {r};
    report.blockers = {{"2m_dewpoint", "field missing"}};
    direct::DirectFetchTiming f;
    f.input_fetch = identity("k:sfc");
    report.fetches = {f, f};
    const auto o = vorlant_products::orchestration::direct_lane_outcome(report);
    EXPECT_EQ(o.output_paths, std::vector<std::string>{"/out/conus/a.png"});
    EXPECT_EQ(o.rendered_count, 1u);
    EXPECT_EQ(o.blocker_count, 1u);
    ASSERT_EQ(o.updates.size(), 2u);
    EXPECT_EQ(o.updates[0].artifact_key, "direct:500mb_height_winds");
    EXPECT_EQ(o.updates[0].state, PublishedArtifactState::Complete);
    EXPECT_EQ(o.updates[0].detail,
              "source_route=direct_native_composite_exact planned_family=pgrb2.0p25 fetched_family=pgrb2.0p25 "
              "resolved_source=aws resolved_url=http://127.0.0.1:1/gfs");
    EXPECT_EQ(o.updates[0].content_identity, r.content_identity);
    EXPECT_EQ(o.updates[0].input_fetch_keys, std::vector<std::string>{"k:sfc"});
    EXPECT_EQ(o.updates[1].artifact_key, "direct:2m_dewpoint");
    EXPECT_EQ(o.updates[1].state, PublishedArtifactState::Blocked);
    EXPECT_EQ(o.updates[1].detail, "field missing");
    EXPECT_FALSE(o.updates[1].set_content_identity);
    // One identity per fetch; the manifest merges repeats.
    EXPECT_EQ(o.input_fetches.size(), 2u);
}

TEST(LaneAdapters, WindowedReport) {
    TempDir tmp;
    kelvane_test::write_file(tmp / "qpf.png", "abc");
    windowed::HrrrWindowedBatchReport report;
    const auto hour = [](std::uint16_t h, std::string key) {
        windowed::HrrrWindowedHourFetchInfo f;
        f.hour = h;
        f.planned_product = "sfc";
        f.fetched_product = h == 2 ? "subh" : "sfc";
        f.resolved_source = h == 3 ? SourceId::Google : SourceId::Aws;
        f.input_fetch = identity(std::move(key));
        return f;
    };
    report.shared_timing.surface_hour_fetches = {hour(1, "k1"), hour(2, "k2"), hour(3, "k3")};
    windowed::HrrrWindowedRenderedProduct qpf;
    qpf.product = windowed::HrrrWindowedProduct::QpfTotal;
    qpf.output_path = tmp / "qpf.png";
    qpf.metadata.contributing_forecast_hours = {1, 2};
    windowed::HrrrWindowedRenderedProduct uh;
    uh.product = windowed::HrrrWindowedProduct::Uh25kmRunMax;
    uh.output_path = tmp / "missing.png";
    uh.metadata.contributing_forecast_hours = {1};
    report.products = {qpf, uh};
    report.blockers = {{"hour 6 missing", windowed::HrrrWindowedProduct::Qpf6h}};

    const auto o = vorlant_products::orchestration::windowed_lane_outcome(report);
    EXPECT_EQ(o.rendered_count, 2u);
    EXPECT_EQ(o.blocker_count, 1u);
    ASSERT_EQ(o.updates.size(), 3u);
    EXPECT_EQ(o.updates[0].artifact_key, "windowed:qpf_total");
    EXPECT_EQ(o.updates[0].detail,
              "planned_family=sfc fetched_families=sfc,subh resolved_sources=aws contributing_fetch_hours=[1,2]");
    ASSERT_TRUE(o.updates[0].content_identity.has_value());
    EXPECT_EQ(o.updates[0].content_identity->bytes_len, 3u);
    EXPECT_EQ(o.updates[0].content_identity->sha256,
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(o.updates[0].input_fetch_keys, (std::vector<std::string>{"k1", "k2"}));
    // No updraft-helicity hour: the empty detail, no identity for an image
    // that cannot be read, fetch keys left as they are.
    EXPECT_EQ(o.updates[1].artifact_key, "windowed:uh_2to5km_run_max");
    EXPECT_EQ(o.updates[1].detail, "planned_family=nat fetched_families= resolved_sources= contributing_fetch_hours=[]");
    EXPECT_TRUE(o.updates[1].set_content_identity);
    EXPECT_FALSE(o.updates[1].content_identity.has_value());
    EXPECT_FALSE(o.updates[1].input_fetch_keys.has_value());
    EXPECT_EQ(o.updates[2].artifact_key, "windowed:qpf_6h");
    EXPECT_EQ(o.updates[2].state, PublishedArtifactState::Blocked);
    EXPECT_EQ(o.updates[2].detail, "hour 6 missing");
    std::vector<std::string> keys;
    for (const auto& f : o.input_fetches) keys.push_back(f.fetch_key);
    EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2", "k3"}));
}

TEST(LaneAdapters, DerivedReport) {
    namespace derived = vorlant_products::derived;
    derived::HrrrDerivedBatchReport report;
    report.source_mode = derived::DerivedSourceMode::Fastest;
    derived::DerivedRenderedRecipe r;
    r.recipe_slug = "sbcape";
    r.source_route = derived::DerivedSourceRoute::NativeExact;
    r.output_path = "/out/conus/sbcape.png";
    r.content_identity = ContentIdentity{12, std::string(64, 'b')};
    r.input_fetch_keys = {"k:nat"};
    report.recipes = {r};
    report.blockers = {{"mlcape", derived::DerivedSourceRoute::BlockedNoFastRoute, "no native field"}};
    report.input_fetches = {identity("k:nat"), identity("k:sfc")};
    report.shared_timing.native_extract_ms = 12;

    // No shared fetch: the native-only detail with the extraction time.
    auto o = vorlant_products::orchestration::derived_lane_outcome(report);
    EXPECT_EQ(o.output_paths, std::vector<std::string>{"/out/conus/sbcape.png"});
    EXPECT_EQ(o.rendered_count, 1u);
    EXPECT_EQ(o.blocker_count, 1u);
    ASSERT_EQ(o.updates.size(), 2u);
    EXPECT_EQ(o.updates[0].artifact_key, "derived:sbcape");
    EXPECT_EQ(o.updates[0].state, PublishedArtifactState::Complete);
    EXPECT_EQ(o.updates[0].detail,
              "source_mode=fastest source_route=native_exact native_thermo_only native_extract_ms=12 "
              "native_compare_ms=0");
    EXPECT_EQ(o.updates[0].content_identity, r.content_identity);
    EXPECT_EQ(o.updates[0].input_fetch_keys, std::vector<std::string>{"k:nat"});
    EXPECT_EQ(o.updates[1].artifact_key, "derived:mlcape");
    EXPECT_EQ(o.updates[1].state, PublishedArtifactState::Blocked);
    EXPECT_EQ(o.updates[1].detail, "source_mode=fastest source_route=blocked_no_fast_route no native field");
    EXPECT_FALSE(o.updates[1].set_content_identity);
    ASSERT_EQ(o.input_fetches.size(), 2u);
    EXPECT_EQ(o.input_fetches[1].fetch_key, "k:sfc");

    // With the shared pair: planned and fetched products and the source of
    // each side, surface first.
    vorlant_products::gridded::SharedTiming pair;
    pair.surface_fetch.planned_product = "sfc";
    pair.surface_fetch.fetched_product = "sfc";
    pair.surface_fetch.resolved_source = SourceId::Aws;
    pair.pressure_fetch.planned_product = "prs";
    pair.pressure_fetch.fetched_product = "nat";
    pair.pressure_fetch.resolved_source = SourceId::Google;
    report.shared_timing.fetch_decode = pair;
    o = vorlant_products::orchestration::derived_lane_outcome(report);
    EXPECT_EQ(o.updates[0].detail,
              "source_mode=fastest source_route=native_exact shared_surface planned_family=sfc fetched_family=sfc "
              "resolved_source=aws; shared_pressure planned_family=prs fetched_family=nat resolved_source=google");
}

vorlant_products::orchestration::NonEcapeMultiDomainRequest gfs_request(const std::filesystem::path& root,
                                                                    std::vector<DomainSpec> domains) {
    vorlant_products::orchestration::NonEcapeMultiDomainRequest r;
    r.model = ModelId::Gfs;
    r.source = SourceId::Aws;
    r.date_yyyymmdd = "20110110";
    r.cycle_utc = 12;
    r.forecast_hour = 120;
    r.out_dir = root / "out";
    r.cache_root = root / "cache";
    r.use_cache = false;
    r.output_width = 480;
    r.output_height = 360;
    r.products.direct_recipe_slugs = {"2m_temperature", "500mb_height_winds", "mslp_10m_winds", "2M-Temperature"};
    r.products.windowed_products = {windowed::HrrrWindowedProduct::QpfTotal};
    r.domains = std::move(domains);
    return r;
}

TEST(RealServices, DerivedRecipesAreRefusedByServicesWithoutADerivedRenderer) {
    TempDir tmp;
    auto req = gfs_request(tmp.path(), {DomainSpec{"conus", {-127, -66, 23, 51.5}}});
    req.products.derived_recipe_slugs = {"vpd_2m"};
    // Each of the four derived callables is needed; one missing refuses.
    for (int missing = 0; missing < 4; ++missing) {
        SCOPED_TRACE(missing);
        auto services = vorlant_products::orchestration::default_non_ecape_services();
        ASSERT_TRUE(services.run_derived_from_loaded && services.run_derived_without_loaded &&
                    services.maybe_load_rrfs_cropped_pair && services.derived_outcome);
        if (missing == 0) services.run_derived_from_loaded = nullptr;
        if (missing == 1) services.run_derived_without_loaded = nullptr;
        if (missing == 2) services.maybe_load_rrfs_cropped_pair = nullptr;
        if (missing == 3) services.derived_outcome = nullptr;
        const auto r = vorlant_products::orchestration::run_model_non_ecape_hour_multi_domain(req, services);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), vorlant_products::orchestration::kDerivedRendererMissing);
        EXPECT_FALSE(std::filesystem::exists(req.out_dir));
    }
}

using Logged = std::tuple<std::string, std::string, std::string>;

// The library's services fetching from `archive`, which serves the GFS
// hour, with `env` for settings.
vorlant_products::orchestration::RealNonEcapeServices loopback_services(series_test::LoopbackArchive& archive,
                                                                    const vorlant_base::Environment& env) {
    archive.serve_gfs(120);
    const auto context = archive.context();
    auto services = vorlant_products::orchestration::default_non_ecape_services(
        [context](const vorlant_io::FetchRequest& request, const std::filesystem::path& root, bool use_cache) {
            return vorlant_io::fetch_bytes_with_cache(request, root, use_cache, context);
        });
    services.env = &env;
    return services;
}

const std::vector<DomainSpec> kThreeDomains{DomainSpec{"conus", {-127, -66, 23, 51.5}},
                                            DomainSpec{"europe", {-25, 45, 30, 72}},
                                            DomainSpec{"south_america", {-85, -30, -56, 13}}};

TEST(RealServices, GfsHourFromALoopbackArchive) {
    REQUIRE_POINT_FIXTURES();
    series_test::LoopbackArchive archive;
    const vorlant_base::MapEnvironment env{{"VORLANT_DOMAIN_JOBS", "3"}};
    const auto services = loopback_services(archive, env);
    const std::vector<DomainSpec>& three = kThreeDomains;
    const auto run = [&](const std::filesystem::path& root, std::vector<DomainSpec> domains,
                         std::optional<std::size_t> jobs = std::nullopt) {
        archive.server().script("{}");
        auto req = gfs_request(root, std::move(domains));
        req.domain_jobs = jobs;
        // Light derived recipes: one of the surface only, two that need the
        // isobaric levels (the severe pair, here the same file).
        req.products.derived_recipe_slugs = {"vpd_2m", "sbcape", "srh_0_3km"};
        auto report = vorlant_products::orchestration::run_model_non_ecape_hour_multi_domain(req, services);
        std::vector<Logged> log;
        for (const auto& l : archive.server().requests()) log.emplace_back(l.method, l.path, l.range.value_or(""));
        std::sort(log.begin(), log.end());
        return std::pair(std::move(report), std::move(log));
    };

    TempDir one_root, three_root;
    auto [one, one_log] = run(one_root.path(), {three.front()});
    ASSERT_TRUE(one.has_value()) << one.error().message();
    auto [many, many_log] = run(three_root.path(), three);
    ASSERT_TRUE(many.has_value()) << many.error().message();

    // The same requests whatever the number of domains. The hour's plan
    // fetches the messages of the one file its derived inputs (surface,
    // isobaric and the model's own diagnostics) and the direct maps need, by
    // the ranges of the inventory; the windowed preparation reads the
    // inventory twice more (grid geometry, hourly accumulations). Before,
    // the model's diagnostics made the plan fetch the whole file.
    ASSERT_FALSE(one_log.empty());
    EXPECT_EQ(many_log, one_log);
    const auto inventories = std::count_if(many_log.begin(), many_log.end(),
                                           [](const Logged& l) { return std::get<1>(l).ends_with(".idx"); });
    EXPECT_EQ(inventories, 3);
    const auto whole_file = std::count_if(many_log.begin(), many_log.end(), [](const Logged& l) {
        return !std::get<1>(l).ends_with(".idx") && std::get<2>(l).empty();
    });
    EXPECT_EQ(whole_file, 0);
    // Three bundles (derived surface, derived isobaric, direct) of one file.
    EXPECT_EQ(many->shared_timing.shared_fetched_bundle_count, 3u);
    EXPECT_EQ(one->shared_timing.shared_fetched_bundle_count, 3u);

    ASSERT_EQ(many->domains.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& d = many->domains[i];
        SCOPED_TRACE(d.domain.slug);
        EXPECT_EQ(d.domain.slug, three[i].slug);
        EXPECT_EQ(python_reads(d.publication_manifest_path),
                  "complete direct:2m_temperature=complete direct:500mb_height_winds=complete "
                  "direct:mslp_10m_winds=complete derived:vpd_2m=complete derived:sbcape=complete "
                  "derived:srh_0_3km=complete windowed:qpf_total=complete");
        // sbcape is read from the file's own CAPE; the others are computed
        // from the hour's shared surface and isobaric fields.
        const std::string shared =
            " shared_surface planned_family=pgrb2.0p25 fetched_family=pgrb2.0p25 resolved_source=aws;"
            " shared_pressure planned_family=pgrb2.0p25 fetched_family=pgrb2.0p25 resolved_source=aws";
        EXPECT_EQ(python_reads(d.publication_manifest_path,
                               "'|'.join(a['detail'] for a in m['artifacts'] "
                               "if a['artifact_key'].startswith('derived:'))"),
                  "source_mode=canonical source_route=canonical_derived" + shared +
                      "|source_mode=canonical source_route=native_exact" + shared +
                      "|source_mode=canonical source_route=canonical_derived" + shared);
        EXPECT_EQ(python_reads(d.publication_manifest_path,
                               "len(m['input_fetches']), m['model'], m['run_label'], "
                               "all(len(a['input_fetch_keys']) > 0 and a['content_identity']['bytes_len'] > 0 "
                               "for a in m['artifacts'])"),
                  fmt::format("1 gfs vorlant_gfs_20110110_12z_f120_{}_non_ecape_hour True", d.domain.slug));
        EXPECT_EQ(d.summary.direct_rendered_count, 3u);
        EXPECT_EQ(d.summary.derived_rendered_count, 3u);
        EXPECT_EQ(d.summary.windowed_rendered_count, 1u);
        ASSERT_EQ(d.summary.output_paths.size(), 7u);
        ASSERT_TRUE(d.derived.has_value());
        for (const auto& r : d.derived->recipes) {
            EXPECT_EQ(r.output_path.filename().string(),
                      fmt::format("vorlant_gfs_20110110_12z_f120_{}_{}.png", d.domain.slug, r.recipe_slug));
        }
        for (const auto& p : d.summary.output_paths) {
            EXPECT_TRUE(std::filesystem::exists(p)) << p;
            EXPECT_EQ(std::filesystem::path(p).parent_path(), three_root.path() / "out" / d.domain.slug);
        }
    }
    // The single domain's manifest too.
    EXPECT_EQ(python_reads(one->domains.front().publication_manifest_path, "m['state']"), "complete");

    // The three domains in turn, each lane drawing on workers of its own,
    // make the same files as the pool's map workers drawing the maps of all
    // three: the same bytes under the same names, the same manifests.
    TempDir in_turn_root;
    auto [in_turn, in_turn_log] = run(in_turn_root.path(), three, 1);
    ASSERT_TRUE(in_turn.has_value()) << in_turn.error().message();
    ASSERT_EQ(in_turn->domains.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& pooled = many->domains[i];
        const auto& alone = in_turn->domains[i];
        SCOPED_TRACE(pooled.domain.slug);
        ASSERT_EQ(alone.summary.output_paths.size(), pooled.summary.output_paths.size());
        for (std::size_t k = 0; k < pooled.summary.output_paths.size(); ++k) {
            const std::filesystem::path a = pooled.summary.output_paths[k];
            const std::filesystem::path b = alone.summary.output_paths[k];
            EXPECT_EQ(a.filename(), b.filename());
            const auto identity_a = vorlant_products::publication::artifact_identity_from_path(a);
            const auto identity_b = vorlant_products::publication::artifact_identity_from_path(b);
            ASSERT_TRUE(identity_a && identity_b);
            EXPECT_EQ(identity_a->sha256, identity_b->sha256) << a.filename();
        }
        const std::string artifacts =
            "[(a['artifact_key'], a['state'], a['detail'], a['content_identity']) for a in m['artifacts']]";
        EXPECT_EQ(python_reads(pooled.publication_manifest_path, artifacts),
                  python_reads(alone.publication_manifest_path, artifacts));
    }
}

// The same hour with the library's own threads held to a few (as a pids
// limit or `ulimit -u` leaves them; vorlant_base::LibraryThreadLimit): the
// hour's map workers, the domain pool, the lanes, the windowed pool, the
// fetch lock's refresher and the direct lane's thread for shared work start
// what they may and leave the rest to those that started, or to the calling
// thread. Every file the same, byte for byte, as with every thread. Before,
// a windowed worker that could not start failed its lane and a fetch lock
// whose refresher could not start failed its fetch.
TEST(RealServices, TheHourHeldToFewLibraryThreads) {
    REQUIRE_POINT_FIXTURES();
    series_test::LoopbackArchive archive;
    const vorlant_base::MapEnvironment env{{"VORLANT_DOMAIN_JOBS", "3"}};
    const auto services = loopback_services(archive, env);
    const auto run = [&](std::optional<std::size_t> limit, const std::filesystem::path& root) {
        const vorlant_base::LibraryThreadLimit held(limit);
        auto req = gfs_request(root, kThreeDomains);
        req.use_cache = true;  // every fetch under its lock
        req.products.derived_recipe_slugs = {"vpd_2m", "sbcape", "srh_0_3km"};
        return vorlant_products::orchestration::run_model_non_ecape_hour_multi_domain(req, services);
    };
    // (domain, lane report's blockers, file name and bytes of each map).
    const auto outcome = [](const vorlant_products::orchestration::NonEcapeMultiDomainReport& report) {
        std::vector<std::string> out;
        for (const auto& d : report.domains) {
            out.push_back(d.domain.slug + " failure " + d.failure.value_or("none"));
            if (d.direct) {
                for (const auto& b : d.direct->blockers) out.push_back("direct " + b.recipe_slug + ": " + b.reason);
            }
            if (d.derived) {
                for (const auto& b : d.derived->blockers) out.push_back("derived " + b.recipe_slug + ": " + b.reason);
            }
            if (d.windowed) {
                for (const auto& b : d.windowed->blockers) out.push_back("windowed blocker: " + b.reason);
            }
            for (const auto& p : d.summary.output_paths) {
                std::ifstream in(p, std::ios::binary);
                out.push_back(std::filesystem::path(p).filename().string() + " " +
                              std::string(std::istreambuf_iterator<char>(in), {}));
            }
        }
        return out;
    };
    TempDir unheld_root;
    const auto unheld = run(std::nullopt, unheld_root.path());
    ASSERT_TRUE(unheld.has_value()) << unheld.error().message();
    const auto want = outcome(*unheld);
    ASSERT_EQ(want.size(), 3u * 8u);  // per domain: the failure line and seven maps
    for (const std::size_t limit : {0, 1, 2, 3, 5}) {
        SCOPED_TRACE(limit);
        TempDir root;
        const auto held = run(limit, root.path());
        ASSERT_TRUE(held.has_value()) << held.error().message();
        EXPECT_EQ(outcome(*held), want);
        EXPECT_EQ(vorlant_base::library_threads_running(), 0u);
    }
}

}  // namespace
