#include "vorlant_io/message_choice.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>

#include "vorlant_base/float_text.hpp"

namespace vorlant_io {

namespace {

using tarnwell::grib2::parser::DateTime;
using tarnwell::grib2::parser::ProductDefinition;
using vorlant_core::CanonicalField;
using vorlant_core::FieldProduct;
using vorlant_core::VerticalSelector;
using Triples = std::span<const ParameterTriple>;
using F = CanonicalField;
using L = LevelRule;

constexpr std::int64_t kHour = 3600;

// --- The fields this system reads -------------------------------------------------

constexpr ParameterTriple kPressure[] = {{0, 3, 0}};
constexpr ParameterTriple kHeight[] = {{0, 3, 5}};
constexpr ParameterTriple kTemperature[] = {{0, 0, 0}};
constexpr ParameterTriple kRelativeHumidity[] = {{0, 1, 1}};
constexpr ParameterTriple kDewpoint[] = {{0, 0, 6}};
constexpr ParameterTriple kMeanSeaLevelPressure[] = {{0, 3, 0}, {0, 3, 1}, {0, 3, 192}, {0, 3, 198}};
constexpr ParameterTriple kAbsoluteVorticity[] = {{0, 2, 10}};
constexpr ParameterTriple kUWind[] = {{0, 2, 2}};
constexpr ParameterTriple kVWind[] = {{0, 2, 3}};
constexpr ParameterTriple kWindSpeed[] = {{0, 2, 1}};
constexpr ParameterTriple kWindGust[] = {{0, 2, 22}};
constexpr ParameterTriple kTotalCloud[] = {{0, 6, 1}};
constexpr ParameterTriple kLowCloud[] = {{0, 6, 3}};
constexpr ParameterTriple kMiddleCloud[] = {{0, 6, 4}};
constexpr ParameterTriple kHighCloud[] = {{0, 6, 5}};
constexpr ParameterTriple kPrecipitableWater[] = {{0, 1, 3}};
constexpr ParameterTriple kPrecipitation[] = {{0, 1, 8}};
constexpr ParameterTriple kVisibility[] = {{0, 19, 0}};
constexpr ParameterTriple kBrightnessTemperature[] = {{3, 192, 7}};
constexpr ParameterTriple kReflectivity[] = {{0, 16, 4}, {0, 16, 195}};
constexpr ParameterTriple kRain[] = {{0, 1, 192}, {0, 1, 33}};
constexpr ParameterTriple kFreezingRain[] = {{0, 1, 193}, {0, 1, 34}};
constexpr ParameterTriple kIcePellets[] = {{0, 1, 194}, {0, 1, 35}};
constexpr ParameterTriple kSnow[] = {{0, 1, 195}, {0, 1, 36}};
constexpr ParameterTriple kLandSeaMask[] = {{2, 0, 0}};
constexpr ParameterTriple kCompositeReflectivity[] = {{0, 16, 196}, {0, 16, 5}, {0, 1, 209}};
constexpr ParameterTriple kUpdraftHelicity[] = {{0, 7, 199}, {0, 7, 15}};
constexpr ParameterTriple kSmokeDensity[] = {{0, 20, 0}};
constexpr ParameterTriple kColumnSmoke[] = {{0, 20, 1}};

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
    Triples candidates;
    LevelRule level;
};

// The field and level table; nothing for a combination it does not list.
std::optional<Match> match_for(const vorlant_core::FieldSelector& s) {
    const VerticalSelector& v = s.vertical;
    const bool surface = is_kind(v, VerticalSelector::Surface);
    const bool entire = is_kind(v, VerticalSelector::EntireAtmosphere);
    const bool hybrid = is_kind(v, VerticalSelector::HybridLevel) && v.value >= 1 && v.value <= 50;
    const auto height_or_upper_air = [&](Triples t, std::uint16_t meters) -> std::optional<Match> {
        if (is_height(v, meters)) return Match{t, {L::HeightAboveGround, meters}};
        if (is_upper_air_level(v)) return Match{t, isobaric(v)};
        return std::nullopt;
    };
    const auto only = [](bool accepted, Triples t, LevelRule rule) -> std::optional<Match> {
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
        case F::TotalPrecipitation:
        case F::ProbabilityOfPrecipitation: return only(surface, kPrecipitation, {L::Surface, 0});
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
        case F::WindGust: return Quantity::AnyStatistic;
        default: return Quantity::Value;
    }
}

// --- Product definitions ---------------------------------------------------------------

bool in(std::uint16_t value, std::initializer_list<std::uint16_t> set) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// Templates 4.0 to 4.15 keep the forecast time at octets 19 to 22, where the
// parser reads it; of those, 4.8 to 4.12 end with a statistic over a time
// range.
bool time_is_read(const ProductDefinition& p) { return p.template_number <= 15; }
bool is_statistic(const ProductDefinition& p) { return p.template_number >= 8 && p.template_number <= 12; }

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

// Lower is better; nothing sets the message aside as another product.
std::optional<int> product_score(const MessageWant& w, const ProductDefinition& p) {
    const std::uint16_t pdt = p.template_number;
    const bool derived = p.derived_forecast.has_value();
    switch (w.product.kind) {
        case FieldProduct::Default:
            switch (w.quantity) {
                case Quantity::Accumulation:
                    if (in(pdt, {8, 11, 12}) && !derived) return 0;
                    if (in(pdt, {8, 11, 12}) && derived_with(p, {0, 1})) return 20;
                    if (in(pdt, {0, 1})) return 10;
                    return std::nullopt;
                case Quantity::Probability:
                    if (in(pdt, {5, 9})) return 0;
                    return std::nullopt;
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
            static constexpr std::pair<std::uint8_t, std::uint8_t> kCodes[] = {
                {5, 201}, {10, 193}, {25, 202}, {50, 194}, {75, 203}, {90, 195}, {95, 204}};
            for (const auto& [percentile, code] : kCodes) {
                if (percentile == w.product.percentile) {
                    return derived_with(p, {code}) ? std::optional<int>(5) : std::nullopt;
                }
            }
            return std::nullopt;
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

}  // namespace

bool LevelRule::passes(std::uint8_t surface_type, double surface_value) const noexcept {
    const auto close_to = [](double a, double b) { return std::fabs(a - b) < 0.25; };
    const std::uint8_t t = surface_type;
    const double v = surface_value;
    switch (kind) {
        case Surface: return t == 1;
        case MeanSeaLevel: return t == 101;
        case Isobaric: return t == 100 && close_to(v / 100.0, parameter);
        case Hybrid: return t == 105 && close_to(v, parameter);
        case EntireAtmosphere: return t == 10 || t == 200;
        case NominalTop: return t == 8;
        case SurfaceType: return t == parameter;
        case HeightAboveGround: return (t == 103 || t == 118) && close_to(v, parameter);
        case HeightAboveGroundOrSurface: return t == 1 || ((t == 103 || t == 118) && close_to(v, parameter));
        case TypeAt: return t == type && close_to(v, value);
    }
    return false;
}

Result<MessageWant, IoError> MessageWant::for_selector(const vorlant_core::FieldSelector& selector) {
    const auto match = match_for(selector);
    if (!match) return vorlant_base::fail(IoError::UnsupportedStructuredSelector{selector});
    return MessageWant{match->candidates, match->level, selector.product, quantity_of(selector.field)};
}

bool MessageWant::matches(const Grib2Message& message) const noexcept {
    const ParameterTriple triple{message.discipline, message.product.parameter_category,
                                 message.product.parameter_number};
    return std::find(candidates.begin(), candidates.end(), triple) != candidates.end() &&
           level.passes(message.product.first_surface_type, message.product.first_surface_value);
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

std::optional<MessageTimes> message_times(const Grib2Message& m) noexcept {
    const ProductDefinition& p = m.product;
    if (!time_is_read(p)) return std::nullopt;
    const auto unit = time_unit_seconds(p.time_unit);
    if (!unit) return std::nullopt;
    MessageTimes t;
    t.start = t.end = std::int64_t{p.forecast_time} * *unit;
    t.statistic = is_statistic(p);
    if (!t.statistic) return t;
    if (p.interval_end) {
        t.end = epoch_seconds(*p.interval_end) - epoch_seconds(m.reference_time);
    } else if (p.range_length) {
        const auto range_unit = time_unit_seconds(p.range_time_unit.value_or(p.time_unit));
        if (!range_unit) return std::nullopt;
        t.end = t.start + std::int64_t{*p.range_length} * *range_unit;
    }
    return t;
}

std::optional<std::uint32_t> statistic_hours(const Grib2Message& message) noexcept {
    const auto t = message_times(message);
    if (!t || !t->statistic || t->end < t->start) return std::nullopt;
    const std::int64_t length = t->end - t->start;
    if (length % kHour != 0 || length / kHour > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return std::nullopt;
    return static_cast<std::uint32_t>(length / kHour);
}

std::optional<AccumulationWindow> accumulation_window(const Grib2Message& message) noexcept {
    const auto t = message_times(message);
    if (!t || !t->statistic || t->start < 0 || t->end < t->start || t->start % kHour != 0 || t->end % kHour != 0 ||
        t->end / kHour > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
        return std::nullopt;
    }
    return AccumulationWindow{static_cast<std::uint32_t>(t->start / kHour), static_cast<std::uint32_t>(t->end / kHour)};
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
    if (a.resolution_flags == b.resolution_flags) return a == b;
    if (a.template_number != b.template_number || a.nx != b.nx || a.ny != b.ny) return false;
    GridDefinition c = b;
    c.resolution_flags = a.resolution_flags;
    return a == c;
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
    if (at.forecast_hour) {
        const auto t = message_times(m);
        if (!t) return aside(SetAside::UnreadableTime);
        const std::int64_t wanted = std::int64_t{*at.forecast_hour} * kHour;
        // A statistic serves when its range ends at the hour, a little after
        // a message valid at it; an instant when it is valid at it.
        if (t->end != wanted) return aside(SetAside::OtherHour);
        if (t->start != wanted) *score += 1;
    }
    if (grid != nullptr && !same_grid(m.grid, *grid)) return aside(SetAside::OtherGrid);
    return Assessment{score, SetAside::OtherProduct};
}

void offer_message(MessageChoice& choice, const Grib2Message& message, const MessageWant& want, const ReadAt& at,
                   const GridDefinition* grid) noexcept {
    if (!want.matches(message)) return;
    const Assessment a = assess_message(message, want, at, grid);
    if (!a.score) {
        if (choice.set_aside == nullptr) {
            choice.set_aside = &message;
            choice.why = a.why;
        }
        return;
    }
    // Strictly better only: on equal scores the earlier message stays.
    if (choice.message == nullptr || *a.score < choice.score) {
        choice.message = &message;
        choice.score = *a.score;
    }
}

MessageChoice choose_message(std::span<const Grib2Message> messages, const MessageWant& want, const ReadAt& at,
                             const GridDefinition* grid) {
    MessageChoice choice;
    for (const Grib2Message& m : messages) offer_message(choice, m, want, at, grid);
    return choice;
}

std::optional<AccumulationWindow> chosen_accumulation_window(std::span<const Grib2Message> messages,
                                                             const vorlant_core::FieldSelector& selector,
                                                             const ReadAt& at) {
    const auto want = MessageWant::for_selector(selector);
    if (!want) return std::nullopt;
    const MessageChoice choice = choose_message(messages, *want, at);
    return choice.message == nullptr ? std::nullopt : accumulation_window(*choice.message);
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
        case SetAside::OtherProduct:
            return fmt::format("its product (template 4.{}{}) is not the {} asked for", p.template_number,
                               p.derived_forecast ? fmt::format(", derived forecast {}", *p.derived_forecast) : "",
                               want.product.kind == FieldProduct::Default ? std::string("forecast")
                                                                          : want.product.as_slug());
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
