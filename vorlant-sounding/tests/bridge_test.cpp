// The column bridge: validation texts, the profile, ECAPE summaries.

#include <gtest/gtest.h>

#include <cmath>

#include "lofton/ecape.hpp"
#include "columns.hpp"
#include "vorlant_sounding/bridge.hpp"

namespace {

namespace bridge = vorlant_sounding::bridge;
using bridge::SoundingColumn;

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
        {"rise within 1e-6", [](SoundingColumn& c) { c.pressure_hpa[3] = 850 + 1e-7; c.pressure_hpa[2] = 850; }, "ok"},
        {"falling height", [](SoundingColumn& c) { c.height_m_msl[4] = 2999.5; },
         "field `height_m_msl` contains invalid data: values must be monotonic non-decreasing, but index 4 fell "
         "from 3000 to 2999.5"},
        {"dewpoint above", [](SoundingColumn& c) { c.dewpoint_c[0] = 25.1; },
         "field `dewpoint_c` contains invalid data: index 0 has dewpoint 25.1 C above temperature 25 C"},
        {"dewpoint 1e-7 above", [](SoundingColumn& c) { c.dewpoint_c[0] = 25 + 1e-7; }, "ok"},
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

    // Repeated heights: lofton refuses the sounding; the page parameters stay.
    SoundingColumn rep = five_levels();
    rep.height_m_msl[2] = rep.height_m_msl[1];
    const auto u = bridge::NativeSounding::from_column(rep).value();
    EXPECT_TRUE(all_nan(u.sb_ecape) && all_nan(u.ml_ecape) && all_nan(u.mu_ecape));
    EXPECT_TRUE(std::isfinite(u.params.sb_parcel.cape));
}

TEST(ColumnBridge, SummariesEqualCalcEcapeParcel) {
    const auto s = bridge::NativeSounding::from_column(column_of(pellorin_test::supercell())).value();
    const auto in = bridge::ecape_inputs(s.profile);
    struct Slot {
        const bridge::EcapeParcelSummary* got;
        std::uint8_t type;
        const pellorin::params::cape::ParcelResult* parcel;
    };
    const Slot slots[] = {{&s.sb_ecape, 0, &s.params.sb_parcel},
                          {&s.ml_ecape, 2, &s.params.ml_parcel},
                          {&s.mu_ecape, 1, &s.params.mu_parcel}};
    for (const auto& [got, type, parcel] : slots) {
        // calc_ecape_parcel called here directly, twice, from the page's parcel.
        lofton::EcapeParcelOptions o;
        o.start_state = lofton::ParcelStartState{parcel->start_pres * 100.0, parcel->start_tmpc + 273.15,
                                                 parcel->start_dwpc + 273.15};
        o.mixed_layer_depth_pa = 10000.0;
        o.inflow_bottom_m = 0.0;
        o.inflow_top_m = 1000.0;
        o.pseudoadiabatic = true;
        o.parcel_type = type;
        const auto entraining =
            lofton::calc_ecape_parcel(in.height_m, in.pressure_pa, in.temperature_k, in.dewpoint_k, in.u_ms, in.v_ms, o)
                .value();
        o.entrainment_rate = 0.0;
        const auto undiluted =
            lofton::calc_ecape_parcel(in.height_m, in.pressure_pa, in.temperature_k, in.dewpoint_k, in.u_ms, in.v_ms, o)
                .value();
        EXPECT_EQ(got->ecape, entraining.ecape_jkg) << int(type);
        EXPECT_EQ(got->ncape, entraining.ncape_jkg);
        EXPECT_EQ(got->cape, undiluted.cape_jkg);
        EXPECT_EQ(got->cin, undiluted.cin_jkg);
        EXPECT_EQ(got->lfc_agl, *undiluted.lfc_m - in.base_height_m);
        EXPECT_EQ(got->el_agl, *undiluted.el_m - in.base_height_m);
        EXPECT_EQ(got->cape_3km, bridge::positive_buoyancy_to_depth(undiluted, 3000.0));
        const auto verified = bridge::verified_ecape_parcel(in, type, *parcel);
        EXPECT_EQ(verified.ecape, got->ecape);
        EXPECT_EQ(verified.cape_6km, got->cape_6km);
        EXPECT_GT(got->ecape, 0.0);
        EXPECT_LT(got->ecape, got->cape);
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
