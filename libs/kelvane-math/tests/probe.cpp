// A command-line window on the column kernels for the comparison scripts,
// which check them against independent tools (scipy, NCL). Numbers are
// printed with 17 significant digits, one result per line.
//
//   kelvane_math_probe moist_lapse T0_C P1 P2 ...   temperatures along the moist adiabat
//   kelvane_math_probe satlift P THETA_M            saturated-adiabat temperature
//   kelvane_math_probe theta_m P T TD               adiabat parameter, LCL temperature and pressure
//   kelvane_math_probe wet_bulb P T TD              wet-bulb temperature
//   kelvane_math_probe wet_bulbs < "P T TD" lines   the same, one line per line of input
//   kelvane_math_probe cape KIND < column           CAPE CIN LCL LFC of a column
//   kelvane_math_probe cape_grid KIND < columns     the same, one line per column
//   kelvane_math_probe ground_grid < columns        winds and downdraft of each ground column
//   kelvane_math_probe mu_levels DEPTH < columns    most-unstable level of each column
//
// The column for `cape` is read from standard input as a grid of one point
// takes it: a first line "psfc_pa t2_k q2_kgkg", then one line
// "p_pa t_c q_kgkg height_agl_m" per model level. `cape_grid` reads a first
// line "points levels", then "psfc_pa t2_k q2_kgkg" of every point, then
// "p_pa t_c q_kgkg height_agl_m" of every point of the lowest level, of every
// point of the next level and so on (the layout of a model volume), and lifts
// them as one grid.
//
// `ground_grid` reads "points levels", then "psfc_pa t2_k q2_kgkg u10 v10
// lat_deg" of every point, then "p_pa t_c q_kgkg height_agl_m u v" level by
// level as `cape_grid`, and prints per point the 0-1 and 0-3 km helicity, the
// 0-1 and 0-6 km shear of the grid kernels, the downdraft CAPE of the ground
// column (the mixing ratio floored at 0, as the derived grids take it), and
// the number of levels of that column.
//
// `mu_levels` reads columns "n p_1 t_1 td_1 ... p_n t_n td_n" (hPa, °C, °C)
// one after another and prints per column the index of its most unstable
// level within DEPTH hPa of its first, then the pressure, temperature and
// dewpoint of the most-unstable parcel.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "kelvane_math/composite.hpp"
#include "kelvane_math/thermo.hpp"

namespace thermo = kelvane_math::thermo;

namespace {

double number(const char* text) { return std::strtod(text, nullptr); }

// The next number of standard input, read as strtod reads it (so that "nan"
// is a value); false at the end or on a word that is no number.
bool next(double& x) {
    std::string word;
    if (!(std::cin >> word)) return false;
    char* end = nullptr;
    x = std::strtod(word.c_str(), &end);
    return end != word.c_str() && *end == '\0';
}

void print(double x) { std::printf("%.17g\n", x); }

int usage() {
    std::fprintf(stderr,
                 "usage: kelvane_math_probe moist_lapse|satlift|theta_m|wet_bulb|wet_bulbs|cape|cape_grid|ground_grid|mu_levels ...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "moist_lapse" && argc >= 4) {
        std::vector<double> p;
        for (int i = 3; i < argc; ++i) p.push_back(number(argv[i]));
        for (double t : thermo::moist_lapse(p, number(argv[2]))) print(t);
        return 0;
    }
    if (command == "satlift" && argc == 4) {
        print(thermo::satlift(number(argv[2]), number(argv[3])));
        return 0;
    }
    if (command == "theta_m" && argc == 5) {
        const auto lcl = thermo::lifting_condensation_level(number(argv[2]), number(argv[3]), number(argv[4]));
        print(thermo::saturated_adiabat_parameter(lcl.temperature_c, lcl.pressure_hpa));
        print(lcl.temperature_c);
        print(lcl.pressure_hpa);
        return 0;
    }
    if (command == "wet_bulb" && argc == 5) {
        print(thermo::wet_bulb_temperature(number(argv[2]), number(argv[3]), number(argv[4])));
        return 0;
    }
    if (command == "wet_bulbs" && argc == 2) {
        double p, t, td;
        while (next(p) && next(t) && next(td)) print(thermo::wet_bulb_temperature(p, t, td));
        return 0;
    }
    if (command == "cape" && argc == 3) {
        std::vector<double> psfc(1), t2(1), q2(1);
        if (!(std::cin >> psfc[0] >> t2[0] >> q2[0])) return usage();
        std::vector<double> p, t, q, h;
        double a, b, c, d;
        while (std::cin >> a >> b >> c >> d) {
            p.push_back(a);
            t.push_back(b);
            q.push_back(c);
            h.push_back(d);
        }
        const auto r = kelvane_math::composite::compute_cape_cin(p, t, q, h, psfc, t2, q2, 1, 1, p.size(), argv[2],
                                                                 std::nullopt);
        print(r.cape_jkg[0]);
        print(r.cin_jkg[0]);
        print(r.lcl_m[0]);
        print(r.lfc_m[0]);
        return 0;
    }
    if (command == "cape_grid" && argc == 3) {
        std::size_t points = 0, levels = 0;
        if (!(std::cin >> points >> levels) || points == 0) return usage();
        std::vector<double> psfc(points), t2(points), q2(points);
        bool read = true;
        for (std::size_t i = 0; i < points; ++i) read = read && next(psfc[i]) && next(t2[i]) && next(q2[i]);
        std::vector<double> p(points * levels), t(p.size()), q(p.size()), h(p.size());
        for (std::size_t i = 0; i < p.size(); ++i) read = read && next(p[i]) && next(t[i]) && next(q[i]) && next(h[i]);
        if (!read) return usage();
        const auto r = kelvane_math::composite::compute_cape_cin(p, t, q, h, psfc, t2, q2, points, 1, levels,
                                                                 argv[2], std::nullopt);
        for (std::size_t i = 0; i < points; ++i) {
            std::printf("%.17g %.17g %.17g %.17g\n", r.cape_jkg[i], r.cin_jkg[i], r.lcl_m[i], r.lfc_m[i]);
        }
        return 0;
    }
    if (command == "ground_grid" && argc == 2) {
        std::size_t points = 0, levels = 0;
        if (!(std::cin >> points >> levels) || points == 0) return usage();
        std::vector<double> psfc(points), t2(points), q2(points), u10(points), v10(points), lat(points);
        for (std::size_t i = 0; i < points; ++i) std::cin >> psfc[i] >> t2[i] >> q2[i] >> u10[i] >> v10[i] >> lat[i];
        std::vector<double> p(points * levels), t(p.size()), q(p.size()), h(p.size()), u(p.size()), v(p.size());
        for (std::size_t i = 0; i < p.size(); ++i) std::cin >> p[i] >> t[i] >> q[i] >> h[i] >> u[i] >> v[i];
        if (!std::cin) return usage();
        namespace composite = kelvane_math::composite;
        const composite::GridColumns in{{p, true, true}, h, t, q, u, v, psfc, t2, q2, u10, v10, points, levels};
        const auto srh1 = composite::compute_srh_hemispheric(in, lat, 1000.0);
        const auto srh3 = composite::compute_srh_hemispheric(in, lat, 3000.0);
        const auto shear1 = composite::compute_shear(in, 0.0, 1000.0);
        const auto shear6 = composite::compute_shear(in, 0.0, 6000.0);
        composite::GroundColumn c;
        for (std::size_t i = 0; i < points; ++i) {
            c.load(in, i, composite::GroundColumn::kTemperature | composite::GroundColumn::kDewpoint, 0.0);
            std::printf("%.17g %.17g %.17g %.17g %.17g %zu\n", srh1[i], srh3[i], shear1[i], shear6[i],
                        thermo::downdraft_cape(c.p, c.t, c.td), c.size());
        }
        return 0;
    }
    if (command == "mu_levels" && argc == 3) {
        const double depth = number(argv[2]);
        double count = 0.0;
        while (next(count)) {
            const auto n = static_cast<std::size_t>(count);
            std::vector<double> p(n), t(n), td(n);
            for (std::size_t i = 0; i < n; ++i) {
                if (!(next(p[i]) && next(t[i]) && next(td[i]))) return usage();
            }
            const thermo::Parcel mu = thermo::get_most_unstable_parcel(p, t, td, depth);
            std::printf("%zu %.17g %.17g %.17g\n", thermo::most_unstable_level(p, t, td, depth), mu.pressure_hpa,
                        mu.temperature_c, mu.dewpoint_c);
        }
        return 0;
    }
    return usage();
}
