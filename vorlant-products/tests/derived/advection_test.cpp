// Temperature advection through the real kernel on analytic fields: a
// 0.25-degree global latitude/longitude grid, where each row is differenced
// over its own spacing, and a Lambert grid, where one mean spacing serves.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "tarnwell/grib2/grid.hpp"
#include "vorlant_io/grib_decode.hpp"
#include "vorlant_io/field_loader.hpp"
#include "vorlant_products/derived/computed_fields.hpp"
#include "vorlant_products/derived/grid_spacing.hpp"
#include "vorlant_products/plans/pressure_decode.hpp"
#include "vorlant_products/plans/surface_decode.hpp"

namespace {

using namespace vorlant_products;
using namespace vorlant_products::derived;
using gridded::PressureFields;
using gridded::SurfaceFields;
using R = DerivedRecipe;

constexpr double kRad = 0.017453292519943295;
constexpr double kEarthRadius = 6371000.0;

SurfaceFields with_grid(std::vector<double> lat, std::vector<double> lon, std::size_t nx, std::size_t ny,
                        vorlant_core::NativeGridProjection projection) {
    SurfaceFields s;
    s.nx = nx;
    s.ny = ny;
    s.lat = std::move(lat);
    s.lon = std::move(lon);
    s.native_projection = projection;
    const std::size_t n = nx * ny;
    s.psfc_pa.assign(n, 100000);
    s.orography_m.assign(n, 0);
    s.t2_k.assign(n, 290);
    s.q2_kgkg.assign(n, 0.01);
    s.u10_ms.assign(n, 0);
    s.v10_ms.assign(n, 0);
    return s;
}

// One stored 850 hPa level holding the given temperature and wind.
PressureFields at_850(std::vector<double> t, std::vector<double> u, std::vector<double> v) {
    PressureFields p;
    p.levels_hpa = {850};
    p.gh_m_3d.assign(t.size(), 1500);
    p.qvapor_kgkg_3d.assign(t.size(), 0.005);
    p.temperature_c_3d = std::move(t);
    p.u_ms_3d = std::move(u);
    p.v_ms_3d = std::move(v);
    return p;
}

std::vector<double> advection_850(const SurfaceFields& s, const PressureFields& p) {
    const std::vector<DerivedRecipe> recipe = {R::TemperatureAdvection850mb};
    auto fields = compute_derived_fields_generic(s, p, recipe);
    EXPECT_TRUE(fields.has_value()) << (fields ? "" : fields.error().message());
    return fields ? *fields->temperature_advection_850mb_cph : std::vector<double>{};
}

// T = a * sin(longitude) with a constant westerly u and no v: the advection
// is -u a cos(longitude) / (R cos phi) on every row, the seam's columns too.
// With one mean dx for the whole grid it came out wrong by the ratio of the
// row's spacing to the mean (x1.57 at the equator, x0.27 at 80 degrees).
TEST(TemperatureAdvection, GlobalGridUsesEachRowsOwnSpacing) {
    const std::size_t nx = 1440, ny = 721, n = nx * ny;
    std::vector<double> lat(n), lon(n), t(n);
    for (std::size_t y = 0; y < ny; ++y) {
        for (std::size_t x = 0; x < nx; ++x) {
            lat[y * nx + x] = 90.0 - 0.25 * static_cast<double>(y);
            lon[y * nx + x] = -179.75 + 0.25 * static_cast<double>(x);  // as decoded: -179.75 .. 180
        }
    }
    const double a = 2.0;  // degrees C per radian of longitude
    const double u = 10.0;
    for (std::size_t i = 0; i < n; ++i) t[i] = a * std::sin(lon[i] * kRad);
    const SurfaceFields s =
        with_grid(lat, lon, nx, ny, vorlant_core::NativeGridProjection{vorlant_core::NativeGridProjection::Geographic{}});
    const auto adv = advection_850(s, at_850(t, std::vector<double>(n, u), std::vector<double>(n, 0.0)));
    ASSERT_EQ(adv.size(), n);
    for (double phi : {0.0, 45.0, -45.0, 80.0}) {
        const auto row = static_cast<std::size_t>((90.0 - phi) / 0.25);
        for (std::size_t x : {std::size_t{0}, std::size_t{1}, nx / 2, nx - 1}) {
            const double expected =
                -u * a * std::cos(lon[row * nx + x] * kRad) / (kEarthRadius * std::cos(phi * kRad)) * 3600.0;
            EXPECT_NEAR(adv[row * nx + x] / expected, 1.0, 1e-5) << "latitude " << phi << " column " << x;
        }
    }
    // The pole rows have no spacing: NaN, not a number scaled by 1e13.
    EXPECT_TRUE(std::isnan(adv[0]));
    EXPECT_TRUE(std::isnan(adv[n - 1]));
}

// Rows that go round the globe have no edge: the advection at a place is
// the same whichever column the grid starts at. A 2.5 degree grid from 0
// (as GFS's), one from -180 (as ECMWF's) and a 1 degree one from 0 to 360
// with its seam column twice, each against the same globe turned half
// round, over a wave of 45 degrees: the seam columns were differenced
// one-sided, up to 0.045 degC/h (2.5 degrees) and 0.0075 (1 degree) off the
// same place inside the other grid; on the GFS example's 850 hPa, up to
// 1.5 degC/h off a periodic numpy difference of its ecCodes values.
TEST(TemperatureAdvection, RowsRoundTheGlobeAreDifferencedAcrossTheirSeam) {
    struct Row {
        const char* name;
        double lon0, dlon;
        std::size_t nx;
    };
    const Row table[] = {{"0..357.5", 0.0, 2.5, 144}, {"-180..177.5", -180.0, 2.5, 144}, {"0..360, seam twice", 0.0, 1.0, 361}};
    const std::size_t ny = 37;  // 90 N .. 90 S by 5 degrees
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        // The grid from lon0, and the same grid from lon0 + 180.
        const auto advection_from = [&](double lon0) {
            const std::size_t n = row.nx * ny;
            std::vector<double> lat(n), lon(n), t(n), u(n), v(n);
            for (std::size_t y = 0; y < ny; ++y) {
                for (std::size_t x = 0; x < row.nx; ++x) {
                    const std::size_t k = y * row.nx + x;
                    lat[k] = 90.0 - 5.0 * static_cast<double>(y);
                    lon[k] = lon0 + row.dlon * static_cast<double>(x);
                    const double c = std::cos(lat[k] * kRad);
                    t[k] = 10.0 * c * std::sin(8.0 * lon[k] * kRad) + 0.2 * lat[k];
                    u[k] = 12.0 + 5.0 * std::cos(3.0 * lon[k] * kRad);
                    v[k] = 4.0 * std::sin(2.0 * lon[k] * kRad);
                }
            }
            const SurfaceFields s = with_grid(lat, lon, row.nx, ny,
                                              vorlant_core::NativeGridProjection{vorlant_core::NativeGridProjection::Geographic{}});
            return std::pair{advection_850(s, at_850(t, u, v)), lon};
        };
        const auto [adv, lon] = advection_from(row.lon0);
        const auto [turned, turned_lon] = advection_from(row.lon0 + 180.0);
        ASSERT_EQ(adv.size(), row.nx * ny);
        ASSERT_EQ(turned.size(), row.nx * ny);
        double worst = 0.0, worst_lat = 0.0, worst_lon = 0.0;
        for (std::size_t y = 1; y + 1 < ny; ++y) {
            for (std::size_t x = 0; x < row.nx; ++x) {
                // The same place in the other grid.
                const double east = std::remainder(lon[x] - turned_lon[0], 360.0);
                const auto other = static_cast<std::size_t>(std::lround((east < 0 ? east + 360.0 : east) / row.dlon));
                const double off = std::fabs(adv[y * row.nx + x] - turned[y * row.nx + other % row.nx]);
                if (off > worst) {
                    worst = off;
                    worst_lat = 90.0 - 5.0 * static_cast<double>(y);
                    worst_lon = lon[x];
                }
            }
        }
        EXPECT_LT(worst, 1e-9) << "degC/h at latitude " << worst_lat << ", longitude " << worst_lon;
    }
}

// The same on the GFS example (2.5 degrees, 0 .. 357.5) as decoded, 850 hPa:
// by its seam it was up to 1.36 degC/h (at 65 N) off the same places inside
// the globe turned half round.
TEST(TemperatureAdvection, TheGfsExampleIsDifferencedAcrossItsSeam) {
    const std::filesystem::path file = "/usr/share/doc/python-grib-doc/examples/gfs.t12z.pgrbf120.2p5deg.grib2";
    if (!std::filesystem::exists(file)) GTEST_SKIP() << "python-grib-doc is not installed";
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = vorlant_io::ReadAt::of(*vorlant_core::CycleSpec::make("20110110", 12), 120);
    // The grid of the 850 hPa temperature, at 64 bits.
    const auto t_want = vorlant_io::FieldWant::of(vorlant_io::Read::IsobaricTemperature, vorlant_io::FieldWant::Each::Level);
    const auto points = vorlant_io::load_grid_points64_from_bytes(vorlant_core::ModelId::Gfs, bytes, std::nullopt,
                                                                  std::span(&t_want, 1), t_want, at);
    ASSERT_TRUE(points) << points.error().message();
    ASSERT_TRUE(*points);
    const vorlant_io::GridPoints64* grid = &**points;
    const auto pressure = gridded::decode_pressure_with_shape(bytes, at, vorlant_base::MapEnvironment{});
    ASSERT_TRUE(pressure) << pressure.error().message();
    const PressureFields& p = pressure->first;
    const std::size_t nx = grid->nx, ny = grid->ny, n = nx * ny;
    std::size_t k = 0;
    while (k < p.levels_hpa.size() && p.levels_hpa[k] != 850) ++k;
    ASSERT_LT(k, p.levels_hpa.size());
    ASSERT_EQ(p.temperature_c_3d.size(), p.levels_hpa.size() * n);
    // The 850 hPa level, its columns starting at column `from`.
    const auto advection_from = [&](std::size_t from) {
        std::vector<double> lat(n), lon(n), t(n), u(n), v(n);
        for (std::size_t y = 0; y < ny; ++y) {
            for (std::size_t x = 0; x < nx; ++x) {
                const std::size_t to = y * nx + x, of = y * nx + (x + from) % nx;
                lat[to] = grid->lat[of];
                lon[to] = grid->lon[of];
                t[to] = p.temperature_c_3d[k * n + of];
                u[to] = p.u_ms_3d[k * n + of];
                v[to] = p.v_ms_3d[k * n + of];
            }
        }
        return advection_850(with_grid(lat, lon, nx, ny, *grid->projection), at_850(t, u, v));
    };
    const auto adv = advection_from(0), turned = advection_from(nx / 2);
    ASSERT_EQ(adv.size(), n);
    ASSERT_EQ(turned.size(), n);
    double worst = 0.0;
    std::size_t worst_at = 0;
    for (std::size_t y = 1; y + 1 < ny; ++y) {
        for (std::size_t x = 0; x < nx; ++x) {
            const double off = std::fabs(adv[y * nx + x] - turned[y * nx + (x + nx - nx / 2) % nx]);
            if (off > worst) {
                worst = off;
                worst_at = y * nx + x;
            }
        }
    }
    EXPECT_LT(worst, 1e-9) << "degC/h at " << grid->lat[worst_at] << ", " << grid->lon[worst_at];
}

// An HRRR-like Lambert grid; its winds grid-relative (flags 0x38, as HRRR's)
// or earth-relative (0x30, as an NDFD file's).
SurfaceFields lambert_grid(std::size_t nx, std::size_t ny, bool winds_grid_relative = true) {
    tarnwell::grib2::parser::GridDefinition g;
    g.resolution_flags = winds_grid_relative ? 0x38 : 0x30;
    g.template_number = 30;
    g.shape_of_earth = 6;
    g.nx = static_cast<std::uint32_t>(nx);
    g.ny = static_cast<std::uint32_t>(ny);
    g.lat1 = 30.0;
    g.lon1 = 260.0;
    g.dx = g.dy = 3000.0;
    g.latin1 = g.latin2 = g.lad = 38.5;
    g.lov = 262.5;
    g.scanning_mode = 0x40;
    auto coordinates = tarnwell::grib2::grid::grid_latlon(g);
    std::vector<double> values(nx * ny);
    vorlant_io::normalize_grid_rows(g, values, coordinates.latitudes, coordinates.longitudes);
    return with_grid(coordinates.latitudes, coordinates.longitudes, nx, ny, vorlant_io::native_projection(g));
}

// Winds earth-relative in the file are turned onto the grid's axes before
// they meet the grid's derivatives: a westerly over a temperature that varies
// with latitude alone advects nothing, whichever way the file gives the
// wind. Taken as grid-relative, the earth-relative westerly crossed the
// isotherms where the meridians lean, +1 to -1 degC/h across the map.
TEST(TemperatureAdvection, WindsTakenAlongTheGridsAxesWhateverTheirFrame) {
    const std::size_t nx = 120, ny = 80, n = nx * ny;
    const SurfaceFields earth = lambert_grid(nx, ny, false), grid = lambert_grid(nx, ny, true);
    std::vector<double> t(n), u_earth(n, 15.0), v_earth(n, 0.0), u_grid(n), v_grid(n);
    // 1 degC per degree of latitude, colder to the north.
    for (std::size_t i = 0; i < n; ++i) t[i] = -earth.lat[i];
    // The same westerly as grid-relative components, turned by hand with the
    // cone's angle: n = sin(38.5 deg), angle -n (lon - lov).
    const double cone = std::sin(38.5 * kRad);
    for (std::size_t i = 0; i < n; ++i) {
        double dl = earth.lon[i] - 262.5;
        while (dl > 180.0) dl -= 360.0;
        while (dl < -180.0) dl += 360.0;
        const double a = -cone * dl * kRad;
        u_grid[i] = u_earth[i] * std::cos(a);
        v_grid[i] = -u_earth[i] * std::sin(a);
    }
    const auto from_earth = advection_850(earth, at_850(t, u_earth, v_earth));
    const auto from_grid = advection_850(grid, at_850(t, u_grid, v_grid));
    ASSERT_EQ(from_earth.size(), n);
    // Within the grid's second-order differences of a field that is linear in
    // latitude, not on the plane: 0.002 degC/h against 15 m/s over 1 degC
    // per degree (0.49 degC/h when it crosses the isotherms).
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        worst = std::max({worst, std::fabs(from_earth[i]), std::fabs(from_grid[i])});
        EXPECT_NEAR(from_earth[i], from_grid[i], 1e-9) << i;
    }
    EXPECT_LT(worst, 0.01);
}

// On a projected grid one mean dx and dy serve. T rising by b per column
// with a constant u gives -u b / dx. T rising by c per row southwards (rows
// run north to south) with a southerly v: warm air comes from the south,
// +v c / dy; taken along the row index with a positive dy (as one reading
// of the mean spacing gives) it came out as cold advection, -v c / dy.
TEST(TemperatureAdvection, LambertGridUsesTheMeanSpacing) {
    const std::size_t nx = 60, ny = 40, n = nx * ny;
    const SurfaceFields s = lambert_grid(nx, ny);
    ASSERT_TRUE(std::holds_alternative<vorlant_core::NativeGridProjection::LambertConformal>(
        s.native_projection->value));
    ASSERT_GT(s.lat[0], s.lat[n - 1]);
    const auto [dx, dy] = estimate_grid_spacing_m(s).value();
    const double b = 0.3, c = 0.2, u = 12.0, v = 7.0;
    std::vector<double> along_rows(n), along_columns(n);
    for (std::size_t i = 0; i < n; ++i) {
        along_rows[i] = b * static_cast<double>(i % nx);
        along_columns[i] = c * static_cast<double>(i / nx);
    }
    const auto x_term = advection_850(s, at_850(along_rows, std::vector<double>(n, u), std::vector<double>(n, 0.0)));
    const auto y_term =
        advection_850(s, at_850(along_columns, std::vector<double>(n, 0.0), std::vector<double>(n, v)));
    for (std::size_t i : {std::size_t{0}, nx + 1, n / 2 + 7, n - 1}) {
        EXPECT_NEAR(x_term[i] / (-u * b / dx * 3600.0), 1.0, 1e-12) << i;
        EXPECT_NEAR(y_term[i] / (v * c / dy * 3600.0), 1.0, 1e-12) << i;
    }
    EXPECT_NEAR(dx, 3000.0, 60.0);  // the 3 km grid on the 6371 km sphere
}

}  // namespace
