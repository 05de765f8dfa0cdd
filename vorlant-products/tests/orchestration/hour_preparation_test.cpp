// Preparing an hour with recording fake services: the product moves and
// refusals, the run resolution, the one plan and its load, the fallback when
// derived inputs fail, and which shared batches are prepared on which domain.

#include <gtest/gtest.h>

#include <set>

#include "fakes.hpp"
#include "support/loopback.hpp"

namespace {

using namespace orchestration_test;
using kelvane_test::TempDir;

// Each row calls adjust_requested_products alone, with no services involved. A row that expects a
// refusal compares the whole message and stops there; the others compare the direct and windowed
// lists that come back. The derived list is only an input here: what becomes of it is not
// compared.
TEST(HourPreparation, ProductMovesAndRefusals) {
    struct Case {
        const char* name;
        ModelId model;
        std::vector<std::string> direct, derived;
        std::vector<W> windowed;
        // Empty means the request is accepted. When it is set, the two lists below are never read,
        // so the refusal rows leave them empty.
        std::optional<std::string> error;
        std::vector<std::string> direct_after;
        std::vector<W> windowed_after;
    };
    // The same slug ends differently by model: 1h_qpf leaves the direct list for hrrr and stays in
    // it for gfs. In the third row the windowed list already holds Qpf1h in second place, and the
    // expected list keeps both the order and the single entry.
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
            // An ASSERT returns from the whole test, so one failing row hides the rows after it.
            // It is needed here because error() is read on the next line.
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
    // Walking every index rather than a list of refused models means a newly added model is
    // expected to be refused until it is put in the set above.
    for (std::size_t i = 0; i < ModelId::kCount; ++i) {
        const ModelId model = *ModelId::from_index(i);
        SCOPED_TRACE(model.slug());
        // The product is given twice, so a repeated entry must not change whether a model is
        // accepted.
        auto r = adjust_requested_products<FakeTypes>(model, {{}, {}, {W::QpfTotal, W::QpfTotal}});
        EXPECT_EQ(r.has_value(), accepted.contains(model));
        if (!r) {
            // The semicolon is part of the searched text: without it, a slug that is the beginning
            // of a longer one would also match the longer one's message.
            EXPECT_NE(r.error().message().find(fmt::format("model {};", model.slug())), std::string::npos);
        }
    }
}

TEST(HourPreparation, DerivedAndDirectOnTwoDomains) {
    TempDir tmp;
    Record rec;
    // The recipe is repeated on purpose, to tell the planned recipes, where it counts once, from
    // the batch request, which keeps what was written.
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
    // One load feeds both lanes here. With a cropped pair the two differ, as CroppedPairOfRrfs
    // shows.
    EXPECT_EQ(hour->derived_loaded, hour->loaded);
    EXPECT_TRUE(hour->direct_batch && hour->windowed_batch && hour->shared_derived);
    EXPECT_EQ(hour->shared_timing.shared_fetch_ms_total, 5u);
    // Two bundles for the single load; the run with a cropped pair reports four, because the
    // pair's own fetch is added.
    EXPECT_EQ(hour->shared_timing.shared_fetched_bundle_count, 2u);
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "cache"));
}

TEST(HourPreparation, NoCycleProbesTheLatestRun) {
    TempDir tmp;
    Record rec;
    auto req = request(tmp, ModelId::Gfs, {"2m_temperature"}, {}, {});
    // With no hour in the request the run has to be found before anything can be planned, which is
    // why the probe is expected as the very first call.
    req.cycle_utc.reset();
    auto hour = prepare_non_ecape_hour(req, fakes(rec));
    ASSERT_TRUE(hour.has_value()) << hour.error().message();
    EXPECT_EQ(rec.calls.front(), "probe");
    // The request names no hour any more, so 12 has to come from the probe's answer.
    EXPECT_EQ(hour->run.cycle.hour_utc, 12);
    EXPECT_EQ(hour->run.source, SourceId::Google);

    // A given cycle on nomads is that run on nomads, with no probe.
    req.cycle_utc = 18;
    req.source = SourceId::Nomads;
    // A fresh record, since the first one already holds a probe and would make the check below
    // meaningless.
    Record given;
    auto as_given = prepare_non_ecape_hour(req, fakes(given));
    ASSERT_TRUE(as_given.has_value()) << as_given.error().message();
    EXPECT_FALSE(given.saw("probe"));
    EXPECT_EQ(as_given->run, (LatestAvailableRun{ModelId::Gfs, vorlant_core::CycleSpec{"20260102", 18}, SourceId::Nomads}));

    // The first hour past the accepted range 0..23. It is refused with an error rather than
    // carried over to 00 of the next day, and it fails the whole call, unlike a failed load, which
    // is reported per lane.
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
        // Neither a direct nor a derived recipe is asked for, so there is nothing for the shared
        // load to feed.
        auto req = request(tmp, ModelId::Hrrr, {}, {}, {W::Qpf6h, W::UhRunMax});
        req.domains.resize(domains);
        auto hour = prepare_non_ecape_hour(req, fakes(rec));
        ASSERT_TRUE(hour.has_value()) << hour.error().message();
        EXPECT_FALSE(hour->loaded || hour->derived_loaded);
        // Counting the calls proves that no load was attempted; an empty result alone could also
        // come from one that failed.
        EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "load"), 0);
        // The windowed batch is prepared ahead only when a second domain can use it: absent for
        // one domain, present for two.
        EXPECT_EQ(static_cast<bool>(hour->windowed_batch), domains == 2);
    }
}

TEST(HourPreparation, OneDomainPreparesNoSharedBatch) {
    TempDir tmp;
    Record rec;
    // The same three lanes as in DerivedAndDirectOnTwoDomains, cut to one domain: the load still
    // happens, but all three shared batches are left out.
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
        // The last knob is how many loads fail, counted from the first. With 1, the load that
        // carries the derived inputs fails and the retry succeeds, so the derived lane is lost and
        // the direct lane goes on.
        auto hour = prepare_non_ecape_hour(request(tmp, ModelId::Hrrr, {"2m_temperature"}, {"sbcape"}, {}),
                                           fakes(rec, knobs_with(Knobs::Pair::None, 1)));
        ASSERT_TRUE(hour.has_value()) << hour.error().message();
        EXPECT_EQ(hour->derived_failure, "derived/shared execution plan failed: load 1 failed");
        // The plan is rebuilt without routes and loaded again.
        ASSERT_EQ(rec.loaded_plans.size(), 2u);
        EXPECT_TRUE(rec.loaded_plans[0].with_routes);
        EXPECT_FALSE(rec.loaded_plans[1].with_routes || rec.loaded_plans[1].include_derived);
        EXPECT_TRUE(hour->loaded);
        // The second plan carried no derived inputs, so its success must not be taken as a load
        // the derived lane can use.
        EXPECT_FALSE(hour->derived_loaded);
        EXPECT_FALSE(hour->shared_derived);
    }
    // A load that fails keeps the lanes it fed from drawing, not the hour
    // from being reported: before, it failed the whole call.
    {
        Record rec;
        // Now the retry fails as well. Each lane keeps the text of the attempt that decided it:
        // load 1 for derived, load 2 for direct.
        auto hour = prepare_non_ecape_hour(request(tmp, ModelId::Hrrr, {"2m_temperature"}, {"sbcape"}, {W::Qpf1h}),
                                           fakes(rec, knobs_with(Knobs::Pair::None, 2)));
        ASSERT_TRUE(hour.has_value()) << hour.error().message();
        EXPECT_EQ(hour->direct_failure, "direct lane failed: load 2 failed");
        EXPECT_EQ(hour->derived_failure, "derived/shared execution plan failed: load 1 failed");
        EXPECT_FALSE(hour->loaded || hour->direct_batch || hour->shared_derived);
        EXPECT_FALSE(hour->windowed_failure);  // the windowed lane loads its own hours
        EXPECT_TRUE(hour->windowed_batch);
    }
    {
        Record rec;
        auto hour = prepare_non_ecape_hour(request(tmp, ModelId::Hrrr, {"2m_temperature"}, {}, {}),
                                           fakes(rec, knobs_with(Knobs::Pair::None, 1)));
        ASSERT_TRUE(hour.has_value()) << hour.error().message();
        // Without derived inputs there is no smaller plan to fall back to. Only one load is set to
        // fail, so a second try would have succeeded; the text of load 1 shows that none was made.
        EXPECT_EQ(hour->direct_failure, "direct lane failed: load 1 failed");
        EXPECT_FALSE(hour->derived_failure);
    }
}

// A shared batch that cannot be prepared blocks its own lane in every
// domain; the others are prepared as usual. Before, it failed the call.
TEST(HourPreparation, ASharedBatchThatFailsKeepsOnlyItsLaneFromDrawing) {
    struct Case {
        std::string lane;  // whose shared preparation fails
        // Chooses between a prepare that returns an error and one that throws. A throw is caught
        // and worded as "panicked" instead of "failed", and the hour still comes back.
        bool throws;
        std::string text;
    };
    const Case cases[] = {
        {"direct", false, "direct lane failed: direct prepare broke"},
        {"derived", false, "derived lane failed: derived prepare broke"},
        {"windowed", false, "windowed lane failed: windowed prepare broke"},
        {"windowed", true, "windowed lane panicked: windowed prepare threw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lane + (c.throws ? " throws" : " fails"));
        TempDir tmp;
        Record rec;
        Knobs knobs;
        (c.throws ? knobs.throwing_prepares : knobs.failing_prepares).insert(c.lane);
        auto hour = prepare_non_ecape_hour(request(tmp, ModelId::Hrrr, {"2m_temperature"}, {"sbcape"}, {W::Qpf1h}),
                                           fakes(rec, knobs));
        ASSERT_TRUE(hour.has_value()) << hour.error().message();
        // Kept as an optional so that each conditional below yields either this text or no failure
        // at all, which checks the two untouched lanes as well.
        const std::optional<std::string> want(c.text);
        EXPECT_EQ(hour->direct_failure, c.lane == "direct" ? want : std::nullopt);
        EXPECT_EQ(hour->derived_failure, c.lane == "derived" ? want : std::nullopt);
        EXPECT_EQ(hour->windowed_failure, c.lane == "windowed" ? want : std::nullopt);
        EXPECT_EQ(bool(hour->direct_batch), c.lane != "direct");
        EXPECT_EQ(bool(hour->shared_derived), c.lane != "derived");
        EXPECT_EQ(bool(hour->windowed_batch), c.lane != "windowed");
    }
}

TEST(HourPreparation, CroppedPairOfRrfs) {
    TempDir tmp;
    {
        Record rec;
        // With a pair set, the derived inputs are loaded apart from the plan. The plan then covers
        // the direct lane only, and the two loads carry different names.
        auto hour = prepare_non_ecape_hour(request(tmp, ModelId::RrfsA, {"2m_temperature"}, {"sbcape"}, {}),
                                           fakes(rec, knobs_with(Knobs::Pair::Set, 0)));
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
                                           fakes(rec, knobs_with(Knobs::Pair::Fail, 0)));
        ASSERT_TRUE(hour.has_value()) << hour.error().message();
        EXPECT_EQ(hour->derived_failure, "derived shared load failed: pair unreachable");
        EXPECT_FALSE(hour->derived_loaded);
        // The pair failed, yet the plan is still the direct-only one: the derived inputs are not
        // moved into it as a second way to get them.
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
    // Has to hold before the options are dereferenced below.
    ASSERT_TRUE(rec.load_options);
    // The loader is given the path even though the cache is off, so the path alone does not mean
    // the cache may be used; use_cache decides that.
    EXPECT_EQ(rec.load_options->cache_root, tmp / "cache");
    EXPECT_FALSE(rec.load_options->use_cache);
}

TEST(HourPreparation, SourceDomains) {
    // A box around Guam lies outside both CONUS and Alaska, so a source domain cannot match it by
    // chance.
    const DomainSpec far{"guam", {144.0, 146.0, 13.0, 14.0}};
    struct Case {
        ModelId model;
        const char* slug;
    };
    // Models with a source domain of their own replace the requested one. For the last two, the
    // requested domain comes back unchanged, bounds included.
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
    // The bounds run west, east, south, north. The east edge stops at 179.999 because 180 and -180
    // are the same meridian.
    EXPECT_EQ(source_domain_for(ModelId::Gfs, far).bounds, (std::array<double, 4>{-180.0, 179.999, -90.0, 90.0}));
}

}  // namespace
