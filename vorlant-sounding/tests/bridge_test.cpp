// The column bridge: validation texts, the profile, ECAPE summaries.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "lofton/ecape.hpp"
#include "columns.hpp"
#include "kelvane_math/thermo.hpp"
#include "support/soundings.hpp"
#include "vorlant_calc/ecape.hpp"
#include "vorlant_calc/severe.hpp"
#include "vorlant_sounding/bridge.hpp"
#include "vorlant_sounding/native_table.hpp"

namespace {

namespace bridge = vorlant_sounding::bridge;
using bridge::SoundingColumn;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

SoundingColumn five_levels() {
    SoundingColumn c;
    c.pressure_hpa = {1000, 925, 850, 700, 500};
    c.height_m_msl = {100, 760, 1480, 3000, 5600};
    c.temperature_c = {25, 20, 16, 6, -10};
    c.dewpoint_c = {18, 15, 10, -2, -25};
    c.u_ms = {2, 5, 8, 12, 20};
    c.v_ms = {5, 8, 8, 5, 0};
    return c;
}

using sounding_test::column_of;

std::string error_of(const SoundingColumn& c) {
    auto r = c.validate();
    return r ? std::string("ok") : r.error().message();
}

bool all_nan(const bridge::EcapeParcelSummary& s) {
    for (double v : {s.ecape, s.ncape, s.cape, s.cin, s.cape_3km, s.cape_6km, s.lfc_agl, s.el_agl}) {
        if (!std::isnan(v)) return false;
    }
    return true;
}

TEST(ColumnBridge, ValidationTable) {
    struct Case {
        const char* what;
        std::function<void(SoundingColumn&)> edit;
        const char* text;
    };
    const Case cases[] = {
        {"valid", [](SoundingColumn&) {}, "ok"},
        {"one level", [](SoundingColumn& c) { c = SoundingColumn{}; c.pressure_hpa = {1000}; },
         "field `pressure_hpa` needs at least 2 values, got 1"},
        {"short temperature", [](SoundingColumn& c) { c.temperature_c.pop_back(); },
         "field `temperature_c` length mismatch: expected 5, got 4"},
        {"empty omega", [](SoundingColumn& c) { c.omega_pa_s.clear(); }, "ok"},
        {"two omegas", [](SoundingColumn& c) { c.omega_pa_s = {0.1, 0.2}; },
         "field `omega_pa_s` length mismatch: expected 5, got 2"},
        {"lengths before values", [](SoundingColumn& c) { c.v_ms.pop_back(); c.pressure_hpa[1] = NAN; },
         "field `v_ms` length mismatch: expected 5, got 4"},
        {"NaN height", [](SoundingColumn& c) { c.height_m_msl[2] = NAN; },
         "field `height_m_msl` contains invalid data: index 2 must be finite, got NaN"},
        {"inf wind", [](SoundingColumn& c) { c.u_ms[4] = -INFINITY; },
         "field `u_ms` contains invalid data: index 4 must be finite, got -inf"},
        {"pressure order first", [](SoundingColumn& c) { c.dewpoint_c[0] = NAN; c.pressure_hpa[0] = NAN; },
         "field `pressure_hpa` contains invalid data: index 0 must be finite, got NaN"},
        {"rising pressure", [](SoundingColumn& c) { c.pressure_hpa[2] = 850; c.pressure_hpa[3] = 850.5; },
         "field `pressure_hpa` contains invalid data: values must be monotonic non-increasing, but index 3 rose "
         "from 850 to 850.5"},
        // Two levels at one pressure once passed and shifted CIN, LFC and
        // helicity without a word; within 1e-6 hPa they are one level.
        {"repeated pressure", [](SoundingColumn& c) { c.pressure_hpa[2] = 925; },
         "field `pressure_hpa` contains invalid data: values must fall from level to level, but index 2 repeats 925 "
         "of index 1"},
        {"rise within 1e-6", [](SoundingColumn& c) { c.pressure_hpa[3] = 850 + 1e-7; c.pressure_hpa[2] = 850; },
         "field `pressure_hpa` contains invalid data: values must fall from level to level, but index 3 repeats 850 "
         "of index 2"},
        // (the two levels a millimetre apart, as a layer of 2e-6 hPa is)
        {"fall of 2e-6",
         [](SoundingColumn& c) {
             c.pressure_hpa[3] = 850 - 2e-6;
             c.pressure_hpa[2] = 850;
             c.height_m_msl[3] = c.height_m_msl[2] + 0.001;
         },
         "ok"},
        {"falling height", [](SoundingColumn& c) { c.height_m_msl[4] = 2999.5; },
         "field `height_m_msl` contains invalid data: values must be monotonic non-decreasing, but index 4 fell "
         "from 3000 to 2999.5"},
        // A repeated height passed, and the page showed ECAPE and NCAPE
        // missing without a reason.
        {"repeated height", [](SoundingColumn& c) { c.height_m_msl[3] = c.height_m_msl[2]; },
         "field `height_m_msl` contains invalid data: values must rise from level to level, but index 3 repeats "
         "1480 of index 2"},
        // Values in other units were drawn without a word ("PWAT -126.40
        // in", "Mean MixR -629.0 g/kg" from a column in kelvin).
        {"temperature in kelvin", [](SoundingColumn& c) { for (double& t : c.temperature_c) t += 273.15; },
         "field `temperature_c` contains invalid data: index 0 holds 298.15, outside -150 to 80 (degrees Celsius "
         "expected)"},
        {"dewpoint in kelvin", [](SoundingColumn& c) { for (double& t : c.dewpoint_c) t += 273.15; },
         "field `dewpoint_c` contains invalid data: index 0 holds 291.15, outside -150 to 80 (degrees Celsius "
         "expected)"},
        {"pressure in Pa", [](SoundingColumn& c) { for (double& p : c.pressure_hpa) p *= 100.0; },
         "field `pressure_hpa` contains invalid data: index 0 holds 100000, outside 0.01 to 1100 (hPa expected)"},
        {"height beyond", [](SoundingColumn& c) { c.height_m_msl[4] = 120000; },
         "field `height_m_msl` contains invalid data: index 4 holds 120000, outside -2000 to 100000 (m above mean "
         "sea level expected)"},
        {"wind in cm/s", [](SoundingColumn& c) { c.v_ms[1] = 800; },
         "field `v_ms` contains invalid data: index 1 holds 800, outside -200 to 200 (m/s expected)"},
        {"omega in hPa/h", [](SoundingColumn& c) { c.omega_pa_s[2] = -360; },
         "field `omega_pa_s` contains invalid data: index 2 holds -360, outside -100 to 100 (Pa/s expected)"},
        {"units before order", [](SoundingColumn& c) { c.temperature_c[4] = 300; c.pressure_hpa[4] = 900; },
         "field `temperature_c` contains invalid data: index 4 holds 300, outside -150 to 80 (degrees Celsius "
         "expected)"},
        {"dewpoint above", [](SoundingColumn& c) { c.dewpoint_c[0] = 25.1; },
         "field `dewpoint_c` contains invalid data: index 0 has dewpoint 25.1 C above temperature 25 C"},
        {"dewpoint 1e-7 above", [](SoundingColumn& c) { c.dewpoint_c[0] = 25 + 1e-7; }, "ok"},
        // A dewpoint of -99.9, the missing-value code of sounding texts, was
        // taken as a measurement and drawn as a dry layer; a dewpoint of
        // -99.8 or -100 is one.
        {"missing-value code", [](SoundingColumn& c) { c.dewpoint_c[4] = -99.9; },
         "field `dewpoint_c` contains invalid data: index 4 holds -99.9, the missing-value code of sounding data "
         "(leave the level out, as any missing value)"},
        {"dewpoint -99.8", [](SoundingColumn& c) { c.dewpoint_c[4] = -99.8; }, "ok"},
        {"dewpoint -100", [](SoundingColumn& c) { c.dewpoint_c[4] = -100.0; }, "ok"},
        // Heights in other units, each value within the height bounds, were
        // drawn without a word: in feet the 0-3 km lapse rate, helicity and
        // shear of another depth, in km "850-500 mb 6629.4 C/km" beside an
        // SB CAPE of 1 J/kg. A layer's thickness is the hypsometric one of
        // its pressures and virtual temperatures within half of it and 100 m
        // (numpy: Rd/g times the layer's mean virtual temperature times
        // ln(p0/p1): 679.8, 725.2, 1621.7 and 2675.3 m for these layers).
        {"heights in feet", [](SoundingColumn& c) { for (double& z : c.height_m_msl) z *= 3.28084; },
         "field `height_m_msl` contains invalid data: index 1 lies 2165.4 m above index 0, where its pressures and "
         "temperatures put 679.8 m (m above mean sea level expected)"},
        {"heights in km", [](SoundingColumn& c) { for (double& z : c.height_m_msl) z /= 1000.0; },
         "field `height_m_msl` contains invalid data: index 1 lies 0.7 m above index 0, where its pressures and "
         "temperatures put 679.8 m (m above mean sea level expected)"},
        {"heights in decametres", [](SoundingColumn& c) { for (double& z : c.height_m_msl) z /= 10.0; },
         "field `height_m_msl` contains invalid data: index 1 lies 66 m above index 0, where its pressures and "
         "temperatures put 679.8 m (m above mean sea level expected)"},
        // The latitude chooses the storm the page shows: a longitude in its
        // place (-97.5 for Oklahoma) passed, and the page showed the left
        // mover of a southern storm, its helicity negated.
        {"longitude as latitude", [](SoundingColumn& c) { c.metadata.latitude_deg = -97.5; },
         "field `latitude_deg` contains invalid data: -97.5 lies outside -90 to 90 (degrees north expected)"},
        {"latitude beyond the pole", [](SoundingColumn& c) { c.metadata.latitude_deg = 90.5; },
         "field `latitude_deg` contains invalid data: 90.5 lies outside -90 to 90 (degrees north expected)"},
        {"latitude NaN", [](SoundingColumn& c) { c.metadata.latitude_deg = NAN; },
         "field `latitude_deg` contains invalid data: NaN lies outside -90 to 90 (degrees north expected)"},
        {"south pole", [](SoundingColumn& c) { c.metadata.latitude_deg = -90.0; }, "ok"},
        {"heights above the ground", [](SoundingColumn& c) { for (double& z : c.height_m_msl) z -= 100.0; }, "ok"},
        {"top layer 1.4 times as thick", [](SoundingColumn& c) { c.height_m_msl[4] = 3000.0 + 1.4 * 2675.26; }, "ok"},
        {"top layer 1.6 times as thick", [](SoundingColumn& c) { c.height_m_msl[4] = 3000.0 + 1.6 * 2675.26; },
         "field `height_m_msl` contains invalid data: index 4 lies 4280.4 m above index 3, where its pressures and "
         "temperatures put 2675.3 m (m above mean sea level expected)"},
    };
    for (const Case& k : cases) {
        SoundingColumn c = five_levels();
        c.omega_pa_s = {0, 0, 0, 0, 0};
        k.edit(c);
        EXPECT_EQ(error_of(c), k.text) << k.what;
    }
    // A column all at or above the 100 hPa level passes validation, not the profile.
    SoundingColumn high = five_levels();
    high.pressure_hpa = {100, 90, 80, 70, 50};
    EXPECT_EQ(error_of(high), "ok");
    const auto r = bridge::NativeSounding::from_column(high);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "all pressure values are below 100 hPa");
}

TEST(ColumnBridge, WindsMetadataAndShortColumns) {
    SoundingColumn c = five_levels();
    c.u_ms[0] = 10;
    c.v_ms[0] = 0;
    c.metadata.station_id = "KOUN";
    c.metadata.latitude_deg = 35.2;
    const auto s = bridge::NativeSounding::from_column(c).value();
    EXPECT_EQ(s.profile.station.station_id, "KOUN");
    EXPECT_EQ(s.profile.station.lat, 35.2);
    EXPECT_TRUE(std::isnan(s.profile.station.lon));
    EXPECT_NEAR(s.profile.u[0], 10 * 1.9438444924406046, 1e-12);
    const auto in = bridge::ecape_inputs(s.profile);
    EXPECT_NEAR(in.u_ms[0], 10.0, 1e-12);
    EXPECT_NEAR(in.v_ms[0], 0.0, 1e-12);
    EXPECT_EQ(in.base_height_m, 100.0);
    EXPECT_EQ(in.pressure_pa[0], 100000.0);

    SoundingColumn two;
    two.pressure_hpa = {1000, 900};
    two.height_m_msl = {0, 1000};
    two.temperature_c = {20, 12};
    two.dewpoint_c = {10, 5};
    two.u_ms = {1, 2};
    two.v_ms = {1, 2};
    const auto t = bridge::NativeSounding::from_column(two).value();
    EXPECT_TRUE(all_nan(t.sb_ecape) && all_nan(t.ml_ecape) && all_nan(t.mu_ecape));

    // Repeated heights are refused with the reason (the page was drawn with
    // its ECAPE and NCAPE missing, which the entraining parcels could not
    // lift, and no word why).
    SoundingColumn rep = five_levels();
    rep.height_m_msl[2] = rep.height_m_msl[1];
    const auto u = bridge::NativeSounding::from_column(rep);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().message(),
              "field `height_m_msl` contains invalid data: values must rise from level to level, but index 2 repeats "
              "760 of index 1");
}

// The specific humidity lofton derives from the dewpoints of its inputs.
std::vector<double> humidity_of(const bridge::EcapeProfileInputs& in) {
    std::vector<double> q;
    for (std::size_t k = 0; k < in.height_m.size(); ++k) {
        const double e = kelvane_math::thermo::saturation_vapor_pressure_hpa(in.dewpoint_k[k]);
        const double r = 0.6219569100577033 * e / (in.pressure_pa[k] / 100.0 - e);
        q.push_back(r / (1.0 + r));
    }
    return q;
}

lofton::EcapeParcelOptions page_options(std::uint8_t type, const pellorin::params::cape::ParcelResult& parcel,
                                        std::optional<double> rate) {
    lofton::EcapeParcelOptions o;
    o.start_state = lofton::ParcelStartState{parcel.start_pres * 100.0, parcel.start_tmpc + 273.15,
                                             parcel.start_dwpc + 273.15};
    o.mixed_layer_depth_pa = 10000.0;
    o.inflow_bottom_m = 0.0;
    o.inflow_top_m = 1000.0;
    o.pseudoadiabatic = true;
    o.parcel_type = type;
    o.entrainment_rate = rate;
    return o;
}

// Each summary: lofton's undiluted lift of the page's parcel, and the ECAPE
// and NCAPE of the page's own lift (its CAPE, LFC and EL) beside it.
TEST(ColumnBridge, SummariesEqualTheirCalculations) {
    const auto s = bridge::NativeSounding::from_column(column_of(pellorin_test::supercell())).value();
    const auto in = bridge::ecape_inputs(s.profile);
    const std::vector<double> q = humidity_of(in);
    struct Slot {
        const bridge::EcapeParcelSummary* got;
        std::uint8_t type;
        const pellorin::params::cape::ParcelResult* parcel;
    };
    const Slot slots[] = {{&s.sb_ecape, 0, &s.params.sb_parcel},
                          {&s.ml_ecape, 2, &s.params.ml_parcel},
                          {&s.mu_ecape, 1, &s.params.mu_parcel}};
    for (const auto& [got, type, parcel] : slots) {
        SCOPED_TRACE(int(type));
        const lofton::EcapeParcelOptions o = page_options(type, *parcel, 0.0);
        const auto undiluted =
            lofton::calc_ecape_parcel(in.height_m, in.pressure_pa, in.temperature_k, in.dewpoint_k, in.u_ms, in.v_ms, o)
                .value();
        const double base = in.base_height_m;
        const lofton::EcapeNcapeTerms page = lofton::calc_ecape_ncape_from_reference(
            in.height_m, in.pressure_pa, in.temperature_k, q, parcel->cape, base + parcel->lfc_hght,
            base + parcel->el_hght, in.u_ms, in.v_ms, o);
        EXPECT_EQ(got->ecape, page.ecape_jkg);
        EXPECT_EQ(got->ncape, page.ncape_jkg);
        EXPECT_EQ(got->cape, undiluted.cape_jkg);
        EXPECT_EQ(got->cin, undiluted.cin_jkg);
        EXPECT_EQ(got->lfc_agl, *undiluted.lfc_m - base);
        EXPECT_EQ(got->el_agl, *undiluted.el_m - base);
        EXPECT_EQ(got->cape_3km, bridge::positive_buoyancy_to_depth(undiluted, 3000.0));
        const auto verified = bridge::verified_ecape_parcel(in, type, *parcel);
        EXPECT_EQ(verified.ecape, got->ecape);
        EXPECT_EQ(verified.ncape, got->ncape);
        EXPECT_EQ(verified.cape_6km, got->cape_6km);
        EXPECT_GT(got->ecape, 0.0);
        EXPECT_LT(got->ecape, parcel->cape);
    }
}

// A column with the levels from `top_hpa` up of the Weisman-Klemp sounding
// (a profile over high ground), its moisture capped at `q_max`, its layer
// between 3 and 4 km above its ground warmed by `cap_k`, set `raise_m`
// higher.
bridge::SoundingColumn wk_column(double q_max = 0.014, double cap_k = 0.0, double raise_m = 0.0,
                                 double top_hpa = 1000.0) {
    const auto s = test_soundings::weisman_klemp(16000.0, 100.0, 300.0);
    bridge::SoundingColumn c;
    double ground = kNaN;
    for (std::size_t k = 0; k < s.size(); ++k) {
        const double p = s.p_pa[k] / 100.0;
        if (p > top_hpa) continue;
        if (std::isnan(ground)) ground = s.z_m[k];
        const double z = s.z_m[k] - ground;
        const double t = s.t_k[k] - 273.15 + (z >= 3000.0 && z <= 4000.0 ? cap_k : 0.0);
        c.pressure_hpa.push_back(p);
        c.height_m_msl.push_back(s.z_m[k] + raise_m);
        c.temperature_c.push_back(t);
        c.dewpoint_c.push_back(std::min(pellorin_test::dewpoint_of(p, std::min(s.q_kgkg[k], q_max)), t));
        const double a = std::min(z, 3000.0) / 3000.0 * 1.5707963267948966;
        c.u_ms.push_back(z <= 3000.0 ? 15.0 * std::sin(a) - 5.0 : 10.0 + 20.0 * std::min(z - 3000.0, 9000.0) / 9000.0);
        c.v_ms.push_back(z <= 3000.0 ? 15.0 * std::cos(a) : 0.0);
    }
    return c;
}

// The LFC and the CIN beneath it follow one rule on the page, on the grid and
// in the entraining calculation's own parcel: where the parcel is free. Under
// a cap it cannot cross the LFC is above the cap and the cap is CIN; a weaker
// warm layer it crosses leaves the LFC below. (A capped column once mapped
// CIN -49 J/kg and the LFC near 1.6 km under the cap, while its page gave the
// LFC above the cap and CIN -240 J/kg.)
TEST(ColumnBridge, LfcAndCinAreThoseOfTheFreeParcelEverywhere) {
    struct Case {
        double cap_k;
        bool capped;
    };
    for (const Case k : {Case{0.0, false}, Case{6.0, false}, Case{10.0, true}}) {
        SCOPED_TRACE(testing::Message() << k.cap_k << " K warmer at 3-4 km");
        const bridge::SoundingColumn c = wk_column(0.014, k.cap_k);
        const auto page = bridge::NativeSounding::from_column(c).value();
        const auto& sb = page.params.sb_parcel;

        // The same column as one point of a grid: the levels above the
        // first as the volume, the first as the surface.
        const std::size_t nz = c.pressure_hpa.size() - 1;
        std::vector<double> p(nz), t(nz), q(nz), h(nz), u(nz), v(nz);
        for (std::size_t i = 0; i < nz; ++i) {
            p[i] = c.pressure_hpa[i + 1] * 100.0;
            t[i] = c.temperature_c[i + 1];
            const double e = 6.112 * std::exp(17.67 * c.dewpoint_c[i + 1] / (c.dewpoint_c[i + 1] + 243.5));
            q[i] = 0.622 * e / (c.pressure_hpa[i + 1] - e);
            h[i] = c.height_m_msl[i + 1] - c.height_m_msl[0];
            u[i] = c.u_ms[i + 1];
            v[i] = c.v_ms[i + 1];
        }
        const double e0 = 6.112 * std::exp(17.67 * c.dewpoint_c[0] / (c.dewpoint_c[0] + 243.5));
        const std::vector<double> psfc{c.pressure_hpa[0] * 100.0}, t2{c.temperature_c[0] + 273.15},
            q2{0.622 * e0 / (c.pressure_hpa[0] - e0)}, u10{c.u_ms[0]}, v10{c.v_ms[0]};
        const vorlant_calc::VolumeInputs volume{p, t, q, h, u, v, nz};
        const vorlant_calc::SurfaceInputs surface{psfc, t2, q2, u10, v10};
        const auto grid = vorlant_calc::severe::compute_cape_cin(1, 1, volume, surface, "sb").value();
        vorlant_calc::ecape::EcapeTripletOptions o;
        o.entrainment_rate = 0.0;  // the undiluted parcel
        const auto ecape =
            vorlant_calc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(1, 1, volume, surface, o).value();

        const double lfcs[] = {sb.lfc_hght, grid.lfc_m[0], ecape.surface_based.lfc_m[0]};
        const double cins[] = {sb.cin, grid.cin_jkg[0], ecape.surface_based.cin_jkg[0]};
        for (int lane = 0; lane < 3; ++lane) {
            SCOPED_TRACE(lane == 0 ? "page" : lane == 1 ? "grid" : "entraining calculation");
            if (k.capped) {
                EXPECT_GT(lfcs[lane], 4000.0);
                EXPECT_LT(lfcs[lane], 4300.0);
                EXPECT_LT(cins[lane], -150.0);
            } else {
                EXPECT_GT(lfcs[lane], 1000.0);
                EXPECT_LT(lfcs[lane], 2000.0);
                EXPECT_GT(cins[lane], -80.0);
            }
        }
        // The grid and the page place the LFC and count the CIN alike
        // (their adiabats and humidity formulas differ a little).
        EXPECT_NEAR(grid.lfc_m[0], sb.lfc_hght, 150.0);
        EXPECT_NEAR(grid.cin_jkg[0], sb.cin, 0.15 * std::fabs(sb.cin) + 5.0);
    }
}

// Each row's ECAPE and NCAPE come from the lift whose CAPE stands beside them:
// ECAPE never above that CAPE, 0 with NCAPE 0 beside a CAPE of 0. (The
// surface parcel of the Weisman-Klemp sounding with 11 g/kg once showed ECAPE
// 722 beside CAPE 628, a profile over high ground 730 beside 429, and a dry
// column NCAPE in the thousands.)
TEST(ColumnBridge, EachRowsEcapeStaysBelowItsCape) {
    struct Case {
        const char* what;
        bridge::SoundingColumn column;
        bool buoyant;
    };
    // Dewpoints 30 K and more below the temperatures: the LCL near 4 km.
    bridge::SoundingColumn dry = wk_column(0.014);
    for (std::size_t i = 0; i < dry.dewpoint_c.size(); ++i) {
        dry.dewpoint_c[i] = dry.temperature_c[i] - 30.0 - 0.002 * dry.height_m_msl[i];
    }
    const Case cases[] = {{"Weisman-Klemp, 11 g/kg", wk_column(0.011), true},
                          {"Weisman-Klemp, 14 g/kg", wk_column(0.014), true},
                          {"over high ground", wk_column(0.011, 0.0, 1500.0, 800.0), true},
                          {"dry", dry, false}};
    for (const Case& k : cases) {
        const auto s = bridge::NativeSounding::from_column(k.column).value();
        const auto rows = vorlant_sounding::native_table::table_data(s.profile, s.params, s.sb_ecape, s.ml_ecape,
                                                                     s.mu_ecape);
        for (const auto& row : rows.parcels) {
            SCOPED_TRACE(testing::Message() << k.what << ", " << row.name);
            ASSERT_TRUE(std::isfinite(row.cape) && std::isfinite(row.ecape) && std::isfinite(row.ncape));
            if (row.cape == 0.0) {
                EXPECT_EQ(row.ecape, 0.0);
                EXPECT_EQ(row.ncape, 0.0);
            } else {
                EXPECT_GT(row.ecape, 0.0);
                EXPECT_LT(row.ecape, row.cape);
            }
            if (!k.buoyant) {
                EXPECT_EQ(row.cape, 0.0);
            }
        }
    }
}

// ECAPE and NCAPE do not depend on the station's elevation: the same column
// set 2000 m and 3900 m higher gives the page the same numbers. (The
// surface parcel's ECAPE once went 684 -> 713 -> 730 J/kg and its NCAPE
// 571 -> 643 while CAPE, LFC and EL stayed.)
TEST(ColumnBridge, StationElevationChangesNoPageNumber) {
    const auto low = bridge::NativeSounding::from_column(wk_column(0.012)).value();
    const bridge::EcapeParcelSummary* low_rows[] = {&low.sb_ecape, &low.ml_ecape, &low.mu_ecape};
    for (const double raise : {2000.0, 3900.0}) {
        const auto high = bridge::NativeSounding::from_column(wk_column(0.012, 0.0, raise)).value();
        const bridge::EcapeParcelSummary* high_rows[] = {&high.sb_ecape, &high.ml_ecape, &high.mu_ecape};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(testing::Message() << raise << " m, parcel " << i);
            ASSERT_GT(low_rows[i]->ecape, 100.0);
            EXPECT_NEAR(high_rows[i]->ecape, low_rows[i]->ecape, 1e-6 * low_rows[i]->ecape);
            EXPECT_NEAR(high_rows[i]->ncape, low_rows[i]->ncape, 1e-6 * std::max(low_rows[i]->ncape, 1.0));
            // lofton's own lift moves by as much, within a step of its 20 m.
            EXPECT_NEAR(high_rows[i]->cape, low_rows[i]->cape, 2e-3 * low_rows[i]->cape);
            EXPECT_NEAR(high_rows[i]->el_agl, low_rows[i]->el_agl, 20.0);
        }
        EXPECT_NEAR(high.params.sb_parcel.cape, low.params.sb_parcel.cape, 1e-6 * low.params.sb_parcel.cape);
    }
}

// The most-unstable parcel's maximum level is "--" when the parcel is still
// rising at the top of the profile, never another level's height. (A deep
// tropical page once printed the LCL height, 385 m, as the MPL.)
TEST(ColumnBridge, MaximumParcelLevelOfAParcelRisingPastTheTop) {
    struct Case {
        const char* what;
        double top_m;
        bool inside;  // the MPL lies inside the profile
    };
    for (const Case k : {Case{"to 16 km", 16000.0, true}, Case{"cut at 9 km", 9000.0, false},
                         Case{"cut at 5 km", 5000.0, false}}) {
        SCOPED_TRACE(k.what);
        bridge::SoundingColumn c = wk_column(0.016);
        while (c.height_m_msl.back() > k.top_m) {
            for (auto* x : {&c.pressure_hpa, &c.height_m_msl, &c.temperature_c, &c.dewpoint_c, &c.u_ms, &c.v_ms}) {
                x->pop_back();
            }
        }
        const auto s = bridge::NativeSounding::from_column(c).value();
        const auto& mu = s.params.mu_parcel;
        ASSERT_GT(mu.cape, 500.0);
        const double mpl = vorlant_sounding::native_table::table_data(s.profile, s.params, s.sb_ecape, s.ml_ecape,
                                                                      s.mu_ecape)
                               .mu_mpl_hght;
        if (k.inside) {
            EXPECT_GT(mpl, mu.el_hght);
            EXPECT_EQ(mpl, mu.mpl_hght);
        } else {
            EXPECT_TRUE(std::isnan(mpl)) << mpl << " (LCL " << mu.lcl_hght << ", EL " << mu.el_hght << ")";
            EXPECT_TRUE(std::isnan(mu.mpl_pres));
        }
    }
}

TEST(ColumnBridge, PositiveBuoyancyToDepth) {
    lofton::EcapeParcelResult r{};
    r.cape_jkg = 0.0;
    EXPECT_EQ(bridge::positive_buoyancy_to_depth(r, 3000.0), 0.0);  // no trace, no CAPE
    r.cape_jkg = 5.0;
    EXPECT_TRUE(std::isnan(bridge::positive_buoyancy_to_depth(r, 3000.0)));
    // By hand: b = -1 at 0 m, +1 at 1000 m, +1 at 2000 m, -1 at 3000 m; to 2500 m:
    // 0.5·500·1 + 1000·1 + (segment 2000-2500: b 1 -> 0) 0.5·500·1 = 1500.
    r.parcel_profile.height_m = {0, 1000, 2000, 3000};
    r.parcel_profile.buoyancy_ms2 = {-1, 1, 1, -1};
    EXPECT_NEAR(bridge::positive_buoyancy_to_depth(r, 2500.0), 1500.0, 1e-9);
    EXPECT_NEAR(bridge::positive_buoyancy_to_depth(r, 3000.0), 1500.0, 1e-9);
}

}  // namespace
