// One product of one scan to one PNG: a band as a map, a band on its fixed
// grid (full disk and mesoscale with automatic bounds), or an RGB composite;
// then the artifact record the batch report lists.

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "talvex/talvex.hpp"
#include "vorlant_products/satellite/abi.hpp"
#include "vorlant_products/satellite/batch_runner.hpp"
#include "vorlant_products/satellite/render.hpp"
#include "vorlant_products/satellite/rgb.hpp"
#include "vorlant_render/png.hpp"
#include "vorlant_render/presentation.hpp"
#include "vorlant_render/renderer.hpp"

namespace vorlant_products::satellite::batch {
namespace {

using common::ProductsError;
using common::Result;

// Only the message text crosses over; the kind that the satellite error also carries is dropped,
// so callers cannot branch on it after this conversion.
ProductsError from(const netcdf::SatelliteError& e) { return ProductsError::message(e.message); }

// The channel number is padded to two digits, so channel 7 reads "C07", the form used in the ABI
// band names.
ProductsError missing_download(std::uint8_t ch) {
    return ProductsError::message(fmt::format("missing downloaded ABI C{:02}", ch));
}

// Guards the cast from a raw request byte to the enum: 0, 1 and 2 pass through, and a larger value
// such as 9 becomes Default instead of an enumerator that does not exist.
vorlant_render::PngEncodeOptions png_options(std::uint8_t choice) {
    return choice <= 2 ? static_cast<vorlant_render::PngEncodeOptions>(choice) : vorlant_render::PngEncodeOptions::Default;
}

// Full-disk and mesoscale scans, read from the download's object name.
bool is_fixed_grid_sector(const std::string& key) {
    // The parser wants a bare file name, so everything up to the last slash is cut off. A key
    // without a slash is used whole.
    const auto slash = key.rfind('/');
    const std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
    auto parsed = goes::parse_goes_abi_filename(name);
    // A name that does not parse counts as not fixed grid, which sends the band down the map route
    // instead of failing the product.
    if (!parsed) return false;
    std::string up;
    // The unsigned char cast is required: std::toupper has undefined behaviour for a negative char
    // value.
    for (const char c : parsed->product) up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    // The sector is the tail of the product name, so "ABI-L2-CMIPF" matches on its F while
    // "ABI-L2-CMIPC" matches nothing and is drawn as a map.
    return up.ends_with("F") || up.ends_with("M") || up.ends_with("M1") || up.ends_with("M2");
}

// Text for the artifact's resolution label only; no sampling or canvas size depends on it.
// Channels outside the listed cases are all labelled "2".
std::string_view nominal_km(std::uint8_t ch) {
    switch (ch) {
        case 1: case 3: case 5: return "1";
        case 2: return "0.5";
        default: return "2";
    }
}

// Last step shared by the mapped single band and the RGB composites. The plot style is read from
// the environment on each call, so these PNGs depend on the process environment as well as on the
// request.
Result<void, ProductsError> render_map(const vorlant_render::request::MapRenderRequest& request,
                                       const std::filesystem::path& png, std::uint8_t compression) {
    const vorlant_render::OrdaneRenderer renderer;
    auto done = renderer.save_png_profile_with_options_and_style(request, png, png_options(compression),
                                                                 vorlant_render::presentation::StaticPlotStyle::from_env());
    if (!done) return vorlant_base::fail(ProductsError(std::move(done.error())));
    return {};
}

}  // namespace

// Explicit bounds are returned as given, without opening the file. With automatic bounds the
// scene's approximate extent is widened by a margin and clamped to valid degrees. The result is
// ordered west, east, south, north, and both render_product and the report's bounds arrays rely on
// that order.
Result<Bounds, ProductsError> render_bounds_for_path(const GoesSatelliteBatchRequest& request,
                                                     const std::filesystem::path& path) {
    if (!request.auto_bounds) return request.bounds;
    auto scene = abi::read_goes_abi_scene(path);
    if (!scene) return vorlant_base::fail(from(scene.error()));
    const auto b = scene->approximate_lat_lon_bounds(96);
    if (!b) return vorlant_base::fail(ProductsError::message(
        fmt::format("could not infer GOES scene bounds from {}", path.string())));
    auto [west, east, south, north] = *b;
    // The margin is 2% of the span but at least 0.1 degree. A 40 degree span grows by 0.8 on each
    // side, while a 3 degree span would give 0.06 and so gets 0.1.
    const double dx = std::max((east - west) * 0.02, 0.1);
    const double dy = std::max((north - south) * 0.02, 0.1);
    // The margin can push an edge past the end of the range, for instance -179.9 to -180.7, so
    // each edge is clamped after widening.
    west = std::clamp(west - dx, -180.0, 180.0);
    east = std::clamp(east + dx, -180.0, 180.0);
    south = std::clamp(south - dy, -90.0, 90.0);
    north = std::clamp(north + dy, -90.0, 90.0);
    return Bounds{west, east, south, north};
}

// Draws the grid without any reprojection, as a centred square on an opaque black canvas, picking
// the nearest source cell for each pixel. The caller must pass nx and ny of at least 1 and at
// least nx * ny values in row order: nx - 1 would wrap at zero, and the rows are read through a
// raw pointer. Source row 0 lands at the top.
Result<vorlant_render::RgbaImage, ProductsError> render_native_band(std::uint8_t band, std::size_t nx, std::size_t ny,
                                                                     const std::vector<float>& values,
                                                                     std::uint32_t width, std::uint32_t height) {
    // A zero width or height becomes 1, which keeps side at 1 or more and so keeps the divisions
    // by side valid.
    const std::uint32_t w = std::max<std::uint32_t>(width, 1);
    const std::uint32_t h = std::max<std::uint32_t>(height, 1);
    // Bounded like every canvas the map renderer draws.
    if (std::uint64_t{w} * std::uint64_t{h} > vorlant_render::request::kMaxCanvasPixels) {
        return vorlant_base::fail(ProductsError(vorlant_render::error::VorlantRenderError::InvalidCanvasSize{
            w, h, 1, vorlant_render::request::kMaxCanvasPixels}));
    }
    vorlant_render::RgbaImage image(w, h, vorlant_render::color::Rgba{0, 0, 0, 255});
    // The square takes the shorter edge and the rest is split evenly. A 1200 by 900 canvas gives
    // side 900, x0 150 and y0 0, leaving black bars of 150 pixels left and right.
    const std::uint32_t side = std::min(w, h);
    const std::uint32_t x0 = (w - side) / 2;
    const std::uint32_t y0 = (h - side) / 2;
    // The column lookup is the same for every row, so it is worked out once before the pixel
    // loops.
    std::vector<std::size_t> cols(side);
    for (std::uint32_t i = 0; i < side; ++i) {
        // Sampling at pixel centres: with nx 5424 and side 900, pixel 0 reads column 3 and pixel
        // 899 reads column 5420. The min keeps rounding from ever reaching column nx.
        cols[i] = std::min(static_cast<std::size_t>(std::floor((i + 0.5) * static_cast<double>(nx) / side)), nx - 1);
    }
    auto& bytes = image.bytes();
    for (std::uint32_t j = 0; j < side; ++j) {
        const std::size_t row = std::min(static_cast<std::size_t>(std::floor((j + 0.5) * static_cast<double>(ny) / side)), ny - 1);
        const float* src = values.data() + row * nx;
        // Four bytes per pixel. The size_t operand comes first so that the row offset is not
        // computed in 32 bits.
        std::uint8_t* dst = bytes.data() + (std::size_t{y0 + j} * w + x0) * 4;
        for (std::uint32_t i = 0; i < side; ++i, dst += 4) {
            const float v = src[cols[i]];
            if (!std::isfinite(v)) continue;  // stays opaque black
            rgb::Rgba c;
            // Channels 1 to 6 hold reflectance factors and become grey, so 0.5 gives 128. Higher
            // channels hold kelvin and go through the infrared colour table.
            if (band <= 6) {
                const std::uint8_t g = rgb::unit_byte(std::clamp(static_cast<double>(v), 0.0, 1.0));
                c = {g, g, g, 255};
            } else {
                c = rgb::native_infrared_color(v);
            }
            dst[0] = c[0];
            dst[1] = c[1];
            dst[2] = c[2];
            dst[3] = 255;
        }
    }
    return image;
}

// Renders first and fills the artifact record afterwards, so a failure at any step returns an
// error and no record. The branches leave two things for the record: kind, which names the route
// taken, and reference, the channel whose file supplies automatic bounds.
Result<GoesSatelliteArtifact, ProductsError> render_product(const GoesSatelliteProduct& product,
                                                            const GoesSatelliteBatchRequest& request,
                                                            const std::filesystem::path& product_dir,
                                                            const std::map<std::uint8_t, DownloadedObject>& downloads,
                                                            const std::optional<GlmDownload>& glm,
                                                            const goes::GoesSatellite& satellite, const AbiScan& scan) {
    const auto started = std::chrono::steady_clock::now();
    const std::string slug = product.slug();
    const std::filesystem::path png = product_dir / fmt::format("{}.png", slug);
    std::vector<std::string> source_keys;
    for (const std::uint8_t ch : product.required_channels()) {
        // A channel without a download is skipped here without an error; the branch that needs its
        // file reports it below.
        if (const auto it = downloads.find(ch); it != downloads.end()) source_keys.push_back(it->second.key);
    }

    std::string kind;
    std::uint8_t reference = 0;
    if (product.kind() == GoesSatelliteProduct::Kind::Band) {
        const std::uint8_t n = product.band_channel();
        reference = n;
        const auto it = downloads.find(n);
        if (it == downloads.end()) return vorlant_base::fail(missing_download(n));
        const std::filesystem::path& local = it->second.local_path;
        // The fixed-grid drawing ignores latitude and longitude bounds, so it is used only when
        // the request leaves the bounds automatic. The same scan with explicit bounds goes through
        // the map route.
        if (request.auto_bounds && is_fixed_grid_sector(it->second.key)) {
            kind = "abi_native_fixed_grid";
            auto scene = abi::read_goes_abi_scene(local);
            if (!scene) return vorlant_base::fail(from(scene.error()));
            auto file = netcdf::open_goes_netcdf_lossy(local.string());
            if (!file) return vorlant_base::fail(from(file.error()));
            auto cmi = netcdf::read_scaled_f32(*file, "CMI");
            if (!cmi) return vorlant_base::fail(from(cmi.error()));
            // The shape must agree with the scene before its axis lengths are used to index the
            // field.
            if (auto ok = abi::validate_field_shape(*scene, *cmi); !ok) return vorlant_base::fail(from(ok.error()));
            const std::size_t nx = scene->x.size();
            const std::size_t ny = scene->y.size();
            // These are the preconditions of render_native_band, which does not check them itself.
            if (nx == 0 || ny == 0 || cmi->values.size() != nx * ny) {
                return vorlant_base::fail(ProductsError::message(
                    fmt::format("GOES ABI native fixed grid shape is invalid for {}", local.string())));
            }
            auto image = render_native_band(n, nx, ny, cmi->values, request.width, request.height);
            if (!image) return vorlant_base::fail(std::move(image.error()));
            auto written = vorlant_render::save_rgba_png_profile_with_options(*image, png, png_options(request.png_compression));
            if (!written) return vorlant_base::fail(ProductsError(std::move(written.error())));
        } else {
            kind = "abi_single_band";
            auto bounds = render_bounds_for_path(request, local);
            if (!bounds) return vorlant_base::fail(std::move(bounds.error()));
            render::GoesAbiBandMapRequest band_request{local.string(), "CMI", request.label, *bounds,
                                                       request.width, request.height, n};
            auto map = render::build_goes_abi_band_render_request(band_request);
            if (!map) return vorlant_base::fail(from(map.error()));
            if (auto ok = render_map(*map, png, request.png_compression); !ok) return vorlant_base::fail(std::move(ok.error()));
        }
    } else {
        // A product that carries no style of its own is composed as GeoColor.
        const auto style = product.rgb_style().value_or(rgb::GoesAbiRgbCompositeStyle::GeoColor);
        kind = product.kind() == GoesSatelliteProduct::Kind::GlmFedGeoColor ? "glm_overlay_rgb" : "abi_rgb_composite";
        std::map<std::uint8_t, std::filesystem::path> paths;
        // Each required channel must be present; the first gap ends the product, so the composite
        // builder never sees a partial set.
        for (const std::uint8_t ch : product.required_channels()) {
            const auto it = downloads.find(ch);
            if (it == downloads.end()) return vorlant_base::fail(missing_download(ch));
            paths.emplace(ch, it->second.local_path);
        }
        // One channel sets the extent for the whole composite. It is looked up among the required
        // paths, so a style whose reference is not one of the product's channels fails just below.
        reference = rgb::reference_channel(style);
        const auto ref = paths.find(reference);
        if (ref == paths.end()) {
            return vorlant_base::fail(ProductsError::message(
                fmt::format("missing GOES ABI base channel C{:02} for {}", reference, slug)));
        }
        auto bounds = render_bounds_for_path(request, ref->second);
        if (!bounds) return vorlant_base::fail(std::move(bounds.error()));
        rgb::GoesAbiRgbCompositeRequest composite;
        composite.style = style;
        composite.channel_paths = std::move(paths);
        composite.label = request.label;
        composite.width = request.width;
        composite.height = request.height;
        composite.bounds = *bounds;
        composite.glm_max_age_min = request.glm_max_age_min;
        // The flash directory is set only for the flash product and only when a download supplied
        // one; otherwise glm_dir keeps its default and the composite is still built.
        if (product.kind() == GoesSatelliteProduct::Kind::GlmFedGeoColor && glm && glm->directory) {
            composite.glm_dir = *glm->directory;
        }
        auto map = rgb::build_goes_abi_rgb_composite_render_request(composite);
        if (!map) return vorlant_base::fail(from(map.error()));
        if (auto ok = render_map(*map, png, request.png_compression); !ok) return vorlant_base::fail(std::move(ok.error()));
    }

    // The fixed-grid branch never computed bounds, so the record derives them here for every
    // route. In automatic mode this reads the reference file's scene again, and that time counts
    // towards timing_ms.
    Bounds bounds = request.bounds;
    if (request.auto_bounds) {
        const auto it = downloads.find(reference);
        if (it == downloads.end()) return vorlant_base::fail(missing_download(reference));
        auto b = render_bounds_for_path(request, it->second.local_path);
        if (!b) return vorlant_base::fail(std::move(b.error()));
        bounds = *b;
    }

    GoesSatelliteArtifact a;
    a.product = slug;
    a.title = product.title();
    a.kind = std::move(kind);
    // Left unset for composites, which the JSON report then writes as null.
    if (product.kind() == GoesSatelliteProduct::Kind::Band) a.band = product.band_channel();
    a.satellite = satellite.as_str();
    // Both times are the start of the scan, as is the overlay timestamp below; the moment of
    // rendering is kept apart in generated_at_utc.
    a.scan_time_utc = scan.start;
    a.product_time_utc = scan.start;
    a.domain = request.domain;
    a.domain_label = request.label;
    a.bounds = bounds;
    a.resolution = product.kind() == GoesSatelliteProduct::Kind::Band
                       ? fmt::format("{} km ABI native", nominal_km(product.band_channel()))
                       : "mixed ABI native channels";
    a.png_path = png;
    a.source_keys = std::move(source_keys);
    a.generated_at_utc = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    const auto [west, east, south, north] = bounds;
    a.mapbox_overlay.overlay_type = "image";
    a.mapbox_overlay.bounds = bounds;
    // Corners run clockwise from the north-west as longitude, latitude pairs, the order a Mapbox
    // image source expects. Another order would flip or twist the overlay.
    a.mapbox_overlay.coordinates = {{{west, north}, {east, north}, {east, south}, {west, south}}};
    a.mapbox_overlay.opacity = 0.78;
    a.mapbox_overlay.timestamp = scan.start;
    // Measured on the steady clock, so a change of the system time during the render cannot
    // distort it or make it negative.
    a.timing_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    return a;
}

// Hands out render_product as a value, so its signature has to stay convertible to
// ProductRenderer.
ProductRenderer default_product_renderer() { return render_product; }

}  // namespace vorlant_products::satellite::batch
