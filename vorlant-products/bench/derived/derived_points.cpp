// The light column fields of one model hour at a few places: the surface and
// isobaric messages of one GRIB2 file (the GFS example of Debian's
// python-grib-doc holds both) decoded as the derived maps decode them, the
// maps' computation run on the whole grid, and the values at the grid points
// nearest the places printed, one JSON object per line:
//
//   vorlant_products_derived_points GRIB2_FILE LAT,LON [LAT,LON ...]
//
// sbcape and dcape in J/kg, srh_0_1km in m²/s², bulk_shear_0_6km in knots,
// stp_fixed without unit, the surface pressure in hPa. Not a test: a
// change's before/after table comes from it (derived_points.py runs two
// builds of it side by side).

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vorlant_products/derived/computed_fields.hpp"
#include "vorlant_products/plans/pressure_decode.hpp"
#include "vorlant_products/plans/surface_decode.hpp"

int main(int argc, char** argv) {
    using namespace vorlant_products;
    using R = derived::DerivedRecipe;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s GRIB2_FILE LAT,LON [LAT,LON ...]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Whatever run and hour the file holds (it is one model hour).
    const vorlant_io::ReadAt at{};
    auto surface = gridded::decode_surface(vorlant_core::ModelId::Gfs, bytes, at);
    if (!surface) {
        std::fprintf(stderr, "%s\n", surface.error().message().c_str());
        return 1;
    }
    auto pressure = gridded::decode_pressure_with_shape(bytes, at);
    if (!pressure) {
        std::fprintf(stderr, "%s\n", pressure.error().message().c_str());
        return 1;
    }
    const gridded::SurfaceFields& s = *surface;
    const std::vector<R> recipes = {R::Sbcape, R::Srh01km, R::Dcape, R::BulkShear06km, R::StpFixed};
    auto fields = derived::compute_derived_fields_generic(s, pressure->first, recipes);
    if (!fields) {
        std::fprintf(stderr, "%s\n", fields.error().message().c_str());
        return 1;
    }
    const auto value = [](const std::optional<std::vector<double>>& f, std::size_t i) {
        return f && std::isfinite((*f)[i]) ? fmt::format("{:.1f}", (*f)[i]) : std::string("null");
    };
    for (int a = 2; a < argc; ++a) {
        const std::string place = argv[a];
        const std::size_t comma = place.find(',');
        if (comma == std::string::npos) return 2;
        const double lat = std::strtod(place.c_str(), nullptr), lon = std::strtod(place.c_str() + comma + 1, nullptr);
        // The nearest grid point in degrees (longitudes -180..180 in both).
        std::size_t best = 0;
        double best_d = INFINITY;
        for (std::size_t i = 0; i < s.lat.size(); ++i) {
            const double dlon = std::remainder(s.lon[i] - lon, 360.0), d = std::hypot(s.lat[i] - lat, dlon);
            if (d < best_d) {
                best_d = d;
                best = i;
            }
        }
        std::printf(
            "{\"lat\": %g, \"lon\": %g, \"psfc_hpa\": %.1f, \"sbcape\": %s, \"srh_0_1km\": %s, \"dcape\": %s, "
            "\"bulk_shear_0_6km\": %s, \"stp_fixed\": %s}\n",
            s.lat[best], s.lon[best], s.psfc_pa[best] / 100.0, value(fields->sbcape_jkg, best).c_str(),
            value(fields->srh_01km_m2s2, best).c_str(), value(fields->dcape_jkg, best).c_str(),
            value(fields->shear_06km_kt, best).c_str(), value(fields->stp_fixed, best).c_str());
    }
    return 0;
}
