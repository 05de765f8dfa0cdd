#include "vorlant_render/fill.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "exact_round.hpp"
#include "frame_edge_rule.hpp"
#include "inverse_raster_sampling.hpp"
#include "isolated_build.hpp"
#include "triangle_walk.hpp"
#include "vorlant_render/image_pass.hpp"
#include "vorlant_render/rasterize.hpp"
#include "shared_owner.hpp"
#include "shared_cache_sizes.hpp"

namespace vorlant_render::render {

namespace {

using colormap::LeveledColormap;
using color::Rgba;

static_assert(std::endian::native == std::endian::little, "a packed colour is stored as the bytes r, g, b, a");

bool sized(std::size_t have, std::size_t ny, std::size_t nx) { return nx != 0 && have / nx == ny && have % nx == 0; }

void put(RgbaImage& raster, std::uint32_t c, std::uint32_t r, const std::optional<Rgba>& color) {
    if (color && color->a != 0) raster.set_pixel(c, r, *color);
}

// The bilinear value of C step 2: all four corners finite, else the first
// finite corner in the order (i0, j0), (i1, j0), (i0, j1), (i1, j1).
double bilinear(std::span<const double> v, std::size_t nx, std::size_t i0, std::size_t i1, std::size_t j0,
                std::size_t j1, double tx, double ty) {
    const double a = v[j0 * nx + i0];
    const double b = v[j0 * nx + i1];
    const double c = v[j1 * nx + i0];
    const double d = v[j1 * nx + i1];
    if (std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d)) {
        return (1.0 - ty) * ((1.0 - tx) * a + tx * b) + ty * ((1.0 - tx) * c + tx * d);
    }
    for (double x : {a, b, c, d}) {
        if (std::isfinite(x)) return x;
    }
    return NAN;
}

// Grid coordinates of raster pixel (c, r) in plain grid space: row 0 of the
// grid at the bottom of the frame.
struct GridSpace {
    double sx;  // grid columns per raster column
    double sy;

    GridSpace(const RgbaImage& raster, std::size_t ny, std::size_t nx)
        : sx(double(std::max<std::size_t>(nx, 2) - 1) / double(std::max<std::uint32_t>(raster.width(), 2) - 1)),
          sy(double(std::max<std::size_t>(ny, 2) - 1) / double(std::max<std::uint32_t>(raster.height(), 2) - 1)) {}
};

struct Corners {
    std::size_t i0, i1, j0, j1;
    double tx, ty;
};

Corners corners(double gx, double gy, std::size_t nx, std::size_t ny) {
    const std::size_t i0 = std::min(static_cast<std::size_t>(std::floor(gx)), nx - 1);
    const std::size_t j0 = std::min(static_cast<std::size_t>(std::floor(gy)), ny - 1);
    return {i0, std::min(i0 + 1, nx - 1), j0, std::min(j0 + 1, ny - 1), gx - double(i0), gy - double(j0)};
}

}  // namespace

void fill_grid_space(RgbaImage& raster, std::span<const double> values, std::size_t ny, std::size_t nx,
                     const LeveledColormap& colormap, bool nearest) {
    if (!sized(values.size(), ny, nx) || ny == 0) return;
    const GridSpace g(raster, ny, nx);
    const std::uint32_t h = raster.height();
    for (std::uint32_t r = 0; r < h; ++r) {
        const double gy = double(h - 1 - r) * g.sy;
        for (std::uint32_t c = 0; c < raster.width(); ++c) {
            const double gx = double(c) * g.sx;
            double v;
            if (nearest) {
                const std::size_t col = std::min(static_cast<std::size_t>(std::round(gx)), nx - 1);
                const std::size_t row = std::min(static_cast<std::size_t>(std::round(gy)), ny - 1);
                v = values[row * nx + col];
            } else {
                const Corners k = corners(gx, gy, nx, ny);
                v = bilinear(values, nx, k.i0, k.i1, k.j0, k.j1, k.tx, k.ty);
            }
            put(raster, c, r, colormap.color_for_value(v));
        }
    }
}

void fill_grid_space_rgba(RgbaImage& raster, std::span<const std::uint32_t> colors, std::size_t ny, std::size_t nx) {
    if (!sized(colors.size(), ny, nx) || ny == 0) return;
    const GridSpace g(raster, ny, nx);
    const std::uint32_t h = raster.height();
    const auto channel = [](double v) { return std::clamp(std::round(v), 0.0, 255.0); };
    for (std::uint32_t r = 0; r < h; ++r) {
        const double gy = double(h - 1 - r) * g.sy;
        for (std::uint32_t c = 0; c < raster.width(); ++c) {
            const Corners k = corners(double(c) * g.sx, gy, nx, ny);
            const double tx = std::clamp(k.tx, 0.0, 1.0);
            const double ty = std::clamp(k.ty, 0.0, 1.0);
            const Rgba p00 = Rgba::from_u32(colors[k.j0 * nx + k.i0]);
            const Rgba p10 = Rgba::from_u32(colors[k.j0 * nx + k.i1]);
            const Rgba p01 = Rgba::from_u32(colors[k.j1 * nx + k.i0]);
            const Rgba p11 = Rgba::from_u32(colors[k.j1 * nx + k.i1]);
            if (p00.a == 0 && p10.a == 0 && p01.a == 0 && p11.a == 0) continue;
            const auto mix = [&](std::uint8_t a, std::uint8_t b, std::uint8_t cc, std::uint8_t d) {
                const double lower = channel(a + (double(b) - a) * tx);
                const double upper = channel(cc + (double(d) - cc) * tx);
                return static_cast<std::uint8_t>(channel(lower + (upper - lower) * ty));
            };
            const Rgba out{mix(p00.r, p10.r, p01.r, p11.r), mix(p00.g, p10.g, p01.g, p11.g),
                           mix(p00.b, p10.b, p01.b, p11.b), mix(p00.a, p10.a, p01.a, p11.a)};
            if (out.a != 0) raster.set_pixel(c, r, out);
        }
    }
}

namespace {

// The two triangles (a, b, c) and (a, c, d) of one grid cell, drawn with the
// pixels and weights walk_triangle gives each of them, the first before the
// second. They are walked together, pixel by pixel, over the pixel centres
// of the cell's extent: a pixel written by both still takes the second
// triangle's colour, and pixels are independent of each other, so the raster
// is the one the two walks draw one after the other. A pixel lies in a
// triangle's walk box exactly when lo ≤ c ≤ hi for the box's unrounded
// bounds, which spares each triangle its own rounding. `shade(t, px, py, w0,
// w1, w2)` colours a pixel of triangle t (0 or 1); `first` and `second` say
// whether each triangle is drawn at all. On a map of a 3 km grid most cells
// are smaller than a pixel and hold no centre: they cost one extent test.
template <bool kFinite, class Shade>
inline void draw_cell_triangles(std::uint32_t w, std::uint32_t h, const overlay::Point& a, const overlay::Point& b,
                                const overlay::Point& c, const overlay::Point& d, bool first, bool second,
                                Shade&& shade) {
    using rasterize::detail::kCentreMargin;
    using rasterize::detail::kInsideTolerance;
    const double ax = a.first, ay = a.second, bx = b.first, by = b.second;
    const double cx = c.first, cy = c.second, dx = d.first, dy = d.second;
    if (!kFinite &&
        !((ax - ax) + (ay - ay) + (bx - bx) + (by - by) + (cx - cx) + (cy - cy) + (dx - dx) + (dy - dy) == 0.0)) {
        // A corner that is not finite (never from the image pass): each
        // triangle's own walk skips what it cannot draw.
        const auto as = [&](int t) {
            return [&shade, t](std::uint32_t px, std::uint32_t py, double w0, double w1, double w2) {
                shade(t, px, py, w0, w1, w2);
            };
        };
        if (first) rasterize::detail::walk_triangle(w, h, ax, ay, bx, by, cx, cy, as(0));
        if (second) rasterize::detail::walk_triangle(w, h, ax, ay, cx, cy, dx, dy, as(1));
        return;
    }
    if (!first && !second) return;
    // The extents as walk_triangle computes them. Most cells of a fine grid
    // hold no pixel centre column: their rows are not looked at.
    const double xmin1 = std::min(ax, std::min(bx, cx)), xmax1 = std::max(ax, std::max(bx, cx));
    const double xmin2 = std::min(ax, std::min(cx, dx)), xmax2 = std::max(ax, std::max(cx, dx));
    const std::int64_t c0 =
        std::max<std::int64_t>(-exact::floor_i64(-(std::min(xmin1, xmin2) - 0.5 - kCentreMargin)), 0);
    const std::int64_t c1 =
        std::min<std::int64_t>(exact::floor_i64(std::max(xmax1, xmax2) - 0.5 + kCentreMargin), std::int64_t{w} - 1);
    if (c0 > c1) return;
    const double ymin1 = std::min(ay, std::min(by, cy)), ymax1 = std::max(ay, std::max(by, cy));
    const double ymin2 = std::min(ay, std::min(cy, dy)), ymax2 = std::max(ay, std::max(cy, dy));
    const std::int64_t r0 =
        std::max<std::int64_t>(-exact::floor_i64(-(std::min(ymin1, ymin2) - 0.5 - kCentreMargin)), 0);
    const std::int64_t r1 =
        std::min<std::int64_t>(exact::floor_i64(std::max(ymax1, ymax2) - 0.5 + kCentreMargin), std::int64_t{h} - 1);
    if (r0 > r1) return;

    rasterize::detail::CellTriangle t[2] = {
        rasterize::detail::CellTriangle::of(ax, ay, bx, by, cx, cy, first),
        rasterize::detail::CellTriangle::of(ax, ay, cx, cy, dx, dy, second),
    };
    for (std::int64_t r = r0; r <= r1; ++r) {
        const double row = double(r);
        for (std::int64_t col = c0; col <= c1; ++col) {
            const double column = double(col);
            for (int k = 0; k < 2; ++k) {
                double w0, w1, w2;
                if (!t[k].covers(column, row, w0, w1, w2)) continue;
                shade(k, static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(r), w0, w1, w2);
            }
        }
    }
}

// Whether the extent lo..hi, widened by the triangles' margin, holds a pixel
// centre c + 0.5 with 0 ≤ c < size, rounded as the triangle walk rounds.
bool extent_holds_centre(double lo, double hi, std::uint32_t size) {
    using rasterize::detail::kCentreMargin;
    const std::int64_t first = std::max<std::int64_t>(-exact::floor_i64(-(lo - 0.5 - kCentreMargin)), 0);
    const std::int64_t last =
        std::min<std::int64_t>(exact::floor_i64(hi - 0.5 + kCentreMargin), std::int64_t{size} - 1);
    return first <= last;
}

// Which cells of a grid of pixel positions can colour a pixel of a w × h
// raster. When every present position is finite, a cell row whose corners'
// rows together hold no pixel centre row, or a cell column likewise, is
// passed over: none of its cells can colour a pixel. On a map in the grid's
// own projection the rows and columns of a fine grid are lines of the
// raster, and this spares the cell test for more than half of the cells.
struct CellPlan {
    bool finite = true;
    std::vector<std::size_t> columns;  // the cell columns to look at, when finite
    std::vector<std::uint8_t> rows;    // per cell row: whether to look at it, when finite
};

CellPlan plan_cells(std::size_t ny, std::size_t nx, const PixelPositions& positions, std::uint32_t w,
                    std::uint32_t h) {
    CellPlan plan;
    // Extents of the present positions of each grid column (x) and row (y).
    std::vector<double> column_lo(nx, INFINITY), column_hi(nx, -INFINITY);
    std::vector<double> row_lo(ny, INFINITY), row_hi(ny, -INFINITY);
    bool finite = true;
    for (std::size_t j = 0; j < ny; ++j) {
        double lo = INFINITY, hi = -INFINITY;
        for (std::size_t i = 0; i < nx; ++i) {
            const auto& p = positions[j * nx + i];
            if (!p) continue;
            const double x = p->first;
            const double y = p->second;
            finite &= (x - x) + (y - y) == 0.0;
            column_lo[i] = std::min(column_lo[i], x);
            column_hi[i] = std::max(column_hi[i], x);
            lo = std::min(lo, y);
            hi = std::max(hi, y);
        }
        row_lo[j] = lo;
        row_hi[j] = hi;
    }
    plan.finite = finite;
    if (!finite) return plan;
    for (std::size_t i = 0; i + 1 < nx; ++i) {
        const double lo = std::min(column_lo[i], column_lo[i + 1]);
        const double hi = std::max(column_hi[i], column_hi[i + 1]);
        if (extent_holds_centre(lo, hi, w)) plan.columns.push_back(i);
    }
    plan.rows.resize(ny > 0 ? ny - 1 : 0);
    for (std::size_t j = 0; j + 1 < ny; ++j) {
        plan.rows[j] = extent_holds_centre(std::min(row_lo[j], row_lo[j + 1]), std::max(row_hi[j], row_hi[j + 1]), h);
    }
    return plan;
}

// Calls visit(k00, k10, k11, k01, finite) for the cells of cell rows j0 to
// j1 − 1 whose four corner positions exist and that the plan looks at, row
// by row, where `finite` (std::true_type or std::false_type) says that every
// position is finite.
template <class Visit>
void walk_cell_rows(const CellPlan& plan, std::size_t nx, const PixelPositions& positions, std::size_t j0,
                    std::size_t j1, Visit&& visit) {
    const auto cell = [&](std::size_t j, std::size_t i, auto finite) {
        const std::size_t k00 = j * nx + i;
        const std::size_t k10 = k00 + 1;
        const std::size_t k11 = k10 + nx;
        const std::size_t k01 = k00 + nx;
        if (!positions[k00] || !positions[k10] || !positions[k11] || !positions[k01]) return;
        visit(k00, k10, k11, k01, finite);
    };
    if (!plan.finite) {
        for (std::size_t j = j0; j < j1; ++j) {
            for (std::size_t i = 0; i + 1 < nx; ++i) cell(j, i, std::false_type{});
        }
        return;
    }
    for (std::size_t j = j0; j < j1; ++j) {
        if (!plan.rows[j]) continue;
        for (const std::size_t i : plan.columns) cell(j, i, std::true_type{});
    }
}

// All cells of the grid, row by row.
template <class Visit>
void walk_cells(std::size_t ny, std::size_t nx, const PixelPositions& positions, std::uint32_t w, std::uint32_t h,
                Visit&& visit) {
    walk_cell_rows(plan_cells(ny, nx, positions, w, h), nx, positions, 0, ny > 0 ? ny - 1 : 0, visit);
}

}  // namespace

namespace {

// The two triangles of one cell of a scalar field, corners a, b, c, d in
// the order (i, j), (i + 1, j), (i + 1, j + 1), (i, j + 1), coloured as
// rasterize_triangle colours them, with the colour lookup and the pixel
// write inlined. Shared by the fills from pixel positions and from
// projected coordinates, which must draw the same pixels.
template <bool kFinite>
inline void shade_scalar_cell(std::uint8_t* pixels, std::uint32_t w, std::uint32_t h,
                              colormap::PackedColorLookup& color_of, double va, double vb, double vc, double vd,
                              const overlay::Point& a, const overlay::Point& b, const overlay::Point& c,
                              const overlay::Point& d) {
    const bool finite_a = std::isfinite(va), finite_c = std::isfinite(vc);
    const bool first = finite_a && std::isfinite(vb) && finite_c;
    const bool second = finite_a && finite_c && std::isfinite(vd);
    const auto shade = [&](int t, std::uint32_t px, std::uint32_t py, double w0, double w1, double w2) {
        const double v = t == 0 ? w0 * va + w1 * vb + w2 * vc : w0 * va + w1 * vc + w2 * vd;
        const std::uint32_t color = color_of(v);
        if ((color >> 24) != 0) std::memcpy(pixels + (std::size_t{py} * w + px) * 4, &color, 4);
    };
    draw_cell_triangles<kFinite>(w, h, a, b, c, d, first, second, shade);
}

// The same for RGBA corner colours, interpolated channel by channel; a
// triangle with three transparent corners is not drawn.
template <bool kFinite>
inline void shade_rgba_cell(RgbaImage& raster, Rgba ca, Rgba cb, Rgba cc, Rgba cd, const overlay::Point& a,
                            const overlay::Point& b, const overlay::Point& c, const overlay::Point& d) {
    const Rgba corner[4] = {ca, cb, cc, cd};
    const Rgba* tri[2][3] = {{&corner[0], &corner[1], &corner[2]}, {&corner[0], &corner[2], &corner[3]}};
    const auto drawn = [](const Rgba* const (&v)[3]) { return v[0]->a != 0 || v[1]->a != 0 || v[2]->a != 0; };
    const auto shade = [&](int t, std::uint32_t px, std::uint32_t py, double w0, double w1, double w2) {
        const Rgba& A = *tri[t][0];
        const Rgba& B = *tri[t][1];
        const Rgba& C = *tri[t][2];
        const auto mix = [&](std::uint8_t p, std::uint8_t q, std::uint8_t r) {
            return static_cast<std::uint8_t>(std::clamp(exact::round_half_away(w0 * p + w1 * q + w2 * r), 0.0, 255.0));
        };
        const Rgba out{mix(A.r, B.r, C.r), mix(A.g, B.g, C.g), mix(A.b, B.b, C.b), mix(A.a, B.a, C.a)};
        if (out.a != 0) raster.set_pixel(px, py, out);
    };
    draw_cell_triangles<kFinite>(raster.width(), raster.height(), a, b, c, d, drawn(tri[0]), drawn(tri[1]), shade);
}

}  // namespace

// --- The visit table of the scalar fill -------------------------------------------
//
// The pixels a cell's triangles colour, and their weights, depend on the
// pixel positions and the raster size, never on the values. A batch draws
// dozens of fields over one grid and frame: the walk is made once per
// positions object and raster size, recorded in drawing order, and each map
// only replays it with its own values. Replaying the visits in the walk's
// order writes the same pixels in the same order, so the triangle drawn last
// on a shared edge still wins.

namespace {

// One pixel of one triangle: the pixel's index in the raster, the cell's
// lower-left grid index times two plus the triangle (0: a, b, c; 1: a, c, d)
// and the weights of its second and third vertices as the walk computed
// them. The first weight is 1 − w1 − w2, computed again exactly as the walk
// computes it.
struct FillVisit {
    std::uint32_t pixel;
    std::uint32_t cell;
    double w1;
    double w2;
};

// Cell rows per block of the table: the blocks are built in parallel and
// replayed one after the other.
constexpr std::size_t kVisitRowsPerBlock = 8;

using vorlant_render::detail::kSharedVisitTables;

}  // namespace

struct FillVisitTable {
    std::vector<std::vector<FillVisit>> blocks;
    std::size_t nx = 0;
    std::size_t ny = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
};

namespace {

// Whether a table's indices can hold the grid and raster.
bool fits_visit_table(std::size_t ny, std::size_t nx, std::uint32_t w, std::uint32_t h) {
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 31;
    return std::uint64_t{w} * h < kLimit * 2 && nx != 0 && ny <= kLimit / nx;
}

std::shared_ptr<const FillVisitTable> build_visit_table(const PixelPositions& positions, std::size_t ny,
                                                        std::size_t nx, std::uint32_t w, std::uint32_t h) {
    auto table = std::make_shared<FillVisitTable>();
    table->nx = nx;
    table->ny = ny;
    table->w = w;
    table->h = h;
    const CellPlan plan = plan_cells(ny, nx, positions, w, h);
    const std::size_t rows = ny - 1;
    table->blocks.resize((rows + kVisitRowsPerBlock - 1) / kVisitRowsPerBlock);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, table->blocks.size()),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t b = range.begin(); b < range.end(); ++b) {
                              std::vector<FillVisit>& out = table->blocks[b];
                              const std::size_t j0 = b * kVisitRowsPerBlock;
                              walk_cell_rows(plan, nx, positions, j0, std::min(rows, j0 + kVisitRowsPerBlock),
                                             [&](std::size_t k00, std::size_t k10, std::size_t k11, std::size_t k01,
                                                 auto finite) {
                                                 const auto cell = static_cast<std::uint32_t>(k00 * 2);
                                                 draw_cell_triangles<finite.value>(
                                                     w, h, *positions[k00], *positions[k10], *positions[k11],
                                                     *positions[k01], true, true,
                                                     [&](int t, std::uint32_t px, std::uint32_t py, double,
                                                         double w1, double w2) {
                                                         out.push_back({py * w + px,
                                                                        cell + static_cast<std::uint32_t>(t), w1,
                                                                        w2});
                                                     });
                                             });
                              out.shrink_to_fit();
                          }
                      });
    return table;
}

// A positions object (weak, so that knowing it keeps nothing alive) and the
// grid and raster sizes of what is kept for it.
struct PositionsKey {
    std::weak_ptr<const PixelPositions> positions;
    const PixelPositions* address = nullptr;
    std::size_t nx = 0;
    std::size_t ny = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;

    // A live positions object at the same address with the same owner is
    // the same immutable object.
    [[nodiscard]] bool is(const std::shared_ptr<const PixelPositions>& p, std::size_t ny_, std::size_t nx_,
                          std::uint32_t w_, std::uint32_t h_) const noexcept {
        return p && address == p.get() && vorlant_render::detail::same_owner(positions, p) && nx == nx_ &&
               ny == ny_ && w == w_ && h == h_;
    }
};

// The shared tables, least recently used first.
struct VisitTables {
    std::mutex m;  // guards `entries` and `filled_once`
    std::vector<std::pair<PositionsKey, std::shared_ptr<const FillVisitTable>>> entries;
    // Positions and raster sizes filled once without a table, most recent last.
    std::vector<PositionsKey> filled_once;
    std::mutex building;  // held while a missing table is built
    std::atomic<std::uint64_t> builds{0};
};

// Never destroyed: a worker may still draw while the process exits.
VisitTables& visit_tables() {
    static VisitTables* const t = new VisitTables;
    return *t;
}

std::shared_ptr<const FillVisitTable> find_visit_table(VisitTables& s, const std::shared_ptr<const PixelPositions>& p,
                                                       std::size_t ny, std::size_t nx, std::uint32_t w,
                                                       std::uint32_t h) {
    const std::lock_guard lock(s.m);
    auto it = std::find_if(s.entries.begin(), s.entries.end(), [&](const auto& e) { return e.first.is(p, ny, nx, w, h); });
    if (it == s.entries.end()) return nullptr;
    std::rotate(it, it + 1, s.entries.end());
    return s.entries.back().second;
}

// Replays the table with the values of this map: a triangle with a corner
// value that is not finite is not drawn, as shade_scalar_cell decides.
template <class T>
void replay_visit_table(const FillVisitTable& table, std::uint8_t* pixels, std::span<const T> values,
                        colormap::PackedColorLookup& color_of) {
    const std::size_t nx = table.nx;
    for (const auto& block : table.blocks) {
        for (const FillVisit& e : block) {
            const std::size_t k = e.cell >> 1;
            const double va = values[k];
            const double vc = values[k + 1 + nx];
            const double vo = (e.cell & 1) != 0 ? values[k + nx] : values[k + 1];
            if (!(std::isfinite(va) && std::isfinite(vc) && std::isfinite(vo))) continue;
            const double w1 = e.w1;
            const double w2 = e.w2;
            const double w0 = 1.0 - w1 - w2;
            const double v = (e.cell & 1) != 0 ? w0 * va + w1 * vc + w2 * vo : w0 * va + w1 * vo + w2 * vc;
            const std::uint32_t color = color_of(v);
            if ((color >> 24) != 0) std::memcpy(pixels + std::size_t{e.pixel} * 4, &color, 4);
        }
    }
}

// The scalar fill through the table of `positions`, or by walking the cells
// when the table's indices cannot hold the grid or raster.
template <class T>
void fill_scalar_triangles(RgbaImage& raster, std::span<const T> values, std::size_t ny, std::size_t nx,
                           const LeveledColormap& colormap, const std::shared_ptr<const PixelPositions>& positions,
                           bool feather = true);

}  // namespace

std::shared_ptr<const FillVisitTable> cached_fill_visit_table(const std::shared_ptr<const PixelPositions>& positions,
                                                              std::size_t ny, std::size_t nx, std::uint32_t w,
                                                              std::uint32_t h) {
    if (!positions || nx < 2 || ny < 2 || positions->size() != nx * ny || !fits_visit_table(ny, nx, w, h)) {
        return nullptr;
    }
    // The thread's last table, held weakly: a table the shared list has let
    // go of ends with the last map drawing through it, instead of staying
    // with every thread that once drew through it.
    thread_local PositionsKey last_key;
    thread_local std::weak_ptr<const FillVisitTable> last;
    if (last_key.is(positions, ny, nx, w, h)) {
        if (auto kept = last.lock()) return kept;
    }
    VisitTables& s = visit_tables();
    std::shared_ptr<const FillVisitTable> table = find_visit_table(s, positions, ny, nx, w, h);
    if (!table) {
        // Workers asking at once wait for the one building: the build is
        // spread over the cores.
        const std::lock_guard building(s.building);
        table = find_visit_table(s, positions, ny, nx, w, h);
        if (!table) {
            table = vorlant_render::detail::build_isolated([&] { return build_visit_table(*positions, ny, nx, w, h); });
            s.builds.fetch_add(1, std::memory_order_relaxed);
            const std::lock_guard lock(s.m);
            std::erase_if(s.entries, [](const auto& e) { return e.first.positions.expired(); });
            if (s.entries.size() >= kSharedVisitTables) s.entries.erase(s.entries.begin());
            s.entries.emplace_back(PositionsKey{positions, positions.get(), nx, ny, w, h}, table);
        }
    }
    last.reset();
    last_key = PositionsKey{positions, positions.get(), nx, ny, w, h};
    last = table;
    return table;
}

std::uint64_t fill_visit_table_builds() noexcept {
    return visit_tables().builds.load(std::memory_order_relaxed);
}

namespace {

// Positions and raster sizes remembered as filled once.
constexpr std::size_t kFilledOnce = 8;

// The visit table for the second and later fills of the same positions and
// raster size; none for the first, which walks the cells. A table only pays
// for itself when it is replayed: a lone map (one field in a fresh process)
// recorded every pixel of its walk (24 bytes each, 21 MB on an HRRR-grid map
// of 1100 x 850, all fresh pages) to replay it once. The first fill's walk
// draws what a replay draws.
std::shared_ptr<const FillVisitTable> visit_table_on_reuse(const std::shared_ptr<const PixelPositions>& positions,
                                                           std::size_t ny, std::size_t nx, std::uint32_t w,
                                                           std::uint32_t h) {
    VisitTables& s = visit_tables();
    {
        const std::lock_guard lock(s.m);
        const bool built = std::any_of(s.entries.begin(), s.entries.end(),
                                       [&](const auto& e) { return e.first.is(positions, ny, nx, w, h); });
        if (!built) {
            const auto seen = std::find_if(s.filled_once.begin(), s.filled_once.end(),
                                           [&](const PositionsKey& k) { return k.is(positions, ny, nx, w, h); });
            if (seen == s.filled_once.end()) {
                std::erase_if(s.filled_once, [](const PositionsKey& k) { return k.positions.expired(); });
                if (s.filled_once.size() >= kFilledOnce) s.filled_once.erase(s.filled_once.begin());
                s.filled_once.push_back(PositionsKey{positions, positions.get(), nx, ny, w, h});
                return nullptr;
            }
        }
    }
    return cached_fill_visit_table(positions, ny, nx, w, h);
}

}  // namespace

namespace {

template <class T>
void walk_scalar_triangles(RgbaImage& raster, std::span<const T> values, std::size_t ny, std::size_t nx,
                           const LeveledColormap& colormap, const PixelPositions& positions, bool feather = true) {
    if (nx < 2 || ny < 2 || !sized(values.size(), ny, nx) || positions.size() != values.size()) return;
    // On an HRRR-size grid this loop runs for two million cells per map.
    colormap::PackedColorLookup color_of(colormap);
    const std::uint32_t w = raster.width();
    const std::uint32_t h = raster.height();
    std::uint8_t* pixels = raster.bytes().data();
    walk_cells(ny, nx, positions, w, h, [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d, auto finite) {
        shade_scalar_cell<finite.value>(pixels, w, h, color_of, values[a], values[b], values[c], values[d],
                                        *positions[a], *positions[b], *positions[c], *positions[d]);
    });
    if (feather) rasterize::feather_projected_raster_edges(raster);
}

template <class T>
void fill_scalar_triangles(RgbaImage& raster, std::span<const T> values, std::size_t ny, std::size_t nx,
                           const LeveledColormap& colormap, const std::shared_ptr<const PixelPositions>& positions,
                           bool feather) {
    if (!positions || nx < 2 || ny < 2 || !sized(values.size(), ny, nx) || positions->size() != values.size()) return;
    const auto table = visit_table_on_reuse(positions, ny, nx, raster.width(), raster.height());
    if (!table) return walk_scalar_triangles(raster, values, ny, nx, colormap, *positions, feather);
    colormap::PackedColorLookup color_of(colormap);
    replay_visit_table(*table, raster.bytes().data(), values, color_of);
    if (feather) rasterize::feather_projected_raster_edges(raster);
}

}  // namespace

void fill_projected_triangles(RgbaImage& raster, std::span<const double> values, std::size_t ny, std::size_t nx,
                              const LeveledColormap& colormap, const PixelPositions& positions) {
    walk_scalar_triangles(raster, values, ny, nx, colormap, positions);
}

void fill_projected_triangles(RgbaImage& raster, std::span<const float> values, std::size_t ny, std::size_t nx,
                              const LeveledColormap& colormap, const PixelPositions& positions) {
    walk_scalar_triangles(raster, values, ny, nx, colormap, positions);
}

void fill_projected_triangles(RgbaImage& raster, std::span<const double> values, std::size_t ny, std::size_t nx,
                              const LeveledColormap& colormap,
                              const std::shared_ptr<const PixelPositions>& positions) {
    fill_scalar_triangles(raster, values, ny, nx, colormap, positions);
}

void fill_projected_triangles(RgbaImage& raster, std::span<const float> values, std::size_t ny, std::size_t nx,
                              const LeveledColormap& colormap,
                              const std::shared_ptr<const PixelPositions>& positions) {
    fill_scalar_triangles(raster, values, ny, nx, colormap, positions);
}

namespace {

void dense_projected_field(RgbaImage& raster, const DenseProjectedField& field, const std::array<double, 4>& extent,
                           const LeveledColormap& colormap, bool feather) {
    const std::size_t nx = field.nx;
    const std::size_t ny = field.ny;
    const bool rgba = !field.colors.empty();
    const std::size_t count = rgba ? field.colors.size() : field.values.size();
    if (nx < 2 || ny < 2 || !sized(count, ny, nx) || field.x.size() != count || field.y.size() != count) return;
    // Two rows of pixel positions at a time, computed as the whole-grid
    // positions are, and the cells between them in the order the
    // whole-grid fill draws them: the same pixels take the same colours.
    // Positions inside the frame are always finite.
    const std::uint32_t w = raster.width();
    const std::uint32_t h = raster.height();
    if (!rgba && field.shared_x && field.shared_y) {
        // A grid a batch shares: its positions and visit table are kept for
        // the next map over it.
        const overlay::ProjectedGrid grid{field.x, field.y, nx, ny, field.shared_x, field.shared_y};
        return fill_scalar_triangles(raster, field.values, ny, nx, colormap,
                                     cached_projected_pixel_positions(grid, extent, w, h), feather);
    }
    colormap::PackedColorLookup color_of(colormap);
    std::uint8_t* pixels = raster.bytes().data();
    const auto row_positions = [&](std::size_t j) {
        return compute_projected_pixel_positions(field.x.subspan(j * nx, nx), field.y.subspan(j * nx, nx), extent, w,
                                                 h);
    };
    // The vertical extent of a row's present positions. A cell row whose
    // two position rows together hold no pixel centre row colours nothing,
    // as in walk_cells: on a map in the grid's own projection that is about
    // half the rows of a grid finer than the frame.
    struct Span {
        double lo, hi;
    };
    const auto span_of = [](const PixelPositions& row) {
        Span s{INFINITY, -INFINITY};
        for (const auto& p : row) {
            if (!p) continue;
            s.lo = std::min(s.lo, p->second);
            s.hi = std::max(s.hi, p->second);
        }
        return s;
    };
    PixelPositions lower = row_positions(0);
    Span lower_span = span_of(lower);
    for (std::size_t j = 0; j + 1 < ny; ++j) {
        PixelPositions upper = row_positions(j + 1);
        const Span upper_span = span_of(upper);
        const bool holds_centre =
            extent_holds_centre(std::min(lower_span.lo, upper_span.lo), std::max(lower_span.hi, upper_span.hi), h);
        lower_span = upper_span;
        for (std::size_t i = 0; holds_centre && i + 1 < nx; ++i) {
            const auto& a = lower[i];
            const auto& b = lower[i + 1];
            const auto& c = upper[i + 1];
            const auto& d = upper[i];
            if (!a || !b || !c || !d) continue;
            const std::size_t k = j * nx + i;
            if (rgba) {
                const Rgba* c0 = field.colors.data() + k;
                const Rgba* c1 = c0 + nx;
                shade_rgba_cell<true>(raster, c0[0], c0[1], c1[1], c1[0], *a, *b, *c, *d);
            } else {
                const float* v0 = field.values.data() + k;
                const float* v1 = v0 + nx;
                shade_scalar_cell<true>(pixels, w, h, color_of, v0[0], v0[1], v1[1], v1[0], *a, *b, *c, *d);
            }
        }
        lower = std::move(upper);
    }
    if (feather) rasterize::feather_projected_raster_edges(raster);
}

void rgba_triangles(RgbaImage& raster, std::span<const std::uint32_t> colors, std::size_t ny, std::size_t nx,
                    const PixelPositions& positions, bool feather) {
    if (nx < 2 || ny < 2 || !sized(colors.size(), ny, nx) || positions.size() != colors.size()) return;
    const std::uint32_t w = raster.width();
    const std::uint32_t h = raster.height();
    walk_cells(ny, nx, positions, w, h, [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d, auto finite) {
        shade_rgba_cell<finite.value>(raster, Rgba::from_u32(colors[a]), Rgba::from_u32(colors[b]),
                                      Rgba::from_u32(colors[c]), Rgba::from_u32(colors[d]), *positions[a],
                                      *positions[b], *positions[c], *positions[d]);
    });
    if (feather) rasterize::feather_projected_raster_edges(raster);
}

}  // namespace

void fill_dense_projected_field(RgbaImage& raster, const DenseProjectedField& field,
                                const std::array<double, 4>& extent, const LeveledColormap& colormap) {
    dense_projected_field(raster, field, extent, colormap, true);
}

void fill_projected_rgba_triangles(RgbaImage& raster, std::span<const std::uint32_t> colors, std::size_t ny,
                                   std::size_t nx, const PixelPositions& positions) {
    rgba_triangles(raster, colors, ny, nx, positions, true);
}

bool is_regular_latlon_lattice(std::span<const double> lat, std::span<const double> lon, std::size_t ny,
                               std::size_t nx) noexcept {
    // Coordinates arrive as single-precision degrees: 1e-4° is a few units in
    // their last place at 360° and far below any real grid's rotation.
    constexpr double kTolerance = 1e-4;
    if (!sized(lat.size(), ny, nx) || lon.size() != lat.size()) return false;
    const auto same_lon = [](double a, double b) {
        double d = std::fmod(std::abs(a - b), 360.0);
        if (d > 180.0) d = 360.0 - d;
        return d <= kTolerance;
    };
    for (std::size_t j = 0; j < ny; ++j) {
        const double row_lat = lat[j * nx];
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t k = j * nx + i;
            if (!(std::abs(lat[k] - row_lat) <= kTolerance) || !same_lon(lon[k], lon[i])) return false;
        }
    }
    return true;
}

namespace {

// The value of the bilinear sample whose corners are a = v(i0, j0), b =
// v(i1, j0), c = v(i0, j1), d = v(i1, j1), as `bilinear` computes it, inlined
// in the inverse raster's per-pixel loop. (x − x) is 0 exactly for a finite
// x and NaN otherwise: one test for the four corners.
inline double bilinear_corners(double a, double b, double c, double d, double tx, double ty) {
    if ((a - a) + (b - b) + (c - c) + (d - d) == 0.0) {
        return (1.0 - ty) * ((1.0 - tx) * a + tx * b) + ty * ((1.0 - tx) * c + tx * d);
    }
    if (std::isfinite(a)) return a;
    if (std::isfinite(b)) return b;
    if (std::isfinite(c)) return c;
    if (std::isfinite(d)) return d;
    return NAN;
}

// Reads the values of an inverse raster's samples: the corners of each from
// its lower-left grid index and flags (see InverseRasterTable), the value
// bilinear or, with `nearest`, of the nearest corner: column round(fx) =
// i0 + (tx ≥ 0.5) at most nx − 1, then within the period; row round(fy) =
// j0 + (ty ≥ 0.5) at most ny − 1.
struct InverseSampleReader {
    const double* v;
    std::size_t nx;
    // From a right-edge corner back to the right corners: i0 − i1.
    std::size_t edge_back;          // bilinear: period − 1 on a wrapping grid, else 0
    std::size_t nearest_edge_back;  // nearest: the same, except 0 where the period is nx (min(nx, nx − 1) first)

    InverseSampleReader(std::span<const double> values, std::size_t nx_, std::size_t period)
        : v(values.data()),
          nx(nx_),
          edge_back(period != 0 ? period - 1 : 0),
          nearest_edge_back(period != 0 && period != nx_ ? period - 1 : 0) {}

    [[nodiscard]] double bilinear(std::size_t k00, bool right_edge, bool last_row, double tx, double ty) const {
        const std::size_t k10 = right_edge ? k00 - edge_back : k00 + 1;
        const std::size_t up = last_row ? 0 : nx;
        return bilinear_corners(v[k00], v[k10], v[k00 + up], v[k10 + up], tx, ty);
    }
    [[nodiscard]] double nearest(std::size_t k00, bool right_edge, bool last_row, double tx, double ty) const {
        std::size_t k = k00;
        if (tx >= 0.5) k = right_edge ? k - nearest_edge_back : k + 1;
        if (ty >= 0.5 && !last_row) k += nx;
        return v[k];
    }
};

// What a cell's pixels take, known once per map: kCellUnknown before its
// first pixel, kCellMixed where they must each be sampled, else the colour
// every one of them is drawn in (an uninhabited high word tells it apart).
constexpr std::uint64_t kCellUnknown = 0;
constexpr std::uint64_t kCellMixed = 1;
constexpr std::uint64_t kCellUniform = std::uint64_t{1} << 32;

// Below this many pixels per grid cell, one cell rarely covers enough pixels
// to repay its lookup, and a fine grid's state would outgrow the raster.
constexpr std::size_t kPixelsPerKeptCell = 4;

struct UniformCells {
    std::vector<std::uint64_t> state;  // per lower-left corner index

    void reset(std::size_t cells) { state.assign(cells, kCellUnknown); }
};

// The thread's cell states, kept from map to map.
UniformCells& uniform_cells() {
    thread_local UniformCells cells;
    return cells;
}

// The state of a cell of corners a, b, c, d (all inside the grid). Both
// samplings give a value within the corners' range: the nearest corner
// itself, or the bilinear mix, whose weights lie in [0, 1) and whose
// rounding moves it by a few units in the last place of the largest corner.
// The range is widened far beyond that (2^-40 of the largest magnitude),
// and the cell is uniform only where the colour lookup finds every value of
// the widened range in one colour. A corner that is not finite makes the
// bilinear fall back corner by corner: mixed.
std::uint64_t uniform_cell_state(colormap::PackedColorLookup& color_of, double a, double b, double c,
                                 double d) noexcept {
    if (!(std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d))) return kCellMixed;
    const double lo = std::min({a, b, c, d});
    const double hi = std::max({a, b, c, d});
    const double slack = std::max(std::abs(lo), std::abs(hi)) * 0x1p-40 + 0x1p-1000;
    bool uniform = false;
    const std::uint32_t colour = color_of.colour_within(lo, (hi - lo) + slack, uniform);
    if (!uniform) return kCellMixed;
    return kCellUniform | ((colour >> 24) != 0 ? colour : 0u);
}

}  // namespace

void fill_inverse_raster(RgbaImage& raster, std::span<const double> values, std::size_t ny, std::size_t nx,
                         const overlay::InverseProjectedGrid& grid, const std::array<double, 4>& extent,
                         const LeveledColormap& colormap, bool nearest) {
    // Every pixel is written (0 where nothing is drawn): the raster is not
    // cleared first.
    const auto clear = [&] { std::fill(raster.bytes().begin(), raster.bytes().end(), std::uint8_t{0}); };
    if (nx < 2 || ny < 2 || !sized(values.size(), ny, nx) || grid.lat.size() != values.size() ||
        grid.lon.size() != values.size()) {
        return clear();
    }
    const std::uint32_t w = raster.width();
    const std::uint32_t h = raster.height();
    const auto sampler = detail::InverseRasterSampler::of(grid, ny, nx, extent, w, h);
    if (!sampler) return clear();
    colormap::PackedColorLookup color_of(colormap);
    std::uint8_t* pixels = raster.bytes().data();
    const InverseSampleReader read(values, nx, sampler->period);
    const auto put = [&](std::size_t pixel, std::uint32_t color) { std::memcpy(pixels + pixel * 4, &color, 4); };
    const auto put_value = [&](std::size_t pixel, double v) {
        const std::uint32_t color = color_of(v);
        put(pixel, (color >> 24) != 0 ? color : 0u);
    };
    if (const auto table = cached_inverse_raster_table(grid, ny, nx, extent, w, h)) {
        // The table's corners and weights: per pixel, no rounding, no
        // division and no call.
        using T = InverseRasterTable;
        const std::uint32_t* corners = table->corners.get();
        const double* weights = table->weights.get();
        const std::size_t count = std::size_t{w} * h;
        // A coarse grid's cell covers dozens of pixels, and where its four
        // corners and every value between them take one colour each of its
        // pixels takes that colour, whatever its weights: the cell's colour
        // is found once. Kept only where cells are few beside the pixels.
        UniformCells& cells = uniform_cells();
        const bool by_cell = nx * ny <= count / kPixelsPerKeptCell;
        if (by_cell) cells.reset(nx * ny);
        std::uint64_t* const cell_state = by_cell ? cells.state.data() : nullptr;
        const auto classify = [&](std::size_t k00) __attribute__((noinline)) {
            return uniform_cell_state(color_of, values[k00], values[k00 + 1], values[k00 + nx], values[k00 + nx + 1]);
        };
        // Flattened: the colour lookup (inline, but left a call here by
        // the compiler's size limits) was a tenth of the hour's samples.
        const auto draw = [&](auto sample) __attribute__((flatten)) {
            for (std::size_t p = 0; p < count; ++p) {
                const std::uint32_t code = corners[p];
                if (code == T::kNoSample) {
                    put(p, 0);
                    continue;
                }
                // A cell on the last row or column (a flag set) has other
                // corners: it always samples.
                if (cell_state && code <= T::kIndexMask) {
                    std::uint64_t& state = cell_state[code];
                    if (state == kCellUnknown) state = classify(code);
                    if (state != kCellMixed) {
                        put(p, static_cast<std::uint32_t>(state));
                        continue;
                    }
                }
                put_value(p, sample(code & T::kIndexMask, (code & T::kRightEdge) != 0, (code & T::kLastRow) != 0,
                                    weights[2 * p], weights[2 * p + 1]));
            }
        };
        if (nearest) {
            draw([&](std::size_t k, bool r, bool l, double tx, double ty) { return read.nearest(k, r, l, tx, ty); });
        } else {
            draw([&](std::size_t k, bool r, bool l, double tx, double ty) { return read.bilinear(k, r, l, tx, ty); });
        }
        return;
    }
    for (std::uint32_t r = 0; r < h; ++r) {
        for (std::uint32_t c = 0; c < w; ++c) {
            double fx = 0;
            double fy = 0;
            if (!sampler->sample(c, r, fx, fy)) {
                put(std::size_t{r} * w + c, 0);
                continue;
            }
            const auto k = sampler->corners(fx, fy);
            put_value(std::size_t{r} * w + c, nearest ? read.nearest(k.k00, k.right_edge, k.last_row, k.tx, k.ty)
                                                      : read.bilinear(k.k00, k.right_edge, k.last_row, k.tx, k.ty));
        }
    }
}

// --- Cells across the frame's edge ---------------------------------------------------

namespace {

// Farther than this from the frame (in pixels) a corner is taken as not
// drawable: the walks' integer pixel bounds stay far from overflow.
constexpr double kFarPixel = 1e7;

// Cell rows per block of the edge search, blocks searched side by side.
constexpr std::size_t kEdgeRowsPerBlock = 16;

}  // namespace

int cell_turn(const overlay::Point& a, const overlay::Point& b, const overlay::Point& c,
              const overlay::Point& d) noexcept {
    const double turn = (c.first - a.first) * (d.second - b.second) - (c.second - a.second) * (d.first - b.first);
    return turn > 0.0 ? 1 : turn < 0.0 ? -1 : 0;
}

bool usable_edge_corner(const overlay::Point& p) noexcept {
    return std::abs(p.first) <= kFarPixel && std::abs(p.second) <= kFarPixel;
}

int frame_edge_cell_turn(const overlay::Point& a, const overlay::Point& b, const overlay::Point& c,
                         const overlay::Point& d, std::uint32_t w, std::uint32_t h) noexcept {
    if (!(usable_edge_corner(a) && usable_edge_corner(b) && usable_edge_corner(c) && usable_edge_corner(d))) return 0;
    const double wx = double(w), hy = double(h);
    const double x_lo = std::min({a.first, b.first, c.first, d.first});
    const double x_hi = std::max({a.first, b.first, c.first, d.first});
    if (x_hi < -1.0 || x_lo > wx + 1.0) return 0;
    const double y_lo = std::min({a.second, b.second, c.second, d.second});
    const double y_hi = std::max({a.second, b.second, c.second, d.second});
    if (y_hi < -1.0 || y_lo > hy + 1.0) return 0;
    if (!extent_holds_centre(x_lo, x_hi, w) || !extent_holds_centre(y_lo, y_hi, h)) return 0;
    return cell_turn(a, b, c, d);
}

int prevailing_turn(std::int64_t sampled, std::int64_t candidates) noexcept {
    const std::int64_t balance = sampled != 0 ? sampled : candidates;
    return balance > 0 ? 1 : balance < 0 ? -1 : 0;
}

bool keeps_frame_cell(int turn, int prevailing) noexcept { return turn != 0 && (prevailing == 0 || turn == prevailing); }

std::vector<FrameEdgeCell> frame_edge_cells(std::span<const double> x, std::span<const double> y, std::size_t nx,
                                            std::size_t ny, const std::array<double, 4>& extent, std::uint32_t w,
                                            std::uint32_t h, bool closes_rows) {
    std::vector<FrameEdgeCell> out;
    if (nx < 2 || ny < 2 || x.size() / nx < ny || y.size() / nx < ny) return out;
    const FramePixels frame(extent, w, h);
    if (frame.flat || w == 0 || h == 0) return out;
    struct Corner {
        overlay::Point p;
        bool usable;  // finite and within kFarPixel
        bool kept;    // holds a position in the grid's positions
    };
    struct Block {
        std::vector<FrameEdgeCell> cells;
        std::vector<int> turns;      // the sign of each kept cell's turn
        std::int64_t walked = 0;     // the turns of a sample of the cells the walk draws
        std::int64_t candidates = 0; // the turns of the cells kept here
    };
    const auto turn_of = [](const Corner& a, const Corner& b, const Corner& c, const Corner& d) {
        return cell_turn(a.p, b.p, c.p, d.p);
    };
    const auto consider = [&](Block& block, std::size_t ka, std::size_t kb, std::size_t kc, std::size_t kd,
                              const Corner& a, const Corner& b, const Corner& c, const Corner& d) {
        if (!(a.usable && b.usable && c.usable && d.usable)) return;
        const int sign = frame_edge_cell_turn(a.p, b.p, c.p, d.p, w, h);
        if (sign == 0) return;
        block.candidates += sign;
        block.cells.push_back({ka, kb, kc, kd, a.p, b.p, c.p, d.p});
        block.turns.push_back(sign);
    };
    const std::size_t rows = ny - 1;
    std::vector<Block> blocks((rows + kEdgeRowsPerBlock - 1) / kEdgeRowsPerBlock);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks.size()), [&](const tbb::blocked_range<std::size_t>& r) {
        std::vector<Corner> lower(nx), upper(nx);
        const auto row = [&](std::size_t j, std::vector<Corner>& out_row) {
            const double* xr = x.data() + j * nx;
            const double* yr = y.data() + j * nx;
            for (std::size_t i = 0; i < nx; ++i) {
                Corner& c = out_row[i];
                c.kept = frame.locate(xr[i], yr[i], c.p);
                c.usable = usable_edge_corner(c.p);
            }
        };
        for (std::size_t b = r.begin(); b < r.end(); ++b) {
            Block& block = blocks[b];
            const std::size_t j0 = b * kEdgeRowsPerBlock, j1 = std::min(rows, j0 + kEdgeRowsPerBlock);
            row(j0, lower);
            for (std::size_t j = j0; j < j1; ++j) {
                row(j + 1, upper);
                const std::size_t k = j * nx;
                for (std::size_t i = 0; i + 1 < nx; ++i) {
                    const Corner& a = lower[i];
                    const Corner& bb = lower[i + 1];
                    const Corner& c = upper[i + 1];
                    const Corner& d = upper[i];
                    if (a.kept && bb.kept && c.kept && d.kept) {
                        // The walk over positions draws it; those of every
                        // kTurnSampleStride-th column tell how the grid
                        // turns on the map.
                        if (i % kTurnSampleStride == 0) block.walked += turn_of(a, bb, c, d);
                        continue;
                    }
                    consider(block, k + i, k + i + 1, k + nx + i + 1, k + nx + i, a, bb, c, d);
                }
                if (closes_rows) {
                    consider(block, k + nx - 1, k, k + nx, k + 2 * nx - 1, lower[nx - 1], lower[0], upper[0],
                             upper[nx - 1]);
                }
                std::swap(lower, upper);
            }
        }
    });
    // The way the grid turns: as the cells the walk draws turn, or, where it
    // draws none (a frame inside a cell), as most cells kept here turn. A
    // cell folded over a seam of the map turns the other way and is left out.
    std::int64_t walked = 0, candidates = 0;
    for (const Block& b : blocks) {
        walked += b.walked;
        candidates += b.candidates;
    }
    const int prevailing = prevailing_turn(walked, candidates);
    for (const Block& b : blocks) {
        for (std::size_t k = 0; k < b.cells.size(); ++k) {
            if (keeps_frame_cell(b.turns[k], prevailing)) out.push_back(b.cells[k]);
        }
    }
    return out;
}

namespace {

// The edge cells of the last few shared positions. An entry knows its
// positions by the object, through a weak reference: that keeps the object's
// control block (so no later positions can pass for it) but not the
// positions.
struct EdgeCellEntry {
    PositionsKey key;
    bool closes_rows = false;
    std::shared_ptr<const std::vector<FrameEdgeCell>> cells;
};

constexpr std::size_t kSharedEdgeCellEntries = 4;

struct SharedEdgeCells {
    std::mutex m;                        // guards `entries`
    std::vector<EdgeCellEntry> entries;  // least recently used first
};

// Never destroyed: a worker may still draw while the process exits.
SharedEdgeCells& shared_edge_cells() {
    static SharedEdgeCells* const s = new SharedEdgeCells;
    return *s;
}

}  // namespace

std::shared_ptr<const std::vector<FrameEdgeCell>> shared_frame_edge_cells(
    const std::shared_ptr<const PixelPositions>& positions, std::span<const double> x, std::span<const double> y,
    std::size_t nx, std::size_t ny, const std::array<double, 4>& extent, std::uint32_t w, std::uint32_t h,
    bool closes_rows) {
    SharedEdgeCells& s = shared_edge_cells();
    const auto find = [&]() -> std::shared_ptr<const std::vector<FrameEdgeCell>> {
        std::erase_if(s.entries, [](const EdgeCellEntry& e) { return e.key.positions.expired(); });
        for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
            if (!it->key.is(positions, ny, nx, w, h) || it->closes_rows != closes_rows) continue;
            std::rotate(it, it + 1, s.entries.end());
            return s.entries.back().cells;
        }
        return nullptr;
    };
    if (!positions) return std::make_shared<const std::vector<FrameEdgeCell>>();
    {
        const std::lock_guard lock(s.m);
        if (auto found = find()) return found;
    }
    // Found outside the lock, its parallel loop isolated: maps of other grids
    // do not wait, and two maps that miss at once find the same cells.
    auto cells = std::make_shared<const std::vector<FrameEdgeCell>>(vorlant_render::detail::build_isolated(
        [&] { return frame_edge_cells(x, y, nx, ny, extent, w, h, closes_rows); }));
    const std::lock_guard lock(s.m);
    if (auto found = find()) return found;
    if (s.entries.size() >= kSharedEdgeCellEntries) s.entries.erase(s.entries.begin());
    s.entries.push_back({{positions, positions.get(), nx, ny, w, h}, closes_rows, cells});
    return cells;
}

namespace {

template <class T>
void shade_edge_cells(RgbaImage& raster, std::span<const T> values, std::span<const FrameEdgeCell> cells,
                      const LeveledColormap& colormap) {
    if (cells.empty()) return;
    colormap::PackedColorLookup color_of(colormap);
    const std::uint32_t w = raster.width();
    const std::uint32_t h = raster.height();
    std::uint8_t* pixels = raster.bytes().data();
    for (const FrameEdgeCell& e : cells) {
        shade_scalar_cell<true>(pixels, w, h, color_of, values[e.ka], values[e.kb], values[e.kc], values[e.kd], e.a,
                                e.b, e.c, e.d);
    }
}

Rgba as_rgba(std::uint32_t packed) { return Rgba::from_u32(packed); }
Rgba as_rgba(const Rgba& c) { return c; }

template <class C>
void shade_edge_cells_rgba(RgbaImage& raster, std::span<const C> colors, std::span<const FrameEdgeCell> cells) {
    for (const FrameEdgeCell& e : cells) {
        shade_rgba_cell<true>(raster, as_rgba(colors[e.ka]), as_rgba(colors[e.kb]), as_rgba(colors[e.kc]),
                              as_rgba(colors[e.kd]), e.a, e.b, e.c, e.d);
    }
}

}  // namespace

void shade_frame_edge_cells(RgbaImage& raster, std::span<const float> values, std::span<const FrameEdgeCell> cells,
                            const LeveledColormap& colormap) {
    shade_edge_cells(raster, values, cells, colormap);
}

void shade_frame_edge_cells(RgbaImage& raster, std::span<const Rgba> colors, std::span<const FrameEdgeCell> cells) {
    shade_edge_cells_rgba<Rgba>(raster, colors, cells);
}

namespace {

// The cells across the frame's edge of a grid of projected coordinates x, y:
// kept with the shared positions a map is drawn from (`shared`), found once
// for every map drawn from them, or found for this map alone.
std::shared_ptr<const std::vector<FrameEdgeCell>> edge_cells_of(
    const std::shared_ptr<const PixelPositions>* shared, std::span<const double> x, std::span<const double> y,
    std::size_t nx, std::size_t ny, const std::array<double, 4>& extent, const RgbaImage& raster, bool closes_rows) {
    if (shared) {
        return shared_frame_edge_cells(*shared, x, y, nx, ny, extent, raster.width(), raster.height(), closes_rows);
    }
    return std::make_shared<const std::vector<FrameEdgeCell>>(
        frame_edge_cells(x, y, nx, ny, extent, raster.width(), raster.height(), closes_rows));
}

void fill_base_field_with(RgbaImage& raster, std::span<const double> values, std::size_t ny, std::size_t nx,
                          const RenderOpts& plan, const PixelPositions* positions,
                          const std::shared_ptr<const PixelPositions>* shared) {
    // The cells across the frame's edge, which the walks over positions pass
    // over (a corner outside the frame has no position): drawn after them,
    // before the feathering, so that a coarse grid reaches the frame's edges
    // as a fine one does. Shared positions keep theirs for every map drawn
    // from them.
    const auto grid_edge_cells = [&](const std::shared_ptr<const PixelPositions>* kept) {
        if (!plan.projected_grid || !plan.projected_extent || plan.projected_grid->nx != nx ||
            plan.projected_grid->ny != ny) {
            return std::make_shared<const std::vector<FrameEdgeCell>>();
        }
        return edge_cells_of(kept, plan.projected_grid->x, plan.projected_grid->y, nx, ny, *plan.projected_extent,
                             raster, plan.closes_rows);
    };
    const auto rgba_path = [&](std::span<const std::uint32_t> colors) {
        if (!positions) return fill_grid_space_rgba(raster, colors, ny, nx);
        rgba_triangles(raster, colors, ny, nx, *positions, false);
        if (sized(colors.size(), ny, nx)) {
            shade_edge_cells_rgba<std::uint32_t>(raster, colors, *grid_edge_cells(nullptr));
        }
        rasterize::feather_projected_raster_edges(raster);
    };
    // The scalar triangles, from the request's own values when the plan
    // borrows them, through the visit table when the positions are shared.
    const auto triangles = [&] {
        const auto draw = [&](auto v) {
            if (shared) fill_scalar_triangles(raster, v, ny, nx, plan.colormap, *shared, false);
            else walk_scalar_triangles(raster, v, ny, nx, plan.colormap, *positions, false);
            if (sized(v.size(), ny, nx)) shade_edge_cells(raster, std::span(v), *grid_edge_cells(shared), plan.colormap);
            rasterize::feather_projected_raster_edges(raster);
        };
        if (!plan.field_values.empty()) draw(plan.field_values);
        else draw(values);
    };
    // The inverse raster writes every pixel; the other paths draw on a
    // cleared raster. (The raster a map is drawn in is kept from the map
    // before.)
    const bool inverse = !(plan.located && plan.projected_extent) && plan.inverse_grid && plan.projected_extent &&
                         !plan.rgba_colors &&
                         is_regular_latlon_lattice(plan.inverse_grid->lat, plan.inverse_grid->lon, ny, nx);
    if (inverse) {
        return fill_inverse_raster(raster, values, ny, nx, *plan.inverse_grid, *plan.projected_extent, plan.colormap,
                                   plan.nearest_sampling);
    }
    std::fill(raster.bytes().begin(), raster.bytes().end(), std::uint8_t{0});
    if (plan.located && plan.projected_extent) {
        return fill_located_field(raster, *plan.located, *plan.projected_extent, plan.colormap, plan.closes_rows);
    }
    if (plan.dense_field && plan.projected_extent && !plan.inverse_grid && !plan.rgba_colors) {
        const DenseProjectedField& field = *plan.dense_field;
        dense_projected_field(raster, field, *plan.projected_extent, plan.colormap, false);
        if (!field.colors.empty()) {
            if (sized(field.colors.size(), field.ny, field.nx)) {
                shade_edge_cells_rgba<Rgba>(raster, field.colors,
                                            *edge_cells_of(nullptr, field.x, field.y, field.nx, field.ny,
                                                           *plan.projected_extent, raster, plan.closes_rows));
            }
        } else if (sized(field.values.size(), field.ny, field.nx)) {
            // A shared grid's positions are the cached ones, and its edge
            // cells are kept with them.
            std::shared_ptr<const PixelPositions> kept;
            const std::shared_ptr<const PixelPositions>* shared_positions = nullptr;
            if (field.shared_x && field.shared_y) {
                const overlay::ProjectedGrid grid{field.x, field.y, field.nx, field.ny, field.shared_x, field.shared_y};
                kept = cached_projected_pixel_positions(grid, *plan.projected_extent, raster.width(), raster.height());
                shared_positions = &kept;
            }
            shade_edge_cells(raster, std::span<const float>(field.values),
                             *edge_cells_of(shared_positions, field.x, field.y, field.nx, field.ny,
                                            *plan.projected_extent, raster, plan.closes_rows),
                             plan.colormap);
        }
        rasterize::feather_projected_raster_edges(raster);
        return;
    }
    if (plan.inverse_grid && plan.projected_extent) {
        if (plan.rgba_colors) return rgba_path(*plan.rgba_colors);
        // A rotated or otherwise curvilinear grid cannot be indexed by
        // latitude and longitude steps (a regular lattice took the inverse
        // raster above): its projected cells are drawn instead, and without
        // them nothing (rather than a misplaced field).
        if (positions) triangles();
        return;
    }
    if (plan.rgba_colors) return rgba_path(*plan.rgba_colors);
    if (positions) return triangles();
    if (!plan.field_values.empty()) {
        const std::vector<double> wide(plan.field_values.begin(), plan.field_values.end());
        return fill_grid_space(raster, wide, ny, nx, plan.colormap, plan.nearest_sampling);
    }
    fill_grid_space(raster, values, ny, nx, plan.colormap, plan.nearest_sampling);
}

}  // namespace

void fill_base_field(RgbaImage& raster, std::span<const double> values, std::size_t ny, std::size_t nx,
                     const RenderOpts& plan, const PixelPositions* positions) {
    fill_base_field_with(raster, values, ny, nx, plan, positions, nullptr);
}

void fill_base_field(RgbaImage& raster, std::span<const double> values, std::size_t ny, std::size_t nx,
                     const RenderOpts& plan, const std::shared_ptr<const PixelPositions>& positions) {
    fill_base_field_with(raster, values, ny, nx, plan, positions.get(), positions ? &positions : nullptr);
}

void composite_field_raster(RgbaImage& canvas, const MapFrame& frame, const RgbaImage& raster,
                            const RgbaImage* local_mask) {
    const std::uint32_t cw = canvas.width();
    const std::uint32_t ch = canvas.height();
    if (frame.x >= cw || frame.y >= ch) return;
    const std::uint32_t rw = raster.width();
    const std::uint32_t columns = std::min(rw, cw - frame.x);
    const std::uint32_t rows = std::min(raster.height(), ch - frame.y);
    const std::uint8_t* src = raster.bytes().data();
    std::uint8_t* dst = canvas.bytes().data();
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint8_t* s = src + std::size_t{r} * rw * 4;
        std::uint8_t* d = dst + (std::size_t{frame.y + r} * cw + frame.x) * 4;
        // Pixels outside the mask (or beyond it) are left alone.
        const std::uint8_t* mask = nullptr;
        std::uint32_t mask_columns = columns;
        if (local_mask) {
            mask_columns = r < local_mask->height() ? std::min(columns, local_mask->width()) : 0;
            mask = local_mask->bytes().data() + std::size_t{r} * local_mask->width() * 4;
        }
        // Opaque pixels first, in 32-bit lanes (the loop runs vectorised):
        // each pixel read and written back, replaced where opaque and
        // inside. The row's translucent pixels inside are then blended one
        // by one; pixels are independent, so the order changes nothing.
        const auto opaque_pass = [&](auto masked) {
            std::uint32_t translucent = 0;
            for (std::uint32_t c = 0; c < mask_columns; ++c) {
                std::uint32_t from;
                std::uint32_t under;
                std::uint32_t inside = 0xffffffffu;
                std::memcpy(&from, s + std::size_t{c} * 4, 4);
                std::memcpy(&under, d + std::size_t{c} * 4, 4);
                if constexpr (masked.value) std::memcpy(&inside, mask + std::size_t{c} * 4, 4);
                const std::uint32_t a = from >> 24;
                const auto shown = static_cast<std::uint32_t>((inside >> 24) != 0);
                translucent |= shown & static_cast<std::uint32_t>(a - 1u < 254u);
                const std::uint32_t take = 0u - (shown & static_cast<std::uint32_t>(a == 255u));
                const std::uint32_t out = (from & take) | (under & ~take);
                std::memcpy(d + std::size_t{c} * 4, &out, 4);
            }
            return translucent != 0;
        };
        const bool translucent =
            mask ? opaque_pass(std::true_type{}) : opaque_pass(std::false_type{});
        if (!translucent) continue;
        for (std::uint32_t c = 0; c < mask_columns; ++c, s += 4, d += 4) {
            const std::uint8_t a = s[3];
            if (a == 0 || a == 255 || (mask && mask[c * 4 + 3] == 0)) continue;
            const double t = double(a) / 255.0;
            const auto mix = [t](std::uint8_t from, std::uint8_t under) {
                return static_cast<std::uint8_t>(
                    std::min(exact::round_half_away(double(from) * t + double(under) * (1.0 - t)), 255.0));
            };
            d[0] = mix(s[0], d[0]);
            d[1] = mix(s[1], d[1]);
            d[2] = mix(s[2], d[2]);
            d[3] = 255;
        }
    }
}

bool mask_contains_local_pixel(const RgbaImage& mask, double x, double y) noexcept {
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    const double rx = std::round(x);
    const double ry = std::round(y);
    if (rx < 0.0 || ry < 0.0 || rx >= double(mask.width()) || ry >= double(mask.height())) return false;
    return mask.pixel(static_cast<std::uint32_t>(rx), static_cast<std::uint32_t>(ry)).a != 0;
}

}  // namespace vorlant_render::render
