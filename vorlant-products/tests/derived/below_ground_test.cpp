// Isobaric levels below the ground: a model extrapolates them under the
// terrain, and their heights above ground are clamped to 0, 1, 2 ... m. Every
// derived field, light and heavy, must read the same column whether or not
// such levels were stored: the surface, then the levels above it.

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorlant_products/derived/computed_fields.hpp"
#include "vorlant_products/derived/heavy_ecape.hpp"
#include "vorlant_products/plans/heavy_volume.hpp"
#include "vorlant_products/plans/shared_context.hpp"

namespace {

using namespace vorlant_products;
using derived::DerivedRecipe;
using R = DerivedRecipe;

constexpr double kG = 9.80665, kRd = 287.04749097718457;

// A standard-like atmosphere: 288 K at sea level, 6.5 K/km to 11 km, then
// isothermal; height (m above sea level) of pressure p (hPa).
double height_of(double p_hpa) {
    const double p11 = 1013.25 * std::pow(216.65 / 288.15, kG / (kRd * 0.0065));
    if (p_hpa >= p11) return 288.15 / 0.0065 * (1.0 - std::pow(p_hpa / 1013.25, kRd * 0.0065 / kG));
    return 11000.0 + kRd * 216.65 / kG * std::log(p11 / p_hpa);
}

struct Column {
    double psfc_hpa;
    bool keep_below_ground;  // store the levels at and below the surface too
};

// One point: the surface at psfc_hpa over terrain of that height, the
// isobaric levels 1000 .. 100 hPa. Above the ground a warm, moist layer
// under dry air aloft and a wind veering and strengthening with height;
// below it made-up extrapolated values (hot, saturated, a strong wind from
// another direction), as a model would write them.
std::pair<gridded::SurfaceFields, gridded::PressureFields> pair_of(const Column& c) {
    const double ground = height_of(c.psfc_hpa);
    gridded::SurfaceFields s;
    s.nx = s.ny = 1;
    s.lat = {38.0};
    s.lon = {-105.0};
    s.psfc_pa = {c.psfc_hpa * 100.0};
    s.orography_m = {ground};
    s.t2_k = {301.0};
    s.q2_kgkg = {0.011};
    s.u10_ms = {-1.0};
    s.v10_ms = {4.0};
    gridded::PressureFields p;
    for (double level : {1000., 975., 950., 925., 900., 875., 850., 825., 800., 775., 750., 725., 700., 675., 650.,
                         625., 600., 575., 550., 500., 450., 400., 350., 300., 250., 200., 150., 100.}) {
        const double above = height_of(level) - ground;
        if (above <= 0.0 && !c.keep_below_ground) continue;
        p.levels_hpa.push_back(level);
        p.gh_m_3d.push_back(height_of(level));
        if (above <= 0.0) {
            p.temperature_c_3d.push_back(45.0 + above / 100.0);
            p.qvapor_kgkg_3d.push_back(0.03);
            p.u_ms_3d.push_back(-25.0);
            p.v_ms_3d.push_back(-30.0 + above / 50.0);
            continue;
        }
        const double z = above / 1000.0;  // km above ground
        // 9 K/km in the lowest 2.5 km, 7 K/km above, isothermal from 11 km.
        const double t = 27.0 - 9.0 * std::min(z, 2.5) - 7.0 * std::clamp(z - 2.5, 0.0, 11.0 - 2.5 - ground / 1000.0);
        p.temperature_c_3d.push_back(t);
        p.qvapor_kgkg_3d.push_back(z < 1.5 ? 0.010 - 0.002 * z : 0.0012 * std::exp(-(z - 1.5) / 2.0));
        const double turn = std::min(z, 3.0) * 0.5;  // radians
        const double speed = 6.0 + 4.0 * std::min(z, 8.0);
        p.u_ms_3d.push_back(speed * std::sin(turn) + 2.0 * z);
        p.v_ms_3d.push_back(speed * std::cos(turn));
    }
    return {s, p};
}

bool same_bits(const std::optional<std::vector<double>>& a, const std::optional<std::vector<double>>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->size() != b->size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i) {
        if (std::bit_cast<std::uint64_t>((*a)[i]) != std::bit_cast<std::uint64_t>((*b)[i])) return false;
    }
    return true;
}

std::string text(const std::optional<std::vector<double>>& v) {
    return v && !v->empty() ? fmt::format("{}", (*v)[0]) : "absent";
}

const std::vector<DerivedRecipe> kColumnRecipes = {
    R::Sbcape,          R::Sbcin,         R::Sblcl,        R::Mlcape,         R::Mlcin,    R::Mucape,
    R::Mucin,           R::Dcape,         R::LiftedIndex,  R::LapseRate700500, R::LapseRate03km,
    R::BulkShear01km,   R::BulkShear06km, R::Srh01km,      R::Srh03km,        R::Ehi01km,  R::Ehi03km,
    R::StpFixed,        R::ScpMu03km06kmProxy};

}  // namespace

// Before, the wind and downdraft kernels read every stored level: SRH summed
// the 1 m layers under the ground, shear and Bunkers motion started from the
// extrapolated 1000 hPa wind, and the downdraft descended through
// underground air.
TEST(BelowGround, EveryColumnFieldReadsOnlyTheLevelsAboveTheSurface) {
    for (const double psfc : {850.0, 700.0, 600.0}) {
        SCOPED_TRACE(fmt::format("surface at {} hPa", psfc));
        const auto [s, with_p] = pair_of({psfc, true});
        const auto [s2, above_p] = pair_of({psfc, false});
        ASSERT_GT(with_p.levels_hpa.size(), above_p.levels_hpa.size());
        const auto with = derived::compute_derived_fields_generic(s, with_p, kColumnRecipes).value();
        const auto above = derived::compute_derived_fields_generic(s2, above_p, kColumnRecipes).value();
        for (std::size_t m = 0; m < derived::DerivedComputedFields::kMemberCount; ++m) {
            EXPECT_TRUE(same_bits(with.member(m), above.member(m)))
                << derived::DerivedComputedFields::member_name(m) << ": " << text(with.member(m)) << " with the levels"
                << " below the ground, " << text(above.member(m)) << " without";
        }
        // The column is not calm, dry or stable: the fields compared are not
        // zeros that any column would give.
        EXPECT_GT(std::fabs((*above.srh_01km_m2s2)[0]), 20.0);
        EXPECT_GT((*above.shear_06km_kt)[0], 20.0);
        EXPECT_GT((*above.dcape_jkg)[0], 100.0);
        EXPECT_GT((*above.sbcape_jkg)[0], 50.0);

        // The heavy panels: the triplet, and the helicity and shear of its
        // composites.
        const auto heavy = [](const gridded::SurfaceFields& sf, const gridded::PressureFields& pf) {
            const auto volume = gridded::prepare_heavy_volume_timed(sf, pf, false).value().first;
            return ecape::compute_ecape_map_fields_with_prepared_volume(sf, pf, volume).value();
        };
        const auto heavy_with = heavy(s, with_p), heavy_above = heavy(s2, above_p);
        ASSERT_EQ(heavy_with.size(), heavy_above.size());
        for (std::size_t i = 0; i < heavy_with.size(); ++i) {
            EXPECT_TRUE(same_bits(heavy_with[i].values, heavy_above[i].values))
                << shared_context::weather_product_slug(heavy_with[i].product) << ": " << text(heavy_with[i].values)
                << " vs " << text(heavy_above[i].values);
        }
        // The light and heavy maps of the hour read one column: the heavy
        // 0-1 km EHI is the surface-based ECAPE times the light map's helicity.
        ASSERT_EQ(shared_context::weather_product_slug(heavy_above[10].product), "ecape_ehi_0_1km");
        EXPECT_DOUBLE_EQ(heavy_above[10].values[0], heavy_above[0].values[0] * (*above.srh_01km_m2s2)[0] / 160000.0);
    }
}
