/*
 * Builds a sorted list of country map boxes from a shapefile and the .dbf attribute table beside
 * it. Shapes and records are matched by index; a pair with a code, a name and finite polygon
 * points becomes one asset, whose box comes from country_box and whose tags come from record_text.
 * Longitude arithmetic treats the globe as a circle, so west > east means a box across the
 * antimeridian. Failed reads end in an empty list, and built_in_country_assets keeps the first
 * result for the life of the process.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "vorlant_base/text.hpp"
#include "vorlant_products/places/named_geometry.hpp"
#include "vorlant_render/projection.hpp"

namespace vorlant_products::named_geometry {

namespace {

namespace fs = std::filesystem;
using vorlant_render::projection::normalize_longitude;

constexpr std::string_view kFolder = "natural_earth_110m";
constexpr std::string_view kFile = "ne_110m_admin_0_countries.shp";

// Order is priority, because record_text returns the first usable entry: a record with ISO_A3
// "-99" and ADM0_A3 "FRA" gets FRA.
constexpr std::array<std::string_view, 3> kAlpha3Fields{"ISO_A3", "ADM0_A3", "SOV_A3"};
constexpr std::array<std::string_view, 2> kAlpha2Fields{"ISO_A2", "ISO_A2_EH"};
constexpr std::array<std::string_view, 3> kNameFields{"NAME_LONG", "ADMIN", "NAME"};
constexpr std::array<std::string_view, 1> kContinentFields{"CONTINENT"};
// The formal name ("French Republic") is searchable but never the label: a
// user asks for "France".
constexpr std::array<std::string_view, 1> kFormalNameFields{"FORMAL_EN"};

// Natural Earth writes -99 where a code does not exist.
constexpr std::string_view kNoValue = "-99";

// Boxes are padded by 6 % of their span, at least 0.6° and at most 6°, and
// made at least 3° wide and tall, so that a small country still gets a map.
double pad_for(double span) { return std::min(std::max(span * 0.06, 0.6), 6.0); }
constexpr double kMinBoxDeg = 3.0;
constexpr double kMaxLat = 89.5;

// Unwraps east so that it can be subtracted from or averaged with west: 170 and -170 give 190, a
// span of 20. Equal values stay equal, so they mean zero width and not a full turn.
double eastward(double west, double east) { return east < west ? east + 360.0 : east; }

double eastward_span(double west, double east) { return std::clamp(eastward(west, east) - west, 0.0, 360.0); }

struct LonExtent {
    double west;
    double east;
};

// The longitudes' extent that leaves out the largest gap between
// neighbours (the gap across 180 included): a country across the
// antimeridian gets west > east.
LonExtent longitude_extent(std::span<const std::pair<double, double>> lonlat) {
    // Needs at least one point, since v[0] is read below; country_box returns before the call when
    // its input is empty.
    std::vector<double> lons;
    lons.reserve(lonlat.size());
    for (const auto& p : lonlat) lons.push_back(normalize_longitude(p.first));
    std::sort(lons.begin(), lons.end());
    std::vector<double> v;
    for (double l : lons) {
        if (v.empty() || l - v.back() > 1e-9) v.push_back(l);
    }
    if (v.size() == 1) return {v[0], v[0]};
    std::size_t widest = 0;
    double widest_gap = -1.0;
    // The last longitude's neighbour is the first one plus 360, which closes the circle. For -175,
    // 170 and 175 the gaps are 345, 5 and 10; the widest follows -175, so the extent runs from 170
    // east to -175.
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double next = i + 1 < v.size() ? v[i + 1] : v[0] + 360.0;
        if (next - v[i] > widest_gap) {
            widest_gap = next - v[i];
            widest = i;
        }
    }
    const double west = widest + 1 < v.size() ? v[widest + 1] : v[0];
    return {normalize_longitude(west), normalize_longitude(v[widest])};
}

// Gives nullopt when the record has no usable code or name, or the shape is not a polygon with a
// finite point. The points of the whole shape go into one box, so distant parts widen it.
std::optional<NamedGeometryAsset> country_asset(const vorlant_render::features::ShapeRecord& shape,
                                                const AttributeRecord& record) {
    const auto alpha3 = record_text(record, kAlpha3Fields);
    const auto name = record_text(record, kNameFields);
    if (!alpha3 || !name) return std::nullopt;

    std::vector<std::pair<double, double>> points;
    if (shape.type == static_cast<std::int32_t>(vorlant_render::features::ShapeType::Polygon)) {
        for (const auto& [x, y] : shape.points) {
            if (std::isfinite(x) && std::isfinite(y)) points.emplace_back(x, y);
        }
    }
    if (points.empty()) return std::nullopt;

    // The lower-case code becomes the slug, by which load_country_assets_from drops duplicates and
    // sorts.
    const std::string slug = vorlant_base::ascii_lowercase(*alpha3);
    std::vector<std::string> tags{"country", "global", "admin0", fmt::format("iso_a3:{}", slug)};
    if (const auto alpha2 = record_text(record, kAlpha2Fields)) {
        tags.push_back(fmt::format("iso_a2:{}", vorlant_base::ascii_lowercase(*alpha2)));
    }
    if (const auto continent = record_text(record, kContinentFields)) {
        tags.push_back(fmt::format("continent:{}", country_lookup_key(*continent)));
    }
    if (const auto formal = record_text(record, kFormalNameFields)) {
        tags.push_back(fmt::format("formal_name:{}", country_lookup_key(*formal)));
    }
    NamedGeometryAsset asset{{country_box(points)}, slug, *name, {"country"}, {}, NamedGeometryKind::Country};
    return std::move(asset).with_tags(tags);
}

}  // namespace

// Tries the names in order and skips a field that is absent, not of character type 'C', blank
// after trimming, or "-99". The result is a trimmed copy, independent of the record.
std::optional<std::string> record_text(const AttributeRecord& record, std::span<const std::string_view> names) {
    for (std::string_view name : names) {
        const AttributeField* f = record.field(name);
        if (f == nullptr || f->type != 'C' || !f->text) continue;
        const std::string_view value = vorlant_base::trim_white_space(*f->text);
        if (value.empty() || value == kNoValue) continue;
        return std::string(value);
    }
    return std::nullopt;
}

CenteredBox country_box(std::span<const std::pair<double, double>> lonlat) {
    CenteredBox box;
    if (lonlat.empty()) return box;
    const LonExtent lon = longitude_extent(lonlat);
    const double span = eastward_span(lon.west, lon.east);
    const double pad = pad_for(span);
    // Padding a nearly full circle would make its ends pass each other: -175 to 175 with 6° on
    // both sides wraps to 179 and -179, a 2° sliver. Such spans become the whole globe instead.
    if (span + 2.0 * pad >= 359.0) {
        box.west = -180.0;
        box.east = 180.0;
    } else {
        box.west = normalize_longitude(lon.west - pad);
        box.east = normalize_longitude(lon.east + pad);
        // Longitudes 10 to 11 pad to 9.4 and 11.6, which is 2.2° wide, so the box is rebuilt
        // around 10.5 as 9 to 12.
        if (eastward_span(box.west, box.east) < kMinBoxDeg) {
            const double m = normalize_longitude((box.west + eastward(box.west, box.east)) * 0.5);
            box.west = normalize_longitude(m - kMinBoxDeg / 2);
            box.east = normalize_longitude(m + kMinBoxDeg / 2);
        }
    }

    double lat_min = lonlat[0].second;
    double lat_max = lonlat[0].second;
    for (const auto& p : lonlat) {
        lat_min = std::min(lat_min, p.second);
        lat_max = std::max(lat_max, p.second);
    }
    const double lat_pad = pad_for(std::max(lat_max - lat_min, 0.0));
    box.south = std::max(lat_min - lat_pad, -kMaxLat);
    box.north = std::min(lat_max + lat_pad, kMaxLat);
    if (box.north - box.south < kMinBoxDeg) {
        // The latitude limit takes precedence over the minimum height. Points all at 89.9 first
        // give 89.3 to 89.5; the middle is held at 89, and the box ends as 87.5 to 89.5.
        const double m = std::clamp((box.north + box.south) * 0.5, -89.0, 89.0);
        box.south = std::max(m - kMinBoxDeg / 2, -kMaxLat);
        box.north = std::min(m + kMinBoxDeg / 2, kMaxLat);
    }
    box.center_lat = (box.south + box.north) * 0.5;
    // Without the unwrapping, a box from 170 to -170 would be centred on 0 instead of on the
    // antimeridian.
    box.center_lon = normalize_longitude((box.west + eastward(box.west, box.east)) * 0.5);
    return box;
}

std::vector<NamedGeometryAsset> load_country_assets_from(const fs::path& shapefile) {
    std::vector<NamedGeometryAsset> countries;
    const auto shapes = vorlant_render::features::read_shapefile(shapefile);
    if (!shapes) return countries;
    fs::path table_path = shapefile;
    table_path.replace_extension(".dbf");
    const auto table = read_dbase_table(table_path);
    if (!table) return countries;

    // Shapes and records pair up in file order; a shape without its record
    // (a short or damaged table, a deleted record) is skipped.
    const std::size_t pairs = std::min(shapes->size(), table->records.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        if (!table->records[i]) continue;
        auto asset = country_asset((*shapes)[i], *table->records[i]);
        if (!asset) continue;
        // The first record in file order wins for a repeated slug, which is why sorting waits
        // until the loop is done.
        const bool seen = std::any_of(countries.begin(), countries.end(),
                                      [&](const NamedGeometryAsset& a) { return a.slug == asset->slug; });
        if (!seen) countries.push_back(std::move(*asset));
    }
    std::stable_sort(countries.begin(), countries.end(),
                     [](const NamedGeometryAsset& a, const NamedGeometryAsset& b) { return a.slug < b.slug; });
    return countries;
}

std::vector<NamedGeometryAsset> load_country_assets(const vorlant_render::features::BasemapLocator& locator) {
    const auto dir = locator.subdir(kFolder);
    if (!dir) return {};
    return load_country_assets_from(*dir / kFile);
}

std::vector<NamedGeometryAsset> load_country_assets() {
    return load_country_assets(vorlant_render::features::BasemapLocator::process());
}

// Returns a copy, so callers may change their list without touching the cache. Files added after
// the first successful call are not picked up.
std::vector<NamedGeometryAsset> built_in_country_assets() {
    // Loaded once, even when empty; concurrent first callers wait for it.
    static const std::vector<NamedGeometryAsset> cache = load_country_assets();
    return cache;
}

}  // namespace vorlant_products::named_geometry
