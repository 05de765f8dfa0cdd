// Encodes raw RGBA bytes as PNG with each encoder setting, for the Python
// tests that decode the files with independent tools.
//
//   vorlant_render_png_tool WIDTH HEIGHT RAW_FILE OUT_PREFIX
//
// writes OUT_PREFIX.default.png, OUT_PREFIX.fast.png and OUT_PREFIX.fastest.png.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "vorlant_render/png.hpp"

// The exit code tells the calling test what happened: 2 for a wrong argument count, 1 when the raw
// data does not fit the given size, 0 once the three encodings have been written.
int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT RAW_FILE OUT_PREFIX\n", argv[0]);
        return 2;
    }
    const auto w = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const auto h = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    std::ifstream in(argv[3], std::ios::binary);
    std::vector<std::uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    vorlant_render::RgbaImage image(w, h);
    // An input file that cannot be opened reads as zero bytes, so for a non-empty image it is
    // reported here as a size mismatch and not at the open.
    if (raw.size() != image.bytes().size()) {
        std::fprintf(stderr, "expected %zu bytes, got %zu\n", image.bytes().size(), raw.size());
        return 1;
    }
    image.bytes() = raw;
    const std::pair<const char*, vorlant_render::PngEncodeOptions> settings[] = {
        {"default", vorlant_render::PngEncodeOptions::Default},
        {"fast", vorlant_render::PngEncodeOptions::Fast},
        {"fastest", vorlant_render::PngEncodeOptions::Fastest},
    };
    // Each name goes between prefix and extension, so prefix "out/a" gives "out/a.default.png"
    // first. The stream closes at the end of each pass, which flushes that file before the next
    // encoding starts.
    for (const auto& [name, option] : settings) {
        const auto png = vorlant_render::render::encode_rgba_png_profile_with_options(image, option);
        std::ofstream out(std::string(argv[4]) + "." + name + ".png", std::ios::binary);
        out.write(reinterpret_cast<const char*>(png.bytes.data()), static_cast<std::streamsize>(png.bytes.size()));
    }
    return 0;
}
