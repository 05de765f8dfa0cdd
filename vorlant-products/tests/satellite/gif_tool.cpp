// gif_tool OUT.gif DELAY_MS PNG... : the PNGs as one product's scans a
// minute apart, given in the order listed, written with write_sequence_gif.
// Prints {"frames": n, "ms": total wall time} or the error text (exit 1).
// Used by the Pillow tests and the benchmark beside Pillow.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vorlant_products/satellite/sequence_gif.hpp"

int main(int argc, char** argv) {
    namespace sat = vorlant_products::satellite;
    if (argc < 4) {
        std::fprintf(stderr, "usage: gif_tool OUT.gif DELAY_MS PNG...\n");
        return 2;
    }
    std::vector<sat::GoesSatelliteArtifact> artifacts;
    const sat::UtcTime t0 = std::chrono::sys_days(std::chrono::year{2025} / 2 / 1);
    for (int i = 3; i < argc; ++i) {
        sat::GoesSatelliteArtifact a;
        a.product = "goes_geocolor";
        a.png_path = argv[i];
        a.scan_time_utc = t0 + std::chrono::minutes(i);
        artifacts.push_back(a);
    }
    const auto start = std::chrono::steady_clock::now();
    auto done = sat::write_sequence_gif(artifacts, argv[1], static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!done) {
        std::printf("%s\n", done.error().message().c_str());
        return 1;
    }
    std::printf("{\"frames\": %zu, \"ms\": %.3f}\n", artifacts.size(), ms);
    return 0;
}
