// render_tool: ABI files to PNGs through the satellite renderers, for the
// gallery script and the benchmark.
//
//   render_tool band FILE BAND W H WEST EAST SOUTH NORTH OUT.png
//       One band map on one thread; prints the phases in milliseconds as
//       JSON: read (field alone, wall and processor; a report figure only,
//       not part of the map), request (read and frame together, as the
//       product does), render (draw, encode, write) and total (request +
//       render). With RENDER_TOOL_DETAIL
//       set, the renderer's own phase timings follow on stderr as JSON.
//   render_tool product SLUG OUTDIR W H WEST EAST SOUTH NORTH AUTO GLMDIR|- FILE...
//       render_product with the files as the scan's downloads (channel from
//       each name); prints the artifact's kind, bounds and PNG path.
// Errors: their text on stderr, exit status 1.

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <fmt/format.h>
#include <tbb/global_control.h>

#include "vorlant_products/satellite/abi.hpp"
#include "vorlant_products/satellite/render.hpp"
#include "vorlant_render/presentation.hpp"
#include "vorlant_render/renderer.hpp"
#include "vorlant_render/timing_json.hpp"

namespace {

namespace sat = vorlant_products::satellite;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Processor time of the whole process so far, in milliseconds.
double process_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

int fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

int band(char** a) {
    const tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    sat::render::GoesAbiBandMapRequest req{a[0], "CMI", "Full disk", {std::atof(a[4]), std::atof(a[5]), std::atof(a[6]), std::atof(a[7])},
                                           static_cast<std::uint32_t>(std::atoi(a[2])),
                                           static_cast<std::uint32_t>(std::atoi(a[3])),
                                           static_cast<std::uint8_t>(std::atoi(a[1]))};
    auto t = Clock::now();
    const double cpu_before_read = process_cpu_ms();
    auto field = sat::abi::read_goes_abi_field(req.path, "CMI");
    if (!field) return fail(field.error().message);
    const double read_ms = ms_since(t);
    const double read_cpu_ms = process_cpu_ms() - cpu_before_read;
    const std::size_t points = field->scene.x.size() * field->scene.y.size();
    field = {};
    t = Clock::now();
    auto map = sat::render::build_goes_abi_band_render_request(req);
    if (!map) return fail(map.error().message);
    const double request_ms = ms_since(t);
    const auto levels = map->scale.resolved_discrete().levels;
    if (levels.size() < 2) return fail("the band's scale has fewer than two levels");
    t = Clock::now();
    const vorlant_render::OrdaneRenderer renderer;
    auto done = renderer.save_png_profile_with_options_and_style(*map, a[8], vorlant_render::PngEncodeOptions::Default,
                                                                 vorlant_render::presentation::StaticPlotStyle::from_env());
    if (!done) return fail(done.error().message());
    const double render_ms = ms_since(t);
    if (std::getenv("RENDER_TOOL_DETAIL")) std::fprintf(stderr, "%s\n", vorlant_base::json::Writer(vorlant_base::json::Style::Compact).write(*done).text().c_str());
    std::printf("%s\n", fmt::format(R"({{"read_ms": {:.1f}, "read_cpu_ms": {:.1f}, "request_ms": {:.1f}, "render_ms": {:.1f}, "total_ms": {:.1f}, "points": {}, "scale": [{}, {}]}})",
                                    read_ms, read_cpu_ms, request_ms, render_ms, request_ms + render_ms, points,
                                    levels.front(), levels.back())
                            .c_str());
    return 0;
}

int product(int n, char** a) {
    auto parsed = sat::batch::GoesSatelliteProduct::parse(a[0]);
    if (!parsed) return fail(parsed.error().message());
    sat::GoesSatelliteBatchRequest req;
    req.domain = "gallery";
    req.label = "CONUS";
    req.width = static_cast<std::uint32_t>(std::atoi(a[2]));
    req.height = static_cast<std::uint32_t>(std::atoi(a[3]));
    req.bounds = {std::atof(a[4]), std::atof(a[5]), std::atof(a[6]), std::atof(a[7])};
    req.auto_bounds = std::string(a[8]) == "1";
    req.glm_max_age_min = 20;
    std::optional<sat::GlmDownload> glm;
    if (std::string(a[9]) != "-") glm = sat::GlmDownload{std::filesystem::path(a[9]), {}};
    std::map<std::uint8_t, sat::DownloadedObject> downloads;
    sat::AbiScan scan;
    sat::goes::GoesSatellite satellite;
    for (int i = 10; i < n; ++i) {
        auto name = sat::goes::parse_goes_abi_filename(a[i]);
        if (!name || !name->channel) return fail(fmt::format("not an ABI channel file: {}", a[i]));
        sat::DownloadedObject d;
        d.key = std::filesystem::path(a[i]).filename().string();
        d.local_path = a[i];
        downloads[*name->channel] = d;
        scan.start = name->start;
        satellite = name->satellite;
    }
    auto art = sat::batch::render_product(*parsed, req, a[1], downloads, glm, satellite, scan);
    if (!art) return fail(art.error().message());
    std::printf("%s\n", fmt::format(R"({{"kind": "{}", "bounds": [{}, {}, {}, {}], "png": "{}"}})", art->kind,
                                    art->bounds[0], art->bounds[1], art->bounds[2], art->bounds[3],
                                    art->png_path.string())
                            .c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "band" && argc == 11) return band(argv + 2);
    if (mode == "product" && argc >= 13) return product(argc - 2, argv + 2);
    std::fprintf(stderr,
                 "usage: render_tool band FILE BAND W H WEST EAST SOUTH NORTH OUT.png\n"
                 "       render_tool product SLUG OUTDIR W H WEST EAST SOUTH NORTH AUTO GLMDIR|- FILE...\n");
    return 2;
} catch (const std::exception& e) {
    return fail(e.what());
}
