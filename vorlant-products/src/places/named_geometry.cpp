/*
 * Supplies the built-in named areas and routes and looks them up. Constant tables of regions and
 * routes, the primary places and the country assets are turned into NamedGeometryAsset values of
 * one form, which the catalog joins in a fixed order: countries, regions, metros, routes. Slug
 * lookup compares exactly and takes the first match in that order. Country lookup is looser and
 * compares normalised keys of slug, label and tags. The catalog is built anew on each call, so
 * callers that search often should keep one.
 */
#include "vorlant_products/places/named_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "vorlant_base/overload.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_products/places/place_tables.hpp"

namespace vorlant_products::named_geometry {

using B = BoundingBox;
// Boxes are given as west, east, south, north. Groups and tags have a fixed number of slots, and
// an empty string fills an unused one; push_unique_string drops it when the assets are built.
const std::array<BuiltInRegion, 14> BUILT_IN_REGIONS = {{
    // The global east edge stops short of 180 so that the box never wraps.
    {"global", "Global", {"global_region", ""}, {"global", "region", ""}, B{-180.0, 179.999, -90.0, 90.0}},
    {"midwest", "Midwest", {"us_region", ""}, {"us", "region", ""}, B{-104.0, -74.0, 28.0, 49.0}},
    {"conus", "CONUS", {"us_region", ""}, {"us", "region", ""}, B{-127.0, -66.0, 23.0, 51.5}},
    {"california", "California", {"us_region", ""}, {"us", "region", ""}, B{-124.9, -113.8, 31.9, 42.5}},
    {"california_square", "California Square", {"us_region", ""}, {"us", "region", ""}, B{-124.9, -113.7, 31.8, 42.7}},
    {"reno_square", "Reno Square", {"us_region", ""}, {"us", "region", ""}, B{-123.1, -116.1, 36.1, 43.1}},
    {"southeast", "Southeast", {"us_region", "us_split_region"}, {"us", "region", "split"}, B{-96.0, -72.0, 24.0, 38.5}},
    {"southern_plains", "Southern Plains", {"us_region", "us_split_region"}, {"us", "region", "split"},
     B{-109.0, -90.0, 25.0, 40.5}},
    {"oklahoma", "Oklahoma", {"us_region", "us_split_region"}, {"us", "region", "split"}, B{-103.75, -93.5, 32.75, 38.25}},
    {"northeast", "Northeast", {"us_region", "us_split_region"}, {"us", "region", "split"}, B{-84.5, -65.0, 36.0, 48.5}},
    {"great_lakes", "Great Lakes", {"us_region", "us_split_region"}, {"us", "region", "split"}, B{-97.5, -72.0, 39.0, 50.5}},
    {"pacific_northwest", "Pacific Northwest", {"us_split_region", ""}, {"us", "region", "split"},
     B{-125.0, -110.0, 41.0, 49.5}},
    {"california_southwest", "California / Southwest", {"us_split_region", ""}, {"us", "region", "split"},
     B{-125.0, -108.0, 31.0, 41.5}},
    {"rockies_high_plains", "Rockies / High Plains", {"us_split_region", ""}, {"us", "region", "split"},
     B{-112.0, -96.0, 37.0, 49.5}},
}};

// Waypoints are latitude first, then longitude, the reverse of the longitude-first order in the
// region boxes.
const std::array<BuiltInRoute, 6> BUILT_IN_ROUTES = {{
    {"amarillo_chicago", "Amarillo to Chicago", {{{35.222, -101.8313}, {41.8781, -87.6298}}}},
    {"kansas_city_chicago", "Kansas City to Chicago", {{{39.0997, -94.5786}, {41.8781, -87.6298}}}},
    {"san_francisco_tahoe", "San Francisco to Tahoe", {{{37.8044, -122.2712}, {38.9399, -119.9772}}}},
    {"sacramento_reno", "Sacramento to Reno", {{{38.5816, -121.4944}, {39.5296, -119.8138}}}},
    {"los_angeles_mojave", "Los Angeles to Mojave", {{{34.0522, -118.2437}, {35.0525, -118.1739}}}},
    {"san_diego_imperial", "San Diego to Imperial", {{{32.7157, -117.1611}, {32.792, -115.5631}}}},
}};

namespace {

// Metro boxes: 1.9° of latitude each way and the longitude half width that
// gives the box a 4:3 ground aspect (1.9 × 4/3 at the equator), widened by
// the cosine of the latitude (at least 0.25).
constexpr double kMetroHalfHeightDeg = 1.9;
// Must be changed together with the half height, since it is worked out from it by hand.
constexpr double kMetroHalfWidthEquatorDeg = 2.533333333333333;

std::vector<std::string> strings_of(std::span<const std::string_view> values) {
    std::vector<std::string> out;
    for (std::string_view v : values) push_unique_string(out, v);
    return out;
}

}  // namespace

// The order of the result is west, east, south, north. A route has no box of its own and gives
// nullopt, so callers must handle that case.
std::optional<std::array<double, 4>> NamedGeometryShape::bounds() const noexcept {
    return std::visit(vorlant_base::Overload{
                          [](const BoundingBox& b) -> std::optional<std::array<double, 4>> {
                              return std::array{b.west, b.east, b.south, b.north};
                          },
                          [](const CenteredBox& b) -> std::optional<std::array<double, 4>> {
                              return std::array{b.west, b.east, b.south, b.north};
                          },
                          [](const Route&) -> std::optional<std::array<double, 4>> { return std::nullopt; },
                      },
                      value);
}

std::string_view kind_text(NamedGeometryKind kind) noexcept {
    switch (kind) {
        case NamedGeometryKind::Country: return "country";
        case NamedGeometryKind::Metro: return "metro";
        case NamedGeometryKind::Region: return "region";
        case NamedGeometryKind::WatchArea: return "watch_area";
        case NamedGeometryKind::Route: return "route";
        case NamedGeometryKind::Other: return "other";
    }
    // Reached only by a value outside the enumerators, which is possible after a cast from an
    // integer.
    return "other";
}

// Replaces the tags rather than adding to them, dropping empty and repeated ones. It consumes the
// asset, hence the call on an rvalue. The new tags must not be a view of the asset's own list,
// which is cleared before they are read.
NamedGeometryAsset NamedGeometryAsset::with_tags(std::span<const std::string> new_tags) && {
    tags.clear();
    for (const std::string& t : new_tags) push_unique_string(tags, t);
    return std::move(*this);
}

// Keeps first-seen order, which a set would lose. The linear search suits the short tag and group
// lists it is used for.
void push_unique_string(std::vector<std::string>& list, std::string_view value) {
    if (value.empty() || std::find(list.begin(), list.end(), value) != list.end()) return;
    list.emplace_back(value);
}

// Reduces a name to lower-case ASCII letters and digits, with each run of other characters between
// them turned into one underscore. Leading and trailing separators vanish. "Côte d'Ivoire" becomes
// c_te_d_ivoire: accented letters are separators too, not mapped to their base letter. Text
// without ASCII letters or digits gives an empty key.
std::string country_lookup_key(std::string_view text) {
    std::string key;
    bool separated = false;  // the last character appended was a separator
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t n = vorlant_base::decode_utf8(text, i, c);
        // Advancing by at least one byte also keeps the loop from standing still on malformed
        // input.
        i += n == 0 ? 1 : n;  // a byte that is not UTF-8 counts as one other character
        const bool letter = n == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
        const bool digit = n == 1 && c >= '0' && c <= '9';
        if (letter || digit) {
            // Setting bit 0x20 lowers an ASCII capital and leaves a small letter as it is: 'A'
            // 0x41 becomes 'a' 0x61.
            key.push_back(letter ? static_cast<char>(c | 0x20) : static_cast<char>(c));
            separated = false;
        } else if (!key.empty() && !separated) {
            key.push_back('_');
            separated = true;
        }
    }
    while (!key.empty() && key.back() == '_') key.pop_back();
    return key;
}

std::vector<NamedGeometryAsset> built_in_region_assets() {
    std::vector<NamedGeometryAsset> out;
    for (const BuiltInRegion& r : BUILT_IN_REGIONS) {
        NamedGeometryAsset a{{r.bounds}, std::string(r.slug), std::string(r.label), {}, {}, NamedGeometryKind::Region};
        for (std::string_view g : r.groups) push_unique_string(a.groups, g);
        const std::vector<std::string> tags = strings_of(r.tags);
        out.push_back(std::move(a).with_tags(tags));
    }
    return out;
}

std::vector<NamedGeometryAsset> built_in_metro_assets() {
    std::vector<NamedGeometryAsset> out;
    const std::vector<std::string> tags{"us", "metro", "major"};
    for (const places::BuiltInPlace& p : places::PRIMARY_PLACES) {
        // The floor of 0.25 limits the half width to about 10.13° near the poles, where the cosine
        // goes to zero. At 60° the cosine is 0.5 and the half width about 5.07°.
        const double f = std::max(std::abs(std::cos(p.lat * std::numbers::pi / 180.0)), 0.25);
        const double hw = kMetroHalfWidthEquatorDeg / f;
        // Centre latitude and longitude come first, then west, east, south and north.
        const CenteredBox box{p.lat, p.lon, p.lon - hw, p.lon + hw, p.lat - kMetroHalfHeightDeg, p.lat + kMetroHalfHeightDeg};
        NamedGeometryAsset a{{box}, std::string(p.slug), std::string(p.label), {"us_major_metro"}, {}, NamedGeometryKind::Metro};
        out.push_back(std::move(a).with_tags(tags));
    }
    return out;
}

std::vector<NamedGeometryAsset> built_in_route_assets() {
    std::vector<NamedGeometryAsset> out;
    const std::vector<std::string> tags{"route", "cross_section", "fixed"};
    for (const BuiltInRoute& r : BUILT_IN_ROUTES) {
        Route route{{r.waypoints.begin(), r.waypoints.end()}};
        NamedGeometryAsset a{{std::move(route)}, std::string(r.slug), std::string(r.label), {"cross_section_proof_route"},
                             {}, NamedGeometryKind::Route};
        out.push_back(std::move(a).with_tags(tags));
    }
    return out;
}

NamedGeometryCatalog named_geometry_catalog_with_countries(std::vector<NamedGeometryAsset> countries) {
    NamedGeometryCatalog catalog{std::move(countries)};
    // The elements of an initializer list are const, so group is a copy by value; only from that
    // copy can the assets be moved into the catalog.
    for (auto group : {built_in_region_assets(), built_in_metro_assets(), built_in_route_assets()}) {
        std::move(group.begin(), group.end(), std::back_inserter(catalog.assets));
    }
    return catalog;
}

NamedGeometryCatalog built_in_named_geometry_catalog() {
    return named_geometry_catalog_with_countries(built_in_country_assets());
}

std::optional<NamedGeometryAsset> find_built_in_named_geometry(std::string_view slug) {
    NamedGeometryCatalog catalog = built_in_named_geometry_catalog();
    for (NamedGeometryAsset& a : catalog.assets) {
        // Moving out of the catalog is fine because it is local and discarded on return.
        if (a.slug == slug) return std::move(a);
    }
    return std::nullopt;
}

// Returns a copy of the first country whose slug, label or tag has the same key as the query, so
// the result does not depend on the lifetime of the span. List order decides when several
// countries match.
std::optional<NamedGeometryAsset> find_country_asset_in(std::span<const NamedGeometryAsset> countries,
                                                        std::string_view query) {
    const std::string key = country_lookup_key(query);
    // An empty key would otherwise match any tag that normalises to nothing, such as one ending in
    // a colon.
    if (key.empty()) return std::nullopt;
    for (const NamedGeometryAsset& a : countries) {
        if (country_lookup_key(a.slug) == key || country_lookup_key(a.label) == key) return a;
        for (std::string_view tag : a.tags) {
            const std::size_t colon = tag.rfind(':');
            // Only the part after the last colon is compared, so a tag of the form prefix:fr is
            // found by "FR". A tag without a colon is compared whole.
            if (country_lookup_key(colon == std::string_view::npos ? tag : tag.substr(colon + 1)) == key) return a;
        }
    }
    return std::nullopt;
}

std::optional<NamedGeometryAsset> find_built_in_country_asset(std::string_view query) {
    return find_country_asset_in(built_in_country_assets(), query);
}

}  // namespace vorlant_products::named_geometry
