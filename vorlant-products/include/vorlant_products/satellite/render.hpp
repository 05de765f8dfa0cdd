#pragma once
// ABI products as images: one band as a coloured map, an RGB composite as a
// pre-coloured map layer (with GLM flashes on top when asked), a band drawn
// pixel for pixel on its fixed grid, and the batch's per-product renderer
// that picks among them and describes the PNG it wrote.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "vorlant_products/common/error.hpp"
#include "vorlant_products/satellite/abi.hpp"
#include "vorlant_products/satellite/goes.hpp"
#include "vorlant_products/satellite/netcdf.hpp"
#include "vorlant_products/satellite/product.hpp"
#include "vorlant_products/satellite/records.hpp"
#include "vorlant_render/image.hpp"
#include "vorlant_render/projected_map.hpp"
#include "vorlant_render/request.hpp"

namespace vorlant_products::satellite::render {

using netcdf::SatResult;

struct BandColorStop {
    double value = 0.0;
    vorlant_render::color::Rgba color;
};

// Narrow bins from minimum to maximum by `step` (levels rounded to three
// decimals, the maximum itself last), each coloured by the stops at its
// midpoint; both ends extended.
[[nodiscard]] vorlant_render::request::DiscreteColorScale smooth_scale(const std::vector<BandColorStop>& stops,
                                                                       double minimum, double maximum, double step);
// The scale of an ABI band (1..16); bands 1 to 6 share the reflectance ramp.
[[nodiscard]] vorlant_render::request::DiscreteColorScale band_scale(std::uint8_t band);

// Midpoint of the eastward arc from west to east, in (-180, 180]; 0 for
// the whole circle (different sides naming the same meridian).
[[nodiscard]] double band_center_lon(double west, double east);

// The chrome setting of every satellite map (frame aspect and drawing).
extern const vorlant_render::request::ChromeScale kRenderChrome;
// "%Y-%m-%d %H:%MZ" of a scan time.
[[nodiscard]] std::string scan_minute(UtcTime t);

// The renderer's refusal of a width x height satellite map it cannot draw
// (no pixels, or more than its limit at the maps' supersample); none for a
// size it draws. A batch asks before it searches the archive.
[[nodiscard]] std::optional<std::string> frame_size_refusal(std::uint32_t width, std::uint32_t height);

// The Lambert conformal map (standard parallels 30 and 60) of a grid's
// points framed on the bounds, sized for a width x height canvas with or
// without a bar.
[[nodiscard]] SatResult<vorlant_render::projected_map::ProjectedMap> lambert_map(
    std::span<const float> lat, std::span<const float> lon, const Bounds& bounds, double central_lon, bool colorbar,
    std::uint32_t width, std::uint32_t height);
// apply_projected_map with the grid's projected coordinates moved in.
void apply_map_moving_coordinates(vorlant_render::request::MapRenderRequest& request,
                                  vorlant_render::projected_map::ProjectedMap map);

// The colour of grid point (column, row) of a composite.
using PointColors = std::function<vorlant_render::color::Rgba(std::size_t column, std::size_t row)>;

// A scene's fixed grid as the renderer finds points on it (the satellite's
// line of sight to a point gives its scan angles, and they its place on the
// axes), so that a map of it takes back only its pixels instead of
// navigating and projecting every scan pixel. `colors`, when given, colour
// the grid's points. None when the scene cannot be found that way (its
// projection cannot be navigated, or an axis is not finite and strictly
// monotone).
[[nodiscard]] std::shared_ptr<const vorlant_render::request::LocatedGrid> fixed_grid(const abi::GoesAbiScene& scene,
                                                                                    PointColors colors = {});

// Whether a map of a scene of `points` scan pixels takes its pixels back to
// the scan grid (apply_located_map) rather than drawing every scan pixel
// forward: where the grid has several points for each pixel of the canvas
// (width x height, supersampled). Taken back, a pixel costs about as much as
// drawing four or five points forward, most of it testing the cells around
// it exactly; the maps are the same.
[[nodiscard]] bool locates_pixels(std::size_t points, const vorlant_render::request::MapRenderRequest& request,
                                  bool always);

// The map of a located fixed grid: framed as lambert_map frames the whole
// grid, from a sample of its points, and applied to the request without
// coordinates (request.located_grid). False, leaving the request as it
// was, when the sample cannot stand for the grid (no sampled point lies in
// the bounds): the caller then maps every point.
[[nodiscard]] SatResult<bool> apply_located_map(vorlant_render::request::MapRenderRequest& request,
                                                std::shared_ptr<const vorlant_render::request::LocatedGrid> grid,
                                                const abi::GoesAbiScene& scene, const Bounds& bounds,
                                                double central_lon, bool colorbar, std::uint32_t width,
                                                std::uint32_t height);
// Canvas, supersampling, mode, domain frame and chrome of a satellite map.
void apply_satellite_frame(vorlant_render::request::MapRenderRequest& request, std::uint32_t width,
                           std::uint32_t height);

struct GoesAbiBandMapRequest {
    std::string path;
    std::string variable;
    std::string domain_label;
    Bounds bounds{};  // west, east, south, north
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t band = 0;
    // Take every map pixel back to the scan grid whatever the grid's
    // density (see locates_pixels); the drawing is the same either way.
    bool always_locate = false;
};

[[nodiscard]] SatResult<vorlant_render::request::MapRenderRequest> build_goes_abi_band_render_request(
    const GoesAbiBandMapRequest& request);

}  // namespace vorlant_products::satellite::render

namespace vorlant_products::satellite::rgb {

struct GoesAbiRgbCompositeRequest {
    std::string label;
    std::optional<std::filesystem::path> glm_dir;
    std::map<std::uint8_t, std::filesystem::path> channel_paths;
    Bounds bounds{};
    double glm_max_age_min = 0.0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    GoesAbiRgbCompositeStyle style = GoesAbiRgbCompositeStyle::GeoColor;
    bool always_locate = false;  // as for a band map
};

// Levels 0 and 1, one transparent colour, no extension: the composite's base
// field draws nothing under the coloured layer.
[[nodiscard]] vorlant_render::request::DiscreteColorScale transparent_scale();

[[nodiscard]] netcdf::SatResult<vorlant_render::request::MapRenderRequest> build_goes_abi_rgb_composite_render_request(
    const GoesAbiRgbCompositeRequest& request);

}  // namespace vorlant_products::satellite::rgb

namespace vorlant_products::satellite::batch {

// The request's bounds, or (with auto_bounds) the scene's sampled bounds
// widened by 2 % (at least 0.1 degree) on each side.
[[nodiscard]] common::Result<Bounds, common::ProductsError> render_bounds_for_path(const GoesSatelliteBatchRequest& request,
                                                                   const std::filesystem::path& path);

// A band drawn on its fixed grid into a centred square of a black
// width x height canvas (nearest value at pixel centres).
[[nodiscard]] common::Result<vorlant_render::RgbaImage, common::ProductsError> render_native_band(
    std::uint8_t band, std::size_t nx, std::size_t ny, const std::vector<float>& values, std::uint32_t width,
    std::uint32_t height);

// One product of one scan into "{product_dir}/{slug}.png" and its record.
[[nodiscard]] common::Result<GoesSatelliteArtifact, common::ProductsError> render_product(
    const GoesSatelliteProduct& product, const GoesSatelliteBatchRequest& request,
    const std::filesystem::path& product_dir, const std::map<std::uint8_t, DownloadedObject>& downloads,
    const std::optional<GlmDownload>& glm, const goes::GoesSatellite& satellite, const AbiScan& scan);

}  // namespace vorlant_products::satellite::batch
