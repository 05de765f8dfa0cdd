#include "vorlant_io/extract.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <ranges>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "tarnwell/grib2/grid.hpp"
#include "tarnwell/grib2/unpack.hpp"
#include "vorlant_base/memory.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_io/earth2_archive/archive.hpp"

namespace vorlant_io {

namespace {

using tarnwell::grib2::parser::GridDefinition;
using tarnwell::grib2::parser::ProductDefinition;
using vorlant_base::fail;
using vorlant_core::CanonicalField;
using vorlant_core::FieldProduct;
using vorlant_core::ModelId;
using vorlant_core::NativeGridProjection;
using vorlant_core::VerticalSelector;
using Triples = std::span<const ParameterTriple>;
using F = CanonicalField;
using L = LevelRule;

// --- Selector to matcher ------------------------------------------------------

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
constexpr ParameterTriple kWindDirection[] = {{0, 2, 0}};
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

// --- Message preference --------------------------------------------------------

bool in(std::uint16_t value, std::initializer_list<std::uint16_t> set) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

bool derived_with(const ProductDefinition& p, std::initializer_list<std::uint16_t> codes) {
    return p.derived_forecast && in(*p.derived_forecast, codes);
}

bool is_categorical_or_gust(CanonicalField f) {
    return f == F::CategoricalRain || f == F::CategoricalFreezingRain || f == F::CategoricalIcePellets ||
           f == F::CategoricalSnow || f == F::WindGust;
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

// Lower is better; nothing rejects the message.
std::optional<int> product_score(const vorlant_core::FieldSelector& s, const ProductDefinition& p) {
    const std::uint16_t pdt = p.template_number;
    const bool derived = p.derived_forecast.has_value();
    switch (s.product.kind) {
        case FieldProduct::Default:
            if (s.field == F::TotalPrecipitation) {
                if (in(pdt, {8, 11, 12}) && !derived) return 0;
                if (in(pdt, {8, 11, 12}) && derived_with(p, {0, 1})) return 20;
                if (in(pdt, {0, 1})) return 10;
                return std::nullopt;
            }
            if (s.field == F::ProbabilityOfPrecipitation) {
                if (in(pdt, {5, 9})) return 0;
                return std::nullopt;
            }
            if (in(pdt, {5, 6, 9, 10})) return std::nullopt;
            if (derived) return derived_with(p, {0, 1}) ? std::optional<int>(20) : std::nullopt;
            if (is_categorical_or_gust(s.field)) return 0;
            if (pdt == 0) return 0;
            if (pdt == 1) return 1;
            if (in(pdt, {8, 11, 12})) return 10;
            return std::nullopt;
        case FieldProduct::EnsembleMean: return derived_with(p, {0, 1}) ? std::optional<int>(0) : std::nullopt;
        case FieldProduct::EnsembleStandardDeviation:
            return derived_with(p, {2, 3}) ? std::optional<int>(0) : std::nullopt;
        case FieldProduct::EnsembleSpread: return derived_with(p, {4}) ? std::optional<int>(0) : std::nullopt;
        case FieldProduct::EnsembleMinimum: return derived_with(p, {8}) ? std::optional<int>(0) : std::nullopt;
        case FieldProduct::EnsembleMaximum: return derived_with(p, {9}) ? std::optional<int>(0) : std::nullopt;
        case FieldProduct::Percentile: {
            if (in(pdt, {6, 10}) && p.percentile == s.product.percentile) return 0;
            static constexpr std::pair<std::uint8_t, std::uint8_t> kCodes[] = {
                {5, 201}, {10, 193}, {25, 202}, {50, 194}, {75, 203}, {90, 195}, {95, 204}};
            for (const auto& [percentile, code] : kCodes) {
                if (percentile == s.product.percentile) {
                    return derived_with(p, {code}) ? std::optional<int>(5) : std::nullopt;
                }
            }
            return std::nullopt;
        }
        case FieldProduct::Probability:
            return probability_accepts(s.product.probability, p) ? std::optional<int>(0) : std::nullopt;
    }
    return std::nullopt;
}

// The forecast time in hours, when its unit converts to whole hours in 32 bits.
std::optional<std::uint32_t> forecast_hours(const ProductDefinition& p) {
    std::uint64_t factor = 0;
    switch (p.time_unit) {
        case 0:
            if (p.forecast_time % 60 != 0) return std::nullopt;
            return p.forecast_time / 60;
        case 1: factor = 1; break;
        case 2: factor = 24; break;
        case 10: factor = 3; break;
        case 11: factor = 6; break;
        case 12: factor = 12; break;
        default: return std::nullopt;
    }
    const std::uint64_t hours = std::uint64_t{p.forecast_time} * factor;
    if (hours > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(hours);
}

// What the message adds to its score at the requested hour: 0 when valid at
// it, 1 when its statistic ends at it; nothing rejects it.
std::optional<int> forecast_hour_penalty(const ProductDefinition& p, std::uint16_t wanted) {
    const auto hours = forecast_hours(p);
    if (!hours) return std::nullopt;
    if (*hours == wanted) return 0;
    const std::uint8_t range_unit = p.range_time_unit.value_or(p.time_unit);
    if (range_unit != 1 || !p.range_length || *p.range_length >= 65536) return std::nullopt;
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{*hours} + *p.range_length,
                                                      std::numeric_limits<std::uint32_t>::max());
    if (end == wanted) return 1;
    return std::nullopt;
}

// --- Row normalisation -----------------------------------------------------------

template <class... Lists>
void reverse_row(std::size_t row, std::size_t nx, Lists&... lists) {
    (std::reverse(lists.begin() + row * nx, lists.begin() + (row + 1) * nx), ...);
}

template <class... Lists>
void rotate_row(std::size_t row, std::size_t nx, std::size_t k, Lists&... lists) {
    (std::rotate(lists.begin() + row * nx, lists.begin() + row * nx + k, lists.begin() + (row + 1) * nx), ...);
}

// Whether the rows of a latitude/longitude grid go once round the globe, so
// that a row may start anywhere without parting neighbours.
bool rows_span_full_circle(const GridDefinition& grid, const std::vector<double>& lon) {
    if (grid.is_reduced || (grid.template_number != 0 && grid.template_number != 40)) return false;
    if (grid.nx < 2 || lon.size() < 2) return false;
    double step = std::fmod(std::fabs(lon[1] - lon[0]), 360.0);
    if (step > 180.0) step = 360.0 - step;
    return step > 0.0 && grid.nx * step >= 360.0 - step / 2;
}

double wrap_longitude(double lon) { return lon > 180.0 ? lon - 360.0 : lon; }

// --- Entry -------------------------------------------------------------------------

bool has_netcdf_extension(std::optional<std::string_view> path) {
    if (!path) return false;
    const std::string name = std::filesystem::path(std::string(*path)).extension().string();
    return vorlant_base::ascii_lowercase(name) == ".nc";
}

constexpr vorlant_core::FieldSelector kWindSpeed10m{F::WindSpeed, VerticalSelector::height_above_ground(10), {}};
constexpr vorlant_core::FieldSelector kU10m{F::UWind, VerticalSelector::height_above_ground(10), {}};
constexpr vorlant_core::FieldSelector kV10m{F::VWind, VerticalSelector::height_above_ground(10), {}};

}  // namespace

bool LevelRule::passes(std::uint8_t type, double value) const noexcept {
    const auto close_to = [](double a, double b) { return std::fabs(a - b) < 0.25; };
    switch (kind) {
        case Surface: return type == 1;
        case MeanSeaLevel: return type == 101;
        case Isobaric: return type == 100 && close_to(value / 100.0, parameter);
        case Hybrid: return type == 105 && close_to(value, parameter);
        case EntireAtmosphere: return type == 10 || type == 200;
        case NominalTop: return type == 8;
        case SurfaceType: return type == parameter;
        case HeightAboveGround: return (type == 103 || type == 118) && close_to(value, parameter);
        case HeightAboveGroundOrSurface:
            return type == 1 || ((type == 103 || type == 118) && close_to(value, parameter));
    }
    return false;
}

Result<StructuredMessageSelector, IoError> StructuredMessageSelector::try_from(const FieldSelector& selector) {
    const auto match = match_for(selector);
    if (!match) return fail(IoError::UnsupportedStructuredSelector{selector});
    return StructuredMessageSelector{match->candidates, selector.field.unit(), match->level};
}

bool StructuredMessageSelector::matches(const Grib2Message& message) const noexcept {
    const ParameterTriple triple{message.discipline, message.product.parameter_category,
                                 message.product.parameter_number};
    return std::find(candidates.begin(), candidates.end(), triple) != candidates.end() &&
           level.passes(message.product.first_surface_type, message.product.first_surface_value);
}

void normalize_grid_rows(const GridDefinition& grid, std::vector<double>& values, std::vector<double>& latitudes,
                         std::vector<double>& longitudes) {
    const std::size_t nx = grid.nx, ny = grid.ny;
    const std::uint8_t scan = grid.scanning_mode;
    const bool whole = nx > 0 && ny > 0 && values.size() == nx * ny && latitudes.size() == values.size() &&
                       longitudes.size() == values.size();
    if (whole) {
        // Rows scanned in -i: all rows (0x80), or every other row (0x10),
        // counted in storage order; both flags cancel out on odd rows.
        if (!(scan & 0x20) && (scan & 0x90)) {
            for (std::size_t r = 0; r < ny; ++r) {
                const bool reverse = bool(scan & 0x80) != (bool(scan & 0x10) && r % 2 == 1);
                if (reverse) reverse_row(r, nx, values, latitudes, longitudes);
            }
        }
        if (scan & 0x40) {
            tarnwell::grib2::unpack::flip_rows(values, nx, ny);
            tarnwell::grib2::unpack::flip_rows(latitudes, nx, ny);
            tarnwell::grib2::unpack::flip_rows(longitudes, nx, ny);
        }
    }
    for (double& lon : longitudes) lon = wrap_longitude(lon);
    if (!whole || !rows_span_full_circle(grid, longitudes)) return;
    for (std::size_t r = 0; r < ny; ++r) {
        const double* row = longitudes.data() + r * nx;
        for (std::size_t k = 1; k < nx; ++k) {
            if (row[k] < row[k - 1]) {
                rotate_row(r, nx, k, values, latitudes, longitudes);
                break;
            }
        }
    }
}

namespace {

NativeGridProjection native_projection_kind(const GridDefinition& grid) {
    switch (grid.template_number) {
        case 0:
        case 40: return {NativeGridProjection::Geographic{}};
        case 30:
            return {NativeGridProjection::LambertConformal{grid.latin1, grid.latin2 == 0.0 ? grid.latin1 : grid.latin2,
                                                           wrap_longitude(grid.lov)}};
        case 20:
            return {NativeGridProjection::PolarStereographic{grid.lad == 0.0 ? grid.latin1 : grid.lad,
                                                             wrap_longitude(grid.lov),
                                                             (grid.projection_centre & 0x80) != 0}};
        case 10: {
            const double lon1 = wrap_longitude(grid.lon1);
            double lon2 = wrap_longitude(grid.lon2);
            if (lon2 < lon1) lon2 += 360.0;
            return {NativeGridProjection::Mercator{grid.lad, wrap_longitude((lon1 + lon2) / 2.0)}};
        }
        default:
            // A rotated grid (template 1) is not a regular lattice in
            // geographic coordinates, so it is not reported as geographic.
            return {NativeGridProjection::Other{grid.template_number}};
    }
}

}  // namespace

NativeGridProjection native_projection(const GridDefinition& grid) {
    NativeGridProjection p = native_projection_kind(grid);
    p.uv_relative_to_grid = (grid.resolution_flags & tarnwell::grib2::parser::kUvRelativeToGrid) != 0;
    return p;
}

Result<SelectedField2D, IoError> build_selected_field(const Grib2Message& message, const FieldSelector& selector,
                                                      std::string_view units) {
    const GridDefinition& grid = message.grid;
    if (grid.nx == 0 || grid.ny == 0) {
        return fail(IoError(vorlant_core::VorlantError::InvalidGridShape{grid.nx, grid.ny}));
    }
    auto coordinates = tarnwell::grib2::grid::grid_latlon(grid);
    if (coordinates.latitudes.empty() || coordinates.longitudes.empty()) {
        return fail(IoError::MissingGridCoordinates{selector});
    }
    auto values = tarnwell::grib2::unpack::unpack_message(message);
    if (!values) return fail(IoError::Grib{values.error().message()});
    normalize_grid_rows(grid, *values, coordinates.latitudes, coordinates.longitudes);
    const auto to_float = [](const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); };
    auto lat_lon = VORLANT_TRY(vorlant_core::LatLonGrid::make(grid.nx, grid.ny, to_float(coordinates.latitudes),
                                                              to_float(coordinates.longitudes)));
    auto field = VORLANT_TRY(SelectedField2D::make(selector, units, std::move(lat_lon), to_float(*values)));
    field.native_projection = native_projection(grid);
    return field;
}

namespace {

// The coordinates of one grid definition, computed and brought into the one
// row order once per file and shared by the file's fields on that grid.
// The row order is a permutation of the points that depends on the grid
// alone, so it is kept as a gather list and applied to each field's values.
struct PreparedGrid {
    GridDefinition grid;
    std::shared_ptr<const vorlant_core::LatLonGrid> lat_lon;
    // Normalised row r is storage row ny - 1 - r (rows stored south to north).
    bool rows_flipped = false;
    // Any other order: normalised point -> storage point; empty when the
    // points are in storage order or only their rows are flipped.
    std::vector<std::uint32_t> storage_index;
    NativeGridProjection projection;
};

// The rows of `from` (ny rows of nx doubles in storage order) appended to
// `to` in the normalised order, each value narrowed as it is written (after
// `adjust`, when given).
void append_rows(std::vector<float>& to, const double* from, std::size_t nx, std::size_t ny, bool flipped,
                 double (*adjust)(double) = nullptr) {
    for (std::size_t r = 0; r < ny; ++r) {
        const double* row = from + (flipped ? ny - 1 - r : r) * nx;
        if (adjust == nullptr) {
            to.insert(to.end(), row, row + nx);
        } else {
            for (std::size_t k = 0; k < nx; ++k) to.push_back(float(adjust(row[k])));
        }
    }
}

// The normalised order is storage order with the rows at most flipped when
// no row is scanned westward (or the points run column by column) and the
// rows are not turned to start at their westernmost point (a full circle).
// Then the coordinates are written straight into the grid's lists: no
// position list to carry through the general reordering, no gather list.
std::optional<bool> rows_only_flipped(const GridDefinition& grid, const tarnwell::grib2::grid::LatLonLists& c) {
    const std::size_t nx = grid.nx, ny = grid.ny;
    const std::uint8_t scan = grid.scanning_mode;
    if (grid.is_reduced || nx == 0 || ny == 0 || c.latitudes.size() != nx * ny || c.longitudes.size() != nx * ny) {
        return std::nullopt;
    }
    if (!(scan & 0x20) && (scan & 0x90)) return std::nullopt;
    const bool flipped = scan & 0x40;
    const std::size_t first = flipped ? (ny - 1) * nx : 0;
    const std::vector<double> leading{wrap_longitude(c.longitudes[first]),
                                      wrap_longitude(c.longitudes[first + (nx > 1 ? 1 : 0)])};
    if (nx > 1 && rows_span_full_circle(grid, leading)) return std::nullopt;
    return flipped;
}

// A projected grid stored row after row with no row scanned westward: its
// rows computed over the data-parallel pool, one row at a time into a row of
// doubles each task keeps, and written straight into the normalised float
// lists: the values the whole-grid road below gives, without its grid-size
// lists of doubles, and without band-size ones either (an HRRR grid's bands
// of doubles were 30 MB of fresh, cleared memory). Nothing for other grids.
std::optional<PreparedGrid> prepare_projected_rows(const GridDefinition& grid) {
    using tarnwell::grib2::grid::grid_latlon_rows;
    const std::size_t nx = grid.nx, ny = grid.ny;
    if ((grid.scanning_mode & 0xB0) != 0 || nx == 0 || !grid_latlon_rows(grid, 0, 0, nullptr, nullptr)) {
        return std::nullopt;
    }
    const bool flipped = grid.scanning_mode & 0x40;
    std::vector<float> lat, lon;
    vorlant_base::reserve_large(lat, nx * ny);
    vorlant_base::reserve_large(lon, nx * ny);
    lat.resize(nx * ny);
    lon.resize(nx * ny);
    constexpr std::size_t kBandRows = 16;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ny, kBandRows), [&](const tbb::blocked_range<std::size_t>& r) {
        // Every row is worked out from its own index alone, so a row computed
        // by itself is the row computed within the band.
        std::unique_ptr<double[]> row_lat(new double[nx]), row_lon(new double[nx]);
        for (std::size_t b = r.begin(); b < r.end(); ++b) {
            if (!grid_latlon_rows(grid, std::uint32_t(b), 1, row_lat.get(), row_lon.get())) {
                return;  // not reached: the grid was accepted above
            }
            const std::size_t to = (flipped ? ny - 1 - b : b) * nx;
            for (std::size_t a = 0; a < nx; ++a) {
                lat[to + a] = float(row_lat[a]);
                lon[to + a] = float(wrap_longitude(row_lon[a]));
            }
        }
    });
    auto lat_lon = vorlant_core::LatLonGrid::make(nx, ny, std::move(lat), std::move(lon));
    if (!lat_lon) return std::nullopt;
    PreparedGrid out;
    out.grid = grid;
    out.rows_flipped = flipped;
    out.lat_lon = std::make_shared<vorlant_core::LatLonGrid>(std::move(*lat_lon));
    out.projection = native_projection(grid);
    return out;
}

// Nothing when the grid has no coordinates (the caller reports that against
// its own selector).
std::optional<PreparedGrid> prepare_grid(const GridDefinition& grid) {
    if (auto rows = prepare_projected_rows(grid)) return rows;
    auto coordinates = tarnwell::grib2::grid::grid_latlon(grid);
    if (coordinates.latitudes.empty() || coordinates.longitudes.empty()) return std::nullopt;
    const std::size_t count = std::size_t(grid.nx) * grid.ny;
    if (const auto flipped = rows_only_flipped(grid, coordinates)) {
        std::vector<float> lat, lon;
        vorlant_base::reserve_large(lat, count);
        vorlant_base::reserve_large(lon, count);
        append_rows(lat, coordinates.latitudes.data(), grid.nx, grid.ny, *flipped);
        append_rows(lon, coordinates.longitudes.data(), grid.nx, grid.ny, *flipped, wrap_longitude);
        auto lat_lon = vorlant_core::LatLonGrid::make(grid.nx, grid.ny, std::move(lat), std::move(lon));
        if (!lat_lon) return std::nullopt;
        PreparedGrid out;
        out.grid = grid;
        out.rows_flipped = *flipped;
        out.lat_lon = std::make_shared<vorlant_core::LatLonGrid>(std::move(*lat_lon));
        out.projection = native_projection(grid);
        return out;
    }
    // Storage positions ride along as values (exact in a double for any
    // decodable grid), so the reordering is exactly the one fields get.
    std::vector<double> positions(count);
    for (std::size_t i = 0; i < count; ++i) positions[i] = double(i);
    normalize_grid_rows(grid, positions, coordinates.latitudes, coordinates.longitudes);
    PreparedGrid out;
    out.grid = grid;
    bool in_storage_order = true;
    for (std::size_t i = 0; i < count && in_storage_order; ++i) in_storage_order = positions[i] == double(i);
    if (!in_storage_order) out.storage_index.assign(positions.begin(), positions.end());
    const auto to_float = [](const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); };
    auto lat_lon = vorlant_core::LatLonGrid::make(grid.nx, grid.ny, to_float(coordinates.latitudes),
                                                  to_float(coordinates.longitudes));
    if (!lat_lon) return std::nullopt;
    out.lat_lon = std::make_shared<vorlant_core::LatLonGrid>(std::move(*lat_lon));
    out.projection = native_projection(grid);
    return out;
}

SharedGridField share(SelectedField2D field) {
    auto grid = std::make_shared<vorlant_core::LatLonGrid>(std::move(field.grid));
    return SharedGridField{std::move(field.selector), std::move(field.units), std::move(grid),
                           std::move(field.values), std::move(field.native_projection)};
}

}  // namespace

struct RunDecoding::Kept {
    std::vector<PreparedGrid> grids;           // most recently used last
    tarnwell::grib2::unpack::Values unpacked;  // the values of the field being built
    std::vector<std::vector<float>> spare;     // value lists given back
};

RunDecoding::RunDecoding() : kept_(std::make_unique<Kept>()) {}
RunDecoding::~RunDecoding() = default;
RunDecoding::RunDecoding(RunDecoding&&) noexcept = default;
RunDecoding& RunDecoding::operator=(RunDecoding&&) noexcept = default;

std::size_t RunDecoding::size() const noexcept { return kept_->grids.size(); }

void RunDecoding::give_back(std::vector<float> values) {
    constexpr std::size_t kMostSpareLists = 32;
    if (values.capacity() == 0 || kept_->spare.size() == kMostSpareLists) return;
    values.clear();
    kept_->spare.push_back(std::move(values));
}

namespace {

using FileDecoding = RunDecoding::Kept;

// An empty list with room for `count` values: one given back if one is
// large enough, else a fresh one.
std::vector<float> list_for(RunDecoding::Kept& decoding, std::size_t count) {
    auto& spare = decoding.spare;
    const auto fits = std::find_if(spare.rbegin(), spare.rend(), [&](const auto& v) { return v.capacity() >= count; });
    std::vector<float> out;
    if (fits != spare.rend()) {
        out = std::move(*fits);
        spare.erase(std::next(fits).base());
    }
    vorlant_base::reserve_large(out, count);
    return out;
}

// A file rarely holds more than two grids; a few more are kept for callers
// going back and forth between files.
constexpr std::size_t kMostRunDecoding = 4;

// build_selected_field on a grid prepared once per file; the same field,
// value for value. Messages whose value count does not fit their grid take
// the one-message road, which reports them as it always has.
Result<SharedGridField, IoError> build_field_on_shared_grid(const Grib2Message& message, const FieldSelector& selector,
                                                            std::string_view units, FileDecoding& decoding) {
    const GridDefinition& grid = message.grid;
    const auto alone = [&]() -> Result<SharedGridField, IoError> {
        return share(VORLANT_TRY(build_selected_field(message, selector, units)));
    };
    if (grid.nx == 0 || grid.ny == 0 || std::size_t(grid.nx) * grid.ny > std::numeric_limits<std::uint32_t>::max()) {
        return alone();
    }
    auto& prepared = decoding.grids;
    auto found = std::find_if(prepared.begin(), prepared.end(),
                              [&](const PreparedGrid& p) { return p.grid == grid; });
    if (found == prepared.end()) {
        auto made = prepare_grid(grid);
        if (!made) return alone();
        if (prepared.size() == kMostRunDecoding) prepared.erase(prepared.begin());
        prepared.push_back(std::move(*made));
    } else {
        std::rotate(found, found + 1, prepared.end());
    }
    found = prepared.end() - 1;
    auto& values = decoding.unpacked;
    if (auto unpacked = tarnwell::grib2::unpack::unpack_message_into(message, values); !unpacked) {
        return fail(IoError::Grib{unpacked.error().message()});
    }
    const std::size_t count = found->lat_lon->size();
    if (values.size() != count) return alone();
    // Built straight from the (gathered) values into reserved storage: a
    // sized list would be zero-filled first, and a list built from a range
    // view (an input range to the constructor) grows and copies itself.
    std::vector<float> ordered = list_for(decoding, count);
    const double* source = values.data();
    if (found->storage_index.empty()) {
        append_rows(ordered, source, grid.nx, grid.ny, found->rows_flipped);
    } else {
        for (const std::uint32_t k : found->storage_index) ordered.push_back(float(source[k]));
    }
    return SharedGridField{selector, std::string(units), found->lat_lon, std::move(ordered), found->projection};
}

// NBM publishes 10 m wind as speed and direction only; the components are
// derived from them when asked for and absent.
Result<void, IoError> derive_nbm_wind_components(std::span<const Grib2Message> messages, SharedGridExtraction& out) {
    const auto is_missing = [&](const vorlant_core::FieldSelector& s) {
        return std::find(out.missing.begin(), out.missing.end(), s) != out.missing.end();
    };
    const bool u_missing = is_missing(kU10m), v_missing = is_missing(kV10m);
    if (!u_missing && !v_missing) return {};
    const StructuredMessageSelector speed_match{kWindSpeed, "m/s", {L::HeightAboveGround, 10}};
    const StructuredMessageSelector direction_match{kWindDirection, "deg", {L::HeightAboveGround, 10}};
    const auto first = [&](const StructuredMessageSelector& m) -> const Grib2Message* {
        for (const Grib2Message& message : messages) {
            if (m.matches(message)) return &message;
        }
        return nullptr;
    };
    const Grib2Message* speed_message = first(speed_match);
    const Grib2Message* direction_message = first(direction_match);
    if (!speed_message || !direction_message) return {};
    const SharedGridField speed = share(VORLANT_TRY(build_selected_field(*speed_message, kWindSpeed10m, "m/s")));
    const SelectedField2D direction = VORLANT_TRY(build_selected_field(*direction_message, kWindSpeed10m, "deg"));
    if (speed.grid->nx != direction.grid.nx || speed.grid->ny != direction.grid.ny ||
        speed.values.size() != direction.values.size()) {
        return {};
    }
    std::vector<float> u(speed.values.size()), v(speed.values.size());
    for (std::size_t i = 0; i < u.size(); ++i) {
        const float s = speed.values[i], d = direction.values[i];
        if (!std::isfinite(s) || !std::isfinite(d)) {
            u[i] = v[i] = std::numeric_limits<float>::quiet_NaN();
            continue;
        }
        // Direction is where the wind comes from.
        const double theta = static_cast<double>(d) * std::numbers::pi / 180.0;
        u[i] = static_cast<float>(-static_cast<double>(s) * std::sin(theta));
        v[i] = static_cast<float>(-static_cast<double>(s) * std::cos(theta));
    }
    // The direction is in degrees true, so the components are east and
    // north whatever the grid says of its own vectors.
    std::optional<NativeGridProjection> projection = speed.native_projection;
    if (projection) projection->uv_relative_to_grid = false;
    const auto add = [&](const vorlant_core::FieldSelector& selector, std::vector<float> values) {
        out.fields.push_back(SharedGridField{selector, "m/s", speed.grid, std::move(values), projection});
    };
    if (u_missing) add(kU10m, std::move(u));
    if (v_missing) add(kV10m, std::move(v));
    std::erase_if(out.missing, [](const vorlant_core::FieldSelector& s) { return s == kU10m || s == kV10m; });
    return {};
}

// Every field with a grid of its own: a copy of its shared grid, but the
// last field holding a grid takes the grid itself when nothing else holds
// it. (Every grid of this file is made as a modifiable object and only held
// as const.) The copies are fresh grid-size lists: they are written side by
// side, with the huge-page advice.
PartialExtraction copied_out(SharedGridExtraction shared) {
    const std::size_t n = shared.fields.size();
    std::vector<char> takes(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& grid = shared.fields[i].grid;
        long holders = 0;
        bool last = true;
        for (std::size_t k = 0; k < n; ++k) {
            if (shared.fields[k].grid != grid) continue;
            ++holders;
            last = last && k <= i;
        }
        takes[i] = last && grid.use_count() == holders;
    }
    std::vector<vorlant_core::LatLonGrid> copies(n);
    tbb::parallel_for(std::size_t{0}, 2 * n, [&](std::size_t job) {
        const std::size_t i = job / 2;
        if (takes[i]) return;
        const auto& from = job % 2 == 0 ? shared.fields[i].grid->lat : shared.fields[i].grid->lon;
        auto& to = job % 2 == 0 ? copies[i].lat : copies[i].lon;
        vorlant_base::reserve_large(to, from.size());
        to.assign(from.begin(), from.end());
    });
    PartialExtraction out;
    out.fields.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        SharedGridField& field = shared.fields[i];
        vorlant_core::LatLonGrid grid;
        if (takes[i]) {
            grid = std::move(*std::const_pointer_cast<vorlant_core::LatLonGrid>(std::move(field.grid)));
        } else {
            grid = std::move(copies[i]);
            grid.nx = field.grid->nx;
            grid.ny = field.grid->ny;
        }
        out.fields.push_back(SelectedField2D{std::move(field.selector), std::move(field.units), std::move(grid),
                                             std::move(field.values), std::move(field.native_projection)});
    }
    out.missing = std::move(shared.missing);
    return out;
}

}  // namespace

Result<SharedGridExtraction, IoError> extract_fields_sharing_grids(std::span<const Grib2Message> messages,
                                                                  const std::vector<FieldSelector>& selectors,
                                                                  std::optional<std::uint16_t> forecast_hour,
                                                                  RunDecoding* prepared) {
    SharedGridExtraction out;
    if (selectors.empty()) return out;
    std::vector<StructuredMessageSelector> matchers;
    matchers.reserve(selectors.size());
    for (const FieldSelector& s : selectors) matchers.push_back(VORLANT_TRY(StructuredMessageSelector::try_from(s)));

    struct Choice {
        const Grib2Message* message = nullptr;
        int score = 0;
    };
    std::vector<Choice> chosen(selectors.size());
    for (const Grib2Message& message : messages) {
        for (std::size_t i = 0; i < selectors.size(); ++i) {
            if (!matchers[i].matches(message)) continue;
            auto score = product_score(selectors[i], message.product);
            if (!score) continue;
            if (forecast_hour) {
                const auto penalty = forecast_hour_penalty(message.product, *forecast_hour);
                if (!penalty) continue;
                *score += *penalty;
            }
            // Strictly better only: on equal scores the earlier message stays.
            if (!chosen[i].message || *score < chosen[i].score) chosen[i] = {&message, *score};
        }
    }
    RunDecoding this_file;
    FileDecoding& decoding = *(prepared ? prepared : &this_file)->kept_;
    for (std::size_t i = 0; i < selectors.size(); ++i) {
        if (!chosen[i].message) {
            out.missing.push_back(selectors[i]);
            continue;
        }
        const std::string_view units =
            selectors[i].product.kind == FieldProduct::Probability ? std::string_view("%") : selectors[i].field.unit();
        out.fields.push_back(VORLANT_TRY(build_field_on_shared_grid(*chosen[i].message, selectors[i], units, decoding)));
    }
    return out;
}

Result<PartialExtraction, IoError> extract_fields_from_grib2_partial_inner(std::span<const Grib2Message> messages,
                                                                           const std::vector<FieldSelector>& selectors,
                                                                           std::optional<std::uint16_t> forecast_hour) {
    return copied_out(VORLANT_TRY(extract_fields_sharing_grids(messages, selectors, forecast_hour, nullptr)));
}

Result<PartialExtraction, IoError> extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
    ModelId model, std::span<const std::uint8_t> bytes, std::optional<std::string_view> path,
    const std::vector<FieldSelector>& selectors, std::optional<earth2_archive::Earth2EnsembleSelector> ensemble,
    std::optional<std::uint16_t> forecast_hour) {
    if (model == ModelId::Aifs && (earth2_archive::looks_like_earth2_archive(bytes) || has_netcdf_extension(path))) {
        return earth2_archive::extract_fields_partial_from_bytes_with_selector(
            bytes, path, selectors, ensemble.value_or(earth2_archive::Earth2EnsembleSelector::deterministic()));
    }
    if (model == ModelId::WrfGdex) {
        return fail(IoError::Wrf{"WRF NetCDF input is not supported by this build"});
    }
    auto file = tarnwell::grib2::parser::Grib2File::from_bytes(bytes);
    if (!file) return fail(IoError::Grib{file.error().message()});
    return extract_fields_partial_from_grib2_messages(model, file->messages, selectors, forecast_hour);
}

Result<SharedGridExtraction, IoError> extract_fields_partial_from_grib2_messages_sharing_grids(
    ModelId model, std::span<const Grib2Message> messages, const std::vector<FieldSelector>& selectors,
    std::optional<std::uint16_t> forecast_hour, RunDecoding* prepared) {
    SharedGridExtraction out = VORLANT_TRY(extract_fields_sharing_grids(messages, selectors, forecast_hour, prepared));
    if (model == ModelId::Nbm) VORLANT_TRY(derive_nbm_wind_components(messages, out));
    return out;
}

Result<PartialExtraction, IoError> extract_fields_partial_from_grib2_messages(ModelId model,
                                                                              std::span<const Grib2Message> messages,
                                                                              const std::vector<FieldSelector>& selectors,
                                                                              std::optional<std::uint16_t> forecast_hour) {
    return copied_out(
        VORLANT_TRY(extract_fields_partial_from_grib2_messages_sharing_grids(model, messages, selectors, forecast_hour,
                                                                            nullptr)));
}

std::vector<float> RunDecoding::take_list(std::size_t count) { return list_for(*kept_, count); }

SharedGridExtraction share_grids(PartialExtraction extraction) {
    SharedGridExtraction out;
    out.fields.reserve(extraction.fields.size());
    for (SelectedField2D& field : extraction.fields) out.fields.push_back(share(std::move(field)));
    out.missing = std::move(extraction.missing);
    return out;
}

}  // namespace vorlant_io
