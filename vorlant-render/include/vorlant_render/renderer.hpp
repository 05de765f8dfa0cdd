#pragma once
// The front door of the map renderer: a map request becomes a PNG file or an
// in-memory canvas. Every render validates the request, builds its drawing
// plan in the thread's scratch, draws it with the image pass and, for PNG
// output, centres (with a domain frame) and trims the canvas, encodes it and
// writes the file in one plain write. Every phase is timed.

#include <cstdint>
#include <filesystem>

#include "vorlant_base/env.hpp"
#include "vorlant_base/result.hpp"
#include "vorlant_render/error.hpp"
#include "vorlant_render/image.hpp"
#include "vorlant_render/image_pass.hpp"
#include "vorlant_render/plan.hpp"
#include "vorlant_render/png.hpp"
#include "vorlant_render/presentation.hpp"
#include "vorlant_render/request.hpp"

namespace vorlant_render::render {

// Whole milliseconds of one PNG render, in report order.
struct RenderPngTiming {
    RenderStateTiming state_timing;        // preparation; zero for a ready image
    std::uint64_t file_write_ms = 0;
    std::uint64_t total_ms = 0;            // entry to the end of the write
    std::uint64_t render_to_image_ms = 0;  // image_timing.total_ms; 0 for a ready image
    std::uint64_t png_encode_ms = 0;
    std::uint64_t render_ms = 0;  // render_to_image_ms + png_encode_ms; encode + write for a ready image
    RenderImageTiming image_timing;  // post-processing included in postprocess_ms and total_ms

    friend bool operator==(const RenderPngTiming&, const RenderPngTiming&) = default;
};

}  // namespace vorlant_render::render

namespace vorlant_render {

using error::VorlantRenderError;
using vorlant_base::Result;

// Stateless: create it anywhere, share it freely. What persists between
// renders lives per thread (the scratch pool and the image pass's caches), so
// any number of threads render at once without locks; one render uses only
// its calling thread.
class OrdaneRenderer {
public:
    // The settings (VORLANT_PLOT_STYLE, VORLANT_TRIM_VERTICAL_WHITESPACE) are
    // read from `env`, which must outlive the renderer.
    OrdaneRenderer() = default;
    explicit OrdaneRenderer(const vorlant_base::Environment& env) : env_(&env) {}

    // The full pipeline into `path`, written beside it and renamed over it
    // (whatever is at the path, a symbolic link included, is replaced; a
    // failed write gives WriteFile and leaves the path as it was). The
    // directory must exist.
    [[nodiscard]] Result<render::RenderPngTiming, VorlantRenderError> save_png_profile_with_options_and_style(
        const request::MapRenderRequest& request, const std::filesystem::path& path, PngEncodeOptions options,
        presentation::StaticPlotStyle style) const;

    // The canvas exactly as drawn (no centring, trimming or encoding), in
    // the plot style of VORLANT_PLOT_STYLE.
    [[nodiscard]] Result<RgbaImage, VorlantRenderError> render_image(const request::MapRenderRequest& request) const;

private:
    const vorlant_base::Environment* env_ = &vorlant_base::Environment::process();
};

// Encodes a ready canvas and writes it like a rendered map; the only error
// is WriteFile. The canvas must have at least one pixel.
[[nodiscard]] Result<render::RenderPngTiming, VorlantRenderError> save_rgba_png_profile_with_options(
    const RgbaImage& image, const std::filesystem::path& path, PngEncodeOptions options);

}  // namespace vorlant_render
