#pragma once
// Basemap layers: coastlines, lakes, borders, state and county lines and the
// ocean, land and lake fills, read from Natural Earth and US Census
// shapefiles in a basemap directory and assembled into the CONUS, broad and
// world sets in a white and a filled style. Every set is built once per
// process and handed out as a copy; files that appear later are not seen.
//
// Nothing here fails: a missing directory or file, or a damaged shapefile,
// leaves the affected layers out and maps are drawn without them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlant_base/env.hpp"
#include "vorlant_base/result.hpp"
#include "vorlant_render/color.hpp"

namespace vorlant_render::features {

using LonLat = std::pair<double, double>;  // longitude, latitude in degrees
using Polyline = std::vector<LonLat>;
using Ring = std::vector<LonLat>;
using Polygon = std::vector<Ring>;

// Line kinds: 0 coastline, 1 lakes, 2 country borders, 3 state and province
// lines, 4 county lines.
struct StyledLonLatLayer {
    std::vector<Polyline> lines;
    color::Rgba color;
    std::uint32_t width = 1;
    std::uint8_t kind = 0;

    friend bool operator==(const StyledLonLatLayer&, const StyledLonLatLayer&) = default;
};

// Fill kinds: 0 ocean, 1 land, 2 lakes.
struct StyledLonLatPolygonLayer {
    std::vector<Polygon> polygons;
    color::Rgba color;
    std::uint8_t kind = 0;

    friend bool operator==(const StyledLonLatPolygonLayer&, const StyledLonLatPolygonLayer&) = default;
};

// --- Shapefiles -------------------------------------------------------------------

// The shape types of the main file.
enum class ShapeType : std::int32_t {
    Null = 0,
    Point = 1,
    PolyLine = 3,
    Polygon = 5,
    MultiPoint = 8,
    PointZ = 11,
    PolyLineZ = 13,
    PolygonZ = 15,
    MultiPointZ = 18,
    PointM = 21,
    PolyLineM = 23,
    PolygonM = 25,
    MultiPointM = 28,
    MultiPatch = 31,
};

// One record as stored. Only 2-D polylines and polygons carry their parts
// and points here; every other record keeps just its type.
struct ShapeRecord {
    std::int32_t type = 0;
    std::vector<std::int32_t> parts;  // start index of each part in `points`
    std::vector<LonLat> points;
};

struct ShapefileError {
    std::string path;
    std::string reason;

    // "failed to read shapefile {path}: {reason}"
    [[nodiscard]] std::string message() const;
};

// Reads the main (.shp) file. Every length, count and part index is checked
// against the file before it is used; a damaged file is an error, never a
// read past the data.
[[nodiscard]] vorlant_base::Result<std::vector<ShapeRecord>, ShapefileError> read_shapefile(
    const std::filesystem::path& path);

// Every part of a 2-D polyline and every ring of a 2-D polygon with at least
// two points, in file order.
[[nodiscard]] vorlant_base::Result<std::vector<Polyline>, ShapefileError> load_lines_from_shapefile(
    const std::filesystem::path& path);

// One polygon per 2-D polygon record, holding its rings of at least three
// points (outer and inner alike); records left without rings are dropped.
[[nodiscard]] vorlant_base::Result<std::vector<Polygon>, ShapefileError> load_polygons_from_shapefile(
    const std::filesystem::path& path);

// --- Where the files are --------------------------------------------------------

// The source tree's top directory, recorded when the library was built.
[[nodiscard]] std::filesystem::path build_source_root();

class BasemapLocator {
public:
    BasemapLocator(const vorlant_base::Environment& env, std::filesystem::path source_root)
        : env_(&env), root_(std::move(source_root)) {}

    // The process environment and the recorded source tree.
    [[nodiscard]] static BasemapLocator process();

    // The folder in the first basemap directory that has it: VORLANT_BASEMAP_DIR,
    // then VORLANT_ASSETS_DIR/basemap, then the source tree's assets/basemap
    // and varnock-fresh/assets/basemap. Each folder is searched on its own.
    [[nodiscard]] std::optional<std::filesystem::path> subdir(std::string_view name) const;

    // The Natural Earth download folder of the cartopy Python library under
    // USERPROFILE, else HOME.
    [[nodiscard]] std::optional<std::filesystem::path> cartopy_root() const;

private:
    const vorlant_base::Environment* env_;
    std::filesystem::path root_;
};

[[nodiscard]] std::optional<std::filesystem::path> workspace_basemap_subdir(std::string_view name);
[[nodiscard]] std::optional<std::filesystem::path> cartopy_natural_earth_root();

// --- The sets ---------------------------------------------------------------------

// Every set read through one locator. The `build_*` functions read the files
// on each call (through the catalog's county and cartopy caches); the others
// build each value once and hand out copies (the `held_*` ones references).
class BasemapCatalog {
public:
    explicit BasemapCatalog(BasemapLocator locator);
    ~BasemapCatalog();
    BasemapCatalog(const BasemapCatalog&) = delete;
    BasemapCatalog& operator=(const BasemapCatalog&) = delete;

    [[nodiscard]] std::vector<StyledLonLatLayer> build_conus_features(bool white) const;
    [[nodiscard]] std::vector<StyledLonLatLayer> build_broad_features(bool white) const;
    [[nodiscard]] std::vector<StyledLonLatLayer> build_world_features(bool white) const;
    [[nodiscard]] std::vector<StyledLonLatPolygonLayer> build_conus_polygons(bool white) const;
    [[nodiscard]] std::vector<StyledLonLatPolygonLayer> build_broad_polygons(bool white) const;
    [[nodiscard]] std::vector<StyledLonLatPolygonLayer> build_world_polygons(bool white) const;

    [[nodiscard]] std::vector<StyledLonLatLayer> conus_features(bool white) const;
    [[nodiscard]] std::vector<StyledLonLatLayer> broad_features(bool white) const;
    [[nodiscard]] std::vector<StyledLonLatLayer> world_features(bool white) const;
    [[nodiscard]] std::vector<StyledLonLatPolygonLayer> conus_polygons(bool white) const;
    [[nodiscard]] std::vector<StyledLonLatPolygonLayer> broad_polygons(bool white) const;
    [[nodiscard]] std::vector<StyledLonLatPolygonLayer> world_polygons(bool white) const;
    // The same sets without a copy, held as long as the catalog (a map reads
    // them and keeps what it projects: a copy of the 1:10m sets for every
    // map was megabytes of fresh memory).
    [[nodiscard]] const std::vector<StyledLonLatLayer>& held_conus_features(bool white) const;
    [[nodiscard]] const std::vector<StyledLonLatLayer>& held_broad_features(bool white) const;
    [[nodiscard]] const std::vector<StyledLonLatLayer>& held_world_features(bool white) const;
    [[nodiscard]] const std::vector<StyledLonLatPolygonLayer>& held_conus_polygons(bool white) const;
    [[nodiscard]] const std::vector<StyledLonLatPolygonLayer>& held_broad_polygons(bool white) const;
    [[nodiscard]] const std::vector<StyledLonLatPolygonLayer>& held_world_polygons(bool white) const;

    // US county lines, shared by both styles; empty without the county file.
    [[nodiscard]] const std::vector<Polyline>& county_lines() const;
    // The cartopy coastlines, borders and 1:50m state lines joined.
    [[nodiscard]] const std::vector<Polyline>& cartopy_fallback_lines() const;

    [[nodiscard]] const BasemapLocator& locator() const noexcept { return locator_; }

private:
    struct Caches;
    BasemapLocator locator_;
    std::unique_ptr<Caches> caches_;
};

// The process's catalog (process environment, recorded source tree), created
// on first use.
[[nodiscard]] const BasemapCatalog& process_basemap();

[[nodiscard]] std::vector<StyledLonLatLayer> build_conus_features(bool white);
[[nodiscard]] std::vector<StyledLonLatLayer> build_broad_features(bool white);
[[nodiscard]] std::vector<StyledLonLatLayer> build_world_features(bool white);
[[nodiscard]] std::vector<StyledLonLatPolygonLayer> build_conus_polygons(bool white);
[[nodiscard]] std::vector<StyledLonLatPolygonLayer> build_broad_polygons(bool white);
[[nodiscard]] std::vector<StyledLonLatPolygonLayer> build_world_polygons(bool white);

}  // namespace vorlant_render::features
