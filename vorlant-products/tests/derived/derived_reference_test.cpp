// The derived products against independent tools, on files and results that
// fixtures/make_derived_fixtures.py makes at test time (once per build tree):
//
// - native field extraction against ecCodes' reading of ecCodes-made files
//   (values exactly, NaN where ecCodes has a missing value; coordinates
//   within a 32-bit float step), on a 0.25-degree global grid stored
//   0..359.75 south to north and an HRRR-like Lambert grid;
// - level matching on messages written at 9000.2, 9000.25 and 9000.3 Pa;
// - grid spacing against pyproj.Geod(a=b=6371000) on ecCodes' coordinates;
// - the log-pressure slice against numpy.interp on random columns;
// - on a small ecCodes-made surface and isobaric pair: the height above
//   ground against numpy, and every light recipe's field through the real
//   kernels against vorlant-calc called directly, bit for bit.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorlant_calc/derived.hpp"
#include "vorlant_calc/severe.hpp"
#include "vorlant_products/derived/computed_fields.hpp"
#include "vorlant_products/derived/grid_spacing.hpp"
#include "vorlant_products/derived/level_slice.hpp"
#include "vorlant_products/derived/thermo_native.hpp"
#include "vorlant_products/plans/height_agl.hpp"
#include "vorlant_products/plans/pressure_decode.hpp"
#include "vorlant_products/plans/surface_decode.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlant_products;
using thermo_native::NativeThermoFieldKind;
using vorlant_core::ModelId;
using K = NativeThermoFieldKind;
using derived::DerivedRecipe;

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
        {ModelId::Gfs, "gfs", K::LiftedIndex, "0_7_192_1_0", "K"},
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
        auto field = thermo_native::extract_native_thermo_field(c.model, c.kind, bytes, {});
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

// HRRR's lifted-index candidate read NCEP's local 0-7-198, which NCEP's table
// lists as leaf area index: a file holding LAI and no lifted index drew its
// LAI as HRRR's native lifted index. HRRR has no native lifted index now.
TEST_F(DerivedReference, LeafAreaIndexIsNoLiftedIndex) {
    const auto bytes = read_bytes(fixtures() / "hrrr_native.grib2");
    EXPECT_FALSE(thermo_native::candidate_spec(ModelId::Hrrr, K::LiftedIndex).has_value());
    EXPECT_FALSE(thermo_native::native_want(ModelId::Hrrr, K::LiftedIndex).has_value());
    const auto field = thermo_native::extract_native_thermo_field(ModelId::Hrrr, K::LiftedIndex, bytes, {});
    ASSERT_TRUE(field.has_value()) << field.error().message();
    EXPECT_FALSE(field->has_value()) << "drew " << (*field)->parameter_name << " as a lifted index";
}

TEST_F(DerivedReference, TheGlobalGridComesOutNorthToSouthFromTheDateLine) {
    const auto bytes = read_bytes(fixtures() / "gfs_native.grib2");
    const auto field = thermo_native::extract_native_thermo_field(ModelId::Gfs, K::SurfaceCape, bytes, {}).value().value();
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
    const auto field = thermo_native::extract_native_thermo_field(ModelId::Hrrr, K::MixedLayerCape, near, {}).value();
    ASSERT_TRUE(field.has_value());
    EXPECT_NEAR(field->level_value, 9000.2, 1e-9);
    // Stored south to north: the northernmost row's last point is stored
    // at index 5 * 8 + 7, where the file holds 10 x the index.
    EXPECT_EQ(field->values[7], (5 * 8 + 7) * 10.0);
    const auto far = read_bytes(fixtures() / "levels_9000p25.grib2");
    EXPECT_FALSE(thermo_native::extract_native_thermo_field(ModelId::Hrrr, K::MixedLayerCape, far, {}).value());
    // A model without a candidate reads nothing, whatever the bytes.
    EXPECT_FALSE(thermo_native::extract_native_thermo_field(ModelId::Nam, K::MixedLayerCape, near, {}).value());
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

struct Pair {
    gridded::SurfaceFields surface;
    gridded::PressureFields pressure;
};

Pair decode_pair() {
    Pair pair;
    const auto sfc = read_bytes(fixtures() / "pair_sfc.grib2");
    const auto prs = read_bytes(fixtures() / "pair_prs.grib2");
    pair.surface = gridded::decode_surface(vorlant_core::ModelId::Gfs, sfc, {}).value();
    pair.pressure = gridded::decode_pressure_with_shape(prs, {}).value().first;
    return pair;
}

void expect_bitwise(const std::optional<std::vector<double>>& got, const std::vector<double>& want,
                    const std::string& what) {
    ASSERT_TRUE(got.has_value()) << what;
    ASSERT_EQ(got->size(), want.size()) << what;
    EXPECT_EQ(std::memcmp(got->data(), want.data(), want.size() * sizeof(double)), 0) << what;
}

TEST_F(DerivedReference, HeightAboveGroundEqualsNumpy) {
    const Pair pair = decode_pair();
    ASSERT_EQ(pair.pressure.levels_hpa.size(), 17u);
    const std::size_t n = pair.surface.nx * pair.surface.ny;
    const auto hagl = gridded::height_agl_over_terrain(pair.pressure.gh_m_3d, pair.surface.orography_m, n, 17).value();
    const auto want = read_f64(fixtures() / "pair_hagl.f64");
    ASSERT_EQ(hagl.size(), want.size());
    EXPECT_EQ(std::memcmp(hagl.data(), want.data(), want.size() * sizeof(double)), 0);
    std::size_t underground = 0;
    for (std::size_t j = 0; j < n; ++j) underground += hagl[j] == 0.0 && hagl[n + j] == 1.0;
    EXPECT_GT(underground, 0u) << "the pair should have columns whose lowest levels lie below the ground";
}

// Every light recipe through compute_derived_fields_generic with the real
// kernels, and the same kernels called here directly on the same inputs
// (the levels broadcast to every point, numpy's height above ground, the
// stored 700 and 850 hPa planes, and the conversions written out).
TEST_F(DerivedReference, RealKernelsEqualVorlantCalcCalledDirectly) {
    namespace d = vorlant_calc::derived;
    namespace sv = vorlant_calc::severe;
    const Pair pair = decode_pair();
    const auto& s = pair.surface;
    const auto& p = pair.pressure;
    const std::size_t nx = s.nx, ny = s.ny, n = nx * ny, nz = p.levels_hpa.size();
    std::vector<DerivedRecipe> light;
    for (DerivedRecipe r : DerivedRecipe::all()) {
        if (!r.is_heavy()) light.push_back(r);
    }
    const auto fields = derived::compute_derived_fields_generic(s, p, light).value();

    std::vector<double> pressure_pa;
    for (double level : p.levels_hpa) pressure_pa.insert(pressure_pa.end(), n, level * 100.0);
    const auto hagl = read_f64(fixtures() / "pair_hagl.f64");
    const vorlant_calc::VolumeInputs volume{pressure_pa, p.temperature_c_3d, p.qvapor_kgkg_3d, hagl,
                                            p.u_ms_3d,   p.v_ms_3d,          nz};
    const vorlant_calc::SurfaceInputs sfc{s.psfc_pa, s.t2_k, s.q2_kgkg, s.u10_ms, s.v10_ms};
    const vorlant_calc::WindVolumeInputs wind{p.u_ms_3d, p.v_ms_3d, hagl, pressure_pa, s.psfc_pa, s.u10_ms, s.v10_ms,
                                              nx,        ny,        nz};
    const auto knots = [](std::vector<double> v) {
        for (double& x : v) x *= 1.9438445;
        return v;
    };

    const auto sb = sv::compute_cape_cin(nx, ny, volume, sfc, "sb").value();
    const auto ml = sv::compute_cape_cin(nx, ny, volume, sfc, "ml").value();
    const auto mu = sv::compute_cape_cin(nx, ny, volume, sfc, "mu").value();
    expect_bitwise(fields.sbcape_jkg, sb.cape_jkg, "sbcape");
    expect_bitwise(fields.sbcin_jkg, sb.cin_jkg, "sbcin");
    expect_bitwise(fields.sblcl_m, sb.lcl_m, "sblcl");
    expect_bitwise(fields.mlcape_jkg, ml.cape_jkg, "mlcape");
    expect_bitwise(fields.mlcin_jkg, ml.cin_jkg, "mlcin");
    expect_bitwise(fields.mucape_jkg, mu.cape_jkg, "mucape");
    expect_bitwise(fields.mucin_jkg, mu.cin_jkg, "mucin");
    expect_bitwise(fields.dcape_jkg, d::compute_dcape(nx, ny, volume, sfc).value(), "dcape");
    const auto state = d::compute_surface_thermo_state(nx, ny, sfc).value();
    expect_bitwise(fields.theta_e_2m_k, state.theta_e_k, "theta_e");
    expect_bitwise(fields.vpd_2m_hpa, state.vapor_pressure_deficit_hpa, "vpd");
    expect_bitwise(fields.dewpoint_depression_2m_c, state.dewpoint_depression_c, "dewpoint depression");
    expect_bitwise(fields.wetbulb_2m_c, state.wet_bulb_c, "wet bulb");
    expect_bitwise(fields.fire_weather_composite, state.fire_weather_index, "fire weather");
    expect_bitwise(fields.apparent_temperature_2m_c, d::compute_2m_apparent_temperature(nx, ny, sfc).value(),
                   "apparent temperature");
    expect_bitwise(fields.heat_index_2m_c, state.heat_index_c, "heat index");
    expect_bitwise(fields.wind_chill_2m_c, state.wind_chill_c, "wind chill");
    expect_bitwise(fields.surface_u10_ms, s.u10_ms, "u10");
    expect_bitwise(fields.surface_v10_ms, s.v10_ms, "v10");
    expect_bitwise(fields.lifted_index_c, d::compute_lifted_index(nx, ny, volume, sfc).value(), "lifted index");
    expect_bitwise(fields.lapse_rate_700_500_cpkm, d::compute_lapse_rate_700_500(nx, ny, volume, sfc).value(),
                   "lapse rate 700-500");
    expect_bitwise(fields.lapse_rate_0_3km_cpkm, d::compute_lapse_rate_0_3km(nx, ny, volume, sfc).value(),
                   "lapse rate 0-3 km");
    const auto shear06 = d::compute_shear_06km(wind).value();
    const auto srh01 = d::compute_srh_01km_hemispheric(wind, s.lat).value();
    const auto srh03 = d::compute_srh_03km_hemispheric(wind, s.lat).value();
    expect_bitwise(fields.shear_01km_kt, knots(d::compute_shear_01km(wind).value()), "shear 0-1 km");
    expect_bitwise(fields.shear_06km_kt, knots(shear06), "shear 0-6 km");
    expect_bitwise(fields.srh_01km_m2s2, srh01, "srh 0-1 km");
    expect_bitwise(fields.srh_03km_m2s2, srh03, "srh 0-3 km");
    expect_bitwise(fields.ehi_01km, d::compute_ehi_01km(nx, ny, sb.cape_jkg, srh01).value(), "ehi 0-1 km");
    expect_bitwise(fields.ehi_03km, d::compute_ehi_03km(nx, ny, sb.cape_jkg, srh03).value(), "ehi 0-3 km");
    expect_bitwise(fields.stp_fixed, sv::compute_stp_fixed({sb.cape_jkg, sb.lcl_m, srh01, shear06, nx, ny}).value(),
                   "stp");
    expect_bitwise(fields.scp_mu_03km_06km_proxy,
                   sv::compute_scp_effective({mu.cape_jkg, srh03, shear06, nx, ny}).value(), "scp");
    // A Lambert grid: the mean spacing, the y derivative northwards. Its
    // winds are earth-relative (flags 48, as ecCodes writes them), so the
    // maps turn them onto the grid's axes before they meet its derivatives:
    // by hand, the tangent cone's angle -sin(38.5 deg) (lon - 262.5 deg).
    // (They were taken along the axes as they came.)
    const auto [dx, dy] = derived::estimate_grid_spacing_m(s).value();
    const double cone = std::sin(38.5 * M_PI / 180.0);
    std::vector<double> cos_a(n), sin_a(n);
    for (std::size_t i = 0; i < n; ++i) {
        double dl = s.lon[i] - 262.5;
        while (dl > 180.0) dl -= 360.0;
        while (dl < -180.0) dl += 360.0;
        cos_a[i] = std::cos(-cone * dl * M_PI / 180.0);
        sin_a[i] = std::sin(-cone * dl * M_PI / 180.0);
    }
    ASSERT_GT(s.lat[0], s.lat[n - 1]);
    for (const auto& [level, member] :
         {std::pair{700.0, &fields.temperature_advection_700mb_cph}, {850.0, &fields.temperature_advection_850mb_cph}}) {
        std::size_t k = 0;
        while (p.levels_hpa[k] != level) ++k;
        const auto plane = [&](const std::vector<double>& v) {
            return std::vector<double>(v.begin() + k * n, v.begin() + (k + 1) * n);
        };
        const std::vector<double> east = plane(p.u_ms_3d), north = plane(p.v_ms_3d);
        std::vector<double> u(n), v(n);
        for (std::size_t i = 0; i < n; ++i) {
            u[i] = east[i] * cos_a[i] + north[i] * sin_a[i];
            v[i] = -east[i] * sin_a[i] + north[i] * cos_a[i];
        }
        auto per_second =
            d::compute_temperature_advection_850mb({plane(p.temperature_c_3d), u, v, nx, ny, dx, -dy}).value();
        for (double& x : per_second) x *= 3600.0;
        // The projector's angle and the cone's formula part in the last digits.
        ASSERT_TRUE(member->has_value());
        ASSERT_EQ((*member)->size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            if (std::isnan(per_second[i])) {
                EXPECT_TRUE(std::isnan((**member)[i])) << level << " " << i;
                continue;
            }
            EXPECT_NEAR((**member)[i], per_second[i], 1e-9 + 1e-9 * std::fabs(per_second[i])) << level << " " << i;
        }
    }
    // Something to compare: the pair is unstable somewhere.
    EXPECT_GT(*std::max_element(sb.cape_jkg.begin(), sb.cape_jkg.end()), 100.0);
}

}  // namespace
