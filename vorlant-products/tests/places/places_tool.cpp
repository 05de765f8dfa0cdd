// Runs the places code on inputs given by the reference tests
// (tests/places/test_places_vs_references.py), which check the results with
// pyproj, shapelib's dbfdump and shpdump:
//
//   places_tool distance                       stdin "lat1 lon1 lat2 lon2" -> km
//   places_tool select SLUG W E S N DENSITY    selected places: slug lat lon footprint(w e s n)
//   places_tool project NATIVE... LATMIN LATMAX  stdin "lat lon" -> "x y"
//        NATIVE: geographic | lambert TL1 TL2 LON0 | polar north|south TS LON0 | mercator TS LON0
//   places_tool countries SHAPEFILE            slug, label, tags and box of every country

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_products/places/named_geometry.hpp"
#include "vorlant_products/places/place_labels.hpp"

namespace places = vorlant_products::places;
namespace ng = vorlant_products::named_geometry;
using vorlant_core::NativeGridProjection;

namespace {

double num(const char* s) { return std::strtod(s, nullptr); }

int usage() {
    std::fprintf(stderr, "usage: places_tool distance|select|project|countries ARGS...\n");
    return 2;
}

int distance() {
    double a, b, c, d;
    while (std::scanf("%lf %lf %lf %lf", &a, &b, &c, &d) == 4) std::printf("%.17g\n", places::great_circle_km(a, b, c, d));
    return 0;
}

int select(int argc, char** argv) {
    if (argc != 8) return usage();
    const std::string_view density = argv[7];
    places::PlaceLabelOverlay overlay;
    overlay.density = density == "major"           ? places::PlaceLabelDensity::Major
                      : density == "major-and-aux" ? places::PlaceLabelDensity::MajorAndAux
                      : density == "dense"         ? places::PlaceLabelDensity::Dense
                                                   : places::PlaceLabelDensity::None;
    const vorlant_products::shared_context::DomainSpec domain{argv[2], {num(argv[3]), num(argv[4]), num(argv[5]), num(argv[6])}};
    const auto plan = places::place_label_plan_for_domain(domain.slug);
    if (!plan) return 1;
    for (const auto& p : places::select_places_for_label_plan(domain, *plan, overlay)) {
        const auto f = places::place_footprint(*places::find_built_in_place(p.slug));
        std::printf("%s %.17g %.17g %.17g %.17g %.17g %.17g\n", p.slug.c_str(), p.lat, p.lon, f.west, f.east, f.south,
                    f.north);
    }
    return 0;
}

int project(int argc, char** argv) {
    if (argc < 5) return usage();
    const std::string_view kind = argv[2];
    NativeGridProjection native{NativeGridProjection::Geographic{}};
    int next = 3;
    if (kind == "lambert" && argc == 8) {
        native.value = NativeGridProjection::LambertConformal{num(argv[3]), num(argv[4]), num(argv[5])};
        next = 6;
    } else if (kind == "polar" && argc == 8) {
        native.value = NativeGridProjection::PolarStereographic{num(argv[4]), num(argv[5]), std::string_view(argv[3]) == "south"};
        next = 6;
    } else if (kind == "mercator" && argc == 7) {
        native.value = NativeGridProjection::Mercator{num(argv[3]), num(argv[4])};
        next = 5;
    } else if (kind != "geographic" || argc != 5) {
        return usage();
    }
    const std::vector<float> grid_lat{static_cast<float>(num(argv[next])), static_cast<float>(num(argv[next + 1]))};
    // The grid spans the points' longitudes; a plate carrée map of it is
    // centred on its mean longitude, -100.
    const std::vector<float> grid_lon{-130.0f, -70.0f};
    std::vector<std::pair<double, double>> points;
    double lat, lon;
    while (std::scanf("%lf %lf", &lat, &lon) == 2) points.emplace_back(lat, lon);
    const auto xy = vorlant_products::custom_poi::project_geographic_points(points, grid_lat, grid_lon, native);
    if (!xy) {
        std::fprintf(stderr, "%s\n", xy.error().message().c_str());
        return 1;
    }
    for (const auto& [x, y] : *xy) std::printf("%.17g %.17g\n", x, y);
    return 0;
}

int countries(int argc, char** argv) {
    if (argc != 3) return usage();
    for (const auto& a : ng::load_country_assets_from(argv[2])) {
        std::string tags;
        for (const auto& t : a.tags) tags += (tags.empty() ? "" : ",") + t;
        const auto& b = std::get<ng::CenteredBox>(a.geometry.value);
        std::printf("%s\t%s\t%s\t%.17g %.17g %.17g %.17g %.17g %.17g\n", a.slug.c_str(), a.label.c_str(), tags.c_str(),
                    b.west, b.east, b.south, b.north, b.center_lat, b.center_lon);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    if (command == "distance") return distance();
    if (command == "select") return select(argc, argv);
    if (command == "project") return project(argc, argv);
    if (command == "countries") return countries(argc, argv);
    return usage();
}
