// Page parameters, the watch type and the values both tables show.

#include <gtest/gtest.h>

#include <cmath>

#include "kelvane_math/thermo.hpp"
#include "pellorin/render/compositor.hpp"
#include "pellorin/render/skewt.hpp"
#include "pellorin/watch_type.hpp"
#include "render_support.hpp"

namespace {

using namespace pellorin_test;
namespace km = kelvane_math::thermo;
namespace comp = pellorin::render::compositor;
using pellorin::profile::Profile;

TEST(PageParameters, SupercellComposites) {
    const Profile p = supercell().profile();
    const comp::ComputedParams c = comp::compute_all_params(p);
    // Surface-based effective layer, right-mover to the right of the shear.
    EXPECT_EQ(c.eff_inflow_pbot, p.pres[p.sfc]);
    ASSERT_TRUE(c.eff_srh && c.eff_shear && c.stp_cin && c.stp_fixed && c.scp && c.ship && c.tehi && c.tts);
    EXPECT_GT(*c.eff_srh, 150.0);
    EXPECT_GT(*c.stp_cin, 1.0);
    // scp = (eff_srh / 50)(MU CAPE / 1000) × shear term (1 above 20 m/s)
    ASSERT_GT(*c.eff_shear, 20.0);
    EXPECT_NEAR(*c.scp, (*c.eff_srh / 50.0) * (c.mu_parcel.cape / 1000.0), 1e-9);
    EXPECT_NEAR(*c.ehi_0_1km, c.sb_parcel.cape * c.srh_0_1km.total / 160000.0, 1e-9);
    // The ECAPE slots stay NaN.
    EXPECT_TRUE(std::isnan(c.sb_ecape.ecape) && std::isnan(c.mu_ecape.el_agl));
    EXPECT_TRUE(c.max_temp && c.frz_level_agl && c.wbz_agl && c.k_index && c.precip_water);
}

TEST(PageParameters, MissingLayerFailedBunkersAndCalmWind) {
    {  // stable and dry: no effective inflow layer
        Levels l;
        for (int k = 0; k <= 80; ++k) {
            const double z = 100.0 * k;
            l.add(1000.0 * std::exp(-z / 8000.0), z, 10.0 - 0.004 * z, -30.0 - 0.004 * z, 10.0 + 0.002 * z, 0.0);
        }
        const comp::ComputedParams c = comp::compute_all_params(l.profile());
        EXPECT_TRUE(std::isnan(c.eff_inflow_pbot) && std::isnan(c.eff_inflow_ptop));
        EXPECT_FALSE(c.eff_srh || c.eff_shear || c.stp_cin || c.scp || c.vtp_mod);
        EXPECT_TRUE(std::isnan(comp::watch_inputs(l.profile(), c).eff_inflow_pbot));
    }
    {  // a profile ending below 6 km: no Bunkers motion, so no helicity and its composites
        const Profile p = below(supercell(), 5000.0).profile();
        const comp::ComputedParams c = comp::compute_all_params(p);
        EXPECT_TRUE(std::isnan(c.bunkers_right.first) && std::isnan(c.bunkers_left.second));
        EXPECT_TRUE(std::isnan(c.srh_0_1km.total) && std::isnan(c.critical_angle));
        EXPECT_FALSE(c.stp_fixed || c.tehi || c.tts || c.ehi_0_1km || c.ehi_0_3km);
    }
    {  // calm at 1 km: direction 0 and speed 0, not NaN
        const Profile p = supercell().profile();
        Levels l = supercell();
        for (std::size_t i = 0; i < l.p.size(); ++i) {
            if (l.h[i] >= 900.0 && l.h[i] <= 1100.0) l.u[i] = l.v[i] = 0.0;
        }
        const comp::ComputedParams c = comp::compute_all_params(l.profile());
        EXPECT_EQ(c.wind_1km_dir, 0.0);
        EXPECT_EQ(c.wind_1km_spd, 0.0);
    }
}

TEST(PageParameters, WatchTypeFromSurfaceBasedLayers) {
    // The effective layer's base goes to the watch rules as its height above
    // ground: 0 for a layer based at the surface (a pressure never equals 0).
    struct Case {
        double r, top;
        std::uint8_t code;
    };
    for (const Case k : {Case{15, 20, 1}, Case{12, 0, 2}, Case{10, 0, 3}}) {
        const Profile p = supercell(k.r, k.top).profile();
        const comp::ComputedParams c = comp::compute_all_params(p);
        const auto in = comp::watch_inputs(p, c);
        EXPECT_EQ(in.eff_inflow_pbot, 0.0);
        EXPECT_EQ(c.watch_type, k.code) << k.r << " " << k.top << " stp_cin " << in.stp_cin << " 0-8 km shear "
                                        << in.shear_0_8km_mag;
        EXPECT_EQ(pellorin::watch_type::possible_watch(in).front(), c.watch_type);
    }
    // Code 0 needs aux1 >= 15, which the page fills with NaN: the page's own
    // record of a strong supercell reaches it once aux1 is given.
    const Profile p = supercell(25, 10).profile();
    auto in = comp::watch_inputs(p, comp::compute_all_params(p));
    EXPECT_EQ(pellorin::watch_type::possible_watch(in).front(), 1);
    in.aux1 = 15.0;
    EXPECT_EQ(pellorin::watch_type::possible_watch(in).front(), 0);
}

TEST(TableValues, LapseRatesAndLayers) {
    // 6.5 °C/km from the surface; lapse rates are of virtual temperature
    // (the maps' rule), so the dewpoint of -20 °C takes its part: by hand,
    // the virtual temperatures at the two ends (levels 0 and 15).
    Levels l;
    for (int k = 0; k <= 60; ++k) l.add(1000.0 * std::exp(-k * 200.0 / 8000.0), 200.0 * k, 20.0 - 1.3 * k, -20.0);
    const Profile p = l.profile();
    const double p15 = 1000.0 * std::exp(-15 * 200.0 / 8000.0);
    const double tv0 = km::lapse_rate_virtual_temperature_c(1000.0, 20.0, -20.0),
                 tv15 = km::lapse_rate_virtual_temperature_c(p15, 20.0 - 1.3 * 15, -20.0);
    EXPECT_NEAR(comp::lapse_rate_agl(p, 0.0, 3000.0), (tv0 - tv15) / 3.0, 1e-9);
    EXPECT_NEAR(comp::lapse_rate_agl(p, 0.0, 3000.0), 6.5, 0.02);
    EXPECT_TRUE(std::isnan(comp::lapse_rate_agl(p, 11000.0, 14000.0)));  // above the top
    EXPECT_TRUE(std::isnan(comp::lapse_rate_agl(p, 1000.0, 1000.0)));
    Levels twin;  // two levels at one height: the first of the pair
    twin.add(1000, 0, 20, 0);
    twin.add(990, 100, 19, 0);
    twin.add(985, 100, 15, 0);
    twin.add(900, 900, 10, 0);
    EXPECT_NEAR(comp::lapse_rate_agl(twin.profile(), 0.0, 100.0),
                (km::lapse_rate_virtual_temperature_c(1000, 20, 0) - km::lapse_rate_virtual_temperature_c(990, 19, 0)) /
                    100.0 * 1000.0,
                1e-9);
    const auto idx = comp::wind_indices_in_layer(p, 0.0, 1000.0);
    ASSERT_FALSE(idx.empty());
    EXPECT_EQ(idx.front(), p.sfc);
    EXPECT_EQ(idx.size(), 6u);

    const comp::ComputedParams c = comp::compute_all_params(p);
    const comp::LayerKinematics none = comp::layer_kinematics(p, c, NAN, 500.0, 0.0, 1000.0);
    EXPECT_TRUE(std::isnan(none.srh) && std::isnan(none.shear) && std::isnan(none.srw_dir) && std::isnan(none.ehi));
}

TEST(TableValues, Composites) {
    const Profile p = supercell().profile();
    comp::ComputedParams c = comp::compute_all_params(p);
    const auto values = [&] { return comp::table_values(p, c); };
    // WNDG: lr03 below 7 zeroes it; a CIN of -80 enters as -50 (term 0).
    c.lr_0_3km = 6.9;
    EXPECT_EQ(values().wndg, 0.0);
    c.lr_0_3km = 8.0;
    c.ml_parcel.cin = -80.0;
    EXPECT_EQ(values().wndg, 0.0);
    c.ml_parcel.cin = -10.0;
    EXPECT_GT(values().wndg, 0.0);
    // ESP: 0 below 250 J/kg; (C3 / 50)(lr03 - 7) otherwise.
    c.ml_parcel.cape = 200.0;
    EXPECT_EQ(values().esp, 0.0);
    c.ml_parcel.cape = 2000.0;
    c.ml_parcel.cape_3km = 100.0;
    EXPECT_DOUBLE_EQ(values().esp, 2.0);
    c.ml_parcel.cape_3km = -9999.0;
    EXPECT_TRUE(std::isnan(values().esp));
    // MMP: 0 below 100 J/kg of MU CAPE when its other terms exist.
    c.mu_parcel.cape = 50.0;
    EXPECT_EQ(values().mmp, 0.0);
    // No 6-10 km layer: MMP NaN whatever the CAPE.
    const Profile low = below(supercell(), 5500.0).profile();
    EXPECT_TRUE(std::isnan(comp::table_values(low, comp::compute_all_params(low)).mmp));
    // DCP from its four terms.
    const comp::ComputedParams c2 = comp::compute_all_params(p);
    const double s6 = std::hypot(c2.shear_0_6km.first, c2.shear_0_6km.second);
    const double m6 = std::hypot(c2.mean_wind_0_6km.first, c2.mean_wind_0_6km.second);
    EXPECT_NEAR(comp::table_values(p, c2).dcp,
                (c2.dcape.dcape / 980.0) * (c2.mu_parcel.cape / 2000.0) * (s6 / 20.0) * (m6 / 16.0), 1e-12);
}

TEST(TableValues, ParamTableRows) {
    const Profile p = supercell().profile();
    const comp::ComputedParams c = comp::compute_all_params(p);
    const auto d = comp::build_param_table(p, c);
    ASSERT_EQ(d.parcels.size(), 3u);
    ASSERT_EQ(d.shear_rows.size(), 8u);
    ASSERT_EQ(d.lapse_rates.size(), 6u);
    EXPECT_EQ(d.shear_rows[2].label, "Eff Inflow");
    EXPECT_EQ(d.lapse_rates[1].label, "950-850");
    EXPECT_TRUE(std::isnan(d.parcels[0].ecape));  // the page's ECAPE slots are NaN
    EXPECT_EQ(d.parcels[0].cape, c.sb_parcel.cape);
    EXPECT_TRUE(std::isnan(d.sig_svr) && std::isnan(d.lhp) && std::isnan(d.brn_shear));
    // "3km Theta" showed the theta-e index; it is the potential temperature
    // 3 km above the ground: by hand, Weisman and Klemp's 300 + 43 (3/12)^1.25
    // = 307.6 K.
    EXPECT_NEAR(d.theta_3km, 300.0 + 43.0 * std::pow(0.25, 1.25), 0.2);
    EXPECT_EQ(d.tei, *c.thetae_diff);
    // LCL temperature by the dewpoint-depression fit.
    const double t = p.tmpc[p.sfc], dd = t - p.dwpc[p.sfc];
    EXPECT_NEAR(d.lcl_temp, t - dd * (1.2185 + 0.001278 * t + dd * (-0.00219 + 1.173e-5 * dd - 5.2e-6 * t)), 1e-12);
}

TEST(SkewTPanel, MeanWindAveragesValidSamplesOnly) {
    // Winds missing above 3 km: the 0-6 km mean of the valid samples is the
    // wind itself. Divided by all 61 samples it came out near half of it.
    Levels l = supercell();
    for (std::size_t i = 0; i < l.p.size(); ++i) {
        l.u[i] = 20.0;
        l.v[i] = 0.0;
        if (l.h[i] > 3000.0) l.u[i] = l.v[i] = NAN;
    }
    const auto s = pellorin::render::skewt::skewt_params(l.profile());
    EXPECT_NEAR(s.mean_wind_0_6km.first, 20.0, 1e-9);
    EXPECT_NEAR(s.mean_wind_0_6km.second, 0.0, 1e-9);
    // No valid sample at all (no surface wind): 0.
    Levels calm = supercell();
    for (std::size_t i = 0; i < calm.p.size(); ++i) calm.u[i] = calm.v[i] = NAN;
    const auto z = pellorin::render::skewt::skewt_params(calm.profile());
    EXPECT_EQ(z.mean_wind_0_6km.first, 0.0);
    EXPECT_EQ(z.bunkers_right.first, 0.0);
}

TEST(SkewTPanel, OwnValues) {
    const Profile p = below(supercell(), 1000.0).profile();
    Levels two;
    two.add(1000, 0, 20, 10);
    two.add(900, 1000, 12, 5);
    const auto s = pellorin::render::skewt::skewt_params(two.profile());
    EXPECT_EQ(s.lr_0_3km, 0.0);
    EXPECT_EQ(s.lr_3_6km, 0.0);
    // Precipitable water of 10 g/kg from 1000 to 500 hPa: about 51 mm.
    Levels moist;
    for (int k = 0; k <= 50; ++k) {
        const double pr = 1000.0 - 10.0 * k;
        moist.add(pr, 8000.0 * std::log(1000.0 / pr), 30.0 - 0.5 * k, 0.0);
    }
    pellorin::profile::Profile mp = moist.profile();
    for (double& w : mp.wvmr) w = 10.0;
    EXPECT_NEAR(pellorin::render::skewt::skewt_params(mp).precip_water, 500.0 * 100.0 * 0.01 / 9.80665, 1e-6);
    (void)p;
    // The side table's storm motion points where the storm goes: a motion
    // toward the east (u > 0) reads 90°.
    EXPECT_NEAR(pellorin::render::skewt::motion_toward(10.0, 0.0).first, 90.0, 1e-9);
    EXPECT_EQ(pellorin::render::skewt::motion_toward(0.0, 0.0), (std::pair{0.0, 0.0}));
}

}  // namespace
