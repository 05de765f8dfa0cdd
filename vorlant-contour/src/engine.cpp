/*
 * Turns a scalar field into isoline segments and band polygons, one grid cell at a time. The grid
 * walks skip cells with a non-finite corner value and build a CellSample from the rest; isolines
 * then look up edge pairs in a case table, while bands clip triangles, merge them and append rings
 * to flat lists through a callback. extract_filled_bands repacks the output of
 * extract_filled_bands_flat, which hands runs of rows to parallel tasks. Each task writes its own
 * part and owns its scratch lists, so tasks share nothing but input they read. The public
 * single-cell functions wrap the same internal helpers as the grid walks.
 */
#include "vorlant_contour/engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

namespace vorlant_contour::engine {

namespace {

using levels::LevelBin;
using topology::ContourSegment;

constexpr double kEps = 1e-9;
// The square of kEps, compared with squared lengths so that no square root is needed.
constexpr double kEps2 = 1e-18;

// This is a different test from equal PointKeys: x values of 0.4e-9 and 0.6e-9 are near, yet they
// round to keys 0 and 1.
bool near(Point2 a, Point2 b) noexcept { return std::abs(a.x - b.x) <= kEps && std::abs(a.y - b.y) <= kEps; }

bool finite(const CellSample& s) noexcept {
    return std::isfinite(s.corners[0].value) && std::isfinite(s.corners[1].value) &&
           std::isfinite(s.corners[2].value) && std::isfinite(s.corners[3].value);
}

// --- Isolines ------------------------------------------------------------------

// Edge pairs of each case (first edge, second edge); −1 ends the list. The
// saddle cases 5 and 10 are resolved by the centre value below.
constexpr std::int8_t kPairs[16][2] = {
    {-1, -1}, {3, 0}, {0, 1}, {3, 1}, {1, 2}, {-1, -1}, {0, 2}, {3, 2},
    {3, 2},   {0, 2}, {-1, -1}, {1, 2}, {3, 1}, {0, 1}, {3, 0}, {-1, -1},
};

// Expects finite corner values; the callers check that first. Example: corner values 0, 2, 2, 0 at
// level 1 set bits 1 and 2, so the index is 6 and the table joins edges 0 and 2. Both crossings
// have t = 0.5, which gives one segment through the middles of those edges.
template <class Emit>
void cell_segments(const CellSample& s, double level, Emit&& emit) {
    unsigned index = 0;
    for (unsigned c = 0; c < 4; ++c) {
        // A corner exactly at the level counts as high. The crossing test below uses the same
        // half-open rule, so an edge is crossed exactly when the bits of its two corners differ;
        // changing one comparison without the other would break the table lookup.
        if (s.corners[c].value >= level) index |= 1u << c;
    }
    if (index == 0 || index == 15) return;

    // The crossing point of edge e (corner e to corner e + 1), if any.
    const auto point_on = [&](int e, Point2& out) {
        const ValuedPoint& a = s.corners[e];
        const ValuedPoint& b = s.corners[(e + 1) & 3];
        const bool crossed = (a.value < level && level <= b.value) || (b.value < level && level <= a.value);
        // A nearly flat edge yields no point, which keeps the division below away from tiny
        // divisors. The segment that needed the point is then dropped as a whole.
        if (!crossed || std::abs(b.value - a.value) <= kEps) return false;
        const double t = std::clamp((level - a.value) / (b.value - a.value), 0.0, 1.0);
        out = {a.position.x + (b.position.x - a.position.x) * t, a.position.y + (b.position.y - a.position.y) * t};
        return true;
    };
    const auto pair = [&](int e0, int e1) {
        Point2 p;
        Point2 q;
        if (!point_on(e0, p) || !point_on(e1, q)) return;
        const double dx = q.x - p.x;
        const double dy = q.y - p.y;
        // Drops contours that touch the cell at a single corner. With corner 0 at the level and
        // the others below it, edges 3 and 0 both cross at corner 0 and the segment has no length.
        if (dx * dx + dy * dy > kEps2) emit(p, q);
    };

    if (index == 5 || index == 10) {
        // Case 5 with the centre at or above the level joins like case 10
        // with the centre below it: the high corners connect through the
        // middle.
        const bool centre_high = s.centre.value >= level;
        // Pairs (0, 1) and (2, 3) cut off corners 1 and 3; the other branch cuts off corners 0 and
        // 2. Example: values 4, 0, 4, 0 at level 1 give index 5 and a centre of 2, which is high,
        // so the low corners 1 and 3 are cut off and the high ones stay joined.
        if ((index == 5) == centre_high) {
            pair(0, 1);
            pair(2, 3);
        } else {
            pair(3, 0);
            pair(1, 2);
        }
        return;
    }
    pair(kPairs[index][0], kPairs[index][1]);
}

// --- Bands ---------------------------------------------------------------------

bool passes(double v, double threshold, ClipRule rule) noexcept {
    // KeepAtLeast and KeepBelow are exact opposites for a finite value, so a point on a threshold
    // shared by two bins belongs to one of them and not to both. KeepAtMost lets a bin with
    // include_upper hold points equal to its upper threshold.
    switch (rule) {
        case ClipRule::KeepAtLeast: return v >= threshold;
        case ClipRule::KeepBelow: return v < threshold;
        case ClipRule::KeepAtMost: return v <= threshold;
    }
    return false;
}

// Walks the edges starting with the one from the last vertex to the first, so the closing edge
// needs no special case. `out` is cleared first and must not be the storage behind `in`. Example:
// values 0, 0, 2 kept at or above 1 give the crossing on the edge from 2 to 0, the crossing on the
// edge from 0 to 2, then the vertex 2.
void clip_into(std::span<const ValuedPoint> in, double threshold, ClipRule rule, std::vector<ValuedPoint>& out) {
    out.clear();
    const std::size_t n = in.size();
    if (n == 0) return;
    const ValuedPoint* prev = &in[n - 1];
    bool prev_in = passes(prev->value, threshold, rule);
    for (std::size_t k = 0; k < n; ++k) {
        const ValuedPoint& cur = in[k];
        const bool cur_in = passes(cur.value, threshold, rule);
        if (cur_in != prev_in) {
            const double dv = cur.value - prev->value;
            Point2 p = prev->position;
            if (std::abs(dv) > kEps) {
                const double t = std::clamp((threshold - prev->value) / dv, 0.0, 1.0);
                p = {prev->position.x + (cur.position.x - prev->position.x) * t,
                     prev->position.y + (cur.position.y - prev->position.y) * t};
            }
            // The new point carries the threshold itself instead of an interpolated value, so
            // rounding cannot put it on the wrong side of that threshold later. It goes in before
            // the current vertex to keep the ring in order.
            out.push_back({p, threshold});
        }
        if (cur_in) out.push_back(cur);
        prev = &cur;
        prev_in = cur_in;
    }
}

// Compares with the last point kept, not the last one read, so a chain of tiny steps does not
// vanish: of x values 0, 0.6e-9 and 1.2e-9 the second is dropped and the third stays. `out` is
// cleared first, so it must be a different list from `in`.
template <class Points, class Get>
void sanitize_into(const Points& in, Get get, Ring& out) {
    out.clear();
    for (const auto& item : in) {
        const Point2 p = get(item);
        if (!out.empty() && near(out.back(), p)) continue;
        out.push_back(p);
    }
    if (out.size() > 1 && near(out.back(), out.front())) out.pop_back();
}

// An edge in the direction its fragment runs. Edges are matched by their keys, because two pieces
// can compute a shared vertex with different last bits; the rings are built from the unrounded
// points.
struct Edge {
    Point2 a;
    Point2 b;
    PointKey ka;
    PointKey kb;
};

// Working lists of one merge, kept between cells so that a steady walk over a
// grid allocates nothing but its output.
struct MergeScratch {
    Ring clean;
    std::vector<Edge> edges;
    // Indices into `edges`, sorted by undirected key so that copies of an edge stand next to each
    // other.
    std::vector<std::uint32_t> order;
    // One flag per edge, 1 when no other edge has the same undirected key.
    std::vector<std::uint8_t> single;
    std::vector<Edge> kept;
    // Two entries per kept edge, one for each end: the key of that end and the index into `kept`.
    std::vector<std::pair<PointKey, std::uint32_t>> at_key;
    std::vector<std::uint8_t> used;
    Ring ring;
    // The cleaned ring passed to emit. The next ring overwrites it, so a callback must copy what
    // it wants to keep.
    Ring merged;
};

// Puts the smaller key first, so an edge compares equal in both directions. Neighbouring triangles
// need this: triangle 0 runs from corner 1 to the centre, triangle 1 from the centre to corner 1.
std::pair<PointKey, PointKey> undirected(const Edge& e) noexcept {
    return e.ka <= e.kb ? std::pair{e.ka, e.kb} : std::pair{e.kb, e.ka};
}

// Each merged ring goes to emit(std::span<const Point2>), valid for the call.
template <class Fragments, class Emit>
void merge_into(const Fragments& fragments, MergeScratch& s, Emit&& emit) {
    // Example: the four whole triangles of a cell give 12 edges. The 8 that meet the centre form 4
    // equal pairs and cancel; the 4 outer edges stay and are walked into the cell outline.
    s.edges.clear();
    for (const auto& fragment : fragments) {
        sanitize_into(fragment, [](Point2 p) { return p; }, s.clean);
        const std::size_t n = s.clean.size();
        if (n <= 2) continue;
        for (std::size_t k = 0; k < n; ++k) {
            const Point2 a = s.clean[k];
            const Point2 b = s.clean[k + 1 == n ? 0 : k + 1];
            if (near(a, b)) continue;
            s.edges.push_back({a, b, PointKey::of(a), PointKey::of(b)});
        }
    }
    const std::size_t m = s.edges.size();
    if (m == 0) return;

    // Count each undirected edge: sort by key, runs of one are kept.
    s.order.resize(m);
    for (std::uint32_t k = 0; k < m; ++k) s.order[k] = k;
    // The sort need not be stable, since just the size of each run of equal keys is used.
    std::sort(s.order.begin(), s.order.end(), [&](std::uint32_t l, std::uint32_t r) {
        return undirected(s.edges[l]) < undirected(s.edges[r]);
    });
    s.single.assign(m, 0);
    for (std::size_t a = 0; a < m;) {
        std::size_t b = a + 1;
        const auto key = undirected(s.edges[s.order[a]]);
        while (b < m && undirected(s.edges[s.order[b]]) == key) ++b;
        // A run of two or more is dropped entirely, not reduced to one copy: such an edge lies
        // between two pieces and is inside the merged shape.
        if (b - a == 1) s.single[s.order[a]] = 1;
        a = b;
    }
    s.kept.clear();
    for (std::size_t k = 0; k < m; ++k) {
        // Collected in the original edge order, not the sorted one, so where rings start and the
        // order they come out in follow the order of the fragments.
        if (s.single[k]) s.kept.push_back(s.edges[k]);
    }

    // Every kept edge under the key of each end, in edge order.
    s.at_key.clear();
    for (std::uint32_t k = 0; k < s.kept.size(); ++k) {
        s.at_key.push_back({s.kept[k].ka, k});
        s.at_key.push_back({s.kept[k].kb, k});
    }
    // Sorting by key and then by index lets the walk find the entries of a vertex by binary search
    // and take the unused edge with the lowest index, which makes the choice at a vertex with
    // several edges repeatable.
    std::sort(s.at_key.begin(), s.at_key.end());
    s.used.assign(s.kept.size(), 0);

    for (std::uint32_t start = 0; start < s.kept.size(); ++start) {
        if (s.used[start]) continue;
        s.used[start] = 1;
        const Edge& first = s.kept[start];
        s.ring.clear();
        s.ring.push_back(first.a);
        s.ring.push_back(first.b);
        const PointKey start_key = first.ka;
        PointKey current = first.kb;
        bool closed = true;
        // Each step marks one more edge as used, so the walk ends even if it never returns to its
        // start.
        while (current != start_key) {
            auto it = std::lower_bound(s.at_key.begin(), s.at_key.end(), std::pair{current, std::uint32_t{0}});
            std::uint32_t next = UINT32_MAX;
            for (; it != s.at_key.end() && it->first == current; ++it) {
                if (!s.used[it->second]) {
                    next = it->second;
                    break;
                }
            }
            if (next == UINT32_MAX) {
                // No unused edge leaves this vertex, so the chain is open and yields no ring. Its
                // edges stay marked as used and are not tried again.
                closed = false;
                break;
            }
            s.used[next] = 1;
            const Edge& e = s.kept[next];
            const bool from_a = e.ka == current;
            const Point2 p = from_a ? e.b : e.a;
            // A very short edge adds no point, but the walk still moves on to the key at its far
            // end.
            if (!near(p, s.ring.back())) s.ring.push_back(p);
            current = from_a ? e.kb : e.ka;
        }
        if (!closed) continue;
        // The edge that closes the ring has added the start vertex a second time; cleaning removes
        // that repeat and leaves the ring open. Slivers with an area of 1e-9 or less are dropped
        // afterwards.
        sanitize_into(s.ring, [](Point2 p) { return p; }, s.merged);
        if (s.merged.size() > 2 && geometry::ring_area(s.merged) > kEps) emit(std::span<const Point2>(s.merged));
    }
}

// Working lists of the band pieces of one cell.
struct BandScratch {
    // `a` starts as the triangle, and the clip steps then write into whichever of the two lists is
    // not being read.
    std::vector<ValuedPoint> a;
    std::vector<ValuedPoint> b;
    std::vector<Ring> fragments;  // the first `count` hold this bin's pieces
    std::size_t count = 0;
    MergeScratch merge;
};

// Each triangle joins two neighbouring corners to the centre. Values are interpolated linearly
// along its edges, so each threshold cuts it along one straight line. An infinite bound needs no
// cut.
void fragments_into(const CellSample& s, const LevelBin& bin, BandScratch& w) {
    w.count = 0;
    for (int t = 0; t < 4; ++t) {
        w.a.assign({s.corners[t], s.corners[(t + 1) & 3], s.centre});
        const std::vector<ValuedPoint>* cur = &w.a;
        if (bin.lower.is_value()) {
            clip_into(*cur, bin.lower.value, ClipRule::KeepAtLeast, w.b);
            if (w.b.size() < 3) continue;
            cur = &w.b;
        }
        if (bin.upper.is_value()) {
            // After a lower cut the points are in `b`, so this cut writes to `a`; without one they
            // are still in `a` and it writes to `b`. clip_into clears its target, so reading and
            // writing the same list would lose the triangle.
            std::vector<ValuedPoint>& target = cur == &w.a ? w.b : w.a;
            clip_into(*cur, bin.upper.value, bin.include_upper ? ClipRule::KeepAtMost : ClipRule::KeepBelow, target);
            if (target.size() < 3) continue;
            cur = &target;
        }
        if (w.fragments.size() <= w.count) w.fragments.emplace_back();
        Ring& ring = w.fragments[w.count];
        sanitize_into(*cur, [](const ValuedPoint& v) { return v.position; }, ring);
        // The slot is claimed just when its ring is good; otherwise the next triangle overwrites
        // it. The list does not shrink between bins, so its rings keep their memory.
        if (ring.size() > 2 && geometry::ring_area(ring) > kEps) ++w.count;
    }
}

// A span over the first `count` fragments.
std::span<const Ring> pieces(const BandScratch& w) { return {w.fragments.data(), w.count}; }

}  // namespace

// --- Public pieces -----------------------------------------------------------------

CellSample CellSample::from(const std::array<Point2, 4>& p, const std::array<double, 4>& v) noexcept {
    CellSample s;
    for (int c = 0; c < 4; ++c) s.corners[c] = {p[c], v[c]};
    s.centre.position = {(p[0].x + p[1].x + p[2].x + p[3].x) * 0.25, (p[0].y + p[1].y + p[2].y + p[3].y) * 0.25};
    s.centre.value = (v[0] + v[1] + v[2] + v[3]) * 0.25;
    return s;
}

// A bin is an interval, so when it holds the corners and the centre it also holds every value
// interpolated between them, and the whole cell belongs to it.
bool CellSample::all_values_in_bin(const LevelBin& bin) const noexcept {
    const auto in = [&](double v) { return std::isfinite(v) && bin.contains(v); };
    return in(centre.value) && in(corners[0].value) && in(corners[1].value) && in(corners[2].value) &&
           in(corners[3].value);
}

std::optional<Polygon> CellSample::full_cell_polygon() const {
    Ring ring;
    ring.reserve(4);
    sanitize_into(corners, [](const ValuedPoint& v) { return v.position; }, ring);
    if (ring.size() < 3 || geometry::ring_area(ring) <= kEps) return std::nullopt;
    return Polygon{std::move(ring), {}};
}

PointKey PointKey::of(Point2 p) noexcept {
    const auto quantise = [](double v) -> std::int64_t {
        const double scaled = v * 1e9;
        constexpr double kMax = 9.2e18;
        // The negated comparison also catches NaN, which gets key 0. The limit lies just below
        // 2^63, about 9.22e18; casting a double beyond the integer range would be undefined
        // behaviour.
        if (!(scaled < kMax)) return std::isnan(scaled) ? 0 : std::numeric_limits<std::int64_t>::max();
        if (!(scaled > -kMax)) return std::numeric_limits<std::int64_t>::min();
        // std::round (halves away from zero) without the library call: the
        // truncation is exact in this range, and so is the fraction left.
        const auto whole = static_cast<std::int64_t>(scaled);
        const double fraction = scaled - static_cast<double>(whole);
        // Example: 2.7 truncates to 2 with 0.7 left and becomes 3; -2.5 truncates to -2 with -0.5
        // left and becomes -3.
        return whole + (fraction >= 0.5) - (fraction <= -0.5);
    };
    return {quantise(p.x), quantise(p.y)};
}

std::vector<ValuedPoint> clip_polygon(std::span<const ValuedPoint> polygon, double threshold, ClipRule rule) {
    std::vector<ValuedPoint> out;
    clip_into(polygon, threshold, rule, out);
    return out;
}

Ring sanitize_ring(std::span<const Point2> ring) {
    Ring out;
    sanitize_into(ring, [](Point2 p) { return p; }, out);
    return out;
}

std::vector<Polygon> merge_fragments(std::span<const Ring> fragments) {
    MergeScratch s;
    std::vector<Polygon> out;
    merge_into(fragments, s, [&](std::span<const Point2> ring) { out.push_back(Polygon{{ring.begin(), ring.end()}, {}}); });
    return out;
}

std::vector<ContourSegment> ContourEngine::contour_segments_for_cell(const CellSample& sample, double level) {
    std::vector<ContourSegment> out;
    // Needed because NaN fails the comparison with the level and would otherwise count as a low
    // corner.
    if (!finite(sample)) return out;
    // A sample does not know its place in the grid, so column and row are 0 here.
    cell_segments(sample, level, [&](Point2 a, Point2 b) { out.push_back({a, b, 0, 0}); });
    return out;
}

std::vector<Ring> ContourEngine::band_fragments_for_cell(const CellSample& sample, const LevelBin& bin) {
    BandScratch w;
    fragments_into(sample, bin, w);
    // Cuts off a slot left behind by a rejected piece. The explicit move below avoids a copy,
    // since a member of a local object is not moved implicitly on return.
    w.fragments.resize(w.count);
    return std::move(w.fragments);
}

// --- Extraction --------------------------------------------------------------------

std::vector<topology::ContourLayer> ContourEngine::extract_isolines(const field::ScalarField2D& field,
                                                                    std::span<const double> levels) const {
    std::vector<topology::ContourLayer> layers(levels.size());
    const std::size_t nx = field.grid().nx();
    const std::size_t ny = field.grid().ny();
    const std::vector<Point2>& pts = field.grid().points();
    const std::vector<double>& z = field.values();
    // With levels as the outer loop each layer fills in row-major cell order, and the levels may
    // be unsorted or repeated.
    for (std::size_t q = 0; q < levels.size(); ++q) {
        const double level = levels[q];
        layers[q].level = level;
        if (nx < 2 || ny < 2) continue;
        std::vector<ContourSegment>& segs = layers[q].segments;
        for (std::size_t j = 0; j + 1 < ny; ++j) {
            const double* row0 = z.data() + j * nx;
            const double* row1 = row0 + nx;
            for (std::size_t i = 0; i + 1 < nx; ++i) {
                const double v0 = row0[i];
                const double v1 = row0[i + 1];
                const double v2 = row1[i + 1];
                const double v3 = row1[i];
                // Cells wholly above or below the level (or with a missing
                // corner) have no segment; decide that from the values alone.
                const int above = (v0 >= level) + (v1 >= level) + (v2 >= level) + (v3 >= level);
                if (above == 0 || above == 4) continue;
                // Must stay even after the count above: NaN counts as low, so three high corners
                // and one missing one give 3 and get this far.
                if (!std::isfinite(v0) || !std::isfinite(v1) || !std::isfinite(v2) || !std::isfinite(v3)) continue;
                // Example: with nx = 4, cell (1, 2) has k = 9 and its corners are nodes 9, 10, 14
                // and 13, going round the cell.
                const std::size_t k = j * nx + i;
                const CellSample s = CellSample::from({pts[k], pts[k + 1], pts[k + 1 + nx], pts[k + nx]}, {v0, v1, v2, v3});
                cell_segments(s, level, [&](Point2 a, Point2 b) { segs.push_back({a, b, i, j}); });
            }
        }
    }
    return layers;
}

topology::FillTopology ContourEngine::extract_filled_bands(const field::ScalarField2D& field,
                                                           const levels::LevelBins& bins) const {
    topology::FlatFillTopology flat = extract_filled_bands_flat(field, bins);
    topology::FillTopology out;
    out.thresholds = std::move(flat.thresholds);
    out.bins = std::move(flat.bins);
    out.extend = flat.extend;
    out.polygons.reserve(flat.polygon_count());
    // Parts hold consecutive runs of rows, so reading them in turn gives the row-major order
    // promised for FillTopology.
    for (const topology::FlatBandPolygons& part : flat.parts) {
        for (std::size_t k = 0; k < part.size(); ++k) {
            const std::span<const Point2> ring = part.ring(k);
            const topology::BandCell& c = part.cells[k];
            out.polygons.push_back({Polygon{{ring.begin(), ring.end()}, {}}, c.bin, c.column, c.row});
        }
    }
    return out;
}

namespace {

// The band polygons of grid rows [row_begin, row_end) appended to `out`, cell
// by cell, bins ascending within a cell.
void band_rows(const field::ScalarField2D& field, const std::vector<LevelBin>& list, std::size_t row_begin,
               std::size_t row_end, topology::FlatBandPolygons& out) {
    const std::size_t nx = field.grid().nx();
    const std::vector<Point2>& pts = field.grid().points();
    const std::vector<double>& z = field.values();
    BandScratch work;
    Ring quad;
    quad.reserve(4);
    for (std::size_t j = row_begin; j < row_end; ++j) {
        for (std::size_t i = 0; i + 1 < nx; ++i) {
            const std::size_t k = j * nx + i;
            const std::array<double, 4> v{z[k], z[k + 1], z[k + 1 + nx], z[k + nx]};
            if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2]) || !std::isfinite(v[3])) continue;
            const CellSample s = CellSample::from({pts[k], pts[k + 1], pts[k + 1 + nx], pts[k + nx]}, v);
            // The centre counts as well, because it is a vertex of the triangles; lo and hi then
            // bound every value that clipping can meet.
            const double lo = std::min({s.centre.value, v[0], v[1], v[2], v[3]});
            const double hi = std::max({s.centre.value, v[0], v[1], v[2], v[3]});
            // Bins ascend, so the overlapping ones are a run: from the first
            // whose upper bound admits lo, while the lower bound admits hi.
            std::size_t first = static_cast<std::size_t>(
                std::partition_point(list.begin(), list.end(), [&](const LevelBin& b) { return !b.upper_admits(lo); }) -
                list.begin());
            // Example: bins [0, 1), [1, 2), [2, 3] and a cell from 0.5 to 1.5 give first = 0 and
            // last = 2. A cell below all bins stops at once, and one above them starts at the end
            // of the list; both leave an empty run.
            std::size_t last = first;
            while (last < list.size() && list[last].lower_admits(hi) && list[last].upper_admits(lo)) ++last;
            if (first == last) continue;

            const auto emit = [&](std::size_t bin) {
                return [&out, bin, i, j](std::span<const Point2> ring) {
                    out.points.insert(out.points.end(), ring.begin(), ring.end());
                    // Pushed after the points, so each entry is the end of one ring and the start
                    // of the next: rings of 4 and 3 points leave 0, 4, 7.
                    out.ring_start.push_back(out.points.size());
                    out.cells.push_back({static_cast<std::uint32_t>(bin), static_cast<std::uint32_t>(i),
                                         static_cast<std::uint32_t>(j)});
                };
            };
            // One overlapping bin does not mean the cell fits in it. With bins [0, 1) and [1, 2],
            // a cell from 1.5 to 3 meets just the second but still has to be clipped at 2.
            if (last - first == 1 && s.all_values_in_bin(list[first])) {
                // The whole cell, cleaned as full_cell_polygon cleans it.
                sanitize_into(s.corners, [](const ValuedPoint& p) { return p.position; }, quad);
                if (quad.size() >= 3 && geometry::ring_area(quad) > kEps) emit(first)(std::span<const Point2>(quad));
                continue;
            }
            for (std::size_t b = first; b < last; ++b) {
                fragments_into(s, list[b], work);
                merge_into(pieces(work), work.merge, emit(b));
            }
        }
    }
}

}  // namespace

topology::FlatFillTopology ContourEngine::extract_filled_bands_flat(const field::ScalarField2D& field,
                                                                   const levels::LevelBins& bins,
                                                                   std::size_t rows_per_part) const {
    topology::FlatFillTopology out;
    out.thresholds = bins.thresholds;
    out.bins = bins.bins;
    out.extend = bins.extend;
    const std::size_t nx = field.grid().nx();
    const std::size_t ny = field.grid().ny();
    // Comes before the subtractions below, which would wrap around or lead to a division by zero
    // on a smaller grid. The result still carries the thresholds and bins.
    if (nx < 2 || ny < 2 || bins.bins.empty()) return out;
    const std::size_t rows = ny - 1;
    // About 64 k cells a part: enough work to outweigh a task, and enough
    // parts to keep every thread of the pool busy on a model grid.
    const std::size_t step = rows_per_part != 0 ? rows_per_part : std::max<std::size_t>(1, 65536 / (nx - 1));
    // Rounds up so that leftover rows get a part. Example: 1025 × 201 nodes make 1024 × 200 cells,
    // so step is 64 and there are 4 parts, the last with 8 rows.
    out.parts.resize((rows + step - 1) / step);
    // The list of parts has its final size by now and each index goes to one task, so no lock is
    // needed. The call returns once all parts are built.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out.parts.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t p = r.begin(); p != r.end(); ++p) {
                              topology::FlatBandPolygons& part = out.parts[p];
                              const std::size_t row_begin = p * step;
                              const std::size_t row_end = std::min(rows, row_begin + step);
                              const std::size_t cells = (row_end - row_begin) * (nx - 1);
                              // Room for 1.25 polygons and 5 points per cell. This is an estimate,
                              // not a limit: a part with more grows its lists as usual.
                              part.cells.reserve(cells + cells / 4);
                              part.ring_start.reserve(cells + cells / 4 + 1);
                              part.points.reserve(4 * cells + cells);
                              band_rows(field, bins.bins, row_begin, row_end, part);
                          }
                      });
    return out;
}

}  // namespace vorlant_contour::engine
