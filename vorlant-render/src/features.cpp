/*
 * Reads polylines and polygons out of ESRI shapefiles and assembles them into coloured basemap
 * layers at three scales: conus, broad and world. A locator turns a folder name into an existing
 * path, the reader checks a whole file and splits its records into parts, and the catalog's build
 * methods attach colour, width and kind. A file that fails to load counts as empty in the build
 * methods, so fallbacks are driven by empty results rather than errors. Finished sets are cached
 * per catalog and per value of the white flag. World sets fall back to broad ones and broad ones
 * to conus ones, a direction that must stay one-way because the caches are filled under call_once.
 */
#include "vorlant_render/features.hpp"

#include <array>
#include <cstring>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

namespace vorlant_render::features {

namespace {

namespace fs = std::filesystem;
using color::Rgba;
using vorlant_base::fail;
using vorlant_base::Result;

// --- Shapefile reading -------------------------------------------------------------

constexpr std::size_t kHeaderBytes = 100;
// Of these 8 bytes the reader uses just the content length at offset 4; the record number in front
// of it is ignored.
constexpr std::size_t kRecordHeaderBytes = 8;
// A basemap file of several gigabytes is not one; refuse before reading.
constexpr std::uintmax_t kMaxShapefileBytes = std::uintmax_t{4} << 30;

// Shapefiles mix byte orders: the file code and lengths are big-endian, while shape types, counts
// and coordinates are little-endian. Widening to 32 bits before the shift keeps a top byte of 0x80
// or more out of the sign bit of an int.
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::int32_t le32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                     std::uint32_t{p[3]} << 24);
}

double le_f64(const std::uint8_t* p) {
    std::uint64_t bits = 0;
    // Starts at the last byte, the most significant one, so the value comes out the same whatever
    // the host's byte order.
    for (int k = 7; k >= 0; --k) bits = bits << 8 | p[k];
    double d;
    // Copying the bits avoids the aliasing and alignment trouble of casting the byte pointer to
    // double.
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// A 2-D polyline or polygon record: box, counts, part starts, points.
Result<ShapeRecord, std::string> read_parts_record(const std::uint8_t* p, std::size_t len, std::int32_t type) {
    // The fixed part is 44 bytes: type (4), bounding box (32), part count (4) and point count (4).
    // The box is skipped.
    if (len < 44) return fail(fmt::format("record of {} bytes is too short for its parts", len));
    const std::int32_t num_parts = le32(p + 36);
    const std::int32_t num_points = le32(p + 40);
    if (num_parts < 0 || num_points < 0) return fail(std::string("negative part or point count"));
    // Computed in 64 bits so that large counts cannot wrap and slip past the check. 2 parts and 10
    // points need 44 + 8 + 160 = 212 bytes. A record longer than this is accepted and its tail
    // ignored. The check must come before the resizes and reads below, which trust both counts.
    const std::uint64_t needed = 44 + 4 * std::uint64_t(num_parts) + 16 * std::uint64_t(num_points);
    if (needed > len) {
        return fail(fmt::format("{} parts and {} points need {} bytes, the record has {}", num_parts, num_points,
                                needed, len));
    }
    ShapeRecord r;
    r.type = type;
    r.parts.resize(static_cast<std::size_t>(num_parts));
    for (std::int32_t i = 0; i < num_parts; ++i) {
        const std::int32_t start = le32(p + 44 + 4 * static_cast<std::size_t>(i));
        // Starts must begin at 0, not decrease and not pass the point count. With 10 points, 0, 5,
        // 5 is accepted and gives an empty middle part, while 0, 7, 5 is refused. for_each_part
        // builds iterators from these values without checking them again.
        const std::int32_t floor = i == 0 ? 0 : r.parts[static_cast<std::size_t>(i) - 1];
        if (start < floor || start > num_points || (i == 0 && start != 0)) {
            return fail(fmt::format("part {} starts at point {} of {}", i, start, num_points));
        }
        r.parts[static_cast<std::size_t>(i)] = start;
    }
    const std::uint8_t* pts = p + 44 + 4 * static_cast<std::size_t>(num_parts);
    r.points.resize(static_cast<std::size_t>(num_points));
    for (std::size_t i = 0; i < r.points.size(); ++i) r.points[i] = {le_f64(pts + 16 * i), le_f64(pts + 16 * i + 8)};
    return r;
}

// The points of each part of a record.
template <class F>
void for_each_part(const ShapeRecord& r, F&& f) {
    // A part runs to the start of the next one, and the last runs to the end of the points: starts
    // 0 and 5 with 12 points give [0, 5) and [5, 12). A record without parts makes no call at all,
    // even if it has points.
    for (std::size_t i = 0; i < r.parts.size(); ++i) {
        const std::size_t begin = static_cast<std::size_t>(r.parts[i]);
        const std::size_t end = i + 1 < r.parts.size() ? static_cast<std::size_t>(r.parts[i + 1]) : r.points.size();
        f(r.points.begin() + static_cast<std::ptrdiff_t>(begin), r.points.begin() + static_cast<std::ptrdiff_t>(end));
    }
}

// --- Sets --------------------------------------------------------------------------

constexpr Rgba rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) { return {r, g, b, a}; }

// The resolution comes first in the file name: "lakes" and "10m" give ne_10m_lakes.shp.
std::string ne_file(std::string_view layer, std::string_view resolution) {
    return fmt::format("ne_{}_{}.shp", resolution, layer);
}

// Drops the error, so a missing or malformed file looks the same as one without usable lines. The
// builders rely on this to go on with whatever layers did load.
std::vector<Polyline> lines_or_empty(const fs::path& p) { return load_lines_from_shapefile(p).value_or(std::vector<Polyline>{}); }

std::vector<Polygon> polygons_or_empty(const fs::path& p) {
    return load_polygons_from_shapefile(p).value_or(std::vector<Polygon>{});
}

// Skips empty input, so an empty set means that nothing loaded; build_conus_features tests for
// exactly that. The line kinds used below are 0 coastline, 1 lakes, 2 country borders, 3 state and
// province lines, 4 counties.
void add_lines(std::vector<StyledLonLatLayer>& set, std::vector<Polyline> lines, Rgba color, std::uint32_t width,
               std::uint8_t kind) {
    if (!lines.empty()) set.push_back({std::move(lines), color, width, kind});
}

// Same rule as add_lines: no layer for empty input. The fill kinds are a separate numbering: 0
// ocean, 1 land, 2 lakes.
void add_polygons(std::vector<StyledLonLatPolygonLayer>& set, std::vector<Polygon> polygons, Rgba color,
                  std::uint8_t kind) {
    if (!polygons.empty()) set.push_back({std::move(polygons), color, kind});
}

Rgba coastline_color(bool white) { return white ? rgba(24, 30, 40, 255) : rgba(32, 40, 50, 255); }
// With white set, ocean and land get the same pure white and just the lakes carry a tint.
// Otherwise lakes share the ocean colour and land differs.
Rgba ocean_fill(bool white) { return white ? rgba(255, 255, 255, 255) : rgba(224, 234, 242, 255); }
Rgba land_fill(bool white) { return white ? rgba(255, 255, 255, 255) : rgba(238, 237, 230, 255); }
Rgba lake_fill(bool white) { return white ? rgba(240, 244, 248, 255) : rgba(224, 234, 242, 255); }

// The Natural Earth folder a set reads: the first of the two that exists.
std::optional<std::pair<fs::path, std::string_view>> ne_folder(const BasemapLocator& loc, bool prefer_fine) {
    const std::pair<std::string_view, std::string_view> fine{"natural_earth_10m", "10m"};
    const std::pair<std::string_view, std::string_view> coarse{"natural_earth_110m", "110m"};
    // The folder's existence alone decides. If the first one exists but its files do not load, the
    // other is not tried, unlike in build_conus_polygons, which moves on when both ocean and land
    // are empty.
    for (const auto& [name, res] : prefer_fine ? std::array{fine, coarse} : std::array{coarse, fine}) {
        if (auto dir = loc.subdir(name)) return std::pair{*dir, res};
    }
    return std::nullopt;
}

// Computes a value on first use and keeps it. Concurrent first callers wait for one run of make,
// and the returned reference stays valid as long as the Lazy object. If make throws, the flag
// stays unset and the next call tries again. A make that reaches the same Lazy again would
// deadlock, so cached values must not depend on each other in a circle.
template <class T>
class Lazy {
public:
    template <class F>
    const T& get(F&& make) const {
        std::call_once(flag_, [&] { value_ = make(); });
        return value_;
    }

private:
    mutable std::once_flag flag_;
    mutable T value_{};
};

}  // namespace

std::string ShapefileError::message() const { return fmt::format("failed to read shapefile {}: {}", path, reason); }

// Loads the file into memory and walks its records. One bad record fails the whole file; there are
// no partial results. A file holding just the header gives an empty list, not an error.
Result<std::vector<ShapeRecord>, ShapefileError> read_shapefile(const fs::path& path) {
    auto error = [&](std::string reason) { return fail(ShapefileError{path.string(), std::move(reason)}); };
    std::error_code ec;
    // The error_code overloads keep a missing or unreachable path from throwing; it ends up as a
    // ShapefileError like the other failures.
    if (!fs::is_regular_file(path, ec)) return error("not a regular file");
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return error(ec.message());
    if (size > kMaxShapefileBytes) return error(fmt::format("{} bytes is larger than any basemap file", size));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
        return error("cannot read the file");
    }
    if (bytes.size() < kHeaderBytes) return error(fmt::format("header needs 100 bytes, the file has {}", bytes.size()));
    if (be32(bytes.data()) != 9994) return error("not a shapefile (file code is not 9994)");
    // The header counts 16-bit words, so a stored 50 means 100 bytes. Widening first keeps the
    // doubling from overflowing. Bytes beyond the declared length are tolerated and not parsed.
    const std::uint64_t declared = std::uint64_t{be32(bytes.data() + 24)} * 2;
    if (declared < kHeaderBytes || declared > bytes.size()) {
        return error(fmt::format("header gives a length of {} bytes, the file has {}", declared, bytes.size()));
    }

    std::vector<ShapeRecord> records;
    std::size_t pos = kHeaderBytes;
    while (pos < declared) {
        // Guarantees that the 8 header bytes lie inside the declared length, so the subtraction
        // further down cannot wrap after pos moves past them.
        if (declared - pos < kRecordHeaderBytes) return error(fmt::format("truncated record header at byte {}", pos));
        const std::uint64_t len = std::uint64_t{be32(bytes.data() + pos + 4)} * 2;
        pos += kRecordHeaderBytes;
        // The content length is in 16-bit words too and includes the 4-byte shape type, hence the
        // minimum of 4 before the type is read.
        if (len > declared - pos || len < 4) {
            return error(fmt::format("record at byte {} has {} content bytes, {} remain", pos - kRecordHeaderBytes,
                                     len, declared - pos));
        }
        const std::uint8_t* content = bytes.data() + pos;
        const std::int32_t type = le32(content);
        if (type == static_cast<std::int32_t>(ShapeType::PolyLine) || type == static_cast<std::int32_t>(ShapeType::Polygon)) {
            auto r = read_parts_record(content, static_cast<std::size_t>(len), type);
            if (!r) return error(fmt::format("record {}: {}", records.size(), r.error()));
            records.push_back(std::move(*r));
        } else {
            // Other shape types keep their place as a record without parts or points, so the index
            // in error messages still counts every record, starting at 0.
            records.push_back(ShapeRecord{type, {}, {}});
        }
        pos += static_cast<std::size_t>(len);
    }
    return records;
}

// Takes polygon records as well as polylines, each ring becoming a line of its own; the type is
// not checked. Types without parts contribute nothing.
Result<std::vector<Polyline>, ShapefileError> load_lines_from_shapefile(const fs::path& path) {
    const std::vector<ShapeRecord> records = VORLANT_TRY(read_shapefile(path));
    std::vector<Polyline> lines;
    for (const ShapeRecord& r : records) {
        for_each_part(r, [&](auto begin, auto end) {
            // A part of fewer than two points has no segment to draw.
            if (end - begin >= 2) lines.emplace_back(begin, end);
        });
    }
    return lines;
}

Result<std::vector<Polygon>, ShapefileError> load_polygons_from_shapefile(const fs::path& path) {
    const std::vector<ShapeRecord> records = VORLANT_TRY(read_shapefile(path));
    std::vector<Polygon> polygons;
    for (const ShapeRecord& r : records) {
        // Polyline records share the same layout, so they have to be filtered out by type here.
        if (r.type != static_cast<std::int32_t>(ShapeType::Polygon)) continue;
        Polygon polygon;
        for_each_part(r, [&](auto begin, auto end) {
            // One record becomes one polygon with its rings in file order; outer rings and holes
            // are not told apart. Rings of fewer than three points are dropped, and a polygon left
            // without rings is dropped below.
            if (end - begin >= 3) polygon.emplace_back(begin, end);
        });
        if (!polygon.empty()) polygons.push_back(std::move(polygon));
    }
    return polygons;
}

// The path is fixed at compile time through the macro, so it names a folder of the build machine.
fs::path build_source_root() { return fs::path(VORLANT_SOURCE_ROOT); }

BasemapLocator BasemapLocator::process() { return BasemapLocator(vorlant_base::Environment::process(), build_source_root()); }

// The order of the candidates is the priority: VORLANT_BASEMAP_DIR, then the basemap folder under
// VORLANT_ASSETS_DIR, then two places under the root. An override lacking the named folder does
// not end the search, so different folders may come from different places.
std::optional<fs::path> BasemapLocator::subdir(std::string_view name) const {
    std::vector<fs::path> candidates;
    if (auto dir = env_->get("VORLANT_BASEMAP_DIR")) candidates.push_back(fs::path(*dir) / name);
    if (auto dir = env_->get("VORLANT_ASSETS_DIR")) candidates.push_back(fs::path(*dir) / "basemap" / name);
    candidates.push_back(root_ / "assets" / "basemap" / name);
    candidates.push_back(root_ / "varnock-fresh" / "assets" / "basemap" / name);
    for (const fs::path& p : candidates) {
        std::error_code ec;
        if (fs::exists(fs::status(p, ec))) return p;
    }
    return std::nullopt;
}

std::optional<fs::path> BasemapLocator::cartopy_root() const {
    auto home = env_->get("USERPROFILE");
    // HOME is consulted just when USERPROFILE is not set, not when the USERPROFILE folder lacks
    // the data.
    if (!home) home = env_->get("HOME");
    if (!home) return std::nullopt;
    const fs::path p = fs::path(*home) / ".local/share/cartopy/shapefiles/natural_earth";
    std::error_code ec;
    if (!fs::exists(fs::status(p, ec))) return std::nullopt;
    return p;
}

std::optional<fs::path> workspace_basemap_subdir(std::string_view name) { return BasemapLocator::process().subdir(name); }

std::optional<fs::path> cartopy_natural_earth_root() { return BasemapLocator::process().cartopy_root(); }

struct BasemapCatalog::Caches {
    Lazy<std::vector<Polyline>> counties;
    Lazy<std::vector<Polyline>> cartopy;
    // Index 0 holds the set for white == false, index 1 the one for white == true; the bool is
    // used directly as the subscript.
    std::array<Lazy<std::vector<StyledLonLatLayer>>, 2> conus_lines, broad_lines, world_lines;
    std::array<Lazy<std::vector<StyledLonLatPolygonLayer>>, 2> conus_fills, broad_fills, world_fills;
};

BasemapCatalog::BasemapCatalog(BasemapLocator locator) : locator_(std::move(locator)), caches_(std::make_unique<Caches>()) {}

// Defined here because the unique_ptr needs the complete Caches type to delete it.
BasemapCatalog::~BasemapCatalog() = default;

// The outcome is cached even when it is empty, so a county file added later is not picked up by
// this catalog.
const std::vector<Polyline>& BasemapCatalog::county_lines() const {
    return caches_->counties.get([&] {
        const auto dir = locator_.subdir("us_counties_5m");
        return dir ? lines_or_empty(*dir / "cb_2023_us_county_5m.shp") : std::vector<Polyline>{};
    });
}

const std::vector<Polyline>& BasemapCatalog::cartopy_fallback_lines() const {
    return caches_->cartopy.get([&] {
        std::vector<Polyline> all;
        const auto root = locator_.cartopy_root();
        if (!root) return all;
        // The three files are merged into one list, and one that is missing simply adds nothing.
        // State lines come from the 50m set, the other two from 10m.
        for (const fs::path& p : {*root / "physical" / "ne_10m_coastline.shp",
                                  *root / "cultural" / "ne_10m_admin_0_boundary_lines_land.shp",
                                  *root / "cultural" / "ne_50m_admin_1_states_provinces_lines.shp"}) {
            auto lines = lines_or_empty(p);
            all.insert(all.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
        }
        return all;
    });
}

std::vector<StyledLonLatLayer> BasemapCatalog::build_conus_features(bool white) const {
    std::vector<StyledLonLatLayer> set;
    if (const auto folder = ne_folder(locator_, true)) {
        const auto& [dir, res] = *folder;
        // county_lines() is a reference to the cache and is copied into the by-value parameter, so
        // the cached lines survive the move inside add_lines. Counties appear only if a Natural
        // Earth folder was found.
        add_lines(set, county_lines(), white ? rgba(164, 172, 184, 220) : rgba(20, 24, 30, 255), 1, 4);
        add_lines(set, lines_or_empty(dir / ne_file("lakes", res)),
                  white ? rgba(124, 138, 152, 255) : rgba(118, 136, 154, 220), 1, 1);
        add_lines(set, lines_or_empty(dir / ne_file("admin_1_states_provinces_lines", res)), rgba(20, 24, 30, 255),
                  white ? 2 : 1, 3);
        add_lines(set, lines_or_empty(dir / ne_file("admin_0_boundary_lines_land", res)),
                  white ? rgba(44, 50, 62, 255) : rgba(74, 82, 96, 255), white ? 2 : 1, 2);
        add_lines(set, lines_or_empty(dir / ne_file("coastline", res)), coastline_color(white), 2, 0);
    }
    // Pushed directly rather than through add_lines, so the set has at least one layer even if its
    // lines are empty. Coastline, borders and states all carry kind 0 and the coastline colour
    // here.
    if (set.empty()) set.push_back({cartopy_fallback_lines(), coastline_color(white), 2, 0});
    return set;
}

std::vector<StyledLonLatLayer> BasemapCatalog::build_broad_features(bool white) const {
    std::vector<StyledLonLatLayer> set;
    // Prefers the 110m folder, the reverse of the conus set, and uses 10m if that is the one
    // present.
    const auto folder = ne_folder(locator_, false);
    if (!folder) {
        // conus_features returns a copy, so changing widths and moving layers out leaves the
        // cached set intact. State and county lines are left out and the rest thinned to width 1.
        for (StyledLonLatLayer& layer : conus_features(white)) {
            if (layer.kind == 3 || layer.kind == 4) continue;
            layer.width = 1;
            set.push_back(std::move(layer));
        }
        return set;
    }
    const auto& [dir, res] = *folder;
    add_lines(set, lines_or_empty(dir / ne_file("lakes", res)), white ? rgba(124, 138, 152, 70) : rgba(118, 136, 154, 70),
              1, 1);
    add_lines(set, lines_or_empty(dir / ne_file("admin_1_states_provinces_lines", res)), rgba(20, 24, 30, 210), 2, 3);
    add_lines(set, lines_or_empty(dir / ne_file("admin_0_boundary_lines_land", res)),
              white ? rgba(44, 50, 62, 155) : rgba(74, 82, 96, 155), 2, 2);
    add_lines(set, lines_or_empty(dir / ne_file("coastline", res)), white ? rgba(24, 30, 40, 180) : rgba(32, 40, 50, 180),
              2, 0);
    return set;
}

// Same sources as the broad set but without state lines and fainter: the coastline alpha is 115
// here, 180 in broad and 255 in conus.
std::vector<StyledLonLatLayer> BasemapCatalog::build_world_features(bool white) const {
    std::vector<StyledLonLatLayer> set;
    const auto folder = ne_folder(locator_, false);
    if (!folder) {
        // Layers taken over this way keep the colours and widths of the broad set, not the fainter
        // alphas below.
        for (StyledLonLatLayer& layer : broad_features(white)) {
            if (layer.kind != 3 && layer.kind != 4) set.push_back(std::move(layer));
        }
        return set;
    }
    const auto& [dir, res] = *folder;
    add_lines(set, lines_or_empty(dir / ne_file("lakes", res)), white ? rgba(124, 138, 152, 42) : rgba(118, 136, 154, 42),
              1, 1);
    add_lines(set, lines_or_empty(dir / ne_file("admin_0_boundary_lines_land", res)),
              white ? rgba(44, 50, 62, 90) : rgba(74, 82, 96, 90), 2, 2);
    add_lines(set, lines_or_empty(dir / ne_file("coastline", res)), white ? rgba(24, 30, 40, 115) : rgba(32, 40, 50, 115),
              2, 0);
    return set;
}

std::vector<StyledLonLatPolygonLayer> BasemapCatalog::build_conus_polygons(bool white) const {
    std::vector<std::pair<fs::path, std::string_view>> candidates;
    if (auto d = locator_.subdir("natural_earth_10m")) candidates.emplace_back(*d, "10m");
    if (auto d = locator_.subdir("natural_earth_110m")) candidates.emplace_back(*d, "110m");
    if (auto root = locator_.cartopy_root()) {
        std::error_code ec;
        // The cartopy folder is searched for 110m file names here, whereas cartopy_fallback_lines
        // reads its 10m and 50m files.
        if (fs::exists(fs::status(*root / "physical", ec))) candidates.emplace_back(*root / "physical", "110m");
    }
    std::vector<StyledLonLatPolygonLayer> set;
    for (const auto& [dir, res] : candidates) {
        auto ocean = polygons_or_empty(dir / ne_file("ocean", res));
        auto land = polygons_or_empty(dir / ne_file("land", res));
        // The first candidate with ocean or land wins and the loop stops there, so layers of
        // different resolutions are not mixed. Lakes alone do not qualify a folder. If no
        // candidate qualifies, the set stays empty.
        if (ocean.empty() && land.empty()) continue;
        add_polygons(set, std::move(ocean), ocean_fill(white), 0);
        add_polygons(set, std::move(land), land_fill(white), 1);
        add_polygons(set, polygons_or_empty(dir / ne_file("lakes", res)), lake_fill(white), 2);
        break;
    }
    return set;
}

// Tries 10m ocean, land and lakes, then 110m countries as plain land, then the conus fills without
// lakes. The result has at least one layer.
std::vector<StyledLonLatPolygonLayer> BasemapCatalog::build_broad_polygons(bool white) const {
    std::vector<StyledLonLatPolygonLayer> set;
    if (auto dir = locator_.subdir("natural_earth_10m")) {
        auto ocean = polygons_or_empty(*dir / "ne_10m_ocean.shp");
        auto land = polygons_or_empty(*dir / "ne_10m_land.shp");
        if (!ocean.empty() || !land.empty()) {
            add_polygons(set, std::move(ocean), ocean_fill(white), 0);
            add_polygons(set, std::move(land), land_fill(white), 1);
            add_polygons(set, polygons_or_empty(*dir / "ne_10m_lakes.shp"), lake_fill(white), 2);
            return set;
        }
    }
    if (auto dir = locator_.subdir("natural_earth_110m")) {
        add_polygons(set, polygons_or_empty(*dir / "ne_110m_admin_0_countries.shp"), land_fill(white), 1);
        if (!set.empty()) return set;
    }
    for (StyledLonLatPolygonLayer& layer : conus_polygons(white)) {
        if (layer.kind != 2) set.push_back(std::move(layer));
    }
    // A layer without polygons still carries the ocean colour and kind 0, so callers get a
    // non-empty set even with no data.
    if (set.empty()) set.push_back({{}, ocean_fill(white), 0});
    return set;
}

// Prefers the coarse country outlines, which give a land layer with no ocean or lakes. Otherwise
// it returns a copy of the broad set, which is not empty.
std::vector<StyledLonLatPolygonLayer> BasemapCatalog::build_world_polygons(bool white) const {
    std::vector<StyledLonLatPolygonLayer> set;
    if (auto dir = locator_.subdir("natural_earth_110m")) {
        add_polygons(set, polygons_or_empty(*dir / "ne_110m_admin_0_countries.shp"), land_fill(white), 1);
        if (!set.empty()) return set;
    }
    return broad_polygons(white);
}

// The held_ methods return references into the cache that last as long as the catalog. The methods
// without the prefix copy the whole set, which lets the fallback builders modify and move from
// what they get.
const std::vector<StyledLonLatLayer>& BasemapCatalog::held_conus_features(bool white) const {
    return caches_->conus_lines[white].get([&] { return build_conus_features(white); });
}
const std::vector<StyledLonLatLayer>& BasemapCatalog::held_broad_features(bool white) const {
    return caches_->broad_lines[white].get([&] { return build_broad_features(white); });
}
const std::vector<StyledLonLatLayer>& BasemapCatalog::held_world_features(bool white) const {
    return caches_->world_lines[white].get([&] { return build_world_features(white); });
}
const std::vector<StyledLonLatPolygonLayer>& BasemapCatalog::held_conus_polygons(bool white) const {
    return caches_->conus_fills[white].get([&] { return build_conus_polygons(white); });
}
const std::vector<StyledLonLatPolygonLayer>& BasemapCatalog::held_broad_polygons(bool white) const {
    return caches_->broad_fills[white].get([&] { return build_broad_polygons(white); });
}
const std::vector<StyledLonLatPolygonLayer>& BasemapCatalog::held_world_polygons(bool white) const {
    return caches_->world_fills[white].get([&] { return build_world_polygons(white); });
}
std::vector<StyledLonLatLayer> BasemapCatalog::conus_features(bool white) const { return held_conus_features(white); }
std::vector<StyledLonLatLayer> BasemapCatalog::broad_features(bool white) const { return held_broad_features(white); }
std::vector<StyledLonLatLayer> BasemapCatalog::world_features(bool white) const { return held_world_features(white); }
std::vector<StyledLonLatPolygonLayer> BasemapCatalog::conus_polygons(bool white) const {
    return held_conus_polygons(white);
}
std::vector<StyledLonLatPolygonLayer> BasemapCatalog::broad_polygons(bool white) const {
    return held_broad_polygons(white);
}
std::vector<StyledLonLatPolygonLayer> BasemapCatalog::world_polygons(bool white) const {
    return held_world_polygons(white);
}

const BasemapCatalog& process_basemap() {
    // Built on the first call and shared by the whole process; C++ runs this initialisation once
    // even with concurrent callers.
    static const BasemapCatalog catalog(BasemapLocator::process());
    return catalog;
}

// These free functions assemble a new set on every call instead of returning the held one. County
// and cartopy lines, and any set used as a fallback, still come from the shared catalog's caches.
std::vector<StyledLonLatLayer> build_conus_features(bool white) { return process_basemap().build_conus_features(white); }
std::vector<StyledLonLatLayer> build_broad_features(bool white) { return process_basemap().build_broad_features(white); }
std::vector<StyledLonLatLayer> build_world_features(bool white) { return process_basemap().build_world_features(white); }
std::vector<StyledLonLatPolygonLayer> build_conus_polygons(bool white) {
    return process_basemap().build_conus_polygons(white);
}
std::vector<StyledLonLatPolygonLayer> build_broad_polygons(bool white) {
    return process_basemap().build_broad_polygons(white);
}
std::vector<StyledLonLatPolygonLayer> build_world_polygons(bool white) {
    return process_basemap().build_world_polygons(white);
}

}  // namespace vorlant_render::features
