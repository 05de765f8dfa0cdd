#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include "huge_pages.hpp"
#include "isolated_build.hpp"
#include "order_statistics.hpp"
#include "vorlant_base/spare_doubles.hpp"
#include "vorlant_base/wide_vectors.hpp"

#include "vorlant_render/contour_lines.hpp"
#include "vorlant_render/text.hpp"
#include "vorlant_render/wind.hpp"
#include "shared_cache_sizes.hpp"

namespace vorlant_render::render {

namespace {

constexpr std::uint32_t rgba(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    return r | g << 8 | b << 16 | a << 24;
}
constexpr std::uint32_t kHighColor = rgba(24, 84, 168, 255);
constexpr std::uint32_t kLowColor = rgba(176, 46, 42, 255);
constexpr std::uint32_t kMarkerHalo = rgba(255, 255, 255, 230);

// A finite value, as a comparison the compiler can vectorise (NaN fails it).
inline bool is_finite(double v) { return std::abs(v) <= std::numeric_limits<double>::max(); }

// The extreme (by `better`) of the finite values within r of each point along
// one line of n values spaced `stride` apart, NaN where the window holds none;
// written `out_stride` apart.
template <class Better>
void window_extreme_line(const double* in, double* out, std::size_t n, std::size_t stride, std::size_t out_stride,
                         std::size_t r, Better better, std::vector<std::size_t>& q) {
    // A monotonic queue in a ring of n slots: every index enters it once.
    q.resize(std::max<std::size_t>(n, 1));
    std::size_t head = 0, tail = 0;  // live entries are q[head .. tail)
    std::size_t next = 0;            // first index not yet pushed
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t hi = std::min(i + r, n - 1);
        for (; next <= hi; ++next) {
            const double v = in[next * stride];
            if (!is_finite(v)) continue;
            while (tail > head && !better(in[q[tail - 1] * stride], v)) --tail;
            q[tail++] = next;
        }
        const std::size_t lo = i >= r ? i - r : 0;
        while (tail > head && q[head] < lo) ++head;
        out[i * out_stride] = tail > head ? in[q[head] * stride] : NAN;
    }
}

// Grid-sized working buffers of the highs-and-lows search, kept between
// maps: a fresh HRRR-size buffer costs thousands of page faults on its first
// write. The process keeps one set (searches run one at a time), so that the
// workers' first maps do not each clear a set of their own.
struct ExtremaScratch {
    // `next` is the smoothing's second buffer; once the smoothing is done it
    // holds the window search's row extremes when the separable search runs,
    // so that the search writes to no fresh pages of its own.
    std::vector<double> smooth, next;
    std::vector<std::uint8_t> marks;  // per point: within its window's highest, lowest (separable search only)
};

// A grid-size list is first sought among those another step is done with
// (spare_doubles.hpp): its pages are backed already.
void sized(std::vector<double>& v, std::size_t n) {
    if (v.capacity() < n) v = vorlant_base::take_spare_doubles(n);
    detail::reserve_advised(v, n);
    v.resize(n);
}

// Rows of a grid per task of the one-off searches below: a few hundred
// kilobytes of doubles, enough to keep the scheduling cost small.
constexpr std::size_t kRowGrain = 8;
// Rows per band of the smoothing: each band also sums the ten rows around
// it, so a band is several times ten rows (the ten are summed twice).
constexpr std::size_t kBandRows = 96;
// The smoothing's sums of eleven terms are added for sixteen points side by
// side, in vectors of four doubles (two SSE2 registers each on the plain
// build, one AVX2 register where the processor has it): every lane adds its
// own point's terms in the same order as a loop over that point alone
// would, so the sums are the same to the bit.
// (Quads never cross a call: the helpers are inlined, so no ABI is involved.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
using Quad = double __attribute__((vector_size(32)));
constexpr std::size_t kQuads = 4;
constexpr std::size_t kLanes = 4 * kQuads;

[[gnu::always_inline]] inline Quad load_quad(const double* p) {
    Quad q;
    std::memcpy(&q, p, sizeof q);
    return q;
}

[[gnu::always_inline]] inline void store_quad(double* p, const Quad& q) { std::memcpy(p, &q, sizeof q); }

// sum[i] = the eleven values row[i - 5] .. row[i + 5] added in that order
// from 0, for i in [lo, hi).
VORLANT_WIDE_VECTORS void add_row_window(const double* row, double* sum, std::size_t lo, std::size_t hi) {
    std::size_t i = lo;
    for (; i + kLanes <= hi; i += kLanes) {
        Quad acc[kQuads] = {};
        for (std::size_t d = 0; d <= 10; ++d) {
            const double* in = row + i - 5 + d;
#pragma GCC unroll 4
            for (std::size_t q = 0; q < kQuads; ++q) acc[q] += load_quad(in + 4 * q);
        }
#pragma GCC unroll 4
        for (std::size_t q = 0; q < kQuads; ++q) store_quad(sum + i + 4 * q, acc[q]);
    }
    for (; i < hi; ++i) {
        double acc = 0.0;
        for (std::size_t d = 0; d <= 10; ++d) acc += row[i - 5 + d];
        sum[i] = acc;
    }
}

// out[i] = the eleven rows' sums rows[0][i] .. rows[10][i] added in that
// order from 0, over 121, for i in [lo, hi).
VORLANT_WIDE_VECTORS void mean_of_row_sums(const double* const* rows, double* out, std::size_t lo, std::size_t hi) {
    std::size_t i = lo;
    for (; i + kLanes <= hi; i += kLanes) {
        Quad acc[kQuads] = {};
        for (std::size_t r = 0; r <= 10; ++r) {
            const double* in = rows[r] + i;
#pragma GCC unroll 4
            for (std::size_t q = 0; q < kQuads; ++q) acc[q] += load_quad(in + 4 * q);
        }
#pragma GCC unroll 4
        for (std::size_t q = 0; q < kQuads; ++q) store_quad(out + i + 4 * q, acc[q] / 121.0);
    }
    for (; i < hi; ++i) {
        double acc = 0.0;
        for (std::size_t r = 0; r <= 10; ++r) acc += rows[r][i];
        out[i] = acc / 121.0;
    }
}
#pragma GCC diagnostic pop

// Marks with `bit` every point of `v` that `holds` against the extreme (by
// `better`) finite value of the (2r+1)^2 window around it (clipped to the
// grid; NaN where the window holds none), separably: along rows, then along
// columns. A column's extremes are tested as they are found, so only the
// marks are kept for the grid. Every line is independent of the others, so
// the lines are spread over the cores; the result is the same whichever
// core takes a line.
template <class Better, class Holds>
void mark_window_extreme(const std::vector<double>& v, std::size_t nx, std::size_t ny, std::size_t r, Better better,
                         Holds holds, std::uint8_t bit, ExtremaScratch& s) {
    std::vector<double>& rows = s.next;
    sized(rows, v.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ny, kRowGrain), [&](const tbb::blocked_range<std::size_t>& b) {
        std::vector<std::size_t> queue;
        for (std::size_t j = b.begin(); j < b.end(); ++j) {
            window_extreme_line(v.data() + j * nx, rows.data() + j * nx, nx, 1, 1, r, better, queue);
        }
    });
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nx, kRowGrain), [&](const tbb::blocked_range<std::size_t>& b) {
        std::vector<std::size_t> queue;
        std::vector<double> column(ny);
        for (std::size_t i = b.begin(); i < b.end(); ++i) {
            window_extreme_line(rows.data() + i, column.data(), ny, nx, 1, r, better, queue);
            for (std::size_t j = 0; j < ny; ++j) {
                if (holds(v[j * nx + i], column[j])) s.marks[j * nx + i] |= bit;
            }
        }
    });
}

// Three passes of the 11 x 11 box mean of the finite values over the points
// at least 5 from every side (the others keep their value), into `cur`.
// Sums are added term by term in a fixed order (no running differences), so
// the result does not depend on how the loops are arranged.
void smooth_into(overlay::GridValues values, std::size_t nx, std::size_t ny, ExtremaScratch& s) {
    std::vector<double>& cur = s.smooth;
    // Written once from the values (not cleared first).
    if (cur.capacity() < values.size) cur = vorlant_base::take_spare_doubles(values.size);
    detail::reserve_advised(cur, values.size);
    if (values.narrow) {
        cur.assign(values.narrow, values.narrow + values.size);  // widened exactly
    } else {
        cur.assign(values.wide, values.wide + values.size);
    }
    if (nx < 11 || ny < 11 || cur.size() / nx < ny) return;
    std::vector<double>& next = s.next;
    sized(next, cur.size());
    const std::size_t lo = 5, hi = nx - 5;  // columns [lo, hi) have a full row window
    // Each pass works in bands of rows, each band independent of the others:
    // a band copies its rows (the edges keep their values), adds up the
    // eleven values around each point of its rows and the five rows on either
    // side (the row sums), then the eleven row sums around each point. A
    // band holds only its own row sums, not the grid's; the rows next to a
    // band's edge are summed by both bands, in the same order.
    for (int pass = 0; pass < 3; ++pass) {
        for (std::size_t j : {std::size_t{0}, ny - 5}) {
            std::copy(cur.data() + j * nx, cur.data() + (j + 5) * nx, next.data() + j * nx);
        }
        tbb::parallel_for(tbb::blocked_range<std::size_t>(5, ny - 5, kBandRows), [&](const tbb::blocked_range<std::size_t>& b) {
            thread_local std::vector<double> band_sum, band_count;
            const std::size_t first_row = b.begin() - 5;
            const std::size_t rows = b.size() + 10;
            // A band whose rows are all finite (the usual pressure field)
            // counts 11 values per row sum and 121 per point: the same sums
            // and the same quotients without adding up the counts. Its row
            // sums are kept for the eleven rows around the row being written
            // only, row r in slot r mod 11.
            bool all_finite = true;
            {
                const double* in = cur.data() + first_row * nx;
                for (std::size_t k = 0; k < rows * nx; ++k) all_finite &= is_finite(in[k]);
            }
            if (all_finite) {
                sized(band_sum, 11 * nx);
                const auto slot = [&](std::size_t r) { return band_sum.data() + (r % 11) * nx; };
                for (std::size_t r = first_row; r < b.begin() + 5; ++r) add_row_window(cur.data() + r * nx, slot(r), lo, hi);
                for (std::size_t j = b.begin(); j < b.end(); ++j) {
                    add_row_window(cur.data() + (j + 5) * nx, slot(j + 5), lo, hi);
                    const double* row = cur.data() + j * nx;
                    double* out = next.data() + j * nx;
                    std::copy(row, row + lo, out);
                    std::copy(row + hi, row + nx, out + hi);
                    const double* sums[11];
                    for (std::size_t r = 0; r <= 10; ++r) sums[r] = slot(j - 5 + r);
                    mean_of_row_sums(sums, out, lo, hi);
                }
                return;
            }
            sized(band_sum, rows * nx);
            sized(band_count, rows * nx);
            for (std::size_t r = 0; r < rows; ++r) {
                const double* row = cur.data() + (first_row + r) * nx;
                double* sum = band_sum.data() + r * nx;
                double* count = band_count.data() + r * nx;
                std::fill(sum + lo, sum + hi, 0.0);
                std::fill(count + lo, count + hi, 0.0);
                for (std::size_t d = 0; d <= 10; ++d) {
                    const double* in = row + d;  // column i - 5 + d
                    for (std::size_t i = lo; i < hi; ++i) {
                        const double v = in[i - 5];
                        const bool f = is_finite(v);
                        sum[i] += f ? v : 0.0;
                        count[i] += f ? 1.0 : 0.0;
                    }
                }
            }
            std::vector<double> line_sum(nx), line_count(nx);
            double* sum = line_sum.data();
            double* count = line_count.data();
            for (std::size_t j = b.begin(); j < b.end(); ++j) {
                const double* row = cur.data() + j * nx;
                double* out = next.data() + j * nx;
                std::copy(row, row + nx, out);
                std::fill(sum + lo, sum + hi, 0.0);
                std::fill(count + lo, count + hi, 0.0);
                for (std::size_t r = j - 5; r <= j + 5; ++r) {
                    const double* rs = band_sum.data() + (r - first_row) * nx;
                    const double* rc = band_count.data() + (r - first_row) * nx;
                    for (std::size_t i = lo; i < hi; ++i) {
                        sum[i] += rs[i];
                        count[i] += rc[i];
                    }
                }
                for (std::size_t i = lo; i < hi; ++i) {
                    if (count[i] > 0.0) out[i] = sum[i] / count[i];
                }
            }
        });
        cur.swap(next);
    }
}

}  // namespace

std::vector<double> smooth_for_extrema(std::span<const double> values, std::size_t nx, std::size_t ny) {
    ExtremaScratch s;
    smooth_into(overlay::GridValues{values.data(), nullptr, values.size()}, nx, ny, s);
    return std::move(s.smooth);
}

namespace {

// A grid point that passes the highs-and-lows test, before the map decides
// where (and whether) it shows: the test reads only the field's values.
// `highest` and `lowest` are the extremes of the raw values around it, the
// values its marker prints: the smoothing moves a sharp extreme's peak off
// its grid point, and the raw value there is not the field's extreme.
struct ExtremumPoint {
    std::size_t index;
    double smoothed;
    bool is_max;
    bool is_min;
    double highest;
    double lowest;
};

// The half-width of the neighbourhood whose raw extreme a marker prints: that
// of one smoothing pass's window.
constexpr std::size_t kMarkerReach = 5;

// The highest and lowest finite raw values within kMarkerReach points of k
// (the window clipped to the grid); the value at k when none is finite.
std::pair<double, double> raw_extremes_near(overlay::GridValues raw, std::size_t nx, std::size_t ny, std::size_t k) {
    const std::size_t i = k % nx, j = k / nx;
    const std::size_t i0 = i >= kMarkerReach ? i - kMarkerReach : 0, i1 = std::min(i + kMarkerReach, nx - 1);
    const std::size_t j0 = j >= kMarkerReach ? j - kMarkerReach : 0, j1 = std::min(j + kMarkerReach, ny - 1);
    double hi = -INFINITY, lo = INFINITY;
    for (std::size_t y = j0; y <= j1; ++y) {
        for (std::size_t x = i0; x <= i1; ++x) {
            const double v = raw[y * nx + x];
            if (!is_finite(v)) continue;
            hi = std::max(hi, v);
            lo = std::min(lo, v);
        }
    }
    if (hi < lo) return {raw[k], raw[k]};
    return {hi, lo};
}

// The points of a field, in grid order. The smoothing and the window
// extremes are the costly part of a map with pressure contours, and the
// maps of a batch draw the same pressure field under many fills: the points
// of the last fields are kept per process, with a copy of the values they
// came from, and shared read-only by the workers.
struct ExtremaEntry {
    std::size_t nx = 0;
    std::size_t ny = 0;
    bool wraps = false;  // searched with its rows going round the globe
    std::vector<double> values;         // the field searched, kept as it came:
    std::vector<float> narrow_values;   // in double or in single precision
    bool narrow = false;
    std::vector<ExtremumPoint> points;
};

using vorlant_render::detail::kSharedExtremaEntries;

struct SharedExtrema {
    std::mutex m;      // guards `entries`
    std::mutex build;  // held while a missing entry is computed, so that it is computed once
    ExtremaScratch scratch;  // used only while `build` is held
    std::vector<std::shared_ptr<const ExtremaEntry>> entries;  // least recently used first
    std::atomic<std::uint64_t> builds{0};
};

// Never destroyed: a worker may still draw while the process exits.
SharedExtrema& shared_extrema() {
    static SharedExtrema* const s = new SharedExtrema;
    return *s;
}

// Whether a finite value of the (2r+1)^2 window around point k (clipped to
// the grid) beats s.
template <class Beats>
bool beaten_in_window(const std::vector<double>& v, std::size_t nx, std::size_t ny, std::size_t k, std::size_t r,
                      double s, Beats beats) {
    const std::size_t i = k % nx, j = k / nx;
    const std::size_t i0 = i >= r ? i - r : 0, i1 = std::min(i + r, nx - 1);
    const std::size_t j0 = j >= r ? j - r : 0, j1 = std::min(j + r, ny - 1);
    for (std::size_t y = j0; y <= j1; ++y) {
        const double* row = v.data() + y * nx;
        for (std::size_t x = i0; x <= i1; ++x) {
            if (is_finite(row[x]) && beats(row[x], s)) return true;
        }
    }
    return false;
}

// The half-width of the window whose smoothed extreme a high or low must be,
// and the margin of rows (and, on a grid with side edges, columns) left
// unsearched, of a grid of ny rows.
std::size_t window_reach(std::size_t ny) { return std::clamp<std::size_t>(ny / 10, 10, 30); }
std::size_t edge_margin(std::size_t ny) { return std::max<std::size_t>(ny / 15, 8); }

// The points of the nx × ny grid `raw`, its thresholds the order statistics
// of `ranked` (the field itself, or the field of which `raw` is a widened
// copy).
std::vector<ExtremumPoint> extremum_points(overlay::GridValues raw, std::size_t nx, std::size_t ny,
                                           overlay::GridValues ranked, ExtremaScratch& scratch) {
    std::vector<ExtremumPoint> out;
    const std::size_t n_points = nx * ny;
    const std::size_t rw = window_reach(ny);
    const std::size_t mg = edge_margin(ny);
    if (!(mg < ny - mg && mg < nx - mg)) return out;

    // The two order statistics of the finite values do not depend on the
    // smoothing: they are found beside it. A single-precision field's
    // order statistics are those of its floats, widened.
    std::optional<std::pair<double, double>> order;
    tbb::parallel_invoke([&] { smooth_into(raw, nx, ny, scratch); },
                         [&] {
                             // The fifth and the ninetieth hundredth of the way up.
                             const auto ranks = [](std::size_t n) { return std::pair{n / 5, 90 * n / 100}; };
                             order = ranked.narrow ? detail::two_order_statistics(ranked.narrow, ranked.size, ranks)
                                                   : detail::two_order_statistics(ranked.wide, ranked.size, ranks);
                         });
    if (!order) return out;
    const auto [low, high] = *order;
    const std::vector<double>& smooth = scratch.smooth;

    // A point is a maximum candidate when its raw value is above `high` and
    // no finite smoothed value of its window is greater (a minimum: below
    // `low`, none smaller). Most points of a smooth field have a greater
    // (smaller) neighbour: the eight around each point are looked at first,
    // and only the points they do not beat have their window searched.
    const auto greater = [](double a, double b) { return a > b; };
    const auto smaller = [](double a, double b) { return a < b; };
    const auto beaten_nearby = [&](std::size_t k, double s, auto beats) {
        for (const std::size_t row : {k - nx, k, k + nx}) {
            for (const std::size_t q : {row - 1, row, row + 1}) {
                if (is_finite(smooth[q]) && beats(smooth[q], s)) return true;
            }
        }
        return false;
    };
    std::vector<std::size_t> highs, lows;
    for (std::size_t j = mg; j < ny - mg; ++j) {
        for (std::size_t i = mg; i < nx - mg; ++i) {
            const std::size_t k = j * nx + i;
            const double s = smooth[k];
            if (!std::isfinite(s)) continue;
            const double v = raw[k];
            if (v > high && !beaten_nearby(k, s, greater)) highs.push_back(k);
            if (v < low && !beaten_nearby(k, s, smaller)) lows.push_back(k);
        }
    }
    // A field with wide flat stretches leaves many points unbeaten by their
    // neighbours, and their windows would be searched again and again: then
    // every point's window extreme is found once, separably. A window search
    // of a point no neighbour beats looks at up to (2·rw + 1)² values (all of
    // them on a flat stretch, and on every extremum kept); the separable
    // search costs a few comparisons per point of the whole grid, two passes
    // and a grid of marks written fresh. The window searches cost less while
    // they are fewer than about a hundred-and-twenty-eighth of the points;
    // on a small grid the separable search's fixed share (its loops started,
    // its scratch touched) outweighs a few hundred window searches, hence the
    // floor. Only the time depends on the switch: both searches keep the
    // same points.
    const std::size_t most_window_searches = std::max<std::size_t>(n_points / 128, 256);
    constexpr std::uint8_t kHighest = 1, kLowest = 2;
    const auto keep_unbeaten = [&](std::vector<std::size_t>& points, auto beats, auto holds, std::uint8_t bit) {
        if (points.size() <= most_window_searches) {
            std::erase_if(points, [&](std::size_t k) { return beaten_in_window(smooth, nx, ny, k, rw, smooth[k], beats); });
            return;
        }
        std::vector<std::uint8_t>& marks = scratch.marks;
        detail::reserve_advised(marks, n_points);
        marks.assign(n_points, 0);
        mark_window_extreme(smooth, nx, ny, rw, beats, holds, bit, scratch);
        std::erase_if(points, [&](std::size_t k) { return (marks[k] & bit) == 0; });
    };
    keep_unbeaten(highs, greater, [](double v, double w) { return v >= w; }, kHighest);
    keep_unbeaten(lows, smaller, [](double v, double w) { return v <= w; }, kLowest);

    // Both lists in grid order, merged.
    out.reserve(highs.size() + lows.size());
    std::size_t a = 0, b = 0;
    while (a < highs.size() || b < lows.size()) {
        const std::size_t k = std::min(a < highs.size() ? highs[a] : n_points, b < lows.size() ? lows[b] : n_points);
        const bool is_max = a < highs.size() && highs[a] == k;
        const bool is_min = b < lows.size() && lows[b] == k;
        a += is_max ? 1 : 0;
        b += is_min ? 1 : 0;
        const auto [highest, lowest] = raw_extremes_near(raw, nx, ny, k);
        out.push_back({k, smooth[k], is_max, is_min, highest, lowest});
    }
    return out;
}

// The points of a field of nx × ny points; with `wraps` its rows go round
// the globe and have no ends: the search runs over a copy whose rows carry
// on past both ends with the columns from the other end, as many as the
// smoothing's three passes (15), a window (rw) and the margin of unsearched
// columns reach, and keeps the points of the copy's middle, the field's own
// columns once each. A high or low at the grid's seam (180 degrees on maps
// across the date line) is then found as anywhere else.
std::vector<ExtremumPoint> extremum_points(overlay::GridValues raw, std::size_t nx, std::size_t ny, bool wraps,
                                           ExtremaScratch& scratch) {
    if (!wraps) return extremum_points(raw, nx, ny, raw, scratch);
    const std::size_t extra = std::max<std::size_t>(15 + window_reach(ny), edge_margin(ny));
    const std::size_t wide_nx = nx + 2 * extra;
    std::vector<double> wide(wide_nx * ny);
    const std::size_t back = nx - extra % nx;  // column i' of the copy is the field's (i' + back) mod nx
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < wide_nx; ++i) wide[j * wide_nx + i] = raw[j * nx + (i + back) % nx];
    }
    std::vector<ExtremumPoint> points =
        extremum_points(overlay::GridValues{wide.data(), nullptr, wide.size()}, wide_nx, ny, raw, scratch);
    std::vector<ExtremumPoint> out;
    for (ExtremumPoint p : points) {
        const std::size_t i = p.index % wide_nx, j = p.index / wide_nx;
        if (i < extra || i >= extra + nx) continue;
        p.index = j * nx + (i - extra);
        out.push_back(p);
    }
    return out;
}

// How high (`maxima`) or low a level may lie for the part of the field at or
// above it (below it, for lows) that holds each point to reach the grid's
// edge or a missing value: for highs the best over paths from there of the
// lowest value on the path, for lows the best of the highest, in steps
// between the four neighbours (a priority flood from the edge). With `wraps`
// the rows go round the globe: a row's first and last columns are
// neighbours, and only the first and last rows are edges.
std::vector<double> escape_levels(overlay::GridValues raw, std::size_t nx, std::size_t ny, bool maxima,
                                  bool wraps) {
    const std::size_t n = nx * ny;
    const auto better = [maxima](double a, double b) { return maxima ? a > b : a < b; };
    const auto worse_of = [maxima](double a, double b) { return maxima ? std::min(a, b) : std::max(a, b); };
    std::vector<double> level(n, maxima ? -INFINITY : INFINITY);
    std::vector<char> done(n, 0);
    const auto compare = [&](const std::pair<double, std::size_t>& a, const std::pair<double, std::size_t>& b) {
        return better(b.first, a.first);
    };
    std::priority_queue<std::pair<double, std::size_t>, std::vector<std::pair<double, std::size_t>>, decltype(compare)>
        queue(compare);
    // The grid index of the point beside k, `di` columns along its row (wrapped
    // round when the rows close), none past the grid's edge.
    const auto beside = [&](std::size_t k, int di) -> std::optional<std::size_t> {
        const std::size_t i = k % nx, row = k - i;
        if (di < 0 && i == 0) return wraps ? std::optional(row + nx - 1) : std::nullopt;
        if (di > 0 && i + 1 == nx) return wraps ? std::optional(row) : std::nullopt;
        return di < 0 ? k - 1 : k + 1;
    };
    const auto open_to_outside = [&](std::size_t k) {
        const std::size_t j = k / nx;
        const auto left = beside(k, -1), right = beside(k, 1);
        if (!left || !right || j == 0 || j + 1 == ny) return true;
        return !is_finite(raw[*left]) || !is_finite(raw[*right]) || !is_finite(raw[k - nx]) ||
               !is_finite(raw[k + nx]);
    };
    for (std::size_t k = 0; k < n; ++k) {
        if (is_finite(raw[k]) && open_to_outside(k)) {
            level[k] = raw[k];
            queue.emplace(raw[k], k);
        }
    }
    while (!queue.empty()) {
        const auto [at, k] = queue.top();
        queue.pop();
        if (done[k]) continue;
        done[k] = 1;
        const std::size_t j = k / nx;
        const auto reach = [&](std::size_t q) {
            if (done[q] || !is_finite(raw[q])) return;
            const double v = worse_of(at, raw[q]);
            if (better(v, level[q])) {
                level[q] = v;
                queue.emplace(v, q);
            }
        };
        if (const auto q = beside(k, -1)) reach(*q);
        if (const auto q = beside(k, 1)) reach(*q);
        if (j > 0) reach(k - nx);
        if (j + 1 < ny) reach(k + nx);
    }
    return level;
}

// The highs and lows of a field too small for the smoothed search: the
// points above (below) their eight neighbours, an equal neighbour earlier in
// grid order counting as above (below), around which one of the levels
// closes a line: the part of the field at or above that level (below it,
// for lows) holding the point does not reach the grid's edge. Their raw
// values are the ones printed. With `wraps` the rows go round the globe (see
// escape_levels): a high across the seam of a polar map is closed.
std::vector<ExtremumPoint> closed_extremum_points(overlay::GridValues raw, std::size_t nx, std::size_t ny,
                                                  std::span<const double> levels, bool wraps) {
    std::vector<ExtremumPoint> out;
    if (nx < 3 || ny < 3) return out;
    const std::vector<double> up = escape_levels(raw, nx, ny, true, wraps);
    const std::vector<double> down = escape_levels(raw, nx, ny, false, wraps);
    const auto closed_high = [&](double v, double escape) {
        return std::any_of(levels.begin(), levels.end(), [&](double l) { return escape < l && l <= v; });
    };
    const auto closed_low = [&](double v, double escape) {
        return std::any_of(levels.begin(), levels.end(), [&](double l) { return v < l && l <= escape; });
    };
    const std::size_t first = wraps ? 0 : 1, last = wraps ? nx : nx - 1;
    for (std::size_t j = 1; j + 1 < ny; ++j) {
        for (std::size_t i = first; i < last; ++i) {
            const std::size_t k = j * nx + i;
            const double v = raw[k];
            if (!is_finite(v)) continue;
            const std::size_t left = (i + nx - 1) % nx, right = (i + 1) % nx;
            bool highest = true, lowest = true;
            for (const std::size_t row : {k - i - nx, k - i, k - i + nx}) {
                for (const std::size_t q : {row + left, row + i, row + right}) {
                    if (q == k) continue;
                    const double w = raw[q];
                    if (!is_finite(w)) continue;
                    highest &= w < v || (w == v && q > k);
                    lowest &= w > v || (w == v && q > k);
                }
            }
            const bool is_max = highest && closed_high(v, up[k]);
            const bool is_min = lowest && closed_low(v, down[k]);
            if (is_max || is_min) out.push_back({k, v, is_max, is_min, v, v});
        }
    }
    return out;
}

// Same bits, not same numbers: the points are a function of the bits, and a
// field with missing (NaN) values is then found again too.
// A single-precision field is compared as the doubles it widens to, the
// values its points were found from.
bool same_field(const ExtremaEntry& e, overlay::GridValues raw, std::size_t nx, std::size_t ny, bool wraps) {
    if (e.nx != nx || e.ny != ny || e.wraps != wraps || (e.narrow ? e.narrow_values.size() : e.values.size()) != raw.size) return false;
    if (e.narrow && raw.narrow) return std::memcmp(e.narrow_values.data(), raw.narrow, raw.size * sizeof(float)) == 0;
    if (!e.narrow && !raw.narrow) return std::memcmp(e.values.data(), raw.wide, raw.size * sizeof(double)) == 0;
    const float* narrow = e.narrow ? e.narrow_values.data() : raw.narrow;
    const double* wide = e.narrow ? raw.wide : e.values.data();
    bool same = true;
    for (std::size_t k = 0; k < raw.size; ++k) {
        same &= std::bit_cast<std::uint64_t>(wide[k]) == std::bit_cast<std::uint64_t>(static_cast<double>(narrow[k]));
    }
    return same;
}

std::shared_ptr<const ExtremaEntry> find_extrema_entry(overlay::GridValues raw, std::size_t nx, std::size_t ny,
                                                       bool wraps) {
    SharedExtrema& s = shared_extrema();
    std::vector<std::shared_ptr<const ExtremaEntry>> entries;
    {
        const std::lock_guard lock(s.m);
        entries = s.entries;
    }
    for (const auto& e : entries) {
        if (!same_field(*e, raw, nx, ny, wraps)) continue;
        const std::lock_guard lock(s.m);
        auto it = std::find(s.entries.begin(), s.entries.end(), e);
        if (it != s.entries.end()) std::rotate(it, it + 1, s.entries.end());
        return e;
    }
    return nullptr;
}

std::shared_ptr<const ExtremaEntry> shared_extremum_points(overlay::GridValues raw, std::size_t nx, std::size_t ny,
                                                           bool wraps) {
    if (auto found = find_extrema_entry(raw, nx, ny, wraps)) return found;
    SharedExtrema& s = shared_extrema();
    const std::lock_guard building(s.build);
    if (auto found = find_extrema_entry(raw, nx, ny, wraps)) return found;
    auto entry = std::make_shared<ExtremaEntry>();
    entry->nx = nx;
    entry->ny = ny;
    entry->wraps = wraps;
    entry->points =
        vorlant_render::detail::build_isolated([&] { return extremum_points(raw, nx, ny, wraps, s.scratch); });
    entry->narrow = raw.narrow != nullptr;
    if (raw.narrow) {
        detail::reserve_advised(entry->narrow_values, raw.size);
        entry->narrow_values.assign(raw.narrow, raw.narrow + raw.size);
    } else {
        detail::reserve_advised(entry->values, raw.size);
        entry->values.assign(raw.wide, raw.wide + raw.size);
    }
    s.builds.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<const ExtremaEntry> shared = std::move(entry);
    const std::lock_guard lock(s.m);
    if (s.entries.size() >= kSharedExtremaEntries) s.entries.erase(s.entries.begin());
    s.entries.push_back(shared);
    return shared;
}

// Whether a field of nx × ny points with `values` values is searched for
// highs and lows by smoothing: smaller fields are searched for closed
// extremes instead, and a short one is not read past its end.
bool searched(std::size_t nx, std::size_t ny, std::size_t values) {
    return nx >= 20 && ny >= 20 && values / nx >= ny;
}

}  // namespace

void prepare_extrema(std::span<const float> values, std::size_t nx, std::size_t ny, bool closes_rows) {
    if (!searched(nx, ny, values.size())) return;
    (void)shared_extremum_points(overlay::GridValues{nullptr, values.data(), nx * ny}, nx, ny, closes_rows);
}

std::uint64_t extrema_searches() noexcept { return shared_extrema().builds.load(std::memory_order_relaxed); }

ExtremaCandidates find_extrema_candidates(const overlay::ContourOverlay& o, const MapFrame& frame,
                                          const PixelPositions* positions, const RgbaImage* local_mask) {
    ExtremaCandidates out;
    const std::size_t nx = o.nx;
    const std::size_t ny = o.ny;
    overlay::GridValues raw = o.grid_values();
    if (nx == 0 || raw.size / nx < ny) return out;
    const std::size_t n_points = nx * ny;
    raw.size = n_points;
    std::shared_ptr<const ExtremaEntry> field;
    std::vector<ExtremumPoint> closed;
    if (searched(nx, ny, raw.size)) {
        field = shared_extremum_points(raw, nx, ny, o.closes_rows);
    } else {
        closed = closed_extremum_points(raw, nx, ny, o.levels, o.closes_rows);
    }
    const std::vector<ExtremumPoint>& points = field ? field->points : closed;

    const double w1 = double(std::max<std::uint32_t>(frame.w, 1) - 1);
    const double h1 = double(std::max<std::uint32_t>(frame.h, 1) - 1);
    const auto pixel = [&](std::size_t i, std::size_t j) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
        double x;
        double y;
        if (positions) {
            if (positions->size() < n_points || !(*positions)[j * nx + i]) return std::nullopt;
            x = (*positions)[j * nx + i]->first;
            y = (*positions)[j * nx + i]->second;
            if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
        } else {
            x = double(i) / double(nx - 1) * w1;
            y = (1.0 - double(j) / double(ny - 1)) * h1;
        }
        const auto lx = static_cast<std::int64_t>(std::clamp(std::trunc(x), -1e9, 1e9));
        const auto ly = static_cast<std::int64_t>(std::clamp(std::trunc(y), -1e9, 1e9));
        if (local_mask && (lx < 0 || ly < 0 || lx >= std::int64_t{local_mask->width()} ||
                           ly >= std::int64_t{local_mask->height()} ||
                           local_mask->pixel(std::uint32_t(lx), std::uint32_t(ly)).a == 0)) {
            return std::nullopt;
        }
        return std::pair{lx + frame.x, ly + frame.y};
    };

    for (const ExtremumPoint& point : points) {
        const std::size_t k = point.index;
        const auto p = pixel(k % nx, k / nx);
        if (!p) continue;
        const auto x = static_cast<std::int32_t>(p->first), y = static_cast<std::int32_t>(p->second);
        if (point.is_max) out.maxima.push_back({point.highest, point.smoothed, x, y});
        if (point.is_min) out.minima.push_back({point.lowest, point.smoothed, x, y});
    }
    return out;
}

std::vector<ExtremumCandidate> select_extrema_labels(std::vector<ExtremumCandidate> candidates, bool maxima,
                                                     std::uint32_t frame_width, std::uint32_t frame_height) {
    std::stable_sort(candidates.begin(), candidates.end(), [maxima](const auto& a, const auto& b) {
        return maxima ? a.smoothed > b.smoothed : a.smoothed < b.smoothed;
    });
    const double area = double(frame_width) * double(frame_height);
    const std::size_t limit = std::round(area / 450000.0) >= 3.0 ? 3 : 2;
    const double min_d = std::clamp(0.24 * double(std::min(frame_width, frame_height)), 170.0, 280.0);
    std::vector<ExtremumCandidate> kept;
    for (const ExtremumCandidate& c : candidates) {
        if (kept.size() >= limit) break;
        const bool apart = std::all_of(kept.begin(), kept.end(), [&](const ExtremumCandidate& k) {
            const double dx = double(std::int64_t{c.x} - k.x);
            const double dy = double(std::int64_t{c.y} - k.y);
            return std::sqrt(dx * dx + dy * dy) >= min_d;
        });
        if (apart) kept.push_back(c);
    }
    return kept;
}

namespace {

// Where the two texts of a marker go: the letter above the value, the block
// centred on the marker's point.
struct MarkerLayout {
    std::uint32_t letter_step = 0;
    std::uint32_t value_step = 0;
    std::string value;
    std::int64_t letter_x = 0, letter_y = 0, letter_w = 0, letter_h = 0;
    std::int64_t value_x = 0, value_y = 0, value_w = 0, value_h = 0;
};

constexpr std::int32_t kMarkerHaloRadius = 2;

MarkerLayout marker_layout(std::uint32_t text_step, std::string_view letter, std::int32_t x, std::int32_t y,
                           double raw) {
    MarkerLayout m;
    const std::uint32_t g = std::max<std::uint32_t>(text_step, 1);
    m.letter_step = std::min<std::uint32_t>(g + 1, 4);
    m.value_step = std::min<std::uint32_t>(g, 3);
    m.value = text::format_tick(raw);
    m.letter_w = text::measure_text(letter, m.letter_step, true, 1.0f);
    m.value_w = text::measure_text(m.value, m.value_step, false, 1.0f);
    m.letter_h = text::line_height(m.letter_step, true, 1.0f);
    m.value_h = text::line_height(m.value_step, false, 1.0f);
    const std::int64_t top = std::int64_t{y} - (std::int64_t{g} + m.letter_h + m.value_h) / 2;
    m.letter_x = std::int64_t{x} - m.letter_w / 2;
    m.letter_y = top;
    m.value_x = std::int64_t{x} - m.value_w / 2;
    m.value_y = top + m.letter_h + g;
    return m;
}

std::int32_t clamp32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// A selected high or low as it is drawn.
struct ExtremumMarker {
    std::string_view letter;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t color = 0;
    double raw = 0;
};

// The selected highs then lows of each overlay with `show_extrema`, in list
// order.
std::vector<ExtremumMarker> contour_extrema_markers(const MapFrame& frame,
                                                   std::span<const overlay::ContourOverlay> overlays,
                                                   const PixelPositions* positions, const RgbaImage* local_mask) {
    std::vector<ExtremumMarker> out;
    for (const overlay::ContourOverlay& o : overlays) {
        if (!o.show_extrema) continue;
        ExtremaCandidates c = find_extrema_candidates(o, frame, positions, local_mask);
        for (const auto& e : select_extrema_labels(std::move(c.maxima), true, frame.w, frame.h)) {
            out.push_back({"H", e.x, e.y, kHighColor, e.raw});
        }
        for (const auto& e : select_extrema_labels(std::move(c.minima), false, frame.w, frame.h)) {
            out.push_back({"L", e.x, e.y, kLowColor, e.raw});
        }
    }
    return out;
}

// The canvas box the marker's letter, value and halo cover, padded by 4
// pixels as contour labels pad theirs: the same clearance from a label as
// between labels.
LabelBox marker_box(std::uint32_t text_step, const ExtremumMarker& e) {
    const MarkerLayout m = marker_layout(text_step, e.letter, e.x, e.y, e.raw);
    const std::int64_t pad = kMarkerHaloRadius + 4;
    return {clamp32(std::min(m.letter_x, m.value_x) - pad),
            clamp32(std::max(m.letter_x + m.letter_w, m.value_x + m.value_w) + pad), clamp32(m.letter_y - pad),
            clamp32(m.value_y + m.value_h + pad)};
}

}  // namespace

void draw_extrema_marker(Painter& painter, std::uint32_t text_step, std::string_view letter, std::int32_t x,
                         std::int32_t y, std::uint32_t color, double raw) {
    const MarkerLayout m = marker_layout(text_step, letter, x, y, raw);
    const auto haloed = [&](std::string_view t, std::int64_t tx, std::int64_t ty, std::uint32_t step, bool bold) {
        painter.haloed_text(t, tx, ty, kMarkerHalo, kMarkerHaloRadius, color, step, bold, 1.0f);
    };
    haloed(letter, m.letter_x, m.letter_y, m.letter_step, true);
    haloed(m.value, m.value_x, m.value_y, m.value_step, false);
}

void draw_contour_extrema(Painter& painter, const MapFrame& frame, std::uint32_t text_step,
                          std::span<const overlay::ContourOverlay> overlays, const PixelPositions* positions,
                          const RgbaImage* local_mask) {
    for (const ExtremumMarker& e : contour_extrema_markers(frame, overlays, positions, local_mask)) {
        draw_extrema_marker(painter, text_step, e.letter, e.x, e.y, e.color, e.raw);
    }
}

void draw_contours_and_extrema(Painter& painter, const MapFrame& frame, std::uint32_t text_step,
                               std::span<const overlay::ContourOverlay> overlays, const PixelPositions* positions,
                               const RgbaImage* local_mask, std::span<const FrameEdgeCell> edge_cells) {
    const std::vector<ExtremumMarker> markers = contour_extrema_markers(frame, overlays, positions, local_mask);
    ContourLabelPlacer placer;
    for (const ExtremumMarker& e : markers) placer.boxes.push_back(marker_box(text_step, e));
    draw_contour_overlays(painter, frame, overlays, positions, local_mask, placer, ContourWalk::Bucketed, edge_cells);
    paint_contour_labels(painter, placer);
    for (const ExtremumMarker& e : markers) draw_extrema_marker(painter, text_step, e.letter, e.x, e.y, e.color, e.raw);
}

}  // namespace vorlant_render::render
