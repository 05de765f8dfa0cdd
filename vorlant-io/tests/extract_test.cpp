// Field extraction through the field loader: which selectors are served,
// which message each picks, the row order and projection of the fields, the
// NBM wind components and the routing of archive and WRF requests. Messages
// are built in memory and written as GRIB2 bytes (message_bytes.hpp); the
// comparison with ecCodes on real files is extract_eccodes_test.cpp.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>

#include "io_test_support.hpp"
#include "message_bytes.hpp"
#include "tarnwell/grib2/grid.hpp"
#include "vorlant_io/field_loader.hpp"

namespace {

using namespace vorlant_io_test;
using tarnwell::grib2::parser::Grib2Message;
using tarnwell::grib2::parser::GridDefinition;
using vorlant_core::CanonicalField;
using vorlant_core::FieldProduct;
using vorlant_core::FieldSelector;
using vorlant_core::NativeGridProjection;
using vorlant_core::ProbabilitySelection;
using vorlant_core::VerticalSelector;
using vorlant_io::LoadedFile;
using vorlant_io::MessageWant;
using F = CanonicalField;
using V = VerticalSelector;

FieldSelector sel(F field, V level, FieldProduct product = {}) { return {field, level, product}; }

// The selectors' fields as the loader gives them from a GRIB2 file of the
// messages, each wind in the frame its file states; with `run`, through the
// grids and storage of the files loaded with it before.
vorlant_io::Result<LoadedFile, vorlant_io::IoError> load(std::span<const Grib2Message> messages,
                                                        const std::vector<FieldSelector>& selectors,
                                                        const vorlant_io::ReadAt& at,
                                                        vorlant_io::RunDecoding* run = nullptr) {
    std::vector<vorlant_io::FieldWant> wants;
    for (const FieldSelector& s : selectors) wants.push_back(vorlant_io::FieldWant::of(s, vorlant_io::WindFrame::Stated));
    vorlant_io::LoadOptions options;
    options.run = run;
    return vorlant_io::load_fields_from_bytes<float>(ModelId::Gfs, message_bytes(messages), std::nullopt, wants, at,
                                                     std::nullopt, options);
}

// The selectors of the refused wants, in want order.
std::vector<FieldSelector> refused(const LoadedFile& file) {
    std::vector<FieldSelector> out;
    for (const vorlant_io::RefusedWant& r : file.refused) out.push_back(*r.want.selector());
    return out;
}

// A 2 x 2 latitude/longitude message whose every value is `value` (a
// constant field packs no bits), from NCEP with its local tables unless
// told otherwise.
struct Msg {
    std::uint8_t discipline = 0, category = 0, number = 0;
    std::uint16_t centre = vorlant_io::kNcep;
    std::uint8_t local_tables = 1;
    std::uint8_t second_surface = 255;
    std::uint8_t surface = 103;
    double level = 2;
    std::uint16_t pdt = 0;
    float value = 0;
    std::uint32_t forecast_time = 0;
    std::uint8_t time_unit = 1;
    std::optional<std::uint8_t> derived{}, percentile{}, probability_type{}, range_unit{};
    std::optional<std::uint8_t> stat{};  // code table 4.10
    std::optional<double> lower{}, upper{};
    std::optional<std::uint32_t> range{};
    std::optional<std::uint8_t> perturbation{};

    operator Grib2Message() const {
        Grib2Message m;
        m.discipline = discipline;
        m.centre = centre, m.local_tables_version = local_tables;
        m.grid.template_number = 0;
        m.grid.num_points = 4;
        m.grid.nx = m.grid.ny = 2;
        m.grid.lat1 = 50, m.grid.lon1 = 250, m.grid.lat2 = 49, m.grid.lon2 = 251, m.grid.dx = m.grid.dy = 1;
        auto& p = m.product;
        p.template_number = pdt, p.parameter_category = category, p.parameter_number = number;
        p.first_surface_type = surface, p.first_surface_value = level;
        p.second_surface_type = second_surface;
        p.forecast_time = forecast_time, p.time_unit = time_unit;
        p.derived_forecast = derived, p.percentile = percentile, p.probability_type = probability_type;
        p.lower_limit = lower, p.upper_limit = upper, p.range_time_unit = range_unit, p.range_length = range;
        p.statistical_process = stat;
        p.perturbation_number = perturbation;
        m.data_representation.num_points = 4;
        m.data_representation.reference_value = value;
        return m;
    }
};

Msg t2m(float value, std::uint16_t pdt = 0) { return Msg{.category = 0, .number = 0, .pdt = pdt, .value = value}; }

TEST(Extraction, SupportedSelectors) {
    const std::pair<FieldSelector, bool> cases[] = {
        {sel(F::Temperature, V::height_above_ground(2)), true},
        {sel(F::Temperature, V::isobaric_hpa(500)), true},
        {sel(F::Temperature, V::isobaric_hpa(1000)), false},
        {sel(F::Temperature, V::height_above_ground(10)), false},
        {sel(F::Dewpoint, V::isobaric_hpa(850)), true},
        {sel(F::Dewpoint, V::isobaric_hpa(500)), false},
        {sel(F::Pressure, V::hybrid_level(1)), true},
        {sel(F::Pressure, V::hybrid_level(50)), true},
        {sel(F::Pressure, V::hybrid_level(51)), false},
        {sel(F::Pressure, V::hybrid_level(0)), false},
        {sel(F::GeopotentialHeight, V::surface()), true},
        {sel(F::RelativeVorticity, V::isobaric_hpa(500)), false},
        {sel(F::LightningFlashDensity, V::surface()), false},
        {sel(F::UpdraftHelicity, V::height_layer(2000, 5000)), true},
        {sel(F::UpdraftHelicity, V::height_layer(0, 3000)), false},
        {sel(F::SmokeMassDensity, V::height_above_ground(8)), true},
        {sel(F::LowCloudCover, V::entire_atmosphere()), true},
        {sel(F::SimulatedInfraredBrightnessTemperature, V::nominal_top()), true},
        {sel(F::WindGust, V::height_above_ground(10), FieldProduct::make_percentile(90)), true},
    };
    for (const auto& [selector, supported] : cases) {
        EXPECT_EQ(MessageWant::for_selector(selector).has_value(), supported) << selector.display();
    }
    // One unsupported selector fails the whole call, whatever the others.
    const auto result = load(std::vector<Grib2Message>{t2m(1)},
                             {sel(F::Temperature, V::height_above_ground(2)), sel(F::Temperature, V::isobaric_hpa(1000))},
                             vorlant_io::ReadAt{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "selector 'temperature@1000hpa' is not supported by structured GRIB extraction");
    EXPECT_TRUE(load({}, {}, vorlant_io::ReadAt{})->fields.empty());
}

TEST(Extraction, LevelRules) {
    struct Case {
        FieldSelector selector;
        std::uint8_t type;
        double value;
        bool matches;
        std::uint8_t second = 255;  // the second fixed surface
    };
    const auto z500 = sel(F::GeopotentialHeight, V::isobaric_hpa(500));
    const auto t2 = sel(F::Temperature, V::height_above_ground(2));
    const auto gust = sel(F::WindGust, V::height_above_ground(10));
    const auto low = sel(F::LowCloudCover, V::entire_atmosphere());
    const auto pwat = sel(F::PrecipitableWater, V::entire_atmosphere());
    const Case cases[] = {
        {z500, 100, 50020, true},   // 500.2 hPa is within 0.25
        {z500, 100, 50030, false},  // 500.3 is not
        {z500, 100, 50025, false},  // exactly 0.25 is not
        {z500, 103, 50000, false},
        {t2, 103, 2.1, true},
        // Before, a hybrid height level (type 118) was taken for 2 m above
        // ground by the point series and the maps, and refused by the
        // derived maps' surface decode.
        {t2, 118, 2, false},
        {gust, 1, 0, true},
        {gust, 103, 10, true},
        {gust, 118, 10, false},
        {gust, 103, 80, false},
        {low, 214, 12345, true},
        {low, 10, 0, false},
        {pwat, 200, 0, true},
        {pwat, 10, 0, true},
        // ECMWF's total column: from the ground (1) to the nominal top (8).
        // Before, it was never read.
        {pwat, 1, 0, true, 8},
        {pwat, 1, 0, false},
    };
    for (const Case& c : cases) {
        Msg m = t2m(0);
        if (c.selector.field == F::GeopotentialHeight) m.number = 5, m.category = 3;
        if (c.selector.field == F::LowCloudCover) m.category = 6, m.number = 3;
        if (c.selector.field == F::WindGust) m.category = 2, m.number = 22;
        if (c.selector.field == F::PrecipitableWater) m.category = 1, m.number = 3;
        m.surface = c.type, m.level = c.value, m.second_surface = c.second;
        EXPECT_EQ(MessageWant::for_selector(c.selector)->matches(m), c.matches)
            << c.selector.display() << " on type " << int(c.type) << " at " << c.value;
    }
}

// A parameter number of a local table (192 to 254) means what the table of
// the centre that wrote the message says. Codes and units from ecCodes'
// definitions: NCEP's 0/1/193 is categorical freezing rain
// (grib2/tables/local/kwbc/1/4.2.0.1.table); ECMWF's is total precipitation
// in metres (grib2/localConcepts/ecmf/paramId.def, paramId 228).
TEST(Extraction, LocalNumbersAreTheirCentres) {
    struct Case {
        const char* what;
        FieldSelector selector;
        Msg message;
        std::optional<float> value;  // nothing: missing
    };
    const auto tp = sel(F::TotalPrecipitation, V::surface());
    const auto frzr = sel(F::CategoricalFreezingRain, V::surface());
    const auto pwat = sel(F::PrecipitableWater, V::entire_atmosphere());
    const auto local = [](std::uint16_t centre, std::uint8_t tables, float value, std::uint16_t pdt = 8) {
        return Msg{.category = 1, .number = 193, .centre = centre, .local_tables = tables, .surface = 1, .level = 0,
                   .pdt = pdt, .value = value};
    };
    const Case cases[] = {
        // Before, ECMWF's total precipitation was never read, and counted as
        // freezing rain whatever the centre.
        {"ECMWF's total precipitation, metres to kg m-2", tp, local(vorlant_io::kEcmwf, 1, 0.25f), 250.0f},
        {"is no freezing rain", frzr, local(vorlant_io::kEcmwf, 1, 1), std::nullopt},
        {"NCEP's freezing rain", frzr, local(vorlant_io::kNcep, 1, 1, 0), 1.0f},
        {"is no precipitation", tp, local(vorlant_io::kNcep, 1, 1), std::nullopt},
        {"without local tables, no local number", tp, local(vorlant_io::kEcmwf, 0, 0.25f), std::nullopt},
        {"nor from another centre", frzr, local(74, 1, 1, 0), std::nullopt},
        {"WMO's numbers from any centre", tp,
         Msg{.category = 1, .number = 8, .centre = vorlant_io::kEcmwf, .local_tables = 0, .surface = 1, .level = 0,
             .pdt = 8, .value = 2},
         2.0f},
        {"total column water vapour (WMO 0/1/64)", pwat,
         Msg{.category = 1, .number = 64, .centre = vorlant_io::kEcmwf, .local_tables = 0, .second_surface = 8,
             .surface = 1, .level = 0, .value = 31},
         31.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = load(std::vector<Grib2Message>{c.message}, {c.selector}, vorlant_io::ReadAt{});
        ASSERT_TRUE(result) << result.error().message();
        if (!c.value) {
            EXPECT_TRUE(result->fields.empty());
            continue;
        }
        ASSERT_EQ(result->fields.size(), 1u);
        EXPECT_EQ(result->fields[0].values, std::vector<float>(4, *c.value));
    }
}

struct Preference {
    const char* what;
    FieldSelector selector;
    std::vector<Msg> messages;
    std::optional<std::uint16_t> forecast_hour;
    std::optional<float> chosen;  // the value of the chosen message; nothing: missing
};

TEST(Extraction, MessagePreference) {
    const auto T2 = sel(F::Temperature, V::height_above_ground(2));
    const auto T2mean = sel(F::Temperature, V::height_above_ground(2), FieldProduct::make(FieldProduct::EnsembleMean));
    const auto T2p90 = sel(F::Temperature, V::height_above_ground(2), FieldProduct::make_percentile(90));
    const auto T2p33 = sel(F::Temperature, V::height_above_ground(2), FieldProduct::make_percentile(33));
    const auto APCP = sel(F::TotalPrecipitation, V::surface());
    const auto POP = sel(F::ProbabilityOfPrecipitation, V::surface());
    const auto rain = sel(F::CategoricalRain, V::surface());
    const auto over_12_7 = sel(F::TotalPrecipitation, V::surface(),
                               FieldProduct::make_probability(ProbabilitySelection{std::nullopt, 12700, std::nullopt}));
    const auto type1_over_12_7 =
        sel(F::TotalPrecipitation, V::surface(), FieldProduct::make_probability(ProbabilitySelection{1, 12700, std::nullopt}));

    const auto derived = [](float v, std::uint8_t code) { Msg m = t2m(v, 2); m.derived = code; return m; };
    const auto pct = [](float v, std::uint8_t p) { Msg m = t2m(v, 6); m.percentile = p; return m; };
    const auto acc = [](float v, std::uint16_t pdt, std::uint32_t ft, std::uint32_t range) {
        Msg m{.category = 1, .number = 8, .surface = 1, .level = 0, .pdt = pdt, .value = v, .forecast_time = ft};
        m.range = range, m.range_unit = 1, m.stat = 1;
        return m;
    };
    const auto inst = [](float v, std::uint32_t ft, std::uint8_t unit = 1) {
        return Msg{.category = 1, .number = 8, .surface = 1, .level = 0, .value = v, .forecast_time = ft, .time_unit = unit};
    };
    const auto prob = [](float v, std::uint8_t type, std::optional<double> lo, std::optional<double> hi,
                         std::uint32_t hours = 12) {
        Msg m{.category = 1, .number = 8, .surface = 1, .level = 0, .pdt = 9, .value = v};
        m.probability_type = type, m.lower = lo, m.upper = hi, m.range = hours, m.range_unit = 1, m.stat = 1;
        return m;
    };
    const auto member = [](float v, std::uint8_t n) {
        Msg m = t2m(v, 1);
        m.perturbation = n;
        return m;
    };
    const Preference cases[] = {
        {"a forecast before an ensemble mean", T2, {derived(2, 0), t2m(1)}, std::nullopt, 1},
        {"the ensemble mean by its code", T2mean, {t2m(1), derived(2, 0)}, std::nullopt, 2},
        {"a derived mean serves the default last", T2, {derived(2, 1)}, std::nullopt, 2},
        {"other derived codes do not", T2, {derived(2, 2)}, std::nullopt, std::nullopt},
        {"the earlier of equals", T2, {t2m(1), t2m(2)}, std::nullopt, 1},
        {"a forecast before the control", T2, {t2m(2, 1), t2m(1, 0)}, std::nullopt, 1},
        // Before, any member stood for the deterministic forecast.
        {"perturbation 0 (the control) serves", T2, {member(2, 0)}, std::nullopt, 2},
        {"perturbation 3 does not", T2, {member(2, 3)}, std::nullopt, std::nullopt},
        {"probabilities never serve the default", T2, {t2m(1, 5), t2m(2, 9)}, std::nullopt, std::nullopt},
        {"percentile by its template", T2p90, {derived(2, 195), pct(1, 90)}, std::nullopt, 1},
        {"percentile by its derived code", T2p90, {derived(2, 195), pct(1, 50)}, std::nullopt, 2},
        {"a percentile without a code", T2p33, {derived(2, 195), pct(1, 50)}, std::nullopt, std::nullopt},
        {"an accumulation ending at the hour", APCP, {inst(2, 6), acc(1, 8, 0, 6)}, 6, 1},
        {"accumulations before instants", APCP, {inst(2, 6), acc(1, 8, 0, 6)}, std::nullopt, 1},
        {"a later window after an instant from the start", APCP, {inst(2, 6), acc(1, 8, 6, 6)}, std::nullopt, 2},
        // Before, whichever window came first in the file was the total.
        {"the run total after a bucket", APCP, {acc(1, 8, 114, 6), acc(2, 8, 0, 120)}, 120, 2},
        {"the run total before a bucket", APCP, {acc(2, 8, 0, 120), acc(1, 8, 114, 6)}, 120, 2},
        {"a bucket alone", APCP, {acc(1, 8, 114, 6)}, 120, 1},
        {"the run total before an instant", APCP, {inst(3, 120), acc(1, 8, 114, 6), acc(2, 8, 0, 120)}, 120, 2},
        {"an instant counts from the start, before a bucket", APCP, {acc(1, 8, 114, 6), inst(3, 120)}, 120, 3},
        {"an accumulation ending elsewhere", APCP, {acc(1, 8, 0, 5)}, 6, std::nullopt},
        {"the hour in minutes", APCP, {inst(1, 360, 0)}, 6, 1},
        {"minutes that are no whole hour", APCP, {inst(1, 361, 0)}, 6, std::nullopt},
        {"the hour in days", APCP, {inst(1, 1, 2)}, 24, 1},
        {"an unknown time unit", APCP, {inst(1, 6, 13)}, 6, std::nullopt},
        {"no hour asked: the time is not looked at", APCP, {inst(1, 99)}, std::nullopt, 1},
        {"categorical under any template", rain, {Msg{.category = 1, .number = 192, .surface = 1, .level = 0, .pdt = 8, .value = 3}},
         std::nullopt, 3},
        {"chance of precipitation", POP, {inst(2, 0), prob(1, 1, std::nullopt, 0.254)}, std::nullopt, 1},
        // Before, the first probability message served whatever its event.
        {"the chance over 6 h when there is none over 12 h", POP, {prob(1, 3, 0.254, std::nullopt, 6)}, std::nullopt, 1},
        {"the chance over 12 h before 6 h", POP, {prob(1, 3, 0.254, std::nullopt, 6), prob(2, 3, 0.254, std::nullopt)},
         std::nullopt, 2},
        {"the chance over 1 h is another event", POP, {prob(1, 3, 0.254, std::nullopt, 1)}, std::nullopt, std::nullopt},
        {"another threshold is another event", POP, {prob(1, 3, 25.4, std::nullopt)}, std::nullopt, std::nullopt},
        {"the chance of less is no chance of rain", POP, {prob(1, 0, 0.254, std::nullopt)}, std::nullopt, std::nullopt},
        {"a chance between two amounts neither", POP, {prob(1, 2, 0.254, 2.54)}, std::nullopt, std::nullopt},
        {"between never serves above", over_12_7, {prob(1, 2, 12.7, 25.4)}, std::nullopt, std::nullopt},
        {"above the upper limit", over_12_7, {prob(1, 1, std::nullopt, 12.7)}, std::nullopt, 1},
        {"above the lower limit", over_12_7, {prob(1, 3, 12.7, std::nullopt)}, std::nullopt, 1},
        {"below the lower limit", over_12_7, {prob(1, 0, 12.7, std::nullopt)}, std::nullopt, std::nullopt},
        {"a rounded limit", over_12_7, {prob(1, 1, std::nullopt, 12.7004)}, std::nullopt, 1},
        {"another type", type1_over_12_7, {prob(1, 3, 12.7, std::nullopt)}, std::nullopt, std::nullopt},
    };
    for (const Preference& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Grib2Message> messages(c.messages.begin(), c.messages.end());
        const auto result = load(messages, {c.selector}, vorlant_io::ReadAt::hour(c.forecast_hour));
        ASSERT_TRUE(result) << result.error().message();
        if (!c.chosen) {
            EXPECT_TRUE(result->fields.empty());
            EXPECT_EQ(refused(*result), std::vector<FieldSelector>{c.selector});
            continue;
        }
        ASSERT_EQ(result->fields.size(), 1u);
        EXPECT_EQ(result->fields[0].values, std::vector<float>(4, *c.chosen));
        EXPECT_EQ(result->fields[0].units, c.selector.product.kind == FieldProduct::Probability
                                               ? std::string("%")
                                               : std::string(c.selector.field.unit()));
    }
}

// Before, an accumulation came out as one window of a file holding more
// (NBM's f012: 6-12 h and 11-12 h), and no lane could make another from it.
// Two windows of an amount are two elements, not one listed twice: before,
// NBM's pair was noted as held twice with other values, and a window held
// twice beside the one read went unnoted.
TEST(Extraction, AnAccumulationCarriesTheOtherWindowsOfItsFile) {
    const auto APCP = sel(F::TotalPrecipitation, V::surface());
    const auto acc = [](float v, std::uint32_t from, std::uint32_t hours) {
        Msg m{.category = 1, .number = 8, .surface = 1, .level = 0, .pdt = 8, .value = v, .forecast_time = from};
        m.range = hours, m.range_unit = 1, m.stat = 1;
        return m;
    };
    using W = vorlant_io::AccumulationWindow;
    const std::optional<std::string> once;
    const std::string other_values = "the file holds it twice, with other values; the first message is read";
    const std::string same_values = "the file holds it twice (the same values); the first message is read";
    struct Case {
        const char* what;
        std::vector<Msg> messages;
        float chosen;
        std::vector<std::pair<W, float>> others;  // in file order
        std::optional<std::string> twice;
    };
    const Case cases[] = {
        {"NBM's hour and six hours", {acc(1, 6, 6), acc(2, 11, 1)}, 1, {{{11, 12}, 2}}, once},
        {"a bucket twice beside the run total", {acc(3, 6, 6), acc(1, 0, 12), acc(4, 6, 6)}, 1, {{{6, 12}, 3}},
         other_values},
        {"a bucket twice, the same values", {acc(3, 6, 6), acc(1, 0, 12), acc(3, 6, 6)}, 1, {{{6, 12}, 3}},
         same_values},
        {"the window read twice", {acc(1, 0, 12), acc(2, 11, 1), acc(5, 0, 12)}, 1, {{{11, 12}, 2}}, other_values},
        {"a window of another hour is none", {acc(1, 0, 12), acc(2, 0, 11)}, 1, {}, once},
        {"a total at the hour beside a bucket",
         {Msg{.category = 1, .number = 8, .surface = 1, .level = 0, .value = 5, .forecast_time = 12}, acc(1, 6, 6)}, 5,
         {{{6, 12}, 1}}, once},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Grib2Message> messages(c.messages.begin(), c.messages.end());
        const auto result = load(messages, {APCP}, vorlant_io::ReadAt::hour(12));
        ASSERT_TRUE(result) << result.error().message();
        ASSERT_EQ(result->fields.size(), 1u);
        EXPECT_EQ(result->fields[0].values, std::vector<float>(4, c.chosen));
        std::vector<std::pair<W, float>> others;
        for (const vorlant_io::HeldWindow<float>& w : result->fields[0].other_windows) {
            ASSERT_EQ(w.values.size(), 4u);
            others.emplace_back(vorlant_io::accumulation_window(w.identity).value_or(W{}), w.values[0]);
        }
        EXPECT_EQ(others, c.others);
        std::vector<std::optional<std::string>> notes;
        for (const auto& d : result->duplicates) notes.push_back(d.why);
        EXPECT_EQ(notes, c.twice ? std::vector{c.twice} : std::vector<std::optional<std::string>>{});
    }
    // Windows off whole hours have no hour window to compare: before, two
    // quarter hours (11:45-12:00, 11:30-12:00, in minutes) were noted as one
    // element held twice; the same window in 720 and 12 h units is one.
    const auto minutes = [](float v, std::uint32_t from, std::uint32_t length) {
        Msg m{.category = 1, .number = 8, .surface = 1, .level = 0, .pdt = 8, .value = v, .forecast_time = from,
              .time_unit = 0};
        m.range = length, m.range_unit = 0, m.stat = 1;
        return m;
    };
    const std::pair<std::vector<Msg>, std::size_t> notes_of[] = {
        {{minutes(1, 705, 15), minutes(2, 690, 30)}, 0},
        {{minutes(1, 0, 720), acc(2, 0, 12)}, 1},
    };
    for (const auto& [file, notes] : notes_of) {
        std::vector<Grib2Message> messages(file.begin(), file.end());
        const auto result = load(messages, {APCP}, vorlant_io::ReadAt::hour(12));
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->duplicates.size(), notes) << file[0].forecast_time;
    }
}

TEST(Extraction, FieldsAndMissingKeepRequestOrder) {
    const auto T2 = sel(F::Temperature, V::height_above_ground(2));
    const auto RH = sel(F::RelativeHumidity, V::height_above_ground(2));
    const auto U10 = sel(F::UWind, V::height_above_ground(10));
    const auto T500 = sel(F::Temperature, V::isobaric_hpa(500));
    Msg rh = t2m(7);
    rh.category = 1, rh.number = 1;
    const std::vector<Grib2Message> messages{rh, t2m(1)};
    const auto result = load(messages, {U10, T2, T500, RH}, vorlant_io::ReadAt{});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->fields.size(), 2u);
    EXPECT_EQ(*result->fields[0].want.selector(), T2);
    EXPECT_EQ(*result->fields[1].want.selector(), RH);
    EXPECT_EQ(refused(*result), (std::vector<FieldSelector>{U10, T500}));
}

GridDefinition grid_of(std::uint16_t number) {
    GridDefinition g;
    g.template_number = number;
    return g;
}

TEST(Extraction, NativeProjections) {
    GridDefinition lambert = grid_of(30);
    lambert.latin1 = 38.5, lambert.latin2 = 0, lambert.lov = 262.5;
    GridDefinition secant = lambert;
    secant.latin2 = 45;
    GridDefinition polar = grid_of(20);
    polar.lad = 60, polar.lov = 225, polar.projection_centre = 0x80;
    GridDefinition polar_without_lad = grid_of(20);
    polar_without_lad.lov = 180;
    GridDefinition mercator = grid_of(10);
    mercator.lad = 20, mercator.lon1 = 170, mercator.lon2 = 200;
    GridDefinition mercator_wrapping = grid_of(10);
    mercator_wrapping.lad = 0, mercator_wrapping.lon1 = 350, mercator_wrapping.lon2 = 10;
    // HRRR's flags (0x38) make its winds grid-relative; GFS's (0x30) and
    // NDFD's (0) leave them east and north.
    GridDefinition hrrr = lambert;
    hrrr.resolution_flags = 0x38;
    GridDefinition ndfd = lambert;
    ndfd.resolution_flags = 0;
    GridDefinition gfs = grid_of(0);
    gfs.resolution_flags = 0x30;
    GridDefinition polar_grid_relative = polar;
    polar_grid_relative.resolution_flags = 0x08;
    using P = NativeGridProjection;
    const std::pair<GridDefinition, P> cases[] = {
        {grid_of(0), P{P::Geographic{}}},
        {grid_of(40), P{P::Geographic{}}},
        {grid_of(1), P{P::Geographic{}}},  // rotated: its points have their true coordinates
        {lambert, P{P::LambertConformal{38.5, 38.5, -97.5}}},
        {secant, P{P::LambertConformal{38.5, 45, -97.5}}},
        {polar, P{P::PolarStereographic{60, -135, true}}},
        {polar_without_lad, P{P::PolarStereographic{0, 180, false}}},
        {mercator, P{P::Mercator{20, -175}}},
        {mercator_wrapping, P{P::Mercator{0, 0}}},
        {grid_of(90), P{P::Other{90}}},
        {grid_of(32769), P{P::Other{32769}}},
        {hrrr, P{P::LambertConformal{38.5, 38.5, -97.5}, true}},
        {ndfd, P{P::LambertConformal{38.5, 38.5, -97.5}, false}},
        {gfs, P{P::Geographic{}, false}},
        {polar_grid_relative, P{P::PolarStereographic{60, -135, true}, true}},
    };
    for (const auto& [grid, expected] : cases) {
        EXPECT_EQ(vorlant_io::native_projection(grid), expected) << grid.template_number;
    }
}

// A message whose values are 0, 1, 2, … in storage order (IEEE packing).
Grib2Message counting(GridDefinition grid) {
    Grib2Message m;
    m.grid = grid;
    m.product.first_surface_type = 103, m.product.first_surface_value = 2;
    const std::uint32_t n = grid.nx * grid.ny;
    m.grid.num_points = n;
    m.data_representation.template_number = 4;
    m.data_representation.num_points = n;
    m.data_representation.bits_per_value = 32;
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(i));
        for (int b = 3; b >= 0; --b) m.data.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    }
    return m;
}

GridDefinition latlon(std::uint32_t nx, std::uint32_t ny, double lat1, double lon1, double step, std::uint8_t scan) {
    GridDefinition g = grid_of(0);
    g.nx = nx, g.ny = ny, g.lat1 = lat1, g.lon1 = lon1, g.dx = g.dy = step, g.scanning_mode = scan;
    g.lat2 = lat1 + (scan & 0x40 ? step : -step) * (ny - 1);
    g.lon2 = lon1 + (scan & 0x80 ? -step : step) * (nx - 1);
    return g;
}

TEST(Extraction, RowOrder) {
    const auto T2 = sel(F::Temperature, V::height_above_ground(2));
    struct Case {
        const char* what;
        GridDefinition grid;
        std::vector<float> lat, lon, values;
    };
    const Case cases[] = {
        {"rows north to south", latlon(3, 2, 50, 250, 1, 0x00), {50, 50, 50, 49, 49, 49},
         {-110, -109, -108, -110, -109, -108}, {0, 1, 2, 3, 4, 5}},
        {"rows south to north are flipped", latlon(3, 2, 49, 250, 1, 0x40), {50, 50, 50, 49, 49, 49},
         {-110, -109, -108, -110, -109, -108}, {3, 4, 5, 0, 1, 2}},
        // Coordinates move with their values when a row is reversed.
        {"rows scanned westward", latlon(3, 2, 50, 252, 1, 0x80), {50, 50, 50, 49, 49, 49},
         {-110, -109, -108, -110, -109, -108}, {2, 1, 0, 5, 4, 3}},
        {"every other row westward", latlon(3, 2, 49, 250, 1, 0x50), {50, 50, 50, 49, 49, 49},
         {-110, -109, -108, -110, -109, -108}, {5, 4, 3, 0, 1, 2}},
        {"both flags", latlon(3, 2, 50, 252, 1, 0x90), {50, 50, 50, 49, 49, 49},
         {-110, -109, -108, -110, -109, -108}, {2, 1, 0, 3, 4, 5}},
        // A full circle starts at its westernmost point…
        {"a full circle", latlon(4, 1, 0, 0, 90, 0x00), {0, 0, 0, 0}, {-90, 0, 90, 180}, {3, 0, 1, 2}},
        // …but a regional grid across the date line keeps its neighbours.
        {"a regional grid across 180", latlon(4, 1, 0, 170, 10, 0x00), {0, 0, 0, 0}, {170, 180, -170, -160},
         {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = load(std::vector<Grib2Message>{counting(c.grid)}, {T2}, vorlant_io::ReadAt{});
        ASSERT_TRUE(file) << file.error().message();
        ASSERT_EQ(file->fields.size(), 1u);
        const auto& field = file->fields[0];
        EXPECT_EQ(field.grid->lat, c.lat);
        EXPECT_EQ(field.grid->lon, c.lon);
        EXPECT_EQ(field.values, c.values);
    }
}

// Fields of one file share the coordinates of their grid, computed once;
// every field must still come out exactly as loading its message alone
// gives it, and fields on another grid of the same file keep their own.
TEST(Extraction, FieldsOfAFileShareTheirGridExactly) {
    const FieldSelector T2 = sel(F::Temperature, V::height_above_ground(2));
    const FieldSelector RH2 = sel(F::RelativeHumidity, V::height_above_ground(2));
    const FieldSelector U10 = sel(F::UWind, V::height_above_ground(10));
    // The same counting message under another parameter, level and values
    // (the values reversed so that a field given another's order shows).
    const auto as = [](GridDefinition grid, std::uint8_t category, std::uint8_t number, double level) {
        Grib2Message m = counting(grid);
        m.product.parameter_category = category, m.product.parameter_number = number;
        m.product.first_surface_value = level;
        const std::size_t words = m.data.size() / 4;
        for (std::size_t w = 0; w < words / 2; ++w) {
            std::swap_ranges(m.data.begin() + std::ptrdiff_t(4 * w), m.data.begin() + std::ptrdiff_t(4 * w + 4),
                             m.data.begin() + std::ptrdiff_t(4 * (words - 1 - w)));
        }
        return m;
    };
    GridDefinition lambert = grid_of(30);
    lambert.nx = 5, lambert.ny = 4, lambert.lat1 = 30, lambert.lon1 = 250, lambert.dx = lambert.dy = 3000;
    lambert.latin1 = lambert.latin2 = 38.5, lambert.lov = 262.5, lambert.lad = 38.5, lambert.scanning_mode = 0x40;
    // Projected grids of more rows than one band of the side-by-side
    // coordinate computation, rows flipped and kept.
    GridDefinition tall = lambert;
    tall.nx = 6, tall.ny = 37;
    GridDefinition tall_kept = tall;
    tall_kept.scanning_mode = 0x00;
    const GridDefinition grids[] = {
        latlon(3, 2, 50, 250, 1, 0x00), latlon(3, 2, 49, 250, 1, 0x40), latlon(3, 2, 50, 252, 1, 0x80),
        latlon(3, 2, 49, 250, 1, 0x50), latlon(3, 2, 50, 252, 1, 0x90), latlon(8, 3, 10, 0, 45, 0x00),
        latlon(8, 2, 10, 0, 45, 0x40), latlon(4, 1, 0, 170, 10, 0x00), latlon(3, 2, 50, 250, 1, 0x20),
        latlon(3, 2, 49, 250, 1, 0x60), lambert, tall, tall_kept,
    };
    // The files one after another, as the hours of a run: the grids prepared
    // for one file serve the next.
    vorlant_io::RunDecoding prepared;
    std::shared_ptr<const vorlant_core::LatLonGrid> next_grid;  // the previous file's grid of this file
    for (std::size_t g = 0; g < std::size(grids); ++g) {
        SCOPED_TRACE(g);
        const GridDefinition& other = grids[(g + 1) % std::size(grids)];
        const std::vector<Grib2Message> messages = {counting(grids[g]), as(other, 1, 1, 2), as(grids[g], 2, 2, 10)};
        const auto out = load(messages, {T2, RH2, U10}, vorlant_io::ReadAt{});
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_EQ(out->fields.size(), 3u);
        const auto kept = load(messages, {T2, RH2, U10}, vorlant_io::ReadAt{}, &prepared);
        ASSERT_TRUE(kept) << kept.error().message();
        ASSERT_EQ(kept->fields.size(), 3u);
        const FieldSelector selectors[] = {T2, RH2, U10};
        for (std::size_t i = 0; i < 3; ++i) {
            const auto file = load(std::span(&messages[i], 1), {selectors[i]}, vorlant_io::ReadAt{});
            ASSERT_TRUE(file) << file.error().message();
            ASSERT_EQ(file->fields.size(), 1u);
            const auto& alone = file->fields[0];
            for (const auto* shared : {&out->fields[i], &kept->fields[i]}) {
                EXPECT_EQ(*shared->grid, *alone.grid) << i;
                EXPECT_EQ(shared->values, alone.values) << i;
                EXPECT_EQ(shared->projection, alone.projection) << i;
                EXPECT_EQ(shared->want, alone.want) << i;
                EXPECT_EQ(shared->units, alone.units) << i;
            }
        }
        EXPECT_NE(out->fields[0].values, out->fields[2].values);
        // One grid per grid definition: within the file, and from the file before.
        EXPECT_EQ(kept->fields[0].grid.get(), kept->fields[2].grid.get());
        EXPECT_NE(kept->fields[0].grid.get(), kept->fields[1].grid.get());
        if (next_grid) {
            EXPECT_EQ(kept->fields[0].grid.get(), next_grid.get());
        }
        next_grid = kept->fields[1].grid;
        EXPECT_LE(prepared.size(), 4u);
    }
}

// Value lists given back are written again by the next file's fields, which
// come out as they do in fresh lists.
TEST(Extraction, ListsGivenBackAreFilledAgain) {
    const FieldSelector T2 = sel(F::Temperature, V::height_above_ground(2));
    const FieldSelector RH2 = sel(F::RelativeHumidity, V::height_above_ground(2));
    Grib2Message rh = counting(latlon(8, 3, 10, 0, 45, 0x00));
    rh.product.parameter_category = 1, rh.product.parameter_number = 1;
    const std::vector<Grib2Message> messages = {counting(latlon(8, 3, 10, 0, 45, 0x00)), rh};
    const auto fresh = load(messages, {T2, RH2}, vorlant_io::ReadAt{});
    ASSERT_TRUE(fresh) << fresh.error().message();
    vorlant_io::RunDecoding decoding;
    auto first = load(messages, {T2, RH2}, vorlant_io::ReadAt{}, &decoding);
    ASSERT_TRUE(first) << first.error().message();
    std::vector<const float*> given;
    for (auto& f : first->fields) {
        std::fill(f.values.begin(), f.values.end(), -1.0f);  // what a caller may leave in them
        given.push_back(f.values.data());
        decoding.give_back(std::move(f.values));
    }
    const auto again = load(messages, {T2, RH2}, vorlant_io::ReadAt{}, &decoding);
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_EQ(again->fields.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(again->fields[i].values, fresh->fields[i].values) << i;
        EXPECT_NE(std::find(given.begin(), given.end(), again->fields[i].values.data()), given.end()) << i;
    }
}

// Every field of a file comes out with its grid's coordinates: the last
// field to hold the grid takes its lists, the others copy them, and a grid
// a run keeps is never taken (a field that took the lists while another
// field or the run still held the grid would leave those without them).
TEST(Extraction, EachSelectedFieldHasItsGrid) {
    const FieldSelector T2 = sel(F::Temperature, V::height_above_ground(2));
    const FieldSelector RH2 = sel(F::RelativeHumidity, V::height_above_ground(2));
    GridDefinition lambert = grid_of(30);
    lambert.nx = 6, lambert.ny = 37, lambert.lat1 = 30, lambert.lon1 = 250, lambert.dx = lambert.dy = 3000;
    lambert.latin1 = lambert.latin2 = 38.5, lambert.lov = 262.5, lambert.lad = 38.5, lambert.scanning_mode = 0x40;
    for (const GridDefinition& grid : {latlon(8, 3, 10, 0, 45, 0x00), lambert}) {
        SCOPED_TRACE(grid.template_number);
        Grib2Message rh = counting(grid);
        rh.product.parameter_category = 1, rh.product.parameter_number = 1;
        const std::vector<Grib2Message> messages = {counting(grid), rh};
        for (const bool run_keeps : {false, true}) {
            SCOPED_TRACE(run_keeps);
            vorlant_io::RunDecoding run;
            auto out = load(messages, {T2, RH2}, vorlant_io::ReadAt{}, run_keeps ? &run : nullptr);
            ASSERT_TRUE(out) << out.error().message();
            ASSERT_EQ(out->fields.size(), 2u);
            ASSERT_EQ(out->fields[0].grid.get(), out->fields[1].grid.get());
            const vorlant_core::LatLonGrid expected = *out->fields[0].grid;
            ASSERT_EQ(expected.lat.size(), std::size_t(grid.nx) * grid.ny);
            const float* const lists_at = out->fields[0].grid->lat.data();
            const auto first = vorlant_io::selected_field(std::move(out->fields[0]));
            const auto second = vorlant_io::selected_field(std::move(out->fields[1]));
            ASSERT_TRUE(first && second);
            EXPECT_EQ(first->grid, expected);
            EXPECT_EQ(second->grid, expected);
            EXPECT_NE(first->grid.lat.data(), lists_at);
            // Taken only when nothing else holds the grid.
            EXPECT_EQ(second->grid.lat.data() == lists_at, !run_keeps);
            if (run_keeps) {
                // The run's grid serves its next file whole.
                const auto again = load(messages, {T2, RH2}, vorlant_io::ReadAt{}, &run);
                ASSERT_TRUE(again) << again.error().message();
                EXPECT_EQ(again->fields[0].grid->lat.data(), lists_at);
                EXPECT_EQ(*again->fields[0].grid, expected);
            }
        }
    }
}

double distance_km(double lat1, double lon1, double lat2, double lon2) {
    const double r = std::numbers::pi / 180;
    const double h = std::pow(std::sin((lat2 - lat1) * r / 2), 2) +
                     std::cos(lat1 * r) * std::cos(lat2 * r) * std::pow(std::sin((lon2 - lon1) * r / 2), 2);
    return 2 * 6371.229 * std::asin(std::sqrt(h));
}

TEST(Extraction, ProjectedRowsAcross180StayWhole) {
    // The HRRR-Alaska grid: polar stereographic, 1299 x 919 points of 3 km,
    // its rows crossing 180 degrees part of the way along.
    GridDefinition g = grid_of(20);
    g.nx = 1299, g.ny = 919, g.lat1 = 41.61, g.lon1 = 185.12, g.lad = 60, g.lov = 225, g.dx = g.dy = 3000;
    g.scanning_mode = 0x40, g.shape_of_earth = 6, g.earth_semi_major = g.earth_semi_minor = 6371229;
    Grib2Message m;
    m.grid = g;
    m.grid.num_points = g.nx * g.ny;
    m.product.first_surface_type = 103, m.product.first_surface_value = 2;  // 2 m temperature
    m.data_representation.num_points = m.grid.num_points;
    m.data_representation.reference_value = 1;
    const auto file = load(std::span(&m, 1), {sel(F::Temperature, V::height_above_ground(2))}, vorlant_io::ReadAt{});
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_EQ(file->fields.size(), 1u);
    const auto& field = file->fields[0];
    const auto& lat = field.grid->lat;
    const auto& lon = field.grid->lon;
    std::size_t rows_crossing = 0;
    double widest = 0;
    for (std::size_t r = 0; r < g.ny; ++r) {
        bool crosses = false;
        for (std::size_t i = 1; i < g.nx; ++i) {
            const std::size_t k = r * g.nx + i;
            crosses = crosses || lon[k] < lon[k - 1];
            widest = std::max(widest, distance_km(lat[k - 1], lon[k - 1], lat[k], lon[k]));
        }
        rows_crossing += crosses;
    }
    EXPECT_GT(rows_crossing, 100u);
    EXPECT_LT(widest, 4.0);  // neighbours in a row stay one grid length apart
    // The first row is the northernmost: rows were flipped, not rotated.
    const auto storage = tarnwell::grib2::grid::grid_latlon(g);
    const std::size_t last_row = (g.ny - 1) * g.nx;
    for (std::size_t i = 0; i < g.nx; i += 97) {
        EXPECT_FLOAT_EQ(lat[i], static_cast<float>(storage.latitudes[last_row + i]));
    }
    EXPECT_EQ(field.projection, (NativeGridProjection{NativeGridProjection::PolarStereographic{60, -135, false}}));
}

std::vector<std::uint8_t> fixture(const char* name) {
    return bytes_of(kelvane_test::read_file(fs::path("tests/fixtures") / name));
}

// The selector wants' fields as the loader delivers them from bytes, each
// wind in the frame its file states, and the selectors it refused.
struct FromBytes {
    std::vector<vorlant_io::LoadedField> fields;
    std::vector<FieldSelector> missing;
};

vorlant_io::Result<FromBytes, vorlant_io::IoError> load_from_bytes(ModelId model, std::span<const std::uint8_t> bytes,
                                                                   std::optional<std::string_view> path,
                                                                   const std::vector<FieldSelector>& selectors) {
    std::vector<vorlant_io::FieldWant> wants;
    for (const FieldSelector& s : selectors) wants.push_back(vorlant_io::FieldWant::of(s, vorlant_io::WindFrame::Stated));
    auto loaded = vorlant_io::load_fields_from_bytes<float>(model, bytes, path, wants, vorlant_io::ReadAt{});
    if (!loaded) return vorlant_base::fail(std::move(loaded).error());
    FromBytes out{std::move(loaded->fields), {}};
    for (const auto& r : loaded->refused) out.missing.push_back(*r.want.selector());
    return out;
}

TEST(Extraction, NbmWindComponentsFromSpeedAndDirection) {
    const auto U10 = sel(F::UWind, V::height_above_ground(10));
    const auto V10 = sel(F::VWind, V::height_above_ground(10));
    const auto T2 = sel(F::Temperature, V::height_above_ground(2));
    const auto extract = [&](const char* file, vorlant_core::ModelId model, std::vector<FieldSelector> selectors) {
        return load_from_bytes(model, fixture(file), std::nullopt, selectors);
    };
    const auto result = extract("nbm_wind.grib2", ModelId::Nbm, {V10, T2, U10});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->missing, std::vector<FieldSelector>{T2});
    // In the order asked for.
    ASSERT_EQ(result->fields.size(), 2u);
    const auto& v = result->fields[0];
    const auto& u = result->fields[1];
    EXPECT_EQ(*u.want.selector(), U10);
    EXPECT_EQ(*v.want.selector(), V10);
    EXPECT_EQ(u.units, "m/s");
    // 10 m/s from the west, 5 from the south, calm, 10 from the north, then a
    // missing speed and a missing direction.
    const float expected_u[] = {10, 0, 0, 0}, expected_v[] = {0, 5, 0, -10};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(u.values[i], expected_u[i], 1e-5) << i;
        EXPECT_NEAR(v.values[i], expected_v[i], 1e-5) << i;
    }
    for (int i = 4; i < 6; ++i) EXPECT_TRUE(std::isnan(u.values[i]) && std::isnan(v.values[i])) << i;
    EXPECT_EQ(u.grid->lon[0], -100.0f);
    EXPECT_EQ(u.projection, NativeGridProjection{NativeGridProjection::Geographic{}});

    // Without a direction they stay missing. The rule is the file's, not the
    // model's: before, a file of any other model with speed and direction had
    // no wind, while NBM's had one.
    EXPECT_EQ(extract("nbm_speed_only.grib2", ModelId::Nbm, {U10, V10})->missing, (std::vector<FieldSelector>{U10, V10}));
    const auto other = extract("nbm_wind.grib2", ModelId::Gfs, {U10});
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_TRUE(other->missing.empty());
    ASSERT_EQ(other->fields.size(), 1u);
    EXPECT_NEAR(other->fields[0].values[0], 10.0f, 1e-5);
}

TEST(Extraction, Routing) {
    const auto T2 = sel(F::Temperature, V::height_above_ground(2));
    const auto extract = [&](vorlant_core::ModelId model, std::string bytes, std::optional<std::string_view> path) {
        return load_from_bytes(model, bytes_of(bytes), path, {T2});
    };
    const std::string archive = std::string("\x89HDF\r\n\x1a\n", 8) + "lat lon t2m";
    // Archive files of model aifs go to the archive reader, by content or by name.
    EXPECT_TRUE(extract(ModelId::Aifs, archive, std::nullopt).error().message().starts_with("earth2 archive error: "));
    EXPECT_TRUE(extract(ModelId::Aifs, "", "/data/lead006.NC").error().message().starts_with("earth2 archive error: "));
    // For other models they are no GRIB2: nothing is found in them.
    EXPECT_EQ(extract(ModelId::Gfs, archive, std::nullopt)->missing, std::vector<FieldSelector>{T2});
    const std::string cut = kelvane_test::read_file("tests/fixtures/nbm_wind.grib2").substr(0, 100);
    EXPECT_EQ(extract(ModelId::Aifs, cut, "lead006.grib2").error().message(),
              "grib error: Parse error: Message extends beyond file: msg_end=190, file_len=100");
    EXPECT_EQ(extract(ModelId::WrfGdex, "", std::nullopt).error().message(),
              "wrf error: WRF NetCDF input is not supported by this build");
}

}  // namespace
