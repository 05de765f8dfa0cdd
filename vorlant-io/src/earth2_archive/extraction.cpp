// Field selectors served from one archive file: the variables each
// (field, level) reads, their unit conversions, and relative humidity and dew
// point derived from what the archive stores.

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "internal.hpp"
#include "vorlant_io/earth2_archive/archive.hpp"

namespace vorlant_io::earth2_archive {

namespace {

using vorlant_base::fail;
using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::VerticalSelector;
using Transform = Earth2ValueTransform;

// Saturation vapour pressure over water in Pa, Bolton (1980) eq. 10.
double saturation_vapour_pressure_pa(double t_k) {
    const double c = t_k - 273.15;
    return 611.2 * std::exp(17.67 * c / (c + 243.5));
}

// max() that returns the other operand when one is NaN.
double max_number(double a, double b) { return std::fmax(a, b); }

// Relative humidity in % from temperature and dew point (K); the 1 Pa floor
// keeps very cold temperatures from dividing by nearly nothing.
double relative_humidity_pct(double t_k, double td_k) {
    const double rh = 100.0 * saturation_vapour_pressure_pa(td_k) / max_number(saturation_vapour_pressure_pa(t_k), 1.0);
    return rh > 100.0 ? 100.0 : rh;
}

// Dew point (K) from specific humidity (kg/kg) at a pressure level: vapour
// pressure e = p q / (0.622 + 0.378 q), floored at 0.001 hPa, then the
// inverse of Bolton's eq. 10.
double dewpoint_from_q_k(double q, std::uint16_t level_hpa) {
    const double qc = std::clamp(q, 0.0, 0.1);
    const double p_pa = static_cast<double>(level_hpa) * 100.0;
    const double e_hpa = max_number(p_pa * qc / (0.378 * qc + 0.622) / 100.0, 0.001);
    const double x = std::log(e_hpa / 6.112);
    return 243.5 * x / (17.67 - x) + 273.15;
}

// The precipitation variables: the six hours ending at the lead (mm), and
// the total from the run's start (m); the first is read where the file has it.
constexpr std::string_view kSixHourPrecipitation = "tp06";
constexpr std::string_view kTotalPrecipitation = "tp";

// What one selector reads.
struct Row {
    enum Kind { Single, Precipitation, Rh2m, RhLevel, DewpointLevel };
    Kind kind = Single;
    std::string variable;  // Single; the temperature of the RH rows; q of the dew point row
    std::string second;    // d2m / q{L} of the RH rows
    Transform transform = Transform::Unchanged;
    std::string_view units;
    std::uint16_t level_hpa = 0;
};

std::optional<Row> row_for(const FieldSelector& selector) {
    const VerticalSelector& v = selector.vertical;
    const bool surface = v.kind == VerticalSelector::Surface;
    const bool at_2m = v.kind == VerticalSelector::HeightAboveGroundMeters && v.value == 2;
    const bool at_10m = v.kind == VerticalSelector::HeightAboveGroundMeters && v.value == 10;
    const bool column = v.kind == VerticalSelector::EntireAtmosphere;
    const auto single = [](std::string name, std::string_view units, Transform t = Transform::Unchanged) {
        return Row{Row::Single, std::move(name), {}, t, units, 0};
    };
    switch (selector.field) {
        case CanonicalField::Pressure:
            if (surface) return single("sp", "Pa");
            break;
        case CanonicalField::Temperature:
            if (at_2m) return single("t2m", "K");
            break;
        case CanonicalField::RelativeHumidity:
            if (at_2m) return Row{Row::Rh2m, "t2m", "d2m", Transform::Unchanged, "%", 0};
            break;
        case CanonicalField::Dewpoint:
            if (at_2m) return single("d2m", "K");
            break;
        case CanonicalField::PressureReducedToMeanSeaLevel:
            if (v.kind == VerticalSelector::MeanSeaLevel) return single("msl", "Pa");
            break;
        case CanonicalField::UWind:
            if (at_10m) return single("u10m", "m/s");
            break;
        case CanonicalField::VWind:
            if (at_10m) return single("v10m", "m/s");
            break;
        case CanonicalField::TotalCloudCover:
            if (column) return single("tcc", "%", Transform::FractionToPercent);
            break;
        case CanonicalField::LowCloudCover:
            if (column) return single("lcc", "%", Transform::FractionToPercent);
            break;
        case CanonicalField::MiddleCloudCover:
            if (column) return single("mcc", "%", Transform::FractionToPercent);
            break;
        case CanonicalField::HighCloudCover:
            if (column) return single("hcc", "%", Transform::FractionToPercent);
            break;
        case CanonicalField::PrecipitableWater:
            if (column) return single("tcw", "kg/m^2");
            break;
        case CanonicalField::TotalPrecipitation:
            if (surface) return Row{Row::Precipitation, std::string(kSixHourPrecipitation), std::string(kTotalPrecipitation),
                                  Transform::MetresToMillimetres, "kg/m^2", 0};
            break;
        default: break;
    }
    if (v.kind != VerticalSelector::IsobaricHpa) return std::nullopt;
    const std::uint16_t level = v.value;
    switch (selector.field) {
        case CanonicalField::GeopotentialHeight:
            return single(fmt::format("z{}", level), "gpm", Transform::GeopotentialToHeight);
        case CanonicalField::Temperature: return single(fmt::format("t{}", level), "K");
        case CanonicalField::RelativeHumidity:
            return Row{Row::RhLevel, fmt::format("t{}", level), fmt::format("q{}", level), Transform::Unchanged, "%", level};
        case CanonicalField::Dewpoint:
            return Row{Row::DewpointLevel, fmt::format("q{}", level), {}, Transform::Unchanged, "K", level};
        case CanonicalField::SpecificHumidity: return single(fmt::format("q{}", level), "kg/kg");
        case CanonicalField::UWind: return single(fmt::format("u{}", level), "m/s");
        case CanonicalField::VWind: return single(fmt::format("v{}", level), "m/s");
        default: return std::nullopt;
    }
}

// The values of one row; none when a variable it needs is absent.
Result<std::optional<std::vector<double>>, IoError> read_row(const Earth2DataFile& file, const Earth2Grid& grid,
                                                             const Row& row, Earth2EnsembleSelector ensemble) {
    using Plane = std::optional<std::vector<double>>;
    switch (row.kind) {
        case Row::Single: return read_optional_transformed(file, grid, row.variable, row.transform, ensemble);
        case Row::Precipitation:
            if (has_variable(file, row.variable)) {
                return read_optional_transformed(file, grid, row.variable, Transform::Unchanged, ensemble);
            }
            return read_optional_transformed(file, grid, row.second, row.transform, ensemble);
        case Row::DewpointLevel: {
            if (!has_variable(file, row.variable)) return Plane{};
            std::vector<double> q = VORLANT_TRY(read_2d_selected(file, grid, row.variable, ensemble));
            for (double& v : q) v = dewpoint_from_q_k(v, row.level_hpa);
            return Plane{std::move(q)};
        }
        case Row::Rh2m:
        case Row::RhLevel: break;
    }
    if (!has_variable(file, row.variable) || !has_variable(file, row.second)) return Plane{};
    const std::vector<double> t = VORLANT_TRY(read_2d_selected(file, grid, row.variable, ensemble));
    const std::vector<double> second = VORLANT_TRY(read_2d_selected(file, grid, row.second, ensemble));
    const std::size_t n = std::min(t.size(), second.size());
    std::vector<double> rh(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double td = row.kind == Row::Rh2m ? second[i] : dewpoint_from_q_k(second[i], row.level_hpa);
        rh[i] = relative_humidity_pct(t[i], td);
    }
    return Plane{std::move(rh)};
}

// The window the archive's precipitation at `lead_hour` sums over: "tp06"
// the six hours ending at the lead, else "tp" from the run's start; none
// when the file has neither or holds "tp06" at a lead below 6 h.
std::optional<AccumulationWindow> precipitation_window(const Earth2DataFile& file, std::uint32_t lead_hour) {
    if (has_variable(file, kSixHourPrecipitation)) {
        if (lead_hour < 6) return std::nullopt;
        return AccumulationWindow{lead_hour - 6, lead_hour};
    }
    if (has_variable(file, kTotalPrecipitation)) return AccumulationWindow{0, lead_hour};
    return std::nullopt;
}

// The product a row read under `ensemble` is: a member's plane (member 0
// when no view was asked for), or a statistic over the members or its
// aggregate variable; the forecast itself for a variable with one plane.
vorlant_core::FieldIdentity::Product view_product(const Earth2DataFile& file, const Earth2Grid& grid,
                                                  const std::string& variable, Earth2EnsembleSelector ensemble,
                                                  std::uint8_t& percentile, std::uint16_t& member) {
    using Product = vorlant_core::FieldIdentity::Product;
    if (ensemble.kind == Earth2EnsembleSelector::Statistic) {
        const std::string aggregate = fmt::format("{}_{}", variable, ensemble.statistic.aggregate_suffix());
        if (!has_variable(file, aggregate) && !has_member_planes(file, grid, variable)) return Product::Deterministic;
        switch (ensemble.statistic) {
            case Earth2EnsembleStat::Mean: return Product::Mean;
            case Earth2EnsembleStat::Std: return Product::StandardDeviation;
            case Earth2EnsembleStat::Min: return Product::Minimum;
            case Earth2EnsembleStat::Max: return Product::Maximum;
            case Earth2EnsembleStat::P10: percentile = 10; break;
            case Earth2EnsembleStat::P50: percentile = 50; break;
            case Earth2EnsembleStat::P90: percentile = 90; break;
        }
        return Product::Percentile;
    }
    if (!has_member_planes(file, grid, variable)) return Product::Deterministic;
    member = ensemble.kind == Earth2EnsembleSelector::Member ? ensemble.member : 0;
    return Product::Member;
}

// What a row read under `ensemble` at `lead_hour` is. A view of an ensemble
// names its member or statistic; the precipitation also names the window
// its variable sums over (an accumulation over it), so that every lane
// takes that window from the field as it does from a message's. None for a
// single plane other than the precipitation, which is the forecast itself,
// and for a precipitation whose window is not known (no lead given, or
// "tp06" before hour 6).
std::optional<vorlant_core::FieldIdentity> view_identity(const Earth2DataFile& file, const Earth2Grid& grid,
                                                         const Row& row, Earth2EnsembleSelector ensemble,
                                                         std::optional<std::uint32_t> lead_hour) {
    using Product = vorlant_core::FieldIdentity::Product;
    vorlant_core::FieldIdentity id;
    if (row.kind == Row::Precipitation) {
        const std::optional<AccumulationWindow> window =
            lead_hour ? precipitation_window(file, *lead_hour) : std::nullopt;
        if (!window) return std::nullopt;
        const std::string& variable = has_variable(file, row.variable) ? row.variable : row.second;
        id.product = view_product(file, grid, variable, ensemble, id.percentile, id.member);
        id.discipline = 0;
        id.category = 1;
        id.number = 8;
        id.level_type = 1;
        id.start_seconds = std::int64_t{window->start_hour} * 3600;
        id.end_seconds = std::int64_t{window->end_hour} * 3600;
        id.statistic = 1;  // an accumulation (code table 4.10)
        return id;
    }
    id.product = view_product(file, grid, row.variable, ensemble, id.percentile, id.member);
    if (id.product == Product::Deterministic) return std::nullopt;
    return id;
}

}  // namespace

Result<std::optional<ArchivePlane>, IoError> read_selector_plane(const Earth2DataFile& file, const Earth2Grid& grid,
                                                                const FieldSelector& selector,
                                                                Earth2EnsembleSelector ensemble,
                                                                std::optional<std::uint32_t> lead_hour) {
    const std::optional<Row> row = row_for(selector);
    if (!row) return std::optional<ArchivePlane>();
    std::optional<std::vector<double>> plane = VORLANT_TRY(read_row(file, grid, *row, ensemble));
    if (!plane) return std::optional<ArchivePlane>();
    ArchivePlane out{*std::move(plane), row->units, view_identity(file, grid, *row, ensemble, lead_hour), std::nullopt};
    // The archive's "q{L}" is a specific humidity.
    if (selector.field == CanonicalField::SpecificHumidity) out.moisture = vorlant_core::MoistureKind::SpecificHumidity;
    return std::optional<ArchivePlane>(std::move(out));
}

Result<Earth2Grid, IoError> checked_grid(const Earth2DataFile& file) {
    Earth2Grid grid = VORLANT_TRY(Earth2Grid::from_data_file(file));
    if (grid.nx == 0 || grid.ny == 0 || grid.lat.size() != grid.points() || grid.lon.size() != grid.lat.size()) {
        return fail(IoError(vorlant_core::VorlantError::InvalidGridShape{grid.nx, grid.ny}));
    }
    return grid;
}

Result<Earth2DataFile, IoError> open_data_file(std::span<const std::uint8_t> bytes,
                                               std::optional<std::string_view> path) {
    std::error_code ec;
    if (path && std::filesystem::is_regular_file(std::filesystem::path(*path), ec)) {
        if (auto h = open_hdf5_mmap(*path)) return Earth2DataFile{std::move(*h)};
    }
    return Earth2DataFile{VORLANT_TRY(open_file(bytes, path))};
}

std::optional<AccumulationWindow> precipitation_window_from_bytes(std::span<const std::uint8_t> bytes,
                                                                  std::optional<std::string_view> path,
                                                                  std::uint32_t lead_hour) {
    std::error_code ec;
    if (path && std::filesystem::is_regular_file(std::filesystem::path(*path), ec)) {
        if (auto h = open_hdf5_mmap(*path)) return precipitation_window(Earth2DataFile{std::move(*h)}, lead_hour);
    }
    auto nc = open_file(bytes, path);
    if (!nc) return std::nullopt;
    return precipitation_window(Earth2DataFile{std::move(*nc)}, lead_hour);
}

}  // namespace vorlant_io::earth2_archive
