// Loading benchmarks, each beside its peer in the same run:
//
//   isobaric decode of an HRRR-shaped pressure file (40 levels, packing 5.0
//   and 5.3), on one thread and on all, beside ecCodes decoding every
//   message of the same bytes with codes_get_values (one thread, as ecCodes
//   runs); both keep every decoded value, as a decode of the file must;
//
//   decoding the records again: the HRRR-size surface record, and a
//   pressure record of 4 levels, packed with spatial differencing (5.3) and
//   as JPEG 2000 (5.40);
//
//   loading an HRRR-shaped hour (the surface file and the 40-level pressure
//   file, 5.3) through an execution plan from a warm fetch cache, beside the
//   surface and isobaric decodes of the same bytes alone (the field loader's
//   decoded fields are removed before every load, so that both sides
//   decode).
//
// The files come from make_bench_files.py; scripts/bench-plans writes them
// and runs this program.

#include <eccodes.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include "vorlant_products/plans/pressure_decode.hpp"
#include "vorlant_products/plans/runtime.hpp"
#include "vorlant_products/plans/surface_decode.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlant_products;

fs::path data_dir() {
    const char* dir = std::getenv("VORLANT_PLANS_BENCH_DATA");
    return dir ? fs::path(dir) : fs::path(".");
}

const std::vector<std::uint8_t>& file_bytes(const std::string& name) {
    static std::map<std::string, std::vector<std::uint8_t>> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    std::ifstream in(data_dir() / name, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "missing %s (run make_bench_files.py)\n", (data_dir() / name).c_str());
        std::exit(1);
    }
    std::vector<std::uint8_t> bytes;
    in.seekg(0, std::ios::end);
    bytes.resize(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return cache.emplace(name, std::move(bytes)).first->second;
}

// The messages of a buffer of edition-2 messages: their offsets and lengths
// from section 0 (octets 9-16).
std::vector<std::pair<std::size_t, std::size_t>> message_spans(const std::vector<std::uint8_t>& b) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t at = 0; at + 16 <= b.size();) {
        std::uint64_t length = 0;
        for (int i = 8; i < 16; ++i) length = (length << 8) | b[at + i];
        out.emplace_back(at, static_cast<std::size_t>(length));
        at += length;
    }
    return out;
}

// The run and hour of the files (make_bench_files.py).
vorlant_io::ReadAt bench_hour() { return vorlant_io::ReadAt::of(vorlant_core::CycleSpec::make("20240615", 12).value(), 6); }

void isobaric_decode(benchmark::State& state, const std::string& name, bool one_thread) {
    const auto& bytes = file_bytes(name);
    std::optional<tbb::global_control> limit;
    if (one_thread) limit.emplace(tbb::global_control::max_allowed_parallelism, 1);
    const vorlant_base::MapEnvironment env;
    for (auto _ : state) {
        auto decoded = gridded::decode_pressure_with_shape(bytes, bench_hour(), env);
        if (!decoded) state.SkipWithError(decoded.error().message().c_str());
        benchmark::DoNotOptimize(decoded->first.temperature_c_3d.data());
    }
}

void eccodes_get_values(benchmark::State& state, const std::string& name) {
    const auto& bytes = file_bytes(name);
    const auto spans = message_spans(bytes);
    for (auto _ : state) {
        std::vector<std::vector<double>> all;
        all.reserve(spans.size());
        for (const auto& [at, length] : spans) {
            codes_handle* h = codes_handle_new_from_message(nullptr, bytes.data() + at, length);
            std::size_t n = 0;
            codes_get_size(h, "values", &n);
            std::vector<double> values(n);
            if (codes_get_double_array(h, "values", values.data(), &n) != 0) state.SkipWithError("ecCodes failed");
            all.push_back(std::move(values));
            codes_handle_delete(h);
        }
        benchmark::DoNotOptimize(all.data());
    }
}

void surface_decode_again(benchmark::State& state) {
    const auto& bytes = file_bytes("sfc_5.3.grib2");
    for (auto _ : state) {
        auto decoded = gridded::decode_surface(vorlant_core::ModelId::Hrrr, bytes, bench_hour());
        if (!decoded) state.SkipWithError(decoded.error().message().c_str());
        benchmark::DoNotOptimize(decoded->t2_k.data());
    }
}


void pressure_decode_again(benchmark::State& state, const std::string& name) {
    const auto& bytes = file_bytes(name);
    const vorlant_base::MapEnvironment env;
    for (auto _ : state) {
        auto decoded = gridded::decode_pressure_with_shape(bytes, bench_hour(), env);
        if (!decoded) state.SkipWithError(decoded.error().message().c_str());
        benchmark::DoNotOptimize(decoded->first.temperature_c_3d.data());
    }
}

planner::ExecutionPlan hour_plan() {
    planner::ExecutionPlanBuilder b(vorlant_core::ModelId::Hrrr, vorlant_core::CycleSpec::make("20240615", 12).value(), 6,
                                    vorlant_core::SourceId::Aws);
    b.require_with_logical_family({std::nullopt, 6, vorlant_core::CanonicalBundleDescriptor::SurfaceAnalysis}, "pair");
    b.require_with_logical_family({std::nullopt, 6, vorlant_core::CanonicalBundleDescriptor::PressureAnalysis}, "pair");
    return std::move(b).build();
}

// The field loader's decoded fields below a cache root removed (the fetch
// cache kept), so that both records are decoded again.
void forget_decoded(const fs::path& root) {
    std::error_code ec;
    std::vector<fs::path> loaded;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
        if (e.path().filename() == "loaded") loaded.push_back(e.path());
    }
    for (const fs::path& p : loaded) fs::remove_all(p, ec);
}

// The fetch cache of the hour's two files, stored once as a fetch would.
runtime::PlanLoadOptions warm_hour_cache() {
    const runtime::PlanLoadOptions options{data_dir() / "plan_cache", std::nullopt, true};
    const auto plan = hour_plan();
    for (const auto& key : plan.fetch_keys()) {
        const std::string name = key.product == "sfc" ? "sfc_5.3.grib2" : "prs40_5.3.grib2";
        (void)runtime::fetch_one(plan.bundles, key, options.cache_root, true, std::nullopt,
                                 [&](const vorlant_io::FetchRequest& r, const fs::path& root, bool) {
                                     auto hit = vorlant_io::cache::load_cached_fetch(root, r);
                                     if (hit && *hit) return vorlant_base::Result<vorlant_io::cache::CachedFetchResult,
                                                                                  vorlant_io::IoError>(**hit);
                                     return vorlant_io::cache::store_cached_fetch(
                                         root, r, {"https://bench.invalid/" + name, file_bytes(name), r.source_override.value()});
                                 });
    }
    return options;
}

void hour_load_warm_fetch_cache(benchmark::State& state) {
    std::optional<tbb::global_control> limit;
    if (state.range(0) == 1) limit.emplace(tbb::global_control::max_allowed_parallelism, 1);
    const runtime::PlanLoadOptions options = warm_hour_cache();
    for (auto _ : state) {
        state.PauseTiming();
        forget_decoded(options.cache_root);
        state.ResumeTiming();
        auto set = runtime::load_execution_plan(hour_plan(), options);
        if (!set || !set->failures.empty() || set->surface.begin()->second.from_cache) {
            state.SkipWithError("the hour did not load by decoding");
            break;
        }
        benchmark::DoNotOptimize(set->pressure.begin()->second.value.temperature_c_3d.data());
        state.counters["fetch_ms"] = static_cast<double>(set->fetch_total_ms);
        state.counters["surface_ms"] = static_cast<double>(set->surface_decode_ms);
        state.counters["pressure_ms"] = static_cast<double>(set->pressure_decode_ms);
    }
}

// The decode stage alone, on a plan fetched before the clock starts.
void hour_decode_stage(benchmark::State& state) {
    std::optional<tbb::global_control> limit;
    if (state.range(0) == 1) limit.emplace(tbb::global_control::max_allowed_parallelism, 1);
    const runtime::PlanLoadOptions options = warm_hour_cache();
    auto fetched = runtime::fetch_execution_plan(hour_plan(), options);
    if (!fetched || !fetched->fetch_errors.empty()) {
        state.SkipWithError("the hour could not be fetched from the cache");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        forget_decoded(options.cache_root);
        runtime::LoadedBundleSet copy = *fetched;
        state.ResumeTiming();
        auto set = runtime::decode_loaded_execution_plan(std::move(copy), options);
        if (!set || !set->failures.empty()) {
            state.SkipWithError("the hour did not decode");
            break;
        }
        benchmark::DoNotOptimize(set->pressure.begin()->second.value.temperature_c_3d.data());
    }
}

// The fetch stage alone: the hour's two files served by the warm fetch
// cache, each checked to be the file of the run and hour asked for.
void hour_fetch_stage(benchmark::State& state) {
    const runtime::PlanLoadOptions options = warm_hour_cache();
    for (auto _ : state) {
        auto fetched = runtime::fetch_execution_plan(hour_plan(), options);
        if (!fetched || !fetched->fetch_errors.empty()) {
            state.SkipWithError("the hour could not be fetched from the cache");
            break;
        }
        benchmark::DoNotOptimize(fetched->fetched.size());
    }
}

void hour_decodes_alone(benchmark::State& state) {
    std::optional<tbb::global_control> limit;
    if (state.range(0) == 1) limit.emplace(tbb::global_control::max_allowed_parallelism, 1);
    const auto& sfc = file_bytes("sfc_5.3.grib2");
    const auto& prs = file_bytes("prs40_5.3.grib2");
    for (auto _ : state) {
        auto surface = gridded::decode_surface(vorlant_core::ModelId::Hrrr, sfc, bench_hour());
        auto pressure = gridded::decode_pressure_with_shape(prs, bench_hour());
        if (!surface || !pressure) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(surface->t2_k.data());
        benchmark::DoNotOptimize(pressure->first.temperature_c_3d.data());
    }
}

}  // namespace

// Argument 1: on one thread; 0: on all.
BENCHMARK(hour_decodes_alone)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(hour_decode_stage)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(hour_load_warm_fetch_cache)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(hour_fetch_stage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(isobaric_decode, prs40_5_0_one_thread, std::string("prs40_5.0.grib2"), true)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(isobaric_decode, prs40_5_0_all_threads, std::string("prs40_5.0.grib2"), false)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(eccodes_get_values, prs40_5_0, std::string("prs40_5.0.grib2"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(isobaric_decode, prs40_5_3_one_thread, std::string("prs40_5.3.grib2"), true)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(isobaric_decode, prs40_5_3_all_threads, std::string("prs40_5.3.grib2"), false)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(eccodes_get_values, prs40_5_3, std::string("prs40_5.3.grib2"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(surface_decode_again)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(pressure_decode_again, prs4_5_3, std::string("prs4_5.3.grib2"))
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(pressure_decode_again, prs4_5_40, std::string("prs4_5.40.grib2"))
    ->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
