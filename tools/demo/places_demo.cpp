// `make demo`, section 8: named domains, place labels and a projected map of
// a real model grid with the basemap.

#include <cstdio>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "vorlant_core/grid.hpp"
#include "vorlant_products/places/named_geometry.hpp"
#include "vorlant_products/places/place_labels.hpp"
#include "vorlant_render/projected_map.hpp"

namespace ng = vorlant_products::named_geometry;
namespace places = vorlant_products::places;
namespace pm = vorlant_render::projected_map;

// Prints counts from the named domain catalogue and a few lookups, then the places chosen for a
// CONUS map at two label densities, then figures from a projected map built on the caller's grid.
// The first two parts do not use the grid, so they print even when it is empty. The last part
// needs the grid, and a failed projection ends it with a printed message instead of an exception.
void places_demo(const std::optional<vorlant_core::LatLonGrid>& grid) {
    fmt::print("\n8. Named domains, place labels and a projected map with basemap:\n");
    const auto catalog = ng::built_in_named_geometry_catalog();
    std::map<std::string_view, int> kinds;
    for (const auto& a : catalog.assets) ++kinds[ng::kind_text(a.kind)];
    // Indexing the map creates missing keys with 0, so a kind absent from the catalogue prints as
    // 0. The keys must match the text from kind_text exactly, or the count silently reads 0.
    fmt::print("   catalogue: {} domains ({} countries from the admin-0 outlines, {} regions, {} metros, {} routes)\n",
               catalog.assets.size(), kinds["country"], kinds["region"], kinds["metro"], kinds["route"]);
    for (const char* slug : {"conus", "ca_los_angeles"}) {
        const auto a = ng::find_built_in_named_geometry(slug);
        // Both slugs must exist in the catalogue and have bounds, since neither lookup is checked
        // before use. The bounds are read in the order west, east, south, north.
        const auto b = a->geometry.bounds().value();
        fmt::print("   '{}' -> {} \"{}\", west {:.2f} east {:.2f} south {:.2f} north {:.2f}\n", slug,
                   ng::kind_text(a->kind), a->label, b[0], b[1], b[2], b[3]);
    }
    for (const char* query : {"United States of America", "de", "-"}) {
        const auto c = ng::find_built_in_country_asset(query);
        fmt::print("   country '{}' -> {}\n", query, c ? fmt::format("{} \"{}\"", c->slug, c->label) : std::string("none"));
    }

    const vorlant_products::shared_context::DomainSpec conus{"conus", {-127.0, -66.0, 23.0, 51.5}};
    const auto plan = places::place_label_plan_for_domain("conus").value();
    for (auto density : {places::PlaceLabelDensity::Major, places::PlaceLabelDensity::Dense}) {
        const auto chosen = places::select_places_for_label_plan(conus, plan, {{}, density});
        std::string names;
        // Joins at most eight names, with a comma before each but the first. Exactly eight places
        // print without the ellipsis; nine print eight names and then the dots.
        for (std::size_t i = 0; i < chosen.size() && i < 8; ++i) names += (i ? ", " : "") + chosen[i].label;
        fmt::print("   {} labels on a CONUS map: {} places, best first: {}{}\n",
                   density == places::PlaceLabelDensity::Major ? "major" : "dense", chosen.size(), names,
                   chosen.size() > 8 ? ", ..." : "");
    }

    if (!grid) return;
    pm::ProjectedMapOptions o;
    o.projection = pm::ProjectionSpec(pm::ProjectionSpec::LambertConformal{33.0, 45.0, -96.0});
    // The midpoint of the two standard parallels: (33 + 45) / 2 = 39.
    o.reference_latitude = 39.0;
    o.crop_bounds = pm::GeographicBounds{-127.0, -66.0, 23.0, 51.5};
    // Floating literals matter here: 1100.0 / 850.0 is about 1.29, while integer division would
    // give 1.
    o.target_aspect = 1100.0 / 850.0;
    o.pad_fraction = 0.02;
    const auto map = pm::build_projected_map_with_options(grid->lat, grid->lon, o);
    if (!map) {
        fmt::print("   projected map: {}\n", map.error().message());
        return;
    }
    std::size_t inside = 0;
    for (std::size_t i = 0; i < map->x.size(); ++i) {
        // Each comparison chain adds 0 or 1. Points on the frame's edge count as inside, and a NaN
        // coordinate fails the test and counts as outside.
        inside += map->x[i] >= map->x_min && map->x[i] <= map->x_max && map->y[i] >= map->y_min && map->y[i] <= map->y_max;
    }
    std::map<int, std::size_t> lines;
    for (const auto& l : map->lines) ++lines[l.kind];
    fmt::print("   the GFS grid on a CONUS Lambert map (33/45 N, 96 W): frame {:.0f} x {:.0f} km, {} of {} grid points inside;\n"
               "   basemap lines cut to the frame: {} county, {} state, {} border, {} coastline; {} fills\n",
               (map->x_max - map->x_min) / 1000, (map->y_max - map->y_min) / 1000, inside, map->x.size(), lines[4],
               lines[3], lines[2], lines[0], map->polygons.size());
}
