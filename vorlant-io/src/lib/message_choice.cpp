#include "vorlant_io/message_choice.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>

#include "vorlant_base/float_text.hpp"
#include "vorlant_io/grib_decode.hpp"

namespace vorlant_io {

namespace {

using tarnwell::grib2::parser::DateTime;
using tarnwell::grib2::parser::ProductDefinition;
using vorlant_core::CanonicalField;
using vorlant_core::FieldProduct;
using vorlant_core::VerticalSelector;
using Codes = std::span<const ParameterCode>;
using F = CanonicalField;
using L = LevelRule;

constexpr std::int64_t kHour = 3600;
// Above every score of a default accumulation (at most 20, the ensemble's).
constexpr int kShorterWindow = 30;
// Above a shorter window's: an amount over no window of whole hours.
constexpr int kUnplacedWindow = 2 * kShorterWindow;

// --- The fields this system reads -------------------------------------------------

// Parameters of code table 4.2; NCEP's and ECMWF's local numbers tied to
// their centre (NCEP's local table: grib2/tables/local/kwbc in ecCodes'
// definitions; ECMWF's: grib2/localConcepts/ecmf).
using P = ParameterCode;
constexpr P ncep(std::uint8_t d, std::uint8_t c, std::uint8_t n) { return P{d, c, n, kNcep}; }

constexpr P kPressure[] = {{0, 3, 0}};
constexpr P kHeight[] = {{0, 3, 5}};
constexpr P kGeopotential[] = {{0, 3, 4}};
constexpr P kTemperature[] = {{0, 0, 0}};
constexpr P kSpecificHumidity[] = {{0, 1, 0}};
constexpr P kRelativeHumidity[] = {{0, 1, 1}};
constexpr P kDewpoint[] = {{0, 0, 6}};
// MSLET and MSLMA, NCEP's reductions to sea level.
constexpr P kMeanSeaLevelPressure[] = {{0, 3, 0}, {0, 3, 1}, ncep(0, 3, 192), ncep(0, 3, 198)};
constexpr P kAbsoluteVorticity[] = {{0, 2, 10}};
constexpr P kUWind[] = {{0, 2, 2}};
constexpr P kVWind[] = {{0, 2, 3}};
constexpr P kWindSpeed[] = {{0, 2, 1}};
constexpr P kWindDirection[] = {{0, 2, 0}};
constexpr P kWindGust[] = {{0, 2, 22}};
constexpr P kTotalCloud[] = {{0, 6, 1}};
// A layer's cloud cover, as its own parameter (LCDC, MCDC, HCDC) or as the
// total cloud cover of the layer (how GFS writes them).
constexpr P kLowCloud[] = {{0, 6, 3}, {0, 6, 1}};
constexpr P kMiddleCloud[] = {{0, 6, 4}, {0, 6, 1}};
constexpr P kHighCloud[] = {{0, 6, 5}, {0, 6, 1}};
// Precipitable water (NCEP), total column vertically-integrated water vapour
// (WMO, what ECMWF writes as tcwv): both kg m-2 of the whole column.
constexpr P kPrecipitableWater[] = {{0, 1, 3}, {0, 1, 64}};
// Total precipitation in kg m-2; ECMWF's (paramId 228) in metres of water
// under its local number.
constexpr P kPrecipitation[] = {{0, 1, 8}, {0, 1, 193, kEcmwf, 1000.0}};
constexpr P kPrecipitationProbability[] = {{0, 1, 8}};
// The probability of precipitation is that of more than 0.254 kg m-2 (a
// hundredth of an inch) over the 12 hours ending at the hour, else over the
// 6 hours: the event forecasters mean by PoP. Another threshold, a chance of
// staying below it, a range between two amounts or another window is
// another event.
constexpr vorlant_core::ProbabilitySelection kPrecipitationEvent{std::nullopt, 254, std::nullopt};
constexpr std::uint32_t kPrecipitationEventWindows[] = {12, 6};
constexpr P kVisibility[] = {{0, 19, 0}};
constexpr P kBrightnessTemperature[] = {ncep(3, 192, 7)};
constexpr P kReflectivity[] = {{0, 16, 4}, ncep(0, 16, 195)};
constexpr P kRain[] = {ncep(0, 1, 192), {0, 1, 33}};
constexpr P kFreezingRain[] = {ncep(0, 1, 193), {0, 1, 34}};
constexpr P kIcePellets[] = {ncep(0, 1, 194), {0, 1, 35}};
constexpr P kSnow[] = {ncep(0, 1, 195), {0, 1, 36}};
constexpr P kLandSeaMask[] = {{2, 0, 0}};
constexpr P kCompositeReflectivity[] = {ncep(0, 16, 196), {0, 16, 5}};
constexpr P kUpdraftHelicity[] = {ncep(0, 7, 199), {0, 7, 15}};
constexpr P kSmokeDensity[] = {{0, 20, 0}};
constexpr P kColumnSmoke[] = {{0, 20, 1}};
constexpr P kCape[] = {{0, 7, 6}};
// HPBL: WMO's, then NCEP's local number.
constexpr P kBoundaryLayerHeight[] = {{0, 3, 18}};
constexpr P kBoundaryLayerHeightLocal[] = {ncep(0, 3, 196)};
constexpr P kOmega[] = {{0, 2, 8}};
constexpr P kCloudWater[] = {{0, 1, 22}};
constexpr P kCloudIce[] = {{0, 1, 82}};
constexpr P kIceWater[] = {{0, 1, 23}};
constexpr P kRainWater[] = {{0, 1, 24}};
constexpr P kSnowWater[] = {{0, 1, 25}};
constexpr P kGraupel[] = {{0, 1, 32}};
constexpr P kGraupelMixingRatio[] = {{0, 1, 74}};

bool is_upper_air_level(const VerticalSelector& v) {
    if (v.kind != VerticalSelector::IsobaricHpa) return false;
    static constexpr std::uint16_t kLevels[] = {200, 250, 300, 500, 700, 850};
    return std::find(std::begin(kLevels), std::end(kLevels), v.value) != std::end(kLevels);
}

bool is_height(const VerticalSelector& v, std::uint16_t meters) {
    return v.kind == VerticalSelector::HeightAboveGroundMeters && v.value == meters;
}

bool is_kind(const VerticalSelector& v, VerticalSelector::Kind kind) { return v.kind == kind; }

LevelRule isobaric(const VerticalSelector& v) { return {L::Isobaric, v.value}; }

struct Match {
    Codes candidates;
    LevelRule level;
};

// The field and level table; nothing for a combination it does not list.
std::optional<Match> match_for(const vorlant_core::FieldSelector& s) {
    const VerticalSelector& v = s.vertical;
    const bool surface = is_kind(v, VerticalSelector::Surface);
    const bool entire = is_kind(v, VerticalSelector::EntireAtmosphere);
    const bool hybrid = is_kind(v, VerticalSelector::HybridLevel) && v.value >= 1 && v.value <= 50;
    const auto height_or_upper_air = [&](Codes t, std::uint16_t meters) -> std::optional<Match> {
        if (is_height(v, meters)) return Match{t, {L::HeightAboveGround, meters}};
        if (is_upper_air_level(v)) return Match{t, isobaric(v)};
        return std::nullopt;
    };
    const auto only = [](bool accepted, Codes t, LevelRule rule) -> std::optional<Match> {
        if (accepted) return Match{t, rule};
        return std::nullopt;
    };
    switch (s.field) {
        case F::Pressure:
            if (surface) return Match{kPressure, {L::Surface, 0}};
            return only(hybrid, kPressure, {L::Hybrid, v.value});
        case F::GeopotentialHeight:
            if (surface) return Match{kHeight, {L::Surface, 0}};
            return only(is_upper_air_level(v), kHeight, isobaric(v));
        case F::Temperature: return height_or_upper_air(kTemperature, 2);
        case F::RelativeHumidity: return height_or_upper_air(kRelativeHumidity, 2);
        case F::SpecificHumidity: return height_or_upper_air(kSpecificHumidity, 2);
        case F::Dewpoint:
            if (is_height(v, 2)) return Match{kDewpoint, {L::HeightAboveGround, 2}};
            return only(is_kind(v, VerticalSelector::IsobaricHpa) && (v.value == 700 || v.value == 850), kDewpoint,
                        isobaric(v));
        case F::PressureReducedToMeanSeaLevel:
            return only(is_kind(v, VerticalSelector::MeanSeaLevel), kMeanSeaLevelPressure, {L::MeanSeaLevel, 0});
        case F::AbsoluteVorticity: return only(is_upper_air_level(v), kAbsoluteVorticity, isobaric(v));
        case F::UWind: return height_or_upper_air(kUWind, 10);
        case F::VWind: return height_or_upper_air(kVWind, 10);
        case F::WindSpeed: return only(is_height(v, 10), kWindSpeed, {L::HeightAboveGround, 10});
        case F::WindGust: return only(is_height(v, 10), kWindGust, {L::HeightAboveGroundOrSurface, 10});
        case F::TotalCloudCover: return only(entire, kTotalCloud, {L::EntireAtmosphere, 0});
        case F::LowCloudCover: return only(entire, kLowCloud, {L::SurfaceType, 214});
        case F::MiddleCloudCover: return only(entire, kMiddleCloud, {L::SurfaceType, 224});
        case F::HighCloudCover: return only(entire, kHighCloud, {L::SurfaceType, 234});
        case F::PrecipitableWater: return only(entire, kPrecipitableWater, {L::EntireAtmosphere, 0});
        case F::TotalPrecipitation: return only(surface, kPrecipitation, {L::Surface, 0});
        case F::ProbabilityOfPrecipitation: return only(surface, kPrecipitationProbability, {L::Surface, 0});
        case F::Visibility: return only(surface, kVisibility, {L::Surface, 0});
        case F::SimulatedInfraredBrightnessTemperature:
            return only(is_kind(v, VerticalSelector::NominalTop), kBrightnessTemperature, {L::NominalTop, 0});
        case F::RadarReflectivity: return only(is_height(v, 1000), kReflectivity, {L::HeightAboveGround, 1000});
        case F::CategoricalRain: return only(surface, kRain, {L::Surface, 0});
        case F::CategoricalFreezingRain: return only(surface, kFreezingRain, {L::Surface, 0});
        case F::CategoricalIcePellets: return only(surface, kIcePellets, {L::Surface, 0});
        case F::CategoricalSnow: return only(surface, kSnow, {L::Surface, 0});
        case F::LandSeaMask: return only(surface, kLandSeaMask, {L::Surface, 0});
        case F::CompositeReflectivity: return only(entire, kCompositeReflectivity, {L::EntireAtmosphere, 0});
        case F::UpdraftHelicity:
            // The layer is matched on its top, the first fixed surface of the messages.
            return only(is_kind(v, VerticalSelector::HeightAboveGroundLayerMeters) && v.value == 2000 && v.value2 == 5000,
                        kUpdraftHelicity, {L::HeightAboveGround, 5000});
        case F::SmokeMassDensity:
            if (is_height(v, 8)) return Match{kSmokeDensity, {L::HeightAboveGround, 8}};
            return only(hybrid, kSmokeDensity, {L::Hybrid, v.value});
        case F::ColumnIntegratedSmoke: return only(entire, kColumnSmoke, {L::EntireAtmosphere, 0});
        case F::RelativeVorticity:
        case F::LightningFlashDensity: break;
    }
    return std::nullopt;
}

Quantity quantity_of(CanonicalField f) {
    switch (f) {
        case F::TotalPrecipitation: return Quantity::Accumulation;
        case F::ProbabilityOfPrecipitation: return Quantity::Probability;
        case F::CategoricalRain:
        case F::CategoricalFreezingRain:
        case F::CategoricalIcePellets:
        case F::CategoricalSnow:
        case F::WindGust:
        // Updraft helicity is written as the maximum over the hour ending at
        // the hour (MXUPHL), or as its instant.
        case F::UpdraftHelicity: return Quantity::AnyStatistic;
        default: return Quantity::Value;
    }
}

// --- The quantities the model decodes read ------------------------------------------------

MessageWant at_level(Codes codes, std::uint8_t type, double level, Quantity q = Quantity::Value) {
    return MessageWant{codes, LevelRule{LevelRule::TypeAt, 0, type, level}, {}, q, {}};
}
MessageWant any_level(Codes codes, std::uint8_t type, Quantity q = Quantity::Value) {
    return MessageWant{codes, LevelRule{LevelRule::SurfaceType, type}, {}, q, {}};
}
MessageWant rule(Codes codes, LevelRule level, Quantity q) { return MessageWant{codes, level, {}, q, {}}; }

constexpr std::uint8_t kGround = 1, kHeight_ = 103, kIsobaric = 100, kPressureAboveGround = 108,
                       kMostUnstableParcel = 17;

const MessageWant kSurfacePressureWants[] = {at_level(kPressure, kGround, 0), any_level(kPressure, kGround)};
const MessageWant kTerrainWants[] = {at_level(kHeight, kGround, 0), any_level(kHeight, kGround)};
const MessageWant kGeopotentialWants[] = {at_level(kGeopotential, kGround, 0), any_level(kGeopotential, kGround)};
const MessageWant kT2Wants[] = {at_level(kTemperature, kHeight_, 2)};
const MessageWant kQ2Wants[] = {at_level(kSpecificHumidity, kHeight_, 2)};
const MessageWant kTd2Wants[] = {at_level(kDewpoint, kHeight_, 2)};
const MessageWant kRh2Wants[] = {at_level(kRelativeHumidity, kHeight_, 2)};
const MessageWant kU10Wants[] = {at_level(kUWind, kHeight_, 10)};
const MessageWant kV10Wants[] = {at_level(kVWind, kHeight_, 10)};
// CAPE of the surface parcel, and of the 90-0 and 255-0 hPa layers above
// ground (values in Pa); ECMWF gives its most-unstable CAPE at the departure
// level of the most unstable parcel (type 17).
const MessageWant kSurfaceCapeWants[] = {at_level(kCape, kGround, 0)};
const MessageWant kMixedLayerCapeWants[] = {at_level(kCape, kPressureAboveGround, 9000)};
const MessageWant kMostUnstableCapeWants[] = {at_level(kCape, kPressureAboveGround, 25500),
                                              any_level(kCape, kMostUnstableParcel)};
// CIN at the CAPEs' levels; the height of the level of adiabatic
// condensation lifted from the surface (type 5) and of the cloud base (type
// 2); NCEP's surface lifted index; the lifted index of the 500-1000 hPa
// layer (first surface 500 hPa).
constexpr P kCin[] = {{0, 7, 7}};
constexpr P kSurfaceLiftedIndex[] = {ncep(0, 7, 192)};
constexpr P kLiftedIndex[] = {{0, 7, 10}};
const MessageWant kSurfaceCinWants[] = {at_level(kCin, kGround, 0)};
const MessageWant kMixedLayerCinWants[] = {at_level(kCin, kPressureAboveGround, 9000)};
const MessageWant kMostUnstableCinWants[] = {at_level(kCin, kPressureAboveGround, 25500)};
const MessageWant kCondensationLevelWants[] = {at_level(kHeight, 5, 0)};
const MessageWant kCloudBaseWants[] = {at_level(kHeight, 2, 0)};
const MessageWant kSurfaceLiftedIndexWants[] = {at_level(kSurfaceLiftedIndex, kGround, 0)};
const MessageWant kLiftedIndex500To1000Wants[] = {at_level(kLiftedIndex, kIsobaric, 50000)};
const MessageWant kBoundaryLayerWants[] = {at_level(kBoundaryLayerHeight, kGround, 0),
                                           any_level(kBoundaryLayerHeight, kGround),
                                           at_level(kBoundaryLayerHeightLocal, kGround, 0),
                                           any_level(kBoundaryLayerHeightLocal, kGround)};
// Every isobaric level of a parameter.
const MessageWant kIsobaricT[] = {any_level(kTemperature, kIsobaric)};
const MessageWant kIsobaricU[] = {any_level(kUWind, kIsobaric)};
const MessageWant kIsobaricV[] = {any_level(kVWind, kIsobaric)};
const MessageWant kIsobaricHeight[] = {any_level(kHeight, kIsobaric)};
const MessageWant kIsobaricGeopotential[] = {any_level(kGeopotential, kIsobaric)};
const MessageWant kIsobaricQ[] = {any_level(kSpecificHumidity, kIsobaric)};
const MessageWant kIsobaricTd[] = {any_level(kDewpoint, kIsobaric)};
const MessageWant kIsobaricRh[] = {any_level(kRelativeHumidity, kIsobaric)};
const MessageWant kIsobaricOmega[] = {any_level(kOmega, kIsobaric)};
const MessageWant kIsobaricVorticity[] = {any_level(kAbsoluteVorticity, kIsobaric)};
const MessageWant kIsobaricCloudWater[] = {any_level(kCloudWater, kIsobaric)};
const MessageWant kIsobaricCloudIce[] = {any_level(kCloudIce, kIsobaric)};
const MessageWant kIsobaricIceWater[] = {any_level(kIceWater, kIsobaric)};
const MessageWant kIsobaricRain[] = {any_level(kRainWater, kIsobaric)};
const MessageWant kIsobaricSnow[] = {any_level(kSnowWater, kIsobaric)};
const MessageWant kIsobaricGraupel[] = {any_level(kGraupel, kIsobaric)};
const MessageWant kIsobaricGraupelMixingRatio[] = {any_level(kGraupelMixingRatio, kIsobaric)};
const MessageWant kPrecipitationWindowWants[] = {rule(kPrecipitation, {L::Surface, 0}, Quantity::Accumulation)};
// The 2-5 km layer is matched on its top, the first fixed surface.
const MessageWant kUpdraftHelicityMaxWants[] = {rule(kUpdraftHelicity, {L::HeightAboveGround, 5000}, Quantity::Maximum)};
const MessageWant kWindMaxWants[] = {rule(kWindSpeed, {L::HeightAboveGround, 10}, Quantity::Maximum)};

// --- Product definitions ---------------------------------------------------------------

bool in(std::uint16_t value, std::initializer_list<std::uint16_t> set) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// Templates 4.0 to 4.15 keep the forecast time at octets 19 to 22, where the
// parser reads it; of those, 4.8 to 4.12 end with a statistic over a time
// range.
bool time_is_read(const ProductDefinition& p) { return p.template_number <= 15; }
bool is_statistic(const ProductDefinition& p) { return p.template_number >= 8 && p.template_number <= 12; }

// The percentile a derived forecast of NCEP's local codes (code table 4.7,
// 193 to 204) is: 193 the 10th, 194 the 50th, 195 the 90th, 201 to 204 the
// 5th, 25th, 75th and 95th; 0 for any other code.
std::uint8_t percentile_of_derived(std::uint16_t code) noexcept {
    static constexpr std::pair<std::uint16_t, std::uint8_t> kCodes[] = {
        {201, 5}, {193, 10}, {202, 25}, {194, 50}, {203, 75}, {195, 90}, {204, 95}};
    for (const auto& [derived, percentile] : kCodes) {
        if (derived == code) return percentile;
    }
    return 0;
}

bool derived_with(const ProductDefinition& p, std::initializer_list<std::uint16_t> codes) {
    return p.derived_forecast && in(*p.derived_forecast, codes);
}

std::optional<std::int64_t> milli(const std::optional<double>& value) {
    if (!value || !std::isfinite(*value)) return std::nullopt;
    const double scaled = *value * 1000.0;
    if (std::fabs(scaled) > 9.0e18) return std::nullopt;
    return std::llround(scaled);  // halves away from zero
}

bool probability_accepts(const vorlant_core::ProbabilitySelection& wanted, const ProductDefinition& p) {
    if (!in(p.template_number, {5, 9})) return false;
    if (wanted.probability_type && (!p.probability_type || *p.probability_type != *wanted.probability_type)) {
        return false;
    }
    // The sense of the event the thresholds name (code table 4.9): more than
    // a lower threshold is types 1 and 3, less than an upper one 0 and 4,
    // between two of them 2; a "between" message never serves "above".
    if (!wanted.probability_type && p.probability_type) {
        const bool lower_given = wanted.lower_limit_milli.has_value();
        const bool upper_given = wanted.upper_limit_milli.has_value();
        const std::uint8_t type = *p.probability_type;
        if (lower_given && !upper_given && !in(type, {1, 3})) return false;
        if (upper_given && !lower_given && !in(type, {0, 4})) return false;
        if (lower_given && upper_given && type != 2) return false;
    }
    std::optional<std::int64_t> lower = milli(p.lower_limit);
    std::optional<std::int64_t> upper = milli(p.upper_limit);
    if (p.probability_type) {
        switch (*p.probability_type) {
            case 0: upper = lower; lower.reset(); break;  // below the lower limit
            case 1: lower = upper; upper.reset(); break;  // above the upper limit
            case 3: upper.reset(); break;                 // above the lower limit
            case 4: lower.reset(); break;                 // below the upper limit
            default: break;
        }
    }
    if (wanted.lower_limit_milli && lower != wanted.lower_limit_milli) return false;
    if (wanted.upper_limit_milli && upper != wanted.upper_limit_milli) return false;
    return true;
}

// Code table 4.10.
constexpr std::uint8_t kAverage = 0;
constexpr std::uint8_t kAccumulation = 1;
constexpr std::uint8_t kMaximum = 2;

// Whether the statistic a message states over its range can stand for the
// quantity. A statistic the message does not state is taken at its template's
// word.
bool statistic_serves(const ProductDefinition& p, Quantity q) {
    if (!is_statistic(p) || !p.statistical_process) return true;
    const std::uint8_t s = *p.statistical_process;
    switch (q) {
        case Quantity::Value: return s == kAverage;
        case Quantity::Accumulation: return s == kAccumulation;
        case Quantity::Maximum: return s == kMaximum;
        case Quantity::AnyStatistic:
        case Quantity::Probability: return true;
    }
    return false;
}

// Whether an individual ensemble forecast (templates 4.1, 4.11) is the
// ensemble's control (code table 4.6 types 0 and 1; perturbation 0 when the
// type is not given): a perturbed member is another forecast than the
// deterministic one a want without an ensemble product asks for.
bool is_control(const ProductDefinition& p) {
    if (p.ensemble_type && *p.ensemble_type != 255) return *p.ensemble_type <= 1;
    return p.perturbation_number.value_or(0) == 0;
}

bool is_member(const ProductDefinition& p) { return in(p.template_number, {1, 11}) && !is_control(p); }

// Lower is better; nothing sets the message aside as another product.
std::optional<int> product_score(const MessageWant& w, const ProductDefinition& p) {
    const std::uint16_t pdt = p.template_number;
    const bool derived = p.derived_forecast.has_value();
    if (w.product.kind == FieldProduct::Default && is_member(p)) return std::nullopt;
    switch (w.product.kind) {
        case FieldProduct::Default:
            switch (w.quantity) {
                case Quantity::Accumulation:
                    if (in(pdt, {8, 11, 12}) && !derived) return 0;
                    if (in(pdt, {8, 11, 12}) && derived_with(p, {0, 1})) return 20;
                    if (in(pdt, {0, 1})) return 10;
                    return std::nullopt;
                case Quantity::Probability: return std::nullopt;  // a probability names its event
                case Quantity::Maximum:
                    if (in(pdt, {8, 11}) && !derived) return 0;
                    return std::nullopt;
                case Quantity::Value:
                case Quantity::AnyStatistic:
                    if (in(pdt, {5, 6, 9, 10})) return std::nullopt;
                    if (derived) return derived_with(p, {0, 1}) ? std::optional<int>(20) : std::nullopt;
                    if (w.quantity == Quantity::AnyStatistic) return 0;
                    if (pdt == 0) return 0;
                    if (pdt == 1) return 1;
                    if (in(pdt, {8, 11, 12})) return 10;
                    return std::nullopt;
            }
            return std::nullopt;
        case FieldProduct::EnsembleMean: return derived_with(p, {0, 1}) ? std::optional<int>(0) : std::nullopt;
        case FieldProduct::EnsembleStandardDeviation:
            return derived_with(p, {2, 3}) ? std::optional<int>(0) : std::nullopt;
        case FieldProduct::EnsembleSpread: return derived_with(p, {4}) ? std::optional<int>(0) : std::nullopt;
        case FieldProduct::EnsembleMinimum: return derived_with(p, {8}) ? std::optional<int>(0) : std::nullopt;
        case FieldProduct::EnsembleMaximum: return derived_with(p, {9}) ? std::optional<int>(0) : std::nullopt;
        case FieldProduct::Percentile: {
            if (in(pdt, {6, 10}) && p.percentile == w.product.percentile) return 0;
            const std::uint8_t derived = p.derived_forecast ? percentile_of_derived(*p.derived_forecast) : 0;
            if (derived == 0 || derived != w.product.percentile) return std::nullopt;
            return 5;
        }
        case FieldProduct::Probability:
            return probability_accepts(w.product.probability, p) ? std::optional<int>(0) : std::nullopt;
    }
    return std::nullopt;
}

// Seconds since the epoch of a date and time without a zone.
std::int64_t epoch_seconds(const DateTime& t) {
    using namespace std::chrono;
    const sys_days date = year_month_day(year(t.year), month(t.month), day(t.day));
    return date.time_since_epoch().count() * 86400 + t.hour * kHour + t.minute * 60 + t.second;
}

std::string_view statistic_name(std::uint8_t code) {
    switch (code) {
        case 0: return "an average";
        case 1: return "an accumulation";
        case 2: return "a maximum";
        case 3: return "a minimum";
        case 4: return "a difference";
        case 5: return "a root mean square";
        case 6: return "a standard deviation";
        default: return "";
    }
}

std::string_view wanted_text(Quantity q) {
    switch (q) {
        case Quantity::Value: return "a value at the hour";
        case Quantity::Accumulation: return "an accumulation";
        case Quantity::Maximum: return "a maximum";
        case Quantity::AnyStatistic:
        case Quantity::Probability: break;
    }
    return "what is asked for";
}

// Whether a message is of the family of products a want asks for, whatever
// it then holds: a probability for a probability, a percentile for a
// percentile, an ensemble statistic for one, a forecast or an ensemble's
// member for a forecast.
bool of_the_kind_asked(const MessageWant& w, const ProductDefinition& p) {
    switch (w.product.kind) {
        case FieldProduct::Default: return in(p.template_number, {0, 1, 8, 11});
        case FieldProduct::Probability: return in(p.template_number, {5, 9});
        case FieldProduct::Percentile: return in(p.template_number, {6, 10});
        default: return p.derived_forecast.has_value();
    }
}

// The one tie rule: a message replaces the one kept only when it scores
// strictly better, so that on equal scores the earlier in the file stays.
bool takes_over(int offered, int kept) { return offered < kept; }

// "more than 0.254", "less than 273.15", "between 1 and 10": an event of
// code table 4.9 in the unit of its parameter.
std::string event_text(std::optional<std::uint8_t> type, std::optional<double> lower, std::optional<double> upper) {
    using vorlant_base::shortest_text;
    const auto limit = [](const std::optional<double>& v) { return v ? shortest_text(*v) : std::string("?"); };
    switch (type.value_or(255)) {
        case 0: return fmt::format("less than {}", limit(lower));
        case 1: return fmt::format("more than {}", limit(upper));
        case 2: return fmt::format("between {} and {}", limit(lower), limit(upper));
        case 3: return fmt::format("more than {}", limit(lower));
        case 4: return fmt::format("less than {}", limit(upper));
        default: break;
    }
    if (lower && upper) return fmt::format("between {} and {}", limit(lower), limit(upper));
    if (lower) return fmt::format("more than {}", limit(lower));
    if (upper) return fmt::format("less than {}", limit(upper));
    return fmt::format("type {}", type.value_or(255));
}

std::string hours_text(std::span<const std::uint32_t> windows) {
    std::string out;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (i > 0) out += i + 1 == windows.size() ? " or " : ", ";
        out += fmt::format("{}", windows[i]);
    }
    return out;
}

std::string wanted_product_text(const MessageWant& want) {
    const FieldProduct& wanted = want.product;
    if (wanted.kind == FieldProduct::Default) return "forecast";
    if (wanted.kind != FieldProduct::Probability) return wanted.as_slug();
    const auto milli = [](const std::optional<std::int64_t>& v) -> std::optional<double> {
        if (!v) return std::nullopt;
        return static_cast<double>(*v) / 1000.0;
    };
    const auto& e = wanted.probability;
    std::optional<std::uint8_t> type = e.probability_type;
    if (!type) type = e.lower_limit_milli && e.upper_limit_milli ? 2 : e.lower_limit_milli ? 3 : 4;
    std::string text = fmt::format("probability of {}", event_text(type, milli(e.lower_limit_milli),
                                                                   milli(e.upper_limit_milli)));
    if (!want.windows.empty()) text += fmt::format(" over {} h", hours_text(want.windows));
    return text;
}

}  // namespace

vorlant_core::FieldIdentity identity_of(const Grib2Message& m) noexcept {
    using Product = vorlant_core::FieldIdentity::Product;
    const ProductDefinition& p = m.product;
    vorlant_core::FieldIdentity id;
    id.discipline = m.discipline;
    id.category = p.parameter_category;
    id.number = p.parameter_number;
    id.level_type = p.first_surface_type;
    id.level_value = p.first_surface_value;
    if (const auto t = message_times(m)) {
        id.start_seconds = t->start;
        id.end_seconds = t->end;
        if (t->statistic) id.statistic = p.statistical_process.value_or(255);
    }
    if (in(p.template_number, {5, 9})) {
        id.product = Product::Probability;
        id.probability_type = p.probability_type;
        id.lower_limit = p.lower_limit;
        id.upper_limit = p.upper_limit;
    } else if (in(p.template_number, {6, 10}) && p.percentile) {
        id.product = Product::Percentile;
        id.percentile = *p.percentile;
    } else if (p.derived_forecast && percentile_of_derived(*p.derived_forecast) != 0) {
        // The chooser serves a percentile from these codes: it is named as one.
        id.product = Product::Percentile;
        id.percentile = percentile_of_derived(*p.derived_forecast);
    } else if (p.derived_forecast) {
        switch (*p.derived_forecast) {
            case 0:
            case 1: id.product = Product::Mean; break;
            case 2:
            case 3: id.product = Product::StandardDeviation; break;
            case 4: id.product = Product::Spread; break;
            case 8: id.product = Product::Minimum; break;
            case 9: id.product = Product::Maximum; break;
            default:
                id.product = Product::OtherDerived;
                id.derived_code = *p.derived_forecast;
                break;
        }
    } else if (in(p.template_number, {1, 11})) {
        id.product = is_control(p) ? Product::Control : Product::Member;
        id.member = p.perturbation_number.value_or(0);
    }
    return id;
}

std::string product_text(const vorlant_core::FieldIdentity& id) {
    using Product = vorlant_core::FieldIdentity::Product;
    switch (id.product) {
        case Product::Deterministic: return "deterministic forecast";
        case Product::Control: return "control";
        case Product::Member: return fmt::format("member {}", id.member);
        case Product::Mean: return "ensemble mean";
        case Product::StandardDeviation: return "standard deviation";
        case Product::Spread: return "spread";
        case Product::Minimum: return "ensemble minimum";
        case Product::Maximum: return "ensemble maximum";
        case Product::OtherDerived: return fmt::format("derived forecast {}", id.derived_code);
        case Product::Percentile: return fmt::format("percentile {}", id.percentile);
        case Product::Probability: {
            std::string text =
                fmt::format("probability of {}", event_text(id.probability_type, id.lower_limit, id.upper_limit));
            if (id.statistic) {
                const std::int64_t length = id.end_seconds - id.start_seconds;
                if (length % kHour == 0) text += fmt::format(" over {} h", length / kHour);
            }
            return text;
        }
    }
    return "forecast";
}

bool LevelRule::passes(const tarnwell::grib2::parser::ProductDefinition& p) const noexcept {
    const auto close_to = [](double a, double b) { return std::fabs(a - b) < 0.25; };
    const std::uint8_t t = p.first_surface_type;
    const double v = p.first_surface_value;
    switch (kind) {
        case Surface: return t == 1;
        case MeanSeaLevel: return t == 101;
        case Isobaric: return t == 100 && close_to(v / 100.0, parameter);
        case Hybrid: return t == 105 && close_to(v, parameter);
        // ECMWF gives the whole column as the layer from the ground to the
        // nominal top of the atmosphere.
        case EntireAtmosphere: return t == 10 || t == 200 || (t == 1 && p.second_surface_type == 8);
        case NominalTop: return t == 8;
        case SurfaceType: return t == parameter;
        // Type 118 is a hybrid height level, no height above ground.
        case HeightAboveGround: return t == 103 && close_to(v, parameter);
        case HeightAboveGroundOrSurface: return t == 1 || (t == 103 && close_to(v, parameter));
        case TypeAt: return t == type && close_to(v, value);
    }
    return false;
}

Result<MessageWant, IoError> MessageWant::for_selector(const vorlant_core::FieldSelector& selector) {
    const auto match = match_for(selector);
    if (!match) return vorlant_base::fail(IoError::UnsupportedStructuredSelector{selector});
    MessageWant want{match->candidates, match->level, selector.product, quantity_of(selector.field), {}};
    if (selector.field == F::ProbabilityOfPrecipitation && selector.product.kind == FieldProduct::Default) {
        want.product = FieldProduct::make_probability(kPrecipitationEvent);
        want.windows = kPrecipitationEventWindows;
    }
    return want;
}

bool ParameterCode::names(const Grib2Message& m) const noexcept {
    if (m.discipline != discipline || m.product.parameter_category != category ||
        m.product.parameter_number != number) {
        return false;
    }
    if (!is_local()) return true;
    // Local tables version 0 says none is used (255: not given).
    return m.centre == centre && m.local_tables_version != 0 && m.local_tables_version != 255;
}

bool MessageWant::matches(const Grib2Message& message) const noexcept {
    return std::any_of(candidates.begin(), candidates.end(), [&](const ParameterCode& c) { return c.names(message); }) &&
           level.passes(message.product);
}

double MessageWant::to_unit(const Grib2Message& message) const noexcept {
    for (const ParameterCode& c : candidates) {
        if (c.names(message)) return c.to_unit;
    }
    return 1.0;
}

std::span<const MessageWant> wants_of(Read q) noexcept {
    switch (q) {
        case Read::SurfacePressure: return kSurfacePressureWants;
        case Read::TerrainHeight: return kTerrainWants;
        case Read::SurfaceGeopotential: return kGeopotentialWants;
        case Read::Temperature2m: return kT2Wants;
        case Read::SpecificHumidity2m: return kQ2Wants;
        case Read::DewPoint2m: return kTd2Wants;
        case Read::RelativeHumidity2m: return kRh2Wants;
        case Read::UWind10m: return kU10Wants;
        case Read::VWind10m: return kV10Wants;
        case Read::SurfaceBasedCape: return kSurfaceCapeWants;
        case Read::MixedLayerCape: return kMixedLayerCapeWants;
        case Read::MostUnstableCape: return kMostUnstableCapeWants;
        case Read::BoundaryLayerHeight: return kBoundaryLayerWants;
        case Read::IsobaricTemperature: return kIsobaricT;
        case Read::IsobaricUWind: return kIsobaricU;
        case Read::IsobaricVWind: return kIsobaricV;
        case Read::IsobaricHeight: return kIsobaricHeight;
        case Read::IsobaricGeopotential: return kIsobaricGeopotential;
        case Read::IsobaricSpecificHumidity: return kIsobaricQ;
        case Read::IsobaricDewPoint: return kIsobaricTd;
        case Read::IsobaricRelativeHumidity: return kIsobaricRh;
        case Read::IsobaricOmega: return kIsobaricOmega;
        case Read::IsobaricAbsoluteVorticity: return kIsobaricVorticity;
        case Read::IsobaricCloudWater: return kIsobaricCloudWater;
        case Read::IsobaricCloudIce: return kIsobaricCloudIce;
        case Read::IsobaricIceWater: return kIsobaricIceWater;
        case Read::IsobaricRain: return kIsobaricRain;
        case Read::IsobaricSnow: return kIsobaricSnow;
        case Read::IsobaricGraupel: return kIsobaricGraupel;
        case Read::IsobaricGraupelMixingRatio: return kIsobaricGraupelMixingRatio;
        case Read::PrecipitationWindows: return kPrecipitationWindowWants;
        case Read::UpdraftHelicityMaximum: return kUpdraftHelicityMaxWants;
        case Read::WindSpeedMaximum10m: return kWindMaxWants;
        case Read::SurfaceCin: return kSurfaceCinWants;
        case Read::MixedLayerCin: return kMixedLayerCinWants;
        case Read::MostUnstableCin: return kMostUnstableCinWants;
        case Read::CondensationLevelHeight: return kCondensationLevelWants;
        case Read::CloudBaseHeight: return kCloudBaseWants;
        case Read::SurfaceLiftedIndex: return kSurfaceLiftedIndexWants;
        case Read::LiftedIndex500To1000: return kLiftedIndex500To1000Wants;
    }
    return {};
}

ReadAt ReadAt::of(const vorlant_core::ModelRunRequest& request) { return of(request.cycle, request.forecast_hour); }

ReadAt ReadAt::of(const vorlant_core::CycleSpec& run, std::uint16_t forecast_hour) {
    ReadAt at;
    at.forecast_hour = forecast_hour;
    const std::string& d = run.date_yyyymmdd;
    if (d.size() == 8 && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const auto digits = [&](std::size_t from, std::size_t n) {
            unsigned v = 0;
            for (std::size_t i = from; i < from + n; ++i) v = v * 10 + unsigned(d[i] - '0');
            return v;
        };
        at.run = DateTime{static_cast<std::uint16_t>(digits(0, 4)), static_cast<std::uint8_t>(digits(4, 2)),
                          static_cast<std::uint8_t>(digits(6, 2)), run.hour_utc, 0, 0};
    }
    return at;
}

std::optional<std::int64_t> time_unit_seconds(std::uint8_t unit) noexcept {
    switch (unit) {
        case 0: return 60;
        case 1: return kHour;
        case 2: return 24 * kHour;
        case 10: return 3 * kHour;
        case 11: return 6 * kHour;
        case 12: return 12 * kHour;
        case 13: return 1;
        default: return std::nullopt;
    }
}

namespace {

// The two ends a statistic gives its range: the forecast time plus the
// range's length, and the end of the overall interval it states (seconds
// after the reference time); either may be absent or unreadable.
struct RangeEnds {
    std::int64_t start = 0;
    std::optional<std::int64_t> by_range;
    std::optional<std::int64_t> stated;
    bool range_unreadable = false;  // a length in a unit without a fixed length
};
std::optional<RangeEnds> range_ends(const Grib2Message& m) noexcept {
    const ProductDefinition& p = m.product;
    if (!time_is_read(p) || !is_statistic(p)) return std::nullopt;
    const auto unit = time_unit_seconds(p.time_unit);
    if (!unit) return std::nullopt;
    RangeEnds ends;
    ends.start = std::int64_t{p.forecast_time} * *unit;
    if (p.range_length) {
        const auto range_unit = time_unit_seconds(p.range_time_unit.value_or(p.time_unit));
        if (range_unit) ends.by_range = ends.start + std::int64_t{*p.range_length} * *range_unit;
        else ends.range_unreadable = true;
    }
    if (p.interval_end) ends.stated = epoch_seconds(*p.interval_end) - epoch_seconds(m.reference_time);
    return ends;
}

// "12 h", "11 h 45 min": a time in words.
std::string hours_text(std::int64_t seconds) {
    return seconds % kHour == 0 ? fmt::format("{} h", seconds / kHour) : time_after_reference_text(seconds);
}

}  // namespace

std::optional<MessageTimes> message_times(const Grib2Message& m) noexcept {
    const ProductDefinition& p = m.product;
    if (!time_is_read(p)) return std::nullopt;
    const auto unit = time_unit_seconds(p.time_unit);
    if (!unit) return std::nullopt;
    MessageTimes t;
    t.start = t.end = std::int64_t{p.forecast_time} * *unit;
    t.statistic = is_statistic(p);
    if (!t.statistic) return t;
    const auto ends = range_ends(m);
    // Two ends that differ name two windows, and which one the amount is
    // over cannot be told (ecCodes takes the range's, a reader of the date
    // the stated one): no time is read rather than a window guessed.
    if (ends->by_range && ends->stated && *ends->by_range != *ends->stated) return std::nullopt;
    if (ends->stated) t.end = *ends->stated;
    else if (ends->by_range) t.end = *ends->by_range;
    else if (ends->range_unreadable) return std::nullopt;
    return t;
}

std::optional<std::string> disagreeing_ends_text(const Grib2Message& m) {
    const auto ends = range_ends(m);
    if (!ends || !ends->by_range || !ends->stated || *ends->by_range == *ends->stated) return std::nullopt;
    return fmt::format("its stated end of the time range ({}) disagrees with its forecast time and range ({} + {})",
                       hours_text(*ends->stated), hours_text(ends->start), hours_text(*ends->by_range - ends->start));
}

std::optional<std::uint32_t> statistic_hours(const Grib2Message& message) noexcept {
    const auto t = message_times(message);
    if (!t || !t->statistic || t->end < t->start) return std::nullopt;
    const std::int64_t length = t->end - t->start;
    if (length % kHour != 0 || length / kHour > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return std::nullopt;
    return static_cast<std::uint32_t>(length / kHour);
}

std::optional<AccumulationWindow> accumulation_window(const vorlant_core::FieldIdentity& id) noexcept {
    const std::int64_t start = id.start_seconds, end = id.end_seconds;
    // A range of no length past the run's start sums over no time: its
    // values are no amount over any window (at the start, the total of
    // hour 0 is).
    if (!id.statistic || start < 0 || end < start || start % kHour != 0 || end % kHour != 0 ||
        (end == start && start != 0) || end / kHour > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
        return std::nullopt;
    }
    return AccumulationWindow{static_cast<std::uint32_t>(start / kHour), static_cast<std::uint32_t>(end / kHour)};
}

std::optional<AccumulationWindow> accumulation_window(const Grib2Message& message) noexcept {
    if (!message_times(message)) return std::nullopt;
    return accumulation_window(identity_of(message));
}

std::string time_after_reference_text(std::int64_t seconds) {
    if (seconds % kHour == 0) return fmt::format("{}", seconds / kHour);
    if (seconds % 60 == 0) return fmt::format("{} h {} min", seconds / kHour, (seconds % kHour) / 60);
    return fmt::format("{} s", seconds);
}

std::string grid_text(const GridDefinition& g) {
    using vorlant_base::shortest_text;
    std::string text = fmt::format("{}x{} points of template 3.{} from {}, {}", g.nx, g.ny, g.template_number,
                                   shortest_text(g.lat1), shortest_text(g.lon1));
    if (in(g.template_number, {0, 1, 10, 40})) {
        text += fmt::format(" to {}, {}", shortest_text(g.lat2), shortest_text(g.lon2));
    }
    return text;
}

bool same_grid(const GridDefinition& a, const GridDefinition& b) noexcept {
    if (a.template_number != b.template_number || a.nx != b.nx || a.ny != b.ny) return false;
    if (a.resolution_flags == b.resolution_flags && a == b) return true;
    try {
        if (a.resolution_flags != b.resolution_flags) {
            GridDefinition c = b;
            c.resolution_flags = a.resolution_flags;
            if (a == c) return true;
        }
        // The same points stored in another order (another scanning mode,
        // the first point at another corner) are one grid once each field is
        // in the one row order, as the direct maps and the points combine
        // fields; a grid the decoder cannot place is no other grid's.
        const std::uint64_t key = grid_points_key(a);
        return key != 0 && key == grid_points_key(b);
    } catch (...) {
        return false;
    }
}

Assessment assess_message(const Grib2Message& m, const MessageWant& want, const ReadAt& at,
                          const GridDefinition* grid) noexcept {
    const auto aside = [](SetAside why) { return Assessment{std::nullopt, why}; };
    if (at.run) {
        const DateTime& t = m.reference_time;
        if (t.year != at.run->year || t.month != at.run->month || t.day != at.run->day || t.hour != at.run->hour) {
            return aside(SetAside::OtherRun);
        }
    }
    const ProductDefinition& p = m.product;
    auto score = product_score(want, p);
    if (!score) return aside(SetAside::OtherProduct);
    if (!statistic_serves(p, want.quantity)) return aside(SetAside::OtherStatistic);
    const auto t = message_times(m);
    if (at.forecast_hour) {
        if (!t) return aside(SetAside::UnreadableTime);
        const std::int64_t wanted = std::int64_t{*at.forecast_hour} * kHour;
        // A statistic serves when its range ends at the hour, a little after
        // a message valid at it; an instant when it is valid at it.
        if (t->end != wanted) return aside(SetAside::OtherHour);
        if (t->start != wanted) *score += 1;
    }
    if (!want.windows.empty()) {
        const auto hours = statistic_hours(m);
        const auto it = hours ? std::find(want.windows.begin(), want.windows.end(), *hours) : want.windows.end();
        if (it == want.windows.end()) return aside(SetAside::OtherProduct);
        *score += 2 * static_cast<int>(it - want.windows.begin());
    }
    // A total counts from the run's start: a shorter window (a bucket the
    // model restarts) serves only when nothing from the start does, be it an
    // instantaneous total or an ensemble's.
    if (want.quantity == Quantity::Accumulation && t && t->statistic && t->start != 0) *score += kShorterWindow;
    // An amount over no window of whole hours (the quarter hour ending at
    // the hour, a range of no length past the start) is refused as a total and as a window by every lane: any
    // window of whole hours the file holds is read before it.
    if (want.quantity == Quantity::Accumulation && t && t->statistic &&
        (t->start % kHour != 0 || t->end % kHour != 0 || (t->end == t->start && t->start != 0))) {
        *score += kUnplacedWindow;
    }
    if (grid != nullptr && !same_grid(m.grid, *grid)) return aside(SetAside::OtherGrid);
    return Assessment{score, SetAside::OtherProduct};
}

namespace {

// Whether two messages that score alike are one element listed twice: two
// windows of an amount ending at the hour (NBM's 6-12 h beside its 11-12 h,
// or two quarter hours) are two elements the file holds, not one held
// twice. The times are compared in seconds, so 720 minutes is 12 hours.
bool same_element(const Grib2Message& a, const Grib2Message& b) noexcept {
    const auto ta = message_times(a), tb = message_times(b);
    if (!ta || !tb) return !ta && !tb;
    return ta->start == tb->start && ta->end == tb->end && ta->statistic == tb->statistic;
}

}  // namespace

void offer_message(MessageChoice& choice, const Grib2Message& message, const MessageWant& want, const ReadAt& at,
                   const GridDefinition* grid) noexcept {
    if (!want.matches(message)) return;
    const Assessment a = assess_message(message, want, at, grid);
    if (!a.score) {
        // The message to name is the first set aside, unless a later one is
        // of the kind asked for and it is not (a probability of another
        // event, not the file's accumulation).
        if (choice.set_aside == nullptr ||
            (of_the_kind_asked(want, message.product) && !of_the_kind_asked(want, choice.set_aside->product))) {
            choice.set_aside = &message;
            choice.why = a.why;
        }
        return;
    }
    if (choice.message == nullptr || takes_over(*a.score, choice.score)) {
        choice.message = &message;
        choice.score = *a.score;
        choice.duplicate = nullptr;
    } else if (!takes_over(choice.score, *a.score) && choice.duplicate == nullptr && same_element(*choice.message, message)) {
        choice.duplicate = &message;
    }
}

MessageChoice choose_message(std::span<const Grib2Message> messages, const MessageWant& want, const ReadAt& at,
                             const GridDefinition* grid) {
    MessageChoice choice;
    for (const Grib2Message& m : messages) offer_message(choice, m, want, at, grid);
    return choice;
}

WantsChoice choose_first(std::span<const Grib2Message> messages, std::span<const MessageWant> wants, const ReadAt& at,
                         const GridDefinition* grid) {
    WantsChoice out;
    for (const MessageWant& want : wants) {
        const MessageChoice choice = choose_message(messages, want, at, grid);
        if (choice.message != nullptr) {
            out.message = choice.message;
            out.want = &want;
            out.set_aside = nullptr;
            out.why_text.reset();
            out.duplicate_text = choice.duplicate_text();
            return out;
        }
        if (out.set_aside == nullptr && choice.set_aside != nullptr) {
            out.set_aside = choice.set_aside;
            out.why = choice.why;
            out.why_text = choice.set_aside_text(want, at);
        }
    }
    return out;
}

KeyedChoices choose_each(std::span<const Grib2Message> messages, const MessageWant& want, const ReadAt& at,
                         const GridDefinition* grid,
                         const std::function<std::optional<double>(const Grib2Message&)>& key_of,
                         std::string_view no_key) {
    KeyedChoices out;
    for (const Grib2Message& m : messages) {
        if (!want.matches(m)) continue;
        const Assessment a = assess_message(m, want, at, grid);
        const std::optional<double> key = a.score ? key_of(m) : std::nullopt;
        if (!key) {
            if (!out.set_aside) out.set_aside = a.score ? std::string(no_key) : set_aside_text(m, a.why, want, at);
            continue;
        }
        const auto same = std::find_if(out.chosen.begin(), out.chosen.end(),
                                       [&](const KeyedChoice& c) { return std::fabs(c.key - *key) < 0.25; });
        if (same == out.chosen.end()) {
            out.chosen.push_back({*key, &m, *a.score});
        } else if (takes_over(*a.score, same->score)) {
            same->message = &m;
            same->score = *a.score;
            same->duplicate = nullptr;
        } else if (!takes_over(same->score, *a.score) && same->duplicate == nullptr && same_element(*same->message, m)) {
            same->duplicate = &m;
        }
    }
    return out;
}

const GridDefinition* combined_grid(std::span<const Grib2Message> messages, std::span<const MessageWant> wants,
                                    const ReadAt& at) {
    struct Count {
        const GridDefinition* grid;
        std::size_t messages;
    };
    std::vector<Count> counts;
    for (const Grib2Message& m : messages) {
        const bool serves = std::any_of(wants.begin(), wants.end(), [&](const MessageWant& w) {
            return w.matches(m) && assess_message(m, w, at).score.has_value();
        });
        if (!serves) continue;
        const auto known = std::find_if(counts.begin(), counts.end(),
                                        [&](const Count& c) { return same_grid(*c.grid, m.grid); });
        if (known == counts.end()) counts.push_back({&m.grid, 1});
        else ++known->messages;
    }
    const Count* best = nullptr;
    for (const Count& c : counts) {
        if (best == nullptr || c.messages > best->messages) best = &c;
    }
    return best ? best->grid : nullptr;
}

const GridDefinition* combined_grid(std::span<const Grib2Message> messages, std::initializer_list<Read> quantities,
                                    const ReadAt& at) {
    std::vector<MessageWant> wants;
    for (const Read q : quantities) {
        for (const MessageWant& w : wants_of(q)) wants.push_back(w);
    }
    return combined_grid(messages, wants, at);
}

std::optional<std::string> MessageChoice::duplicate_text() const {
    if (message == nullptr || duplicate == nullptr) return std::nullopt;
    return vorlant_io::duplicate_text(*message, *duplicate);
}

std::string duplicate_text(const Grib2Message& read, const Grib2Message& other) {
    const bool same = read.data == other.data && read.bitmap == other.bitmap &&
                      read.data_representation == other.data_representation;
    return fmt::format("the file holds it twice{}; the first message is read",
                       same ? " (the same values)" : ", with other values");
}

std::optional<std::string> MessageChoice::set_aside_text(const MessageWant& want, const ReadAt& at) const {
    if (message != nullptr || set_aside == nullptr) return std::nullopt;
    return vorlant_io::set_aside_text(*set_aside, why, want, at);
}

std::string set_aside_text(const Grib2Message& m, SetAside why, const MessageWant& want, const ReadAt& at) {
    const ProductDefinition& p = m.product;
    switch (why) {
        case SetAside::OtherRun: {
            const DateTime& t = m.reference_time;
            if (!at.run) break;
            return fmt::format("it is of run {:04}{:02}{:02} {:02}z, not {:04}{:02}{:02} {:02}z", t.year, t.month,
                               t.day, t.hour, at.run->year, at.run->month, at.run->day, at.run->hour);
        }
        case SetAside::UnreadableTime:
            if (!time_is_read(p)) return fmt::format("its product template 4.{} keeps no time this system reads", p.template_number);
            if (auto ends = disagreeing_ends_text(m)) return *std::move(ends);
            if (!time_unit_seconds(p.time_unit)) {
                return fmt::format("its forecast time is in time unit {} (code table 4.4), which has no fixed length",
                                   p.time_unit);
            }
            return fmt::format("its time range is in time unit {} (code table 4.4), which has no fixed length",
                               p.range_time_unit.value_or(p.time_unit));
        case SetAside::OtherHour: {
            const auto t = message_times(m);
            if (!t || !at.forecast_hour) break;
            return fmt::format("it is for forecast hour {}, not {}", time_after_reference_text(t->end),
                               *at.forecast_hour);
        }
        case SetAside::OtherProduct: {
            const vorlant_core::FieldIdentity read = identity_of(m);
            const std::string what = read.product == vorlant_core::FieldIdentity::Product::Deterministic
                                         ? std::string()
                                         : fmt::format(", {}", product_text(read));
            return fmt::format("its product (template 4.{}{}) is not the {} asked for", p.template_number, what,
                               wanted_product_text(want));
        }
        case SetAside::OtherStatistic: {
            const std::uint8_t code = p.statistical_process.value_or(255);
            const std::string_view name = statistic_name(code);
            const auto hours = statistic_hours(m);
            const std::string over = hours ? fmt::format(" over {} h", *hours) : std::string();
            if (name.empty()) {
                return fmt::format("it is statistic {} (code table 4.10){}, not {}", code, over, wanted_text(want.quantity));
            }
            return fmt::format("it is {}{}, not {}", name, over, wanted_text(want.quantity));
        }
        case SetAside::OtherGrid: return fmt::format("it lies on another grid: {}", grid_text(m.grid));
    }
    return "it is not the message asked for";
}

}  // namespace vorlant_io
