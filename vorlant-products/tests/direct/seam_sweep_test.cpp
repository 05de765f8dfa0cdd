// The seam sweep: every map lane cuts a grid for a frame by one rule, so that
// the fill, the contours, the basemap and the barbs of a map cover the same
// grid columns, and a frame across 180 (or across a grid's own seam) gets
// the barbs of the same frame moved off it.
//
// Rows: frames (inside, across 180, east of 180, across 0, global, a polar cap, 200
// degrees wide across 180, to either pole across a seam) on global grids
// (0..359, -180..179, 2.5 degrees with rows from the north, 0.25 degrees from
// 0.125, a 0.1 degree band at 25..50 N, 0..360 with the seam column twice), regional
// latitude/longitude grid that does not go round (0..250), a Lambert
// grid and a rotated latitude/longitude grid, both centred on 180. Columns:
// the direct lane (fill, contour and wind fields cut as a batch cuts them,
// the basemap's frame, the barb extent and count), the windowed cut, the
// derived native-field window, and the derived lane's cut (its columns) and
// barbs.

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "vorlant_products/derived/batch_runner.hpp"
#include "vorlant_products/derived/heavy_ecape.hpp"
#include "vorlant_products/derived/render_style.hpp"
#include "vorlant_products/direct/batch.hpp"
#include "vorlant_products/direct/default_services.hpp"
#include "vorlant_products/direct/domain_cut.hpp"
#include "vorlant_products/direct/planning.hpp"
#include "vorlant_products/direct/recipe_render.hpp"
#include "vorlant_products/direct/spec.hpp"
#include "vorlant_products/direct/wind_layers.hpp"
#include "vorlant_products/plans/presentation.hpp"
#include "vorlant_products/windowed/render.hpp"

namespace {

using namespace vorlant_products;
using vorlant_core::LatLonGrid;
using vorlant_core::NativeGridProjection;
using Bounds = std::array<double, 4>;  // west, east, south, north

constexpr double kPi = 3.14159265358979323846;
constexpr double kRad = kPi / 180.0;

struct Grid {
    const char* name;
    LatLonGrid grid;
    NativeGridProjection native;
    bool round = false;  // the rows go once round the globe
};

// A regular latitude/longitude grid: nx columns east from lon0 by dlon, ny
// rows from lat0 by dlat (north to south when dlat < 0).
Grid latlon_grid(const char* name, double lon0, double dlon, std::size_t nx, double lat0, double dlat, std::size_t ny) {
    Grid g{name, {}, NativeGridProjection{NativeGridProjection::Geographic{}}};
    g.grid.nx = nx;
    g.grid.ny = ny;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            g.grid.lat.push_back(static_cast<float>(lat0 + dlat * double(j)));
            g.grid.lon.push_back(static_cast<float>(lon0 + dlon * double(i)));
        }
    }
    return g;
}

// A 1 degree global grid, rows from 90 S, columns east from `lon0`.
Grid global_grid(const char* name, double lon0) {
    return latlon_grid(name, lon0, 1.0, 360, -90.0, 1.0, 181);
}

// A Lambert conformal grid (one standard parallel, 40 N, central meridian
// 180) of 161 x 101 points 30 km apart, centred on 42 N 180: it reaches from
// about 150 E to 150 W. Points by the inverse of Snyder's (1987) sphere
// formulas 15-1 to 15-5 (R = 6371 km).
Grid lambert_grid() {
    Grid g{"lambert", {}, NativeGridProjection{NativeGridProjection::LambertConformal{40, 40, 180}}};
    g.grid.nx = 161;
    g.grid.ny = 101;
    const double R = 6371.0, p1 = 40 * kRad, p0 = 42 * kRad;
    const double n = std::sin(p1);
    const double F = std::cos(p1) * std::pow(std::tan(kPi / 4 + p1 / 2), n) / n;
    const double rho0 = R * F / std::pow(std::tan(kPi / 4 + p0 / 2), n);
    for (int j = 0; j < 101; ++j) {
        for (int i = 0; i < 161; ++i) {
            const double x = (i - 80) * 30.0, y = (j - 50) * 30.0;
            const double rho = std::hypot(x, rho0 - y), theta = std::atan2(x, rho0 - y);
            const double lat = 2 * std::atan(std::pow(R * F / rho, 1 / n)) - kPi / 2;
            double lon = 180.0 + theta / n / kRad;
            if (lon > 180.0) lon -= 360.0;
            g.grid.lat.push_back(static_cast<float>(lat / kRad));
            g.grid.lon.push_back(static_cast<float>(lon));
        }
    }
    return g;
}

// A rotated latitude/longitude grid of 161 x 101 points 0.25 degrees apart
// on its own axes, centred on 42 N 180 (the rotated south pole at 48 S 180):
// rows from the south, points at their true latitudes and longitudes, as a
// decode gives them.
Grid rotated_grid() {
    Grid g{"rotated", {}, NativeGridProjection{NativeGridProjection::Geographic{}}};
    g.grid.nx = 161;
    g.grid.ny = 101;
    const double tilt = 42 * kRad;  // the rotated equator's centre lies 42 degrees north
    for (int j = 0; j < 101; ++j) {
        for (int i = 0; i < 161; ++i) {
            const double rlat = (j - 50) * 0.25 * kRad, rlon = (i - 80) * 0.25 * kRad;
            const double x = std::cos(rlat) * std::cos(rlon), y = std::cos(rlat) * std::sin(rlon), z = std::sin(rlat);
            const double xt = x * std::cos(tilt) - z * std::sin(tilt), zt = x * std::sin(tilt) + z * std::cos(tilt);
            double lon = std::atan2(y, xt) / kRad + 180.0;
            if (lon > 180.0) lon -= 360.0;
            g.grid.lat.push_back(static_cast<float>(std::asin(zt) / kRad));
            g.grid.lon.push_back(static_cast<float>(lon));
        }
    }
    return g;
}

bool inside(const Bounds& b, double lat, double lon) {
    if (!std::isfinite(lat) || !std::isfinite(lon) || lat < b[2] || lat > b[3]) return false;
    if (std::abs(b[1] - b[0]) >= 359.0) return true;
    const auto norm = [](double l) {
        l = std::fmod(l, 360.0);
        if (l > 180.0) l -= 360.0;
        if (l <= -180.0) l += 360.0;
        return l;
    };
    const double w = norm(b[0]), e = norm(b[1]), l = norm(lon);
    return w <= e ? l >= w && l <= e : l >= w || l <= e;
}

// The points of a grid inside the bounds, and the columns and rows that hold
// them (one run each on these grids, round the end of a row or not).
struct Part {
    std::size_t points = 0, columns = 0, rows = 0;
};
Part part_inside(const LatLonGrid& g, const Bounds& b) {
    Part p;
    std::set<std::size_t> cols, rows;
    for (std::size_t k = 0; k < g.nx * g.ny; ++k) {
        if (!inside(b, g.lat[k], g.lon[k])) continue;
        ++p.points;
        cols.insert(k % g.nx);
        rows.insert(k / g.nx);
    }
    p.columns = cols.size();
    p.rows = rows.size();
    return p;
}

LatLonGrid cut_grid(const LatLonGrid& g, const std::optional<direct::DirectCropWindow>& w) {
    if (!w) return g;
    auto lat = direct::crop_values_f32_for_direct(g.lat, g.nx, *w);
    auto lon = direct::crop_values_f32_for_direct(g.lon, g.nx, *w);
    EXPECT_TRUE(lat && lon);
    LatLonGrid out;
    if (const auto* r = std::get_if<gridded::GridWindow>(&*w)) {
        out.nx = r->width();
        out.ny = r->height();
    } else {
        const auto& wrap = std::get<direct::WrappingWindow>(*w);
        out.nx = g.nx - wrap.start + wrap.end + 1;
        out.ny = wrap.y1 - wrap.y0;
    }
    out.lat = std::move(*lat);
    out.lon = std::move(*lon);
    return out;
}

// Barbs on a grid thinned by the strides: the places of the thinned points
// inside the bounds (a seam column stored twice puts two barbs on one place).
std::size_t thinned_inside(const LatLonGrid& g, std::size_t sx, std::size_t sy, const Bounds& b) {
    std::set<std::pair<long, long>> places;
    for (std::size_t j = 0; j < g.ny; j += std::max<std::size_t>(sy, 1)) {
        for (std::size_t i = 0; i < g.nx; i += std::max<std::size_t>(sx, 1)) {
            const std::size_t k = j * g.nx + i;
            if (!inside(b, g.lat[k], g.lon[k])) continue;
            const double lon = std::remainder(double(g.lon[k]), 360.0);
            places.emplace(std::lround(g.lat[k] * 1e3), std::lround((lon <= -179.9995 ? lon + 360.0 : lon) * 1e3));
        }
    }
    return places.size();
}

// What each lane makes of one frame on one grid.
struct Lanes {
    Part truth;                              // of the grid whole, for the direct map's bounds
    std::size_t fill = 0, contour = 0, wind = 0;  // points inside the bounds after the direct cut
    std::size_t off_basemap = 0;             // of those, points outside the direct map's frame
    std::pair<std::size_t, std::size_t> barb_extent;
    std::size_t direct_barbs = 0;
    Part windowed_truth;
    std::size_t windowed = 0;                // points inside the windowed frame after its cut
    Part native_truth;                       // of the grid whole, for the native window's cover
    std::size_t native = 0, native_columns = 0;
    std::size_t derived_barbs = 0;
    std::size_t derived_truth_columns = 0;   // columns holding points inside the derived map's extent
    std::size_t derived_columns = 0;         // columns of the derived lane's cut
    bool joins_ends = false;  // some lane joined a row's last column to its first
    bool refused = false;     // the frame holds no point of the grid, and the map said so
};

constexpr std::uint32_t kWidth = 900, kHeight = 700;

Lanes lanes(const Grid& g, const Bounds& domain) {
    Lanes out;
    const auto* recipe = vorlant_models::plot_recipe("500mb_height_winds");
    EXPECT_NE(recipe, nullptr);
    auto planned = direct::plan_direct_recipes(vorlant_core::ModelId::Gfs, {"500mb_height_winds"});
    EXPECT_TRUE(planned);
    direct::DirectFields fields;
    const vorlant_models::RecipeField* slots[] = {recipe->filled, recipe->contour, recipe->wind_u, recipe->wind_v};
    for (const auto* slot : slots) {
        if (slot == nullptr || !slot->selector) continue;
        vorlant_core::SelectedField2D f;
        f.selector = *slot->selector;
        f.grid = g.grid;
        f.native_projection = g.native;
        f.values.assign(g.grid.nx * g.grid.ny, 10.0f);
        fields.insert_or_assign(*slot->selector, std::move(f));
    }
    direct::DirectBatchRequest q;
    q.model = vorlant_core::ModelId::Gfs;
    q.domain = {"sweep", domain};
    q.width = kWidth;
    q.height = kHeight;
    const direct::DirectMapServices services = direct::default_direct_map_services();
    const direct::DirectMapRenderer renderer(services);
    const auto cut = direct::cut_direct_fields(q, *planned, fields, renderer);
    EXPECT_TRUE(cut) << cut.error().message();
    if (!cut) return out;
    const auto* filled = cut->find(*recipe->filled->selector);
    const auto mode = direct::visual_mode_for_direct_recipe(*recipe, recipe->filled->selector->vertical.kind,
                                                            direct::is_overlay_recipe(*recipe));
    const Bounds bounds = services.render_bounds(domain, *filled, mode, kWidth, kHeight);
    out.truth = part_inside(g.grid, bounds);
    out.fill = part_inside(filled->grid, bounds).points;
    out.contour = recipe->contour ? part_inside(cut->find(*recipe->contour->selector)->grid, bounds).points : out.fill;
    const auto* u = cut->find(*recipe->wind_u->selector);
    out.wind = part_inside(u->grid, bounds).points;
    const double aspect = renderer.frame_aspect(q, mode).value_or(1.0);
    if (const auto map = services.build_projected_map(*filled, domain, aspect)) {
        for (std::size_t k = 0; k < filled->grid.nx * filled->grid.ny; ++k) {
            if (!inside(bounds, filled->grid.lat[k], filled->grid.lon[k])) continue;
            const double x = map->x[k], y = map->y[k], ex = 1e-6 * (map->x_max - map->x_min);
            if (!(x >= map->x_min - ex && x <= map->x_max + ex && y >= map->y_min - ex && y <= map->y_max + ex)) {
                ++out.off_basemap;
            }
        }
    } else if (part_inside(g.grid, domain).points == 0) {
        // A frame that holds no point of the grid: the map refuses it.
        EXPECT_EQ(map.error().message(), "requested geographic bounds crop does not intersect the model grid");
        out.refused = true;
        return out;
    } else {
        ADD_FAILURE() << map.error().message();
    }
    out.barb_extent = direct::visible_extent(u->grid, bounds);
    direct::BarbStrideCache strides;
    const auto [sx, sy] = direct::cached_barb_strides(*recipe->wind_u->selector, *recipe->wind_v->selector, u->grid,
                                                      bounds, strides, false);
    out.direct_barbs = thinned_inside(u->grid, sx, sy, bounds);

    // The windowed lane: its cut of the grid for a filled map.
    const auto windowed = windowed::windowed_grid_cut(g.grid, g.native, {"sweep", domain}, kWidth, kHeight);
    const Bounds wframe{windowed.frame.west, windowed.frame.east, windowed.frame.south, windowed.frame.north};
    out.windowed_truth = part_inside(g.grid, wframe);
    out.windowed = part_inside(cut_grid(g.grid, windowed.window), wframe).points;
    const auto wraps = [](const std::optional<direct::DirectCropWindow>& w) {
        return w && std::holds_alternative<direct::WrappingWindow>(*w);
    };
    out.joins_ends = windowed.periodic || wraps(windowed.window) || renderer.periodic(fields.begin()->second);

    // The derived native-field maps: the window of the frame's cover, with no pad.
    const auto cover = direct::frame_geographic_bounds(g.grid.lat, g.grid.lon, std::nullopt,
                                                       {domain[0], domain[1], domain[2], domain[3]},
                                                       derived::derived_map_aspect(kWidth, kHeight));
    const Bounds cover_bounds{cover.west, cover.east, cover.south, cover.north};
    out.native_truth = part_inside(g.grid, cover_bounds);
    const auto window = derived::native_domain_window(g.grid, cover_bounds, 0);
    if (window) {
        const LatLonGrid native = cut_grid(g.grid, direct::DirectCropWindow{*window});
        out.native = part_inside(native, cover_bounds).points;
        out.native_columns = native.nx;
        out.joins_ends = out.joins_ends || wraps(window);
    }

    // The derived lane: cut to the map's projected extent, the map made
    // again on the cut grid, the 10 m barbs thinned on it.
    const auto full = direct::build_projected_map_with_projection(
        g.grid.lat, g.grid.lon, g.native, {domain[0], domain[1], domain[2], domain[3]},
        derived::derived_map_aspect(kWidth, kHeight));
    EXPECT_TRUE(full) << full.error().message();
    if (!full) return out;
    std::set<std::size_t> extent_columns;
    for (std::size_t k = 0; k < g.grid.nx * g.grid.ny; ++k) {
        if (full->x[k] >= full->x_min && full->x[k] <= full->x_max && full->y[k] >= full->y_min &&
            full->y[k] <= full->y_max) {
            extent_columns.insert(k % g.grid.nx);
        }
    }
    out.derived_truth_columns = extent_columns.size();
    const auto hit = gridded::classify_projected_grid_intersection(
        g.grid.nx, g.grid.ny, full->x, full->y, {full->x_min, full->x_max, full->y_min, full->y_max}, 2,
        full->closes_rows || direct::has_periodic_geographic_axis(g.grid, g.native));
    EXPECT_TRUE(hit);
    LatLonGrid dgrid = g.grid;
    if (const auto* w = std::get_if<gridded::GridWindow>(&hit->value)) {
        dgrid = *gridded::crop_latlon_grid(g.grid, gridded::CropWindow{*w});
    } else if (const auto* wrap = std::get_if<gridded::WrappingWindow>(&hit->value)) {
        dgrid = *gridded::crop_latlon_grid(g.grid, gridded::CropWindow{*wrap});
    }
    out.derived_columns = dgrid.nx;
    const auto dmap = direct::build_projected_map_with_projection(dgrid.lat, dgrid.lon, g.native,
                                                                  {domain[0], domain[1], domain[2], domain[3]},
                                                                  derived::derived_map_aspect(kWidth, kHeight));
    if (!dmap) return out;
    const auto layer = derived::surface_wind_barb_layer_on_map(dgrid, *dmap, {}, {});
    out.derived_barbs = thinned_inside(dgrid, layer.style.stride_x, layer.style.stride_y, domain);
    return out;
}

TEST(SeamSweep, EveryLaneCutsTheFramesColumnsAndThinsBarbsAsOffTheSeam) {
    Grid grids[] = {
        global_grid("0..359", 0),
        global_grid("-180..179", -180),
        lambert_grid(),
        rotated_grid(),
        latlon_grid("2.5 deg, rows from the north", 0, 2.5, 144, 90, -2.5, 73),
        latlon_grid("0.25 deg from 0.125", 0.125, 0.25, 1440, -90, 0.25, 721),
        latlon_grid("0.1 deg, 25..50 N", 0, 0.1, 3600, 25, 0.1, 251),
        latlon_grid("0..360 with the seam twice", 0, 1, 361, -90, 1, 181),
        latlon_grid("regional 0..250", 0, 1, 251, -90, 1, 181),
    };
    for (Grid& g : grids) {
        const std::string_view name = g.name;
        g.round = name.find("regional") == std::string_view::npos && name != "lambert" && name != "rotated";
    }
    struct Frame {
        const char* name;
        Bounds bounds;
        std::optional<Bounds> off_seam;  // the same frame moved off the seam
    };
    const Frame frames[] = {
        {"inside", {150, 170, 30, 45}, std::nullopt},
        {"across 180", {170, -170, 30, 45}, Bounds{150, 170, 30, 45}},
        {"east of 180", {-170, -150, 30, 45}, std::nullopt},
        {"across 0", {-10, 10, 30, 45}, Bounds{-30, -10, 30, 45}},
        // 130 degrees across 0: it sees both ends of the regional 0..250 grid.
        {"wide across 0", {240, 10, 30, 45}, std::nullopt},
        {"both ends of 0..250", {240, 10, 30, 45}, std::nullopt},
        // Free bounds write the same frames with longitudes past 180.
        {"across 180, east as 190", {170, 190, 30, 45}, Bounds{150, 170, 30, 45}},
        {"across 0, west as 350", {350, 370, 30, 45}, Bounds{-30, -10, 30, 45}},
        {"global", {-180, 180, -90, 90}, std::nullopt},
        // Exactly once round, from 20 E: whole rows on every grid.
        {"360 wide from 20 E", {20, 380, 30, 45}, std::nullopt},
        {"polar cap", {-180, 180, 60, 90}, std::nullopt},
        // 200 degrees wide across 180, and across 0 (the other grids' seam).
        {"wide across 180", {100, -60, 30, 45}, Bounds{-150, 50, 30, 45}},
        {"to the north pole across 180", {150, -150, 70, 90}, Bounds{110, 170, 70, 90}},
        {"to the south pole across 0", {-30, 30, -90, -70}, Bounds{30, 90, -90, -70}},
    };
    for (const Grid& g : grids) {
        for (const Frame& f : frames) {
            SCOPED_TRACE(fmt::format("{} grid, frame {}", g.name, f.name));
            const Lanes l = lanes(g, f.bounds);
            if (l.refused) continue;
            // Fill, contours and winds keep every point of the frame; the
            // basemap's frame holds them all.
            EXPECT_EQ(l.fill, l.truth.points);
            EXPECT_EQ(l.contour, l.truth.points);
            EXPECT_EQ(l.wind, l.truth.points);
            EXPECT_EQ(l.off_basemap, 0u);
            // The barbs are thinned for the frame's own columns and rows.
            if (l.truth.points > 0) {
                EXPECT_EQ(l.barb_extent, std::make_pair(l.truth.columns, l.truth.rows));
            }
            EXPECT_EQ(l.windowed, l.windowed_truth.points);
            // The native window keeps the cover's points, and no more than
            // the cover's columns and the cells round them.
            EXPECT_EQ(l.native, l.native_truth.points);
            // Rows that do not go round are never joined end to first.
            if (!g.round) {
                EXPECT_FALSE(l.joins_ends);
            }
            if (l.native_truth.points > 0) {
                EXPECT_LE(l.native_columns, l.native_truth.columns + 2);
            }
            // On rows round the globe the derived lane's cut holds the columns
            // of its map's extent, the cells across its edges (up to two
            // columns where the parallels curve on the map) and a pad of 2 on
            // each side, round the end of the rows when the frame crosses
            // their seam. Before, such a frame took every column of the rows
            // (360 for the 27 of a 20 degree frame across 180 on -180..179).
            if (g.round && l.derived_truth_columns > 0) {
                EXPECT_LE(l.derived_columns, l.derived_truth_columns + 2 * (2 + 2))
                    << "derived cut of " << l.derived_columns << " columns for " << l.derived_truth_columns;
            }
            // The same frame moved off the seam of rows round the globe gets
            // as many barbs (a Lambert grid's rows have no seam: its frames
            // elsewhere on the cone take other shapes and counts).
            if (f.off_seam && l.truth.points > 0 && g.round) {
                const Lanes off = lanes(g, *f.off_seam);
                const auto near = [](std::size_t a, std::size_t b) {
                    return std::abs(double(a) - double(b)) <= 0.1 * double(std::max(a, b));
                };
                EXPECT_TRUE(near(l.direct_barbs, off.direct_barbs))
                    << "direct barbs " << l.direct_barbs << " against " << off.direct_barbs << " off the seam";
                EXPECT_TRUE(near(l.derived_barbs, off.derived_barbs))
                    << "derived barbs " << l.derived_barbs << " against " << off.derived_barbs << " off the seam";
            }
        }
    }
}

}  // namespace
