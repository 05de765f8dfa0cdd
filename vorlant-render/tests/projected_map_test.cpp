#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorlant_base/longitude.hpp"
#include "vorlant_render/projected_map.hpp"
#include "vorlant_render/rasterize.hpp"

using namespace vorlant_render::projected_map;
using vorlant_base::MapEnvironment;
using vorlant_render::features::BasemapCatalog;
using vorlant_render::features::BasemapLocator;
using vorlant_render::overlay::ProjectedPolyline;
using vorlant_render::overlay::PointBuffer;
using vorlant_render::request::MapRenderRequest;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// The tiny basemap folder made by tests/fixtures/make_projected_map_shapefiles.sh,
// and a source root without any basemap.
const char* const kFixtureBasemap = "tests/fixtures/projected_map";
const char* const kNoRoot = "/nonexistent-vorlant-root";

// Locators keep a pointer to their environment: these outlive every test.
const MapEnvironment kEmptyEnv;
const MapEnvironment kFixtureEnv{{"VORLANT_BASEMAP_DIR", kFixtureBasemap}};

struct Grid {
    std::vector<float> lat;
    std::vector<float> lon;
};

// A regular grid of the given latitudes × longitudes.
Grid lattice(double lat0, double lat1, double dlat, double lon0, double lon1, double dlon) {
    Grid g;
    for (double la = lat0; la <= lat1 + 1e-9; la += dlat) {
        for (double lo = lon0; lo <= lon1 + 1e-9; lo += dlon) {
            g.lat.push_back(static_cast<float>(la));
            g.lon.push_back(static_cast<float>(lo));
        }
    }
    return g;
}

ProjectionProjector geographic(double central_longitude) {
    return ProjectionProjector(ProjectionProjector::Geographic{central_longitude});
}

// The options of a product map: margins of a tenth (lines) and a half
// (fills), frames of 1.3 : 1.
ProjectedMapOptions product_options(ProjectionSpec projection, std::optional<GeographicBounds> crop,
                                    BasemapDetail detail, double pad) {
    ProjectedMapOptions o;
    o.projection = projection;
    o.crop_bounds = crop;
    o.detail = detail;
    o.pad_fraction = pad;
    o.target_aspect = 1.3;
    o.polygon_margin = 0.5;
    o.line_margin = 0.1;
    return o;
}

std::size_t count_kind(const std::vector<ProjectedPolyline>& lines, std::uint8_t kind) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.kind == kind;
    return n;
}

}  // namespace

TEST(GeographicBounds, ContainmentAndSpan) {
    struct Case {
        GeographicBounds bounds;
        double lat;
        double lon;
        bool inside;
    };
    const GeographicBounds across{170, -170, -10, 10};
    const GeographicBounds everything{-180, 180, -30, 30};
    const GeographicBounds plain{-127, -66, 23, 51.5};
    const std::vector<Case> cases = {
        {across, 0, 180, true},      // the antimeridian itself
        {across, 0, -180, true},     // the same meridian written the other way
        {across, 0, -175, true},
        {across, 0, 175, true},
        {across, 0, 0, false},
        {across, 0, 190, true},      // 0..360 form
        {across, 10, 170, true},     // corners are inside
        {across, 10.001, 175, false},
        {everything, 0, 0, true},
        {everything, 30, 123.4, true},
        {everything, 31, 0, false},  // latitude still counts
        {everything, kNaN, 0, false},
        {everything, 0, kNaN, false},
        {plain, 40, -100, true},
        {plain, 40, 260, true},      // -100 in 0..360 form
        {plain, 40, -60, false},
        {plain, 23, -127, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.bounds.contains(c.lat, c.lon), c.inside) << c.bounds.west << ".." << c.bounds.east << " at "
                                                             << c.lat << ", " << c.lon;
    }
    EXPECT_DOUBLE_EQ(across.longitude_span(), 20.0);
    EXPECT_DOUBLE_EQ(everything.longitude_span(), 360.0);
    EXPECT_DOUBLE_EQ((GeographicBounds{0, 720, 0, 1}.longitude_span()), 360.0);
    EXPECT_DOUBLE_EQ((GeographicBounds{-10, 349.5, 0, 1}.longitude_span()), 359.5);  // all longitudes
    EXPECT_TRUE((GeographicBounds{-10, 349.5, 0, 1}.contains(0.5, 355)));
    EXPECT_DOUBLE_EQ(plain.longitude_span(), 61.0);
}

TEST(ProjectedDomain, ErrorsInOrder) {
    const Grid g = lattice(30, 40, 5, -100, -90, 5);
    const std::vector<float> nan_lats(g.lat.size(), kNaNf);
    ProjectedMapOptions lambert;
    lambert.projection = ProjectionSpec(ProjectionSpec::LambertConformal{38.5, 38.5, -97.5});
    ProjectedMapOptions unsupported;
    unsupported.projection = ProjectionSpec(ProjectionSpec::UnsupportedTemplate{1});
    ProjectedMapOptions north_crop;
    north_crop.crop_bounds = GeographicBounds{-100, -90, 60, 70};  // its outline projects fine
    ProjectedMapOptions geographic_spec;
    geographic_spec.projection = ProjectionSpec(ProjectionSpec::Geographic{});
    const std::vector<float> nan_lons(g.lon.size(), kNaNf);

    struct Case {
        const char* what;
        std::span<const float> lat;
        std::span<const float> lon;
        const ProjectedMapOptions* options;
        std::string text;
    };
    const ProjectedMapOptions none;
    const std::vector<Case> cases = {
        {"lengths", std::span(g.lat), std::span(g.lon).first(3), &none, "lat/lon arrays must have the same length"},
        {"empty", {}, {}, &none, "lat/lon arrays must not be empty"},
        {"nothing to infer from", nan_lats, g.lon, &none,
         "projected map builder requires at least one finite lat/lon point"},
        {"Lambert given, no finite point", nan_lats, g.lon, &lambert,
         "projected extent produced no finite coordinates"},
        {"geographic without longitudes", g.lat, nan_lons, &geographic_spec,
         "projection requires at least one finite longitude"},
        {"unsupported template", g.lat, g.lon, &unsupported,
         "projection template is not supported by vorlant-render"},
        {"crop north of the grid", g.lat, g.lon, &north_crop,
         "requested geographic bounds crop does not intersect the model grid"},
    };
    const BasemapCatalog no_basemap(BasemapLocator(kEmptyEnv, kNoRoot));
    const MapEnvironment env;
    for (const Case& c : cases) {
        const auto domain = build_projected_domain(c.lat, c.lon, *c.options);
        ASSERT_FALSE(domain.has_value()) << c.what;
        EXPECT_EQ(domain.error().message(), c.text) << c.what;
        const auto map = build_projected_map_with_options(c.lat, c.lon, *c.options, no_basemap, env);
        ASSERT_FALSE(map.has_value()) << c.what;
        EXPECT_EQ(map.error().message(), c.text) << c.what;
    }
}

TEST(ProjectedDomain, PaddingAndAspect) {
    // Two points spanning x 0..100 and y 0..50 in a plate carrée centred at 0.
    const std::vector<float> lat{0, 50};
    const std::vector<float> lon{0, 100};
    struct Case {
        double pad;
        double aspect;
        std::array<double, 4> extent;
    };
    const std::vector<Case> cases = {
        {0.1, 2.0, {-5, 105, -2.5, 52.5}},
        {0.1, 1.0, {-5, 105, -30, 80}},          // y grows to the aspect
        {0.0, 4.0, {-50, 150, 0, 50}},           // x grows to the aspect
        {-0.3, 2.0, {0, 100, 0, 50}},            // a negative pad counts as 0
        {kNaN, 2.0, {0, 100, 0, 50}},            // so does a NaN one
        {0.0, 0.0, {0, 100, -(1e8 - 50) / 2, 50 + (1e8 - 50) / 2}},  // aspect 0 counts as 1e-6
    };
    for (const Case& c : cases) {
        const auto d = project_domain(lat, lon, geographic(0), std::nullopt, c.pad, c.aspect);
        ASSERT_TRUE(d.has_value());
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(d->extent[k], c.extent[k], 1e-9 * std::max(1.0, std::abs(c.extent[k])))
                << "pad " << c.pad << " aspect " << c.aspect << " value " << k;
        }
        EXPECT_EQ(d->x, (std::vector<double>{0, 100}));
        EXPECT_EQ(d->y, (std::vector<double>{0, 50}));
    }
}

TEST(ProjectedDomain, NonFiniteGridPointsAreKeptButNotFramed) {
    const std::vector<float> lat{10, kNaNf, 20, 30};
    const std::vector<float> lon{0, 5, kNaNf, 10};
    const auto d = project_domain(lat, lon, geographic(0), std::nullopt, 0.0, 1.0);
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->x.size(), 4u);
    EXPECT_TRUE(std::isnan(d->y[1]) && std::isnan(d->x[2]));
    EXPECT_EQ(d->extent, (std::array<double, 4>{-5, 15, 10, 30}));  // 0..10 × 10..30 widened to aspect 1
}

// A grid evenly spaced on a Lambert cone (as an HRRR or NAM grid is on its
// own), its latitudes and longitudes computed from that lattice and kept in
// single precision as a decoded grid keeps them.
Grid cone_lattice(const ProjectionProjector& p, std::size_t nx, std::size_t ny, double step,
                  double (*bend)(double i, double j) = nullptr) {
    Grid g;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            const double x = -1.9e6 + step * (double(i) + (bend ? bend(double(i), double(j)) : 0.0));
            const double y = -1.4e6 + step * double(j);
            const auto ll = vorlant_render::rasterize::inverse_project(p, x, y);
            g.lat.push_back(static_cast<float>(ll->first));
            g.lon.push_back(static_cast<float>(ll->second));
        }
    }
    return g;
}

// A map drawn in its grid's own projection places the points by the grid's
// lattice: evenly spaced (projecting each rounded latitude and longitude
// again spread them by a metre or two, and cost a third of an HRRR map),
// within the rounding of the coordinates of their projections. Grids that
// are not one lattice on the plane, or hold a point that is not finite, are
// projected point by point as before.
TEST(ProjectedDomain, GridOnItsOwnPlaneIsPlacedByItsLattice) {
    const ProjectionProjector lcc(vorlant_render::projection::LambertConformal::make(38.5, 38.5, -97.5, 38.5));
    const std::size_t nx = 300, ny = 240;
    const double step = 12000.0;
    const auto projected_exactly = [&](const Grid& g, const vorlant_render::request::ProjectedDomain& d) {
        for (std::size_t k = 0; k < g.lat.size(); ++k) {
            const auto [x, y] = lcc.project(g.lat[k], g.lon[k]);
            if (!(std::memcmp(&x, &d.x[k], sizeof x) == 0 && std::memcmp(&y, &d.y[k], sizeof y) == 0)) return false;
        }
        return true;
    };

    const Grid g = cone_lattice(lcc, nx, ny, step);
    const auto d = project_domain(g.lat, g.lon, lcc, std::nullopt, 0.02, 1.3);
    ASSERT_TRUE(d.has_value());
    double farthest = 0, bent = 0;
    for (std::size_t k = 0; k < g.lat.size(); ++k) {
        const auto [x, y] = lcc.project(g.lat[k], g.lon[k]);
        farthest = std::max(farthest, std::hypot(d->x[k] - x, d->y[k] - y));
        if (k % nx != 0 && k % nx != nx - 1) {
            bent = std::max(bent, std::abs(d->x[k + 1] - 2 * d->x[k] + d->x[k - 1]));
            bent = std::max(bent, std::abs(d->y[k + 1] - 2 * d->y[k] + d->y[k - 1]));
        }
    }
    EXPECT_LT(farthest, 3.0);  // metres: single-precision coordinates, 0.025 % of a step
    EXPECT_LT(bent, 1e-6);     // evenly spaced
    EXPECT_FALSE(projected_exactly(g, *d));

    // Not one lattice: a latitude/longitude grid on the cone, a lattice bent
    // by a tenth of a step in its middle only, a point that is not finite.
    const Grid latlon = lattice(25.0, 49.9, 0.1, -120.0, -80.0, 0.125);
    ASSERT_GE(latlon.lat.size(), std::size_t{65536});
    Grid nan_point = g;
    nan_point.lat[nx * 100 + 150] = kNaNf;
    const Grid bent_grid = cone_lattice(lcc, nx, ny, step, [](double i, double j) {
        const double r = std::hypot(i - 150.0, j - 120.0) / 40.0;
        return r < 1.0 ? 0.1 * (1.0 - r) : 0.0;
    });
    const std::pair<const char*, const Grid*> others[] = {
        {"latitude/longitude grid", &latlon}, {"a point not finite", &nan_point}, {"bent lattice", &bent_grid}};
    for (const auto& [name, other] : others) {
        const auto e = project_domain(other->lat, other->lon, lcc, std::nullopt, 0.02, 1.3);
        ASSERT_TRUE(e.has_value());
        EXPECT_TRUE(projected_exactly(*other, *e)) << name;
    }
    // Small grids are projected point by point.
    const Grid small = cone_lattice(lcc, 60, 40, step);
    const auto f = project_domain(small.lat, small.lon, lcc, std::nullopt, 0.02, 1.3);
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(projected_exactly(small, *f));
}

// A map says which lattice placed its points, so that what reads the map can
// work by grid index: every point is exactly where the lattice puts it, and
// a map of a grid projected point by point states none.
TEST(ProjectedMap, StatesTheLatticeThatPlacedItsPoints) {
    const ProjectionProjector lcc(vorlant_render::projection::LambertConformal::make(38.5, 38.5, -97.5, 38.5));
    const BasemapCatalog no_basemap(BasemapLocator(kEmptyEnv, kNoRoot));
    ProjectedMapOptions o;
    o.projection = ProjectionSpec(ProjectionSpec::LambertConformal{38.5, 38.5, -97.5});
    o.reference_latitude = 38.5;
    o.style = BasemapStyle::NoBasemap;
    o.target_aspect = 1.3;
    const std::size_t nx = 300, ny = 240;
    const Grid g = cone_lattice(lcc, nx, ny, 12000.0);
    const auto map = build_projected_map_with_options(g.lat, g.lon, o, no_basemap, MapEnvironment{});
    ASSERT_TRUE(map.has_value());
    ASSERT_TRUE(map->lattice.has_value());
    EXPECT_EQ(map->lattice->nx, nx);
    EXPECT_EQ(map->lattice->ny, ny);
    bool placed = true;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            const auto [x, y] = map->lattice->at(i, j);
            placed = placed && x == map->x[j * nx + i] && y == map->y[j * nx + i];
        }
    }
    EXPECT_TRUE(placed);
    // Grid indices back from the plane, the corners and a point between.
    for (const auto& [i, j] : {std::pair{0.0, 0.0}, {299.0, 239.0}, {17.25, 200.5}}) {
        const std::size_t i0 = std::size_t(i), j0 = std::size_t(j);
        // The point fi of a step along the row and fj along the column on.
        const auto [x0, y0] = map->lattice->at(i0, j0);
        const auto [xr, yr] = map->lattice->at(i0 + 1, j0);
        const auto [xc, yc] = map->lattice->at(i0, j0 + 1);
        const double fi = i - double(i0), fj = j - double(j0);
        const double x = x0 + fi * (xr - x0) + fj * (xc - x0), y = y0 + fi * (yr - y0) + fj * (yc - y0);
        const auto back = map->lattice->indices(x, y);
        ASSERT_TRUE(back.has_value());
        EXPECT_NEAR(back->first, i, 1e-6);
        EXPECT_NEAR(back->second, j, 1e-6);
    }
    const Grid latlon = lattice(25.0, 49.9, 0.1, -120.0, -80.0, 0.125);
    const auto other = build_projected_map_with_options(latlon.lat, latlon.lon, o, no_basemap, MapEnvironment{});
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(other->lattice.has_value());
}

TEST(ProjectedDomain, CropAcrossTheAntimeridian) {
    // A geographic map of a crop from 170 E to 170 W is centred on 180, so the
    // crop spans x −10..10; only grid points inside the crop had to exist.
    const Grid g = lattice(-20, 20, 5, -180, 175, 5);
    ProjectedMapOptions o;
    o.projection = ProjectionSpec(ProjectionSpec::Geographic{});
    o.crop_bounds = GeographicBounds{170, -170, -10, 10};
    o.target_aspect = 1.0;
    const auto d = build_projected_domain(g.lat, g.lon, o);
    ASSERT_TRUE(d.has_value());
    EXPECT_NEAR(d->extent[0], -10, 1e-9);
    EXPECT_NEAR(d->extent[1], 10, 1e-9);
    EXPECT_NEAR(d->extent[2], -10, 1e-9);
    EXPECT_NEAR(d->extent[3], 10, 1e-9);
    // The grid keeps every point, those outside the crop included.
    EXPECT_EQ(d->x.size(), g.lat.size());
}

TEST(ProjectedDomain, CropFrameFollowsTheProjectedOutline) {
    // In a Lambert cone the south edge of a CONUS crop sags below its corners
    // towards the central meridian; the frame must hold that edge.
    const Grid g = lattice(20, 55, 1, -130, -60, 1);
    ProjectedMapOptions o;
    o.projection = ProjectionSpec(ProjectionSpec::LambertConformal{38.5, 38.5, -97.5});
    o.reference_latitude = 38.5;
    o.crop_bounds = GeographicBounds{-127, -66, 23, 51.5};
    o.target_aspect = 1e6;  // widens x only
    const auto d = build_projected_domain(g.lat, g.lon, o);
    ASSERT_TRUE(d.has_value());
    const auto projector = resolved_projector(g.lat, g.lon, o).value();
    const double corner_y = std::min(projector.project(23, -127).second, projector.project(23, -66).second);
    const double lowest_y = projector.project(23, -97.5).second;
    EXPECT_LT(d->extent[2], corner_y - 100e3);
    EXPECT_GE(d->extent[2], lowest_y);
    EXPECT_LT(d->extent[2], lowest_y + 1e3);  // sampled every 0.64°: within a kilometre of the true lowest point
}

TEST(ProjectedLineCutter, RunsAreCutAtTheClipAndBreakAtFilterAndJumps) {
    const ClipRect clip{0, 10, 0, 10};
    const GeographicBounds filter_box{-1, 6.5, -1, 11};
    using P = std::pair<double, double>;
    struct Case {
        const char* what;
        std::vector<P> lonlat;
        bool filtered;
        double max_jump;
        std::vector<std::vector<P>> lines;
    };
    // Plate carree at 0: x = longitude, y = latitude. Where a line leaves or
    // enters the clip it is cut where it crosses the clip's edge (by hand:
    // (2, 2) to (20, 2) leaves at x = 10; (20, 2) to (3, 3) enters at x = 10,
    // y = 2 + 10/17). Before, the piece between the last point inside and the
    // first outside was dropped, and a map's lines stopped up to one
    // densification step short of its frame.
    const std::vector<Case> cases = {
        {"all inside", {{1, 1}, {2, 2}, {3, 3}}, false, 100, {{{1, 1}, {2, 2}, {3, 3}}}},
        {"leaves and re-enters",
         {{1, 1}, {2, 2}, {20, 2}, {3, 3}, {4, 4}},
         false,
         100,
         {{{1, 1}, {2, 2}, {10, 2}}, {{10, 2 + 10.0 / 17.0}, {3, 3}, {4, 4}}}},
        {"one point inside keeps the pieces to the edge",
         {{1, 1}, {20, 1}},
         false,
         100,
         {{{1, 1}, {10, 1}}}},
        {"a segment passing through from outside to outside", {{-5, 5}, {15, 5}}, false, 100, {{{0, 5}, {10, 5}}}},
        {"a segment missing the clip", {{-5, 15}, {15, 12}}, false, 100, {}},
        {"edges are inside", {{0, 0}, {10, 10}}, false, 100, {{{0, 0}, {10, 10}}}},
        {"a jump starts a new run", {{1, 1}, {2, 1}, {9, 1}, {9.5, 1}}, false, 3, {{{1, 1}, {2, 1}}, {{9, 1}, {9.5, 1}}}},
        {"a jump after one point drops it", {{1, 1}, {9, 1}, {9.5, 1}}, false, 3, {{{9, 1}, {9.5, 1}}}},
        {"a jump is not cut at the edge", {{1, 1}, {2, 1}, {30, 1}}, false, 5, {{{1, 1}, {2, 1}}}},
        {"non-finite points break", {{1, 1}, {2, 2}, {kNaN, 3}, {4, 4}, {5, 5}}, false, 100,
         {{{1, 1}, {2, 2}}, {{4, 4}, {5, 5}}}},
        {"the filter breaks", {{1, 1}, {2, 2}, {7, 3}, {4, 4}, {5, 5}}, true, 100, {{{1, 1}, {2, 2}}, {{4, 4}, {5, 5}}}},
    };
    const auto projector = geographic(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ProjectedPolyline> lines;
        LineRun run;
        const std::optional<GeographicBounds> filter =
            c.filtered ? std::optional<GeographicBounds>(filter_box) : std::nullopt;
        for (const auto& [lon, lat] : c.lonlat) {
            push_projected_line_point(lines, run, projector, filter, clip, 0xff00ff00u, 2, 3, c.max_jump, lon, lat);
        }
        close_projected_line(lines, run, 0xff00ff00u, 2, 3);
        ASSERT_EQ(lines.size(), c.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            ASSERT_EQ(lines[i].points.size(), c.lines[i].size()) << "line " << i;
            for (std::size_t k = 0; k < c.lines[i].size(); ++k) {
                EXPECT_NEAR(lines[i].points[k].first, c.lines[i][k].first, 1e-9) << "line " << i << " point " << k;
                EXPECT_NEAR(lines[i].points[k].second, c.lines[i][k].second, 1e-9) << "line " << i << " point " << k;
            }
            EXPECT_EQ(lines[i].color, 0xff00ff00u);
            EXPECT_EQ(lines[i].width, 2u);
            EXPECT_EQ(lines[i].kind, 3);
        }
        EXPECT_TRUE(run.empty());
    }
}

TEST(ProjectedLineCutter, Densification) {
    using P = std::pair<double, double>;
    // The shorter way across 180, longitudes normalised; equal steps.
    EXPECT_EQ(densified(std::vector<P>{{179, 0}, {-179, 1}}, 1.0),
              (std::vector<P>{{179, 0}, {180, 0.5}, {-179, 1}}));
    // The first vertex as given; a step count of at least one.
    EXPECT_EQ(densified(std::vector<P>{{370, 0}, {10.2, 0.1}}, 1.0), (std::vector<P>{{370, 0}, {10.2, 0.1}}));
    // Latitude sets the count when it moves more.
    EXPECT_EQ(densified(std::vector<P>{{0, 0}, {1, 3}}, 1.0).size(), 4u);
    // After a non-finite vertex only the next vertex itself, normalised.
    const auto with_gap = densified(std::vector<P>{{0, 0}, {kNaN, 0}, {190, 0}, {192, 0}}, 1.0);
    ASSERT_EQ(with_gap.size(), 5u);
    EXPECT_TRUE(std::isnan(with_gap[1].first));
    EXPECT_EQ(with_gap[2], (P{-170, 0}));
    EXPECT_EQ(with_gap[4], (P{-168, 0}));
    // A damaged latitude of 1e300 ends in a bounded number of steps.
    EXPECT_LE(densified(std::vector<P>{{0, 0}, {0, 1e300}}, 0.65).size(), 600u);
}

TEST(ProjectedMap, GraticuleByStyleDetailAndSetting) {
    const Grid g = lattice(-80, 80, 10, -175, 175, 10);
    const BasemapCatalog no_basemap(BasemapLocator(kEmptyEnv, kNoRoot));
    struct Case {
        BasemapDetail detail;
        BasemapStyle style;
        const char* setting;  // VORLANT_BASEMAP_GRATICULE, null for unset
        std::size_t graticule_lines;
    };
    // World on a plate carrée centred at 0: 5 parallels, each losing its first
    // point at −180 (drawn at x = 180) to the jump; 13 meridians.
    const std::vector<Case> cases = {
        {BasemapDetail::World, BasemapStyle::Filled, "1", 18},
        {BasemapDetail::World, BasemapStyle::White, " Yes ", 18},
        {BasemapDetail::World, BasemapStyle::Filled, nullptr, 0},
        {BasemapDetail::World, BasemapStyle::Filled, "0", 0},
        {BasemapDetail::World, BasemapStyle::NoBasemap, "1", 0},
        {BasemapDetail::Broad, BasemapStyle::Filled, "true", 8 + 19},
        {BasemapDetail::Conus, BasemapStyle::Filled, "1", 0},
    };
    for (const Case& c : cases) {
        MapEnvironment env;
        if (c.setting) env.set("VORLANT_BASEMAP_GRATICULE", c.setting);
        ProjectedMapOptions o;
        o.projection = ProjectionSpec(ProjectionSpec::Geographic{});
        o.detail = c.detail;
        o.style = c.style;
        o.line_margin = 0.2;
        const auto map = build_projected_map_with_options(g.lat, g.lon, o, no_basemap, env);
        ASSERT_TRUE(map.has_value());
        EXPECT_EQ(count_kind(map->lines, 5), c.graticule_lines) << int(c.detail) << " " << int(c.style);
        if (c.style == BasemapStyle::NoBasemap) {
            EXPECT_TRUE(map->lines.empty());
            EXPECT_TRUE(map->polygons.empty());
        }
        for (const auto& l : map->lines) {
            if (l.kind != 5) continue;
            EXPECT_EQ(l.color, (vorlant_render::color::Rgba{42, 52, 66, c.detail == BasemapDetail::Broad ? std::uint8_t(24)
                                                                                                    : std::uint8_t(30)}
                                    .to_u32()));
            EXPECT_EQ(l.width, 1u);
        }
    }
}

TEST(ProjectedMap, CoastlineAcrossTheAntimeridianIsCutInTwo) {
    // The fixture coastline runs from 170 E to 170 W. On a plate carrée
    // centred at 0 its points at 180 and −178.75 lie 358.75 apart, more than
    // 0.3 of the frame's width.
    const Grid g = lattice(-80, 80, 10, -175, 175, 5);
    const BasemapCatalog basemap(BasemapLocator(kFixtureEnv, kNoRoot));
    ProjectedMapOptions o;
    o.projection = ProjectionSpec(ProjectionSpec::Geographic{});
    o.detail = BasemapDetail::World;
    o.line_margin = 0.1;
    const auto map = build_projected_map_with_options(g.lat, g.lon, o, basemap, MapEnvironment{});
    ASSERT_TRUE(map.has_value());
    std::vector<std::size_t> sizes;
    for (const auto& l : map->lines) {
        if (l.kind == 0) sizes.push_back(l.points.size());
    }
    // Step 1.25: 170, 171.25, …, 180 (9 points), then −178.75 … −170 (8).
    EXPECT_EQ(sizes, (std::vector<std::size_t>{9, 8}));
    // Centred on 180 instead (a crop across the antimeridian), the line is whole.
    o.crop_bounds = GeographicBounds{160, -160, -20, 20};
    const auto centred = build_projected_map_with_options(g.lat, g.lon, o, basemap, MapEnvironment{});
    ASSERT_TRUE(centred.has_value());
    ASSERT_EQ(count_kind(centred->lines, 0), 1u);
    EXPECT_EQ(centred->lines[0].points.size(), 17u);
    EXPECT_NEAR(centred->lines[0].points.front().first, -10, 1e-9);
    EXPECT_NEAR(centred->lines[0].points.back().first, 10, 1e-9);
}

TEST(ProjectedMap, PolygonRingsAreKeptWhole) {
    // A 0..10 frame; the fixture land ring runs out to 15 E and back and is
    // kept whole with its outside points, the far ring is left out.
    const Grid g = lattice(0, 10, 1, 0, 10, 1);
    const BasemapCatalog basemap(BasemapLocator(kFixtureEnv, kNoRoot));
    ProjectedMapOptions o;
    o.projection = ProjectionSpec(ProjectionSpec::Geographic{});
    o.crop_bounds = GeographicBounds{0, 10, 0, 10};  // centres the plate carrée on 5
    const auto map = build_projected_map_with_options(g.lat, g.lon, o, basemap, MapEnvironment{});
    ASSERT_TRUE(map.has_value());
    ASSERT_EQ(map->polygons.size(), 1u);
    const auto& ring = map->polygons[0].rings.at(0);
    EXPECT_EQ(ring.size(), 27u);  // 5 vertices densified at 1°: 1 + 10 + 3 + 10 + 3
    EXPECT_EQ(ring[10], (std::pair<double, double>{10, 5}));  // 15 E, outside the frame
    EXPECT_EQ(map->polygons[0].kind, 1);
    EXPECT_EQ(map->polygons[0].color, (vorlant_render::color::Rgba{238, 237, 230, 255}.to_u32()));

    // A crop that holds none of the ring's vertices skips it when the frame
    // does not reach it (x -2 to 2, y 0 to 4; the ring's 3 to 13, 5 to 8),
    // and keeps it whole when the frame does: a crop of 1-4.5 E, 4-7 N
    // framed twice as wide as high (x -3 to 3 about 2.75 E) holds none of
    // its vertices (the nearest is 5 E) but shows its west end, which was
    // left unfilled inside its outline.
    o.crop_bounds = GeographicBounds{0, 4, 0, 4};
    const auto cropped = build_projected_map_with_options(g.lat, g.lon, o, basemap, MapEnvironment{});
    ASSERT_TRUE(cropped.has_value());
    EXPECT_TRUE(cropped->polygons.empty());
    o.crop_bounds = GeographicBounds{1, 4.5, 4, 7};
    o.target_aspect = 2.0;
    const auto beside = build_projected_map_with_options(g.lat, g.lon, o, basemap, MapEnvironment{});
    ASSERT_TRUE(beside.has_value());
    ASSERT_EQ(beside->polygons.size(), 1u);
    ASSERT_EQ(beside->polygons[0].rings.size(), 1u);
    EXPECT_EQ(beside->polygons[0].rings[0].size(), 27u);
    EXPECT_EQ(beside->polygons[0].rings[0].front(), (std::pair<double, double>{2.25, 5}));
    o.target_aspect = 1.0;
    // Without the crop filter the polygon margin decides: the far ring comes
    // in once the margin reaches it.
    o.crop_bounds.reset();
    o.polygon_margin = 20.0;
    const auto wide = build_projected_map_with_options(g.lat, g.lon, o, basemap, MapEnvironment{});
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(wide->polygons.size(), 2u);
}

// The basemap is cut in pieces side by side (a continent's coast alone is
// split in many). What comes out must be what one pass over the layers
// makes: every line and ring in layer order, with the same points.
TEST(ProjectedMap, BasemapCutSideBySideIsTheOnePassCut) {
    const MapEnvironment env{{"HOME", "/nonexistent-vorlant-home"}};
    const BasemapCatalog basemap(BasemapLocator(env, vorlant_render::features::build_source_root()));
    struct Case {
        std::string what;
        ProjectionSpec projection;
        std::optional<GeographicBounds> crop;
        BasemapDetail detail;
        double line_step;
        double polygon_step;
    };
    const Case cases[] = {
        {"Lambert, no crop", ProjectionSpec(ProjectionSpec::LambertConformal{38.5, 38.5, -97.5}), std::nullopt,
         BasemapDetail::Conus, 0.65, 1.0},
        {"plate carree with a crop", ProjectionSpec(ProjectionSpec::Geographic{}), GeographicBounds{-127, -65, 22, 52},
         BasemapDetail::Conus, 0.65, 1.0},
        {"broad Lambert", ProjectionSpec(ProjectionSpec::LambertConformal{25, 60, -100}), std::nullopt,
         BasemapDetail::Broad, 0.9, 1.5},
    };
    const Grid g = lattice(15, 60, 0.5, -135, -55, 0.5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProjectedMapOptions o = product_options(c.projection, c.crop, c.detail, 0.02);
        const auto map = build_projected_map_with_options(g.lat, g.lon, o, basemap, MapEnvironment{});
        ASSERT_TRUE(map.has_value()) << map.error().message();
        const auto projector = resolved_projector(g.lat, g.lon, o);
        ASSERT_TRUE(projector.has_value());
        const auto clip = [&](double margin) {
            const double dx = (map->x_max - map->x_min) * margin / 2, dy = (map->y_max - map->y_min) * margin / 2;
            return ClipRect{map->x_min - dx, map->x_max + dx, map->y_min - dy, map->y_max + dy};
        };
        const ClipRect line_clip = clip(o.line_margin), polygon_clip = clip(o.polygon_margin);
        const double max_jump =
            0.3 * std::max({line_clip.x_max - line_clip.x_min, line_clip.y_max - line_clip.y_min, 1.0});
        const auto& filter = o.crop_bounds;

        std::vector<ProjectedPolyline> lines;
        LineRun run;
        const auto line_layers = c.detail == BasemapDetail::Conus ? basemap.conus_features(false)
                                                                   : basemap.broad_features(false);
        for (const auto& layer : line_layers) {
            for (const auto& line : layer.lines) {
                // Lines are cut by the clip alone: they run on to the frame
                // wherever the crop's box lies.
                for (const auto& [lon, lat] : densified(line, c.line_step)) {
                    push_projected_line_point(lines, run, *projector, std::nullopt, line_clip, layer.color.to_u32(),
                                              layer.width, layer.kind, max_jump, lon, lat);
                }
                close_projected_line(lines, run, layer.color.to_u32(), layer.width, layer.kind);
            }
        }
        ASSERT_FALSE(lines.empty());
        ASSERT_EQ(map->lines.size(), lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            ASSERT_EQ(map->lines[i].points, lines[i].points) << "line " << i;
            ASSERT_EQ(map->lines[i].color, lines[i].color) << "line " << i;
            ASSERT_EQ(map->lines[i].width, lines[i].width) << "line " << i;
            ASSERT_EQ(map->lines[i].kind, lines[i].kind) << "line " << i;
        }

        std::vector<vorlant_render::overlay::ProjectedPolygon> polygons;
        std::size_t longest_ring = 0;
        const auto polygon_layers = c.detail == BasemapDetail::Conus ? basemap.conus_polygons(false)
                                                                      : basemap.broad_polygons(false);
        for (const auto& layer : polygon_layers) {
            for (const auto& polygon : layer.polygons) {
                vorlant_render::overlay::ProjectedPolygon projected{{}, layer.color.to_u32(), layer.kind};
                for (const auto& ring : polygon) {
                    longest_ring = std::max(longest_ring, ring.size());
                    // With a crop, a ring is drawn where the crop holds one
                    // of its points, or where it meets the frame in one
                    // piece: not across the meridian opposite the plate
                    // carrée's centre (the crop's), nor within 10 degrees
                    // of a pole.
                    const auto in_one_piece = [&] {
                        const double centre = filter->centre_longitude();
                        double previous = NAN;
                        for (const auto& [lon, lat] : ring) {
                            const double x = centre + vorlant_base::normalize_longitude(lon - centre);
                            if (std::abs(lat) > 80.0 || std::abs(x - previous) > 180.0) return false;
                            previous = x;
                        }
                        return true;
                    };
                    if (filter && std::none_of(ring.begin(), ring.end(), [&](const auto& p) {
                            return filter->contains(p.second, p.first);
                        }) && !in_one_piece()) {
                        continue;
                    }
                    PointBuffer points;
                    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
                    for (const auto& [lon, lat] : densified(ring, c.polygon_step)) {
                        const auto [x, y] = projector->project(lat, lon);
                        if (!std::isfinite(x) || !std::isfinite(y)) continue;
                        points.emplace_back(x, y);
                        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
                    }
                    if (!points.empty() && x0 <= polygon_clip.x_max && x1 >= polygon_clip.x_min &&
                        y0 <= polygon_clip.y_max && y1 >= polygon_clip.y_min) {
                        projected.rings.push_back(std::move(points));
                    }
                }
                if (!projected.rings.empty()) polygons.push_back(std::move(projected));
            }
        }
        // The committed coast and land rings are long enough to be split.
        EXPECT_GT(longest_ring, 20000u);
        ASSERT_FALSE(polygons.empty());
        ASSERT_EQ(map->polygons.size(), polygons.size());
        for (std::size_t i = 0; i < polygons.size(); ++i) {
            ASSERT_EQ(map->polygons[i].rings, polygons[i].rings) << "polygon " << i;
            ASSERT_EQ(map->polygons[i].color, polygons[i].color) << "polygon " << i;
            ASSERT_EQ(map->polygons[i].kind, polygons[i].kind) << "polygon " << i;
        }
    }
}

// The process's basemap, projected and cut, is kept by frame: a map of a
// frame met before takes the kept lines and fills. Each map here is the one
// a catalog of its own (never kept) gives for the same files, whatever was
// built before it: the set (detail, white), the projection, the crop, a clip
// that differs in its last bit and the graticule setting each make their own.
TEST(ProjectedMap, KeptBasemapIsTheFreshOne) {
    const auto& kept = vorlant_render::features::process_basemap();
    const BasemapCatalog fresh(BasemapLocator::process());
    const ProjectionSpec lambert(ProjectionSpec::LambertConformal{38.5, 38.5, -97.5});
    const ProjectionSpec plate(ProjectionSpec::Geographic{});
    const GeographicBounds box{-127, -65, 22, 52};
    GeographicBounds nudged = box;
    nudged.north = std::nextafter(box.north, 90.0);
    const MapEnvironment graticule{{"VORLANT_BASEMAP_GRATICULE", "1"}};
    struct Case {
        std::string what;
        ProjectionSpec projection;
        std::optional<GeographicBounds> crop;
        BasemapDetail detail;
        BasemapStyle style;
        const MapEnvironment* env;
    };
    const MapEnvironment none;
    const Case cases[] = {
        {"lambert crop", lambert, box, BasemapDetail::Conus, BasemapStyle::Filled, &none},
        {"lambert crop again", lambert, box, BasemapDetail::Conus, BasemapStyle::Filled, &none},
        {"crop a bit taller", lambert, nudged, BasemapDetail::Conus, BasemapStyle::Filled, &none},
        {"white", lambert, box, BasemapDetail::Conus, BasemapStyle::White, &none},
        {"broad", lambert, box, BasemapDetail::Broad, BasemapStyle::Filled, &none},
        {"broad with graticule", lambert, box, BasemapDetail::Broad, BasemapStyle::Filled, &graticule},
        {"plate carree", plate, box, BasemapDetail::Conus, BasemapStyle::Filled, &none},
        {"lambert, no crop", lambert, std::nullopt, BasemapDetail::Conus, BasemapStyle::Filled, &none},
        {"lambert crop once more", lambert, box, BasemapDetail::Conus, BasemapStyle::Filled, &none},
        {"a bit taller again", lambert, nudged, BasemapDetail::Conus, BasemapStyle::Filled, &none},
    };
    const Grid g = lattice(15, 60, 0.5, -135, -55, 0.5);
    std::vector<std::size_t> sizes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProjectedMapOptions o = product_options(c.projection, c.crop, c.detail, 0.02);
        o.style = c.style;
        const auto a = build_projected_map_with_options(g.lat, g.lon, o, kept, *c.env);
        const auto b = build_projected_map_with_options(g.lat, g.lon, o, fresh, *c.env);
        ASSERT_TRUE(a.has_value()) << a.error().message();
        ASSERT_TRUE(b.has_value()) << b.error().message();
        ASSERT_FALSE(b->lines.empty());
        ASSERT_FALSE(b->polygons.empty());
        ASSERT_EQ(a->lines.size(), b->lines.size());
        for (std::size_t i = 0; i < b->lines.size(); ++i) {
            ASSERT_EQ(a->lines[i].points, b->lines[i].points) << "line " << i;
            ASSERT_EQ(a->lines[i].color, b->lines[i].color) << "line " << i;
            ASSERT_EQ(a->lines[i].width, b->lines[i].width) << "line " << i;
            ASSERT_EQ(a->lines[i].kind, b->lines[i].kind) << "line " << i;
        }
        ASSERT_EQ(a->polygons.size(), b->polygons.size());
        for (std::size_t i = 0; i < b->polygons.size(); ++i) {
            ASSERT_EQ(a->polygons[i].rings, b->polygons[i].rings) << "polygon " << i;
            ASSERT_EQ(a->polygons[i].color, b->polygons[i].color) << "polygon " << i;
            ASSERT_EQ(a->polygons[i].kind, b->polygons[i].kind) << "polygon " << i;
        }
        sizes.push_back(b->lines.size());
    }
    // The cases draw different maps (else a key left out would go unseen):
    // white, broad and the graticule change the lines.
    EXPECT_NE(sizes[0], sizes[4]);
    EXPECT_NE(sizes[4], sizes[5]);
}

// A map's coordinate arrays, given back when its last owner lets go, are
// where the next map of a grid no larger is projected; whatever they held
// before is overwritten, points that do not project included.
TEST(ProjectedMap, CoordinateArraysGivenBackServeTheNextMap) {
    const BasemapCatalog no_basemap(BasemapLocator(kEmptyEnv, kNoRoot));
    ProjectedMapOptions o;
    o.projection = ProjectionSpec(ProjectionSpec::LambertConformal{38.5, 38.5, -97.5});
    o.style = BasemapStyle::NoBasemap;
    // 1024 x 600 points: arrays of more than 4 MB, which are kept.
    const auto grid = [](double lat0, double lon0, std::size_t every_nan) {
        Grid g;
        for (std::size_t j = 0; j < 600; ++j) {
            for (std::size_t i = 0; i < 1024; ++i) {
                const std::size_t k = j * 1024 + i;
                const bool hole = every_nan != 0 && k % every_nan == 0;
                g.lat.push_back(hole ? kNaNf : static_cast<float>(lat0 + 0.05 * double(j)));
                g.lon.push_back(static_cast<float>(lon0 + 0.06 * double(i)));
            }
        }
        return g;
    };
    struct Case {
        std::string what;
        Grid next;
        std::size_t take;  // points of the next grid used
        bool reused;
    };
    const Grid first = grid(20, -125, 0);
    const Case cases[] = {
        {"same size, other points and holes", grid(25, -120, 7), first.lat.size(), true},
        {"smaller", grid(22, -110, 0), first.lat.size() / 2, true},
        {"larger", grid(22, -110, 0), first.lat.size() + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Grid next = c.next;
        next.lat.resize(c.take, 30.0f);
        next.lon.resize(c.take, -100.0f);
        const auto fresh = build_projected_map_with_options(next.lat, next.lon, o, no_basemap, MapEnvironment{});
        ASSERT_TRUE(fresh.has_value());

        auto built = build_projected_map_with_options(first.lat, first.lon, o, no_basemap, MapEnvironment{});
        ASSERT_TRUE(built.has_value());
        auto shared = shared_projected_map(std::move(*built));
        const double* const old_x = shared->x.data();
        const double* const old_y = shared->y.data();
        shared.reset();  // gives the arrays back

        const auto again = build_projected_map_with_options(next.lat, next.lon, o, no_basemap, MapEnvironment{});
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->x.data() == old_x && again->y.data() == old_y, c.reused);
        ASSERT_EQ(again->x.size(), c.take);
        ASSERT_EQ(again->y.size(), c.take);
        // Bit for bit, the non-finite points too.
        EXPECT_EQ(std::memcmp(again->x.data(), fresh->x.data(), c.take * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(again->y.data(), fresh->y.data(), c.take * sizeof(double)), 0);
        EXPECT_EQ(again->x_min, fresh->x_min);
        EXPECT_EQ(again->y_max, fresh->y_max);
    }
}

TEST(ApplyProjectedMap, ReplacesGeometryAndKeepsLabels) {
    auto field = vorlant_render::request::Field2D::make(
        "t", "K", vorlant_render::request::LatLonGrid::make(2, 2, {0, 0, 1, 1}, {0, 1, 0, 1}).value(),
        {1, 2, 3, 4});
    MapRenderRequest request = MapRenderRequest::contour_only(std::move(field.value()));
    request.underlay_polygons.push_back({{{{0, 0}, {1, 0}, {1, 1}}}, {1, 2, 3, 4}, 3});

    ProjectedMap first;
    first.x = {1, 2, 3, 4};
    first.y = {5, 6, 7, 8};
    first.lines = {ProjectedPolyline{{{0, 0}, {1, 1}}, 0x04030201u, 2, 0}, ProjectedPolyline{{{2, 2}, {3, 3}}, 0, 1, 4}};
    first.polygons = {{{{{0, 0}, {1, 0}, {1, 1}}}, 0x08070605u, 1}};
    first.x_min = 0;
    first.x_max = 4;
    first.y_min = 5;
    first.y_max = 8;
    first.inverse_raster = vorlant_render::request::InverseRasterProjection{
        std::nullopt, 0.0, std::nullopt, ProjectionSpec(ProjectionSpec::Geographic{})};

    ProjectedMap second;
    second.x = {9, 9, 9, 9};
    second.y = {1, 1, 1, 1};
    second.lines = {ProjectedPolyline{{{5, 5}, {6, 6}, {7, 7}}, 0xff0000ffu, 3, 5}};
    second.x_min = -1;
    second.x_max = 1;
    second.y_min = -2;
    second.y_max = 2;

    vorlant_render::request::apply_projected_map(request, first);
    ASSERT_EQ(request.projected_lines.size(), 2u);
    EXPECT_EQ(request.projected_lines[0].color, (vorlant_render::color::Rgba{1, 2, 3, 4}));
    EXPECT_EQ(request.projected_polygons.at(0).color, (vorlant_render::color::Rgba{5, 6, 7, 8}));
    EXPECT_TRUE(request.inverse_raster.has_value());
    request.place_labels.push_back({});
    request.place_labels.back().text = "Kept";

    vorlant_render::request::apply_projected_map(request, second);
    ASSERT_TRUE(request.projected_domain.has_value());
    EXPECT_EQ(request.projected_domain->x, second.x);
    EXPECT_EQ(request.projected_domain->y, second.y);
    EXPECT_EQ(request.projected_domain->extent, (std::array<double, 4>{-1, 1, -2, 2}));
    ASSERT_EQ(request.projected_lines.size(), 1u);
    EXPECT_EQ(request.projected_lines[0].points, second.lines[0].points);
    EXPECT_EQ(request.projected_lines[0].color, (vorlant_render::color::Rgba{255, 0, 0, 255}));
    EXPECT_EQ(request.projected_lines[0].width, 3u);
    EXPECT_EQ(request.projected_lines[0].kind, 5);
    EXPECT_TRUE(request.projected_polygons.empty());
    EXPECT_FALSE(request.inverse_raster.has_value());
    ASSERT_EQ(request.place_labels.size(), 1u);
    EXPECT_EQ(request.place_labels[0].text, "Kept");

    // Referring to a shared map: no copy of its coordinates, the rest as
    // above; a copying apply afterwards drops the reference, so that a reused
    // request never draws an old map's grid.
    const auto shared = std::make_shared<const ProjectedMap>(first);
    vorlant_render::request::apply_projected_map(request, shared);
    EXPECT_TRUE(request.projected_domain->x.empty());
    EXPECT_TRUE(request.projected_domain->y.empty());
    EXPECT_EQ(request.projected_domain->xs().data(), shared->x.data());
    EXPECT_EQ(request.projected_domain->ys().data(), shared->y.data());
    EXPECT_EQ(request.projected_domain->extent, (std::array<double, 4>{first.x_min, first.x_max, 5, 8}));
    EXPECT_EQ(request.projected_lines.size(), 2u);
    EXPECT_TRUE(request.inverse_raster.has_value());
    EXPECT_EQ(shared.use_count(), 3);  // the map and its two coordinate views
    vorlant_render::request::apply_projected_map(request, second);
    EXPECT_FALSE(request.projected_domain->shared_x);
    EXPECT_FALSE(request.projected_domain->shared_y);
    EXPECT_EQ(shared.use_count(), 1);
    EXPECT_EQ(std::vector<double>(request.projected_domain->xs().begin(), request.projected_domain->xs().end()),
              second.x);
    EXPECT_EQ(std::vector<double>(request.projected_domain->ys().begin(), request.projected_domain->ys().end()),
              second.y);
    EXPECT_EQ(request.underlay_polygons.size(), 1u);

    // Referring to the map's geometry too: the request's own lists start
    // empty and the map's are read where they are, until an apply replaces
    // them.
    request.projected_polygons.push_back({});
    vorlant_render::request::refer_projected_map(request, shared);
    EXPECT_TRUE(request.projected_lines.empty());
    EXPECT_TRUE(request.projected_polygons.empty());
    ASSERT_TRUE(request.shared_lines && request.shared_polygons);
    EXPECT_EQ(request.shared_lines.get(), &shared->lines);
    EXPECT_EQ(request.shared_polygons.get(), &shared->polygons);
    EXPECT_EQ(request.projected_domain->xs().data(), shared->x.data());
    EXPECT_EQ(request.projected_domain->extent, (std::array<double, 4>{first.x_min, first.x_max, 5, 8}));
    EXPECT_TRUE(request.inverse_raster.has_value());
    EXPECT_EQ(shared.use_count(), 5);  // coordinates, lines and polygons
    for (const bool by_reference : {true, false}) {
        vorlant_render::request::refer_projected_map(request, shared);
        if (by_reference) {
            vorlant_render::request::apply_projected_map(request, std::make_shared<const ProjectedMap>(second));
        } else {
            vorlant_render::request::apply_projected_map(request, second);
        }
        EXPECT_FALSE(request.shared_lines || request.shared_polygons) << by_reference;
        EXPECT_EQ(request.projected_lines.size(), 1u) << by_reference;
        EXPECT_EQ(shared.use_count(), 1) << by_reference;
    }
    EXPECT_EQ(request.underlay_polygons.size(), 1u);
}

// Every basemap line the frame shows runs on to the frame's edge, over the
// projections and frames the maps use. The oracle is the basemap itself:
// every densified piece of a line that crosses the frame's edge (neither end
// off the projection, no longer than a seam jump) must lie on a drawn line
// where it crosses. Before, a line stopped where it left the crop's box (the
// Colorado-Kansas border on an Oklahoma map began 137 pixels below the
// frame's top) and, where it left the frame, at the last densified point
// inside the clip.
TEST(ProjectedMap, BasemapLinesRunToTheFrame) {
    const MapEnvironment env{{"HOME", "/nonexistent-vorlant-home"}};
    const BasemapCatalog basemap(BasemapLocator(env, vorlant_render::features::build_source_root()));
    using L = ProjectionSpec::LambertConformal;
    struct Case {
        const char* what;
        ProjectionSpec projection;
        GeographicBounds box;
        BasemapDetail detail;
        double line_step;
    };
    const Case cases[] = {
        {"Oklahoma", L{33.0, 45.0, -97.5}, {-103.0, -94.4, 33.6, 37.0}, BasemapDetail::Conus, 0.65},
        {"Luxembourg", L{48.8, 50.8, 5.96}, {4.46, 7.46, 48.28, 51.28}, BasemapDetail::Conus, 0.65},
        {"Germany", L{48.6, 53.7, 10.45}, {5.87, 15.04, 47.27, 55.06}, BasemapDetail::Conus, 0.65},
        {"across 180 degrees", L{44.2, 60.8, -175.0}, {160, -150, 40, 65}, BasemapDetail::Broad, 0.9},
        {"plate carree", ProjectionSpec::Geographic{}, {-20, 20, -10, 30}, BasemapDetail::Broad, 0.9},
        {"round the north pole", ProjectionSpec::PolarStereographic{false, 60.0, 0.0}, {-180, 180, 60, 90},
         BasemapDetail::World, 1.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Grid g = lattice(std::max(-90.0, c.box.south - 5), std::min(90.0, c.box.north + 5), 0.5, -180, 179.5, 0.5);
        const ProjectedMapOptions o = product_options(c.projection, c.box, c.detail, 0.025);
        const auto map = build_projected_map_with_options(g.lat, g.lon, o, basemap, MapEnvironment{});
        ASSERT_TRUE(map.has_value()) << map.error().message();
        const auto projector = resolved_projector(g.lat, g.lon, o).value();
        const double width = map->x_max - map->x_min, height = map->y_max - map->y_min;
        const double max_jump = 0.3 * 1.1 * std::max(width, height);
        const auto inside = [&](std::pair<double, double> p) {
            return p.first > map->x_min && p.first < map->x_max && p.second > map->y_min && p.second < map->y_max;
        };
        // The distance from p to the nearest drawn segment.
        const auto nearest = [&](std::pair<double, double> p) {
            double best = INFINITY;
            for (const auto& line : map->lines) {
                for (std::size_t k = 1; k < line.points.size(); ++k) {
                    const auto [ax, ay] = line.points[k - 1];
                    const auto [bx, by] = line.points[k];
                    const double dx = bx - ax, dy = by - ay, l2 = dx * dx + dy * dy;
                    const double t = l2 > 0 ? std::clamp(((p.first - ax) * dx + (p.second - ay) * dy) / l2, 0.0, 1.0) : 0;
                    best = std::min(best, std::hypot(ax + t * dx - p.first, ay + t * dy - p.second));
                }
            }
            return best;
        };
        std::size_t crossings = 0, missing = 0;
        const auto layers = c.detail == BasemapDetail::Conus   ? basemap.conus_features(false)
                            : c.detail == BasemapDetail::Broad ? basemap.broad_features(false)
                                                               : basemap.world_features(false);
        for (const auto& layer : layers) {
            for (const auto& line : layer.lines) {
                const auto points = densified(line, c.line_step);
                for (std::size_t k = 1; k < points.size(); ++k) {
                    const auto a = projector.project(points[k - 1].second, points[k - 1].first);
                    const auto b = projector.project(points[k].second, points[k].first);
                    if (!std::isfinite(a.first + a.second + b.first + b.second) || inside(a) == inside(b) ||
                        std::hypot(b.first - a.first, b.second - a.second) > max_jump) {
                        continue;
                    }
                    // Where the piece crosses the frame's edge, by bisection.
                    std::pair<double, double> in = inside(a) ? a : b, out = inside(a) ? b : a;
                    for (int i = 0; i < 60; ++i) {
                        const std::pair<double, double> m{(in.first + out.first) / 2, (in.second + out.second) / 2};
                        (inside(m) ? in : out) = m;
                    }
                    ++crossings;
                    if (nearest(in) > 1e-6 * std::max(width, height)) ++missing;
                }
            }
        }
        EXPECT_GT(crossings, 3u);
        EXPECT_EQ(missing, 0u) << "of " << crossings << " crossings of the frame's edge";
    }
}
