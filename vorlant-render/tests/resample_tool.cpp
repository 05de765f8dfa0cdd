// Resizes raw RGBA bytes with the renderer's Lanczos-3 filter, for the
// Python test that compares it with Pillow.
//
//   vorlant_render_resample_tool WIDTH HEIGHT RAW_FILE OUT_WIDTH OUT_HEIGHT OUT_RAW_FILE

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "vorlant_render/resample.hpp"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT RAW_FILE OUT_WIDTH OUT_HEIGHT OUT_RAW_FILE\n", argv[0]);
        return 2;
    }
    const auto number = [](const char* s) { return static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10)); };
    std::ifstream in(argv[3], std::ios::binary);
    std::vector<std::uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    vorlant_render::RgbaImage image(number(argv[1]), number(argv[2]));
    if (raw.size() != image.bytes().size()) {
        std::fprintf(stderr, "expected %zu bytes, got %zu\n", image.bytes().size(), raw.size());
        return 1;
    }
    image.bytes() = std::move(raw);
    const auto out = vorlant_render::render::resize_lanczos3(image, number(argv[4]), number(argv[5]));
    std::ofstream o(argv[6], std::ios::binary);
    o.write(reinterpret_cast<const char*>(out.bytes().data()), static_cast<std::streamsize>(out.bytes().size()));
    return o ? 0 : 1;
}
