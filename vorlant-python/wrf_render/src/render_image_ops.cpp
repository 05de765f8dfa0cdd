// The image steps of a projected map after drawing: the overlay's background
// taken out, the overlay composited, the PNG written.

#include <cmath>
#include <span>

#include <fmt/format.h>

#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_python/wrf_render/render.hpp"
#include "vorlant_render/png.hpp"

namespace vorlant_python::wrf_render::render {

using vorlant_render::RgbaImage;

// Turns near-white pixels into transparent black so that alpha_composite, which skips zero alpha,
// leaves the main map showing there. The test looks at colour alone, whatever the pixel's alpha.
// It must run before compositing.
void strip_overlay_background(RgbaImage& image) {
    std::vector<std::uint8_t>& b = image.bytes();
    for (std::size_t i = 0; i + 3 < b.size(); i += 4) {
        // Summed shortfall from pure white: (253, 253, 253) gives 6 and is cleared, (252, 253,
        // 253) gives 7 and stays.
        const int distance = (255 - b[i]) + (255 - b[i + 1]) + (255 - b[i + 2]);
        if (distance < 7) b[i] = b[i + 1] = b[i + 2] = b[i + 3] = 0;
    }
}

namespace {

// Clamping comes before the cast because converting an out-of-range float to an integer is
// undefined.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

}  // namespace

// Source-over blending with straight alpha, in place, over the area both images share from the
// top-left corner. A source value of 200 at alpha 128 over an opaque 100 gives about 150.2, stored
// as 150.
void alpha_composite(RgbaImage& destination, const RgbaImage& source) {
    const std::uint32_t width = std::min(destination.width(), source.width());
    const std::uint32_t height = std::min(destination.height(), source.height());
    std::uint8_t* dst_bytes = destination.bytes().data();
    const std::uint8_t* src_bytes = source.bytes().data();
    for (std::uint32_t y = 0; y < height; ++y) {
        // Each image steps by its own width, so rows stay aligned when the widths differ.
        std::uint8_t* d = dst_bytes + std::size_t{y} * destination.width() * 4;
        const std::uint8_t* s = src_bytes + std::size_t{y} * source.width() * 4;
        for (std::uint32_t x = 0; x < width; ++x, d += 4, s += 4) {
            const float as = static_cast<float>(s[3]) / 255.0f;
            // Besides leaving the destination untouched, this keeps the division by a below from
            // meeting zero.
            if (as <= 0.0f) continue;
            const float ad = static_cast<float>(d[3]) / 255.0f;
            const float a = as + ad * (1.0f - as);
            for (int c = 0; c < 3; ++c) {
                const float cs = static_cast<float>(s[c]) / 255.0f;
                const float cd = static_cast<float>(d[c]) / 255.0f;
                d[c] = to_byte((cs * as + cd * ad * (1.0f - as)) / a * 255.0f);
            }
            d[3] = to_byte(a * 255.0f);
        }
    }
}

PyResult<void> write_png(const std::filesystem::path& path, const RgbaImage& image) {
    const std::size_t expected = std::size_t{image.width()} * image.height() * 4;
    // A buffer that does not match four bytes per pixel is refused before the encoder sees it.
    if (image.bytes().size() != expected) {
        return std::unexpected(PyErrorValue::runtime_error(fmt::format(
            "Invalid buffer length: expected {} got {} for {}x{} image", expected, image.bytes().size(), image.width(),
            image.height())));
    }
    const auto png = vorlant_render::render::encode_rgba_png_profile_with_options(
        image, vorlant_render::PngEncodeOptions::Default);
    auto written = vorlant_io::cache::atomic_write_bytes(path, png.bytes);
    if (!written) {
        // The operating system's text, without the cache's prefix.
        const auto* cache = written.error().get_if<vorlant_io::IoError::Cache>();
        // Errors of another kind than Cache keep their full message.
        return std::unexpected(PyErrorValue::runtime_error(cache ? cache->text : written.error().message()));
    }
    return {};
}

PyErrorValue to_runtime_error(const vorlant_render::error::VorlantRenderError& error) {
    return PyErrorValue::runtime_error(error.message());
}

}  // namespace vorlant_python::wrf_render::render
