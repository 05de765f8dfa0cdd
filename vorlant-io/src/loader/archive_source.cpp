// The field loader's source of local AIFS archives: each want read as the
// plane of the archive's variable that stands for it (earth2_archive/), on
// the archive's latitude/longitude grid, its winds east and north.

#include <algorithm>

#include "sources.hpp"
#include "vorlant_io/earth2_archive/reading.hpp"

namespace vorlant_io::detail {

namespace {

using earth2_archive::ArchivePlane;
using earth2_archive::Earth2DataFile;
using earth2_archive::Earth2Grid;
using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::VerticalSelector;

constexpr std::uint8_t kIsobaricSurface = 100;  // code table 4.5

// The field of the table of fields that stands for a model quantity in an
// archive, at `level_hpa` for the isobaric ones; nothing for a quantity the
// archives do not hold.
std::optional<FieldSelector> selector_of(Read read, std::uint16_t level_hpa) {
    const auto at = [](CanonicalField f, VerticalSelector v) { return FieldSelector{f, v, {}}; };
    // Built for every quantity but used only by the isobaric cases; planes_of passes a level of 0
    // for the others.
    const VerticalSelector isobaric = VerticalSelector::isobaric_hpa(level_hpa);
    switch (read) {
        case Read::SurfacePressure: return at(CanonicalField::Pressure, VerticalSelector::surface());
        case Read::Temperature2m: return at(CanonicalField::Temperature, VerticalSelector::height_above_ground(2));
        case Read::DewPoint2m: return at(CanonicalField::Dewpoint, VerticalSelector::height_above_ground(2));
        case Read::RelativeHumidity2m:
            return at(CanonicalField::RelativeHumidity, VerticalSelector::height_above_ground(2));
        case Read::UWind10m: return at(CanonicalField::UWind, VerticalSelector::height_above_ground(10));
        case Read::VWind10m: return at(CanonicalField::VWind, VerticalSelector::height_above_ground(10));
        case Read::IsobaricTemperature: return at(CanonicalField::Temperature, isobaric);
        case Read::IsobaricUWind: return at(CanonicalField::UWind, isobaric);
        case Read::IsobaricVWind: return at(CanonicalField::VWind, isobaric);
        case Read::IsobaricHeight: return at(CanonicalField::GeopotentialHeight, isobaric);
        case Read::IsobaricSpecificHumidity: return at(CanonicalField::SpecificHumidity, isobaric);
        case Read::IsobaricDewPoint: return at(CanonicalField::Dewpoint, isobaric);
        case Read::IsobaricRelativeHumidity: return at(CanonicalField::RelativeHumidity, isobaric);
        default: return std::nullopt;
    }
}

// Must stay in step with selector_of: planes_of dereferences that function's result unchecked for
// each quantity accepted here, so one added without a case there would read an empty optional. The
// vertical velocity is absent because planes_of deals with it before asking.
bool is_isobaric(Read read) {
    switch (read) {
        case Read::IsobaricTemperature:
        case Read::IsobaricUWind:
        case Read::IsobaricVWind:
        case Read::IsobaricHeight:
        case Read::IsobaricSpecificHumidity:
        case Read::IsobaricDewPoint:
        case Read::IsobaricRelativeHumidity: return true;
        default: return false;
    }
}

// The planes of one want, each with the isobaric level (Pa) it lies at for
// a want of each level: a field selector's own; a model quantity's at every
// archive level (each level) or at its one level. The vertical velocity
// ("w{L}", Pa/s) stands for no field selector and is read by its name.
struct WantPlane {
    std::optional<double> level_pa;
    ArchivePlane plane;
};

// Collects what the archive has and skips what it lacks, so a want for each level may return only
// some of them. An empty vector means that nothing fits the want, including a combination of
// quantity and kind that isn't supported, while a failed read is returned as an error.
Result<std::vector<WantPlane>, IoError> planes_of(const Earth2DataFile& file, const Earth2Grid& grid,
                                                  const FieldWant& want, earth2_archive::Earth2EnsembleSelector ensemble,
                                                  std::optional<std::uint32_t> lead_hour) {
    std::vector<WantPlane> out;
    const auto level_identity = [](ArchivePlane& plane, std::uint16_t level_hpa) {
        // A plane of one of the levels of a model quantity says which.
        if (!plane.identity) plane.identity.emplace();
        plane.identity->level_type = kIsobaricSurface;
        // From hPa to Pa: 500 becomes 50000.
        plane.identity->level_value = level_hpa * 100.0;
    };
    // The selector test has to come first, since std::get throws when the want holds a selector
    // instead of a model quantity.
    if (!want.selector() && std::get<Read>(want.quantity) == Read::IsobaricOmega) {
        // The vertical velocity is offered only level by level; a want for a single plane gets an
        // empty result.
        if (want.each != FieldWant::Each::Level) return out;
        for (const std::uint16_t level : earth2_archive::kEarth2PressureLevelsHpa) {
            // A level of 500 reads the variable w500. One that is absent comes back empty and is
            // skipped, not treated as an error.
            auto values = VORLANT_TRY(earth2_archive::read_optional_transformed(
                file, grid, fmt::format("w{}", level), earth2_archive::Earth2ValueTransform::Unchanged, ensemble));
            if (!values) continue;
            ArchivePlane plane{*std::move(values), "Pa/s", std::nullopt, std::nullopt};
            level_identity(plane, level);
            out.push_back({level * 100.0, std::move(plane)});
        }
        return out;
    }
    // The level is kept beside the selector only for wants of each level; its presence later
    // decides whether the plane is marked with a level.
    std::vector<std::pair<FieldSelector, std::optional<std::uint16_t>>> selectors;
    if (const FieldSelector* s = want.selector()) {
        // A selector names its own level, so asking for each level of it yields nothing.
        if (want.each == FieldWant::Each::One) selectors.emplace_back(*s, std::nullopt);
    } else {
        const Read read = std::get<Read>(want.quantity);
        // Kind and quantity must agree: isobaric quantities are served only level by level, the
        // others only as a single plane. Any other pairing leaves the list empty.
        if (want.each == FieldWant::Each::Level && is_isobaric(read)) {
            for (const std::uint16_t level : earth2_archive::kEarth2PressureLevelsHpa) {
                selectors.emplace_back(*selector_of(read, level), level);
            }
        } else if (want.each == FieldWant::Each::One && !is_isobaric(read)) {
            // Quantities without a counterpart in the archives add nothing here, which ends as a
            // refusal in load_from_archive.
            if (const auto s = selector_of(read, 0)) selectors.emplace_back(*s, std::nullopt);
        }
    }
    for (const auto& [s, level] : selectors) {
        auto plane = VORLANT_TRY(earth2_archive::read_selector_plane(file, grid, s, ensemble, lead_hour));
        if (!plane) continue;
        if (level) level_identity(*plane, *level);
        out.push_back({level ? std::optional<double>(*level * 100.0) : std::nullopt, *std::move(plane)});
    }
    return out;
}

}  // namespace

// Opens the archive once and reads the wants in order. A want without planes is listed as refused
// and the rest go on, but an error from opening, checking the grid or reading a plane ends the
// whole load, and the fields gathered so far are lost.
template <class T>
Result<BasicLoadedFile<T>, IoError> load_from_archive(std::span<const std::uint8_t> bytes,
                                                     std::optional<std::string_view> path,
                                                     std::span<const FieldWant> wants,
                                                     earth2_archive::Earth2EnsembleSelector ensemble,
                                                     std::optional<std::uint32_t> lead_hour, const Layout& layout) {
    BasicLoadedFile<T> out;
    // Returns before the archive is opened, so with no wants even unreadable bytes give an empty
    // success.
    if (wants.empty()) return out;
    const Earth2DataFile file = VORLANT_TRY(earth2_archive::open_data_file(bytes, path));
    const Earth2Grid grid = VORLANT_TRY(earth2_archive::checked_grid(file));
    const GridWindow whole{0, grid.nx, 0, grid.ny};
    const GridWindow window = layout.window.value_or(whole);
    // The bounds are half-open, so x1 may equal nx: on a grid 1440 wide, 1440 passes and 1441
    // fails. Equal bounds pass as an empty window. The test must come before cut_rows is given the
    // window.
    if (window.x0 > window.x1 || window.x1 > grid.nx || window.y0 > window.y1 || window.y1 > grid.ny) {
        return vorlant_base::fail(IoError::Grib{fmt::format("grid window x {}..{}, y {}..{} does not fit the {}x{} grid",
                                                            window.x0, window.x1, window.y0, window.y1, grid.nx,
                                                            grid.ny)});
    }
    // The archive's grid, whole or cut, once for every field.
    vorlant_core::LatLonGrid lat_lon{{}, {}, window.width(), window.height()};
    // Stays 0 when the coordinates themselves are handed out; otherwise it stands in for them.
    std::uint64_t points_key = 0;
    {
        // The grid's double coordinates are narrowed to float for both uses below, and the inner
        // block frees these full-size copies before any plane is read.
        const std::vector<float> lat(grid.lat.begin(), grid.lat.end());
        const std::vector<float> lon(grid.lon.begin(), grid.lon.end());
        if (layout.coordinates) {
            lat_lon.lat = cut_rows(std::span<const float>(lat), grid.nx, window);
            lat_lon.lon = cut_rows(std::span<const float>(lon), grid.nx, window);
        } else {
            // The key is computed from the full grid, not the window, so different cuts of one
            // grid get the same key.
            points_key = grid_points_key(grid.nx, grid.ny, lat, lon);
        }
    }
    // The fields share this one grid object instead of each holding a copy. Its width and height
    // are those of the window even when the coordinate arrays are left empty.
    const auto shared = std::make_shared<vorlant_core::LatLonGrid>(std::move(lat_lon));
    for (const FieldWant& want : wants) {
        auto planes = VORLANT_TRY(planes_of(file, grid, want, ensemble, lead_hour));
        if (planes.empty()) {
            out.refused.push_back({want, std::nullopt});
            continue;
        }
        // One want can give several fields, in the order of the archive's levels; level_pa tells
        // them apart.
        for (auto& [level_pa, plane] : planes) {
            std::vector<double> cut = cut_rows(std::span<const double>(plane.values), grid.nx, window);
            BasicLoadedField<T> field;
            field.want = want;
            field.units = std::string(plane.units);
            field.moisture = plane.moisture;
            field.grid = shared;
            // Values stay in double through reading and cutting, and are converted to T only here.
            field.values.assign(cut.begin(), cut.end());
            // An archive states no projection; its winds are east and north.
            field.identity = std::move(plane.identity);
            field.points_key = points_key;
            field.level_pa = level_pa;
            out.fields.push_back(std::move(field));
        }
    }
    return out;
}

// Uses the same grid and window rules as load_from_archive, but keeps the coordinates in double
// and reads no field. On success the optional always holds a value; a window that doesn't fit is
// an error.
Result<std::optional<GridPoints64>, IoError> grid_points_from_archive(std::span<const std::uint8_t> bytes,
                                                                    std::optional<std::string_view> path,
                                                                    const Layout& layout) {
    const Earth2DataFile file = VORLANT_TRY(earth2_archive::open_data_file(bytes, path));
    Earth2Grid grid = VORLANT_TRY(earth2_archive::checked_grid(file));
    // The coordinate vectors are moved out of the grid here, so only its nx and ny may be used
    // from this point on.
    GridPoints64 out{grid.nx, grid.ny, std::move(grid.lat), std::move(grid.lon), std::nullopt};
    if (layout.window) {
        const GridWindow& w = *layout.window;
        if (w.x0 > w.x1 || w.x1 > grid.nx || w.y0 > w.y1 || w.y1 > grid.ny) {
            return vorlant_base::fail(IoError::Grib{fmt::format(
                "grid window x {}..{}, y {}..{} does not fit the {}x{} grid", w.x0, w.x1, w.y0, w.y1, grid.nx, grid.ny)});
        }
        // The source width has to be that of the full grid, because out.lat and out.lon still hold
        // complete rows. Each cut is built as a new vector before it replaces the one it was read
        // from.
        out.lat = cut_rows(std::span<const double>(out.lat), grid.nx, w);
        out.lon = cut_rows(std::span<const double>(out.lon), grid.nx, w);
        out.nx = w.width();
        out.ny = w.height();
    }
    return std::optional<GridPoints64>(std::move(out));
}

// The loader is available for float and double only; another element type needs an instantiation
// here.
template Result<BasicLoadedFile<float>, IoError> load_from_archive<float>(
    std::span<const std::uint8_t>, std::optional<std::string_view>, std::span<const FieldWant>,
    earth2_archive::Earth2EnsembleSelector, std::optional<std::uint32_t>, const Layout&);
template Result<BasicLoadedFile<double>, IoError> load_from_archive<double>(
    std::span<const std::uint8_t>, std::optional<std::string_view>, std::span<const FieldWant>,
    earth2_archive::Earth2EnsembleSelector, std::optional<std::uint32_t>, const Layout&);

}  // namespace vorlant_io::detail
