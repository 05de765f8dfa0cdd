// Thermodynamic indices, composite parameters and the watch type.
// Precipitable water is compared with NCL in tests/references.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "pellorin/params/composites.hpp"
#include "pellorin/params/indices.hpp"
#include "pellorin/watch_type.hpp"
#include "support.hpp"

namespace indices = pellorin::params::indices;
namespace composites = pellorin::params::composites;
using pellorin::profile::Profile;
using pellorin::watch_type::WatchTypeInputs;
using pellorin_test::kNaN;
using V = std::vector<double>;

namespace {

Profile make(const V& p, const V& h, const V& t, const V& td) {
    return Profile::make(p, h, t, td, {}, {}, {}, {}).value();
}

// The ICAO standard atmosphere below 11 km every 250 m (ICAO Doc 7488):
// T = 15 - 6.5 z/km °C, p = 1013.25 (1 - 0.0065 z / 288.15)^5.25588 hPa;
// no dewpoints, so the virtual temperature is the temperature.
Profile icao(double top_m = 11000.0, double no_temperature_above = 1e9) {
    V p, h, t;
    for (double z = 0.0; z <= top_m; z += 250.0) {
        h.push_back(z);
        p.push_back(1013.25 * std::pow(1.0 - 0.0065 * z / 288.15, 5.25588));
        t.push_back(z > no_temperature_above ? kNaN : 15.0 - 0.0065 * z);
    }
    return make(p, h, t, V(p.size(), kNaN));
}

// Dewpoint of a mixing ratio (g/kg), inverting Bolton's vapour pressure.
double dewpoint_for(double p, double w) {
    const double e = w * p / (1000.0 * 0.62197 + w);
    const double l = std::log(e / 6.112);
    return 243.5 * l / (17.67 - l);
}

// Dewpoint of a temperature and relative humidity, by the same fit.
double dewpoint_rh(double t, double rh) {
    const double l = std::log(rh / 100.0) + 17.67 * t / (t + 243.5);
    return 243.5 * l / (17.67 - l);
}

}  // namespace

TEST(LapseRate, StandardAtmosphereAndDryAdiabat) {
    const Profile std_atm = icao();
    // The surface end at 1013.25 hPa: before, its pressure from the height
    // came out an ulp above the profile and the rate was absent.
    EXPECT_NEAR(indices::lapse_rate(std_atm, false, 0, 3000).value(), 6.5, 1e-9);
    EXPECT_NEAR(indices::lapse_rate(std_atm, false, 3000, 6000).value(), 6.5, 1e-9);
    EXPECT_NEAR(indices::lapse_rate(std_atm, true, 850, 500).value(), 6.5, 1e-9);
    EXPECT_NEAR(indices::lapse_rate(std_atm, true, 700, 500).value(), 6.5, 1e-9);
    V p, h, t;
    for (double z = 0.0; z <= 6000.0; z += 100.0) {
        h.push_back(z);
        t.push_back(30.0 - 0.0098 * z);
        p.push_back(1000.0 * std::exp(-z / 8500.0));
    }
    const Profile dry = make(p, h, t, V(p.size(), kNaN));
    EXPECT_NEAR(indices::lapse_rate(dry, false, 0, 3000).value(), 9.8, 1e-9);
    // A layer thinner than 1 m, and one outside the profile: absent.
    EXPECT_FALSE(indices::lapse_rate(dry, false, 1000, 1000.5));
    EXPECT_FALSE(indices::lapse_rate(dry, false, 0, 7000));
    // The layer top above the highest temperature (9 km, 308 hPa), though
    // the heights reach 300 hPa.
    const Profile capped = icao(11000.0, 9000.0);
    EXPECT_FALSE(indices::lapse_rate(capped, true, 500, 300));
    EXPECT_TRUE(indices::lapse_rate(capped, true, 500, 310));
}

TEST(PrecipitableWater, TenGramsPerKilogramFrom1000To500Hpa) {
    V p, h, t, td;
    for (int k = 0; k <= 500; ++k) {
        p.push_back(1000.0 - k);
        h.push_back(10.0 * k);
        t.push_back(20.0);
        td.push_back(dewpoint_for(p.back(), 10.0));
    }
    // 500 hPa x 10 g/kg x 0.00040173 in per hPa g/kg = 2.00865 in (51.0 mm).
    EXPECT_NEAR(indices::precip_water(make(p, h, t, td), std::nullopt, 500.0).value(), 2.00865, 1e-9);
    // The default top, 400 hPa, lies above the profile: up to its top.
    EXPECT_NEAR(indices::precip_water(make(p, h, t, td)).value(), 2.00865, 1e-9);
    EXPECT_NEAR(indices::precip_water(make(p, h, t, td), 900.0, 600.0).value(), 300 * 10 * 0.00040173, 1e-9);
    // One missing dewpoint inside the layer: absent; an empty layer too.
    V gap = td;
    gap[250] = kNaN;
    EXPECT_FALSE(indices::precip_water(make(p, h, t, gap)));
    EXPECT_FALSE(indices::precip_water(make(p, h, t, td), 600.0, 700.0));
    // Means of the same moisture: 10 g/kg and, at 20 °C, its humidity.
    EXPECT_NEAR(indices::mean_mixratio(make(p, h, t, td)).value(), 10.0, 1e-9);
    const double es20 = 6.112 * std::exp(17.67 * 20 / (20 + 243.5));
    const double e900 = 10.0 * 900.0 / (621.97 + 10.0);
    EXPECT_NEAR(indices::mean_relh(make(p, h, t, td), 901.0, 899.0).value(), 100.0 * e900 / es20, 0.05);
}

TEST(Indices, ThetaEDifferenceKIndexTotalTotalsLevels) {
    const Profile pr = make({1000, 850, 700, 600, 500}, {0, 1500, 3000, 4200, 5600}, {28, 20, 8, 0, -12},
                            {22, 14, 2, -10, -25});
    // K = (T850 - T500) + Td850 - (T700 - Td700) = 32 + 14 - 6; TT = 26 + 32.
    EXPECT_NEAR(indices::k_index(pr).value(), 40.0, 1e-12);
    EXPECT_NEAR(indices::t_totals(pr).value(), 58.0, 1e-12);
    const Profile low = make({1000, 850, 700, 600}, {0, 1500, 3000, 4200}, {28, 20, 8, 0}, {22, 14, 2, -10});
    EXPECT_FALSE(indices::k_index(low));
    EXPECT_FALSE(indices::t_totals(low));

    // θe falling with height in the lowest 3 km: the difference; rising: 0.
    EXPECT_GT(indices::thetae_diff(pr).value(), 10.0);
    EXPECT_EQ(indices::thetae_diff(make({1000, 900, 800}, {0, 900, 1900}, {10, 12, 14}, {0, 5, 10})).value(), 0.0);
    EXPECT_FALSE(indices::thetae_diff(make({1000, 900}, {0, 900}, {10, 12}, {kNaN, kNaN})));

    // A level at exactly 0 °C is the answer though a crossing lies lower.
    const Profile levels = make({1000, 950, 900, 850, 800}, {0, 450, 900, 1400, 1900}, {2, -1, 1, 0, -5},
                                {0, -3, -1, -2, -8});
    EXPECT_EQ(indices::temp_lvl(levels, false, 0.0).value(), 850.0);
    EXPECT_NEAR(indices::temp_lvl(levels, false, -3.0).value(),
                std::exp(std::log(850.0) + 0.6 * (std::log(800.0) - std::log(850.0))), 1e-9);
    EXPECT_FALSE(indices::temp_lvl(levels, false, 5.0));
    EXPECT_TRUE(indices::temp_lvl(levels, true, -1.0));
    EXPECT_FALSE(indices::temp_lvl(make({1000, 900}, {0, 900}, {10, 12}, {0, 5}), false, 0.0));
}

TEST(Indices, ConvectiveTemperatureOfAWellMixedLayerIsItsSurfaceTemperature) {
    // Constant potential temperature (30 °C at 1000 hPa) and mixing ratio
    // (12 g/kg): heated to 30 °C the surface air rises to its LCL, so the
    // convective temperature is 30 °C.
    V p, h, t, td;
    for (int k = 0; k <= 80; ++k) {
        p.push_back(1000.0 - 10.0 * k);
        h.push_back(95.0 * k);
        t.push_back(303.15 * std::pow(p.back() / 1000.0, 0.28571426) - 273.15);
        td.push_back(dewpoint_for(p.back(), 12.0));
    }
    EXPECT_NEAR(indices::conv_t(make(p, h, t, td)).value(), 30.0, 0.01);
    // Warm and dry to 100 hPa: the saturation mixing ratio never falls that far.
    EXPECT_FALSE(indices::conv_t(make({1000, 100}, {0, 16000}, {30, 30}, {-30, -30})));
}

TEST(Composites, SignificantHail) {
    // By hand: 2000 x 13.6 x 7 x -12 x 27 / -42 000 000 = 1.46880 (mixing
    // ratio 14 and shear 30 clamped to 13.6 and 27).
    EXPECT_NEAR(composites::ship(2000, 14, 7, -12, 30, 3000).value(), 1.4688, 1e-12);
    EXPECT_NEAR(composites::ship(2000, 14, 7, -12, 30, 1200).value(), 0.7344, 1e-12);
    // Low CAPE and lapse rate scale it; a warm 500 hPa is held at -5.5 °C.
    EXPECT_NEAR(composites::ship(1000, 12, 5, -3, 20, 3000).value(),
                1000 * 12 * 5 * -5.5 * 20 / -42e6 * 1000 / 1300 * 5 / 5.8, 1e-12);
    EXPECT_NEAR(composites::ship(2000, 5, 7, -12, 3, 3000).value(), 2000 * 11 * 7 * -12 * 7 / -42e6, 1e-12);
    for (const double bad : {-9999.0, -9998.1, -9999.9, kNaN, double{INFINITY}})
        EXPECT_FALSE(composites::ship(2000, 14, 7, -12, 30, bad)) << bad;
    EXPECT_TRUE(composites::ship(2000, 14, 7, -12, 30, -9997.9));
}

TEST(Composites, ModifiedViolentTornadoParameter) {
    // CAPE 1700, SRH 250, LCL 500 m, CIN 0 give 1s; 0-3 km CAPE 200 and lapse
    // rate 8.5 give 2s: 20.1/30 x 4 = 2.68. At 20 m/s the shear term is 0.
    EXPECT_EQ(composites::vtp_mod(1700, 250, 20.0, 500, 0, 200, 8.5).value(), 0.0);
    EXPECT_NEAR(composites::vtp_mod(1700, 250, 20.1, 500, 0, 200, 8.5).value(), 2.68, 1e-12);
    EXPECT_NEAR(composites::vtp_mod(1700, -250, 50, 1250, -125, 50, 6.5).value(), -1.5 * (500.0 / 750) * 0.5, 1e-12);
    EXPECT_FALSE(composites::vtp_mod(1700, 250, 30, 500, -9999, 200, 8.5));
}

TEST(HeatIndex, WithinTheRothfuszAccuracyOfTheNwsChart) {
    // Cells of the NWS heat-index chart (°F; temperature, relative
    // humidity, heat index). The regression fits Steadman's table to 1.3 °F.
    const struct {
        double tf, rh, hi;
    } chart[] = {{80, 40, 80}, {90, 40, 91}, {100, 40, 109}, {86, 50, 88}, {94, 50, 103},
                 {90, 60, 100}, {96, 60, 116}, {90, 70, 105}, {92, 80, 121}, {88, 90, 113}};
    for (const auto& c : chart) {
        const double t = (c.tf - 32.0) * 5.0 / 9.0;
        EXPECT_NEAR(pellorin::watch_type::heat_index_f(t, dewpoint_rh(t, c.rh)), c.hi, 1.3) << c.tf << " " << c.rh;
    }
    // Below 40 °F the temperature; the simple estimate where it and the
    // temperature average below 80 °F: 0.5 (70 + 61 + 2.4 + 4.7) = 69.05.
    EXPECT_NEAR(pellorin::watch_type::heat_index_f(0.0, -5.0), 32.0, 1e-12);
    EXPECT_NEAR(pellorin::watch_type::heat_index_f((70.0 - 32) * 5 / 9, dewpoint_rh((70.0 - 32) * 5 / 9, 50.0)), 69.05,
                1e-9);
}

TEST(WatchType, Rules) {
    const WatchTypeInputs zero{"", 0, 0, kNaN, 0, 0, 0, 0, 0, 0, kNaN, kNaN, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    using Codes = std::vector<std::uint8_t>;
    EXPECT_EQ(pellorin::watch_type::possible_watch(zero), (Codes{8}));

    struct Case {
        const char* name;
        void (*edit)(WatchTypeInputs&);
        Codes codes;
    } cases[] = {
        {"every code-0 condition",
         [](WatchTypeInputs& w) {
             w.stp_cin = w.stp_fixed = 3;
             w.aux1 = 15;
             w.srh_for_stp_cin = w.srh_for_stp_fixed = 200;
             w.lr_0_3km = 5;
             w.shear_0_8km_mag = 46;
             w.ml_cin = w.mu_cin = 0;
             w.sb_lcl_hght = 500;
             w.ml_lcl_hght = 800;
         },
         {0, 3, 8}},
        {"an effective-layer bottom pressure shuts the first group",
         [](WatchTypeInputs& w) {
             w.stp_cin = w.stp_fixed = 5;
             w.ml_cin = w.mu_cin = 0;
             w.eff_inflow_pbot = 950;
         },
         {3, 8}},
        {"strong STP, moderate CIN", [](WatchTypeInputs& w) {
             w.stp_cin = 3;
             w.ml_cin = -100;
         },
         {1, 8}},
        {"STP 1 with 40 kt of deep shear", [](WatchTypeInputs& w) {
             w.stp_fixed = 1;
             w.shear_0_8km_mag = 40;
             w.ml_cin = -10;
         },
         {1, 8}},
        {"STP 1, CIN -140", [](WatchTypeInputs& w) {
             w.stp_cin = 1;
             w.ml_cin = -140;
         },
         {2, 8}},
        {"STP 0.5 with helicity 150", [](WatchTypeInputs& w) {
             w.stp_cin = 0.5;
             w.srh_for_stp_cin = 150;
             w.ml_cin = -40;
         },
         {2, 8}},
        {"SCP 2 with DCAPE 750", [](WatchTypeInputs& w) {
             w.scp = 2;
             w.dcape = 750;
             w.mu_cin = -50;
         },
         {3, 8}},
        {"SCP 0.5", [](WatchTypeInputs& w) {
             w.scp = 0.5;
             w.mu_cin = -75;
         },
         {4, 8}},
        {"SCP 0.5, CIN too strong", [](WatchTypeInputs& w) {
             w.scp = 0.5;
             w.mu_cin = -76;
         },
         {8}},
        {"auxiliary level", [](WatchTypeInputs& w) {
             w.aux_level = 2;
             w.aux7 = 20;
         },
         {5, 8}},
        {"blowing snow", [](WatchTypeInputs& w) {
             w.sfc_wspd = 31;  // 35.7 mph
             w.sfc_tmpc = -2;
             w.precip_type = "Heavy Snow";
         },
         {6, 8}},
        {"lower-case snow", [](WatchTypeInputs& w) {
             w.sfc_wspd = 31;
             w.sfc_tmpc = -2;
             w.precip_type = "snow";
         },
         {8}},
        {"35 °C over a 25 °C dewpoint: heat index 110 °F", [](WatchTypeInputs& w) {
             w.sfc_tmpc = 35;
             w.sfc_dwpc = 25;
         },
         {7, 8}},
    };
    for (const auto& c : cases) {
        WatchTypeInputs in = zero;
        c.edit(in);
        EXPECT_EQ(pellorin::watch_type::possible_watch(in), c.codes) << c.name;
    }
    EXPECT_NEAR(pellorin::watch_type::heat_index_f(35, 25), 110.0, 1.5);
}
