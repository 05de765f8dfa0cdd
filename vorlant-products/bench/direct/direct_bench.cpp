// Direct maps of one HRRR-size hour over CONUS, timed by the wall clock.
//
//   vorlant_products_direct_bench DATA_DIR OUT_DIR THREADS [RUNS]
//
// DATA_DIR holds lat.f32, lon.f32, fill.f32 and contour.f32 of an HRRR-size
// Lambert grid (1799 x 1059, written by direct_vs_matplotlib.py from Debian's
// GFS example). Every selector of about thirty HRRR recipes gets a field
// made from those two, in its own units; the recipes are drawn at 1100 x 850
// over CONUS with VORLANT_RENDER_THREADS = THREADS and the default
// presentation services (operational scales, the map framing users get).
//
// The whole batch (cut, projected maps, every map and its PNG) runs RUNS
// times (default 5) in this one process, as a process drawing one forecast
// hour after another does: every later batch draws fields of other values
// on the same grid (the sources shifted a little), so that nothing found by
// a field's values in an earlier batch is found again. Its maps go to
// OUT_DIR/hour2, hour3, ...; OUT_DIR holds the first batch's. The first
// batch also pays for the process's first use of its memory: on a virtual
// machine the kernel clears every page it hands out, which costs that batch
// a large part of its time. The second still maps the projected coordinate
// arrays the process keeps from then on; the third and later are the steady
// state. Prints one JSON line: maps, then seconds, maps
// per second, processor seconds and page faults of the median batch and of
// the first.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <sys/resource.h>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_services.hpp"

namespace {

using namespace direct_bench;

const std::vector<std::string> kRecipes = {
    "2m_temperature", "2m_temperature_10m_winds", "2m_dewpoint", "2m_dewpoint_10m_winds", "2m_relative_humidity",
    "2m_relative_humidity_10m_winds", "mslp_10m_winds", "10m_wind_gusts", "precipitable_water", "cloud_cover",
    "low_cloud_cover", "middle_cloud_cover", "high_cloud_cover", "visibility", "total_qpf", "categorical_rain",
    "categorical_snow", "200mb_height_winds", "250mb_height_winds", "300mb_height_winds", "500mb_height_winds",
    "700mb_height_winds", "850mb_height_winds", "500mb_temperature_height_winds", "700mb_temperature_height_winds",
    "850mb_temperature_height_winds", "500mb_rh_height_winds", "700mb_rh_height_winds",
    "500mb_absolute_vorticity_height_winds", "850mb_dewpoint_height_winds"};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s DATA_DIR OUT_DIR THREADS [RUNS]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 4 ? std::atoi(argv[4]) : 5;
    if (runs < 1) {
        std::fprintf(stderr, "%s: RUNS must be a positive number\n", argv[0]);
        return 2;
    }
    const fs::path data = argv[1], out = argv[2];
    ::setenv("VORLANT_RENDER_THREADS", argv[3], 1);
    const auto lat = read_f32(data / "lat.f32"), lon = read_f32(data / "lon.f32");
    const auto t = read_f32(data / "fill.f32"), p = read_f32(data / "contour.f32");
    const std::size_t nx = 1799, ny = 1059;
    if (lat.size() != nx * ny || t.size() != nx * ny) {
        std::fprintf(stderr, "%s: expected %zu points\n", argv[0], nx * ny);
        return 1;
    }
    DirectBatchRequest q;
    q.model = vorlant_core::ModelId::Hrrr;
    q.date_yyyymmdd = "20240101";
    q.forecast_hour = 6;
    q.domain = {"conus", {-127, -65, 22, 52}};
    q.output_dir = out;
    q.width = 1100;
    q.height = 850;
    q.recipe_slugs = kRecipes;
    auto planned = plan_direct_recipes(q.model, q.recipe_slugs);
    if (!planned) {
        std::fprintf(stderr, "%s\n", planned.error().message().c_str());
        return 1;
    }
    PreparedDirectBatch prepared;
    prepared.cycle = {"20240101", 0};
    prepared.source = vorlant_core::SourceId::Aws;
    prepared.model = q.model;
    prepared.recipes = *planned;
    vorlant_core::LatLonGrid grid{lat, lon, nx, ny};
    for (const auto& r : prepared.recipes) {
        for (const auto& s : plan_selectors(r.fetch_plan)) {
            if (prepared.fields.contains(s)) continue;
            vorlant_core::SelectedField2D f;
            f.selector = s;
            f.grid = grid;
            f.values = values_for(s, t, p);
            f.native_projection = vorlant_core::NativeGridProjection{vorlant_core::NativeGridProjection::LambertConformal{38.5, 38.5, -97.5}};
            prepared.fields.emplace(s, std::move(f));
        }
    }
    for (const char* product : {"sfc", "prs"}) {
        DirectFetchRuntimeInfo info;
        info.fetch_key = fmt::format("hrrr:20240101:00z:f006:{0}->{0}", product);
        info.planned_product = info.fetched_product = product;
        prepared.fetch_runtime[product] = info;
    }
    const DirectMapRenderer renderer(default_direct_map_services());
    if (std::getenv("DIRECT_BENCH_PHASES")) {
        {
            const auto& f = prepared.fields.begin()->second;
            const auto fr = crop_frame(-127, -65, 22, 52);
            const auto a = std::chrono::steady_clock::now();
            auto w = direct_crop_window(f, fr, 6, false);
            const auto b = std::chrono::steady_clock::now();
            auto c = cut_direct_field(f, fr, FieldCropSettings{}, false, false);
            const auto e = std::chrono::steady_clock::now();
            vorlant_core::SelectedField2D copy = f;
            const auto g = std::chrono::steady_clock::now();
            std::fprintf(stderr, "window %.1f ms (%d), cut %.1f ms, copy %.1f ms\n",
                         std::chrono::duration<double, std::milli>(b - a).count(), w.has_value(),
                         std::chrono::duration<double, std::milli>(e - b).count(),
                         std::chrono::duration<double, std::milli>(g - e).count());
        }
        const auto c0 = std::chrono::steady_clock::now();
        auto cut = cut_direct_fields(q, prepared.recipes, prepared.fields, renderer);
        const auto c1 = std::chrono::steady_clock::now();
        const auto keys = direct_layout_keys(q.width, q.height, prepared.recipes);
        auto maps = renderer.ready_maps(q, prepared.fields.begin()->second, keys);
        const auto c2 = std::chrono::steady_clock::now();
        std::fprintf(stderr, "cut %.0f ms, %zu ready maps %.0f ms\n",
                     std::chrono::duration<double, std::milli>(c1 - c0).count(), keys.size(),
                     std::chrono::duration<double, std::milli>(c2 - c1).count());
    }
    // Processor time of the batch too (every thread of the process): on a
    // machine shared with other work it moves less than the wall clock.
    const auto cpu = [] {
        timespec t{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
    };
    // Page faults of the batch: first writes to memory the process has not
    // touched yet, which the kernel clears page by page.
    const auto faults = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return static_cast<long long>(u.ru_minflt + u.ru_majflt);
    };
    struct Batch {
        double seconds, cpu_seconds;
        long long page_faults;
        std::size_t maps;
    };
    std::vector<Batch> batches;
    std::optional<decltype(run_direct_batch_from_prepared_with_total_start(q, prepared, {}, renderer))> report;
    for (int run = 0; run < runs; ++run) {
        if (run > 0) {
            // Another hour: the sources shifted by a tenth of a degree and
            // a fifth of a hectopascal per hour (not timed).
            std::vector<float> t_hour(t), p_hour(p);
            for (float& v : t_hour) v += 0.1f * static_cast<float>(run);
            for (float& v : p_hour) v += 0.2f * static_cast<float>(run);
            for (auto& [selector, field] : prepared.fields) field.values = values_for(selector, t_hour, p_hour);
            q.output_dir = out / fmt::format("hour{}", run + 1);
        }
        const long long faults_start = faults();
        const double cpu_start = cpu();
        const auto start = std::chrono::steady_clock::now();
        report.emplace(run_direct_batch_from_prepared_with_total_start(q, prepared, start, renderer));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!*report) {
            std::fprintf(stderr, "%s\n", report->error().message().c_str());
            return 1;
        }
        batches.push_back({seconds, cpu() - cpu_start, faults() - faults_start, (*report)->recipes.size()});
    }
    std::vector<Batch> sorted = batches;
    std::sort(sorted.begin(), sorted.end(), [](const Batch& a, const Batch& b) { return a.seconds < b.seconds; });
    const Batch& median = sorted[sorted.size() / 2];
    const Batch& first = batches.front();
    if (std::getenv("DIRECT_BENCH_PHASES")) {
        for (const auto& r : (*report)->recipes) {
            const auto& m = r.timing;
            std::fprintf(stderr, "%-40s total %4llu project %4llu field %4llu contour %4llu barb %4llu build %4llu image %4llu data %4llu overlay %4llu state %4llu encode %4llu\n",
                         r.recipe_slug.c_str(), (unsigned long long)m.total_ms, (unsigned long long)m.project_ms,
                         (unsigned long long)m.field_prepare_ms, (unsigned long long)m.contour_prepare_ms,
                         (unsigned long long)m.barb_prepare_ms, (unsigned long long)m.request_build_ms,
                         (unsigned long long)m.render_to_image_ms, (unsigned long long)m.data_layer_draw_ms,
                         (unsigned long long)m.overlay_draw_ms, (unsigned long long)m.render_state_prep_ms,
                         (unsigned long long)m.png_encode_ms);
        }
    }
    std::printf("{\"threads\": %s, \"maps\": %zu, \"runs\": %d, \"seconds\": %.3f, \"maps_per_second\": %.3f, "
                "\"cpu_seconds\": %.3f, \"page_faults\": %lld, \"first_seconds\": %.3f, \"first_maps_per_second\": %.3f, "
                "\"first_cpu_seconds\": %.3f, \"first_page_faults\": %lld}\n",
                argv[3], median.maps, runs, median.seconds, static_cast<double>(median.maps) / median.seconds,
                median.cpu_seconds, median.page_faults, first.seconds, static_cast<double>(first.maps) / first.seconds,
                first.cpu_seconds, first.page_faults);
    return 0;
}
