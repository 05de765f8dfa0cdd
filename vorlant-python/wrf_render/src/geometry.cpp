/*
 * Turns a surface spec and a grid's latitudes and longitudes into projected points, extents,
 * corners and layout, and writes these as JSON. The spec gives a projector, the grid goes through
 * a one-entry cache shared by the whole process, and the finite points give the valid extent,
 * which is then padded to the frame's aspect ratio. The cache and each geometry hold the point
 * arrays through shared pointers, so the arrays must not be written to once project_grid has
 * returned. The JSON half reads a finished Geometry and adds members to an object that its caller
 * opens and closes.
 */
#include "vorlant_python/wrf_render/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "vorlant_base/memory.hpp"
#include "vorlant_python/wrf_render/spec_json.hpp"
#include "vorlant_render/memory.hpp"

namespace vorlant_python::wrf_render::projection {

namespace json = vorlant_base::json;
using spec::ProductVisualMode;
using spec::ProjectedSurfaceSpec;

// The order of the values is kept but the shape is not carried along, so a caller takes rows and
// cols from the object itself.
std::vector<float> Array2Data::to_f32() const {
    std::vector<float> out(values.size());
    std::transform(values.begin(), values.end(), out.begin(), [](double v) { return static_cast<float>(v); });
    return out;
}

// Rows and columns are compared, not the number of values: 2 × 6 against 3 × 4 is refused although
// both hold 12.
PyResult<void> ensure_same_shape(const Array2Data& expected, const Array2Data& actual, std::string_view name) {
    if (expected.rows == actual.rows && expected.cols == actual.cols) return {};
    return std::unexpected(PyErrorValue::value_error(fmt::format("{} shape mismatch: expected ({}, {}), got ({}, {})", name,
                                                                 expected.rows, expected.cols, actual.rows,
                                                                 actual.cols)));
}

namespace {

// One of the four is enough. The flag is only reported in the layout object: drawn_map_frame lays
// the map out as titled whatever it says.
bool has_title(const spec::SurfaceSettings& s) {
    return s.title || s.subtitle_left || s.subtitle_center || s.subtitle_right;
}

// The span of an extent side, floored at 1e-12 (also when it is not a number).
double span(double lo, double hi) {
    const double d = hi - lo;
    // An extent without a finite point gives −infinity here, which also falls to the floor, so the
    // ratio of two spans never divides by zero.
    return d >= 1e-12 ? d : 1e-12;
}

// The projected points of the last grid projected, with the coordinates
// and the projector they came from. Every map of a model run's domain passes
// the same coordinate arrays; comparing them bit for bit costs a fraction of
// projecting them again.
struct GridProjectionCache {
    // Guards every field below.
    std::mutex mutex;
    // Empty until the first store. A real key holds at least the projection's index, so the empty
    // cache never matches.
    std::vector<std::uint64_t> projector;
    std::vector<double> lat, lon;
    ProjectedPoints points;
    GridProjectionCacheCounters counters;
};

GridProjectionCache& grid_projections() {
    static GridProjectionCache cache;
    return cache;
}

bool same_bits(std::span<const double> a, std::span<const double> b) {
    // Bits, not values: 0.0 and −0.0 differ, while a NaN equals itself, so a grid with missing
    // coordinates can still hit. The test for empty keeps null pointers away from memcmp.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

// A copy of a grid-size array in fresh memory: its pages are mapped side by
// side first (a first touch is slow on a virtual machine).
void copy_into(std::vector<double>& to, std::span<const double> from) {
    if (to.capacity() < from.size()) {
        // The old buffer is dropped before the new one is reserved, so the two are never held
        // together; its contents are about to be replaced anyway.
        to = std::vector<double>();
        vorlant_base::reserve_large(to, from.size());
        vorlant_render::populate_in_parallel(to.data(), from.size() * sizeof(double));
    }
    to.assign(from.begin(), from.end());
}

}  // namespace

// Looks the inputs up under the lock, projects without it, and locks again to store. Two threads
// that miss on the same grid both project it and both count a miss; the later store wins, and each
// returns its own points.
ProjectedPoints project_grid(const Projector& projector, std::span<const double> lat, std::span<const double> lon) {
    // Values beyond the shorter array are ignored, in the comparison as well as in the projection.
    const std::size_t n = std::min(lat.size(), lon.size());
    lat = lat.first(n);
    lon = lon.first(n);
    GridProjectionCache& c = grid_projections();
    std::vector<std::uint64_t> key = projector.key_bits();
    {
        const std::lock_guard lock(c.mutex);
        // The projector's few numbers are compared first, so another projection is told apart
        // without reading the arrays.
        if (c.projector == key && same_bits(c.lat, lat) && same_bits(c.lon, lon)) {
            ++c.counters.hits;
            return c.points;
        }
        ++c.counters.misses;
    }
    // The points are shared with the cache, never copied: maps only read them.
    auto x = std::make_shared<std::vector<double>>();
    auto y = std::make_shared<std::vector<double>>();
    vorlant_base::reserve_large(*x, n);
    vorlant_base::reserve_large(*y, n);
    vorlant_render::populate_in_parallel(x->data(), n * sizeof(double));
    vorlant_render::populate_in_parallel(y->data(), n * sizeof(double));
    // Sized before the loop, because the pieces write through data() at fixed offsets and the
    // arrays must not move or grow meanwhile.
    x->resize(n);
    y->resize(n);
    // Pieces of the grid projected side by side over the data-parallel pool;
    // each starts at a multiple of four, so every point takes the same road
    // through project_many (four points at a time, or one) as in one piece.
    constexpr std::size_t kPiece = std::size_t{1} << 14;
    // The count is rounded up: 40000 points make 3 pieces, starting at 0, 16384 and 32768, the
    // last with 7232 points. No points make no pieces.
    tbb::parallel_for(std::size_t{0}, (n + kPiece - 1) / kPiece, [&](std::size_t k) {
        const std::size_t from = k * kPiece, count = std::min(kPiece, n - from);
        projector.project_many(lat.data() + from, lon.data() + from, count, x->data() + from, y->data() + from);
    });
    ProjectedPoints points{std::move(x), std::move(y)};
    // Key, coordinates and points are replaced under one lock, so no lookup can match one grid's
    // coordinates with another grid's points.
    const std::lock_guard lock(c.mutex);
    c.projector = std::move(key);
    copy_into(c.lat, lat);
    copy_into(c.lon, lon);
    c.points = points;
    return points;
}

GridProjectionCacheCounters grid_projection_cache_counters() {
    GridProjectionCache& c = grid_projections();
    const std::lock_guard lock(c.mutex);
    return c.counters;
}

// lat brings the shape as well as its values; lon is flat, in the same row by row order.
PyResult<Geometry> prepare_projected_surface_with_aspect(const ProjectedSurfaceSpec& spec, const Array2Data& lat,
                                                         std::span<const double> lon, double frame_aspect) {
    Projector projector = VORLANT_TRY(projector_from_spec(spec.projection));
    if (std::holds_alternative<Projector::LatLon>(projector.value())) {
        // Drawn about the grid's own longitudes, so that a grid across 180°
        // and the basemap on both sides of it stay in one piece.
        projector = Projector(Projector::LatLon{latitude_longitude_centre(lon, lat.rows, lat.cols)});
    }
    const spec::SurfaceSettings& s = spec.surface;
    Geometry g{.x = nullptr,
               .y = nullptr,
               .corners = {},
               .valid_extent = {},
               .padded_extent = {},
               .projector = projector,
               .plot_rect = drawn_map_frame(spec),
               .width = s.width.value_or(kDefaultWidth),
               .height = s.height.value_or(kDefaultHeight),
               .visual_mode = s.visual_mode.value_or(ProductVisualMode::FilledMeteorology),
               .colorbar = s.colorbar.value_or(true),
               .has_title = has_title(s)};

    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Starts inside out, so the first finite point sets all four sides.
    ProjectedExtent valid{kInf, -kInf, kInf, -kInf};
    const std::size_t n = std::min(lat.values.size(), lon.size());
    auto [px, py] = project_grid(projector, lat.values, lon);
    g.x = std::move(px);
    g.y = std::move(py);
    const std::vector<double>& xs = *g.x;
    const std::vector<double>& ys = *g.y;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = xs[i];
        const double y = ys[i];
        // A point with one bad coordinate is left out of the extent but keeps its place in x and
        // y.
        if (std::isfinite(x) && std::isfinite(y)) {
            valid.x_min = std::min(valid.x_min, x);
            valid.x_max = std::max(valid.x_max, x);
            valid.y_min = std::min(valid.y_min, y);
            valid.y_max = std::max(valid.y_max, y);
        }
    }
    g.valid_extent = valid;

    // Row 0 is the top row.
    const std::size_t rows = lat.rows;
    const std::size_t cols = lat.cols;
    // The position in this list is the index written to the document, so reordering the entries
    // changes the output.
    const struct {
        std::string_view name;
        std::size_t r, c;
    } corners[4] = {{"top_left", 0, 0}, {"bottom_right", rows - 1, cols - 1}, {"bottom_left", rows - 1, 0},
                    {"top_right", 0, cols - 1}};
    for (std::size_t i = 0; i < 4; ++i) {
        // In an empty grid rows − 1 or cols − 1 wraps round to an index past the end, and the
        // tests below turn the corner into NaN.
        const std::size_t at = corners[i].r * cols + corners[i].c;
        const double la = at < lat.values.size() ? lat.values[at] : std::nan("");
        const double lo = at < lon.size() ? lon[at] : std::nan("");
        // The grid's own projection of the corner, so that a corner and its
        // grid point never differ in the last bits.
        const auto [x, y] = at < n ? std::pair{xs[at], ys[at]} : projector.project(la, lo);
        g.corners[i] = ProjectedCorner{corners[i].name, i, la, lo, x, y};
    }

    // Centre the data in an extent of the frame's shape.
    const double span_x = span(valid.x_min, valid.x_max);
    const double span_y = span(valid.y_min, valid.y_max);
    ProjectedExtent padded = valid;
    if (span_x / span_y <= frame_aspect) {
        // Too narrow for the frame: spans of 100 × 100 at an aspect of 1.5 get (150 − 100) / 2 =
        // 25 on the left and right, making 150 × 100.
        const double pad = (frame_aspect * span_y - span_x) / 2;
        padded.x_min -= pad;
        padded.x_max += pad;
    } else {
        // Too wide: 300 × 100 at 1.5 gets (200 − 100) / 2 = 50 below and above, making 300 × 200.
        const double pad = (span_x / frame_aspect - span_y) / 2;
        padded.y_min -= pad;
        padded.y_max += pad;
    }
    g.padded_extent = padded;
    return g;
}

namespace {

void write_extent_object(json::Writer& w, const ProjectedExtent& e) {
    w.begin_object();
    w.key("x_min").f64(e.x_min);
    w.key("x_max").f64(e.x_max);
    w.key("y_min").f64(e.y_min);
    w.key("y_max").f64(e.y_max);
    w.end_object();
}

// Readers take the sides by position, so the order x_min, x_max, y_min, y_max is part of the
// format.
void write_extent_array(json::Writer& w, const ProjectedExtent& e) {
    w.begin_array().f64(e.x_min).f64(e.x_max).f64(e.y_min).f64(e.y_max).end_array();
}

// Tests before adding, as the sum itself would wrap: for a = 4294967290 only 5 more fit, so b = 10
// gives 4294967295.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// The ends are exclusive: x = 10 with width 5 covers pixels 10 to 14 and writes x_end 15.
void write_pixel_bounds(json::Writer& w, const PlotRect& r) {
    w.begin_object();
    w.key("x_start").u64(r.x);
    w.key("y_start").u64(r.y);
    w.key("x_end").u64(saturating_add(r.x, r.width));
    w.key("y_end").u64(saturating_add(r.y, r.height));
    w.end_object();
}

}  // namespace

// The geometry and overlay documents both call this, so a key changed here changes in both.
void write_geometry_members(json::Writer& w, const ProjectedSurfaceSpec& spec, const Geometry& g, std::size_t ny,
                            std::size_t nx) {
    w.key("grid_shape").begin_object();
    w.key("ny").u64(ny);
    w.key("nx").u64(nx);
    w.end_object();
    w.key("pixel_bounds");
    write_pixel_bounds(w, g.plot_rect);
    // This is the extent padded to the frame; the data's own range follows under
    // valid_data_extent.
    w.key("data_extent");
    write_extent_array(w, g.padded_extent);
    w.key("valid_data_extent");
    write_extent_array(w, g.valid_extent);
    w.key("projection_info");
    write_proj_parameters(w, g.projector.projection_info());
    w.key("projection");
    write_projection_metadata(w, spec.projection, g.projector);
    w.key("extents").begin_object();
    w.key("padded");
    write_extent_object(w, g.padded_extent);
    w.key("valid");
    write_extent_object(w, g.valid_extent);
    w.end_object();
    w.key("layout").begin_object();
    w.key("width").u64(g.width);
    w.key("height").u64(g.height);
    w.key("colorbar").boolean(g.colorbar);
    w.key("has_title").boolean(g.has_title);
    w.key("visual_mode").write(g.visual_mode);
    w.key("crop_top").u64(0);
    w.key("pixel_bounds");
    write_pixel_bounds(w, g.plot_rect);
    w.end_object();
    w.key("projected_corners").begin_array();
    for (const ProjectedCorner& c : g.corners) {
        w.begin_object();
        w.key("index").u64(c.index);
        w.key("grid_corner").string(c.grid_corner);
        w.key("lat").f64(c.lat);
        w.key("lon").f64(c.lon);
        w.key("x").f64(c.x);
        w.key("y").f64(c.y);
        w.end_object();
    }
    w.end_array();
}

PyResult<std::string> geometry_description_text(const ProjectedSurfaceSpec& spec, const Array2Data& lat,
                                                std::span<const double> lon, bool include_projected_domain) {
    // A spec that gives no projector ends the call here, before anything is written.
    const Geometry g = VORLANT_TRY(prepare_projected_surface(spec, lat, lon));
    json::Writer w;
    w.begin_object();
    w.key("kind").string("projected_geometry");
    w.key("schema_version").u64(1);
    write_geometry_members(w, spec, g, lat.rows, lat.cols);
    // These arrays hold a number for every grid point, so they are written only on request.
    if (include_projected_domain) {
        w.key("projected_domain").begin_object();
        w.key("x").write(*g.x);
        w.key("y").write(*g.y);
        w.key("extent");
        write_extent_object(w, g.padded_extent);
        w.end_object();
    }
    w.end_object();
    return std::move(w).take();
}

}  // namespace vorlant_python::wrf_render::projection
