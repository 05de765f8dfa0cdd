// One native crop frame from local channel files: the gallery's and the
// benchmark's way into the native frame.
//
// usage: native_crop_tool OUT_DIR PRODUCT WEST EAST SOUTH NORTH MAX_WIDTH MAX_HEIGHT RENDER_WORKERS REPEATS
//                         CHANNEL=PATH...
// Writes the frame once and prints "png PATH WIDTH HEIGHT", then times the
// pixel fill alone (sampling and colouring, on RENDER_WORKERS threads) and
// prints one "ms N" line per repeat.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "vorlant_products/satellite/native_sequence.hpp"

namespace ns = vorlant_products::satellite::native_sequence;
namespace sat = vorlant_products::satellite;

int main(int argc, char** argv) {
    if (argc < 12) {
        std::fprintf(stderr, "usage: %s OUT_DIR PRODUCT W E S N MAX_W MAX_H WORKERS REPEATS C=PATH...\n", argv[0]);
        return 2;
    }
    ns::GoesNativeSequenceRequest r;
    r.out_dir = argv[1];
    r.bounds = {std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5]), std::atof(argv[6])};
    r.max_width = static_cast<std::uint32_t>(std::atoi(argv[7]));
    r.max_height = static_cast<std::uint32_t>(std::atoi(argv[8]));
    r.render_workers = static_cast<std::uint64_t>(std::atoi(argv[9]));
    r.domain_slug = "native_crop";
    r.domain_label = "Native crop";
    r.png_compression = 1;
    const int repeats = std::atoi(argv[10]);
    auto product = sat::batch::GoesSatelliteProduct::parse(argv[2]);
    if (!product) {
        std::fprintf(stderr, "%s\n", product.error().message().c_str());
        return 2;
    }
    std::map<std::uint8_t, sat::DownloadedObject> downloads;
    sat::AbiScan scan;
    for (int i = 11; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        const auto channel = static_cast<std::uint8_t>(std::atoi(arg.substr(0, eq).c_str()));
        sat::DownloadedObject d;
        d.local_path = arg.substr(eq + 1);
        d.key = d.local_path.filename().string();
        downloads[channel] = d;
        if (auto scene = sat::abi::read_goes_abi_scene(d.local_path)) {
            scan.start = scene->start;
            scan.end = scene->end;
        }
    }
    scan.scan_id = "local";
    const auto satellite = sat::goes::GoesSatellite::parse("G16");
    auto frame = ns::render_native_crop_frame(r, *product, satellite, "local", scan, downloads, r.out_dir,
                                             sat::StoreSettings{});
    if (!frame) {
        std::fprintf(stderr, "%s\n", frame.error().message().c_str());
        return 1;
    }
    std::printf("png %s %u %u\n", frame->png_path.c_str(), frame->width, frame->height);
    auto plan = ns::prepare_native_crop(r, *product, downloads);
    if (!plan) return 1;
    std::vector<std::uint8_t> pixels(std::size_t{plan->width} * plan->height * 4);
    tbb::task_arena arena(static_cast<int>(std::max<std::uint64_t>(r.render_workers, 1)));
    for (int k = 0; k < repeats; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        arena.execute([&] { ns::fill_native_pixels(*product, product->rgb_style(), plan->samplers, plan->width, pixels); });
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::printf("ms %.2f\n", ms);
    }
    return 0;
}
