// Surface and pressure decodes against ecCodes' reading of the same bytes,
// on model-shaped files that ecCodes wrote (fixtures/make_plans_grib_fixtures.py):
// an HRRR-style Lambert grid, a 0.25-degree global grid stored 0..359.75, an
// HRRR-Alaska-like polar-stereographic grid, all with rows stored south to
// north.
//
// ecCodes gives values (missing points as its missing value) and
// coordinates in storage order. The system's row order is written out again
// here: rows flipped to run north to south, longitudes above 180 less 360,
// and only the rows of the global latitude/longitude grid rotated to start at
// their westernmost point; the polar-stereographic rows, which cross 180
// degrees, stay whole. The unit conversions are applied to ecCodes' values.
// Every value must then equal the decode exactly (NaN where ecCodes has a
// missing value), every coordinate within 1e-6 degrees.

#include <eccodes.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <tuple>

#include "eccodes_reference.hpp"
#include "plans_test_support.hpp"
#include "vorlant_products/plans/pressure_decode.hpp"
#include "vorlant_products/plans/surface_decode.hpp"

namespace {

using namespace plans_test;
using namespace vorlant_products::gridded;
using vorlant_core::NativeGridProjection;

fs::path fixtures() {
    const char* dir = std::getenv("PLANS_GRIB_FIXTURES");
    return dir ? fs::path(dir) : fs::path();
}

struct SurfaceFile {
    const char* name;
    NativeGridProjection projection;
};

TEST(DecodeAgainstEccodes, SurfaceFields) {
    if (fixtures().empty()) GTEST_SKIP() << "PLANS_GRIB_FIXTURES is not set (run through ctest)";
    const SurfaceFile files[] = {
        {"hrrr_sfc", {NativeGridProjection::LambertConformal{38.5, 38.5, -97.5}}},
        {"gfs_sfc", {NativeGridProjection::Geographic{}}},
        {"hrrrak_sfc", {NativeGridProjection::PolarStereographic{60, -135, false}}},
    };
    for (const SurfaceFile& file : files) {
        SCOPED_TRACE(file.name);
        const fs::path path = fixtures() / (std::string(file.name) + ".grib2");
        const Reference ref = read_with_eccodes(path, true);
        const auto decoded = vorlant_products::gridded::decode_surface(vorlant_core::ModelId::Gfs, read_bytes(path), {});
        ASSERT_TRUE(decoded) << decoded.error().message();
        const SurfaceFields& s = *decoded;
        EXPECT_EQ(s.nx, ref.nx);
        EXPECT_EQ(s.ny, ref.ny);
        EXPECT_EQ(s.native_projection, file.projection);
        expect_coordinates(s.lat, s.lon, ref);
        const auto at = [&](Key k) { return ref.values.at(k); };
        expect_values(s.psfc_pa, at({0, 3, 0, 1, 0}), "surface pressure");
        expect_values(s.orography_m, at({0, 3, 5, 1, 0}), "terrain");
        EXPECT_FALSE(s.orography_missing);
        expect_values(s.t2_k, at({0, 0, 0, 103, 2}), "2 m temperature");
        expect_values(s.q2_kgkg, mixing_ratio(at({0, 1, 0, 103, 2})), "2 m mixing ratio");
        expect_values(s.u10_ms, at({0, 2, 2, 103, 10}), "10 m u");
        expect_values(s.v10_ms, at({0, 2, 3, 103, 10}), "10 m v");
        ASSERT_TRUE(s.native_sbcape_jkg && s.native_mlcape_jkg && s.native_mucape_jkg && s.native_pblh_m);
        expect_values(*s.native_sbcape_jkg, at({0, 7, 6, 1, 0}), "surface CAPE");
        expect_values(*s.native_mlcape_jkg, at({0, 7, 6, 108, 9000}), "90-0 hPa CAPE");
        expect_values(*s.native_mucape_jkg, at({0, 7, 6, 108, 25500}), "255-0 hPa CAPE");
        expect_values(*s.native_pblh_m, at({0, 3, 196, 1, 0}), "boundary layer height");
        if (std::string_view(file.name) == "hrrr_sfc") {
            EXPECT_TRUE(std::any_of(s.t2_k.begin(), s.t2_k.end(), [](double v) { return std::isnan(v); }));
        }
        if (std::string_view(file.name) == "gfs_sfc") {
            EXPECT_EQ(s.lon.front(), -179.75);
            EXPECT_EQ(s.lon[1439], 180.0);
            EXPECT_EQ(s.lat.front(), 90.0);
        }
        if (std::string_view(file.name) == "hrrrak_sfc") {
            // Rows stay whole: the longitudes of some rows cross 180 degrees
            // (they drop from about 180 to about -180 inside the row).
            std::size_t crossing = 0;
            for (std::size_t r = 0; r < s.ny; ++r) {
                for (std::size_t c = 1; c < s.nx; ++c) crossing += s.lon[r * s.nx + c] < s.lon[r * s.nx + c - 1] - 180;
            }
            EXPECT_GT(crossing, 0u);
        }
    }
}

TEST(DecodeAgainstEccodes, PressureLevels) {
    if (fixtures().empty()) GTEST_SKIP() << "PLANS_GRIB_FIXTURES is not set (run through ctest)";
    for (const char* name : {"hrrr_prs", "gfs_prs"}) {
        SCOPED_TRACE(name);
        const fs::path path = fixtures() / (std::string(name) + ".grib2");
        // The rows of the global grid rotate by what its longitudes say;
        // the pressure record has no coordinates of its own.
        const Reference ref = read_with_eccodes(path, std::string_view(name) == "gfs_prs");
        const auto decoded = decode_pressure_with_shape(read_bytes(path), {}, vorlant_base::MapEnvironment{});
        ASSERT_TRUE(decoded) << decoded.error().message();
        const PressureFields& p = decoded->first;
        EXPECT_EQ(decoded->second, (GridShape{ref.nx, ref.ny}));
        EXPECT_EQ(p.levels_hpa, (std::vector<double>{1000, 850, 500}));
        const std::size_t n = ref.nx * ref.ny;
        const auto volume = [&](long category, long number, auto convert) {
            std::vector<double> out;
            out.reserve(3 * n);
            for (long level : {100000L, 85000L, 50000L}) {
                const auto& v = ref.values.at({0, category, number, 100, level});
                for (double x : v) out.push_back(convert(x));
            }
            return out;
        };
        const auto same = [](double x) { return x; };
        expect_values(p.temperature_c_3d, volume(0, 0, [](double k) { return k - 273.15; }), "temperature");
        expect_values(p.qvapor_kgkg_3d, mixing_ratio(volume(1, 0, same)), "mixing ratio");
        expect_values(p.u_ms_3d, volume(2, 2, same), "u");
        expect_values(p.v_ms_3d, volume(2, 3, same), "v");
        expect_values(p.gh_m_3d, volume(3, 5, same), "height");
        ASSERT_TRUE(p.omega_pa_s_3d);
        expect_values(*p.omega_pa_s_3d, volume(2, 8, same), "vertical velocity");
        EXPECT_EQ(p.temperature_c_3d.size(), 3 * n);
        EXPECT_TRUE(std::any_of(p.temperature_c_3d.begin(), p.temperature_c_3d.end(), [](double v) { return std::isnan(v); }));
    }
}

}  // namespace
