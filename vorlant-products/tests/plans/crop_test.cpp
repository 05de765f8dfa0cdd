// Which rectangle of a grid a projected extent covers, cutting records to
// it, and decoding straight into it.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "plans_test_support.hpp"
#include "tarnwell/grib2/parser.hpp"
#include "support/loopback.hpp"
#include "vorlant_products/plans/crop.hpp"
#include "vorlant_products/plans/pressure_decode.hpp"
#include "vorlant_products/plans/surface_decode.hpp"
#include "vorlant_render/frame_cells.hpp"
#include "vorlant_render/image_pass.hpp"

namespace {

using namespace plans_test;
using namespace vorlant_products::gridded;
using kelvane_test::TempDir;

// Projected coordinates of an nx x ny grid: x = column, y = row.
std::pair<std::vector<double>, std::vector<double>> index_plane(std::size_t nx, std::size_t ny) {
    std::vector<double> xs, ys;
    for (std::size_t r = 0; r < ny; ++r) {
        for (std::size_t c = 0; c < nx; ++c) {
            xs.push_back(static_cast<double>(c));
            ys.push_back(static_cast<double>(r));
        }
    }
    return {xs, ys};
}

TEST(Crop, ClassifyingAnExtent) {
    const auto [xs, ys] = index_plane(100, 80);
    using I = ProjectedGridIntersection;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        ProjectedExtent extent;
        std::size_t pad;
        I expected;
    };
    // The points inside and the cells across the extent's edges: before,
    // only the points inside were kept, and an extent between the points
    // was "outside" the grid.
    const Case cases[] = {
        {"one point at column 5, row 7: the four cells round it", {4.5, 5.5, 6.5, 7.5}, 2, I{GridWindow{2, 9, 4, 11}}},
        {"one point at column 0", {-0.5, 0.5, 6.5, 7.5}, 2, I{GridWindow{0, 4, 4, 11}}},
        {"points on the boundary are inside, cells touching it are not", {5, 6, 7, 7}, 0, I{GridWindow{5, 7, 7, 8}}},
        {"an extent inside one cell", {5.2, 5.8, 7.2, 7.8}, 0, I{GridWindow{5, 7, 7, 9}}},
        {"the whole grid", {-1, 200, -1, 200}, 0, I{I::Full{}}},
        {"padding reaches every edge", {2, 97, 2, 77}, 2, I{I::Full{}}},
        {"padding short of one edge", {3, 97, 2, 77}, 2, I{GridWindow{1, 100, 0, 80}}},
        {"no point inside", {500, 600, 0, 10}, 2, I{I::Outside{}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = classify_projected_grid_intersection(100, 80, xs, ys, c.extent, c.pad);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.expected);
    }
    // A NaN point is never inside, nor a cell with a NaN corner.
    std::vector<double> nan_xs(xs), nan_ys(ys);
    nan_xs[7 * 100 + 5] = nan;
    EXPECT_EQ(*classify_projected_grid_intersection(100, 80, nan_xs, nan_ys, {4.5, 5.5, 6.5, 7.5}, 2), I{I::Outside{}});
    EXPECT_EQ(classify_projected_grid_intersection(100, 81, xs, ys, {0, 1, 0, 1}, 0).error().message(),
              "projected crop inputs did not match surface grid size");
    EXPECT_EQ(*classify_projected_grid_intersection(0, 0, {}, {}, {0, 1, 0, 1}, 0), I{I::Outside{}});
}

// Twelve 30-degree columns, -150 to 180, on a plate carrée map centred on
// 170 (x = longitude - 170 within a turn): rows that go round the globe
// close from 180 back to -150, and a frame from x = -10 to 15 reaches into
// that closing cell. Before, the closing cells were no cells of the grid:
// the window stopped at 180 and the map of a box just across 180 (Fiji on
// GFS) stayed blank east of it. The cut of such rows is then one run round
// their end (frame_cut); before, it took every column of the rows between.
TEST(Crop, ClassifyingTakesTheCellsRoundTheGlobe) {
    const std::size_t nx = 12, ny = 4;
    std::vector<double> xs, ys;
    for (std::size_t r = 0; r < ny; ++r) {
        for (std::size_t c = 0; c < nx; ++c) {
            double x = -150.0 + 30.0 * double(c) - 170.0;
            if (x <= -180.0) x += 360.0;
            xs.push_back(x);
            ys.push_back(30.0 * double(r));
        }
    }
    using I = ProjectedGridIntersection;
    struct Case {
        const char* name;
        ProjectedExtent extent;
        bool closes_rows;
        I expected;
    };
    const Case cases[] = {
        // By hand: x of the columns 9, 10, 11 and 0 are -50, -20, 10 and 40.
        {"into the closing cell: a run round the end", {-10, 15, 10, 50}, true, I{WrappingWindow{0, 3, 10, 0}}},
        {"the same rows not closed: up to the last column", {-10, 15, 10, 50}, false, I{GridWindow{10, 12, 0, 3}}},
        {"short of the closing cell", {-30, 5, 10, 50}, true, I{GridWindow{9, 12, 0, 3}}},
        // Inside the closing cell, between the last column and the first: with
        // no point inside, the cell folded over the map's seam (columns 4 and
        // 5, x 160 to -170) turns the other way as often as it does, so both
        // are kept, and the run goes from 11 round to 5.
        {"inside the closing cell", {12, 18, 10, 50}, true, I{WrappingWindow{0, 3, 11, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = classify_projected_grid_intersection(nx, ny, xs, ys, c.extent, 0, c.closes_rows);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.expected);
    }
}

// The cut and the map keep the frame's cells by one rule (prevailing_turn,
// keeps_frame_cell), each from its own sample of the grid's turn: on a table
// of frames, every cell the map draws (the walk's cells, every corner with a
// position, and the cells across the frame's edge it keeps) lies in the
// cut's part padded by one cell (the walk keeps a pixel's width beyond the
// extent's far edges), and the cut's part reaches at most a cell beyond the
// cells the map draws (a cell meeting the extent by less than half a pixel
// colours no pixel). A cut that kept a cell folded over the map's seam would
// take columns the map never draws; one that dropped the map's cells would
// leave the map short of its frame.
TEST(Crop, TheCutKeepsTheCellsTheMapDraws) {
    using Place = std::function<std::pair<double, double>(double, double)>;
    struct Case {
        const char* name;
        std::size_t nx, ny;
        Place place;
        ProjectedExtent extent;
        bool closes_rows;
    };
    const Place sheared = [](double i, double j) { return std::pair{10.0 * i + 0.5 * j, 10.0 * j - 0.3 * i}; };
    // Plate carrée of a globe every 5 degrees from 0 east, centred on 0: the
    // cells from 180 to 185 east fold over the seam, spanning the plane.
    const Place globe = [](double i, double j) {
        const double lon = 5.0 * i;
        return std::pair{lon <= 180.0 ? lon : lon - 360.0, -80.0 + 5.0 * j};
    };
    const Case cases[] = {
        {"inside the grid", 60, 40, sheared, {100, 400, 50, 300}, false},
        {"across the grid's edge", 60, 40, sheared, {450, 800, 50, 300}, false},
        {"inside one cell", 60, 40, sheared, {203, 207, 104, 108}, false},
        {"mirrored", 60, 40, [](double i, double j) { return std::pair{-10.0 * i, 10.0 * j}; },
         {-400, -100, 50, 300}, false},
        {"folded, the larger side on the frame", 60, 40,
         [](double i, double j) { return std::pair{10.0 * std::abs(i - 15.0), 10.0 * j}; }, {0, 300, 50, 300}, false},
        {"a globe, the frame on its first column, rows closed", 72, 33, globe, {-60, 60, -40, 40}, true},
        // Centred on 180 from 180 west: the cells from 5 west to 0 fold
        // over the seam, meeting every frame.
        {"a globe, the folded cells beyond the frame", 72, 33,
         [](double i, double j) {
             const double lon = -180.0 + 5.0 * i;
             return std::pair{lon < 0.0 ? lon + 360.0 : lon, -80.0 + 5.0 * j};
         },
         {200, 260, -40, 40}, false},
    };
    constexpr std::uint32_t kW = 240, kH = 160;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> xs, ys;
        for (std::size_t j = 0; j < c.ny; ++j) {
            for (std::size_t i = 0; i < c.nx; ++i) {
                const auto [x, y] = c.place(double(i), double(j));
                xs.push_back(x);
                ys.push_back(y);
            }
        }
        const auto cut = frame_cells_in_extent(xs, ys, c.nx, c.ny, c.extent, c.closes_rows);
        ASSERT_TRUE(cut);
        const FrameCut one = frame_cut(*cut, c.nx, c.ny, 1, false);
        const GridWindow padded{one.x0, one.x0 + one.width, one.y0, one.y1};
        // The cells the map draws, by their first corner; the box of their
        // corners.
        std::vector<std::pair<std::size_t, std::size_t>> drawn;
        const vorlant_render::render::FramePixels frame(c.extent, kW, kH);
        std::vector<char> kept(xs.size());
        for (std::size_t k = 0; k < xs.size(); ++k) {
            vorlant_render::overlay::Point p;
            kept[k] = frame.locate(xs[k], ys[k], p);
        }
        for (std::size_t j = 0; j + 1 < c.ny; ++j) {
            for (std::size_t i = 0; i + 1 < c.nx; ++i) {
                const std::size_t k = j * c.nx + i;
                if (kept[k] && kept[k + 1] && kept[k + c.nx] && kept[k + c.nx + 1]) drawn.emplace_back(i, j);
            }
        }
        const auto edges =
            vorlant_render::render::frame_edge_cells(xs, ys, c.nx, c.ny, c.extent, kW, kH, c.closes_rows);
        std::size_t col_lo = c.nx, col_hi = 0, row_lo = c.ny, row_hi = 0;
        const auto in_cut = [&](std::size_t k) {
            const std::size_t i = k % c.nx, j = k / c.nx;
            col_lo = std::min(col_lo, i), col_hi = std::max(col_hi, i);
            row_lo = std::min(row_lo, j), row_hi = std::max(row_hi, j);
            return i >= padded.x0 && i < padded.x1 && j >= padded.y0 && j < padded.y1;
        };
        for (const auto& [i, j] : drawn) {
            const std::size_t k = j * c.nx + i;
            for (const std::size_t q : {k, k + 1, k + c.nx, k + c.nx + 1}) {
                EXPECT_TRUE(in_cut(q)) << "walked cell " << i << ", " << j;
            }
        }
        for (const auto& e : edges) {
            for (const std::size_t q : {e.ka, e.kb, e.kc, e.kd}) {
                EXPECT_TRUE(in_cut(q)) << "edge cell at " << e.ka % c.nx << ", " << e.ka / c.nx;
            }
        }
        ASSERT_FALSE(drawn.empty() && edges.empty()) << "the map draws nothing";
        EXPECT_LE(col_lo, cut->min_col + 1);
        EXPECT_GE(col_hi + 1, cut->max_col);
        EXPECT_LE(row_lo, cut->min_row + 1);
        EXPECT_GE(row_hi + 1, cut->max_row);
    }
}

// The frame's cells in a latitude/longitude box, as the rule reads: a point
// inside the box, or a cell with its latitudes across the box's and its
// longitudes east of the west edge across [0, span] (corners just west of it
// a little below 0). Read block by block with each point's place worked out
// once, the rows where blocks meet must give what the rule gives.
TEST(Crop, GeographicFrameCellsFollowTheRuleAcrossBlocks) {
    const std::size_t nx = 300, ny = 520;  // three blocks of rows
    std::vector<float> lat(nx * ny), lon(nx * ny);
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t k = j * nx + i;
            lat[k] = static_cast<float>(-60.0 + 0.25 * double(j) + 0.01 * double(i));
            lon[k] = static_cast<float>(150.0 + 0.2 * double(i) + 0.05 * double(j) - (i % 7 == 3 ? 360.0 : 0.0));
            if (k % 997 == 0) (k % 2 ? lat : lon)[k] = std::numeric_limits<float>::quiet_NaN();
        }
    }
    const auto east_of = [](const GeographicCropBox& b, double lo) {
        double w = std::fmod(lo, 360.0);
        if (w > 180.0) w -= 360.0;
        else if (w <= -180.0) w += 360.0;
        double d = std::fmod(w - b.west, 360.0);
        return d < 0.0 ? d + 360.0 : d;
    };
    const auto by_rule = [&](const GeographicCropBox& b, bool with_cells) {
        const bool every = b.span >= 359.0;
        const auto ok = [&](std::size_t k) { return std::isfinite(lat[k]) && std::isfinite(lon[k]); };
        std::optional<FrameCells> out;
        const auto mark = [&](std::size_t j, std::size_t i) {
            if (!out) out = FrameCells{j, j, i, i, std::vector<char>(nx, 0)};
            out->min_row = std::min(out->min_row, j);
            out->max_row = std::max(out->max_row, j);
            out->min_col = std::min(out->min_col, i);
            out->max_col = std::max(out->max_col, i);
            out->columns[i] = 1;
        };
        for (std::size_t j = 0; j < ny; ++j) {
            for (std::size_t i = 0; i < nx; ++i) {
                const std::size_t k = j * nx + i;
                if (ok(k) && lat[k] >= b.south && lat[k] <= b.north && (every || east_of(b, lon[k]) <= b.span)) {
                    mark(j, i);
                }
                if (!with_cells || i + 1 == nx || j + 1 == ny) continue;
                const std::size_t c[4] = {k, k + 1, k + nx + 1, k + nx};
                if (!(ok(c[0]) && ok(c[1]) && ok(c[2]) && ok(c[3]))) continue;
                double lo = 1e9, hi = -1e9, o[4];
                for (int q = 0; q < 4; ++q) {
                    lo = std::min(lo, double(lat[c[q]]));
                    hi = std::max(hi, double(lat[c[q]]));
                    o[q] = east_of(b, lon[c[q]]);
                }
                if (!(hi > b.south && lo < b.north)) continue;
                if (!every) {
                    const auto [a, z] = std::minmax({o[0], o[1], o[2], o[3]});
                    if (z - a > 180.0) {
                        for (double& v : o) v = v > 180.0 ? v - 360.0 : v;
                    }
                    const auto [a2, z2] = std::minmax({o[0], o[1], o[2], o[3]});
                    if (!(a2 < b.span && z2 > 0.0)) continue;
                }
                mark(j, i);
                mark(j + 1, i + 1);
            }
        }
        return out;
    };
    const GeographicCropBox boxes[] = {
        geographic_crop_box(170.0, -170.0, -30.0, 20.0),  // across the date line
        geographic_crop_box(-180.0, 180.0, 0.0, 30.0),    // every longitude
        geographic_crop_box(160.0, 175.0, -5.54, -5.46),  // a thin band where two blocks meet
        geographic_crop_box(10.0, 20.0, -30.0, 20.0),     // nothing of the grid
    };
    for (const GeographicCropBox& box : boxes) {
        SCOPED_TRACE(::testing::Message() << box.west << " +" << box.span << ", " << box.south << " to " << box.north);
        // Without cells (the barbs' extent) only the points inside count.
        for (const bool with_cells : {true, false}) {
            SCOPED_TRACE(with_cells ? "cells" : "points");
            const auto want = by_rule(box, with_cells);
            const auto got = frame_cells_in_box(lat, lon, nx, ny, box, with_cells);
            ASSERT_EQ(got.has_value(), want.has_value());
            if (!want) continue;
            EXPECT_EQ(std::tie(got->min_row, got->max_row, got->min_col, got->max_col),
                      std::tie(want->min_row, want->max_row, want->min_col, want->max_col));
            EXPECT_EQ(got->columns, want->columns);
        }
    }
}

// The window read in from the grid's edges is the one of the pass over every
// cell, on a bent grid (its rows arc, its first column and a few points not
// finite) for boxes reaching its edges (read from the edges), lying deep
// inside it or tall and narrow (left to the pass), meeting nothing, and
// round the globe on rows that go round.
TEST(Crop, TheWindowReadFromTheEdgesIsTheWholePasses) {
    const std::size_t nx = 400, ny = 300;
    vorlant_core::LatLonGrid bent;
    bent.nx = nx;
    bent.ny = ny;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            const double di = double(i) - 200.0;
            bent.lat.push_back(static_cast<float>(20.0 + 0.1 * double(j) - 0.0002 * di * di));
            bent.lon.push_back(static_cast<float>(-130.0 + 0.15 * double(i) + 0.02 * double(j)));
            if (i == 0 || (j * nx + i) % 1009 == 0) bent.lon.back() = std::numeric_limits<float>::quiet_NaN();
        }
    }
    vorlant_core::LatLonGrid round;  // 1 degree, rows once round the globe
    round.nx = 360;
    round.ny = 181;
    for (std::size_t j = 0; j < round.ny; ++j) {
        for (std::size_t i = 0; i < round.nx; ++i) {
            round.lat.push_back(static_cast<float>(-90.0 + double(j)));
            round.lon.push_back(static_cast<float>(double(i)));
        }
    }
    struct Case {
        const char* name;
        const vorlant_core::LatLonGrid* grid;
        GeographicCropBox box;
        std::size_t pad;
        bool go_round;
    };
    const Case cases[] = {
        {"over the whole grid", &bent, geographic_crop_box(-140.0, -50.0, 0.0, 60.0), 2, false},
        {"the grid's west, north and south", &bent, geographic_crop_box(-131.0, -100.0, 10.0, 55.0), 4, false},
        {"its north-east corner", &bent, geographic_crop_box(-80.0, -60.0, 40.0, 60.0), 0, false},
        {"a band along its south", &bent, geographic_crop_box(-125.0, -90.0, 10.0, 21.0), 3, false},
        {"deep inside", &bent, geographic_crop_box(-105.0, -100.0, 30.0, 33.0), 2, false},
        {"tall and narrow", &bent, geographic_crop_box(-101.0, -100.0, 0.0, 60.0), 2, false},
        {"all but its east", &bent, geographic_crop_box(-128.0, -72.0, 15.0, 48.0), 3, false},
        {"a pad past the edges", &bent, geographic_crop_box(-128.0, -72.0, 15.0, 48.0), 40, false},
        {"nothing of the grid", &bent, geographic_crop_box(10.0, 20.0, 0.0, 60.0), 2, false},
        {"across the seam, rows round", &round, geographic_crop_box(-10.0, 10.0, -20.0, 20.0), 2, true},
        {"across the seam, rows cut", &round, geographic_crop_box(-10.0, 10.0, -20.0, 20.0), 2, false},
        {"the north, rows cut", &round, geographic_crop_box(-30.0, 40.0, 60.0, 90.0), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cut = frame_cut_in_box(*c.grid, c.box, c.pad, c.go_round);
        const std::optional<CropWindow> want = cut ? crop_window_of(*cut, c.grid->nx, c.grid->ny) : std::nullopt;
        EXPECT_EQ(crop_window_in_box(*c.grid, c.box, c.pad, c.go_round), want);
    }
    // The cases are what they say: the first cut is the whole grid, the
    // corner's a window, and the seam's runs round the end of the rows.
    EXPECT_FALSE(crop_window_in_box(bent, cases[0].box, 2, false).has_value());
    EXPECT_TRUE(std::holds_alternative<GridWindow>(*crop_window_in_box(bent, cases[2].box, 0, false)));
    const auto east_cut = crop_window_in_box(bent, cases[6].box, 3, false);
    ASSERT_TRUE(east_cut.has_value());
    const auto* east = std::get_if<GridWindow>(&*east_cut);
    ASSERT_NE(east, nullptr);
    EXPECT_EQ(east->x0, 0u);
    EXPECT_EQ(east->y0, 0u);
    EXPECT_EQ(east->y1, ny);
    EXPECT_LT(east->x1, nx);
    EXPECT_TRUE(std::holds_alternative<WrappingWindow>(*crop_window_in_box(round, cases[9].box, 2, true)));
}

TEST(Crop, CuttingValuesAndGrids) {
    const std::vector<double> v = ramp(12, 0, 1);  // 4 x 3
    EXPECT_EQ(crop_2d_values(v, 4, {1, 3, 1, 3}), (std::vector<double>{5, 6, 9, 10}));
    const std::vector<double> volume = ramp(24, 0, 1);  // two levels of 4 x 3
    EXPECT_EQ(crop_3d_values(volume, 4, 3, 2, {0, 2, 2, 3}), (std::vector<double>{8, 9, 20, 21}));
    // A window past the data is cut where the data end, never read beyond.
    EXPECT_EQ(crop_2d_values(v, 4, {2, 9, 2, 9}), (std::vector<double>{10, 11}));

    const auto grid = vorlant_core::LatLonGrid::make(4, 3, std::vector<float>(12, 1.f), std::vector<float>(12, 2.f));
    ASSERT_TRUE(grid);
    EXPECT_EQ(crop_latlon_grid(*grid, {2, 2, 0, 3}).error().message(), "invalid grid shape: nx=0, ny=3");
    const auto cut = crop_latlon_grid(*grid, {1, 3, 0, 1});
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->nx, 2u);
    EXPECT_EQ(cut->ny, 1u);
}

SurfaceFields surface_4x3() {
    SurfaceFields s;
    s.nx = 4;
    s.ny = 3;
    for (auto* v : {&s.lat, &s.lon, &s.psfc_pa, &s.orography_m, &s.t2_k, &s.q2_kgkg, &s.u10_ms, &s.v10_ms}) {
        *v = ramp(12, 0, 1);
    }
    s.native_pblh_m = ramp(12, 100, 1);
    return s;
}

PressureFields pressure_4x3(std::size_t levels) {
    PressureFields p;
    p.levels_hpa = ramp(levels, 1000, -100);
    for (auto* v : {&p.temperature_c_3d, &p.qvapor_kgkg_3d, &p.u_ms_3d, &p.v_ms_3d, &p.gh_m_3d}) {
        *v = ramp(12 * levels, 0, 1);
    }
    p.omega_pa_s_3d = ramp(12 * levels, 0, 1);
    return p;
}

TEST(Crop, HeavyDomain) {
    const auto [xs, ys] = index_plane(4, 3);
    const SurfaceFields s = surface_4x3();
    PressureFields p = pressure_4x3(2);
    const auto cut = crop_heavy_domain_for_projected_extent(s, p, xs, ys, {1, 2, 1, 2}, 0);
    ASSERT_TRUE(cut && *cut) << cut.error().message();
    EXPECT_EQ((*cut)->surface.nx, 2u);
    EXPECT_EQ((*cut)->surface.ny, 2u);
    EXPECT_EQ(*(*cut)->surface.native_pblh_m, (std::vector<double>{105, 106, 109, 110}));
    EXPECT_EQ((*cut)->pressure.u_ms_3d, (std::vector<double>{5, 6, 9, 10, 17, 18, 21, 22}));
    EXPECT_EQ((*cut)->grid.nx, 2u);

    EXPECT_FALSE(*crop_heavy_domain_for_projected_extent(s, p, xs, ys, {0, 3, 0, 2}, 0));  // Full
    EXPECT_EQ(crop_heavy_domain_for_projected_extent(s, p, xs, ys, {9, 10, 9, 10}, 0).error().message(),
              "requested projected crop produced an empty heavy-compute domain");
    // A short optional volume is named, though the required ones are right.
    p.omega_pa_s_3d->resize(23);
    EXPECT_EQ(crop_heavy_domain_for_projected_extent(s, p, xs, ys, {1, 2, 1, 2}, 0).error().message(),
              "pressure field omega_pa_s_3d length 23 did not match expected source volume length 24");
    p = pressure_4x3(2);
    p.pressure_3d_pa = std::vector<double>(3);
    EXPECT_EQ(crop_heavy_domain_for_projected_extent(s, p, xs, ys, {1, 2, 1, 2}, 0).error().message(),
              "pressure field pressure_3d_pa length 3 did not match expected source volume length 24");
}

// Rows round the globe (eight columns 45 degrees apart, -157.5 to 157.5) on a
// map centred on 180 (x = longitude - 180 within a turn): a frame across 180
// holds the last and first columns and meets the cells beside them. The cut
// is that run round the end of the rows (columns 6, 7, 0, 1), its
// longitudes running on across 180; before, it was every column of the rows
// between.
TEST(Crop, HeavyDomainAcross180IsOneRunRoundTheEndOfTheRows) {
    const std::size_t nx = 8, ny = 3;
    SurfaceFields s;
    s.nx = nx;
    s.ny = ny;
    s.native_projection = vorlant_core::NativeGridProjection{vorlant_core::NativeGridProjection::Geographic{}};
    for (auto* v : {&s.psfc_pa, &s.orography_m, &s.t2_k, &s.q2_kgkg, &s.u10_ms, &s.v10_ms}) *v = ramp(nx * ny, 0, 1);
    std::vector<double> xs, ys;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            const double lon = -157.5 + 45.0 * double(i);
            s.lat.push_back(10.0 * double(j));
            s.lon.push_back(lon);
            xs.push_back(lon < 0.0 ? lon + 180.0 : lon - 180.0);
            ys.push_back(10.0 * double(j));
        }
    }
    PressureFields p;
    p.levels_hpa = {1000, 900};
    for (auto* v : {&p.temperature_c_3d, &p.qvapor_kgkg_3d, &p.u_ms_3d, &p.v_ms_3d, &p.gh_m_3d}) {
        *v = ramp(2 * nx * ny, 0, 1);
    }
    const ProjectedExtent extent{-30, 30, 0, 10};
    const auto hit = classify_projected_grid_intersection(nx, ny, xs, ys, extent, 0, true);
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, (ProjectedGridIntersection{WrappingWindow{0, 2, 6, 1}}));
    const auto cut = crop_heavy_domain_for_projected_extent(s, p, xs, ys, extent, 0, true);
    ASSERT_TRUE(cut && *cut) << cut.error().message();
    const SurfaceFields& c = (*cut)->surface;
    EXPECT_EQ(c.nx, 4u);
    EXPECT_EQ(c.ny, 2u);
    const std::vector<double> lon{112.5, 157.5, 202.5, 247.5, 112.5, 157.5, 202.5, 247.5};
    EXPECT_EQ(c.lon, lon);
    EXPECT_EQ(c.u10_ms, (std::vector<double>{6, 7, 0, 1, 14, 15, 8, 9}));
    // Level by level: the second level's values are 24 on.
    EXPECT_EQ((*cut)->pressure.u_ms_3d,
              (std::vector<double>{6, 7, 0, 1, 14, 15, 8, 9, 30, 31, 24, 25, 38, 39, 32, 33}));
    EXPECT_EQ((*cut)->grid.lon, std::vector<float>(lon.begin(), lon.end()));
    // The same record on its own rows (the map not saying they close): the
    // grid's rows go round all the same.
    const auto own = crop_heavy_domain_for_projected_extent(s, p, xs, ys, extent, 0, false);
    ASSERT_TRUE(own && *own);
    EXPECT_EQ((*own)->surface.lon, lon);
}

// Files on a grid whose rows are stored south to north, and on a global
// grid whose rows are rotated: the cropped decodes must equal the full
// decodes cut afterwards, bit for bit, missing values included.
struct Layout {
    const char* name;
    LatLonGridSpec grid;
    GridWindow window;
};
const Layout kLayouts[] = {
    {"rows stored south to north", {7, 5, 30, 250, 1, 0x40}, {2, 6, 1, 4}},
    {"full-circle rows", {8, 4, 60, 0, 45, 0}, {1, 7, 0, 3}},
};

Bytes surface_file(const LatLonGridSpec& g) {
    const std::size_t n = std::size_t{g.nx} * g.ny;
    std::vector<double> t = ramp(n, 280, 0.25);
    t[3] = std::nan("");
    return join({message(g, at_surface(3, 0), ramp(n, 100000, -7)), message(g, at_surface(3, 4), ramp(n, 500, 3)),
                 message(g, above_ground(0, 0, 2), t), message(g, above_ground(0, 6, 2), ramp(n, 270, 0.125)),
                 message(g, above_ground(2, 2, 10), ramp(n, -3, 0.5)),
                 message(g, above_ground(2, 3, 10), ramp(n, 4, -0.5)), message(g, at_surface(7, 6), ramp(n, 0, 9))});
}

Bytes pressure_file(const LatLonGridSpec& g) {
    const std::size_t n = std::size_t{g.nx} * g.ny;
    Bytes out;
    for (double p : {100000.0, 85000.0, 70000.0}) {
        std::vector<double> rh = ramp(n, 40 + p / 5000, 1);
        rh[5] = std::nan("");
        append(out, message(g, isobaric(0, 0, p), ramp(n, 200 + p / 1000, 0.5)));
        append(out, message(g, isobaric(2, 2, p), ramp(n, p / 1e4, 1)));
        append(out, message(g, isobaric(2, 3, p), ramp(n, -p / 1e4, 1)));
        append(out, message(g, isobaric(3, 4, p), ramp(n, 1e5 - p, 10)));
        append(out, message(g, isobaric(1, 1, p), rh));
        append(out, message(g, isobaric(2, 8, p), ramp(n, -1, 0.01)));
    }
    return out;
}

TEST(Crop, CroppedDecodesEqualTheFullDecodeCut) {
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(l.name);
        const std::size_t nx = l.grid.nx, ny = l.grid.ny;
        const GridWindow& w = l.window;

        const Bytes sfile = surface_file(l.grid);
        const auto full = decode_surface(vorlant_core::ModelId::Gfs, sfile, {});
        const auto cut = decode_surface(vorlant_core::ModelId::Gfs, sfile, {}, w);
        ASSERT_TRUE(full && cut) << (full ? cut.error().message() : full.error().message());
        const SurfaceFields& f = *full;
        const SurfaceFields& c = *cut;
        EXPECT_EQ(c.nx, w.width());
        EXPECT_EQ(c.ny, w.height());
        EXPECT_EQ(c.native_projection, f.native_projection);
        const auto pairs = {std::pair{&f.lat, &c.lat}, {&f.lon, &c.lon},   {&f.psfc_pa, &c.psfc_pa},
                            {&f.orography_m, &c.orography_m}, {&f.t2_k, &c.t2_k}, {&f.q2_kgkg, &c.q2_kgkg},
                            {&f.u10_ms, &c.u10_ms},   {&f.v10_ms, &c.v10_ms}};
        for (const auto& [whole, part] : pairs) EXPECT_TRUE(same_bits(crop_2d_values(*whole, nx, w), *part));
        EXPECT_TRUE(same_bits(crop_2d_values(*f.native_sbcape_jkg, nx, w), *c.native_sbcape_jkg));

        const Bytes pfile = pressure_file(l.grid);
        const auto pfull = decode_pressure_with_shape(pfile, {}, vorlant_base::MapEnvironment{});
        const auto pcut = decode_pressure(vorlant_core::ModelId::Gfs, pfile, {}, w, std::nullopt,
                                          vorlant_base::MapEnvironment{});
        ASSERT_TRUE(pfull && pcut) << (pfull ? pcut.error().message() : pfull.error().message());
        EXPECT_EQ(pcut->second, (GridShape{w.width(), w.height()}));
        const PressureFields& pf = pfull->first;
        const PressureFields& pc = pcut->first;
        EXPECT_EQ(pc.levels_hpa, pf.levels_hpa);
        const std::size_t nz = pf.levels_hpa.size();
        const auto volumes = {std::pair{&pf.temperature_c_3d, &pc.temperature_c_3d}, {&pf.qvapor_kgkg_3d, &pc.qvapor_kgkg_3d},
                              {&pf.u_ms_3d, &pc.u_ms_3d}, {&pf.v_ms_3d, &pc.v_ms_3d}, {&pf.gh_m_3d, &pc.gh_m_3d}};
        for (const auto& [whole, part] : volumes) EXPECT_TRUE(same_bits(crop_3d_values(*whole, nx, ny, nz, w), *part));
        ASSERT_TRUE(pf.omega_pa_s_3d && pc.omega_pa_s_3d);
        EXPECT_TRUE(same_bits(crop_3d_values(*pf.omega_pa_s_3d, nx, ny, nz, w), *pc.omega_pa_s_3d));
        EXPECT_TRUE(validate_pressure_decode_against_surface(pc, pcut->second, c.nx, c.ny));
    }
}

TEST(Crop, CroppedRecordsRefuseWindowsOutsideTheGrid) {
    const Layout& l = kLayouts[0];
    EXPECT_EQ(decode_surface(vorlant_core::ModelId::Gfs, surface_file(l.grid), {}, GridWindow{2, 8, 0, 1})
                  .error()
                  .message(),
              "grib error: grid window x 2..8, y 0..1 does not fit the 7x5 grid");
    EXPECT_EQ(decode_pressure(vorlant_core::ModelId::Gfs, pressure_file(l.grid), {}, GridWindow{0, 1, 3, 6})
                  .error()
                  .message(),
              "grib error: grid window x 0..1, y 3..6 does not fit the 7x5 grid");
}

}  // namespace
