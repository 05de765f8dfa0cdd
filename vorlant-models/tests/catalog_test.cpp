/*
 * Pins the model catalogue to expectations written out by hand: each row's sources, cycles, bundle
 * products and bounds, and the answers of the free functions that take a model. Most tests walk a
 * local table of cases and compare a returned value or an exact message; others sweep every model,
 * every cycle byte or every calendar date to check a general property. The tests share no mutable
 * state and can run in any order. The run checks build on each other: supported_forecast_hours
 * gives the hours, run_hour_refusal turns a bad cycle or hour into an error, and run_refusal adds
 * the start time.
 */
#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorlant_models/catalog.hpp"
#include "vorlant_models/error.hpp"
#include "vorlant_models/urls.hpp"

using namespace vorlant_models;
using vorlant_core::CanonicalBundleDescriptor;
using vorlant_core::CanonicalField;
using vorlant_core::FieldProduct;
using vorlant_core::FieldSelector;
using vorlant_core::ProbabilitySelection;
using vorlant_core::VerticalSelector;
using M = ModelId;

TEST(Catalog, RowsFollowModelOrderWithSourcesInPriorityOrder) {
    // This has to be a view of the catalogue's own storage. If model_catalog() returned a copied
    // container, the address comparison with catalog_entry() below would fail even with equal
    // contents.
    const auto rows = model_catalog();
    ASSERT_EQ(rows.size(), ModelId::kCount);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ModelCatalogEntry& row = rows[i];
        // A model's index is its position in the table, so reordering the rows or the ids alone
        // breaks this.
        EXPECT_EQ(row.model.index(), i);
        EXPECT_EQ(&catalog_entry(row.model), &row) << "catalog_entry must hand out the table row itself";
        // An ASSERT, because a row without sources would skip the loop below and pass without any
        // priority having been checked.
        ASSERT_FALSE(row.sources.empty()) << row.model.slug();
        for (std::size_t s = 0; s < row.sources.size(); ++s) {
            // Priorities count from 1 without gaps or ties: a row with three sources must hold 1,
            // 2, 3 in that order.
            EXPECT_EQ(row.sources[s].priority, s + 1) << row.model.slug();
        }
        // Must stop the test here, since back() on an empty list below is undefined behaviour.
        ASSERT_FALSE(row.cycle_hours.empty());
        EXPECT_TRUE(std::is_sorted(row.cycle_hours.begin(), row.cycle_hours.end()));
        // Once the list is ascending, its last element is the largest, so this one comparison
        // bounds every cycle hour to 0 to 23.
        EXPECT_LT(row.cycle_hours.back(), 24);
    }
}

// The source a request naming none reads, for every model: nomads where the
// row offers it, aifs's local archive, else the row's first source; always
// one the row lists. Before, every model but aifs defaulted to nomads, which
// ecmwf, the rrfs family and wrf do not have.
TEST(Catalog, DefaultSourceIsOneOfTheRowsSources) {
    using S = SourceId;
    // Holds one row per model. The order is free here, because the loop looks each model up by id
    // and not by position.
    const std::pair<ModelId, SourceId> table[] = {
        {M::Hrrr, S::Nomads}, {M::HrrrAk, S::Nomads}, {M::Gfs, S::Nomads}, {M::Gdas, S::Nomads},
        {M::Gefs, S::Nomads}, {M::Aigfs, S::Nomads}, {M::Aigefs, S::Nomads}, {M::Hgefs, S::Nomads},
        {M::EcmwfOpenData, S::Ecmwf}, {M::Aifs, S::Earth2Archive}, {M::Rap, S::Nomads}, {M::Nam, S::Nomads},
        {M::Hiresw, S::Nomads}, {M::Href, S::Nomads}, {M::Sref, S::Nomads}, {M::Rtma, S::Nomads},
        {M::Urma, S::Nomads}, {M::Nbm, S::Nomads}, {M::RrfsA, S::Aws}, {M::RrfsPublic, S::Aws}, {M::Refs, S::Aws},
        {M::RrfsFireWx, S::Aws}, {M::WrfGdex, S::Gdex},
    };
    // A model added to ModelId without a row here fails at this count, so its default source has
    // to be decided on purpose.
    ASSERT_EQ(std::size(table), ModelId::kCount);
    for (const auto& [model, expected] : table) {
        const SourceId chosen = default_source(model);
        // Compares slugs rather than ids so that a failure prints two readable names.
        EXPECT_EQ(chosen.slug(), expected.slug()) << model.slug();
        const auto& sources = catalog_entry(model).sources;
        EXPECT_TRUE(std::ranges::any_of(sources, [&](const ModelSourceEntry& s) { return s.source == chosen; }))
            << model.slug() << " defaults to " << chosen.slug() << ", which its row does not list";
    }
}

// The per-model facts every lane asks of the row, for every model: the
// product of each bundle (each one a file the model's URL builder knows),
// the windowed maps it draws and the last hour a request may name. Before,
// orchestration, the windowed maps and the Python door each kept a switch of
// their own.
TEST(Catalog, PerModelFactsOfEveryRow) {
    using B = CanonicalBundleDescriptor;
    using W = WindowedProducts;
    // Expected facts of one model, filled by position. The products are listed as surface,
    // pressure, native. The two flags default to true, so a row names them only to turn one off;
    // aifs has to spell out derived as true merely to reach native_cape.
    struct Row {
        ModelId model;
        BundleProducts products;
        W windowed;
        // The highest hour forecast_hour_in_bounds accepts, which is a looser limit than the end
        // of a run: gfs has 999 here although its runs end at f384. For aifs the two coincide at
        // 43848.
        std::uint16_t last_hour;
        SourceRegion region;
        bool derived = true;
        bool native_cape = true;
    };
    using R = SourceRegion;
    const Row table[] = {
        {M::Hrrr, {"sfc", "prs", "nat"}, W::All, 999, R::Conus},
        {M::HrrrAk, {"sfc", "prs", "nat"}, W::RunTotalPrecipitation, 999, R::Alaska},
        {M::Gfs, {"pgrb2.0p25", "pgrb2.0p25", "pgrb2.0p25"}, W::RunTotalPrecipitation, 999, R::Global},
        {M::Gdas, {"pgrb2.0p25", "pgrb2.0p25", "pgrb2.0p25"}, W::RunTotalPrecipitation, 999, R::Global},
        {M::Gefs, {"pgrb2ap5/gec00", "pgrb2ap5/gec00", "pgrb2ap5/gec00"}, W::RunTotalPrecipitation, 999, R::Global},
        {M::Aigfs, {"sfc", "pres", "sfc"}, W::RunTotalPrecipitation, 999, R::Global},
        {M::Aigefs, {"sfc/avg", "pres/avg", "sfc/avg"}, W::RunTotalPrecipitation, 999, R::Global},
        {M::Hgefs, {"sfc/avg", "pres/avg", "sfc/avg"}, W::None, 999, R::FirstRequested},
        {M::EcmwfOpenData, {"oper", "oper", "oper"}, W::None, 999, R::Global},
        {M::Aifs, {"oper", "oper", "oper"}, W::None, 43848, R::Global, true, false},
        {M::Rap, {"awp130pgrb", "awp130pgrb", "awp130pgrb"}, W::RunTotalPrecipitation, 999, R::Conus},
        {M::Nam, {"awip3d", "awip3d", "awip12"}, W::RunTotalPrecipitation, 999, R::Conus},
        {M::Hiresw, {"arw_2p5km/conus", "arw_2p5km/conus", "arw_2p5km/conus"}, W::RunTotalPrecipitation, 999,
         R::Conus},
        {M::Href, {"ensprod/conus/sprd", "ensprod/conus/sprd", "ensprod/conus/sprd"}, W::None, 999,
         R::FirstRequested, false},
        {M::Sref, {"ensprod/pgrb212/mean_3hrly", "ensprod/pgrb212/mean_3hrly", "ensprod/pgrb212/mean_3hrly"},
         W::RunTotalPrecipitation, 999, R::FirstRequested},
        {M::Rtma, {"2dvaranl_ndfd", "2dvaranl_ndfd", "2dvaranl_ndfd"}, W::None, 999, R::FirstRequested, false},
        {M::Urma, {"2dvaranl_ndfd", "2dvaranl_ndfd", "2dvaranl_ndfd"}, W::None, 999, R::FirstRequested, false},
        {M::Nbm, {"core/co", "core/co", "core/co"}, W::RunTotalPrecipitation, 999, R::Conus, false},
        {M::RrfsA, {"nat-na", "prs-na", "nat-na"}, W::RunTotalPrecipitation, 999, R::Conus},
        {M::RrfsPublic, {"2dfld-conus", "prs-conus", "prs-conus"}, W::None, 999, R::Conus},
        {M::Refs, {"mean-conus", "mean-conus", "mean-conus"}, W::None, 999, R::FirstRequested, false},
        {M::RrfsFireWx, {"2dfld-firewx", "prs-firewx", "2dfld-firewx"}, W::None, 999, R::Conus},
        {M::WrfGdex, {"d612005-hist2d", "d612005-hist3d", "d612005-hist3d"}, W::None, 999, R::FirstRequested},
    };
    ASSERT_EQ(std::size(table), ModelId::kCount);
    for (const Row& r : table) {
        SCOPED_TRACE(r.model.slug());
        // Pairs each bundle with its expected token, so one loop body checks all three and the
        // trace names the one that failed.
        const std::pair<B, std::string_view> bundles[] = {
            {B::SurfaceAnalysis, r.products.surface},
            {B::PressureAnalysis, r.products.pressure},
            {B::NativeAnalysis, r.products.native}};
        // Any run the model has will do for the URL check, so the first listed cycle and its first
        // hour are taken. Hour 0 cannot be written in instead: href, nbm and refs runs begin at
        // f001. Both front() calls rely on the lists being non-empty.
        const std::uint8_t cycle = catalog_entry(r.model).cycle_hours.front();
        const std::uint16_t hour = supported_forecast_hours(r.model, cycle).front();
        for (const auto& [bundle, product] : bundles) {
            EXPECT_EQ(default_canonical_bundle_product(r.model, bundle), product) << bundle.display();
            // A token the model's files do not have would be refused before
            // any fetch (UnsupportedProduct).
            const auto urls = resolve_urls({r.model, {"20240501", cycle}, hour, std::string(product)});
            // Only the building of the URLs is checked; the ternary keeps error() from being
            // called on a successful result.
            EXPECT_TRUE(urls) << product << ": " << (urls ? "" : urls.error().message());
        }
        EXPECT_EQ(catalog_entry(r.model).windowed, r.windowed);
        EXPECT_EQ(catalog_entry(r.model).source_region, r.region);
        EXPECT_EQ(catalog_entry(r.model).derived_maps, r.derived);
        EXPECT_EQ(catalog_entry(r.model).native_cape, r.native_cape);
        EXPECT_TRUE(forecast_hour_in_bounds(r.model, r.last_hour));
        // The sum is computed as int, hence the cast back. The largest case, 43848 + 1 = 43849,
        // still fits in 16 bits, so the value does not wrap round to a small hour that would be
        // accepted.
        EXPECT_FALSE(forecast_hour_in_bounds(r.model, static_cast<std::uint16_t>(r.last_hour + 1)));
        // No run publishes an hour a request may not name.
        for (const std::uint8_t c : catalog_entry(r.model).cycle_hours) {
            const auto hours = supported_forecast_hours(r.model, c);
            // An empty list has no last hour to compare. The unary plus promotes the byte to int,
            // so the message prints 6 and not a control character.
            if (!hours.empty()) EXPECT_LE(hours.back(), r.last_hour) << +c;
        }
    }
}

// Checks supported_forecast_hours by the size and both ends of the list it returns. Together the
// three values reveal the step: 85 hours from 0 to 360 for ecmwf-open-data are 49 three-hourly
// ones up to 144, then 36 six-hourly ones from 150.
TEST(ForecastHours, RulesPerModelAndCycle) {
    struct Case {
        ModelId model;
        unsigned cycle;
        std::size_t count;
        int first;  // -1: empty
        int last;
    };
    // The cycle argument is not limited to the cycles a row lists, nor to 23. gfs at 3 still
    // yields 209 hours (121 hourly up to 120, then 88 three-hourly), and hrrr-ak at 24 yields its
    // 49, while ecmwf-open-data and aifs answer such a cycle with an empty list. Callers that need
    // a real run must check the cycle separately, as run_hour_refusal does.
    const Case cases[] = {
        {M::Hrrr, 6, 49, 0, 48},   {M::Hrrr, 7, 19, 0, 18},    {M::HrrrAk, 24, 49, 0, 48},
        {M::Rap, 9, 52, 0, 51},    {M::Rap, 0, 22, 0, 21},     {M::Rap, 27, 22, 0, 21},
        {M::EcmwfOpenData, 3, 0, -1, -1}, {M::EcmwfOpenData, 0, 85, 0, 360}, {M::EcmwfOpenData, 18, 49, 0, 144},
        {M::EcmwfOpenData, 24, 0, -1, -1}, {M::Aifs, 12, 7309, 0, 43848}, {M::Aifs, 5, 0, -1, -1},
        {M::Href, 0, 48, 1, 48},   {M::Nbm, 7, 264, 1, 264},   {M::Refs, 6, 60, 1, 60},
        {M::Gfs, 3, 209, 0, 384},  {M::Gefs, 0, 105, 0, 384},  {M::Rtma, 13, 1, 0, 0},
        {M::Sref, 3, 30, 0, 87},   {M::Nam, 0, 53, 0, 84},     {M::WrfGdex, 23, 24, 0, 23},
    };
    for (const Case& c : cases) {
        const auto hours = supported_forecast_hours(c.model, static_cast<std::uint8_t>(c.cycle));
        SCOPED_TRACE(fmt::format("{} {:02}z", c.model, c.cycle));
        EXPECT_EQ(hours.size(), c.count);
        // For these cases the size check above has already required an empty list, so there are no
        // ends to compare.
        if (c.first < 0) continue;
        // The size check is an EXPECT and lets the test go on after a mismatch, so this guard is
        // what protects front() and back().
        ASSERT_FALSE(hours.empty());
        EXPECT_EQ(hours.front(), c.first);
        EXPECT_EQ(hours.back(), c.last);
    }
    // Count and ends alone would not show where the step changes. gefs is three-hourly up to 240
    // and six-hourly after it, so 246 is present while 243 and 249 are not: 81 + 24 = 105 hours.
    const auto gefs = supported_forecast_hours(M::Gefs, 0);
    // A binary search is valid only on ascending hours, a property tested separately below for
    // every model.
    const auto has = [&](unsigned h) { return std::binary_search(gefs.begin(), gefs.end(), h); };
    EXPECT_TRUE(has(240));
    EXPECT_TRUE(has(246));
    EXPECT_FALSE(has(243));
    EXPECT_FALSE(has(249));
}

// run_hour_refusal returns nothing for a run hour that exists, otherwise an error whose text
// spells out the valid choices. The cycle has to be checked against the row's list first, because
// supported_forecast_hours alone would still offer hours for a gfs run at 03z.
TEST(ForecastHours, RunHoursTheCatalogueDoesNotListAreRefusedNamingTheValidOnes) {
    // Before, a cycle the model never runs or an hour past its last went to
    // the archives, and the user read an HTTP 404.
    struct Case {
        ModelId model;
        unsigned cycle;
        unsigned hour;
        std::string_view refusal;  // empty: the hour exists
    };
    // The cases sit on both sides of a limit. For gfs 12z, 120 closes the hourly part and 123 is
    // the next hour, so 121 is refused although it lies well inside the range. For hrrr 07z, 18 is
    // the last hour and 19 the first one refused. href shows the lower end, where f000 does not
    // exist.
    const Case cases[] = {
        {M::Gfs, 12, 120, ""},
        {M::Gfs, 12, 123, ""},
        {M::Gfs, 13, 120, "unsupported cycle '13z' for model 'gfs': gfs runs at 0, 6, 12, 18 UTC"},
        {M::Gfs, 12, 999,
         "unsupported forecast hour '999' for model 'gfs' cycle '12z': gfs 12z runs have forecast hours f000 to f120 "
         "every hour, then to f384 every 3 hours"},
        {M::Gfs, 12, 121,
         "unsupported forecast hour '121' for model 'gfs' cycle '12z': gfs 12z runs have forecast hours f000 to f120 "
         "every hour, then to f384 every 3 hours"},
        {M::Sref, 0, 3, "unsupported cycle '00z' for model 'sref': sref runs at 3, 9, 15, 21 UTC"},
        {M::Hrrr, 7, 18, ""},
        {M::Hrrr, 7, 19,
         "unsupported forecast hour '19' for model 'hrrr' cycle '07z': hrrr 07z runs have forecast hours f000 to f018 "
         "every hour"},
        {M::Href, 0, 0,
         "unsupported forecast hour '0' for model 'href' cycle '00z': href 00z runs have forecast hours f001 to f048 "
         "every hour"},
        {M::Rtma, 5, 1, "unsupported forecast hour '1' for model 'rtma' cycle '05z': rtma 05z runs have forecast hour "
                        "f000 only"},
        {M::EcmwfOpenData, 0, 147,
         "unsupported forecast hour '147' for model 'ecmwf-open-data' cycle '00z': ecmwf-open-data 00z runs have "
         "forecast hours f000 to f144 every 3 hours, then to f360 every 6 hours"},
        {M::WrfGdex, 23, 23, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {:02}z f{:03}", c.model, c.cycle, c.hour));
        const auto refusal = run_hour_refusal(c.model, static_cast<std::uint8_t>(c.cycle),
                                              static_cast<std::uint16_t>(c.hour));
        // No refusal becomes an empty string, so acceptance and refusal go through the same
        // comparison and a mismatch prints the whole text.
        EXPECT_EQ(refusal ? refusal->message() : std::string(), c.refusal);
    }
    // Every hour the rules list for a cycle the model runs is accepted.
    for (ModelId m : ModelId::all()) {
        for (const std::uint8_t cycle : catalog_entry(m).cycle_hours) {
            for (const std::uint16_t hour : supported_forecast_hours(m, cycle)) {
                // An ASSERT ends the test at the first wrong refusal. aifs alone lists 7309 hours
                // for its 12z cycle, and an EXPECT could print a failure for each of them.
                ASSERT_FALSE(run_hour_refusal(m, cycle, hour)) << m.slug() << " " << +cycle << " " << hour;
            }
        }
    }
}

TEST(ForecastHours, ARunStillToStartIsRefusedLikeAnHourThatDoesNotExist) {
    // Before, a run of a date to come was asked of the archives, and every
    // product was blocked by their 404s with exit code 0.
    using namespace std::chrono;
    // 2026-12-16 18:00 UTC, by hand: sys_days of the date plus 18 hours.
    const auto now = sys_days{year{2026} / December / 16} + hours{18};
    // One request, judged against the fixed clock above. Since run_refusal takes the time as an
    // argument, the results do not depend on the day the tests are run.
    struct Case {
        ModelId model;
        std::string_view date;
        unsigned cycle;
        unsigned hour;
        std::string_view refusal;  // empty: nothing to refuse
    };
    // The start of the run decides, not the hour it forecasts: gfs 12z f120 is accepted at 18:00
    // on the same day although it describes a time days ahead. The limit is inclusive, so the 18z
    // run passes and the 19z run does not.
    const Case cases[] = {
        {M::Gfs, "20261216", 18, 0, ""},  // starts now
        {M::Gfs, "20261216", 12, 120, ""},
        {M::Hrrr, "20261216", 19, 0, "the hrrr run of 20261216 19z has not started yet"},
        {M::Gfs, "20261217", 0, 0, "the gfs run of 20261217 00z has not started yet"},
        {M::Gfs, "20990101", 12, 120, "the gfs run of 20990101 12z has not started yet"},
        // The hour's own refusal comes first.
        {M::Gfs, "20990101", 13, 0, "unsupported cycle '13z' for model 'gfs': gfs runs at 0, 6, 12, 18 UTC"},
        // A date that is no calendar date is the cycle's own check.
        {M::Gfs, "20991301", 12, 0, ""},
        {M::Gfs, "2099-01-01", 12, 0, ""},
        {M::Gfs, "19991231", 18, 384, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {:02}z f{:03}", c.model, c.date, c.cycle, c.hour));
        // The spec is filled in directly instead of through CycleSpec::make, which validates the
        // date and can return an error. That way the malformed dates of the table reach
        // run_refusal as they are.
        const auto refusal = run_refusal(c.model, vorlant_core::CycleSpec{std::string(c.date), static_cast<std::uint8_t>(c.cycle)},
                                         static_cast<std::uint16_t>(c.hour), now);
        EXPECT_EQ(refusal ? refusal->message() : std::string(), c.refusal);
    }
}

// Covers all 256 values the cycle parameter can hold, not just real hours, because binary searches
// and uses of front() and back() as the smallest and largest hour depend on this order for
// whatever cycle is passed.
TEST(ForecastHours, AscendingWithoutDuplicatesForEveryCycleByte) {
    for (ModelId m : ModelId::all()) {
        // The counter is wider than the byte it is cast to; a uint8_t would wrap from 255 to 0 and
        // the loop would not end.
        for (unsigned cycle = 0; cycle < 256; ++cycle) {
            const auto hours = supported_forecast_hours(m, static_cast<std::uint8_t>(cycle));
            // Looks for a neighbouring pair whose left hour is greater than or equal to the right
            // one, so a repeated hour fails as well as a descending one. Empty and one-element
            // lists have no pair and pass.
            EXPECT_TRUE(std::adjacent_find(hours.begin(), hours.end(), std::greater_equal<>()) == hours.end())
                << m.slug() << " " << cycle;
        }
    }
}

namespace {

// Shorthand for the case table below. Leaving out the third argument gives a value-initialised
// FieldProduct, which stands for a model's default product as opposed to a mean, percentile or
// probability.
FieldSelector sel(CanonicalField f, VerticalSelector v, FieldProduct p = {}) { return FieldSelector{f, v, p}; }

const FieldProduct kMean = FieldProduct::make(FieldProduct::EnsembleMean);
const FieldProduct kStd = FieldProduct::make(FieldProduct::EnsembleStandardDeviation);
// A selection with only its middle member set. It is used with both temperature and updraft
// helicity below, so those cases turn on the kind of product and not on the number.
const FieldProduct kProb = FieldProduct::make_probability(ProbabilitySelection{std::nullopt, 273150, std::nullopt});

}  // namespace

// Support depends on product, level and field together, and a selector must pass on all three for
// the given model. A true case therefore vouches for the whole combination, while a false one is
// useful only if the rest of the selector is otherwise acceptable.
TEST(SelectorSupport, ProductLevelAndFieldRules) {
    using C = CanonicalField;
    using V = VerticalSelector;
    const auto t500 = sel(C::Temperature, V::isobaric_hpa(500));
    const auto t2 = sel(C::Temperature, V::height_above_ground(2));
    struct Case {
        FieldSelector selector;
        ModelId model;
        bool expected;
    };
    // Many cases form pairs that differ in one respect. On hrrr, dewpoint is served at 850 hPa but
    // not at 500. Hybrid levels 1 and 50 are accepted, 0 and 51 refused, which fixes both ends of
    // the range. For 2 m temperature, aigefs serves the standard deviation but not an explicit
    // mean, while gefs does serve the mean.
    const Case cases[] = {
        {t500, M::Gfs, true},
        {t500, M::Href, false},  // no default product for the ensemble post-processing files
        {t500, M::Nbm, false},   // no isobaric levels
        {t500, M::Rtma, false},
        {sel(C::Temperature, V::isobaric_hpa(925)), M::Gfs, false},
        {sel(C::Temperature, V::height_above_ground(80)), M::Hrrr, false},
        {sel(C::RelativeVorticity, V::isobaric_hpa(500)), M::Gfs, false},
        {sel(C::LightningFlashDensity, V::entire_atmosphere()), M::Hrrr, false},
        {sel(C::Dewpoint, V::isobaric_hpa(500)), M::Hrrr, false},
        {sel(C::Dewpoint, V::isobaric_hpa(850)), M::Hrrr, true},
        {sel(C::Temperature, V::height_above_ground(2), kMean), M::Aigefs, false},
        {sel(C::Temperature, V::height_above_ground(2), kMean), M::Gefs, true},
        {sel(C::Temperature, V::height_above_ground(2), kStd), M::Aigefs, true},
        {sel(C::Temperature, V::height_above_ground(2), kStd), M::Href, false},
        {sel(C::Temperature, V::height_above_ground(2), FieldProduct::make(FieldProduct::EnsembleSpread)), M::Hgefs, true},
        {sel(C::Temperature, V::height_above_ground(2), FieldProduct::make_percentile(90)), M::Nbm, true},
        {sel(C::Temperature, V::height_above_ground(2), FieldProduct::make_percentile(90)), M::Gefs, false},
        {sel(C::Temperature, V::height_above_ground(2), FieldProduct::make(FieldProduct::EnsembleMaximum)), M::Nbm, true},
        {t2, M::Href, false},
        {t2, M::WrfGdex, true},
        {sel(C::LandSeaMask, V::surface()), M::EcmwfOpenData, true},
        {sel(C::LandSeaMask, V::surface()), M::Aifs, false},
        {sel(C::CategoricalSnow, V::surface()), M::RrfsFireWx, true},
        {sel(C::CategoricalSnow, V::surface()), M::Refs, false},
        {sel(C::CompositeReflectivity, V::entire_atmosphere()), M::WrfGdex, true},
        {sel(C::CompositeReflectivity, V::entire_atmosphere()), M::Nbm, false},
        {sel(C::RadarReflectivity, V::height_above_ground(1000)), M::Refs, true},
        {sel(C::RadarReflectivity, V::height_above_ground(1000)), M::Href, false},
        {sel(C::UpdraftHelicity, V::height_layer(2000, 5000)), M::WrfGdex, true},
        {sel(C::UpdraftHelicity, V::height_layer(2000, 5000)), M::Gfs, false},
        {sel(C::UpdraftHelicity, V::height_layer(0, 3000)), M::Hrrr, false},
        {sel(C::UpdraftHelicity, V::height_layer(2000, 5000), kProb), M::Href, true},
        {sel(C::Pressure, V::hybrid_level(1)), M::HrrrAk, true},
        {sel(C::Pressure, V::hybrid_level(50)), M::Hrrr, true},
        {sel(C::Pressure, V::hybrid_level(0)), M::Hrrr, false},
        {sel(C::SmokeMassDensity, V::hybrid_level(51)), M::Hrrr, false},
        {sel(C::SmokeMassDensity, V::height_above_ground(8)), M::RrfsA, false},
        {sel(C::ColumnIntegratedSmoke, V::entire_atmosphere()), M::HrrrAk, true},
        {sel(C::SimulatedInfraredBrightnessTemperature, V::nominal_top()), M::Hrrr, true},
        {sel(C::SimulatedInfraredBrightnessTemperature, V::nominal_top()), M::Refs, false},
        {sel(C::PressureReducedToMeanSeaLevel, V::mean_sea_level()), M::Urma, true},
        {sel(C::Visibility, V::surface()), M::Aifs, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(selector_supported_for_model(c.selector, c.model), c.expected) << c.selector.display() << " " << c.model.slug();
    }
    // A probability selection is served by the probability products of four models only.
    for (ModelId m : ModelId::all()) {
        // Written as a full list, so a newly added model is expected to refuse probabilities until
        // it is named here.
        const bool expected = m == M::Sref || m == M::Href || m == M::Refs || m == M::Nbm;
        EXPECT_EQ(selector_supported_for_model(sel(C::Temperature, V::height_above_ground(2), kProb), m), expected)
            << m.slug();
    }
}

// The result holds the given date first and then the day before, in the order a caller would try
// them. When no earlier day can be formed, the date comes back alone and unchanged, so the list is
// never empty in these cases.
TEST(DateRollback, DayBeforeWithTheUncheckedArithmetic) {
    struct Case {
        std::string_view date;
        std::vector<std::string> expected;
    };
    // Only the shape, eight digits, is required; month and day are not validated. A day above 1 is
    // just lowered, so 20240299 gives 20240298. Otherwise the month steps back and the day becomes
    // that month's length: 20241301 gives 20241231, and 20241401 gives 20241330 because month 13
    // counts as 30 days. From month 0 or 1 the step goes to 31 December of the year before. Years
    // 0000 and 0001 show that no step goes below year 1. 1900 and 2000 test the century leap rule.
    const Case cases[] = {
        {"20240301", {"20240301", "20240229"}},
        {"20230301", {"20230301", "20230228"}},
        {"19000301", {"19000301", "19000228"}},
        {"20000301", {"20000301", "20000229"}},
        {"20240101", {"20240101", "20231231"}},
        {"20240115", {"20240115", "20240114"}},
        {"20240501", {"20240501", "20240430"}},
        {"20240201", {"20240201", "20240131"}},
        {"00010101", {"00010101"}},
        {"00000315", {"00000315"}},
        {"00020101", {"00020101", "00011231"}},
        {"2024-03-01", {"2024-03-01"}},
        {"", {""}},
        {"2024030", {"2024030"}},
        {"2024030a", {"2024030a"}},
        {"20241301", {"20241301", "20241231"}},
        {"20240100", {"20240100", "20231231"}},
        {"20241401", {"20241401", "20241330"}},
        {"20240000", {"20240000", "20231231"}},
        {"20240299", {"20240299", "20240298"}},
    };
    for (const Case& c : cases) EXPECT_EQ(cycle_date_rollback_candidates(c.date), c.expected) << c.date;
}

// Every real date from 0001-01-02 to 9999-12-31 against the standard
// library's proleptic Gregorian calendar.
TEST(DateRollback, AgreesWithTheStandardCalendarForEveryRealDate) {
    using namespace std::chrono;
    // Starts on the second day because 00010101 has no predecessor in year 1 and returns a single
    // candidate. From here on each date must give exactly two.
    const sys_days first = year{1} / January / 2;
    const sys_days last = year{9999} / December / 31;
    std::size_t mismatches = 0;
    for (sys_days d = first; d <= last; d += days{1}) {
        const year_month_day ymd{d};
        const year_month_day before{d - days{1}};
        // The calendar types convert to numbers only explicitly, hence the casts. The zero padding
        // matters in early years: year 1 must become 0001 to keep the text at eight digits.
        const std::string text = fmt::format("{:04}{:02}{:02}", static_cast<int>(ymd.year()),
                                             static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
        const auto got = cycle_date_rollback_candidates(text);
        const std::string want = fmt::format("{:04}{:02}{:02}", static_cast<int>(before.year()),
                                             static_cast<unsigned>(before.month()),
                                             static_cast<unsigned>(before.day()));
        // The size is tested first, so the two elements are read only when they exist.
        if (got.size() != 2 || got[0] != text || got[1] != want) {
            // Reports the first four mismatches and merely counts the rest. The loop covers more
            // than 3.6 million dates, and a systematic error would otherwise flood the log; the
            // total is still checked after the loop.
            if (++mismatches < 5) ADD_FAILURE() << text << " gave " << fmt::format("{}", fmt::join(got, ","));
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// Shows that the bundle, and not the model alone, selects the product. nam takes its native bundle
// from awip12 but its surface bundle from awip3d, and wrf reads surface fields from hist2d and
// native ones from hist3d. Code that assumes one product per model would ask for the wrong file.
TEST(BundleProducts, TokensDifferFromTheDefaultProductWhereTheFilesDo) {
    using B = CanonicalBundleDescriptor;
    struct Case {
        ModelId model;
        B bundle;
        std::string_view product;
    };
    const Case cases[] = {
        {M::Nam, B::NativeAnalysis, "awip12"},          {M::Nam, B::SurfaceAnalysis, "awip3d"},
        {M::RrfsPublic, B::SurfaceAnalysis, "2dfld-conus"}, {M::RrfsPublic, B::NativeAnalysis, "prs-conus"},
        {M::WrfGdex, B::NativeAnalysis, "d612005-hist3d"}, {M::WrfGdex, B::SurfaceAnalysis, "d612005-hist2d"},
        {M::Hrrr, B::PressureAnalysis, "prs"},          {M::HrrrAk, B::NativeAnalysis, "nat"},
        {M::Aigfs, B::NativeAnalysis, "sfc"},           {M::Hgefs, B::PressureAnalysis, "pres/avg"},
        {M::RrfsA, B::PressureAnalysis, "prs-na"},      {M::RrfsFireWx, B::PressureAnalysis, "prs-firewx"},
        {M::Gdas, B::PressureAnalysis, "pgrb2.0p25"},   {M::Sref, B::SurfaceAnalysis, "ensprod/pgrb212/mean_3hrly"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(default_canonical_bundle_product(c.model, c.bundle), c.product) << c.model.slug() << " " << c.bundle.display();
    }
}

TEST(ModelErrorText, DisplayAndDebugOfEveryVariant) {
    using E = ModelError;
    struct Case {
        ModelError error;
        std::string_view message;
        std::string_view debug;
    };
    // The order of the cases is part of the test, as each position must equal the index of its
    // error's alternative; a new alternative needs its case at the matching place. The two texts
    // differ on purpose: the message uses slugs, pads cycles to two digits and leaves a newline
    // raw, while the debug text uses enumerator names, plain numbers and escapes, so wrf appears
    // as WrfGdex, 06z as 6 and a newline as \n.
    const Case cases[] = {
        {E(vorlant_core::VorlantError::UnknownModel{"x"}), "unknown model 'x'", "Core(UnknownModel(\"x\"))"},
        {E::UnsupportedProduct{M::Gfs, "grib"}, "unsupported product 'grib' for model 'gfs'",
         "UnsupportedProduct { model: Gfs, product: \"grib\" }"},
        {E::UnsupportedForecastHour{M::Gdas, 6, 12, "GDAS pgrb2 fields are wired for f000 through f009 in this v0.5 path"},
         "unsupported forecast hour '12' for model 'gdas' cycle '06z': GDAS pgrb2 fields are wired for f000 through "
         "f009 in this v0.5 path",
         "UnsupportedForecastHour { model: Gdas, cycle_hour: 6, forecast_hour: 12, reason: \"GDAS pgrb2 fields are "
         "wired for f000 through f009 in this v0.5 path\" }"},
        {E::UnknownPlotRecipe{"nope\n"}, "unknown plot recipe 'nope\n'", "UnknownPlotRecipe { slug: \"nope\\n\" }"},
        {E::UnsupportedPlotRecipeModel{"1h_qpf", M::HrrrAk, "why"},
         "plot recipe '1h_qpf' is not supported for model 'hrrr-ak': why",
         "UnsupportedPlotRecipeModel { recipe: \"1h_qpf\", model: HrrrAk, reason: \"why\" }"},
        {E::NoAvailableRun{M::WrfGdex}, "no working source found for model 'wrf' while probing latest availability",
         "NoAvailableRun { model: WrfGdex }"},
        {E::UnsupportedCycleHour{M::Gfs, 3, "why"}, "unsupported cycle '03z' for model 'gfs': why",
         "UnsupportedCycleHour { model: Gfs, cycle_hour: 3, reason: \"why\" }"},
        {E::RunNotStarted{M::HrrrAk, "20990101", 6}, "the hrrr-ak run of 20990101 06z has not started yet",
         "RunNotStarted { model: HrrrAk, date_yyyymmdd: \"20990101\", cycle_hour: 6 }"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].error.index(), i);
        EXPECT_EQ(cases[i].error.message(), cases[i].message);
        // The fmt formatter must give the same text as message(), so either can be used for output
        // meant for the user.
        EXPECT_EQ(fmt::format("{}", cases[i].error), cases[i].message);
        EXPECT_EQ(cases[i].error.debug_text(), cases[i].debug);
    }
}

namespace {

// Exists to run VORLANT_TRY inside a function whose error type is ModelError. When make fails, the
// macro returns early with the error converted to ModelError; otherwise it yields the cycle and
// the hour, 0 here, is returned.
Result<int, ModelError> through_try(std::string date) {
    const auto cycle = VORLANT_TRY(vorlant_core::CycleSpec::make(std::move(date), 0));
    return cycle.hour_utc;
}

}  // namespace

// 2023 is not a leap year, so 29 February fails in CycleSpec::make and the error takes the early
// return. It must arrive as the Core alternative with its text intact, without a prefix or
// rewording.
TEST(ModelErrorText, DomainErrorsPassThroughTryUnchanged) {
    const auto r = through_try("20230229");
    ASSERT_FALSE(r);
    const auto* core = r.error().get_if<ModelError::Core>();
    // get_if yields a null pointer for a different alternative, so the test has to stop here
    // before core is dereferenced.
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(r.error().message(), "invalid cycle date '20230229', expected YYYYMMDD");
    EXPECT_EQ(core->error.message(), r.error().message());
}
