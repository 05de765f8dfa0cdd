#pragma once
// The sign of the forward drawing's turn sum over a large grid without
// projecting every point it samples: the sum of cell_turn over the cells the
// walk draws (all four corners kept on the frame) whose first column is a
// multiple of kTurnSampleStride, which decides the cells across the frame's
// edge. A satellite's full disk under a map of one continent has millions of
// such cells: they are counted a block of kTurnBlock x kTurnBlock cells at a
// time where the positions of the block's corners settle both whether every
// cell is drawn and which way every cell turns, and projected one by one
// elsewhere.
//
// A block is settled from the positions of its corners and of the corners
// around it: its points lie within four times the error of interpolating
// between its corners (an eighth of the second differences there along the
// two axes) of the bilinear mix of them. Points without a position are
// taken to lie outside one convex region of the grid (a satellite's disk),
// so a block whose corners all have one has them everywhere.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "frame_edge_rule.hpp"
#include "vorlant_render/fill.hpp"
#include "vorlant_render/overlay.hpp"

namespace vorlant_render::render::located {

// Cells on a side of a block.
inline constexpr std::size_t kTurnBlock = 16;
// Pixels kept clear of the frame's edge, besides the block's bend (its
// largest second difference, four times the interpolation's error of an
// eighth of it along each of the two axes), for a block to be drawn whole
// or left out whole: a pixel for the rounding of the positions, and one
// more to spare. The sign the sum gives rests on it: a block wrongly taken
// as drawn whole counts cells the walk does not draw.
inline constexpr double kFrameMargin = 2.0;
// How far the step of one cell of a block may stray from the step of the
// bilinear mix of its corners, per unit of bend over the block's shorter
// side. Along one axis the step strays by at most the second derivative
// times the side, which is the second difference over the side; the two
// axes make 2. The bend is measured between the blocks' corners, a block's
// side apart, and the curvature inside a block may be larger (and its twist
// is not measured at all): the 2 is taken four times over. The sign the sum
// gives rests on it: a block settled with too small a margin may hold cells
// turning the other way.
inline constexpr double kStepError = 4.0 * 2.0;

namespace detail {

struct Corner {
    overlay::Point at{NAN, NAN};
    bool kept = false;
};

inline double cross(const overlay::Point& a, const overlay::Point& b) { return a.first * b.second - a.second * b.first; }
inline double length(const overlay::Point& a) { return std::hypot(a.first, a.second); }

// The steps of walked_turn_sum over one grid and frame.
template <class Pixel>
class TurnSum {
public:
    TurnSum(std::size_t nx, std::size_t ny, std::uint32_t w, std::uint32_t h, const Pixel& pixel)
        : pixel_(pixel),
          samples_((nx - 2) / kTurnSampleStride + 1),
          cols_(stops(nx)),
          rows_(stops(ny)),
          mc_(std::ptrdiff_t(cols_.size())),
          nr_(std::ptrdiff_t(rows_.size())),
          // Where a kept position may lie: FramePixels::locate keeps [0, w)
          // and a tenth of the frame beyond its far side, whichever is less.
          x_end_(std::min(double(w), 1.1 * double(w - 1))),
          y_end_(std::min(double(h), 1.1 * double(h - 1))) {}

    [[nodiscard]] std::int64_t sum() {
        project_block_corners();
        std::int64_t settled = 0;
        std::vector<Open> open = settle_blocks(settled);
        return sum_open_rows(open, settled);
    }

private:
    // The blocks of one row of blocks left to project, and the most their
    // cells can add.
    struct Open {
        std::size_t n = 0;
        std::vector<std::size_t> blocks;
        std::int64_t most = 0;
    };

    // The first index of every block along an axis of n points, and the last
    // point.
    static std::vector<std::size_t> stops(std::size_t n) {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i + 1 < n; i += kTurnBlock) out.push_back(i);
        out.push_back(n - 1);
        return out;
    }

    [[nodiscard]] const Corner& at(std::ptrdiff_t m, std::ptrdiff_t n) const {
        return corners_[std::size_t(n) * std::size_t(mc_) + std::size_t(m)];
    }
    static bool has(const Corner& c) { return std::isfinite(c.at.first) && std::isfinite(c.at.second); }

    // The positions of the blocks' corners.
    void project_block_corners() {
        const auto mc = std::size_t(mc_), nr = std::size_t(nr_);
        corners_.resize(mc * nr);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nr), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t n = r.begin(); n < r.end(); ++n) {
                for (std::size_t m = 0; m < mc; ++m) {
                    Corner& c = corners_[n * mc + m];
                    c.kept = pixel_(cols_[m], rows_[n], c.at);
                }
            }
        });
    }

    // The second difference of the positions p, q, r along either axis.
    static double second(const Corner& p, const Corner& q, const Corner& r) {
        return std::max(std::abs(p.at.first - 2 * q.at.first + r.at.first),
                        std::abs(p.at.second - 2 * q.at.second + r.at.second));
    }

    // The largest second difference of the positions at the corners around
    // block (m, n); NaN where one of them has no position.
    [[nodiscard]] double bend(std::ptrdiff_t m, std::ptrdiff_t n) const {
        double most = 0;
        for (std::ptrdiff_t b = std::max<std::ptrdiff_t>(n - 1, 0); b <= std::min(n + 2, nr_ - 1); ++b) {
            for (std::ptrdiff_t a = std::max<std::ptrdiff_t>(m - 1, 0); a <= std::min(m + 2, mc_ - 1); ++a) {
                const Corner& q = at(a, b);
                if (!has(q)) return double(NAN);
                if (a > 0 && a + 1 < mc_ && has(at(a - 1, b)) && has(at(a + 1, b))) {
                    most = std::max(most, second(at(a - 1, b), q, at(a + 1, b)));
                }
                if (b > 0 && b + 1 < nr_ && has(at(a, b - 1)) && has(at(a, b + 1))) {
                    most = std::max(most, second(at(a, b - 1), q, at(a, b + 1)));
                }
            }
        }
        return most;
    }

    // The samples (first columns s·kTurnSampleStride) of the cells of a
    // block's columns: from the first to before the second.
    [[nodiscard]] std::pair<std::size_t, std::size_t> sampled(std::size_t m) const {
        const std::size_t first = (cols_[m] + kTurnSampleStride - 1) / kTurnSampleStride;
        const std::size_t end = std::min(samples_, (cols_[m + 1] - 1) / kTurnSampleStride + 1);
        return std::pair{first, std::max(first, end)};
    }

    // What the corners of block (m, n), bent by at most `bent`, settle.
    enum class Settled { off_frame, turns_on, turns_back, open };

    [[nodiscard]] Settled settle(std::ptrdiff_t m, std::ptrdiff_t n, double bent) const {
        const Corner& p00 = at(m, n);
        const Corner& p10 = at(m + 1, n);
        const Corner& p01 = at(m, n + 1);
        const Corner& p11 = at(m + 1, n + 1);
        double x_lo = INFINITY, x_hi = -INFINITY, y_lo = INFINITY, y_hi = -INFINITY;
        for (const Corner* q : {&p00, &p10, &p01, &p11}) {
            x_lo = std::min(x_lo, q->at.first), x_hi = std::max(x_hi, q->at.first);
            y_lo = std::min(y_lo, q->at.second), y_hi = std::max(y_hi, q->at.second);
        }
        const double margin = kFrameMargin + bent;
        if (x_hi + margin < 0.0 || x_lo - margin >= x_end_ || y_hi + margin < 0.0 || y_lo - margin >= y_end_) {
            return Settled::off_frame;  // no point of the block on the frame
        }
        const bool all_kept = p00.kept && p10.kept && p01.kept && p11.kept && x_lo - margin >= 0.0 &&
                              x_hi + margin < x_end_ && y_lo - margin >= 0.0 && y_hi + margin < y_end_;
        if (!all_kept) return Settled::open;
        // Cell (s, t) of the block: its diagonals are those of the bilinear
        // mix, u + D·(s + t + 1) and v + D·(s − t) (u = A + C, v = C − A, A
        // and C the steps along the block's columns and rows, D the mix's
        // twist), each off by `e` at most. Their cross product, cell_turn's,
        // is 2·(A × C) give or take what those terms can add.
        const double si = double(cols_[std::size_t(m) + 1] - cols_[std::size_t(m)]);
        const double sj = double(rows_[std::size_t(n) + 1] - rows_[std::size_t(n)]);
        const overlay::Point a{(p10.at.first - p00.at.first) / si, (p10.at.second - p00.at.second) / si};
        const overlay::Point c{(p01.at.first - p00.at.first) / sj, (p01.at.second - p00.at.second) / sj};
        const overlay::Point d{(p11.at.first - p10.at.first - p01.at.first + p00.at.first) / (si * sj),
                               (p11.at.second - p10.at.second - p01.at.second + p00.at.second) / (si * sj)};
        const overlay::Point u{a.first + c.first, a.second + c.second};
        const overlay::Point v{c.first - a.first, c.second - a.second};
        const double e = kStepError * bent / std::min(si, sj) + 1e-9 * (1.0 + std::abs(x_hi) + std::abs(y_hi));
        const double g1 = length(d) * (si + sj - 1.0) + e;
        const double g2 = length(d) * std::max(si, sj) + e;
        const double turn = 2.0 * cross(a, c);
        const double off = length(u) * g2 + length(v) * g1 + g1 * g2;
        if (std::abs(turn) > 2.0 * off) return turn > 0.0 ? Settled::turns_on : Settled::turns_back;
        return Settled::open;
    }

    // Settles every block its corners can settle, adding the turns of their
    // sampled cells to `settled`; the rows of blocks left open.
    std::vector<Open> settle_blocks(std::int64_t& settled) const {
        std::vector<Open> open;
        for (std::ptrdiff_t n = 0; n + 1 < nr_; ++n) {
            Open row{std::size_t(n), {}, 0};
            const auto cell_rows = std::int64_t(rows_[std::size_t(n) + 1] - rows_[std::size_t(n)]);
            for (std::ptrdiff_t m = 0; m + 1 < mc_; ++m) {
                const auto [first, end] = sampled(std::size_t(m));
                const auto count = std::int64_t(end - first) * cell_rows;
                if (count == 0) continue;
                const double bent = bend(m, n);
                if (std::isfinite(bent)) {
                    const Settled s = settle(m, n, bent);
                    if (s == Settled::off_frame) continue;
                    if (s != Settled::open) {
                        settled += s == Settled::turns_on ? count : -count;
                        continue;
                    }
                }
                row.blocks.push_back(std::size_t(m));
                row.most += count;
            }
            if (!row.blocks.empty()) open.push_back(std::move(row));
        }
        return open;
    }

    // The turns of the sampled cells of an open row of blocks, every
    // point projected.
    [[nodiscard]] std::int64_t open_row_sum(const Open& o) const {
        std::vector<std::size_t> columns;  // the sampled cells' first columns
        for (const std::size_t m : o.blocks) {
            const auto [first, end] = sampled(m);
            for (std::size_t k = first; k < end; ++k) columns.push_back(k * kTurnSampleStride);
        }
        std::vector<Corner> lower(2 * columns.size()), upper(2 * columns.size());
        const auto corners_of = [&](std::size_t j, std::vector<Corner>& out) {
            for (std::size_t s = 0; s < columns.size(); ++s) {
                out[2 * s].kept = pixel_(columns[s], j, out[2 * s].at);
                // Both cells with this corner need the first one kept.
                out[2 * s + 1].kept = out[2 * s].kept && pixel_(columns[s] + 1, j, out[2 * s + 1].at);
            }
        };
        std::int64_t sum = 0;
        const std::size_t j0 = rows_[o.n], j1 = rows_[o.n + 1];
        corners_of(j0, lower);
        for (std::size_t j = j0; j < j1; ++j) {
            corners_of(j + 1, upper);
            for (std::size_t s = 0; s < columns.size(); ++s) {
                if (lower[2 * s].kept && lower[2 * s + 1].kept && upper[2 * s + 1].kept && upper[2 * s].kept) {
                    sum += cell_turn(lower[2 * s].at, lower[2 * s + 1].at, upper[2 * s + 1].at, upper[2 * s].at);
                }
            }
            std::swap(lower, upper);
        }
        return sum;
    }

    // `settled` and the open rows of blocks, those that may add the most
    // first, summed a group at a time (two per thread that may run) until
    // the rest cannot change the sign.
    std::int64_t sum_open_rows(std::vector<Open>& open, std::int64_t settled) const {
        std::stable_sort(open.begin(), open.end(), [](const Open& a, const Open& b) { return a.most > b.most; });
        std::int64_t most = 0;
        for (const Open& o : open) most += o.most;
        const auto threads = std::min<std::size_t>(
            static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1)),
            tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
        const std::size_t group = std::clamp<std::size_t>(2 * threads, 2, 16);
        std::int64_t total = settled;
        for (std::size_t g = 0; g < open.size() && !(total > most || -total > most); g += group) {
            const std::size_t g1 = std::min(open.size(), g + group);
            std::atomic<std::int64_t> sum{0};
            tbb::parallel_for(tbb::blocked_range<std::size_t>(g, g1), [&](const tbb::blocked_range<std::size_t>& r) {
                for (std::size_t k = r.begin(); k < r.end(); ++k) sum += open_row_sum(open[k]);
            });
            total += sum.load();
            for (std::size_t k = g; k < g1; ++k) most -= open[k].most;
        }
        return total;
    }

    const Pixel& pixel_;
    const std::size_t samples_;
    const std::vector<std::size_t> cols_, rows_;
    const std::ptrdiff_t mc_, nr_;
    const double x_end_, y_end_;
    std::vector<Corner> corners_;
};

}  // namespace detail

// A value with the sign of the turn sum (0 when the sum is 0). `pixel(i, j,
// at)` is the forward drawing's position of point (i, j): it sets `at` to
// the frame-local pixel position (NaN where the point has none) and says
// whether the drawing keeps it, as FramePixels::locate does on a w x h
// frame.
template <class Pixel>
[[nodiscard]] std::int64_t walked_turn_sum(std::size_t nx, std::size_t ny, std::uint32_t w, std::uint32_t h,
                                           const Pixel& pixel) {
    if (nx < 2 || ny < 2) return 0;
    return detail::TurnSum<Pixel>(nx, ny, w, h, pixel).sum();
}

}  // namespace vorlant_render::render::located
