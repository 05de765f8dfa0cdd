#include "vorlant_render/projected_map.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_reduce.h>

#include "huge_pages.hpp"
#include "vorlant_base/spare_doubles.hpp"
#include "segment_clip.hpp"
#include "shared_cache_sizes.hpp"
#include "shared_store.hpp"

namespace vorlant_render::projected_map {

namespace {

using features::LonLat;
using overlay::PointBuffer;
using overlay::ProjectedPolygon;
using overlay::ProjectedPolyline;
using projection::normalize_longitude;
using vorlant_base::fail;

constexpr double kInf = std::numeric_limits<double>::infinity();

ProjectedMapError error(std::string text) { return ProjectedMapError{std::move(text)}; }

bool finite(double v) { return std::isfinite(v); }

// A growing rectangle; empty (infinite bounds) until a point is added.
struct Extent {
    double x_min = kInf;
    double x_max = -kInf;
    double y_min = kInf;
    double y_max = -kInf;

    void add(double x, double y) {
        x_min = std::min(x_min, x);
        x_max = std::max(x_max, x);
        y_min = std::min(y_min, y);
        y_max = std::max(y_max, y);
    }
    void add(const Extent& o) {
        x_min = std::min(x_min, o.x_min);
        x_max = std::max(x_max, o.x_max);
        y_min = std::min(y_min, o.y_min);
        y_max = std::max(y_max, o.y_max);
    }
    [[nodiscard]] bool is_finite() const { return finite(x_min) && finite(x_max) && finite(y_min) && finite(y_max); }
};

// The grid points projected in blocks on the shared pool; every block writes
// its own slice of x and y and returns its extents, so the result does not
// depend on how the blocks were cut.
struct GridExtents {
    Extent full;
    Extent crop;
};

constexpr std::size_t kGridGrain = 16384;

// --- Grids evenly spaced on the map's plane ------------------------------------------
//
// A map drawn in its grid's own projection (an HRRR or NAM grid on its
// Lambert cone, a polar grid on its plane) holds the grid's points evenly
// spaced on the plane: each is the first one plus whole steps along the rows
// and the columns. Projecting every point's latitude and longitude again
// (both computed per point from that lattice when the grid was decoded)
// cost a third of such a map. The lattice is fitted to a few thousand
// projected points and checked against them, the grid's edges included,
// and every point is placed by it: the places differ from the projected
// ones by the rounding of single-precision latitudes and longitudes (a
// metre or two on a 3 km grid).

// Grids smaller than this are projected point by point: they cost little.
constexpr std::size_t kMinLatticePoints = std::size_t{1} << 16;
// How far a point may lie from the fitted lattice, in grid steps: far above
// the coordinates' rounding, far below a pixel of any map of the grid.
constexpr double kLatticeTolerance = 0.01;
// Sample rows and columns of the fit.
constexpr std::size_t kLatticeSamples = 33;

// The lattice of a grid's points on the projector's plane, or none: a grid
// too small to gain from it, a projection grids are not defined on, a point
// that is not finite, or points that do not lie on one lattice (a
// latitude/longitude grid on a cone, a curvilinear grid).
std::optional<GridLattice> plane_lattice(std::span<const float> lats, std::span<const float> lons, std::size_t n,
                                          const ProjectionProjector& projector) {
    const bool plane_of_grids = std::holds_alternative<projection::LambertConformal>(projector.value) ||
                                std::holds_alternative<ProjectionProjector::PolarStereographic>(projector.value) ||
                                std::holds_alternative<ProjectionProjector::Mercator>(projector.value);
    if (!plane_of_grids || n < kMinLatticePoints) return std::nullopt;
    bool all_finite = true;
    for (std::size_t k = 0; k < n; ++k) all_finite &= (lats[k] - lats[k]) + (lons[k] - lons[k]) == 0.0f;
    if (!all_finite) return std::nullopt;
    const auto point = [&](std::size_t k) { return projector.project(lats[k], lons[k]); };
    const auto distance = [](double dx, double dy) { return std::hypot(dx, dy); };

    // The row length: where the step from one point to the next stops
    // being the first step.
    const auto p0 = point(0);
    auto previous = point(1);
    const double sx = previous.first - p0.first, sy = previous.second - p0.second;
    const double tol = kLatticeTolerance * distance(sx, sy);
    if (!(tol > 0.0)) return std::nullopt;
    std::size_t nx = 0;
    for (std::size_t k = 1; k + 1 < n && k < n / 2; ++k) {
        const auto next = point(k + 1);
        if (distance(next.first - previous.first - sx, next.second - previous.second - sy) > tol) {
            nx = k + 1;
            break;
        }
        previous = next;
    }
    if (nx < 2 || n % nx != 0 || n / nx < 2) return std::nullopt;
    GridLattice l;
    l.nx = nx;
    l.ny = n / nx;

    // A least-squares fit over a product of sample columns and rows: the
    // two directions separate, each a mean of differences from the centre.
    const auto samples = [](std::size_t count) {
        std::vector<std::size_t> out;
        const std::size_t m = std::min(count, kLatticeSamples);
        for (std::size_t t = 0; t < m; ++t) out.push_back(t * (count - 1) / (m - 1));
        return out;
    };
    const std::vector<std::size_t> is = samples(l.nx), js = samples(l.ny);
    for (const std::size_t i : is) l.ic += double(i);
    for (const std::size_t j : js) l.jc += double(j);
    l.ic /= double(is.size());
    l.jc /= double(js.size());
    std::vector<std::pair<double, double>> projected;
    projected.reserve(is.size() * js.size());
    for (const std::size_t j : js) {
        for (const std::size_t i : is) {
            projected.push_back(point(j * l.nx + i));
            l.xc += projected.back().first;
            l.yc += projected.back().second;
        }
    }
    l.xc /= double(projected.size());
    l.yc /= double(projected.size());
    double sii = 0, sjj = 0;
    for (const std::size_t i : is) sii += (double(i) - l.ic) * (double(i) - l.ic);
    for (const std::size_t j : js) sjj += (double(j) - l.jc) * (double(j) - l.jc);
    std::size_t k = 0;
    for (const std::size_t j : js) {
        for (const std::size_t i : is) {
            const auto [x, y] = projected[k++];
            l.xi += (double(i) - l.ic) * (x - l.xc);
            l.yi += (double(i) - l.ic) * (y - l.yc);
            l.xj += (double(j) - l.jc) * (x - l.xc);
            l.yj += (double(j) - l.jc) * (y - l.yc);
        }
    }
    l.xi /= sii * double(js.size());
    l.yi /= sii * double(js.size());
    l.xj /= sjj * double(is.size());
    l.yj /= sjj * double(is.size());

    // Every sample and every point of the grid's edges within tolerance of
    // a step.
    const double check = kLatticeTolerance * std::min(distance(l.xi, l.yi), distance(l.xj, l.yj));
    if (!(check > 0.0)) return std::nullopt;
    const auto on_lattice = [&](std::size_t i, std::size_t j, std::pair<double, double> p) {
        const auto [x, y] = l.at(i, j);
        return distance(p.first - x, p.second - y) <= check;
    };
    k = 0;
    for (const std::size_t j : js) {
        for (const std::size_t i : is) {
            if (!on_lattice(i, j, projected[k++])) return std::nullopt;
        }
    }
    for (std::size_t i = 0; i < l.nx; ++i) {
        for (const std::size_t j : {std::size_t{0}, l.ny - 1}) {
            if (!on_lattice(i, j, point(j * l.nx + i))) return std::nullopt;
        }
    }
    for (std::size_t j = 0; j < l.ny; ++j) {
        for (const std::size_t i : {std::size_t{0}, l.nx - 1}) {
            if (!on_lattice(i, j, point(j * l.nx + i))) return std::nullopt;
        }
    }
    return l;
}

// The grid's points placed by its lattice, with their extents (the full
// extent is the corners'; the crop's that of the points it contains).
GridExtents place_on_lattice(const GridLattice& l, std::span<const float> lats, std::span<const float> lons,
                             const std::optional<GeographicBounds>& crop, std::vector<double>& xs,
                             std::vector<double>& ys) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, l.ny), [&](const tbb::blocked_range<std::size_t>& rows) {
        for (std::size_t j = rows.begin(); j < rows.end(); ++j) {
            for (std::size_t i = 0; i < l.nx; ++i) {
                const auto [x, y] = l.at(i, j);
                xs[j * l.nx + i] = x;
                ys[j * l.nx + i] = y;
            }
        }
    });
    GridExtents out;
    for (const std::size_t k : {std::size_t{0}, l.nx - 1, (l.ny - 1) * l.nx, l.ny * l.nx - 1}) out.full.add(xs[k], ys[k]);
    if (!crop) {
        out.crop = out.full;
        return out;
    }
    const GeographicBoundsTest in_crop(*crop);
    out.crop = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, l.nx * l.ny, kGridGrain), Extent{},
        [&](const tbb::blocked_range<std::size_t>& r, Extent acc) {
            for (std::size_t k = r.begin(); k < r.end(); ++k) {
                if (in_crop.contains(lats[k], lons[k])) acc.add(xs[k], ys[k]);
            }
            return acc;
        },
        [](Extent a, const Extent& b) {
            a.add(b);
            return a;
        });
    return out;
}

// `placed` (when given) is set to the lattice the points were placed by.
GridExtents project_grid(std::span<const float> lats, std::span<const float> lons, std::size_t n,
                         const ProjectionProjector& projector, const std::optional<GeographicBounds>& crop,
                         std::vector<double>& xs, std::vector<double>& ys, std::optional<GridLattice>* placed) {
    if (const auto lattice = plane_lattice(lats, lons, n, projector)) {
        if (placed != nullptr) *placed = lattice;
        return place_on_lattice(*lattice, lats, lons, crop, xs, ys);
    }
    std::optional<GeographicBoundsTest> in_crop;
    if (crop) in_crop.emplace(*crop);
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, n, kGridGrain), GridExtents{},
        [&](const tbb::blocked_range<std::size_t>& r, GridExtents acc) {
            for (std::size_t i = r.begin(); i < r.end(); ++i) {
                const double lat = lats[i];
                const double lon = lons[i];
                const auto [x, y] = projector.project(lat, lon);
                xs[i] = x;
                ys[i] = y;
                if (!finite(x) || !finite(y)) continue;
                acc.full.add(x, y);
                if (!in_crop || in_crop->contains(lat, lon)) acc.crop.add(x, y);
            }
            return acc;
        },
        [](GridExtents a, const GridExtents& b) {
            a.full.add(b.full);
            a.crop.add(b.crop);
            return a;
        });
}

// The crop's outline (and, for wide crops, an interior lattice) in projected
// space: a conic or polar frame bulges beyond the projected corners.
Extent sampled_crop_extent(const GeographicBounds& crop, const ProjectionProjector& projector) {
    Extent e;
    auto add = [&](double lat, double lon) {
        const auto [x, y] = projector.project(lat, lon);
        if (finite(x) && finite(y)) e.add(x, y);
    };
    const double span = crop.longitude_span();
    const int n = span >= 300.0 ? 180 : 96;
    const double w0 = normalize_longitude(crop.west);
    double sweep = 360.0;
    if (!(span >= 359.0)) {
        sweep = normalize_longitude(crop.east) - w0;
        if (sweep < 0.0) sweep += 360.0;
    }
    for (int j = 0; j <= n; ++j) {
        const double lon = normalize_longitude(w0 + sweep * j / n);
        add(crop.south, lon);
        add(crop.north, lon);
    }
    const double height = crop.north - crop.south;
    for (int k = 0; k <= n; ++k) {
        const double lat = crop.south + height * k / n;
        add(lat, crop.west);
        add(lat, crop.east);
    }
    if (std::abs(height) >= 120.0 || span >= 300.0) {
        for (int l = 0; l <= 72; ++l) {
            const double lat = crop.south + height * l / 72;
            for (int v = 0; v <= 180; ++v) add(lat, normalize_longitude(w0 + sweep * v / 180));
        }
    }
    return e;
}

// Coordinate arrays of maps nobody holds any more, kept for the next map.
// A process drawing one domain after another builds a map of the same grid
// every time; fresh arrays of an HRRR-size grid (15 MB each) cost thousands
// of page faults on their first write, more than projecting the grid.
// Only large arrays are kept, and a few of them.
struct SpareCoordinates {
    std::mutex m;
    std::vector<std::pair<std::vector<double>, std::vector<double>>> pairs;
};

constexpr std::size_t kSparePairs = 2;

SpareCoordinates& spare_coordinates() {
    static SpareCoordinates* const s = new SpareCoordinates;  // never destroyed: maps may die at exit
    return *s;
}

// Keeps a pair for the next map, letting the oldest kept one go when full.
void keep_spare(std::vector<double>&& x, std::vector<double>&& y) {
    SpareCoordinates& s = spare_coordinates();
    const std::lock_guard lock(s.m);
    if (s.pairs.size() >= kSparePairs) s.pairs.erase(s.pairs.begin());
    s.pairs.emplace_back(std::move(x), std::move(y));
}

// Arrays of exactly `n` elements for the grid's coordinates: kept ones when
// there are (their old values are all overwritten by the projection), else
// fresh ones, cleared on this thread with the huge-page hint.
void coordinate_arrays(std::size_t n, std::vector<double>& x, std::vector<double>& y) {
    {
        SpareCoordinates& s = spare_coordinates();
        const std::lock_guard lock(s.m);
        const auto fits = std::find_if(s.pairs.begin(), s.pairs.end(), [&](const auto& p) {
            return p.first.capacity() >= n && p.second.capacity() >= n;
        });
        if (fits != s.pairs.end()) {
            x = std::move(fits->first);
            y = std::move(fits->second);
            s.pairs.erase(fits);
        }
    }
    // Else the room of lists another step is done with (the unpacking of
    // the grid's messages), whose pages are backed already.
    if (x.capacity() < n) x = vorlant_base::take_spare_doubles(n);
    if (y.capacity() < n) y = vorlant_base::take_spare_doubles(n);
    const bool fresh_x = x.capacity() < n, fresh_y = y.capacity() < n;
    detail::reserve_advised(x, n);
    detail::reserve_advised(y, n);
    if (fresh_x || fresh_y) {
        tbb::parallel_invoke([&] { if (fresh_x) detail::populate_in_parallel(x.data(), n * sizeof(double)); },
                             [&] { if (fresh_y) detail::populate_in_parallel(y.data(), n * sizeof(double)); });
    }
    x.resize(n);
    y.resize(n);
}

Result<void, ProjectedMapError> check_arrays(std::span<const float> lats, std::span<const float> lons) {
    if (lats.size() != lons.size()) return fail(error("lat/lon arrays must have the same length"));
    if (lats.empty()) return fail(error("lat/lon arrays must not be empty"));
    return {};
}

// The line cutter of one map: the clip, filter and jump limit are fixed, the
// style changes per layer.
struct LineCutter {
    const ProjectionProjector& projector;
    const std::optional<GeographicBounds>& filter;
    ClipRect clip;
    double max_jump;
    std::vector<ProjectedPolyline>& lines;
    LineRun run;

    void push(double lon, double lat, std::uint32_t color, std::uint32_t width, std::uint8_t kind) {
        push_projected_line_point(lines, run, projector, filter, clip, color, width, kind, max_jump, lon, lat);
    }
    void close(std::uint32_t color, std::uint32_t width, std::uint8_t kind) {
        close_projected_line(lines, run, color, width, kind);
    }
};

// Calls `f(lon, lat)` for the densified points of the segments [first,
// last) of a polyline or ring: segment 0 is the first vertex as given,
// segment i > 0 the points after vertex i - 1 up to vertex i. Between two
// finite vertices the number of steps is bounded by a full turn of latitude,
// so that a damaged file with absurd latitudes cannot make the loop run for
// ever.
template <class F>
void for_each_densified_segment(std::span<const LonLat> vertices, std::size_t first, std::size_t last, double step,
                                F&& f) {
    const double max_count = std::ceil(360.0 / step);
    for (std::size_t i = first; i < last; ++i) {
        if (i == 0) {
            f(vertices[0].first, vertices[0].second);
            continue;
        }
        const auto [lon1, lat1] = vertices[i - 1];
        const auto [lon2, lat2] = vertices[i];
        if (!(finite(lon1) && finite(lat1) && finite(lon2) && finite(lat2))) {
            f(normalize_longitude(lon2), lat2);
            continue;
        }
        const double n1 = normalize_longitude(lon1);
        double dlon = normalize_longitude(lon2) - n1;
        if (dlon > 180.0) dlon -= 360.0;
        else if (dlon < -180.0) dlon += 360.0;
        const double dlat = lat2 - lat1;
        const double count = std::min(std::max(std::ceil(std::max(std::abs(dlon), std::abs(dlat)) / step), 1.0),
                                      max_count);
        const int steps = static_cast<int>(count);
        for (int j = 1; j <= steps; ++j) {
            f(normalize_longitude(n1 + dlon * j / count), lat1 + dlat * j / count);
        }
    }
}

// Every densified point of a polyline or ring.
template <class F>
void for_each_densified(std::span<const LonLat> vertices, double step, F&& f) {
    for_each_densified_segment(vertices, 0, vertices.size(), step, std::forward<F>(f));
}

struct DetailSteps {
    double line_step;
    double polygon_step;
};

DetailSteps steps_for(BasemapDetail detail) {
    switch (detail) {
        case BasemapDetail::Conus: return {0.65, 1.0};
        case BasemapDetail::Broad: return {0.9, 1.5};
        case BasemapDetail::World: return {1.25, 2.0};
    }
    return {0.65, 1.0};
}

void add_graticule(LineCutter& cutter, BasemapDetail detail) {
    const bool broad = detail == BasemapDetail::Broad;
    const std::vector<double> parallels =
        broad ? std::vector<double>{-60, -40, -20, 0, 20, 40, 60, 80} : std::vector<double>{-60, -30, 0, 30, 60};
    const double meridian_every = broad ? 20.0 : 30.0;
    const double step = broad ? 1.0 : 2.0;
    const std::uint32_t color = color::Rgba{42, 52, 66, static_cast<std::uint8_t>(broad ? 24 : 30)}.to_u32();
    constexpr std::uint32_t kWidth = 1;
    constexpr std::uint8_t kKind = 5;
    for (double lat : parallels) {
        for (int i = 0; -180.0 + i * step <= 180.0; ++i) cutter.push(-180.0 + i * step, lat, color, kWidth, kKind);
        cutter.close(color, kWidth, kKind);
    }
    for (int m = 0; -180.0 + m * meridian_every <= 180.0; ++m) {
        const double lon = -180.0 + m * meridian_every;
        for (int i = 0; -80.0 + i * step <= 80.0; ++i) cutter.push(lon, -80.0 + i * step, color, kWidth, kKind);
        cutter.close(color, kWidth, kKind);
    }
}

// Consecutive items cut as one task, split where the running vertex count
// passes `per_chunk`: a coastline has thousands of vertices, a county line a
// few, so equal item counts would make uneven tasks. The split depends on the
// data alone.
template <class Item, class Size>
std::vector<std::size_t> chunk_starts(const std::vector<Item>& items, Size vertices_of, std::size_t per_chunk) {
    std::vector<std::size_t> starts;
    std::size_t in_chunk = per_chunk;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (in_chunk >= per_chunk) {
            starts.push_back(i);
            in_chunk = 0;
        }
        in_chunk += vertices_of(items[i]) + 1;
    }
    starts.push_back(items.size());
    return starts;
}

// Every chunk's output in chunk order.
template <class T>
void append_in_order(std::vector<T>& out, std::vector<std::vector<T>>& parts) {
    std::size_t total = out.size();
    for (const auto& p : parts) total += p.size();
    out.reserve(total);
    for (auto& p : parts) {
        for (T& t : p) out.push_back(std::move(t));
    }
}

constexpr std::size_t kVerticesPerChunk = 4096;

// A polyline opens and closes its own runs, so the pieces of one line depend
// on that line alone: the lines are cut side by side and their pieces kept
// in layer and line order, as when cut one after another.
void add_basemap_lines(std::vector<ProjectedPolyline>& out, const LineCutter& shape,
                       const std::vector<features::StyledLonLatLayer>& layers, double step) {
    struct Item {
        const features::StyledLonLatLayer* layer;
        const features::Polyline* line;
    };
    std::vector<Item> items;
    for (const features::StyledLonLatLayer& layer : layers) {
        for (const features::Polyline& line : layer.lines) items.push_back({&layer, &line});
    }
    const std::vector<std::size_t> starts =
        chunk_starts(items, [](const Item& i) { return i.line->size(); }, kVerticesPerChunk);
    std::vector<std::vector<ProjectedPolyline>> parts(starts.size() - 1);
    tbb::parallel_for(std::size_t{0}, parts.size(), [&](std::size_t c) {
        LineCutter cutter{shape.projector, shape.filter, shape.clip, shape.max_jump, parts[c], {}};
        for (std::size_t k = starts[c]; k < starts[c + 1]; ++k) {
            const features::StyledLonLatLayer& layer = *items[k].layer;
            const std::uint32_t color = layer.color.to_u32();
            for_each_densified(*items[k].line, step, [&](double lon, double lat) {
                cutter.push(lon, lat, color, layer.width, layer.kind);
            });
            cutter.close(color, layer.width, layer.kind);
        }
    });
    append_in_order(out, parts);
}

bool meets(const Extent& box, const ClipRect& clip) {
    return box.x_min <= clip.x_max && box.x_max >= clip.x_min && box.y_min <= clip.y_max && box.y_max >= clip.y_min;
}

// A ring's projected points (those that project) and their extent. A long
// ring, a continent's coast, is projected in pieces side by side that are
// joined in order: the points are those of one pass, and the extent is a
// minimum and maximum, whatever the order.
void project_ring(const features::Ring& ring, double step, const ProjectionProjector& projector, PointBuffer& points,
                  Extent& box) {
    const auto project = [&](std::size_t first, std::size_t last, PointBuffer& to, Extent& extent) {
        for_each_densified_segment(ring, first, last, step, [&](double lon, double lat) {
            const auto [x, y] = projector.project(lat, lon);
            if (!finite(x) || !finite(y)) return;
            to.emplace_back(x, y);
            extent.add(x, y);
        });
    };
    const std::size_t n = ring.size();
    if (n < 2 * kVerticesPerChunk) return project(0, n, points, box);
    const std::size_t pieces = (n + kVerticesPerChunk - 1) / kVerticesPerChunk;
    std::vector<PointBuffer> parts(pieces);
    std::vector<Extent> boxes(pieces);
    tbb::parallel_for(std::size_t{0}, pieces, [&](std::size_t p) {
        project(p * kVerticesPerChunk, std::min(n, (p + 1) * kVerticesPerChunk), parts[p], boxes[p]);
    });
    std::size_t total = points.size();
    for (const PointBuffer& part : parts) total += part.size();
    points.reserve(total);
    for (std::size_t p = 0; p < pieces; ++p) {
        points.insert(points.end(), parts[p].begin(), parts[p].end());
        box.add(boxes[p]);
    }
}

ClipRect widened(const ClipRect& r, double margin) {
    const double m = std::fmax(margin, 0.0) / 2.0;
    const double dx = (r.x_max - r.x_min) * m;
    const double dy = (r.y_max - r.y_min) * m;
    return {r.x_min - dx, r.x_max + dx, r.y_min - dy, r.y_max + dy};
}

ClipRect widened(const request::ProjectedDomain& d, double margin) {
    return widened(ClipRect{d.extent[0], d.extent[1], d.extent[2], d.extent[3]}, margin);
}

// The extent padded by pad_fraction of itself and grown on its short side
// to the aspect (width / height): the frame a map is drawn in.
Extent framed(Extent extent, double pad_fraction, double target_aspect) {
    // fmax: a NaN setting counts as its floor, like a value below it.
    const double pad = std::fmax(pad_fraction, 0.0);
    const double pad_x = pad * (extent.x_max - extent.x_min) / 2.0;
    const double pad_y = pad * (extent.y_max - extent.y_min) / 2.0;
    extent.x_min -= pad_x;
    extent.x_max += pad_x;
    extent.y_min -= pad_y;
    extent.y_max += pad_y;

    const double aspect = std::fmax(target_aspect, 1e-6);
    const double width = extent.x_max - extent.x_min;
    const double height = extent.y_max - extent.y_min;
    if (width / std::max(height, 1e-12) > aspect) {
        const double grow = (width / aspect - height) / 2.0;
        extent.y_min -= grow;
        extent.y_max += grow;
    } else {
        const double grow = (aspect * height - width) / 2.0;
        extent.x_min -= grow;
        extent.x_max += grow;
    }
    return extent;
}

// The frame a crop gives its map, widened by the fills' margin, known
// before the grid is projected; and the meridian the projection is centred
// on, whose opposite tears a ring across it (none on the polar planes, which
// hold every longitude in one piece).
struct FillReach {
    ClipRect clip;
    std::optional<double> central_longitude;
};

std::optional<double> central_longitude_of(const ProjectionProjector& projector) {
    if (std::holds_alternative<ProjectionProjector::PolarStereographic>(projector.value)) return std::nullopt;
    return std::visit([](const auto& p) { return p.central_longitude; }, projector.value);
}

// Whether a ring can show in the frame: its longitude/latitude box, taken
// within half a turn of the central meridian, projected along its edges
// (every degree) meets the clip, which the projected ring, inside the
// projection of its box, then may too. Only a ring the projection keeps in
// one piece is taken this way: one across the meridian where it tears, or
// one that reaches within 10 degrees of a pole (the ocean and Antarctica,
// whose opposite pole a polar or conic plane throws to infinity, so that
// they would wrap the frame), is drawn where the crop holds one of its
// points, as before. A ring with a point that does not project is left to
// its projection.
bool reaches_frame(const features::Ring& ring, const FillReach& reach, const ProjectionProjector& projector) {
    const double centre = reach.central_longitude.value_or(0.0);
    double west = kInf, east = -kInf, south = kInf, north = -kInf;
    double previous = std::numeric_limits<double>::quiet_NaN();
    for (const auto& [lon, lat] : ring) {
        if (!finite(lon) || !finite(lat)) return true;
        if (std::abs(lat) > 80.0) return false;
        const double x = centre + normalize_longitude(lon - centre);
        if (reach.central_longitude && std::abs(x - previous) > 180.0) return false;
        previous = x;
        west = std::min(west, x);
        east = std::max(east, x);
        south = std::min(south, lat);
        north = std::max(north, lat);
    }
    if (!(west <= east)) return false;
    Extent box;
    bool projects = true;
    const auto add = [&](double lat, double lon) {
        const auto [x, y] = projector.project(lat, lon);
        if (finite(x) && finite(y)) box.add(x, y);
        else projects = false;
    };
    const int along = std::max(1, static_cast<int>(std::ceil(east - west)));
    for (int i = 0; i <= along; ++i) {
        const double lon = west + (east - west) * i / along;
        add(south, lon);
        add(north, lon);
    }
    const int up = std::max(1, static_cast<int>(std::ceil(north - south)));
    for (int j = 0; j <= up; ++j) {
        const double lat = south + (north - south) * j / up;
        add(lat, west);
        add(lat, east);
    }
    if (!projects) return true;
    // A hundredth of the clip for the edges' bulge between their samples.
    const ClipRect clip = widened(reach.clip, 0.02);
    return box.x_min <= clip.x_max && box.x_max >= clip.x_min && box.y_min <= clip.y_max && box.y_max >= clip.y_min;
}

// A polygon's rings projected before the frame is known, each with its
// extent. With a crop, a ring is taken when the crop holds one of its points
// or when it reaches the frame the crop gives (a lake beside the box, or one
// that holds the whole box); rings without a projected point are left out.
struct ProjectedRing {
    PointBuffer points;
    Extent box;
};
struct ProjectedCandidate {
    std::vector<ProjectedRing> rings;
    std::uint32_t color = 0;
    std::uint8_t kind = 0;
};

ProjectedCandidate projected_candidate(const features::Polygon& polygon, std::uint32_t color, std::uint8_t kind,
                                       const ProjectionProjector& projector,
                                       const std::optional<GeographicBounds>& filter,
                                       const std::optional<FillReach>& reach, double step) {
    ProjectedCandidate out{{}, color, kind};
    for (const features::Ring& ring : polygon) {
        if (filter && std::none_of(ring.begin(), ring.end(), [&](const LonLat& p) {
                return filter->contains(p.second, p.first);
            }) && !(reach && reaches_frame(ring, *reach, projector))) {
            continue;
        }
        ProjectedRing projected;
        project_ring(ring, step, projector, projected.points, projected.box);
        if (!projected.points.empty()) out.rings.push_back(std::move(projected));
    }
    return out;
}

// Every basemap polygon projected, in layer and polygon order. Polygons are
// independent of each other and are projected side by side. This needs only
// the projection, so it runs while the grid is projected.
std::vector<ProjectedCandidate> project_basemap_polygons(const std::vector<features::StyledLonLatPolygonLayer>& layers,
                                                         const ProjectionProjector& projector,
                                                         const std::optional<GeographicBounds>& filter,
                                                         const std::optional<FillReach>& reach, double step) {
    struct Item {
        const features::StyledLonLatPolygonLayer* layer;
        const features::Polygon* polygon;
    };
    std::vector<Item> items;
    for (const features::StyledLonLatPolygonLayer& layer : layers) {
        for (const features::Polygon& polygon : layer.polygons) items.push_back({&layer, &polygon});
    }
    const auto vertices = [](const Item& i) {
        std::size_t n = 0;
        for (const features::Ring& ring : *i.polygon) n += ring.size();
        return n;
    };
    const std::vector<std::size_t> starts = chunk_starts(items, vertices, kVerticesPerChunk);
    std::vector<std::vector<ProjectedCandidate>> parts(starts.size() - 1);
    tbb::parallel_for(std::size_t{0}, parts.size(), [&](std::size_t c) {
        for (std::size_t k = starts[c]; k < starts[c + 1]; ++k) {
            const features::StyledLonLatPolygonLayer& layer = *items[k].layer;
            ProjectedCandidate p =
                projected_candidate(*items[k].polygon, layer.color.to_u32(), layer.kind, projector, filter, reach,
                                    step);
            if (!p.rings.empty()) parts[c].push_back(std::move(p));
        }
    });
    std::vector<ProjectedCandidate> out;
    append_in_order(out, parts);
    return out;
}

// The rings that meet the clip, by polygon; a polygon none of whose rings
// does is left out.
void add_basemap_polygons(std::vector<ProjectedPolygon>& out, const std::vector<ProjectedCandidate>& candidates,
                          const ClipRect& clip) {
    for (const ProjectedCandidate& c : candidates) {
        ProjectedPolygon polygon{{}, c.color, c.kind};
        for (const ProjectedRing& ring : c.rings) {
            if (meets(ring.box, clip)) polygon.rings.push_back(ring.points);
        }
        if (!polygon.rings.empty()) out.push_back(std::move(polygon));
    }
}

// The catalog's set of one kind (lines or fills) for the map's detail.
template <class Layers>
const Layers& basemap_set(const features::BasemapCatalog& basemap, BasemapDetail detail, bool white,
                          const Layers& (features::BasemapCatalog::*conus)(bool) const,
                          const Layers& (features::BasemapCatalog::*broad)(bool) const,
                          const Layers& (features::BasemapCatalog::*world)(bool) const) {
    switch (detail) {
        case BasemapDetail::Conus: return (basemap.*conus)(white);
        case BasemapDetail::Broad: return (basemap.*broad)(white);
        case BasemapDetail::World: return (basemap.*world)(white);
    }
    return (basemap.*conus)(white);
}

// --- The basemap of a frame, kept --------------------------------------------------
//
// The maps of a domain are drawn on one frame: the direct maps share one
// projected map, but the derived maps and the grids cropped for them built
// their own, and each projected and cut the same coastlines, borders and
// fills again (a tenth of the demo hour on one CPU, three or four times per
// domain). The process's basemap, projected and cut, is kept by everything
// the result is computed from, compared bit for bit, so that a frame that
// differs in the last bit of its clip makes its own.

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

bool same_clip(const ClipRect& a, const ClipRect& b) {
    return same_bits(a.x_min, b.x_min) && same_bits(a.x_max, b.x_max) && same_bits(a.y_min, b.y_min) &&
           same_bits(a.y_max, b.y_max);
}

bool same_filter(const std::optional<GeographicBounds>& a, const std::optional<GeographicBounds>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (same_bits(a->west, b->west) && same_bits(a->east, b->east) && same_bits(a->south, b->south) &&
                  same_bits(a->north, b->north));
}

bool same_reach(const std::optional<FillReach>& a, const std::optional<FillReach>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (!same_clip(a->clip, b->clip) || a->central_longitude.has_value() != b->central_longitude.has_value()) {
        return false;
    }
    return !a->central_longitude || same_bits(*a->central_longitude, *b->central_longitude);
}

// The basemap set (detail, white) and the projection.
struct BasemapKey {
    BasemapDetail detail{};
    bool white = false;
    ProjectionProjector projector;

    [[nodiscard]] bool same(const BasemapKey& o) const {
        return detail == o.detail && white == o.white && projector == o.projector;
    }
};

// Everything the fills' candidates are computed from.
struct PolygonKey {
    BasemapKey basemap;
    std::optional<GeographicBounds> filter;
    std::optional<FillReach> reach;
    double step = 0;

    friend bool operator==(const PolygonKey& a, const PolygonKey& b) {
        return a.basemap.same(b.basemap) && same_filter(a.filter, b.filter) && same_reach(a.reach, b.reach) &&
               same_bits(a.step, b.step);
    }
};

// Everything the cut lines are computed from.
struct LineKey {
    BasemapKey basemap;
    ClipRect clip;
    double max_jump = 0;
    bool graticule = false;
    double step = 0;

    friend bool operator==(const LineKey& a, const LineKey& b) {
        return a.basemap.same(b.basemap) && same_clip(a.clip, b.clip) && same_bits(a.max_jump, b.max_jump) &&
               a.graticule == b.graticule && same_bits(a.step, b.step);
    }
};

// Kept by count: a frame's lines and fills are a few megabytes.
std::size_t bytes_of(const PolygonKey&) { return 0; }
std::size_t bytes_of(const LineKey&) { return 0; }

using PolygonCandidates = std::vector<ProjectedCandidate>;
using CutLines = std::vector<ProjectedPolyline>;

// Never destroyed: a worker may still build a map while the process exits.
vorlant_render::detail::SharedStore<PolygonKey, PolygonCandidates>& kept_polygons() {
    static auto* const s = new vorlant_render::detail::SharedStore<PolygonKey, PolygonCandidates>;
    return *s;
}
vorlant_render::detail::SharedStore<LineKey, CutLines>& kept_lines() {
    static auto* const s = new vorlant_render::detail::SharedStore<LineKey, CutLines>;
    return *s;
}

// Only the process's catalog is kept by: another catalog may hold other
// sets, and one freed may give its address to the next.
bool keeps_basemap(const features::BasemapCatalog& basemap) { return &basemap == &features::process_basemap(); }

std::shared_ptr<const PolygonCandidates> basemap_polygon_candidates(
    const features::BasemapCatalog& basemap, const PolygonKey& key,
    const std::vector<features::StyledLonLatPolygonLayer>& layers) {
    const auto build = [&] {
        return std::make_shared<const PolygonCandidates>(
            project_basemap_polygons(layers, key.basemap.projector, key.filter, key.reach, key.step));
    };
    if (!keeps_basemap(basemap)) return build();
    return kept_polygons().get(key, vorlant_render::detail::kSharedBasemapFrames, 0, build);
}

std::shared_ptr<const CutLines> basemap_cut_lines(const features::BasemapCatalog& basemap, const LineKey& key,
                                                  const std::vector<features::StyledLonLatLayer>& layers) {
    const auto build = [&] {
        CutLines lines;
        const std::optional<GeographicBounds> no_filter;
        LineCutter cutter{key.basemap.projector, no_filter, key.clip, key.max_jump, lines, {}};
        if (key.graticule) add_graticule(cutter, key.basemap.detail);
        add_basemap_lines(lines, cutter, layers, key.step);
        return std::make_shared<const CutLines>(std::move(lines));
    };
    if (!keeps_basemap(basemap)) return build();
    return kept_lines().get(key, vorlant_render::detail::kSharedBasemapFrames, 0, build);
}

}  // namespace

double GeographicBounds::longitude_span() const noexcept {
    const double d = std::abs(east - west);
    if (d >= 359.0) return std::min(d, 360.0);
    double s = normalize_longitude(east) - normalize_longitude(west);
    if (s < 0.0) s += 360.0;
    return s;
}

double GeographicBounds::centre_longitude() const noexcept {
    if (longitude_span() >= 359.0) return 0.0;
    const double w = normalize_longitude(west);
    double e = normalize_longitude(east);
    if (e < w) e += 360.0;
    return normalize_longitude((w + e) / 2.0);
}

bool GeographicBounds::contains(double lat, double lon) const noexcept {
    return GeographicBoundsTest(*this).contains(lat, lon);
}

Result<ProjectionProjector, ProjectedMapError> resolved_projector(std::span<const float> lats,
                                                                  std::span<const float> lons,
                                                                  const ProjectedMapOptions& options) {
    std::optional<ProjectionSpec> spec = options.projection;
    if (!spec) spec = ProjectionSpec::infer_from_latlon_grid(lats, lons);
    if (!spec) return fail(error("projected map builder requires at least one finite lat/lon point"));

    std::optional<double> central_longitude;
    if (std::holds_alternative<ProjectionSpec::Geographic>(spec->value) && options.crop_bounds) {
        central_longitude = options.crop_bounds->centre_longitude();
    }
    auto projector = spec->build_projector(options.reference_latitude, central_longitude, lats, lons);
    if (!projector) return fail(error(std::string(projector.error())));
    return std::move(*projector);
}

namespace {

// project_domain, with the lattice the points were placed by, if any, set
// in `placed`.
Result<request::ProjectedDomain, ProjectedMapError> project_domain_placed(
    std::span<const float> lats, std::span<const float> lons, const ProjectionProjector& projector,
    const std::optional<GeographicBounds>& crop_bounds, double pad_fraction, double target_aspect,
    std::optional<GridLattice>* placed) {
    const std::size_t n = std::min(lats.size(), lons.size());
    request::ProjectedDomain domain;
    coordinate_arrays(n, domain.x, domain.y);
    const GridExtents grid = project_grid(lats, lons, n, projector, crop_bounds, domain.x, domain.y, placed);

    Extent extent = grid.full;
    if (crop_bounds) {
        if (!grid.crop.is_finite()) {
            return fail(error("requested geographic bounds crop does not intersect the model grid"));
        }
        const Extent sampled = sampled_crop_extent(*crop_bounds, projector);
        extent = sampled.is_finite() ? sampled : grid.crop;
    }
    if (!extent.is_finite()) return fail(error("projected extent produced no finite coordinates"));

    extent = framed(extent, pad_fraction, target_aspect);
    domain.extent = {extent.x_min, extent.x_max, extent.y_min, extent.y_max};
    domain.projection = projector;
    return domain;
}

}  // namespace

std::optional<std::pair<double, double>> GridLattice::indices(double x, double y) const noexcept {
    const double det = xi * yj - xj * yi;
    if (!std::isfinite(det) || det == 0.0) return std::nullopt;
    const double dx = x - xc, dy = y - yc;
    return std::pair{ic + (dx * yj - dy * xj) / det, jc + (dy * xi - dx * yi) / det};
}

Result<request::ProjectedDomain, ProjectedMapError> project_domain(std::span<const float> lats,
                                                                   std::span<const float> lons,
                                                                   const ProjectionProjector& projector,
                                                                   const std::optional<GeographicBounds>& crop_bounds,
                                                                   double pad_fraction, double target_aspect) {
    return project_domain_placed(lats, lons, projector, crop_bounds, pad_fraction, target_aspect, nullptr);
}

Result<request::ProjectedDomain, ProjectedMapError> build_projected_domain(std::span<const float> lats,
                                                                           std::span<const float> lons,
                                                                           const ProjectedMapOptions& options) {
    VORLANT_TRY(check_arrays(lats, lons));
    const ProjectionProjector projector = VORLANT_TRY(resolved_projector(lats, lons, options));
    return project_domain(lats, lons, projector, options.crop_bounds, options.pad_fraction, options.target_aspect);
}

namespace {

// Emits the run's points as a line when there are two or more; the run's
// last point is kept.
void emit_run(std::vector<ProjectedPolyline>& lines, LineRun& run, std::uint32_t color, std::uint32_t width,
              std::uint8_t kind) {
    if (run.points.size() >= 2) {
        lines.push_back(ProjectedPolyline{std::move(run.points), color, width, kind});
    }
    run.points.clear();
}

}  // namespace

void close_projected_line(std::vector<ProjectedPolyline>& lines, LineRun& run, std::uint32_t color,
                          std::uint32_t width, std::uint8_t kind) {
    emit_run(lines, run, color, width, kind);
    run.last.reset();
}

void push_projected_line_point(std::vector<ProjectedPolyline>& lines, LineRun& run,
                               const ProjectionProjector& projector, const std::optional<GeographicBounds>& filter,
                               const ClipRect& clip, std::uint32_t color, std::uint32_t width, std::uint8_t kind,
                               double max_jump, double lon, double lat) {
    if (filter && !filter->contains(lat, lon)) {
        close_projected_line(lines, run, color, width, kind);
        return;
    }
    const auto [x, y] = projector.project(lat, lon);
    if (!finite(x) || !finite(y)) {
        close_projected_line(lines, run, color, width, kind);
        return;
    }
    const overlay::Point p{x, y};
    const std::optional<overlay::Point> from = std::exchange(run.last, p);
    const bool inside = x >= clip.x_min && x <= clip.x_max && y >= clip.y_min && y <= clip.y_max;
    if (from) {
        const double dx = x - from->first;
        const double dy = y - from->second;
        if (std::sqrt(dx * dx + dy * dy) > max_jump) {
            // Across a seam of the map: the two points are not joined.
            emit_run(lines, run, color, width, kind);
        } else if (const auto span = detail::clipped_span(clip.x_min, clip.x_max, clip.y_min, clip.y_max, *from, p);
                   span && (span->first < span->second || !run.points.empty())) {
            const auto at = [&](double t) { return overlay::Point{from->first + dx * t, from->second + dy * t}; };
            if (run.points.empty()) run.points.push_back(at(span->first));
            if (span->second >= 1.0) {
                run.points.push_back(p);
                return;
            }
            // Leaves the clip.
            run.points.push_back(at(span->second));
            emit_run(lines, run, color, width, kind);
            return;
        } else {
            emit_run(lines, run, color, width, kind);
        }
    }
    if (inside) run.points.push_back(p);
}

std::vector<LonLat> densified(std::span<const LonLat> vertices, double step_deg) {
    std::vector<LonLat> out;
    for_each_densified(vertices, step_deg, [&](double lon, double lat) { out.emplace_back(lon, lat); });
    return out;
}

void give_back_coordinates(ProjectedMap& map) noexcept {
    std::vector<double> x = std::move(map.x);
    std::vector<double> y = std::move(map.y);
    if (x.capacity() * sizeof(double) < vorlant_base::kHugePageHintBytes ||
        y.capacity() * sizeof(double) < vorlant_base::kHugePageHintBytes) {
        return;
    }
    try {
        keep_spare(std::move(x), std::move(y));
    } catch (...) {
        // Not kept: the arrays are freed as any others.
    }
}

void keep_coordinate_arrays_for(std::size_t n) noexcept {
    if (n * sizeof(double) < vorlant_base::kHugePageHintBytes) return;
    try {
        SpareCoordinates& s = spare_coordinates();
        {
            const std::lock_guard lock(s.m);
            for (const auto& [x, y] : s.pairs) {
                if (x.capacity() >= n && y.capacity() >= n) return;
            }
        }
        std::vector<double> x, y;
        coordinate_arrays(n, x, y);
        keep_spare(std::move(x), std::move(y));
    } catch (...) {
        // Only a hint: the map maps its own arrays.
    }
}

std::shared_ptr<const ProjectedMap> shared_projected_map(ProjectedMap&& map) {
    auto* owned = new ProjectedMap(std::move(map));
    return std::shared_ptr<const ProjectedMap>(owned, [](const ProjectedMap* m) {
        auto* mine = const_cast<ProjectedMap*>(m);  // made non-const above
        give_back_coordinates(*mine);
        delete mine;
    });
}

Result<ProjectedMap, ProjectedMapError> build_projected_map_with_options(std::span<const float> lats,
                                                                         std::span<const float> lons,
                                                                         const ProjectedMapOptions& options) {
    return build_projected_map_with_options(lats, lons, options, features::process_basemap(),
                                            vorlant_base::Environment::process());
}

Result<ProjectedMap, ProjectedMapError> build_projected_map_with_options(std::span<const float> lats,
                                                                         std::span<const float> lons,
                                                                         const ProjectedMapOptions& options,
                                                                         const features::BasemapCatalog& basemap,
                                                                         const vorlant_base::Environment& env) {
    VORLANT_TRY(check_arrays(lats, lons));
    const ProjectionProjector projector = VORLANT_TRY(resolved_projector(lats, lons, options));
    const bool drawn = options.style != BasemapStyle::NoBasemap;
    const bool white = options.style == BasemapStyle::White;
    std::optional<GeographicBounds> filter;
    if (options.crop_bounds && options.crop_bounds->longitude_span() < 359.0) filter = options.crop_bounds;
    const DetailSteps steps = steps_for(options.detail);
    // With a crop the frame is the crop's own, known before the grid is
    // projected (project_domain frames the same extent): fills reach it from
    // beyond the crop as the lines do.
    std::optional<FillReach> reach;
    if (filter) {
        const Extent sampled = sampled_crop_extent(*options.crop_bounds, projector);
        if (sampled.is_finite()) {
            const Extent frame = framed(sampled, options.pad_fraction, options.target_aspect);
            reach = FillReach{widened(ClipRect{frame.x_min, frame.x_max, frame.y_min, frame.y_max},
                                      options.polygon_margin),
                              central_longitude_of(projector)};
        }
    }
    // The basemap sets are taken (read from their files on first use) while
    // the grid is projected, and the fills, which need only the projection,
    // are projected too. The lines are cut to the frame once it is known.
    std::optional<Result<request::ProjectedDomain, ProjectedMapError>> projected;
    std::optional<GridLattice> lattice;
    const std::vector<features::StyledLonLatLayer>* line_layers = nullptr;
    std::shared_ptr<const PolygonCandidates> polygons;
    tbb::parallel_invoke(
        [&] {
            projected.emplace(project_domain_placed(lats, lons, projector, options.crop_bounds,
                                                    options.pad_fraction, options.target_aspect, &lattice));
        },
        [&] {
            using C = features::BasemapCatalog;
            if (drawn) {
                line_layers = &basemap_set(basemap, options.detail, white, &C::held_conus_features,
                                           &C::held_broad_features, &C::held_world_features);
            }
        },
        [&] {
            using C = features::BasemapCatalog;
            if (drawn) {
                const auto& layers = basemap_set(basemap, options.detail, white, &C::held_conus_polygons,
                                                 &C::held_broad_polygons, &C::held_world_polygons);
                polygons = basemap_polygon_candidates(
                    basemap, PolygonKey{{options.detail, white, projector}, filter, reach, steps.polygon_step},
                    layers);
            }
        });
    request::ProjectedDomain domain = VORLANT_TRY(std::move(*projected));

    ProjectedMap map;
    if (drawn) {
        const ClipRect line_clip = widened(domain, options.line_margin);
        const double max_jump = 0.3 * std::max({line_clip.x_max - line_clip.x_min, line_clip.y_max - line_clip.y_min, 1.0});
        // Lines are cut by the clip alone, so that every line the frame shows
        // runs on to its edge, outside the crop's box too.
        bool graticule = false;
        if (options.detail != BasemapDetail::Conus) {
            const auto setting = env.get("VORLANT_BASEMAP_GRATICULE");
            graticule = setting && vorlant_base::env_truthy(*setting);
        }
        map.lines = *basemap_cut_lines(
            basemap, LineKey{{options.detail, white, projector}, line_clip, max_jump, graticule, steps.line_step},
            *line_layers);
        add_basemap_polygons(map.polygons, *polygons, widened(domain, options.polygon_margin));
    }
    map.x = std::move(domain.x);
    map.y = std::move(domain.y);
    map.x_min = domain.extent[0];
    map.x_max = domain.extent[1];
    map.y_min = domain.extent[2];
    map.y_max = domain.extent[3];
    map.projection = projector;
    map.closes_rows = rows_close_round_globe(lats, lons);
    map.lattice = lattice;
    return map;
}

bool rows_close_round_globe(std::span<const float> lat, std::span<const float> lon) noexcept {
    const std::size_t n = std::min(lat.size(), lon.size());
    std::size_t nx = 0;
    while (nx < n && std::abs(double(lat[nx]) - double(lat[0])) <= 1e-4) ++nx;
    if (nx < 3 || n % nx != 0) return false;
    const std::size_t ny = n / nx;
    // Degrees from a to b going east, in (-180, 180].
    const auto east_of = [](double a, double b) {
        double d = std::fmod(b - a, 360.0);
        if (d > 180.0) d -= 360.0;
        else if (d <= -180.0) d += 360.0;
        return d;
    };
    for (const std::size_t j : {std::size_t{0}, ny / 2, ny - 1}) {
        const float* row = lon.data() + j * nx;
        const double step = east_of(row[0], row[1]);
        if (!std::isfinite(step) || std::abs(step) < 1e-9) return false;
        if (!(std::abs(east_of(double(row[nx - 1]) + step, row[0])) <= 0.01 * std::abs(step))) return false;
        // The row's steps and the one back to its first point make one
        // turn: a column stored twice inside the row (0 .. 360 turned by
        // the decode to start at -180) is a step of nothing.
        double turn = step;
        for (std::size_t i = 1; i < nx; ++i) turn += east_of(row[i - 1], row[i]);
        if (std::abs(std::abs(turn) - 360.0) > 0.01 * std::abs(step)) return false;
    }
    return true;
}

}  // namespace vorlant_render::projected_map

namespace vorlant_render::request {

namespace {

// Everything of the map but its coordinates.
void apply_map_geometry(MapRenderRequest& request, const projected_map::ProjectedMap& map) {
    request.projected_domain->extent = {map.x_min, map.x_max, map.y_min, map.y_max};
    request.projected_domain->projection = map.projection;
    request.projected_domain->closes_rows = map.closes_rows;
    request.projected_lines.clear();
    request.projected_lines.reserve(map.lines.size());
    for (const overlay::ProjectedPolyline& line : map.lines) {
        request.projected_lines.push_back(
            ProjectedLineOverlay{line.points, color::Rgba::from_u32(line.color), line.width, line.kind});
    }
    request.projected_polygons.clear();
    request.projected_polygons.reserve(map.polygons.size());
    for (const overlay::ProjectedPolygon& polygon : map.polygons) {
        request.projected_polygons.push_back(
            ProjectedPolygonFill{polygon.rings, color::Rgba::from_u32(polygon.color), polygon.kind});
    }
    request.shared_lines = nullptr;
    request.shared_polygons = nullptr;
    request.inverse_raster = map.inverse_raster;
}

// The map's coordinates, views sharing its ownership.
void refer_coordinates(MapRenderRequest& request, const std::shared_ptr<const projected_map::ProjectedMap>& map) {
    if (!request.projected_domain) request.projected_domain.emplace();
    request.projected_domain->x.clear();
    request.projected_domain->y.clear();
    request.projected_domain->shared_x = std::shared_ptr<const std::vector<double>>(map, &map->x);
    request.projected_domain->shared_y = std::shared_ptr<const std::vector<double>>(map, &map->y);
}

}  // namespace

void apply_projected_map(MapRenderRequest& request, const projected_map::ProjectedMap& map) {
    // Copied into the vectors the request already holds, reusing their memory.
    if (!request.projected_domain) request.projected_domain.emplace();
    request.projected_domain->x = map.x;
    request.projected_domain->y = map.y;
    request.projected_domain->shared_x = nullptr;
    request.projected_domain->shared_y = nullptr;
    apply_map_geometry(request, map);
}

void apply_projected_map(MapRenderRequest& request, const std::shared_ptr<const projected_map::ProjectedMap>& map) {
    refer_coordinates(request, map);
    apply_map_geometry(request, *map);
}

void refer_projected_map(MapRenderRequest& request, const std::shared_ptr<const projected_map::ProjectedMap>& map) {
    refer_coordinates(request, map);
    request.projected_domain->extent = {map->x_min, map->x_max, map->y_min, map->y_max};
    request.projected_domain->projection = map->projection;
    request.projected_domain->closes_rows = map->closes_rows;
    request.projected_lines.clear();
    request.projected_polygons.clear();
    request.shared_lines = std::shared_ptr<const std::vector<overlay::ProjectedPolyline>>(map, &map->lines);
    request.shared_polygons = std::shared_ptr<const std::vector<overlay::ProjectedPolygon>>(map, &map->polygons);
    request.inverse_raster = map->inverse_raster;
}

}  // namespace vorlant_render::request
