// Preparing an hour with recording fake services: the product moves and
// refusals, the run resolution, the one plan and its load, the fallback when
// derived inputs fail, and which shared batches are prepared on which domain.

#include <gtest/gtest.h>

#include <set>

#include "support/loopback.hpp"
#include "vorlant_products/orchestration/hour_preparation.hpp"

namespace {

using namespace vorlant_products::non_ecape;
using vorlant_core::ModelId;
using vorlant_core::SourceId;
using vorlant_products::common::ProductsError;
using vorlant_products::shared_context::DomainSpec;
using kelvane_test::TempDir;

struct FakeTypes {
    enum class WindowedProduct { Qpf1h, Qpf6h, QpfTotal, UhRunMax };
    static std::string_view windowed_slug(WindowedProduct p) {
        switch (p) {
        case WindowedProduct::Qpf1h: return "qpf_1h";
        case WindowedProduct::Qpf6h: return "qpf_6h";
        case WindowedProduct::QpfTotal: return "qpf_total";
        case WindowedProduct::UhRunMax: return "uh_2to5km_run_max";
        }
        return "";
    }
    static WindowedProduct qpf_1h() { return WindowedProduct::Qpf1h; }
    static WindowedProduct qpf_total() { return WindowedProduct::QpfTotal; }
    struct FetchGroup {
        std::string product;
    };
    struct Plan {
        std::size_t groups = 0;
        bool with_routes = false;
        bool include_derived = false;
        std::size_t bundles = 0;
    };
    struct LoadedSet {
        std::string name;
    };
    struct PreparedDirectBatch {
        std::string domain;
    };
    struct PreparedWindowedBatch {
        std::string domain;
    };
    struct SharedDerivedFields {
        std::string domain;
    };
};
using W = FakeTypes::WindowedProduct;
using Request = BasicNonEcapeMultiDomainRequest<FakeTypes>;

// The calls the services saw, in order, and what they saw.
struct Record {
    std::vector<std::string> calls;
    std::vector<FakeTypes::Plan> loaded_plans;
    std::optional<LoadOptions> load_options;
    std::vector<std::string> derived_request_slugs;
    std::string direct_domain;
};

struct Knobs {
    enum class Pair { None, Set, Fail } pair = Pair::None;
    int failing_loads = 0;  // the first n loads fail
};

HourServices<FakeTypes> fakes(Record& rec, Knobs knobs = {}) {
    HourServices<FakeTypes> s;
    auto loads = std::make_shared<int>(0);
    s.latest_available_run_at_forecast_hour = [&rec](ModelId m, std::optional<SourceId>, const std::string& date,
                                                      std::uint16_t) -> vorlant_base::Result<LatestAvailableRun, ProductsError> {
        rec.calls.push_back("probe");
        return LatestAvailableRun{m, vorlant_core::CycleSpec{date, 12}, SourceId::Google};
    };
    s.plan_direct_fetch_groups = [&rec](const BatchTarget<FakeTypes>& t)
        -> vorlant_base::Result<std::vector<FakeTypes::FetchGroup>, ProductsError> {
        rec.calls.push_back("plan_direct:" + t.domain.slug);
        std::vector<FakeTypes::FetchGroup> g;
        for (const auto& s : t.requested.direct_recipe_slugs) g.push_back({s});
        return g;
    };
    s.plan_derived_routes = [&rec](ModelId m, std::span<const vorlant_products::derived::DerivedRecipe> recipes,
                                   vorlant_products::derived::DerivedSourceMode mode, const std::optional<std::string>& sfc) {
        rec.calls.push_back("plan_routes");
        return vorlant_products::derived::plan_native_thermo_routes_with_surface_product(m, recipes, mode, sfc);
    };
    s.maybe_load_rrfs_cropped_pair = [&rec, knobs](const vorlant_products::derived::DerivedBatchRequest& r,
                                                   const LatestAvailableRun&,
                                                   const vorlant_products::derived::PlannedDerivedSourceRoutes&)
        -> vorlant_base::Result<std::shared_ptr<const FakeTypes::LoadedSet>, ProductsError> {
        rec.calls.push_back("cropped_pair:" + r.domain.slug);
        rec.derived_request_slugs = r.recipe_slugs;
        if (knobs.pair == Knobs::Pair::Fail) return vorlant_base::fail(ProductsError::message("pair unreachable"));
        if (knobs.pair == Knobs::Pair::Set) return std::make_shared<const FakeTypes::LoadedSet>(FakeTypes::LoadedSet{"pair"});
        return nullptr;
    };
    s.build_shared_plan = [&rec](const SharedPlanInputs<FakeTypes>& in) {
        rec.calls.push_back(fmt::format("plan:groups={},routes={},derived_inputs={}", in.groups.size(),
                                        in.routes != nullptr, in.include_derived_inputs));
        const std::size_t derived = in.routes != nullptr && in.include_derived_inputs ? 1 : 0;
        return FakeTypes::Plan{in.groups.size(), in.routes != nullptr, in.include_derived_inputs, in.groups.size() + derived};
    };
    s.build_direct_only_plan = [&rec](const LatestAvailableRun&, std::uint16_t, const std::vector<FakeTypes::FetchGroup>& g) {
        rec.calls.push_back(fmt::format("direct_only_plan:groups={}", g.size()));
        return FakeTypes::Plan{g.size(), false, false, g.size()};
    };
    s.plan_bundle_count = [](const FakeTypes::Plan& p) { return p.bundles; };
    s.load_execution_plan = [&rec, knobs, loads](const FakeTypes::Plan& p, const LoadOptions& o)
        -> vorlant_base::Result<std::shared_ptr<const FakeTypes::LoadedSet>, ProductsError> {
        rec.calls.push_back("load");
        rec.loaded_plans.push_back(p);
        rec.load_options = o;
        if ((*loads)++ < knobs.failing_loads) {
            return vorlant_base::fail(ProductsError::message(fmt::format("load {} failed", *loads)));
        }
        return std::make_shared<const FakeTypes::LoadedSet>(FakeTypes::LoadedSet{"shared"});
    };
    s.load_totals = [](const FakeTypes::LoadedSet&) { return LoadTotals{5, 2, 3, 2, 1, 1}; };
    s.prepare_direct_batch = [&rec](const BatchTarget<FakeTypes>& t, const std::shared_ptr<const FakeTypes::LoadedSet>&)
        -> vorlant_base::Result<std::shared_ptr<const FakeTypes::PreparedDirectBatch>, ProductsError> {
        rec.calls.push_back("direct_batch:" + t.domain.slug);
        return std::make_shared<const FakeTypes::PreparedDirectBatch>(FakeTypes::PreparedDirectBatch{t.domain.slug});
    };
    s.prepare_shared_derived_fields = [&rec](const vorlant_products::derived::DerivedBatchRequest& r,
                                             std::span<const vorlant_products::derived::DerivedRecipe>,
                                             const std::shared_ptr<const FakeTypes::LoadedSet>& set)
        -> vorlant_base::Result<std::shared_ptr<const FakeTypes::SharedDerivedFields>, ProductsError> {
        rec.calls.push_back("derived_fields:" + r.domain.slug + ":" + set->name);
        return std::make_shared<const FakeTypes::SharedDerivedFields>(FakeTypes::SharedDerivedFields{r.domain.slug});
    };
    s.prepare_windowed_batch = [&rec](const BatchTarget<FakeTypes>& t)
        -> vorlant_base::Result<std::shared_ptr<const FakeTypes::PreparedWindowedBatch>, ProductsError> {
        rec.calls.push_back("windowed_batch:" + t.domain.slug);
        return std::make_shared<const FakeTypes::PreparedWindowedBatch>(FakeTypes::PreparedWindowedBatch{t.domain.slug});
    };
    return s;
}

Request request(const TempDir& tmp, ModelId model, std::vector<std::string> direct, std::vector<std::string> derived,
                std::vector<W> windowed, std::vector<std::string> domains = {"conus", "chicago"}) {
    Request r;
    r.model = model;
    r.source = SourceId::Aws;
    r.date_yyyymmdd = "20260102";
    r.cycle_utc = 6;
    r.forecast_hour = 6;
    r.out_dir = tmp / "out";
    r.cache_root = tmp / "cache";
    r.products = {std::move(direct), std::move(derived), std::move(windowed)};
    for (auto& d : domains) r.domains.push_back(DomainSpec{d, {-10, 10, -10, 10}});
    return r;
}

TEST(HourPreparation, ProductMovesAndRefusals) {
    struct Case {
        const char* name;
        ModelId model;
        std::vector<std::string> direct, derived;
        std::vector<W> windowed;
        std::optional<std::string> error;
        std::vector<std::string> direct_after;
        std::vector<W> windowed_after;
    };
    const Case cases[] = {
        {"hrrr 1h_qpf moves to windowed", ModelId::Hrrr, {"1h_qpf"}, {}, {}, std::nullopt, {}, {W::Qpf1h}},
        {"hrrr 1H-QPF as written moves too", ModelId::Hrrr, {"1H-QPF", "2m_temperature"}, {}, {}, std::nullopt,
         {"2m_temperature"}, {W::Qpf1h}},
        {"hrrr 1h_qpf beside qpf_1h appears once", ModelId::Hrrr, {"1h_qpf"}, {}, {W::Qpf6h, W::Qpf1h}, std::nullopt,
         {}, {W::Qpf6h, W::Qpf1h}},
        {"gfs keeps 1h_qpf as a direct recipe", ModelId::Gfs, {"1h_qpf"}, {}, {}, std::nullopt, {"1h_qpf"}, {}},
        {"nothing", ModelId::Hrrr, {}, {}, {},
         "unified non-ECAPE hour runner needs at least one direct recipe, derived recipe, or windowed product", {}, {}},
        {"gfs with a windowed product other than qpf_total", ModelId::Gfs, {}, {}, {W::QpfTotal, W::Qpf6h},
         "requested windowed products are not supported by model gfs; HRRR supports the full windowed family, while "
         "the v0.5 cross-model GRIB path supports qpf_total only",
         {}, {}},
        {"heavy recipe quoted as written", ModelId::Hrrr, {}, {"sbcape", " Ecape-STP"}, {},
         "derived recipe ' Ecape-STP' is a heavy ECAPE product; use derived_batch or a heavy runner instead of "
         "non_ecape_hour",
         {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = adjust_requested_products<FakeTypes>(c.model, {c.direct, c.derived, c.windowed});
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), *c.error);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->direct_recipe_slugs, c.direct_after);
        EXPECT_EQ(r->windowed_products, c.windowed_after);
    }
}

TEST(HourPreparation, QpfTotalForEveryModel) {
    // hrrr renders every windowed product; twelve other models qpf_total only.
    const std::set<ModelId::Value> accepted = {ModelId::Hrrr,  ModelId::HrrrAk, ModelId::Gfs,   ModelId::Gdas,
                                               ModelId::Gefs,  ModelId::Aigfs,  ModelId::Aigefs, ModelId::Rap,
                                               ModelId::Nam,   ModelId::Hiresw, ModelId::Sref,  ModelId::Nbm,
                                               ModelId::RrfsA};
    for (std::size_t i = 0; i < ModelId::kCount; ++i) {
        const ModelId model = *ModelId::from_index(i);
        SCOPED_TRACE(model.slug());
        auto r = adjust_requested_products<FakeTypes>(model, {{}, {}, {W::QpfTotal, W::QpfTotal}});
        EXPECT_EQ(r.has_value(), accepted.contains(model));
        if (!r) {
            EXPECT_NE(r.error().message().find(fmt::format("model {};", model.slug())), std::string::npos);
        }
    }
}

TEST(HourPreparation, DerivedAndDirectOnTwoDomains) {
    TempDir tmp;
    Record rec;
    const auto req = request(tmp, ModelId::Hrrr, {"2m_temperature"}, {"sbcape", "sbcape"}, {W::Qpf1h});
    auto hour = prepare_non_ecape_hour(req, fakes(rec));
    ASSERT_TRUE(hour.has_value()) << hour.error().message();
    // An explicit cycle is taken as it is: no probe.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"plan_direct:conus_source", "plan_routes", "cropped_pair:conus_source",
                                                   "plan:groups=1,routes=true,derived_inputs=true", "load",
                                                   "direct_batch:conus_source", "derived_fields:conus_source:shared",
                                                   "windowed_batch:conus_source"}));
    // One planned recipe; the derived batch request keeps both entries.
    EXPECT_EQ(hour->derived_recipes.size(), 1u);
    EXPECT_EQ(rec.derived_request_slugs, (std::vector<std::string>{"sbcape", "sbcape"}));
    EXPECT_EQ(hour->run.cycle, (vorlant_core::CycleSpec{"20260102", 6}));
    EXPECT_EQ(hour->run.source, SourceId::Aws);
    EXPECT_EQ(hour->derived_loaded, hour->loaded);
    EXPECT_TRUE(hour->direct_batch && hour->windowed_batch && hour->shared_derived);
    EXPECT_EQ(hour->shared_timing.shared_fetch_ms_total, 5u);
    EXPECT_EQ(hour->shared_timing.shared_fetched_bundle_count, 2u);
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "cache"));
}

TEST(HourPreparation, NoCycleProbesTheLatestRun) {
    TempDir tmp;
    Record rec;
    auto req = request(tmp, ModelId::Gfs, {"2m_temperature"}, {}, {});
    req.cycle_utc.reset();
    auto hour = prepare_non_ecape_hour(req, fakes(rec));
    ASSERT_TRUE(hour.has_value()) << hour.error().message();
    EXPECT_EQ(rec.calls.front(), "probe");
    EXPECT_EQ(hour->run.cycle.hour_utc, 12);
    EXPECT_EQ(hour->run.source, SourceId::Google);

    req.cycle_utc = 24;
    Record bad;
    auto refused = prepare_non_ecape_hour(req, fakes(bad));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "invalid cycle hour 24, expected 0..23");
}

TEST(HourPreparation, WindowedOnlyHrrrLoadsNothing) {
    for (std::size_t domains : {1u, 2u}) {
        SCOPED_TRACE(domains);
        TempDir tmp;
        Record rec;
        auto req = request(tmp, ModelId::Hrrr, {}, {}, {W::Qpf6h, W::UhRunMax});
        req.domains.resize(domains);
        auto hour = prepare_non_ecape_hour(req, fakes(rec));
        ASSERT_TRUE(hour.has_value()) << hour.error().message();
        EXPECT_FALSE(hour->loaded || hour->derived_loaded);
        EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "load"), 0);
        EXPECT_EQ(static_cast<bool>(hour->windowed_batch), domains == 2);
    }
}

TEST(HourPreparation, OneDomainPreparesNoSharedBatch) {
    TempDir tmp;
    Record rec;
    auto req = request(tmp, ModelId::Hrrr, {"2m_temperature"}, {"sbcape"}, {W::Qpf1h}, {"conus"});
    auto hour = prepare_non_ecape_hour(req, fakes(rec));
    ASSERT_TRUE(hour.has_value()) << hour.error().message();
    EXPECT_TRUE(hour->loaded);
    EXPECT_FALSE(hour->direct_batch || hour->windowed_batch || hour->shared_derived);
}

TEST(HourPreparation, FailedLoadWithDerivedInputs) {
    TempDir tmp;
    {
        Record rec;
        auto hour = prepare_non_ecape_hour(request(tmp, ModelId::Hrrr, {"2m_temperature"}, {"sbcape"}, {}),
                                           fakes(rec, {Knobs::Pair::None, 1}));
        ASSERT_TRUE(hour.has_value()) << hour.error().message();
        EXPECT_EQ(hour->derived_failure, "derived/shared execution plan failed: load 1 failed");
        // The plan is rebuilt without routes and loaded again.
        ASSERT_EQ(rec.loaded_plans.size(), 2u);
        EXPECT_TRUE(rec.loaded_plans[0].with_routes);
        EXPECT_FALSE(rec.loaded_plans[1].with_routes || rec.loaded_plans[1].include_derived);
        EXPECT_TRUE(hour->loaded);
        EXPECT_FALSE(hour->derived_loaded);
        EXPECT_FALSE(hour->shared_derived);
    }
    {
        Record rec;
        auto hour = prepare_non_ecape_hour(request(tmp, ModelId::Hrrr, {"2m_temperature"}, {"sbcape"}, {}),
                                           fakes(rec, {Knobs::Pair::None, 2}));
        ASSERT_FALSE(hour.has_value());
        EXPECT_EQ(hour.error().message(), "load 2 failed");
    }
    {
        // Without derived inputs a failed load is the call's failure.
        Record rec;
        auto hour = prepare_non_ecape_hour(request(tmp, ModelId::Hrrr, {"2m_temperature"}, {}, {}),
                                           fakes(rec, {Knobs::Pair::None, 1}));
        ASSERT_FALSE(hour.has_value());
        EXPECT_EQ(hour.error().message(), "load 1 failed");
    }
}

TEST(HourPreparation, CroppedPairOfRrfs) {
    TempDir tmp;
    {
        Record rec;
        auto hour = prepare_non_ecape_hour(request(tmp, ModelId::RrfsA, {"2m_temperature"}, {"sbcape"}, {}),
                                           fakes(rec, {Knobs::Pair::Set, 0}));
        ASSERT_TRUE(hour.has_value()) << hour.error().message();
        EXPECT_NE(std::find(rec.calls.begin(), rec.calls.end(), "direct_only_plan:groups=1"), rec.calls.end());
        EXPECT_EQ(hour->derived_loaded->name, "pair");
        EXPECT_EQ(hour->loaded->name, "shared");
        EXPECT_EQ(hour->shared_derived->domain, "conus_source");
        EXPECT_EQ(hour->shared_timing.shared_fetched_bundle_count, 4u);  // pair and plan
    }
    {
        Record rec;
        auto hour = prepare_non_ecape_hour(request(tmp, ModelId::RrfsA, {"2m_temperature"}, {"sbcape"}, {}),
                                           fakes(rec, {Knobs::Pair::Fail, 0}));
        ASSERT_TRUE(hour.has_value()) << hour.error().message();
        EXPECT_EQ(hour->derived_failure, "derived shared load failed: pair unreachable");
        EXPECT_FALSE(hour->derived_loaded);
        EXPECT_NE(std::find(rec.calls.begin(), rec.calls.end(), "direct_only_plan:groups=1"), rec.calls.end());
    }
}

TEST(HourPreparation, CacheOffCreatesNoCacheRootButPassesIt) {
    TempDir tmp;
    Record rec;
    auto req = request(tmp, ModelId::Hrrr, {"2m_temperature"}, {}, {});
    req.use_cache = false;
    auto hour = prepare_non_ecape_hour(req, fakes(rec));
    ASSERT_TRUE(hour.has_value()) << hour.error().message();
    EXPECT_FALSE(std::filesystem::exists(tmp / "cache"));
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "out"));
    ASSERT_TRUE(rec.load_options);
    EXPECT_EQ(rec.load_options->cache_root, tmp / "cache");
    EXPECT_FALSE(rec.load_options->use_cache);
}

TEST(HourPreparation, SourceDomains) {
    const DomainSpec far{"guam", {144.0, 146.0, 13.0, 14.0}};
    struct Case {
        ModelId model;
        const char* slug;
    };
    const Case cases[] = {{ModelId::Hrrr, "conus_source"},   {ModelId::RrfsFireWx, "conus_source"},
                          {ModelId::Gfs, "global_source"},   {ModelId::Aifs, "global_source"},
                          {ModelId::HrrrAk, "alaska_source"}, {ModelId::WrfGdex, "guam"},
                          {ModelId::Href, "guam"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model.slug());
        const auto d = source_domain_for(c.model, far);
        EXPECT_EQ(d.slug, c.slug);
        if (d.slug == "guam") {
            EXPECT_EQ(d, far);
        }
    }
    EXPECT_EQ(source_domain_for(ModelId::Gfs, far).bounds, (std::array<double, 4>{-180.0, 179.999, -90.0, 90.0}));
    EXPECT_EQ(default_surface_product(ModelId::Sref), "ensprod/pgrb212/mean_3hrly");
    EXPECT_EQ(default_surface_product(ModelId::WrfGdex), "d612005-hist2d");
}

}  // namespace
