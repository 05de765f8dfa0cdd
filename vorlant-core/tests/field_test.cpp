/*
 * Fixes the text forms, equality, hashing and ordering of field selectors, the canonical field
 * table and bundle identities. Selectors are built from a field, a vertical level and a product,
 * and the tests compare the composed texts as well as some of the parts. The identity test starts
 * from one value and changes single members, so that each comparison shows the effect of that
 * member. Expected texts are written out in full, so a change of spelling in any listed form fails
 * here.
 */
#include <map>
#include <unordered_set>

#include <gtest/gtest.h>

#include "vorlant_core/field.hpp"

using namespace vorlant_core;

// Each row gives one selector with its two texts. The key joins the parts with underscores, while
// the display puts "@" before the level and ":" before the product. A default product adds nothing
// to either, as the first row shows.
TEST(FieldSelector, KeysAndDisplays) {
    // The three values are type, lower limit and upper limit, and each can be absent. {3, 250,
    // 1000} gives "prob_type3_250m_to_1000m", a lower limit alone gives "gt", an upper limit alone
    // gives "lt", and no value at all gives "prob_any".
    ProbabilitySelection pt3{3, 250, 1000};
    ProbabilitySelection any{};
    ProbabilitySelection t1_gt{1, 254, std::nullopt};
    // A negative limit keeps its sign, so the text becomes "prob_lt_-500m".
    ProbabilitySelection lt_neg{std::nullopt, std::nullopt, -500};
    ProbabilitySelection gt{std::nullopt, 1000, std::nullopt};
    struct Case {
        FieldSelector selector;
        std::string_view key;
        std::string_view display;
    };
    const Case cases[] = {
        {{CanonicalField::Temperature, VerticalSelector::height_above_ground(2), FieldProduct{}},
         "temperature_2m_agl", "temperature@2m_agl"},
        {{CanonicalField::Temperature, VerticalSelector::height_above_ground(2),
          FieldProduct::make(FieldProduct::EnsembleMean)},
         "temperature_2m_agl_ensemble_mean", "temperature@2m_agl:ensemble_mean"},
        {{CanonicalField::UWind, VerticalSelector::isobaric_hpa(850), FieldProduct::make(FieldProduct::EnsembleMean)},
         "u_wind_850hpa_ensemble_mean", "u_wind@850hpa:ensemble_mean"},
        {{CanonicalField::WindSpeed, VerticalSelector::height_layer(0, 6000), FieldProduct{}},
         "wind_speed_0m_to_6000m_agl", "wind_speed@0-6000m_agl"},
        {{CanonicalField::WindSpeed, VerticalSelector::height_layer(0, 6000),
          FieldProduct::make(FieldProduct::EnsembleMean)},
         "wind_speed_0m_to_6000m_agl_ensemble_mean", "wind_speed@0-6000m_agl:ensemble_mean"},
        {{CanonicalField::TotalPrecipitation, VerticalSelector::surface(), FieldProduct::make_probability(gt)},
         "total_precipitation_surface_prob_gt_1000m", "total_precipitation@surface:prob_gt_1000m"},
        {{CanonicalField::TotalPrecipitation, VerticalSelector::surface(), FieldProduct::make_probability(pt3)},
         "total_precipitation_surface_prob_type3_250m_to_1000m",
         "total_precipitation@surface:prob_type3_250m_to_1000m"},
        {{CanonicalField::RadarReflectivity, VerticalSelector::entire_atmosphere(), FieldProduct::make_probability(any)},
         "radar_reflectivity_entire_atmosphere_prob_any", "radar_reflectivity@entire_atmosphere:prob_any"},
        {{CanonicalField::Temperature, VerticalSelector::surface(), FieldProduct::make_probability(t1_gt)},
         "temperature_surface_prob_type1_gt_254m", "temperature@surface:prob_type1_gt_254m"},
        {{CanonicalField::Temperature, VerticalSelector::surface(), FieldProduct::make_probability(lt_neg)},
         "temperature_surface_prob_lt_-500m", "temperature@surface:prob_lt_-500m"},
        {{CanonicalField::Temperature, VerticalSelector::height_above_ground(2), FieldProduct::make_percentile(50)},
         "temperature_2m_agl_p50", "temperature@2m_agl:p50"},
        {{CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level(), FieldProduct{}},
         "pressure_reduced_to_mean_sea_level_mean_sea_level", "pressure_reduced_to_mean_sea_level@mean_sea_level"},
        {{CanonicalField::Temperature, VerticalSelector::hybrid_level(1), FieldProduct::make(FieldProduct::EnsembleSpread)},
         "temperature_hybrid_level_1_ensemble_spread", "temperature@hybrid_level_1:ensemble_spread"},
        {{CanonicalField::SimulatedInfraredBrightnessTemperature, VerticalSelector::nominal_top(),
          FieldProduct::make(FieldProduct::EnsembleStandardDeviation)},
         "simulated_infrared_brightness_temperature_nominal_top_ensemble_stddev",
         "simulated_infrared_brightness_temperature@nominal_top:ensemble_stddev"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.selector.key(), c.key);
        EXPECT_EQ(c.selector.display(), c.display);
        // Formatting through fmt has to give the display text, not the key.
        EXPECT_EQ(fmt::format("{}", c.selector), c.display);
    }
    // A layer is spelled differently in the two forms: the slug repeats the unit and uses "_to_",
    // the display writes a plain range.
    EXPECT_EQ(VerticalSelector::height_layer(0, 3000).as_slug(), "0m_to_3000m_agl");
    EXPECT_EQ(VerticalSelector::height_layer(0, 3000).display(), "0-3000m_agl");
    EXPECT_EQ(FieldProduct::make(FieldProduct::EnsembleMinimum).as_slug(), "ensemble_min");
    EXPECT_EQ(FieldProduct::make(FieldProduct::EnsembleMaximum).as_slug(), "ensemble_max");
    // The default product does have a slug of its own, although the selector texts above leave it
    // out.
    EXPECT_EQ(FieldProduct{}.as_slug(), "default");
}

TEST(FieldSelector, EqualityAndHashCoverEveryValue) {
    // The field is the same throughout, so two selectors can differ only in level or product.
    const auto sel = [](VerticalSelector v, FieldProduct p) { return FieldSelector{CanonicalField::Temperature, v, p}; };
    // An absent lower limit and a lower limit of 0 are different selections. Treating a missing
    // value as 0 in the comparison would merge these two.
    const FieldProduct absent_lower = FieldProduct::make_probability({std::nullopt, std::nullopt, 0});
    const FieldProduct zero_lower = FieldProduct::make_probability({std::nullopt, 0, 0});
    const std::vector<FieldSelector> distinct = {
        sel(VerticalSelector::height_layer(0, 1000), {}),
        sel(VerticalSelector::height_layer(0, 3000), {}),
        sel(VerticalSelector::height_layer(500, 1000), {}),
        sel(VerticalSelector::height_above_ground(0), {}),
        sel(VerticalSelector::surface(), {}),
        sel(VerticalSelector::surface(), absent_lower),
        sel(VerticalSelector::surface(), zero_lower),
        sel(VerticalSelector::surface(), FieldProduct::make_probability({1, std::nullopt, 0})),
        sel(VerticalSelector::surface(), FieldProduct::make_percentile(10)),
        sel(VerticalSelector::surface(), FieldProduct::make_percentile(90)),
    };
    // The set drops elements that compare equal, so its size matches only if all ten differ. Two
    // different selectors sharing a hash would not fail this, because the set then decides by
    // equality.
    std::unordered_set<FieldSelector> set(distinct.begin(), distinct.end());
    EXPECT_EQ(set.size(), distinct.size());
    for (const auto& s : distinct) {
        FieldSelector copy = s;
        EXPECT_TRUE(set.contains(copy));
        // Equal values must have equal hashes, or a lookup in an unordered container could miss an
        // element that is there.
        EXPECT_EQ(std::hash<FieldSelector>{}(copy), std::hash<FieldSelector>{}(s));
    }
    // Entries 5 and 6 are absent_lower and zero_lower; inserting a row before them shifts these
    // indices.
    EXPECT_NE(distinct[5], distinct[6]);
    // Checked at compile time: giving a selector a std::string member, for example, would stop
    // this test from building.
    static_assert(std::is_trivially_copyable_v<FieldSelector>, "selectors must be plain values without heap");
}

TEST(CanonicalField, TableOfSlugsAndUnits) {
    ASSERT_EQ(CanonicalField::all().size(), 33u);
    EXPECT_EQ(CanonicalField(CanonicalField::GeopotentialHeight).unit(), "gpm");
    EXPECT_EQ(CanonicalField(CanonicalField::LightningFlashDensity).unit(), "km^-2 day^-1");
    EXPECT_EQ(CanonicalField(CanonicalField::ColumnIntegratedSmoke).slug(), "column_integrated_smoke");
    // Pins the last two positions of the table, so a new field placed before them fails here, as
    // well as at the size check.
    EXPECT_EQ(CanonicalField::all()[31], CanonicalField::ColumnIntegratedSmoke);
    EXPECT_EQ(CanonicalField::all()[32], CanonicalField::SpecificHumidity);
    EXPECT_EQ(CanonicalField(CanonicalField::SpecificHumidity).unit(), "kg/kg");
    EXPECT_EQ(CanonicalField(CanonicalField::UpdraftHelicity).type_name(), "UpdraftHelicity");
    // A set keeps one copy of equal slugs, so 33 entries mean that no two fields share one.
    std::set<std::string_view> slugs;
    for (CanonicalField f : CanonicalField::all()) slugs.insert(f.slug());
    EXPECT_EQ(slugs.size(), 33u);
}

// The display reads descriptor, model, date with cycle hour, forecast hour and product.
TEST(CanonicalBundleId, DisplayAndOrder) {
    const auto cycle = CycleSpec::make("20240115", 12).value();
    CanonicalBundleId id{ModelId::Hrrr, cycle, 6, SourceId::Aws, CanonicalBundleDescriptor::PressureAnalysis, "prs"};
    EXPECT_EQ(id.display(), "pressure_analysis@hrrr:2024011512z+f006:prs");
    // The forecast hour is padded to at least three digits but never cut: 6 gives f006, 120 gives
    // f120 and 1000 gives f1000.
    id.forecast_hour = 120;
    EXPECT_EQ(fmt::format("{}", id), "pressure_analysis@hrrr:2024011512z+f120:prs");
    id.forecast_hour = 1000;
    EXPECT_EQ(id.display(), "pressure_analysis@hrrr:2024011512z+f1000:prs");

    // The source is not displayed: two identities differing only there display alike.
    CanonicalBundleId other = id;
    other.source = SourceId::Nomads;
    EXPECT_EQ(other.display(), id.display());
    EXPECT_NE(other, id);

    // Model, cycle and source stay fixed, which leaves hour, descriptor and product to decide the
    // order.
    const auto make = [&](std::uint16_t fh, CanonicalBundleDescriptor d, std::string product) {
        return CanonicalBundleId{ModelId::Hrrr, cycle, fh, SourceId::Aws, d, std::move(product)};
    };
    // The descriptor decides before the product; the hour before either.
    EXPECT_LT(make(6, CanonicalBundleDescriptor::SurfaceAnalysis, "nat"),
              make(6, CanonicalBundleDescriptor::NativeAnalysis, "prs"));
    // Descriptor and product both favour the second identity here, so only the smaller hour, 6
    // against 12, can put the first one ahead.
    EXPECT_LT(make(6, CanonicalBundleDescriptor::NativeAnalysis, "zzz"),
              make(12, CanonicalBundleDescriptor::SurfaceAnalysis, "aaa"));
    // A text that is a prefix of another comes first; bytes compare unsigned.
    EXPECT_LT(make(6, CanonicalBundleDescriptor::SurfaceAnalysis, "sfc"),
              make(6, CanonicalBundleDescriptor::SurfaceAnalysis, "sfc2"));
    // "z" is byte 0x7A and the other text starts with 0xC3. Read as a signed char, 0xC3 would be
    // negative and sort first.
    EXPECT_LT(make(6, CanonicalBundleDescriptor::SurfaceAnalysis, "z"),
              make(6, CanonicalBundleDescriptor::SurfaceAnalysis, "\xC3\xA9"));
    // Model, then date text, then cycle hour, then source.
    CanonicalBundleId later_date = id, later_hour = id, gfs = id;
    later_date.cycle.date_yyyymmdd = "20240116";
    // The later date gets hour 0, below the 18 of later_hour, so it sorts after that one only if
    // the date is compared before the hour.
    later_date.cycle.hour_utc = 0;
    later_hour.cycle.hour_utc = 18;
    gfs.model = ModelId::Gfs;
    // The numbers are labels, and the entries are listed out of order so that the result comes
    // from the comparison alone. Keys that compared as equivalent would collapse into one entry
    // and shorten the list. The result is id, the same with the other source, the later hour, the
    // later date, then the other model.
    std::map<CanonicalBundleId, int> ordered{{gfs, 3}, {later_date, 2}, {later_hour, 1}, {id, 0}, {other, 4}};
    std::vector<int> order;
    for (const auto& [k, v] : ordered) order.push_back(v);
    EXPECT_EQ(order, (std::vector<int>{0, 4, 1, 2, 3}));
}
