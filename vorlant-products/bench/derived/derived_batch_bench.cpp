// Timings of the derived lane's own work (not a test):
//   heavy NX NY NZ [ROUNDS]
//                    the heavy path on an NX x NY x NZ convective pair beside
//                    the ECAPE triplet kernel called alone on the same arrays,
//                    in turn, ROUNDS times (default 1), each round starting
//                    with the other: columns per second per thread of both
//                    (medians) by wall clock and by processor time, and their
//                    ratios
//   map NX NY        one sbcape map of an NX x NY Lambert-like grid drawn at
//                    800 x 600 through the derived render (artifact, frame,
//                    PNG save), milliseconds
//   contour RECIPE NX NY OUT_DIR [MODE]
//                    one contoured recipe (the native contour pass, mode 0
//                    unless given; mode 3 contours any recipe)
//                    of an NX x NY grid over CONUS with small-scale structure
//                    in every band, drawn at 1400 x 1100 through the derived
//                    render: the pass by stage, then the whole map, wall and
//                    processor seconds
//   batch DATE CYCLE FH OUT_DIR CACHE_ROOT
//                    every light recipe of one HRRR hour over CONUS at the
//                    users' default 1400 x 1100, through run_derived_batch as
//                    users call it (the catalogue's URLs, the fetch and decode
//                    caches under CACHE_ROOT, the real renderer): the wall time
//                    of the call, the peak resident memory and the report
//   load DATE CYCLE FH CACHE_ROOT
//                    the loading of that batch alone, step by step, as
//                    run_derived_batch does it (fetch through the caches,
//                    decodes, the inputs' identities, projected map and crop):
//                    wall and processor seconds of each step
// Prints one JSON object. Threads: the shared pool's (TBB), VORLANT_* as set
// (the archive's base URL, VORLANT_RENDER_THREADS).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <oneapi/tbb/info.h>
#include <sys/resource.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorlant_calc/ecape.hpp"
#include "vorlant_products/derived/batch_runner.hpp"
#include "vorlant_products/derived/heavy_ecape.hpp"
#include "vorlant_products/plans/crop.hpp"
#include "vorlant_products/plans/runtime.hpp"
#include "vorlant_products/derived/recipe_render.hpp"
#include "vorlant_products/derived/render_style.hpp"
#include "vorlant_products/derived/standalone_batch.hpp"

namespace {

using namespace vorlant_products;
using namespace vorlant_products::derived;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a run cannot distort or reverse an
// interval.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// User plus system time of the whole process, summed over its threads. Differences around a
// parallel call can therefore exceed the wall time: eight busy threads add about eight seconds per
// second.
double processor_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// The highest resident size since the process started, in KiB on Linux. It never falls, so a value
// printed at the end also covers the setup and not just the timed part.
long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The convective column of the derived tests, varied over the grid.
std::pair<gridded::SurfaceFields, gridded::PressureFields> pair(std::size_t nx, std::size_t ny, std::size_t nz) {
    // Builds synthetic surface and pressure-level fields with no file input. Surface arrays hold
    // nx * ny values row by row; the 3D arrays put whole levels one after another, so node k at
    // level z is element z * n + k. The pushes below must keep that loop order, as the consumers
    // receive bare arrays.
    gridded::SurfaceFields s;
    gridded::PressureFields p;
    s.nx = nx;
    s.ny = ny;
    const std::size_t n = nx * ny;
    // Saturation mixing ratio in kg/kg from degrees Celsius and hPa. At 29 C and 1005 hPa, es is
    // about 40.1 hPa and the result about 0.0258; the surface then takes 90 percent of it, about
    // 0.0232.
    const auto qsat = [](double t_c, double p_hpa) {
        const double es = 6.112 * std::exp(17.67 * t_c / (t_c + 243.5));
        return 0.622 * es / (p_hpa - es);
    };
    s.lat.resize(n);
    s.lon.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Integer division gives the row and the remainder the column. Row 0 is the northern edge
        // at 45 degrees, and latitude falls towards 25.
        s.lat[k] = 45.0 - 20.0 * static_cast<double>(k / nx) / static_cast<double>(ny);
        s.lon[k] = -110.0 + 30.0 * static_cast<double>(k % nx) / static_cast<double>(nx);
    }
    // Changes temperature by up to 4 degrees either way from column to column, with a period of
    // about 628 columns, so that neighbouring profiles are not identical. Rows repeat each other.
    const auto warmth = [&](std::size_t k) { return 4.0 * std::sin(static_cast<double>(k % nx) * 0.01); };
    for (std::size_t k = 0; k < n; ++k) {
        // 100500 Pa is the same pressure as the 1005 hPa given to qsat below; change both
        // together.
        s.psfc_pa.push_back(100500);
        s.orography_m.push_back(60);
        s.t2_k.push_back(273.15 + 29 + warmth(k));
        s.q2_kgkg.push_back(0.9 * qsat(29 + warmth(k), 1005));
        s.u10_ms.push_back(2);
        s.v10_ms.push_back(6);
    }
    for (std::size_t z = 0; z < nz; ++z) {
        // Spaces the levels evenly from 1000 down to 200 hPa; with nz = 41 the step is 20 hPa. nz
        // must be at least 2, since the spacing divides by nz - 1.
        const double pr = 1000.0 - 800.0 * static_cast<double>(z) / static_cast<double>(nz - 1);
        p.levels_hpa.push_back(pr);
        // Standard-atmosphere height for the pressure, about 111 m at 1000 hPa and 11.8 km at 200
        // hPa. With the lapse rate of 6.5 degrees per km the column runs from about 26 C to about
        // -50 C.
        const double gh = 44330.0 * (1.0 - std::pow(pr / 1013.25, 0.1903));
        const double t = 27.0 - 6.5 * gh / 1000.0;
        for (std::size_t k = 0; k < n; ++k) {
            // Only the lowest quarter of the levels follows the surface warmth, and only the
            // lowest third is moist (80 percent against 20). With nz = 40 these are levels 0 to 9
            // and 0 to 12. Warm, moist air under dry air gives the columns their instability.
            const double tc = t + (z < nz / 4 ? warmth(k) : 0.0);
            p.gh_m_3d.push_back(gh);
            p.temperature_c_3d.push_back(tc);
            p.qvapor_kgkg_3d.push_back((z < nz / 3 ? 0.8 : 0.2) * qsat(tc, pr));
            // The wind changes per level and not per metre, so a larger nz also gives a stronger
            // wind at the top: u reaches 36.2 m/s with 40 levels.
            p.u_ms_3d.push_back(5.0 + 0.8 * static_cast<double>(z));
            p.v_ms_3d.push_back(8.0 - 0.3 * static_cast<double>(z));
        }
    }
    return {std::move(s), std::move(p)};
}

// Takes a copy, so sorting leaves the caller's samples in the order of the rounds, in which they
// are printed later. An even count gives the mean of the two middle values. The vector must not be
// empty, which main ensures by running at least one round.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

int run_heavy(std::size_t nx, std::size_t ny, std::size_t nz, std::size_t rounds) {
    const auto [s, p] = pair(nx, ny, nz);
    // Prepared once and outside both timers, then shared by both paths. Its height step is
    // reported on its own as height_agl_ms and is not part of either rate.
    const auto [volume, vt] = gridded::prepare_heavy_volume_timed(s, p, false).value();
    const std::size_t threads = static_cast<std::size_t>(tbb::info::default_concurrency());
    const vorlant_calc::VolumeInputs columns{volume.pressure_levels_pa, p.temperature_c_3d, p.qvapor_kgkg_3d,
                                             volume.height_agl_m, p.u_ms_3d, p.v_ms_3d, nz};
    const vorlant_calc::SurfaceInputs surface{s.psfc_pa, s.t2_k, s.q2_kgkg, s.u10_ms, s.v10_ms};
    std::vector<double> heavy_s, kernel_s, heavy_cpu, kernel_cpu;
    // Overwritten in each round, so the report shows the values of the last one.
    std::size_t panels = 0, failures = 0;
    // Processor time is read before the wall clock starts and again after it stops, so the
    // processor interval encloses the wall interval. The kernel timer below uses the same order,
    // which keeps the ratios fair.
    const auto heavy = [&] {
        const double cpu0 = processor_seconds();
        const auto t0 = Clock::now();
        panels = ecape::compute_ecape_map_fields_with_prepared_volume(s, p, volume).value().size();
        heavy_s.push_back(seconds_since(t0));
        heavy_cpu.push_back(processor_seconds() - cpu0);
    };
    // Calls the triplet kernel directly on the arrays that the heavy path also reads, so the
    // difference between the two is the work that the heavy path adds around it.
    const auto kernel = [&] {
        const double cpu0 = processor_seconds();
        const auto t0 = Clock::now();
        failures = vorlant_calc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(
                       nx, ny, columns, surface, vorlant_calc::ecape::EcapeTripletOptions{})
                       .value()
                       .total_failure_count();
        kernel_s.push_back(seconds_since(t0));
        kernel_cpu.push_back(processor_seconds() - cpu0);
    };
    // Alternating which goes first, so that both see the same share of a
    // changing machine load.
    for (std::size_t r = 0; r < rounds; ++r) {
        // An even number of rounds gives both the same count of first places. With the default
        // single round the heavy path goes first and meets the colder caches.
        if (r % 2 == 0) {
            heavy();
            kernel();
        } else {
            kernel();
            heavy();
        }
    }
    const double cells = static_cast<double>(nx * ny);
    const double h = median(heavy_s), k = median(kernel_s), hc = median(heavy_cpu), kc = median(kernel_cpu);
    // The rates are cells divided by time, so heavy over kernel reduces to k / h: with h = 2.0 s
    // and k = 1.5 s it is 0.75, meaning that the heavy path handles three quarters as many columns
    // per second. Only the wall rates are divided by the thread count, because processor time is
    // already a sum over threads.
    fmt::print("{{\"cells\": {}, \"levels\": {}, \"threads\": {}, \"rounds\": {}, \"panels\": {}, "
               "\"heavy_s\": {:.3f}, \"kernel_s\": {:.3f}, \"heavy_columns_per_s_per_thread\": {:.1f}, "
               "\"kernel_columns_per_s_per_thread\": {:.1f}, \"heavy_over_kernel_rate\": {:.3f}, "
               "\"heavy_cpu_s\": {:.3f}, \"kernel_cpu_s\": {:.3f}, \"heavy_columns_per_cpu_s\": {:.1f}, "
               "\"kernel_columns_per_cpu_s\": {:.1f}, \"heavy_over_kernel_cpu_rate\": {:.3f}, "
               "\"heavy_s_each\": [{:.2f}], \"kernel_s_each\": [{:.2f}], "
               "\"height_agl_ms\": {}, \"peak_rss_kib\": {}, \"failures\": {}}}\n",
               nx * ny, nz, threads, rounds, panels, h, k, cells / h / threads, cells / k / threads, k / h, hc, kc,
               cells / hc, cells / kc, kc / hc, fmt::join(heavy_s, ", "), fmt::join(kernel_s, ", "),
               vt.height_agl_ms, peak_rss_kib(), failures);
    return 0;
}

// An NX x NY latitude/longitude grid over the United States, and in `values`
// value(i, j) at each node, i and j its position across the grid in [0, 1).
template <class Value>
vorlant_core::LatLonGrid conus_grid(std::size_t nx, std::size_t ny, std::vector<double>& values, Value value) {
    // Fills coordinates and values in one pass, row by row. Row 0 is the southern edge here, at 21
    // degrees, the opposite of the rows in pair().
    vorlant_core::LatLonGrid grid;
    grid.nx = nx;
    grid.ny = ny;
    // Replaces whatever the caller's vector held, so its old size and content do not matter.
    values.assign(nx * ny, 0.0);
    for (std::size_t k = 0; k < nx * ny; ++k) {
        // Divides by nx and not nx - 1, so the position stays below 1 and the last column lies one
        // step short of the eastern limit. It also keeps a grid of one column from dividing by
        // zero.
        const double i = static_cast<double>(k % nx) / static_cast<double>(nx);
        const double j = static_cast<double>(k / nx) / static_cast<double>(ny);
        grid.lat.push_back(static_cast<float>(21.0 + 32.0 * j));
        grid.lon.push_back(static_cast<float>(-122.7 + 62.0 * i));
        values[k] = value(i, j);
    }
    return grid;
}

int run_map(std::size_t nx, std::size_t ny, const std::string& out) {
    std::vector<double> cape;
    // Waves of CAPE up to 4000 J/kg. Negative parts are cut to 0, which leaves broad areas without
    // any, as on a real map.
    const vorlant_core::LatLonGrid grid = conus_grid(nx, ny, cape, [](double i, double j) {
        return 4000.0 * std::max(0.0, std::sin(6.0 * i) * std::cos(4.0 * j));
    });
    DerivedComputedFields fields;
    fields.sbcape_jkg = cape;
    DerivedBatchRequest q;
    q.model = vorlant_core::ModelId::Hrrr;
    q.date_yyyymmdd = "20240501";
    // The bounds read west, east, south, north and match the limits used in conus_grid, so the map
    // is filled by data.
    q.domain = shared_context::DomainSpec{"conus", {-122.7, -60.7, 21.0, 53.0}};
    q.out_dir = out;
    q.output_width = 800;
    q.output_height = 600;
    q.render_mode = 2;  // the raster fill, as the peer draws it
    // The projection is timed apart from the render, which receives it ready-made; its cost is
    // therefore not hidden in render_s.
    auto t0 = Clock::now();
    const auto projected = derived_projected_map(q, grid, std::nullopt).value();
    const double project_s = seconds_since(t0);
    t0 = Clock::now();
    const auto rec = render_derived_output_recipe(q, DerivedRecipe::Sbcape, grid, std::nullopt, projected, "20240501",
                                                  0, 0, vorlant_core::SourceId::Aws, q.model, fields, {}, {})
                         .value();
    const double render_s = seconds_since(t0);
    fmt::print("{{\"nx\": {}, \"ny\": {}, \"project_s\": {:.3f}, \"render_s\": {:.3f}, \"png\": \"{}\"}}\n", nx, ny,
               project_s, render_s, rec.output_path.string());
    return 0;
}

// One contoured map; the field crosses every band many times, as the
// convective composites of a real hour do.
// FNV-1a over the polygons and lines of a request: two builds of the same
// geometry give the same value.
std::uint64_t geometry_hash(const vorlant_render::request::MapRenderRequest& r) {
    std::uint64_t h = 1469598103934665603ull;
    // Hashes raw bytes in order, with the product wrapping at 64 bits. The value thus depends on
    // the order of the shapes and on exact bit patterns: even 0.0 and -0.0 differ. Compare values
    // only between builds for the same kind of machine.
    const auto mix = [&](const void* data, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(data);
        for (std::size_t k = 0; k < n; ++k) h = (h ^ b[k]) * 1099511628211ull;
    };
    for (const auto& p : r.projected_polygons) {
        const std::uint32_t c = p.color.to_u32();
        mix(&c, sizeof c);
        mix(&p.kind, sizeof p.kind);
        for (const auto& ring : p.rings) {
            // The point count goes in before the points, so the same points divided differently
            // between two rings give another value.
            const std::size_t n = ring.size();
            mix(&n, sizeof n);
            mix(ring.data(), n * sizeof(ring[0]));
        }
    }
    for (const auto& l : r.projected_lines) {
        const std::uint32_t c = l.color.to_u32();
        mix(&c, sizeof c);
        mix(&l.width, sizeof l.width);
        mix(l.points.data(), l.points.size() * sizeof(l.points[0]));
    }
    return h;
}

// Times the contour pass alone first and then a complete render of the same recipe, and prints
// both in one object. Returns 2 for an unknown recipe, as for wrong usage, and 1 when a step
// fails.
int run_contour(const std::string& slug, std::size_t nx, std::size_t ny, const std::string& out, std::uint8_t mode) {
    const auto recipe = DerivedRecipe::parse(slug);
    if (!recipe) {
        std::fprintf(stderr, "unknown recipe %s\n", slug.c_str());
        return 2;
    }
    std::vector<double> v;
    const vorlant_core::LatLonGrid grid = conus_grid(nx, ny, v, [](double i, double j) {
        // A constant plus three waves whose amplitudes add up to 0.5, so the sum stays between 0
        // and 1 and the clamp only catches rounding. The last term goes through about 53 cycles
        // across the grid and 41 up it, which yields many small closed contours.
        const double s = 0.5 + 0.25 * std::sin(7.0 * i) * std::cos(5.0 * j) + 0.15 * std::sin(61.0 * i + 37.0 * j) +
                         0.1 * std::sin(331.0 * i) * std::cos(257.0 * j);
        return std::max(0.0, s);
    });
    DerivedComputedFields fields;
    // Stretches the one pattern to a field's own range: a node at 0.5 becomes 2500 for a top of
    // 5000. The local out hides the output path of the same name inside this lambda.
    const auto scaled = [&](double top) {
        std::vector<double> out(v.size());
        for (std::size_t k = 0; k < v.size(); ++k) out[k] = v[k] * top;
        return out;
    };
    // Fills several fields at once, so the recipe can be chosen on the command line without a
    // branch per recipe here.
    fields.sbcape_jkg = scaled(5000);
    fields.mlcape_jkg = scaled(4000);
    fields.dcape_jkg = scaled(2000);
    fields.srh_01km_m2s2 = scaled(500);
    fields.srh_03km_m2s2 = scaled(700);
    fields.ehi_01km = scaled(5);
    fields.ehi_03km = scaled(6);
    fields.stp_fixed = scaled(8);
    DerivedBatchRequest q;
    q.model = vorlant_core::ModelId::Hrrr;
    q.date_yyyymmdd = "20240501";
    q.domain = shared_context::DomainSpec{"conus", {-127.0, -66.0, 23.0, 51.5}};
    q.out_dir = out;
    q.output_width = 1400;
    q.output_height = 1100;
    q.render_mode = mode;
    // Made once, outside the timers, and used by both the separate pass and the full render.
    const auto projected = derived_projected_map(q, grid, std::nullopt).value();
    // The contour pass alone, by stage, and the release of its request.
    std::string stages;
    {
        // The contour mode is fixed at 2, the raster fill also used by run_map, and not
        // q.render_mode. The request thus comes back before the pass under test has run, and the
        // next call can time it alone.
        auto artifact = build_render_artifact_with_contour_mode(*recipe, grid, projected, "20240501", 0, 0,
                                                                vorlant_core::SourceId::Aws, q.model, q.output_width,
                                                                q.output_height, fields, 2, q.discrete_scale_density);
        if (!artifact) {
            std::fprintf(stderr, "%s\n", artifact.error().message().c_str());
            return 1;
        }
        const double cpu0 = processor_seconds();
        // Adds its geometry to artifact->request in place, using the mode given by the user. The
        // returned value carries only the timings.
        auto pass = maybe_apply_native_contour_fill_for_mode_profiled(*recipe, artifact->request, q.render_mode,
                                                                      q.discrete_scale_density);
        const double pass_cpu_s = processor_seconds() - cpu0;
        if (!pass) {
            std::fprintf(stderr, "%s\n", pass.error().message().c_str());
            return 1;
        }
        // Count and hash have to be taken now, as the artifact is destroyed a few lines below.
        const std::size_t polygons = artifact->request.projected_polygons.size();
        const std::uint64_t hash = geometry_hash(artifact->request);
        const auto t_free = Clock::now();
        // Assigning an error destroys the held artifact at this point, so release_s measures the
        // freeing of its polygons and lines. pass is a separate object, so its timings can still
        // be read afterwards.
        artifact = vorlant_base::fail(ProductsError::message("released"));
        const auto& g = pass->geometry;
        // A fragment of JSON members without outer braces, put into the final object below.
        stages = fmt::format("\"pass_ms\": {}, \"pass_cpu_s\": {:.3f}, \"fill_topology_ms\": {}, "
                             "\"fill_polygons_ms\": {}, \"isolines_ms\": {}, \"release_s\": {:.3f}, "
                             "\"polygons\": {}, \"geometry_hash\": \"{:016x}\"",
                             pass->pass_ms, pass_cpu_s, g.fill_topology_ms, g.fill_polygons_ms, g.isolines_ms,
                             seconds_since(t_free), polygons, hash);
    }
    const double cpu0 = processor_seconds();
    const auto t0 = Clock::now();
    // Starts again from the computed fields, not from the artifact above, so render_s includes its
    // own contour pass and must not be added to pass_ms.
    const auto rec = render_derived_output_recipe(q, *recipe, grid, std::nullopt, projected, "20240501", 0, 0,
                                                  vorlant_core::SourceId::Aws, q.model, fields, {}, {});
    const double render_s = seconds_since(t0);
    const double cpu_s = processor_seconds() - cpu0;
    if (!rec) {
        std::fprintf(stderr, "%s\n", rec.error().message().c_str());
        return 1;
    }
    const DerivedRecipeTiming& t = rec->timing;
    fmt::print("{{\"recipe\": \"{}\", \"nx\": {}, \"ny\": {}, \"threads\": {}, \"render_s\": {:.3f}, "
               "\"cpu_s\": {:.3f}, \"render_to_image_ms\": {}, \"render_state_prep_ms\": {}, "
               "\"data_layer_draw_ms\": {}, \"png_encode_ms\": {}, {}, \"png\": \"{}\"}}\n",
               slug, nx, ny, tbb::info::default_concurrency(), render_s, cpu_s, t.render_to_image_ms,
               t.render_state_prep_ms, t.data_layer_draw_ms, t.png_encode_ms, stages, rec->output_path.string());
    return 0;
}

int run_batch(const std::string& date, std::uint8_t cycle, std::uint16_t forecast_hour, const std::string& out,
              const std::string& cache_root) {
    DerivedBatchRequest q;
    q.model = vorlant_core::ModelId::Hrrr;
    q.date_yyyymmdd = date;
    q.cycle_utc = cycle;
    q.forecast_hour = forecast_hour;
    q.source = vorlant_core::SourceId::Aws;
    q.domain = shared_context::DomainSpec{"conus", {-127.0, -66.0, 23.0, 51.5}};
    q.out_dir = out;
    q.cache_root = cache_root;
    q.output_width = 1400;
    q.output_height = 1100;
    // Heavy recipes are left out, so the call measures the light lane only and the recipe count
    // follows the catalogue of recipes.
    for (DerivedRecipe r : DerivedRecipe::all()) {
        if (!r.is_heavy()) q.recipe_slugs.emplace_back(r.slug());
    }
    // Only the batch call lies inside the wall timer. A warm cache under cache_root shortens it
    // considerably, so compare runs that start from the same cache state.
    const auto t0 = Clock::now();
    const auto report = run_derived_batch(q);
    const double wall_s = seconds_since(t0);
    if (!report) {
        std::fprintf(stderr, "%s\n", report.error().message().c_str());
        return 1;
    }
    // cpu_s is the total of the process so far and not a difference like wall_s, so it also holds
    // the small setup before the call. The report is JSON already and goes in without quotes.
    fmt::print("{{\"recipes\": {}, \"threads\": {}, \"wall_s\": {:.3f}, \"cpu_s\": {:.3f}, \"peak_rss_kib\": {}, "
               "\"report\": {}}}\n",
               q.recipe_slugs.size(), tbb::info::default_concurrency(), wall_s, processor_seconds(), peak_rss_kib(),
               derived_batch_report_json(*report, true));
    return 0;
}

int run_load(const std::string& date, std::uint8_t cycle, std::uint16_t forecast_hour, const std::string& cache_root) {
    DerivedBatchRequest q;
    q.model = vorlant_core::ModelId::Hrrr;
    q.date_yyyymmdd = date;
    q.forecast_hour = forecast_hour;
    q.domain = shared_context::DomainSpec{"conus", {-127.0, -66.0, 23.0, 51.5}};
    q.cache_root = cache_root;
    q.output_width = 1400;
    q.output_height = 1100;
    // The run is put together by hand, so no time goes into looking for the latest one. The cycle
    // reaches the plan through run, while q serves for the cache settings and the projected map.
    vorlant_models::LatestAvailableRun run;
    run.model = q.model;
    run.cycle = vorlant_core::CycleSpec::make(date, cycle).value();
    run.source = vorlant_core::SourceId::Aws;
    std::vector<std::pair<std::string, std::pair<double, double>>> steps;
    auto wall = Clock::now();
    double cpu = processor_seconds();
    // Closes the interval since the previous mark, stores it as wall and processor seconds, and
    // starts the next. Work is charged to the step called after it, so each call must come
    // directly behind the work it names. One processor reading serves as the end of one step and
    // the start of the next, so no processor time is lost between them.
    const auto step = [&](std::string name) {
        const double c = processor_seconds();
        steps.emplace_back(std::move(name), std::pair{seconds_since(wall), c - cpu});
        wall = Clock::now();
        cpu = c;
    };
    const auto start = Clock::now();
    const double cpu_start = processor_seconds();
    // Runs after the first mark, so the small cost of building the plan is counted under "fetch".
    auto plan = build_derived_execution_plan(run, forecast_hour, std::nullopt, std::nullopt, true, true, {});
    const runtime::PlanLoadOptions options{q.cache_root, q.ensemble, q.use_cache};
    auto fetched = runtime::fetch_execution_plan(std::move(plan), options, gridded::default_model_file_fetcher());
    // The call can fail as a whole or return with a list of single failures. Either one ends the
    // run, so that a partly loaded hour does not yield timings.
    if (!fetched || !fetched->fetch_errors.empty()) {
        std::fprintf(stderr, "fetch failed\n");
        return 1;
    }
    step("fetch");
    // Moves the fetched data out, so fetched must not be read after this line.
    auto loaded = runtime::decode_loaded_execution_plan(*std::move(fetched), options);
    if (!loaded || !loaded->failures.empty()) {
        // With a value present the failure list is known not to be empty, so its first entry can
        // be read; otherwise the call's own error is shown.
        std::fprintf(stderr, "decode failed: %s\n",
                     loaded ? loaded->failures.begin()->second.c_str() : loaded.error().message().c_str());
        return 1;
    }
    step("decode");
    // Kept for the end, where the checksums are printed, so that two timings can be shown to have
    // read the same input.
    const auto identities = derived_input_fetches(*loaded);
    step("input_identities");
    const auto pair = loaded->require_surface_pressure_pair().value();
    const auto& s = pair.surface->value;
    const auto grid = s.core_grid().value();
    // Passes on the projection that came with the decoded surface, where the synthetic runs above
    // pass none.
    const auto map = derived_projected_map(q, grid, s.native_projection).value();
    step("projected_map");
    // The outcome is optional; whether it holds a domain is what the report prints as "cropped".
    const auto domain = gridded::crop_heavy_domain_for_projected_extent(
                            s, pair.pressure->value, map.x, map.y,
                            gridded::ProjectedExtent{map.x_min, map.x_max, map.y_min, map.y_max}, 2)
                            .value();
    step("crop");
    std::vector<std::string> sums;
    // An input without a checksum is printed as an empty string, which keeps the list as long as
    // the inputs.
    for (const auto& f : identities) sums.push_back(fmt::format("\"{}\"", f.bytes_sha256.value_or("")));
    // The object is printed in three parts: this one leaves "steps" open, the loop adds its
    // members, and the last print closes it. wall_s and cpu_s are totals from start, so they can
    // slightly exceed the sum of the steps.
    fmt::print("{{\"threads\": {}, \"wall_s\": {:.3f}, \"cpu_s\": {:.3f}, \"decode_surface_ms\": {}, "
               "\"decode_pressure_ms\": {}, \"fetch_ms\": {}, \"steps\": {{",
               tbb::info::default_concurrency(), seconds_since(start), processor_seconds() - cpu_start,
               loaded->surface_decode_ms, loaded->pressure_decode_ms, loaded->fetch_total_ms);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Writes the comma before each member except the first, as JSON allows none after the
        // last. Each pair is wall seconds, then processor seconds.
        fmt::print("{}\"{}\": [{:.3f}, {:.3f}]", i ? ", " : "", steps[i].first, steps[i].second.first,
                   steps[i].second.second);
    }
    fmt::print("}}, \"cropped\": {}, \"input_sha256\": [{}], \"peak_rss_kib\": {}}}\n", domain.has_value(),
               fmt::join(sums, ", "), peak_rss_kib());
    return 0;
}

}  // namespace

// The mode word and the argument count must both fit, otherwise control falls through to the usage
// text. argc includes the program name and the mode, so heavy with three sizes gives 5. A number
// that cannot be parsed makes stoul throw.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "heavy" && (argc == 5 || argc == 6)) {
        // A round count of 0 is raised to 1, because the medians need at least one sample.
        return run_heavy(std::stoul(argv[2]), std::stoul(argv[3]), std::stoul(argv[4]),
                         argc == 6 ? std::max<std::size_t>(1, std::stoul(argv[5])) : 1);
    }
    if (mode == "map" && argc == 5) return run_map(std::stoul(argv[2]), std::stoul(argv[3]), argv[4]);
    if (mode == "contour" && (argc == 6 || argc == 7)) {
        // The mode is narrowed to 8 bits after parsing, so 256 would arrive as 0.
        return run_contour(argv[2], std::stoul(argv[3]), std::stoul(argv[4]), argv[5],
                           argc == 7 ? static_cast<std::uint8_t>(std::stoul(argv[6])) : 0);
    }
    if (mode == "batch" && argc == 7) {
        return run_batch(argv[2], static_cast<std::uint8_t>(std::stoul(argv[3])),
                         static_cast<std::uint16_t>(std::stoul(argv[4])), argv[5], argv[6]);
    }
    if (mode == "load" && argc == 6) {
        return run_load(argv[2], static_cast<std::uint8_t>(std::stoul(argv[3])),
                        static_cast<std::uint16_t>(std::stoul(argv[4])), argv[5]);
    }
    // Goes to stderr, as the error messages do, so stdout carries nothing but the JSON object.
    std::fprintf(stderr,
                 "usage: %s heavy NX NY NZ [ROUNDS] | map NX NY OUT_DIR | contour RECIPE NX NY OUT_DIR [MODE] | "
                 "batch DATE CYCLE FH OUT_DIR CACHE_ROOT | load DATE CYCLE FH CACHE_ROOT\n",
                 argv[0]);
    return 2;
}
