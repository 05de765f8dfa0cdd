// Downdraft CAPE of one column on the sounding page and on the derived map:
// both start the saturated descent by one rule (the middle of the 100 hPa
// layer of lowest mean equivalent potential temperature within the lowest
// 400 hPa, at the wet-bulb temperature there) and differ only in how they
// integrate it: the page sums plain-temperature buoyancy in height, every
// layer with its sign, the map the virtual-temperature deficit in ln p where
// the parcel is colder.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "columns.hpp"
#include "vorlant_calc/derived.hpp"
#include "vorlant_sounding/bridge.hpp"

namespace {

namespace bridge = vorlant_sounding::bridge;
using pellorin_test::Levels;

// Mixing ratio (kg/kg) of a dewpoint (°C) at p (hPa), by the vapour pressure
// the map's dewpoints are taken back with.
double mixing_ratio(double p_hpa, double td_c) {
    const double e = 6.112 * std::exp(17.67 * td_c / (td_c + 243.5));
    return 0.622 * e / (p_hpa - e);
}

// The map's downdraft CAPE of the column: a grid of one point whose surface
// is the column's first level and whose levels are the others.
double map_dcape(const Levels& l) {
    const std::size_t nz = l.p.size() - 1;
    std::vector<double> p, t, q, h, zero(nz, 0.0);
    for (std::size_t k = 1; k <= nz; ++k) {
        p.push_back(l.p[k] * 100.0);
        t.push_back(l.t[k]);
        q.push_back(mixing_ratio(l.p[k], l.td[k]));
        h.push_back(l.h[k] - l.h[0]);
    }
    const std::vector<double> psfc = {l.p[0] * 100.0}, t2 = {l.t[0] + 273.15}, q2 = {mixing_ratio(l.p[0], l.td[0])},
                              calm = {0.0};
    return vorlant_calc::derived::compute_dcape(1, 1, {p, t, q, h, zero, zero, nz}, {psfc, t2, q2, calm, calm})
        .value()[0];
}

// Levels from the ground up with hydrostatic heights.
Levels hydrostatic(const std::vector<double>& p, const std::vector<double>& t, const std::vector<double>& td) {
    Levels l;
    double z = 0.0;
    for (std::size_t k = 0; k < p.size(); ++k) {
        if (k > 0) {
            const double tv = (t[k - 1] + t[k]) / 2.0 + 273.15;
            z += 287.04749097718457 * tv / 9.80665 * std::log(p[k - 1] / p[k]);
        }
        l.add(p[k], z, t[k], std::min(td[k], t[k]));
    }
    return l;
}

// A dry-adiabatic layer from a hot ground to 600 hPa under moist air: the
// inverted V of dry microbursts.
Levels inverted_v() {
    std::vector<double> p, t, td;
    for (double x = 1000.0; x >= 200.0; x -= 25.0) {
        p.push_back(x);
        const double dry = 308.15 * std::pow(x / 1000.0, 0.2857142857142857) - 273.15;
        t.push_back(x >= 600.0 ? dry : -6.0 - 45.0 * (600.0 - x) / 400.0);
        td.push_back(x >= 600.0 ? 8.0 - 25.0 * (1000.0 - x) / 400.0 : t.back() - 3.0);
    }
    return hydrostatic(p, t, td);
}

// Moist tropical air with a dry layer at 700-500 hPa.
Levels dry_aloft() {
    std::vector<double> p, t, td;
    for (double x = 1010.0; x >= 150.0; x -= 20.0) {
        p.push_back(x);
        const double z_km = 16.0 * std::log(1010.0 / x) / 2.3;  // about 16 km per tenfold pressure
        t.push_back(30.0 - 6.0 * z_km);
        td.push_back(t.back() - (x <= 700.0 && x >= 500.0 ? 25.0 : 2.0 + 0.3 * z_km));
    }
    return hydrostatic(p, t, td);
}

// Cold dry air at the ground under warm moist air: the parcel from the
// middle of the lowest layer ends far warmer than the air it reaches.
Levels cold_ground() {
    return hydrostatic({1000, 940, 850, 700, 600, 500, 400, 300}, {0, 15, 20, 10, 2, -8, -20, -36},
                       {-20, 10, 15, 5, -3, -13, -30, -45});
}

}  // namespace

// The map once started its descent at the air's own temperature, not at
// its wet-bulb temperature, from the single level of lowest θe: a half to a
// fifth of the page's value for the same column.
TEST(Downdraft, MapAndPageOfOneColumnAgreeAndNeitherGoesBelowZero) {
    struct Case {
        const char* what;
        Levels levels;
        double relative;  // agreement of map and page, where the parcel stays colder
    };
    const Case cases[] = {
        {"Weisman-Klemp", pellorin_test::supercell(), 0.06},
        {"inverted V", inverted_v(), 0.06},
        // Saturated parcel in moist air: its virtual temperature deficit
        // exceeds the plain one by some 9 % (scipy's pseudo-adiabat from the
        // same start: 1532 against 1399 J/kg).
        {"dry air aloft", dry_aloft(), 0.12},
        {"cold air at the ground", cold_ground(), -1.0},
    };
    for (const Case& c : cases) {
        const auto page = bridge::NativeSounding::from_column(sounding_test::column_of(c.levels));
        ASSERT_TRUE(page.has_value()) << c.what;
        const double on_page = page->params.dcape.dcape, on_map = map_dcape(c.levels);
        EXPECT_GE(on_page, 0.0) << c.what;
        EXPECT_GE(on_map, 0.0) << c.what;
        if (c.relative > 0.0) {
            EXPECT_GT(on_page, 300.0) << c.what;
            EXPECT_NEAR(on_map, on_page, c.relative * on_page) << c.what;
        } else {
            // The page sums the warm layers with their sign and stops at
            // zero; the map counts only the first moments of the descent,
            // where the wet-bulb parcel is still colder than its air.
            EXPECT_EQ(on_page, 0.0) << c.what;
            EXPECT_LT(on_map, 20.0) << c.what;
        }
    }
}
