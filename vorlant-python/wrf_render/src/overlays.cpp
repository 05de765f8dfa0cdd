#include "vorlant_python/wrf_render/overlays.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <tuple>

#include "vorlant_python/wrf_render/spec_json.hpp"

namespace vorlant_python::wrf_render::projection {

namespace json = vorlant_base::json;
using vorlant_render::features::StyledLonLatLayer;
using vorlant_render::features::StyledLonLatPolygonLayer;
using Point = vorlant_render::request::Point;

std::string_view line_role_name(std::uint8_t kind) {
    constexpr std::string_view kNames[] = {"coast", "lake", "international", "state", "county", "generic"};
    return kNames[std::min<std::size_t>(kind, 5)];
}

std::string_view fill_role_name(std::uint8_t kind) {
    constexpr std::string_view kNames[] = {"ocean", "land", "lake", "generic"};
    return kNames[std::min<std::size_t>(kind, 3)];
}

namespace {

ProjectedExtent widened(const ProjectedExtent& e, double fraction) {
    const double dx = fraction * (e.x_max - e.x_min);
    const double dy = fraction * (e.y_max - e.y_min);
    return {e.x_min - dx, e.x_max + dx, e.y_min - dy, e.y_max + dy};
}

// The projections of (longitude, latitude) pairs into xs, ys. On the
// cylinders the longitudes are taken as they are: the basemap's lines and
// rings lie between −180° and 180° and keep their shape there, where
// bringing each point near the central meridian would tear those that cross
// the seam on the far side of the map (and fill the band between a torn
// ring's ends across the whole map).
void project_points(const Projector& projector, std::span<const vorlant_render::features::LonLat> points,
                    std::vector<double>& xs, std::vector<double>& ys) {
    xs.resize(points.size());
    ys.resize(points.size());
    if (projector.x_period()) {
        for (std::size_t i = 0; i < points.size(); ++i) {
            std::tie(xs[i], ys[i]) = projector.project_unreduced(points[i].second, points[i].first);
        }
        return;
    }
    thread_local std::vector<double> lats, lons;
    lats.resize(points.size());
    lons.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        lons[i] = points[i].first;
        lats[i] = points[i].second;
    }
    projector.project_many(lats.data(), lons.data(), points.size(), xs.data(), ys.data());
}

// The shifts along x, whole turns round a cylinder, that bring points
// spanning [x_min, x_max] onto [lo, hi]: on the cylinders every copy of the
// basemap that the frame shows (a frame centred beyond 180° shows the copy
// east of the basemap's own); 0 alone elsewhere, when no x is a number or
// when the frame has no finite side.
std::vector<double> shifts_onto(const Projector& projector, double x_min, double x_max, double lo, double hi) {
    const auto period = projector.x_period();
    if (!period || !(x_min <= x_max) || !std::isfinite(lo) || !std::isfinite(hi)) return {0.0};
    std::vector<double> out;
    const double first = std::ceil((lo - x_max) / *period);
    const double last = std::floor((hi - x_min) / *period);
    for (double k = first; k <= last; ++k) out.push_back(k * *period);
    return out;
}

std::pair<double, double> finite_x_range(std::span<const double> xs) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    std::pair<double, double> r{kInf, -kInf};
    for (const double x : xs) {
        // fmin/fmax skip a coordinate that is not a number.
        r.first = std::fmin(r.first, x);
        r.second = std::fmax(r.second, x);
    }
    return r;
}

}  // namespace

std::vector<ProjectedLineOverlay> project_line_layers(const Projector& projector, const ProjectedExtent& frame,
                                                      std::span<const StyledLonLatLayer> layers) {
    const ProjectedExtent box = widened(frame, 0.1);
    std::vector<ProjectedLineOverlay> out;
    std::vector<double> xs, ys;
    for (const StyledLonLatLayer& layer : layers) {
        const auto emit = [&](std::vector<Point>& piece) {
            if (piece.size() >= 2) out.push_back(ProjectedLineOverlay{std::move(piece), layer.color, layer.width, layer.kind});
            piece.clear();
        };
        for (const auto& line : layer.lines) {
            project_points(projector, line, xs, ys);
            const auto [x_min, x_max] = finite_x_range(xs);
            for (const double shift : shifts_onto(projector, x_min, x_max, box.x_min, box.x_max)) {
                std::vector<Point> piece;
                for (std::size_t i = 0; i < line.size(); ++i) {
                    const double x = xs[i] + shift;
                    const double y = ys[i];
                    // Comparisons with NaN are false: such a point is inside.
                    const bool outside = x < box.x_min || x > box.x_max || y < box.y_min || y > box.y_max;
                    if (outside) emit(piece);
                    else piece.emplace_back(x, y);
                }
                emit(piece);
            }
        }
    }
    return out;
}

std::vector<ProjectedPolygonFill> project_polygon_layers(const Projector& projector, const ProjectedExtent& frame,
                                                         std::span<const StyledLonLatPolygonLayer> layers) {
    const ProjectedExtent box = widened(frame, 0.5);
    constexpr double kInf = std::numeric_limits<double>::infinity();
    std::vector<ProjectedPolygonFill> out;
    std::vector<double> xs, ys;
    for (const StyledLonLatPolygonLayer& layer : layers) {
        for (const auto& polygon : layer.polygons) {
            ProjectedPolygonFill fill{{}, layer.color, layer.kind};
            for (const auto& ring : polygon) {
                if (ring.empty()) continue;
                project_points(projector, ring, xs, ys);
                ProjectedExtent bounds{kInf, -kInf, kInf, -kInf};
                std::tie(bounds.x_min, bounds.x_max) = finite_x_range(xs);
                std::tie(bounds.y_min, bounds.y_max) = finite_x_range(ys);
                for (const double shift : shifts_onto(projector, bounds.x_min, bounds.x_max, box.x_min, box.x_max)) {
                    const bool overlaps = bounds.x_max + shift >= box.x_min && bounds.x_min + shift <= box.x_max &&
                                          bounds.y_max >= box.y_min && bounds.y_min <= box.y_max;
                    if (!overlaps) continue;
                    std::vector<Point> points;
                    points.reserve(ring.size());
                    for (std::size_t i = 0; i < ring.size(); ++i) points.emplace_back(xs[i] + shift, ys[i]);
                    fill.rings.push_back(std::move(points));
                }
            }
            if (!fill.rings.empty()) out.push_back(std::move(fill));
        }
    }
    return out;
}

namespace {

// What a cut of the process basemap depends on besides the basemap itself
// (fixed for the process): every number of the projector, the frame and the
// style, compared bit for bit, so that a cut is reused only for exactly the
// same inputs (a frame one unit in the last place away is a miss).
struct CutKey {
    std::vector<std::uint64_t> bits;
    friend bool operator==(const CutKey&, const CutKey&) = default;
};

CutKey cut_key(const Projector& projector, const ProjectedExtent& frame, bool white) {
    CutKey k{projector.key_bits()};
    k.bits.push_back(white ? 1 : 0);
    const auto add = [&k](double v) { k.bits.push_back(std::bit_cast<std::uint64_t>(v)); };
    for (const double v : {frame.x_min, frame.x_max, frame.y_min, frame.y_max}) add(v);
    return k;
}

// The last few cuts of each kind. Maps of one model run share their domain,
// so a handful of entries covers a worker drawing several domains in turn.
template <class Cut>
class CutCache {
public:
    template <class Make>
    std::shared_ptr<const Cut> get(CutKey key, Make make) {
        {
            const std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < entries_.size(); ++i) {
                if (entries_[i].first == key) {
                    ++counters_.hits;
                    std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                                entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                    return entries_.front().second;
                }
            }
            ++counters_.misses;
        }
        // Cut outside the lock: another thread's cut of another domain need
        // not wait for this one.
        auto cut = std::make_shared<const Cut>(make());
        const std::lock_guard lock(mutex_);
        entries_.insert(entries_.begin(), {std::move(key), cut});
        if (entries_.size() > kEntries) entries_.pop_back();
        return cut;
    }

    BasemapCutCacheCounters counters() const {
        const std::lock_guard lock(mutex_);
        return counters_;
    }

private:
    static constexpr std::size_t kEntries = 4;
    mutable std::mutex mutex_;
    std::vector<std::pair<CutKey, std::shared_ptr<const Cut>>> entries_;
    BasemapCutCacheCounters counters_;
};

CutCache<std::vector<ProjectedLineOverlay>>& line_cuts() {
    static CutCache<std::vector<ProjectedLineOverlay>> cache;
    return cache;
}

CutCache<std::vector<ProjectedPolygonFill>>& polygon_cuts() {
    static CutCache<std::vector<ProjectedPolygonFill>> cache;
    return cache;
}

}  // namespace

std::shared_ptr<const std::vector<ProjectedLineOverlay>> cached_project_lines(const Projector& projector,
                                                                              const ProjectedExtent& frame,
                                                                              bool white) {
    return line_cuts().get(cut_key(projector, frame, white), [&] {
        const auto& basemap = vorlant_render::features::process_basemap();
        return project_line_layers(projector, frame, basemap.conus_features(white));
    });
}

std::shared_ptr<const std::vector<ProjectedPolygonFill>> cached_project_polygons(const Projector& projector,
                                                                                 const ProjectedExtent& frame,
                                                                                 bool white) {
    return polygon_cuts().get(cut_key(projector, frame, white), [&] {
        const auto& basemap = vorlant_render::features::process_basemap();
        return project_polygon_layers(projector, frame, basemap.conus_polygons(white));
    });
}

BasemapCutCacheCounters basemap_cut_cache_counters() {
    const BasemapCutCacheCounters l = line_cuts().counters();
    const BasemapCutCacheCounters p = polygon_cuts().counters();
    return {l.hits + p.hits, l.misses + p.misses};
}

std::vector<ProjectedLineOverlay> project_lines(const Projector& projector, const ProjectedExtent& frame, bool white) {
    return *cached_project_lines(projector, frame, white);
}

std::vector<ProjectedPolygonFill> project_polygons(const Projector& projector, const ProjectedExtent& frame,
                                                   bool white) {
    return *cached_project_polygons(projector, frame, white);
}

namespace {

void write_point(json::Writer& w, const Point& p) { w.begin_array().f64(p.first).f64(p.second).end_array(); }

}  // namespace

PyResult<std::string> projected_overlay_description_text(const spec::ProjectedSurfaceSpec& spec, const Array2Data& lat,
                                                         std::span<const double> lon, bool include_geometry) {
    const Geometry g = VORLANT_TRY(prepare_projected_surface(spec, lat, lon));
    const spec::BasemapStyle style = spec.surface.basemap_style.value_or(spec::BasemapStyle::None);
    // The cuts are read in place: the document only writes them out.
    std::shared_ptr<const std::vector<ProjectedLineOverlay>> line_cut;
    std::shared_ptr<const std::vector<ProjectedPolygonFill>> fill_cut;
    if (style != spec::BasemapStyle::None) {
        const bool white = style == spec::BasemapStyle::White;
        line_cut = cached_project_lines(g.projector, g.padded_extent, white);
        fill_cut = cached_project_polygons(g.projector, g.padded_extent, white);
    }
    static const std::vector<ProjectedLineOverlay> kNoLines;
    static const std::vector<ProjectedPolygonFill> kNoFills;
    const std::vector<ProjectedLineOverlay>& lines = line_cut ? *line_cut : kNoLines;
    const std::vector<ProjectedPolygonFill>& fills = fill_cut ? *fill_cut : kNoFills;

    json::Writer w;
    w.begin_object();
    w.key("kind").string("projected_basemap_overlays");
    w.key("schema_version").u64(1);
    w.key("basemap_style").write(style);
    write_geometry_members(w, spec, g, lat.rows, lat.cols);

    std::size_t line_points = 0, rings = 0, ring_points = 0;
    for (const auto& l : lines) line_points += l.points.size();
    for (const auto& f : fills) {
        rings += f.rings.size();
        for (const auto& r : f.rings) ring_points += r.size();
    }
    w.key("counts").begin_object();
    w.key("line_overlays").u64(lines.size());
    w.key("line_points").u64(line_points);
    w.key("polygon_fills").u64(fills.size());
    w.key("polygon_rings").u64(rings);
    w.key("polygon_points").u64(ring_points);
    w.end_object();

    if (include_geometry) {
        w.key("line_overlays").begin_array();
        for (const auto& l : lines) {
            w.begin_object();
            w.key("points").begin_array();
            for (const Point& p : l.points) write_point(w, p);
            w.end_array();
            w.key("color").write(l.color);
            w.key("width").u64(l.width);
            w.key("role").string(line_role_name(l.kind));
            w.end_object();
        }
        w.end_array();
        w.key("polygon_fills").begin_array();
        for (const auto& f : fills) {
            w.begin_object();
            w.key("rings").begin_array();
            for (const auto& r : f.rings) {
                w.begin_array();
                for (const Point& p : r) write_point(w, p);
                w.end_array();
            }
            w.end_array();
            w.key("color").write(f.color);
            w.key("role").string(fill_role_name(f.kind));
            w.end_object();
        }
        w.end_array();
    }
    w.end_object();
    return std::move(w).take();
}

}  // namespace vorlant_python::wrf_render::projection
