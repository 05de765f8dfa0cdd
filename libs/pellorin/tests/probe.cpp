// A command-line window on the sounding analysis for the comparison scripts,
// which check it against independent tools (NCL, scipy, numpy) and against
// kelvane-math. Numbers are printed with 17 significant digits.
//
//   pellorin_probe kernels < lines     one result line per line "name args...":
//       sat_lift P THETAM | lcl_temp T TD | dry_lift P T TD (p t) |
//       wetbulb_by_lift P T TD | wetbulb P T TD (the profile's bisection) |
//       kelvane_wet_bulb P T TD | kelvane_lcl P T TD (p t)
//   pellorin_probe profile < levels    per level "pres relh thetae wetbulb vtmp"
//   pellorin_probe pres_at_height H... < levels
//   pellorin_probe column < levels     the analysis of a column, "key values..."
//
// Levels are lines "p_hpa h_m_msl t_c td_c [u_kt v_kt]" (nan for missing).

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kelvane_math/thermo.hpp"
#include "pellorin/params/cape.hpp"
#include "pellorin/params/indices.hpp"
#include "pellorin/profile.hpp"

namespace cape = pellorin::params::cape;
namespace indices = pellorin::params::indices;
using pellorin::profile::Profile;

namespace {

double number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

void print_line(const std::string& key, const std::vector<double>& values) {
    std::printf("%s", key.c_str());
    for (const double x : values) std::printf(" %.17g", x);
    std::printf("\n");
}

int usage() {
    std::fprintf(stderr, "usage: pellorin_probe kernels|profile|pres_at_height|column ...\n");
    return 2;
}

Profile read_profile() {
    std::vector<double> p, h, t, td, u, v;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::vector<double> row;
        std::string word;
        while (in >> word) row.push_back(number(word));
        if (row.size() < 4) continue;
        p.push_back(row[0]);
        h.push_back(row[1]);
        t.push_back(row[2]);
        td.push_back(row[3]);
        u.push_back(row.size() >= 6 ? row[4] : 0.0);
        v.push_back(row.size() >= 6 ? row[5] : 0.0);
    }
    auto built = Profile::from_uv(p, h, t, td, u, v, {}, {});
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().message().c_str());
        std::exit(1);
    }
    return std::move(*built);
}

void print_parcel(const std::string& name, const cape::ParcelResult& r) {
    const std::pair<const char*, double> fields[] = {
        {"cape", r.cape},         {"cin", r.cin},           {"lcl_pres", r.lcl_pres}, {"lcl_hght", r.lcl_hght},
        {"lfc_pres", r.lfc_pres}, {"lfc_hght", r.lfc_hght}, {"el_pres", r.el_pres},   {"el_hght", r.el_hght},
        {"mpl_pres", r.mpl_pres}, {"start_pres", r.start_pres}, {"start_tmpc", r.start_tmpc},
        {"start_dwpc", r.start_dwpc}, {"li_500", r.li_500},
    };
    for (const auto& [key, value] : fields) print_line(name + "." + key, {value});
    print_line(name + ".pres_trace", r.pres_trace);
    print_line(name + ".vtmp_trace", r.vtmp_trace);
}

int column() {
    const Profile pr = read_profile();
    const cape::Profile cp = cape::Profile::make(pr.pres, pr.hght, pr.tmpc, pr.dwpc, pr.sfc);
    const cape::ParcelResult mu = cape::parcelx(cp, cape::define_parcel(cp, cape::ParcelKind::MostUnstable{300.0}));
    print_parcel("sb", cape::parcelx(cp, cape::define_parcel(cp, cape::ParcelKind::Surface{})));
    print_parcel("ml", cape::parcelx(cp, cape::define_parcel(cp, cape::ParcelKind::MixedLayer{100.0})));
    print_parcel("mu", mu);

    // Every level's own parcel, by both lifts (the light one also for all
    // levels side by side).
    std::vector<double> px_cape, px_cin, c_cape, c_cin;
    for (std::size_t i = 0; i < cp.size(); ++i) {
        const cape::DefinedParcel parcel{cape::ParcelKind::User{cp.pres[i], cp.tmpc[i], cp.dwpc[i]}, cp.pres[i],
                                         cp.tmpc[i], cp.dwpc[i]};
        const auto full = cape::parcelx(cp, parcel);
        const auto light = cape::cape(cp, parcel);
        px_cape.push_back(full.cape);
        px_cin.push_back(full.cin);
        c_cape.push_back(light.cape);
        c_cin.push_back(light.cin);
    }
    print_line("levels.pres", cp.pres);
    print_line("levels.parcelx_cape", px_cape);
    print_line("levels.parcelx_cin", px_cin);
    print_line("levels.cape_cape", c_cape);
    print_line("levels.cape_cin", c_cin);
    std::vector<double> l_cape, l_cin;
    for (const auto& r : cape::cape_of_levels(cp, 0, cp.size())) {
        l_cape.push_back(r.cape);
        l_cin.push_back(r.cin);
    }
    print_line("levels.lanes_cape", l_cape);
    print_line("levels.lanes_cin", l_cin);

    const auto [pbot, ptop] = cape::effective_inflow_layer(cp, &mu, 100.0, -250.0);
    print_line("effective", {pbot, ptop});

    const cape::DcapeResult d = cape::dcape(cp);
    print_line("dcape", {d.dcape});
    print_line("dcape.tmpc_trace", d.tmpc_trace);
    print_line("dcape.pres_trace", d.pres_trace);
    // kelvane-math's downdraft CAPE of the levels from the surface up.
    std::vector<double> p(pr.pres.begin() + static_cast<long>(pr.sfc), pr.pres.end());
    std::vector<double> t(pr.tmpc.begin() + static_cast<long>(pr.sfc), pr.tmpc.end());
    std::vector<double> td(pr.dwpc.begin() + static_cast<long>(pr.sfc), pr.dwpc.end());
    print_line("kelvane_dcape", {kelvane_math::thermo::downdraft_cape(p, t, td)});

    print_line("pw", {indices::precip_water(pr).value_or(cape::kNaN)});
    return 0;
}

int kernels() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string name;
        if (!(in >> name)) continue;
        std::vector<double> a;
        std::string word;
        while (in >> word) a.push_back(number(word));
        a.resize(3, cape::kNaN);
        if (name == "sat_lift") {
            print_line(name, {cape::sat_lift(a[0], a[1])});
        } else if (name == "lcl_temp") {
            print_line(name, {cape::lcl_temp(a[0], a[1])});
        } else if (name == "dry_lift") {
            const auto [p, t] = cape::dry_lift(a[0], a[1], a[2]);
            print_line(name, {p, t});
        } else if (name == "wetbulb_by_lift") {
            print_line(name, {cape::wetbulb_by_lift(a[0], a[1], a[2])});
        } else if (name == "wetbulb") {
            print_line(name, {pellorin::profile::wetbulb(a[0], a[1], a[2])});
        } else if (name == "kelvane_wet_bulb") {
            print_line(name, {kelvane_math::thermo::wet_bulb_temperature(a[0], a[1], a[2])});
        } else if (name == "kelvane_lcl") {
            const auto lcl = kelvane_math::thermo::lifting_condensation_level(a[0], a[1], a[2]);
            print_line(name, {lcl.pressure_hpa, lcl.temperature_c});
        } else {
            return usage();
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "kernels") return kernels();
    if (command == "column") return column();
    if (command == "profile") {
        const Profile pr = read_profile();
        for (std::size_t i = 0; i < pr.size(); ++i)
            print_line("level", {pr.pres[i], pr.relh[i], pr.thetae[i], pr.wetbulb[i], pr.vtmp[i]});
        return 0;
    }
    if (command == "pres_at_height") {
        const Profile pr = read_profile();
        for (int i = 2; i < argc; ++i) print_line("p", {pr.pres_at_height(number(argv[i]))});
        return 0;
    }
    return usage();
}
