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

#include <fmt/format.h>

#include "tarnwell/grib2/grid.hpp"
#include "tarnwell/grib2/tables.hpp"
#include "tarnwell/grib2/unpack.hpp"
#include "vorlant_base/memory.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_io/earth2_archive/archive.hpp"
#include "vorlant_io/grib_decode.hpp"
#include "vorlant_io/wind_assembly.hpp"

namespace vorlant_io {

namespace {

using tarnwell::grib2::parser::GridDefinition;
using vorlant_base::fail;
using vorlant_core::CanonicalField;
using vorlant_core::FieldProduct;
using vorlant_core::ModelId;
using vorlant_core::NativeGridProjection;
using vorlant_core::VerticalSelector;
using F = CanonicalField;
using L = LevelRule;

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

}  // namespace

namespace {

template <class Extraction>
const std::string* why_missing_in(const Extraction& e, const FieldSelector& selector) noexcept {
    for (const SetAsideSelector& s : e.set_aside) {
        if (s.selector == selector) return &s.why;
    }
    return nullptr;
}

}  // namespace

const std::string* PartialExtraction::why_missing(const FieldSelector& selector) const noexcept {
    return why_missing_in(*this, selector);
}

const std::string* SharedGridExtraction::why_missing(const FieldSelector& selector) const noexcept {
    return why_missing_in(*this, selector);
}

namespace {

// Lists stored column after column (scanning flag 0x20), every other column
// the other way with 0x10, laid out row after row in the scanning
// directions: point a of row b from a * ny + b.
void columns_to_rows(std::vector<double>& list, std::size_t nx, std::size_t ny, bool alternate) {
    std::vector<double> rows(list.size());
    for (std::size_t a = 0; a < nx; ++a) {
        const double* column = list.data() + a * ny;
        const bool reversed = alternate && a % 2 == 1;
        for (std::size_t b = 0; b < ny; ++b) rows[b * nx + a] = column[reversed ? ny - 1 - b : b];
    }
    list = std::move(rows);
}

}  // namespace

void normalize_grid_rows(const GridDefinition& grid, std::vector<double>& values, std::vector<double>& latitudes,
                         std::vector<double>& longitudes) {
    const std::size_t nx = grid.nx, ny = grid.ny;
    const std::uint8_t scan = grid.scanning_mode;
    const bool whole = nx > 0 && ny > 0 && values.size() == nx * ny && latitudes.size() == values.size() &&
                       longitudes.size() == values.size() && !offset_points(scan);
    if (whole) {
        // Storage order to rows along the scanning directions: columns
        // (0x20) become rows; rows (or columns) stored the other way every
        // other time (0x10) are turned back.
        if (scan & 0x20) {
            for (auto* list : {&values, &latitudes, &longitudes}) columns_to_rows(*list, nx, ny, scan & 0x10);
        } else if (scan & 0x10) {
            for (std::size_t r = 1; r < ny; r += 2) reverse_row(r, nx, values, latitudes, longitudes);
        }
        // Then points west to east (rows scanned in -i, 0x80) and rows north
        // to south (rows stored south to north, 0x40).
        if (scan & 0x80) {
            for (std::size_t r = 0; r < ny; ++r) reverse_row(r, nx, values, latitudes, longitudes);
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

std::optional<std::string> unplaced_points(const Grib2Message& message) {
    const std::uint8_t scan = message.grid.scanning_mode;
    if (!offset_points(scan)) return std::nullopt;
    std::string flags;
    for (const auto& [flag, what] : {std::pair<std::uint8_t, const char*>{0x08, "points of odd rows"},
                                     {0x04, "points of even rows"},
                                     {0x02, "points along j"}}) {
        if (!(scan & flag)) continue;
        flags += fmt::format("{}{} offset by half a step (flag 0x{:02X})", flags.empty() ? "" : ", ", what, flag);
    }
    return fmt::format("scanning mode 0x{:02X}: {}, which no regular grid holds, in {}", scan, flags,
                       tarnwell::grib2::tables::field_label(message));
}

namespace {

NativeGridProjection native_projection_kind(const GridDefinition& grid) {
    switch (grid.template_number) {
        case 0:
        case 40:
        // A rotated grid's points have their true coordinates: it is drawn
        // as any curvilinear latitude/longitude grid is, and its winds are
        // turned east and north as they are read (wind_assembly.hpp).
        case 1: return {NativeGridProjection::Geographic{}};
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
        default: return {NativeGridProjection::Other{grid.template_number}};
    }
}

}  // namespace

NativeGridProjection native_projection(const GridDefinition& grid) {
    NativeGridProjection p = native_projection_kind(grid);
    p.uv_relative_to_grid = (grid.resolution_flags & tarnwell::grib2::parser::kUvRelativeToGrid) != 0;
    return p;
}

Result<SelectedField2D, IoError> build_selected_field(const Grib2Message& message, const FieldSelector& selector,
                                                      std::string_view units, double to_unit) {
    const GridDefinition& grid = message.grid;
    if (grid.nx == 0 || grid.ny == 0) {
        return fail(IoError(vorlant_core::VorlantError::InvalidGridShape{grid.nx, grid.ny}));
    }
    auto coordinates = tarnwell::grib2::grid::grid_latlon(grid);
    if (coordinates.latitudes.empty() || coordinates.longitudes.empty()) {
        return fail(IoError::MissingGridCoordinates{selector});
    }
    std::vector<double> values;
    if (auto unpacked = unpack_stored(message, values); !unpacked) return fail(IoError::Grib{unpacked.error().message()});
    if (to_unit != 1.0) {
        for (double& v : values) v *= to_unit;
    }
    normalize_grid_rows(grid, values, coordinates.latitudes, coordinates.longitudes);
    const auto to_float = [](const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); };
    auto lat_lon = VORLANT_TRY(vorlant_core::LatLonGrid::make(grid.nx, grid.ny, to_float(coordinates.latitudes),
                                                              to_float(coordinates.longitudes)));
    auto field = VORLANT_TRY(SelectedField2D::make(selector, units, std::move(lat_lon), to_float(values)));
    field.native_projection = native_projection(grid);
    field.identity = identity_of(message);
    return field;
}

namespace {

// The coordinates of one grid definition, computed and brought into the one
// row order once per file and shared by the file's fields on that grid,
// with the grid's order (grib_decode.hpp), which every field's values then
// go through.
struct PreparedGrid {
    GridDefinition grid;
    std::shared_ptr<const vorlant_core::LatLonGrid> lat_lon;
    std::shared_ptr<const GridOrder> order;
    NativeGridProjection projection;
};

PreparedGrid prepared(const GridDefinition& grid, vorlant_core::LatLonGrid lat_lon, GridOrder order) {
    return PreparedGrid{grid, std::make_shared<vorlant_core::LatLonGrid>(std::move(lat_lon)),
                        std::make_shared<const GridOrder>(std::move(order)), native_projection(grid)};
}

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
// the one row order keeps the stored rows (keeps_stored_rows) and the rows
// are not turned to start at their westernmost point (a full circle).
// Then the coordinates are written straight into the grid's lists: no
// position list to carry through the general reordering.
std::optional<bool> rows_only_flipped(const GridDefinition& grid, const tarnwell::grib2::grid::LatLonLists& c) {
    const std::size_t nx = grid.nx, ny = grid.ny;
    const std::uint8_t scan = grid.scanning_mode;
    if (grid.is_reduced || nx == 0 || ny == 0 || c.latitudes.size() != nx * ny || c.longitudes.size() != nx * ny) {
        return std::nullopt;
    }
    if (!keeps_stored_rows(scan)) return std::nullopt;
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
    if (!keeps_stored_rows(grid.scanning_mode) || nx == 0 || !grid_latlon_rows(grid, 0, 0, nullptr, nullptr)) {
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
    return prepared(grid, std::move(*lat_lon), GridOrder::whole_rows(nx, ny, flipped));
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
        return prepared(grid, std::move(*lat_lon), GridOrder::whole_rows(grid.nx, grid.ny, *flipped));
    }
    // Any other order: the grid's order with its normalised coordinates.
    GridOrder order(grid, true);
    if (order.points() != count || order.lat().size() != count || order.lon().size() != count) return std::nullopt;
    const auto to_float = [](const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); };
    auto lat_lon = vorlant_core::LatLonGrid::make(grid.nx, grid.ny, to_float(order.lat()), to_float(order.lon()));
    if (!lat_lon) return std::nullopt;
    return prepared(grid, std::move(*lat_lon), std::move(order));
}

SharedGridField share(SelectedField2D field) {
    auto grid = std::make_shared<vorlant_core::LatLonGrid>(std::move(field.grid));
    return SharedGridField{std::move(field.selector),          std::move(field.units),    std::move(grid),
                           std::move(field.values),            std::move(field.native_projection),
                           std::move(field.identity),          std::move(field.other_windows)};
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
                                                            std::string_view units, double to_unit,
                                                            FileDecoding& decoding) {
    const GridDefinition& grid = message.grid;
    const auto alone = [&]() -> Result<SharedGridField, IoError> {
        return share(VORLANT_TRY(build_selected_field(message, selector, units, to_unit)));
    };
    if (grid.nx == 0 || grid.ny == 0 || std::size_t(grid.nx) * grid.ny > std::numeric_limits<std::uint32_t>::max()) {
        return alone();
    }
    auto& prepared = decoding.grids;
    auto found = std::find_if(prepared.begin(), prepared.end(),
                              [&](const PreparedGrid& p) { return p.grid == grid; });
    if (found == prepared.end()) {
        // A count the unpacking refuses is refused before the grid's
        // coordinates are computed: a 213-octet message can declare a grid
        // of tens of millions of points whose count it then contradicts.
        if (auto why = unplaced_points(message)) {
            return fail(IoError::Grib{tarnwell::GribError::unpack(std::move(*why)).message()});
        }
        if (auto points = tarnwell::grib2::unpack::points_to_unpack(message); !points) {
            return fail(IoError::Grib{points.error().message()});
        }
        auto made = prepare_grid(grid);
        if (!made) return alone();
        if (prepared.size() == kMostRunDecoding) prepared.erase(prepared.begin());
        prepared.push_back(std::move(*made));
    } else {
        std::rotate(found, found + 1, prepared.end());
    }
    found = prepared.end() - 1;
    auto& values = decoding.unpacked;
    if (auto unpacked = unpack_stored(message, values); !unpacked) return fail(IoError::Grib{unpacked.error().message()});
    const std::size_t count = found->lat_lon->size();
    if (values.size() != count) return alone();
    // Built straight from the (gathered) values into reserved storage: a
    // sized list would be zero-filled first, and a list built from a range
    // view (an input range to the constructor) grows and copies itself.
    std::vector<float> ordered = list_for(decoding, count);
    if (to_unit != 1.0) {
        found->order->gather(values, GridWindow{0, grid.nx, 0, grid.ny}, ordered,
                             [to_unit](double v) { return v * to_unit; });
    } else {
        found->order->gather(values, GridWindow{0, grid.nx, 0, grid.ny}, ordered, Same{});
    }
    return SharedGridField{selector, std::string(units), found->lat_lon, std::move(ordered), found->projection,
                           identity_of(message), {}};
}

// The hours an accumulation sums over: its statistic's range, or for a
// total valid at its hour the hours from the run's start; nothing off whole
// hours.
std::optional<AccumulationWindow> summed_window(const Grib2Message& m) {
    const auto t = message_times(m);
    if (!t) return std::nullopt;
    if (t->statistic) return accumulation_window(m);
    if (t->end < 0 || t->end % 3600 != 0) return std::nullopt;
    return AccumulationWindow{0, static_cast<std::uint32_t>(t->end / 3600)};
}

// The windows of an accumulation other than the chosen message's that its
// file holds for the same want, hour and grid: the best message of each
// window (the earlier on a tie), in file order, decoded as the chosen one.
Result<std::vector<vorlant_core::OtherWindow>, IoError> other_windows(std::span<const Grib2Message> messages,
                                                                      const MessageWant& want, const ReadAt& at,
                                                                      const Grib2Message& chosen,
                                                                      const FieldSelector& selector,
                                                                      std::string_view units, FileDecoding& decoding) {
    struct Best {
        AccumulationWindow window;
        const Grib2Message* message;
        int score;
    };
    const auto own = summed_window(chosen);
    std::vector<Best> best;
    for (const Grib2Message& m : messages) {
        if (&m == &chosen || !want.matches(m)) continue;
        const Assessment a = assess_message(m, want, at, &chosen.grid);
        const auto window = a.score ? summed_window(m) : std::nullopt;
        if (!window || window == own) continue;
        const auto same = std::find_if(best.begin(), best.end(), [&](const Best& b) { return b.window == *window; });
        if (same == best.end()) best.push_back({*window, &m, *a.score});
        else if (*a.score < same->score) *same = Best{*window, &m, *a.score};
    }
    std::vector<vorlant_core::OtherWindow> out;
    for (const Best& b : best) {
        SharedGridField read =
            VORLANT_TRY(build_field_on_shared_grid(*b.message, selector, units, want.to_unit(*b.message), decoding));
        out.push_back({*std::move(read.identity), std::move(read.values)});
    }
    return out;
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
                                             std::move(field.values), std::move(field.native_projection),
                                             std::move(field.identity), std::move(field.other_windows)});
    }
    out.missing = std::move(shared.missing);
    out.set_aside = std::move(shared.set_aside);
    out.duplicates = std::move(shared.duplicates);
    return out;
}

}  // namespace

Result<SharedGridExtraction, IoError> extract_fields_sharing_grids(std::span<const Grib2Message> messages,
                                                                  const std::vector<FieldSelector>& selectors,
                                                                  const ReadAt& at, RunDecoding* prepared) {
    SharedGridExtraction out;
    if (selectors.empty()) return out;
    std::vector<MessageWant> wants;
    wants.reserve(selectors.size());
    for (const FieldSelector& s : selectors) wants.push_back(VORLANT_TRY(MessageWant::for_selector(s)));
    std::vector<MessageChoice> chosen(selectors.size());
    for (const Grib2Message& message : messages) {
        for (std::size_t i = 0; i < selectors.size(); ++i) offer_message(chosen[i], message, wants[i], at);
    }
    RunDecoding this_file;
    FileDecoding& decoding = *(prepared ? prepared : &this_file)->kept_;
    for (std::size_t i = 0; i < selectors.size(); ++i) {
        if (!chosen[i].message) {
            out.missing.push_back(selectors[i]);
            if (auto why = chosen[i].set_aside_text(wants[i], at)) out.set_aside.push_back({selectors[i], std::move(*why)});
            continue;
        }
        if (auto twice = chosen[i].duplicate_text()) out.duplicates.push_back({selectors[i], std::move(*twice)});
        const std::string_view units =
            selectors[i].product.kind == FieldProduct::Probability ? std::string_view("%") : selectors[i].field.unit();
        out.fields.push_back(VORLANT_TRY(build_field_on_shared_grid(
            *chosen[i].message, selectors[i], units, wants[i].to_unit(*chosen[i].message), decoding)));
        if (wants[i].quantity == Quantity::Accumulation) {
            out.fields.back().other_windows =
                VORLANT_TRY(other_windows(messages, wants[i], at, *chosen[i].message, selectors[i], units, decoding));
        }
    }
    VORLANT_TRY(assemble_winds(messages, selectors, at, out));
    return out;
}

Result<PartialExtraction, IoError> extract_fields_from_grib2_partial_inner(std::span<const Grib2Message> messages,
                                                                           const std::vector<FieldSelector>& selectors,
                                                                           const ReadAt& at) {
    return copied_out(VORLANT_TRY(extract_fields_sharing_grids(messages, selectors, at, nullptr)));
}

namespace {

bool is_local_archive(ModelId model, std::span<const std::uint8_t> bytes, std::optional<std::string_view> path) {
    return model == ModelId::Aifs && (earth2_archive::looks_like_earth2_archive(bytes) || has_netcdf_extension(path));
}

Result<SharedGridExtraction, IoError> extract_from_grib2_bytes(ModelId model, std::span<const std::uint8_t> bytes,
                                                               const std::vector<FieldSelector>& selectors,
                                                               const ReadAt& at, RunDecoding* prepared) {
    if (model == ModelId::WrfGdex) return fail(IoError::Wrf{std::string(IoError::kWrfNetcdfUnsupported)});
    auto messages = parse_grib2_messages(bytes);
    if (!messages) return fail(IoError::Grib{messages.error().message()});
    return extract_fields_sharing_grids(*messages, selectors, at, prepared);
}

}  // namespace

Result<PartialExtraction, IoError> extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
    ModelId model, std::span<const std::uint8_t> bytes, std::optional<std::string_view> path,
    const std::vector<FieldSelector>& selectors, std::optional<earth2_archive::Earth2EnsembleSelector> ensemble,
    const ReadAt& at) {
    if (is_local_archive(model, bytes, path)) {
        return earth2_archive::extract_fields_partial_from_bytes_with_selector(
            bytes, path, selectors, ensemble.value_or(earth2_archive::Earth2EnsembleSelector::deterministic()),
            at.forecast_hour);
    }
    return copied_out(VORLANT_TRY(extract_from_grib2_bytes(model, bytes, selectors, at, nullptr)));
}

Result<SharedGridExtraction, IoError> extract_fields_sharing_grids_from_model_bytes(
    ModelId model, std::span<const std::uint8_t> bytes, std::optional<std::string_view> path,
    const std::vector<FieldSelector>& selectors, const ReadAt& at, RunDecoding* prepared) {
    if (is_local_archive(model, bytes, path)) {
        return share_grids(VORLANT_TRY(earth2_archive::extract_fields_partial_from_bytes_with_selector(
            bytes, path, selectors, earth2_archive::Earth2EnsembleSelector::deterministic(), at.forecast_hour)));
    }
    return extract_from_grib2_bytes(model, bytes, selectors, at, prepared);
}

std::vector<float> RunDecoding::take_list(std::size_t count) { return list_for(*kept_, count); }

SharedGridExtraction share_grids(PartialExtraction extraction) {
    SharedGridExtraction out;
    out.fields.reserve(extraction.fields.size());
    for (SelectedField2D& field : extraction.fields) out.fields.push_back(share(std::move(field)));
    out.missing = std::move(extraction.missing);
    out.set_aside = std::move(extraction.set_aside);
    out.duplicates = std::move(extraction.duplicates);
    return out;
}

}  // namespace vorlant_io
