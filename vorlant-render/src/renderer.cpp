#include "vorlant_render/renderer.hpp"

#include "page_math.hpp"
#include "png_memory.hpp"
#include "vorlant_base/files.hpp"
#include "vorlant_render/pipeline.hpp"

namespace vorlant_render {

namespace {

using namespace render::page;
using E = VorlantRenderError;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Written beside the target and renamed over it: a reader never sees half
// an image, and a symbolic link planted at the path is replaced, never
// written through. The directory must exist.
Result<void, E> write_png(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    auto written = vorlant_base::files::replace_file_atomically(path, bytes, {"artifact", false});
    if (!written) return vorlant_base::fail(E::WriteFile{path.string(), written.error().error});
    return {};
}

struct Drawn {
    RgbaImage canvas;
    render::RenderImageTiming timing;
};

}  // namespace

Result<render::RenderPngTiming, VorlantRenderError> OrdaneRenderer::save_png_profile_with_options_and_style(
    const request::MapRenderRequest& request, const std::filesystem::path& path, PngEncodeOptions options,
    presentation::StaticPlotStyle style) const {
    const auto start = Clock::now();
    std::vector<std::uint8_t> png;
    auto drawn = VORLANT_TRY(with_render_state_profile_with_style(
        request, style,
        [&](std::span<const double> values, std::size_t ny, std::size_t nx, const render::RenderOpts& plan) {
            auto [canvas, timing] = render::render_to_image_profile(values, ny, nx, plan);
            // Centring and trimming look at the style's own canvas colour,
            // even where the request gave the canvas another one.
            const auto post = Clock::now();
            const color::Rgba background = plan.presentation.canvas_background;
            // The canvas is not moved: the encoder reads each row centred,
            // and only the rows trimming keeps. The frame reported is where
            // it lands in the written image.
            const std::int64_t shift =
                plan.domain_frame ? render::horizontal_centring_shift(canvas, background) : std::int64_t{0};
            const render::CanvasRead read = render::finished_canvas_rows(
                canvas, background, shift, trim_vertical_canvas_whitespace_enabled(*env_));
            timing.map_x += shift;
            timing.map_y -= read.top;
            const std::uint64_t post_ms = elapsed_ms(post);
            timing.postprocess_ms = saturating_add(timing.postprocess_ms, post_ms);
            timing.total_ms = saturating_add(timing.total_ms, post_ms);
            auto encoded = render::encode_rgba_png_profile_with_options(canvas, options, read);
            render::keep_canvas_memory(std::move(canvas));
            png = std::move(encoded.bytes);
            return std::pair{timing, encoded.encode_ms};
        }));
    render::RenderPngTiming t;
    t.state_timing = drawn.second;
    t.image_timing = drawn.first.first;
    t.png_encode_ms = drawn.first.second;
    t.render_to_image_ms = t.image_timing.total_ms;
    t.render_ms = saturating_add(t.render_to_image_ms, t.png_encode_ms);
    const auto write_start = Clock::now();
    auto written = write_png(path, png);
    detail::keep_png_memory(std::move(png));
    VORLANT_TRY(std::move(written));
    t.file_write_ms = elapsed_ms(write_start);
    t.total_ms = elapsed_ms(start);
    return t;
}

Result<RgbaImage, VorlantRenderError> OrdaneRenderer::render_image(const request::MapRenderRequest& request) const {
    return with_render_state_with_style(
        request, presentation::StaticPlotStyle::from_env(*env_),
        [](std::span<const double> values, std::size_t ny, std::size_t nx, const render::RenderOpts& plan) {
            return render::render_to_image_profile(values, ny, nx, plan).first;
        });
}

Result<render::RenderPngTiming, VorlantRenderError> save_rgba_png_profile_with_options(
    const RgbaImage& image, const std::filesystem::path& path, PngEncodeOptions options) {
    const auto start = Clock::now();
    render::RenderPngTiming t;
    auto encoded = render::encode_rgba_png_profile_with_options(image, options);
    t.png_encode_ms = encoded.encode_ms;
    const auto write_start = Clock::now();
    VORLANT_TRY(write_png(path, encoded.bytes));
    t.file_write_ms = elapsed_ms(write_start);
    t.total_ms = elapsed_ms(start);
    t.render_ms = saturating_add(t.png_encode_ms, t.file_write_ms);
    return t;
}

}  // namespace vorlant_render
