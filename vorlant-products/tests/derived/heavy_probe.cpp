// The heavy ECAPE maps of one sounding column, for the sounding pages'
// Python checks (the page, the heavy map and the grid's calculation compared
// on one column).
//
//   heavy_probe COLUMN.json
//
// COLUMN.json: the sounding request's column (pressure_hpa, height_m_msl,
// temperature_c, dewpoint_c, u_ms, v_ms; its first level the ground; its
// metadata's latitude_deg and longitude_deg where given). It
// becomes the one point of a surface and isobaric pair as a model hour
// holds it (the ground's height the orography, the levels' heights
// geopotential heights) and goes the heavy maps' way: the prepared volume,
// then every heavy panel. Prints {slug: value} of the point as JSON; a
// missing value is null.

#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "vorlant_base/json.hpp"
#include "vorlant_products/derived/heavy_ecape.hpp"
#include "vorlant_products/plans/heavy_volume.hpp"
#include "vorlant_products/plans/shared_context.hpp"

namespace {

namespace json = vorlant_base::json;
namespace gridded = vorlant_products::gridded;

std::vector<double> numbers(const json::Value& column, const char* key) {
    const json::Value* v = column.find(key);
    if (v == nullptr || v->kind() != json::Kind::Array) throw std::runtime_error(std::string("no list ") + key);
    std::vector<double> out;
    for (const json::Value& x : v->items()) out.push_back(x.is_null() ? NAN : std::stod(x.text()));
    return out;
}

// Mixing ratio (kg/kg) of a dewpoint by Bolton's vapour pressure, the
// inverse of the grid's own conversion.
double mixing_ratio(double p_hpa, double td_c) {
    const double e = 6.112 * std::exp(17.67 * td_c / (td_c + 243.5));
    return 0.622 * e / (p_hpa - e);
}

int run(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto doc = json::parse(text.str());
    if (!doc) throw std::runtime_error(doc.error().to_string());
    const auto p = numbers(*doc, "pressure_hpa"), z = numbers(*doc, "height_m_msl"),
               t = numbers(*doc, "temperature_c"), td = numbers(*doc, "dewpoint_c"), u = numbers(*doc, "u_ms"),
               v = numbers(*doc, "v_ms");
    if (p.size() < 2) throw std::runtime_error("a column needs two levels");

    gridded::SurfaceFields s;
    s.nx = s.ny = 1;
    // The column's place where its metadata gives one (the storm of its
    // hemisphere), else the southern plains.
    const auto place = [&](const char* key, double otherwise) {
        const json::Value* metadata = doc->find("metadata");
        const json::Value* x = metadata == nullptr ? nullptr : metadata->find(key);
        return x == nullptr || x->is_null() ? otherwise : std::stod(x->text());
    };
    s.lat = {place("latitude_deg", 35.0)};
    s.lon = {place("longitude_deg", -97.0)};
    s.psfc_pa = {p[0] * 100.0};
    s.orography_m = {z[0]};
    s.t2_k = {t[0] + 273.15};
    s.q2_kgkg = {mixing_ratio(p[0], td[0])};
    s.u10_ms = {u[0]};
    s.v10_ms = {v[0]};
    gridded::PressureFields pf;
    for (std::size_t k = 1; k < p.size(); ++k) {
        pf.levels_hpa.push_back(p[k]);
        pf.gh_m_3d.push_back(z[k]);
        pf.temperature_c_3d.push_back(t[k]);
        pf.qvapor_kgkg_3d.push_back(mixing_ratio(p[k], td[k]));
        pf.u_ms_3d.push_back(u[k]);
        pf.v_ms_3d.push_back(v[k]);
    }
    const auto volume = gridded::prepare_heavy_volume_timed(s, pf, false);
    if (!volume) throw std::runtime_error(volume.error().message());
    const auto panels = vorlant_products::ecape::compute_ecape_map_fields_with_prepared_volume(s, pf, volume->first);
    if (!panels) throw std::runtime_error(panels.error().message());

    json::Writer w(json::Style::Compact);
    w.begin_object();
    for (const auto& f : *panels) {
        w.key(vorlant_products::shared_context::weather_product_slug(f.product)).f64(f.values.at(0));
    }
    w.end_object();
    std::cout << w.text() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 2) return run(argv[1]);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: heavy_probe COLUMN.json\n";
    return 2;
}
