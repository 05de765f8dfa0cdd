// Renders maps of a made-up field in several settings to PNG files, for the
// Python test that decodes every file with Pillow.
//
//   vorlant_render_map_tool OUT_DIR
//
// Prints one line per file: name, expected width and height.

#include <cstdio>
#include <filesystem>
#include <string>

#include "render_test_support.hpp"
#include "vorlant_render/renderer.hpp"

namespace vr = vorlant_render;
using vr::presentation::StaticPlotStyle;

// Exits with 2 on a wrong argument count, 1 if a file could not be written and 0 otherwise; a
// failed map does not stop the ones after it.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    const vr::OrdaneRenderer renderer;
    int failures = 0;
    // Failures go to stderr and return before the printf, so stdout lists only files that were
    // saved. The size printed is the one requested, not one read back from the image.
    const auto render = [&](const std::string& name, const vr::request::MapRenderRequest& r, StaticPlotStyle style,
                            vr::PngEncodeOptions options) {
        const auto t = renderer.save_png_profile_with_options_and_style(r, out / name, options, style);
        if (!t) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), t.error().message().c_str());
            ++failures;
            return;
        }
        std::printf("%s %u %u\n", name.c_str(), r.width, r.height);
    };
    // Each variant below changes its own copy or a fresh request, so no setting carries over from
    // one picture to the next.
    auto base = vr::test_support::projected_request(60, 40);
    render("default_style.png", base, StaticPlotStyle::Default, vr::PngEncodeOptions::Default);
    render("operational_fastest.png", base, StaticPlotStyle::Operational, vr::PngEncodeOptions::Fastest);
    auto framed = base;
    framed.domain_frame = vr::request::DomainFrame{.inset_px = 12, .color = {0, 0, 0, 255}, .width = 2, .clip = true,
                                                   .colorbar_follows = true, .chrome_follows = true};
    render("domain_frame_centred.png", framed, StaticPlotStyle::CleanAtlas, vr::PngEncodeOptions::Fast);
    auto supersampled = base;
    supersampled.width = 333;  // odd sizes at factor 3
    supersampled.height = 211;
    // The printed line stays 333 211: the factor does not change the size expected of the PNG.
    supersampled.supersample = 3;
    render("supersample_3.png", supersampled, StaticPlotStyle::CleanAtlasCombined, vr::PngEncodeOptions::Default);
    auto contours = vr::request::MapRenderRequest::contour_only(base.field);
    // The contour request is built from the field alone, so it is given the base map's projected
    // domain here.
    contours.projected_domain = base.projected_domain;
    contours.width = 200;
    contours.height = 150;
    vr::request::ContourStyle style;
    style.color = {0, 0, 0, 255};
    style.labels = true;
    (void)contours.add_contour_field(base.field, {500, 1000, 2000}, style);
    render("contours_only.png", contours, StaticPlotStyle::OperationalQuality, vr::PngEncodeOptions::Default);
    auto tiny = base;
    tiny.width = 1;
    tiny.height = 1;
    render("one_pixel.png", tiny, StaticPlotStyle::Default, vr::PngEncodeOptions::Default);

    // Saved straight from a pixel buffer without the renderer, hence the line printed by hand.
    // Four different channel values would reveal swapped channels in the decoded file.
    const vr::RgbaImage ready(17, 9, vr::color::Rgba{1, 2, 3, 4});
    if (vr::save_rgba_png_profile_with_options(ready, out / "ready.png", vr::PngEncodeOptions::Fast)) {
        std::printf("ready.png 17 9\n");
    } else {
        ++failures;
    }
    // The count is folded to 0 or 1 because POSIX keeps only the low eight bits of an exit status:
    // 256 failures would read as success.
    return failures == 0 ? 0 : 1;
}
