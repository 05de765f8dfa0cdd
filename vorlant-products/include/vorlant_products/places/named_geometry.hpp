#pragma once
// The built-in named map domains: countries (from the Natural Earth admin-0
// outlines, loaded once per process), fixed regions, one metro box per major
// place and fixed cross-section routes. Listing, exact slug lookup and a
// loose country lookup by name or code. Nothing here fails: missing outline
// files give a catalogue without countries.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorlant_products/places/dbase.hpp"
#include "vorlant_render/features.hpp"

namespace vorlant_products::named_geometry {

// Where a domain lies, in degrees. Bounds are (west, east, south, north);
// routes have waypoints and no bounds.
struct BoundingBox {
    double west = 0;
    double east = 0;
    double south = 0;
    double north = 0;
    friend bool operator==(const BoundingBox&, const BoundingBox&) = default;
};

struct CenteredBox {
    double center_lat = 0;
    double center_lon = 0;
    double west = 0;
    double east = 0;
    double south = 0;
    double north = 0;
    friend bool operator==(const CenteredBox&, const CenteredBox&) = default;
};

struct Route {
    std::vector<std::pair<double, double>> waypoints;  // (latitude, longitude)
    friend bool operator==(const Route&, const Route&) = default;
};

struct NamedGeometryShape {
    std::variant<BoundingBox, CenteredBox, Route> value;

    // (west, east, south, north) of a box; none for a route.
    [[nodiscard]] std::optional<std::array<double, 4>> bounds() const noexcept;
    friend bool operator==(const NamedGeometryShape&, const NamedGeometryShape&) = default;
};

// The built-in catalogue holds countries, metros, regions and routes; the
// other two kinds exist so that listing requests can name them.
enum class NamedGeometryKind : std::uint8_t { Country, Metro, Region, WatchArea, Route, Other };

// "country", "metro", "region", "watch_area", "route", "other".
[[nodiscard]] std::string_view kind_text(NamedGeometryKind kind) noexcept;

struct NamedGeometryAsset {
    NamedGeometryShape geometry;
    std::string slug;   // unique, lower case
    std::string label;  // display name
    std::vector<std::string> groups;  // no empty entry, no duplicate
    std::vector<std::string> tags;    // no empty entry, no duplicate
    NamedGeometryKind kind = NamedGeometryKind::Other;

    // The asset with its tags replaced by `tags` in order, empty and repeated
    // entries dropped.
    [[nodiscard]] NamedGeometryAsset with_tags(std::span<const std::string> tags) &&;

    friend bool operator==(const NamedGeometryAsset&, const NamedGeometryAsset&) = default;
};

struct NamedGeometryCatalog {
    std::vector<NamedGeometryAsset> assets;
};

// Appends `value` unless it is empty or already present (exact bytes).
void push_unique_string(std::vector<std::string>& list, std::string_view value);

// The loose lookup key of a name or code: ASCII letters lower-cased, digits
// kept, every run of other characters (spaces, punctuation, anything not
// ASCII) one `_`, none at either end. "Côte d'Ivoire" gives c_te_d_ivoire.
[[nodiscard]] std::string country_lookup_key(std::string_view text);

// One row of the region table: bounds (west, east, south, north).
struct BuiltInRegion {
    std::string_view slug;
    std::string_view label;
    std::array<std::string_view, 2> groups;  // an empty second entry means one group
    std::array<std::string_view, 3> tags;    // likewise
    BoundingBox bounds;
};

// One row of the route table: two waypoints (latitude, longitude).
struct BuiltInRoute {
    std::string_view slug;
    std::string_view label;
    std::array<std::pair<double, double>, 2> waypoints;
};

extern const std::array<BuiltInRegion, 14> BUILT_IN_REGIONS;
extern const std::array<BuiltInRoute, 6> BUILT_IN_ROUTES;

// The three constant groups, built fresh on each call, in table order.
[[nodiscard]] std::vector<NamedGeometryAsset> built_in_region_assets();
[[nodiscard]] std::vector<NamedGeometryAsset> built_in_metro_assets();
[[nodiscard]] std::vector<NamedGeometryAsset> built_in_route_assets();

// Countries (by slug), then the 14 regions, the 58 metros and the 6 routes.
[[nodiscard]] NamedGeometryCatalog built_in_named_geometry_catalog();
// The same with the given country list in place of the process's.
[[nodiscard]] NamedGeometryCatalog named_geometry_catalog_with_countries(std::vector<NamedGeometryAsset> countries);

// The first asset whose slug equals `slug` byte for byte (callers normalise).
[[nodiscard]] std::optional<NamedGeometryAsset> find_built_in_named_geometry(std::string_view slug);

// The first country (by slug) whose slug, else label, else one of its tags
// (the text after the tag's last ':') has the query's lookup key; none for a
// query whose key is empty.
[[nodiscard]] std::optional<NamedGeometryAsset> find_built_in_country_asset(std::string_view query);
[[nodiscard]] std::optional<NamedGeometryAsset> find_country_asset_in(std::span<const NamedGeometryAsset> countries,
                                                                      std::string_view query);

// --- Country outlines -------------------------------------------------------------

// The first of `names` whose field is a character field with a value that is
// neither empty after trimming white space nor "-99", trimmed.
[[nodiscard]] std::optional<std::string> record_text(const AttributeRecord& record,
                                                     std::span<const std::string_view> names);

// The countries of an admin-0 shapefile and its attribute table beside it
// ("dbf"), sorted by slug; the first record of a code wins. Never fails: a
// missing or damaged file gives fewer or no countries.
[[nodiscard]] std::vector<NamedGeometryAsset> load_country_assets_from(const std::filesystem::path& shapefile);
// ne_110m_admin_0_countries.shp in the basemap folder natural_earth_110m.
[[nodiscard]] std::vector<NamedGeometryAsset> load_country_assets(const vorlant_render::features::BasemapLocator& locator);
[[nodiscard]] std::vector<NamedGeometryAsset> load_country_assets();

// A copy of the process's country list, loaded on the first call (even when
// empty) and never reloaded.
[[nodiscard]] std::vector<NamedGeometryAsset> built_in_country_assets();

// The padded box and centre of a country's points (longitude, latitude):
// longitudes take the extent that leaves out the largest gap, so a country
// across the antimeridian gets west > east. All zero for no point.
[[nodiscard]] CenteredBox country_box(std::span<const std::pair<double, double>> lonlat);

}  // namespace vorlant_products::named_geometry
