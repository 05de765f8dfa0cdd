// The derived products against independent tools, on files and results that
// fixtures/make_derived_fixtures.py makes at test time (once per build tree):
//
// - native field extraction against ecCodes' reading of ecCodes-made files
//   (values exactly, NaN where ecCodes has a missing value; coordinates
//   within a 32-bit float step), on a 0.25-degree global grid stored
//   0..359.75 south to north and an HRRR-like Lambert grid;
// - level matching on messages written at 9000.2, 9000.25 and 9000.3 Pa;
// - grid spacing against pyproj.Geod(a=b=6371000) on ecCodes' coordinates;
// - the log-pressure slice against numpy.interp on random columns.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorlant_products/derived/grid_spacing.hpp"
#include "vorlant_products/derived/level_slice.hpp"
#include "vorlant_products/derived/thermo_native.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlant_products;
using thermo_native::NativeThermoFieldKind;
using vorlant_core::ModelId;
using K = NativeThermoFieldKind;

fs::path fixtures() {
    const char* dir = std::getenv("DERIVED_FIXTURES");
    return dir ? fs::path(dir) : fs::path();
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<double> read_f64(const fs::path& path) {
    const auto bytes = read_bytes(path);
    std::vector<double> out(bytes.size() / 8);
    std::memcpy(out.data(), bytes.data(), out.size() * 8);
    return out;
}

class DerivedReference : public ::testing::Test {
protected:
    void SetUp() override {
        if (fixtures().empty()) GTEST_SKIP() << "DERIVED_FIXTURES is not set (run through ctest)";
    }
};

void expect_same_values(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    std::size_t differ = 0, first = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const bool same = std::isnan(want[i]) ? std::isnan(got[i]) : got[i] == want[i];
        if (!same && differ++ == 0) first = i;
    }
    EXPECT_EQ(differ, 0u) << what << ": first at " << first << ": " << got[first] << " vs " << want[first];
}

void expect_same_coordinates(const std::vector<float>& got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(double(got[i]) - want[i]));
    EXPECT_LT(worst, 2e-5) << what;  // one 32-bit float step at 180 degrees is 1.5e-5
}

TEST_F(DerivedReference, NativeFieldsEqualEccodesOnTheGlobalAndLambertGrids) {
    struct Case {
        ModelId model;
        const char* grid;
        K kind;
        const char* key;
        const char* units;
    };
    const Case cases[] = {
        {ModelId::Gfs, "gfs", K::SurfaceCape, "0_7_6_1_0", "J/kg"},
        {ModelId::Gfs, "gfs", K::SurfaceCin, "0_7_7_1_0", "J/kg"},
        {ModelId::Gfs, "gfs", K::LiftedIndex, "0_7_192_1_0", "?"},
        {ModelId::Gfs, "gfs", K::MixedLayerCape, "0_7_6_108_9000", "J/kg"},
        {ModelId::Gfs, "gfs", K::MostUnstableCape, "0_7_6_108_25500", "J/kg"},
        {ModelId::Hrrr, "hrrr", K::SurfaceCape, "0_7_6_1_0", "J/kg"},
        {ModelId::Hrrr, "hrrr", K::SurfaceLcl, "0_3_5_5_0", "gpm"},
        {ModelId::Hrrr, "hrrr", K::MixedLayerCape, "0_7_6_108_9000", "J/kg"},
        // rrfs-a's layer proxy is the same message of another product.
        {ModelId::RrfsA, "hrrr", K::MostUnstableCape, nullptr, nullptr},
    };
    std::string loaded;
    std::vector<std::uint8_t> bytes;
    std::vector<double> lat, lon;
    for (const Case& c : cases) {
        if (loaded != c.grid) {
            loaded = c.grid;
            bytes = read_bytes(fixtures() / (loaded + "_native.grib2"));
            lat = read_f64(fixtures() / (loaded + ".lat.f64"));
            lon = read_f64(fixtures() / (loaded + ".lon.f64"));
        }
        const std::string what = std::string(c.grid) + " " + (c.key ? c.key : "none");
        auto field = thermo_native::extract_native_thermo_field(c.model, c.kind, bytes);
        ASSERT_TRUE(field.has_value()) << what << ": " << field.error().message();
        if (!c.key) {
            EXPECT_FALSE(field->has_value()) << what;  // no 255 hPa message in this file
            continue;
        }
        ASSERT_TRUE(field->has_value()) << what;
        const auto& f = **field;
        EXPECT_EQ(f.units, c.units);
        expect_same_values(f.values, read_f64(fixtures() / (loaded + "." + c.key + ".f64")), what);
        expect_same_coordinates(f.grid.lat, lat, what + " latitudes");
        expect_same_coordinates(f.grid.lon, lon, what + " longitudes");
    }
}

TEST_F(DerivedReference, TheGlobalGridComesOutNorthToSouthFromTheDateLine) {
    const auto bytes = read_bytes(fixtures() / "gfs_native.grib2");
    const auto field = thermo_native::extract_native_thermo_field(ModelId::Gfs, K::SurfaceCape, bytes).value().value();
    ASSERT_EQ(field.grid.nx, 1440u);
    ASSERT_EQ(field.grid.ny, 721u);
    EXPECT_EQ(field.grid.lat.front(), 90.0f);
    EXPECT_EQ(field.grid.lat.back(), -90.0f);
    for (std::size_t row : {std::size_t{0}, std::size_t{360}, std::size_t{720}}) {
        EXPECT_EQ(field.grid.lon[row * 1440], -179.75f) << row;
        EXPECT_EQ(field.grid.lon[row * 1440 + 1439], 180.0f) << row;
    }
    EXPECT_EQ(field.parameter_name.empty(), false);
    EXPECT_EQ(field.level_value, 0.0);
    EXPECT_EQ(field.label, "surface CAPE");
    EXPECT_EQ(field.fetch_product, "pgrb2.0p25");
}

TEST_F(DerivedReference, LayerLevelsMatchWhenLessThanAQuarterPascalApart) {
    // 9000.25 Pa comes first in the file and is passed over; 9000.2 Pa is
    // taken. In the other file 9000.25 and 9000.3 Pa both fail.
    const auto near = read_bytes(fixtures() / "levels_9000p2.grib2");
    const auto field = thermo_native::extract_native_thermo_field(ModelId::Hrrr, K::MixedLayerCape, near).value();
    ASSERT_TRUE(field.has_value());
    EXPECT_NEAR(field->level_value, 9000.2, 1e-9);
    // Stored south to north: the northernmost row's last point is stored
    // at index 5 * 8 + 7, where the file holds 10 x the index.
    EXPECT_EQ(field->values[7], (5 * 8 + 7) * 10.0);
    const auto far = read_bytes(fixtures() / "levels_9000p25.grib2");
    EXPECT_FALSE(thermo_native::extract_native_thermo_field(ModelId::Hrrr, K::MixedLayerCape, far).value());
    // A model without a candidate reads nothing, whatever the bytes.
    EXPECT_FALSE(thermo_native::extract_native_thermo_field(ModelId::Nam, K::MixedLayerCape, near).value());
}

TEST_F(DerivedReference, GridSpacingEqualsPyprojGeodesics) {
    std::ifstream in(fixtures() / "spacing.txt");
    std::string grid;
    double dx = 0, dy = 0;
    int grids = 0;
    while (in >> grid >> dx >> dy) {
        gridded::SurfaceFields s;
        s.lat = read_f64(fixtures() / (grid + ".lat.f64"));
        s.lon = read_f64(fixtures() / (grid + ".lon.f64"));
        s.nx = grid == "gfs" ? 1440 : 1799;
        s.ny = s.lat.size() / s.nx;
        const auto spacing = derived::estimate_grid_spacing_m(s).value();
        EXPECT_NEAR(spacing.first / dx, 1.0, 1e-9) << grid;
        EXPECT_NEAR(spacing.second / dy, 1.0, 1e-9) << grid;
        ++grids;
    }
    EXPECT_EQ(grids, 2);
}

TEST_F(DerivedReference, LogPressureSliceEqualsNumpyInterp) {
    std::ifstream in(fixtures() / "slice.txt");
    std::size_t nz = 0, plane = 0;
    in >> nz >> plane;
    std::vector<double> targets;
    for (double t; in >> t;) targets.push_back(t);
    gridded::PressureFields p;
    p.levels_hpa = read_f64(fixtures() / "slice_levels.f64");
    p.pressure_3d_pa = read_f64(fixtures() / "slice_pressure.f64");
    p.temperature_c_3d = read_f64(fixtures() / "slice_field.f64");
    const auto refs = read_f64(fixtures() / "slice_refs.f64");
    ASSERT_EQ(p.levels_hpa.size(), nz);
    ASSERT_EQ(refs.size(), targets.size() * plane);
    for (std::size_t t = 0; t < targets.size(); ++t) {
        const auto slice = derived::pressure_level_slice_or_interp(p, p.temperature_c_3d, plane, targets[t]);
        ASSERT_TRUE(slice) << targets[t];
        std::size_t nan = 0;
        for (std::size_t j = 0; j < plane; ++j) {
            const double want = refs[t * plane + j];
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan((*slice)[j])) << targets[t] << " column " << j;
                ++nan;
                continue;
            }
            EXPECT_NEAR((*slice)[j], want, 1e-12 * std::max(1.0, std::abs(want))) << targets[t] << " column " << j;
        }
        EXPECT_GE(nan, 24u) << "the NaN and negative-pressure columns";
    }
}

}  // namespace
