// The base field of a located grid: every pixel of the raster taken back
// through the map projection to the grid (request::LocatedGrid), coloured
// as the forward drawing of the grid's cells colours it.
//
// The forward drawing projects every grid point to its pixel position and
// fills each cell as two straight-edged triangles, (i, j), (i + 1, j),
// (i + 1, j + 1) and (i, j), (i + 1, j + 1), (i, j + 1), cells in row order
// and the later one winning a pixel; a pixel takes the triangle's
// barycentric mix of its corners. Taken back, a pixel's place on the grid
// gives its cell and triangle and nearly those weights: the straight edges
// and the coordinates' rounding move them a little, by at most the reach of
// the place in cells. Where the colour cannot change within that reach the
// pixel is coloured from the place alone: its triangle's colour, or near a
// cell's edge the one colour the cells within reach can give it; elsewhere
// (near a colour's edge, at the grid's or the raster's border, near a
// missing value) the cells within reach are projected and tested exactly as
// the forward drawing tests them. The two draw the same pixels.
//
// The places come from a lattice of pixels every kStep pixels, taken back
// exactly, and interpolated in between: the interpolation's own error,
// estimated from the lattice's second differences, is added to the reach.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "exact_round.hpp"
#include "frame_edge_rule.hpp"
#include "located_turns.hpp"
#include "triangle_walk.hpp"
#include "vorlant_render/fill.hpp"
#include "vorlant_render/image_pass.hpp"
#include "vorlant_render/rasterize.hpp"

namespace vorlant_render::render {

namespace {

using color::Rgba;
using request::GridLocation;

// Pixels between lattice points.
constexpr std::uint32_t kStep = 4;
// Reach added to every place, in cells: the rounding of the grid's
// coordinates to single precision (a few thousandths of a cell at 0.5 km)
// and of the projection, with room to spare. The pixel-for-pixel guarantee
// rests on it: a place nearer a cell's edge or a colour's edge than its true
// error would be coloured from the wrong side.
constexpr double kBaseReach = 0.01;
// Nodes whose reach (GridLocation::reach, which grows as 0.5/n at n cells
// from a satellite's limb) exceeds this lie within about ten cells of a
// limb. There the navigation's curvature changes across a block faster
// than kBendAllowance lets the corners' second differences stand for it, so
// the block is taken back pixel by pixel instead (those pixels' colours
// would need the exact test anyway, their reach being so wide). The
// guarantee rests on it together with kBendAllowance.
constexpr double kLatticeReach = 0.05;
// The bilinear mix of a function's values at the corners of a square is off
// from the function by at most an eighth of its second differences over the
// square's side along each axis (u·(1 − u)/2 is at most 1/8): the
// interpolation's error from the lattice's second differences.
constexpr double kBilinearError = 0.125;
// The second differences are measured at the block's four corners and may be
// larger inside it: they are taken half as large again. The guarantee rests
// on it (with kLatticeReach keeping the lattice where it holds).
constexpr double kBendAllowance = 1.5;
// A cell's corners lie within its diagonal (√2 cells, taken as 1.5) of any
// point of it, and kPixelSlack more for the pixel's own size and the steps'
// change across the block: the pixels from a pixel to the corners of its
// own cell, given the pixels per cell. quick() relies on it through
// `inside`: a pixel that far from the frame's edge has its cell's corners on
// the frame, so the walk draws that cell and no cell across the edge. The
// guarantee rests on it.
constexpr double kCellDiagonal = 1.5;
constexpr double kPixelSlack = 1.0;
// The cells within reach `e` of a place stretch (1 + e) cells from it on
// either side; taken at twice the pixels a cell spans at the block's
// corners, for the grid's steps per pixel to change across them. A pixel
// that far from the frame's edge has no cell across the edge within reach,
// which hull() and exact()'s search from the last cell back rely on: a cell
// across the edge missed there would be missing from frame_edge_cells.
constexpr double kEdgeReachFactor = 2.0;

struct Node {
    double column = 0;
    double row = 0;
    double reach = 0;
    bool ok = false;
};

class Sampler {
public:
    Sampler(const LocatedField& field, const std::array<double, 4>& extent, std::uint32_t w, std::uint32_t h,
            const colormap::LeveledColormap& colormap)
        : grid_(*field.grid),
          values_(field.values),
          projector_(field.projector),
          frame_(extent, w, h),
          y_max_(extent[3]),
          w_(w),
          h_(h),
          nx_(grid_.nx()),
          ny_(grid_.ny()),
          colored_(grid_.colored()),
          color_of_(colormap) {}

    [[nodiscard]] std::size_t nx() const noexcept { return nx_; }
    [[nodiscard]] std::size_t ny() const noexcept { return ny_; }

    [[nodiscard]] bool drawable() const noexcept {
        return !frame_.flat && w_ >= 2 && h_ >= 2 && nx_ >= 2 && ny_ >= 2 &&
               (colored_ || values_.size() / nx_ == ny_);
    }

    // The place of the point at pixel position (px, py).
    [[nodiscard]] std::optional<GridLocation> locate(double px, double py) const noexcept {
        const double x = frame_.x_min + px / frame_.sx * frame_.x_span;
        const double y = y_max_ - py / frame_.sy * frame_.y_span;
        const auto ll = rasterize::inverse_project(projector_, x, y);
        if (!ll) return std::nullopt;
        return grid_.locate(ll->first, ll->second);
    }

    // One block row of the raster: rows kStep·l up to kStep·(l + 1), with
    // the lattice nodes of node rows l − 1 to l + 2 (row n of `nodes` holds
    // node row n − 1, column m node column m − 1).
    void draw_block_row(std::uint8_t* pixels, const std::vector<Node>& nodes, std::size_t node_columns,
                        std::uint32_t l) {
        const NodeGrid grid{nodes, node_columns};
        const std::uint32_t r_end = std::min(h_, (l + 1) * kStep);
        for (std::uint32_t k = 0; k * kStep < w_; ++k) {
            const std::uint32_t c_end = std::min(w_, (k + 1) * kStep);
            const BlockPlaces block = block_places(grid, k, l);
            for (std::uint32_t r = l * kStep; r < r_end; ++r) {
                for (std::uint32_t c = k * kStep; c < c_end; ++c) {
                    GridLocation at;
                    if (!place_of(block, k, l, c, r, at)) continue;
                    const std::uint32_t color = colour_of_pixel(block, c, r, at);
                    if ((color >> 24) != 0) std::memcpy(pixels + (std::size_t{r} * w_ + c) * 4, &color, 4);
                }
            }
        }
    }

    // The nodes of node rows −1 .. ⌈h / kStep⌉ + 1 and as many columns.
    [[nodiscard]] std::vector<Node> lattice(std::size_t& node_columns) const {
        const std::size_t columns = (w_ + kStep - 1) / kStep + 3;
        const std::size_t rows = (h_ + kStep - 1) / kStep + 3;
        std::vector<Node> nodes(columns * rows);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows), [&](const tbb::blocked_range<std::size_t>& b) {
            for (std::size_t n = b.begin(); n < b.end(); ++n) {
                for (std::size_t m = 0; m < columns; ++m) {
                    const double px = (double(m) - 1.0) * kStep + 0.5;
                    const double py = (double(n) - 1.0) * kStep + 0.5;
                    if (const auto at = locate(px, py)) nodes[n * columns + m] = {at->column, at->row, at->reach, true};
                }
            }
        });
        node_columns = columns;
        return nodes;
    }

private:
    struct Position {
        std::size_t key = SIZE_MAX;  // the grid point's index, SIZE_MAX in an empty slot
        bool present = false;        // kept in the forward drawing's positions
        bool usable = false;         // usable_edge_corner
        double x = NAN;
        double y = NAN;
    };

    // The lattice's nodes around a block row, by node column k and row n
    // (−1 for the nodes before the raster's first).
    struct NodeGrid {
        const std::vector<Node>& nodes;
        std::size_t columns;
        [[nodiscard]] const Node& at(std::int64_t k, std::int64_t n) const {
            return nodes[static_cast<std::size_t>(n + 1) * columns + static_cast<std::size_t>(k + 1)];
        }
    };

    // How the pixels of block (k, l), kStep x kStep pixels, find their
    // places: interpolated between its corner nodes (`lattice`), within
    // `reach` + `bend` cells of the true place, or each taken back on its
    // own. `border` is how far in pixels the corners of a pixel's cell can
    // lie from it.
    struct BlockPlaces {
        bool lattice = false;
        const Node* corner[4] = {};  // nodes (k, l), (k + 1, l), (k, l + 1), (k + 1, l + 1)
        double reach = 0;
        double bend = 0;
        double border = 0;
    };

    [[nodiscard]] static BlockPlaces block_places(const NodeGrid& grid, std::uint32_t k, std::uint32_t l) {
        BlockPlaces block;
        block.corner[0] = &grid.at(k, l);
        block.corner[1] = &grid.at(k + 1, l);
        block.corner[2] = &grid.at(k, l + 1);
        block.corner[3] = &grid.at(k + 1, l + 1);
        block.lattice = lattice_reach(grid, k, l, block.reach);
        if (!block.lattice) return block;
        block.bend = interpolation_error(grid, k, l);
        block.lattice = cell_span(block, block.border);
        return block;
    }

    // Whether the 4 x 4 nodes around block (k, l) are all located, none
    // reaching further than kLatticeReach; `reach` their largest reach.
    static bool lattice_reach(const NodeGrid& grid, std::int64_t k, std::int64_t l, double& reach) {
        for (std::int64_t dn = -1; dn <= 2; ++dn) {
            for (std::int64_t dk = -1; dk <= 2; ++dk) {
                const Node& q = grid.at(k + dk, l + dn);
                if (!q.ok || q.reach > kLatticeReach) return false;
                reach = std::max(reach, q.reach);
            }
        }
        return true;
    }

    // The interpolation's error in cells: the largest second differences of
    // the places at the block's corners, along both axes together, scaled by
    // kBilinearError and kBendAllowance.
    static double interpolation_error(const NodeGrid& grid, std::int64_t k, std::int64_t l) {
        double bend = 0;
        for (std::int64_t dn = 0; dn <= 1; ++dn) {
            for (std::int64_t dk = 0; dk <= 1; ++dk) {
                const Node& a = grid.at(k + dk - 1, l + dn);
                const Node& b = grid.at(k + dk, l + dn);
                const Node& c = grid.at(k + dk + 1, l + dn);
                const Node& above = grid.at(k + dk, l + dn - 1);
                const Node& below = grid.at(k + dk, l + dn + 1);
                bend = std::max({bend,
                                 std::abs(a.column - 2 * b.column + c.column) +
                                     std::abs(above.column - 2 * b.column + below.column),
                                 std::abs(a.row - 2 * b.row + c.row) + std::abs(above.row - 2 * b.row + below.row)});
            }
        }
        return bend * (kBilinearError * kBendAllowance);
    }

    // How far in pixels the corners of a pixel's cell can lie from it: the
    // pixels a cell's step spans (the norm of the inverse of the grid's
    // steps per pixel) at a cell's diagonal, and kPixelSlack more. False
    // where the block's steps are degenerate.
    static bool cell_span(const BlockPlaces& block, double& border) {
        const Node* const* corner = block.corner;
        const double a = (corner[1]->column - corner[0]->column) / kStep;
        const double b = (corner[2]->column - corner[0]->column) / kStep;
        const double c = (corner[1]->row - corner[0]->row) / kStep;
        const double d = (corner[2]->row - corner[0]->row) / kStep;
        const double det = a * d - b * c;
        if (!(std::abs(det) > 1e-12)) return false;
        border = std::sqrt(a * a + b * b + c * c + d * d) / std::abs(det) * kCellDiagonal + kPixelSlack;
        return true;
    }

    // The place of pixel (c, r) of block (k, l): the bilinear mix of the
    // block's corners, or the pixel taken back; false where it has none.
    bool place_of(const BlockPlaces& block, std::uint32_t k, std::uint32_t l, std::uint32_t c, std::uint32_t r,
                  GridLocation& at) const {
        if (!block.lattice) {
            const auto found = locate(double(c) + 0.5, double(r) + 0.5);
            if (!found) return false;
            at = *found;
            return true;
        }
        const double v = double(r - l * kStep) / kStep;
        const double u = double(c - k * kStep) / kStep;
        const auto mix = [&](double n00, double n10, double n01, double n11) {
            return (1.0 - v) * ((1.0 - u) * n00 + u * n10) + v * ((1.0 - u) * n01 + u * n11);
        };
        const Node* const* corner = block.corner;
        at.column = mix(corner[0]->column, corner[1]->column, corner[2]->column, corner[3]->column);
        at.row = mix(corner[0]->row, corner[1]->row, corner[2]->row, corner[3]->row);
        at.reach = block.reach + block.bend;
        return true;
    }

    // The colour of pixel (c, r) placed at `at`: from the place alone where
    // the pixel's cell is drawn whole (`inside`), from the cells around it
    // where no cell across the frame's edge is within reach (`clear`), else
    // by the exact test.
    std::uint32_t colour_of_pixel(const BlockPlaces& block, std::uint32_t c, std::uint32_t r, const GridLocation& at) {
        const double px = double(c) + 0.5;
        const double py = double(r) + 0.5;
        const double e = kBaseReach + at.reach;
        const auto clear_of_edge = [&](double margin) {
            return block.lattice && px > margin && double(w_) - px > margin && py > margin && double(h_) - py > margin;
        };
        const bool inside = clear_of_edge(block.border);
        const bool clear = clear_of_edge((block.border - kPixelSlack) * kEdgeReachFactor * (1.0 + e) + kPixelSlack);
        std::uint32_t color = 0;
        if ((inside && quick(at.column, at.row, e, color)) ||
            (clear && hull(at.column, at.row, e, color))) {
            return color;
        }
        return exact(c, r, at.column, at.row, e, clear);
    }

    // The colour of a pixel placed at (gx, gy) from the place alone, when
    // nothing within `e` cells can change it: false otherwise.
    bool quick(double gx, double gy, double e, std::uint32_t& out) {
        const double fi = std::floor(gx);
        const double fj = std::floor(gy);
        if (!(fi >= 0.0 && fi <= double(nx_ - 2) && fj >= 0.0 && fj <= double(ny_ - 2))) return false;
        const double tx = gx - fi;
        const double ty = gy - fj;
        if (!(tx > e && tx < 1.0 - e && ty > e && ty < 1.0 - e && std::abs(tx - ty) > 2.0 * e)) return false;
        const auto i = static_cast<std::size_t>(fi);
        const auto j = static_cast<std::size_t>(fj);
        // Triangle 0 below the diagonal from (i, j) to (i + 1, j + 1),
        // triangle 1 above it; w1 and w2 weigh its second and third corners.
        const bool lower = tx > ty;
        const double w1 = lower ? tx - ty : tx;
        const double w2 = lower ? ty : ty - tx;
        const double w0 = 1.0 - w1 - w2;
        const std::size_t a = j * nx_ + i;
        if (colored_) {
            const Rgba ca = grid_.color(i, j);
            const Rgba cb = lower ? grid_.color(i + 1, j) : grid_.color(i + 1, j + 1);
            const Rgba cc = lower ? grid_.color(i + 1, j + 1) : grid_.color(i, j + 1);
            std::uint8_t mixed[4];
            const std::uint8_t pa[4] = {ca.r, ca.g, ca.b, ca.a};
            const std::uint8_t pb[4] = {cb.r, cb.g, cb.b, cb.a};
            const std::uint8_t pc[4] = {cc.r, cc.g, cc.b, cc.a};
            for (int ch = 0; ch < 4; ++ch) {
                const double p = pa[ch], q = pb[ch], s = pc[ch];
                const double value = w0 * p + w1 * q + w2 * s;
                const double margin = 4.0 * e * (std::max({p, q, s}) - std::min({p, q, s})) + 1e-9;
                if (std::floor(value - margin + 0.5) != std::floor(value + margin + 0.5)) return false;
                mixed[ch] = static_cast<std::uint8_t>(std::clamp(exact::round_half_away(value), 0.0, 255.0));
            }
            out = Rgba{mixed[0], mixed[1], mixed[2], mixed[3]}.to_u32();
            if (mixed[3] == 0) out = 0;
            return true;
        }
        const double va = values_[a];
        const double vb = lower ? values_[a + 1] : values_[a + 1 + nx_];
        const double vc = lower ? values_[a + 1 + nx_] : values_[a + nx_];
        // A missing value next to the pixel decides which triangles are
        // drawn at all.
        if (!(std::isfinite(va) && std::isfinite(vb) && std::isfinite(vc))) return false;
        const double value = w0 * va + w1 * vb + w2 * vc;
        const double margin =
            4.0 * e * (std::max({va, vb, vc}) - std::min({va, vb, vc})) + 1e-12 * (1.0 + std::abs(value));
        bool uniform = false;
        out = color_of_.colour_within(value, margin, uniform);
        return uniform;
    }

    // The colour of a pixel placed at (gx, gy) when every triangle of the
    // cells within `e` cells of it gives it the same colour: false
    // otherwise. The forward drawing colours the pixel with one of those
    // triangles, by a mix of its corners with weights of at least
    // kInsideTolerance at a point of the triangle within `e` cells of the
    // place along each axis. The cells' interpolant is continuous across
    // their edges, so its value there lies within `e` times its steepest
    // slope (along the two axes together) of its value at the place, and in
    // any case between the least and the largest of the cells' corners,
    // give or take that tolerance of their spread: near a cell's edges
    // this spares the exact test wherever the colour does not change there.
    bool hull(double gx, double gy, double e, std::uint32_t& out) {
        const double lo_i = std::floor(gx - e), hi_i = std::floor(gx + e);
        const double lo_j = std::floor(gy - e), hi_j = std::floor(gy + e);
        if (!(lo_i >= 0.0 && hi_i <= double(nx_ - 2) && lo_j >= 0.0 && hi_j <= double(ny_ - 2))) return false;
        if (hi_i - lo_i > 2.0 || hi_j - lo_j > 2.0) return false;
        const auto i0 = static_cast<std::size_t>(lo_i), i1 = static_cast<std::size_t>(hi_i);
        const auto j0 = static_cast<std::size_t>(lo_j), j1 = static_cast<std::size_t>(hi_j);
        // The place's cell and triangle (as quick takes them).
        const double fi = std::floor(gx), fj = std::floor(gy);
        const double tx = gx - fi, ty = gy - fj;
        const bool lower = tx > ty;
        const auto pi = static_cast<std::size_t>(fi), pj = static_cast<std::size_t>(fj);
        // How far, as a share of the corners' spread, the forward drawing's
        // mix can fall outside the corners' range: each of its weights may
        // be as low as kInsideTolerance (−1e-6), which lets the mix overshoot
        // by 2e-6 of the spread, and the mix rounds; taken twice over. The
        // pixel-for-pixel guarantee rests on it: a colour's edge within the
        // overshoot would be missed.
        constexpr double kSpread = 4e-6;
        // One channel of the corners' values (at most 3 x 3): their least
        // and largest, the interpolant's value at the place and its
        // steepest slope over the cells' triangles. Triangle 0 of a cell
        // holds a + tx·(b − a) + ty·(c − b), triangle 1
        // a + tx·(c − d) + ty·(d − a), a to d its corners (i, j), (i + 1, j),
        // (i + 1, j + 1), (i, j + 1).
        struct Spread {
            double lo = INFINITY, hi = -INFINITY, at = 0, slope = 0;
        };
        const auto spread = [&](const auto& value) {
            Spread sp;
            for (std::size_t j = j0; j <= j1 + 1; ++j) {
                for (std::size_t i = i0; i <= i1 + 1; ++i) {
                    const double v = value(i, j);
                    sp.lo = std::min(sp.lo, v);
                    sp.hi = std::max(sp.hi, v);
                }
            }
            for (std::size_t j = j0; j <= j1; ++j) {
                for (std::size_t i = i0; i <= i1; ++i) {
                    const double a = value(i, j), b = value(i + 1, j), c = value(i + 1, j + 1), d = value(i, j + 1);
                    sp.slope = std::max({sp.slope, std::abs(b - a) + std::abs(c - b), std::abs(c - d) + std::abs(d - a)});
                }
            }
            const double a = value(pi, pj), b = value(pi + 1, pj), c = value(pi + 1, pj + 1), d = value(pi, pj + 1);
            sp.at = lower ? a + tx * (b - a) + ty * (c - b) : a + tx * (c - d) + ty * (d - a);
            return sp;
        };
        if (colored_) {
            std::uint8_t mixed[4];
            for (int k = 0; k < 4; ++k) {
                const Spread sp = spread([&](std::size_t i, std::size_t j) {
                    const Rgba c = grid_.color(i, j);
                    const std::uint8_t ch[4] = {c.r, c.g, c.b, c.a};
                    return double(ch[k]);
                });
                // Every triangle drawn: a visible corner in each.
                if (k == 3 && !(sp.lo > 0.0)) return false;
                const double slack = kSpread * (sp.hi - sp.lo) + 1e-9;
                double a = exact::round_half_away(sp.lo - slack), b = exact::round_half_away(sp.hi + slack);
                if (a != b) {
                    const double m = e * sp.slope + slack;
                    a = exact::round_half_away(sp.at - m), b = exact::round_half_away(sp.at + m);
                    if (a != b) return false;
                }
                mixed[k] = static_cast<std::uint8_t>(std::clamp(a, 0.0, 255.0));
            }
            out = Rgba{mixed[0], mixed[1], mixed[2], mixed[3]}.to_u32();
            if (mixed[3] == 0) out = 0;
            return true;
        }
        bool finite = true;
        const Spread sp = spread([&](std::size_t i, std::size_t j) {
            const double v = values_[j * nx_ + i];
            finite = finite && std::isfinite(v);
            return v;
        });
        // A missing value decides which triangles are drawn at all.
        if (!finite) return false;
        const double slack = kSpread * (sp.hi - sp.lo) + 1e-9 * (1.0 + std::max(std::abs(sp.lo), std::abs(sp.hi)));
        bool uniform = false;
        out = color_of_.colour_within(sp.at, e * sp.slope + slack, uniform);
        if (uniform) return true;
        out = color_of_.colour_within(0.5 * (sp.lo + sp.hi), 0.5 * (sp.hi - sp.lo) + slack, uniform);
        return uniform;
    }

    // The colour the forward drawing gives pixel (c, r): the cells within
    // `e` of its place projected and tested in drawing order, the last
    // triangle that covers the pixel with a visible colour winning.
    // A pixel clear of the frame's edge (`clear_of_edge`) has no cell
    // across it within reach.
    std::uint32_t exact(std::uint32_t c, std::uint32_t r, double gx, double gy, double e, bool clear_of_edge) {
        const double lo_i = std::max(std::floor(gx - e), 0.0), hi_i = std::min(std::floor(gx + e), double(nx_ - 2));
        const double lo_j = std::max(std::floor(gy - e), 0.0), hi_j = std::min(std::floor(gy + e), double(ny_ - 2));
        if (!(lo_i <= hi_i && lo_j <= hi_j)) return 0;
        const CellRange cells{static_cast<std::size_t>(lo_i), static_cast<std::size_t>(hi_i),
                              static_cast<std::size_t>(lo_j), static_cast<std::size_t>(hi_j)};
        const PixelCentre pixel{double(c), double(r)};
        std::uint32_t out = 0;
        if (clear_of_edge && last_colour_back(cells, pixel, out)) return out;
        return colour_in_drawing_order(cells, pixel);
    }

    // Cells i0..i1 of rows j0..j1 (inclusive).
    struct CellRange {
        std::size_t i0, i1, j0, j1;
    };
    // The pixel's centre in the coordinates the forward drawing's triangles
    // test (CellTriangle::covers).
    struct PixelCentre {
        double column, row;
    };

    // The pixel's colour found from the last cell in drawing order back: the
    // first that colours the pixel decides, and the cells before it need no
    // positions. False where a cell across the frame's edge is met first (it
    // is drawn after every pixel has its colour, so the cells must be taken
    // in order after all).
    bool last_colour_back(const CellRange& cells, const PixelCentre& pixel, std::uint32_t& out) {
        for (std::size_t j = cells.j1 + 1; j-- > cells.j0;) {
            for (std::size_t i = cells.i1 + 1; i-- > cells.i0;) {
                std::uint32_t color = 0;
                if (!cell_colour(i, j, pixel, color)) return false;
                if (color != 0) {
                    out = color;
                    return true;
                }
            }
        }
        out = 0;
        return true;
    }

    // The pixel's colour from every cell within reach in drawing order, the
    // cells across the frame's edge noted for the pass that draws them.
    std::uint32_t colour_in_drawing_order(const CellRange& cells, const PixelCentre& pixel) {
        std::uint32_t out = 0;
        for (std::size_t j = cells.j0; j <= cells.j1; ++j) {
            for (std::size_t i = cells.i0; i <= cells.i1; ++i) {
                std::uint32_t color = 0;
                if (!cell_colour(i, j, pixel, color)) {
                    note_edge_cell(i, j);
                    continue;
                }
                if (color != 0) out = color;
            }
        }
        return out;
    }

    // Keeps cell (i, j), across the frame's edge, among the edge cells to
    // judge when its corners are usable (frame_edge_cells' rule).
    void note_edge_cell(std::size_t i, std::size_t j) {
        const Position a = position(i, j);
        const Position b = position(i + 1, j);
        const Position cc = position(i + 1, j + 1);
        const Position d = position(i, j + 1);
        if (a.usable && b.usable && cc.usable && d.usable) {
            const std::size_t key = j * nx_ + i;
            if (edge_keys_.empty() || edge_keys_.back() != key) edge_keys_.push_back(key);
        }
    }

    // The forward drawing's position of grid point (i, j). Neighbouring
    // pixels look at the same cells where a cell spans pixels (towards a
    // satellite's limb): the positions last worked out are kept, one per
    // slot of a table of 2^kPositionBits, enough slots for the next block
    // row to find those of the one before. A copy: the next call may take
    // its slot.
    Position position(std::size_t i, std::size_t j) {
        const std::size_t key = j * nx_ + i;
        Position& p = positions_[(key * 0x9E3779B97F4A7C15ull) >> (64 - kPositionBits)];
        if (p.key != key) {
            p.key = key;
            overlay::Point at;
            p.present = pixel_of(i, j, at);
            p.usable = usable_edge_corner(at);
            p.x = at.first;
            p.y = at.second;
        }
        return p;
    }

    // The colour cell (i, j) gives the pixel: its last triangle that covers
    // it with a visible colour, 0 where none does; false for a cell across
    // the frame's edge.
    bool cell_colour(std::size_t i, std::size_t j, const PixelCentre& pixel, std::uint32_t& out) {
        const Position a = position(i, j);
        const Position b = position(i + 1, j);
        const Position cc = position(i + 1, j + 1);
        const Position d = position(i, j + 1);
        out = 0;
        if (!a.present || !b.present || !cc.present || !d.present) return false;
        if (colored_) {
            out = colored_cell_colour(i, j, a, b, cc, d, pixel);
        } else {
            out = scalar_cell_colour(i, j, a, b, cc, d, pixel);
        }
        return true;
    }

    std::uint32_t colored_cell_colour(std::size_t i, std::size_t j, const Position& a, const Position& b,
                                      const Position& cc, const Position& d, const PixelCentre& pixel) const {
        const Rgba corner[4] = {grid_.color(i, j), grid_.color(i + 1, j), grid_.color(i + 1, j + 1),
                                grid_.color(i, j + 1)};
        const int tri[2][3] = {{0, 1, 2}, {0, 2, 3}};
        rasterize::detail::CellTriangle t[2] = {
            rasterize::detail::CellTriangle::of(a.x, a.y, b.x, b.y, cc.x, cc.y,
                                                corner[0].a != 0 || corner[1].a != 0 || corner[2].a != 0),
            rasterize::detail::CellTriangle::of(a.x, a.y, cc.x, cc.y, d.x, d.y,
                                                corner[0].a != 0 || corner[2].a != 0 || corner[3].a != 0),
        };
        std::uint32_t out = 0;
        for (int k = 0; k < 2; ++k) {
            double w0, w1, w2;
            if (!t[k].covers(pixel.column, pixel.row, w0, w1, w2)) continue;
            const Rgba& A = corner[tri[k][0]];
            const Rgba& B = corner[tri[k][1]];
            const Rgba& C = corner[tri[k][2]];
            const auto mix = [&](std::uint8_t p, std::uint8_t q, std::uint8_t s) {
                return static_cast<std::uint8_t>(std::clamp(exact::round_half_away(w0 * p + w1 * q + w2 * s), 0.0, 255.0));
            };
            const Rgba mixed{mix(A.r, B.r, C.r), mix(A.g, B.g, C.g), mix(A.b, B.b, C.b), mix(A.a, B.a, C.a)};
            if (mixed.a != 0) out = mixed.to_u32();
        }
        return out;
    }

    std::uint32_t scalar_cell_colour(std::size_t i, std::size_t j, const Position& a, const Position& b,
                                     const Position& cc, const Position& d, const PixelCentre& pixel) {
        const std::size_t k00 = j * nx_ + i;
        const double va = values_[k00];
        const double vb = values_[k00 + 1];
        const double vc = values_[k00 + 1 + nx_];
        const double vd = values_[k00 + nx_];
        const bool finite_a = std::isfinite(va), finite_c = std::isfinite(vc);
        rasterize::detail::CellTriangle t[2] = {
            rasterize::detail::CellTriangle::of(a.x, a.y, b.x, b.y, cc.x, cc.y,
                                                finite_a && std::isfinite(vb) && finite_c),
            rasterize::detail::CellTriangle::of(a.x, a.y, cc.x, cc.y, d.x, d.y,
                                                finite_a && finite_c && std::isfinite(vd)),
        };
        std::uint32_t out = 0;
        for (int k = 0; k < 2; ++k) {
            double w0, w1, w2;
            if (!t[k].covers(pixel.column, pixel.row, w0, w1, w2)) continue;
            const double value = k == 0 ? w0 * va + w1 * vb + w2 * vc : w0 * va + w1 * vc + w2 * vd;
            const std::uint32_t color = color_of_(value);
            if ((color >> 24) != 0) out = color;
        }
        return out;
    }

public:
    // The frame-local pixel of grid point (i, j), as the forward drawing
    // takes it (NaN where the point has none), and whether its positions
    // keep it.
    bool pixel_of(std::size_t i, std::size_t j, overlay::Point& at) const noexcept {
        at = {NAN, NAN};
        const auto [x, y] = projected(i, j);
        if (std::isnan(x)) return false;
        return frame_.locate(x, y, at);
    }
    // The projected coordinates of grid point (i, j), NaN where it has none.
    [[nodiscard]] std::pair<double, double> projected(std::size_t i, std::size_t j) const noexcept {
        const auto ll = grid_.point(i, j);
        if (!ll) return {NAN, NAN};
        const double lat = ll->first;
        const double lon = ll->second;
        return projector_.project(lat, lon);
    }

    // The first indices of the cells across the frame's edge the exact
    // pixels looked at (possibly repeated).
    [[nodiscard]] std::vector<std::size_t>& edge_keys() noexcept { return edge_keys_; }

private:
    const request::LocatedGrid& grid_;
    std::span<const float> values_;
    const projection::ProjectionProjector& projector_;
    // The frame the positions of the forward drawing are taken on, which
    // these must agree with to the last bit.
    FramePixels frame_;
    double y_max_;
    std::uint32_t w_;
    std::uint32_t h_;
    std::size_t nx_;
    std::size_t ny_;
    bool colored_;
    colormap::PackedColorLookup color_of_;
    // Slots of the positions table (32 bytes each, one table per thread).
    // Only the speed depends on it: a slot taken by another point is worked
    // out again, to the same bits.
    static constexpr int kPositionBits = 15;
    std::vector<Position> positions_ = std::vector<Position>(std::size_t{1} << kPositionBits);
    std::vector<std::size_t> edge_keys_;
};

// The cells of frame_edge_cells from every grid point's projected position:
// for the rare frames the search from the exact pixels cannot settle.
std::vector<FrameEdgeCell> all_edge_cells(const Sampler& sampler, std::size_t nx, std::size_t ny,
                                          const std::array<double, 4>& extent, std::uint32_t w, std::uint32_t h,
                                          bool closes_rows) {
    std::vector<double> x(nx * ny), y(nx * ny);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ny), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t j = r.begin(); j < r.end(); ++j) {
            for (std::size_t i = 0; i < nx; ++i) {
                const auto [px, py] = sampler.projected(i, j);
                x[j * nx + i] = px;
                y[j * nx + i] = py;
            }
        }
    });
    return frame_edge_cells(x, y, nx, ny, extent, w, h, closes_rows);
}

// Draws `cells` in order over the raster, the grid's values or colours read
// at their corners.
void shade_located_edge_cells(RgbaImage& raster, const LocatedField& field, std::span<const FrameEdgeCell> cells,
                              const colormap::LeveledColormap& colormap) {
    if (cells.empty()) return;
    const request::LocatedGrid& grid = *field.grid;
    const std::size_t nx = grid.nx();
    std::vector<FrameEdgeCell> local(cells.begin(), cells.end());
    for (std::size_t m = 0; m < local.size(); ++m) {
        local[m].ka = 4 * m, local[m].kb = 4 * m + 1, local[m].kc = 4 * m + 2, local[m].kd = 4 * m + 3;
    }
    if (grid.colored()) {
        std::vector<Rgba> colors;
        colors.reserve(4 * cells.size());
        for (const FrameEdgeCell& e : cells) {
            for (const std::size_t k : {e.ka, e.kb, e.kc, e.kd}) colors.push_back(grid.color(k % nx, k / nx));
        }
        return shade_frame_edge_cells(raster, std::span<const Rgba>(colors), local);
    }
    std::vector<float> values;
    values.reserve(4 * cells.size());
    for (const FrameEdgeCell& e : cells) {
        for (const std::size_t k : {e.ka, e.kb, e.kc, e.kd}) values.push_back(field.values[k]);
    }
    shade_frame_edge_cells(raster, std::span<const float>(values), local, colormap);
}

}  // namespace

void fill_located_field(RgbaImage& raster, const LocatedField& field, const std::array<double, 4>& extent,
                        const colormap::LeveledColormap& colormap, bool closes_rows) {
    if (!field.grid) return;
    const std::uint32_t w = raster.width();
    const std::uint32_t h = raster.height();
    const Sampler prototype(field, extent, w, h, colormap);
    if (!prototype.drawable()) return;
    std::size_t node_columns = 0;
    const std::vector<Node> nodes = prototype.lattice(node_columns);
    std::uint8_t* pixels = raster.bytes().data();
    const std::uint32_t block_rows = (h + kStep - 1) / kStep;
    // Pixels are independent: block rows are drawn side by side, each thread
    // with a copy of the sampler of its own (its colour lookup, positions
    // table and edge cells), made when the thread takes its first block row.
    // A sampler runs no parallel loop, so no thread takes up other block
    // rows while one of its block rows is half drawn.
    tbb::enumerable_thread_specific<Sampler> samplers(prototype);
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, block_rows), [&](const tbb::blocked_range<std::uint32_t>& b) {
        Sampler& sampler = samplers.local();
        for (std::uint32_t l = b.begin(); l < b.end(); ++l) sampler.draw_block_row(pixels, nodes, node_columns, l);
    });
    std::vector<std::size_t> edge_keys;
    for (Sampler& sampler : samplers) {
        edge_keys.insert(edge_keys.end(), sampler.edge_keys().begin(), sampler.edge_keys().end());
    }
    // The cells across the frame's edge, drawn over the walked cells as the
    // forward drawing draws them. Any such cell that colours a pixel holds a
    // pixel near the frame's edge, which the exact test looked at with the
    // cells around it: those cells are judged by the forward rule.
    const std::size_t nx = prototype.nx(), ny = prototype.ny();
    std::vector<FrameEdgeCell> cells;
    bool settled = !closes_rows;
    if (settled) {
        std::sort(edge_keys.begin(), edge_keys.end());
        edge_keys.erase(std::unique(edge_keys.begin(), edge_keys.end()), edge_keys.end());
        std::vector<int> turns;
        for (const std::size_t k : edge_keys) {
            const std::size_t i = k % nx, j = k / nx;
            FrameEdgeCell e{k, k + 1, k + 1 + nx, k + nx, {}, {}, {}, {}};
            (void)prototype.pixel_of(i, j, e.a);
            (void)prototype.pixel_of(i + 1, j, e.b);
            (void)prototype.pixel_of(i + 1, j + 1, e.c);
            (void)prototype.pixel_of(i, j + 1, e.d);
            const int turn = frame_edge_cell_turn(e.a, e.b, e.c, e.d, w, h);
            if (turn == 0) continue;
            cells.push_back(e);
            turns.push_back(turn);
        }
        if (!cells.empty()) {
            // Where no walked cell tells the grid's turn, every candidate
            // of the whole grid would: those are not all known here.
            const std::int64_t walked = located::walked_turn_sum(
                nx, ny, w, h, [&](std::size_t i, std::size_t j, overlay::Point& at) { return prototype.pixel_of(i, j, at); });
            settled = walked != 0;
            const int prevailing = prevailing_turn(walked, 0);
            std::size_t kept = 0;
            for (std::size_t m = 0; m < cells.size(); ++m) {
                if (keeps_frame_cell(turns[m], prevailing)) cells[kept++] = cells[m];
            }
            cells.resize(kept);
        }
    }
    if (!settled) cells = all_edge_cells(prototype, nx, ny, extent, w, h, closes_rows);
    shade_located_edge_cells(raster, field, cells, colormap);
    rasterize::feather_projected_raster_edges(raster);
}

}  // namespace vorlant_render::render
