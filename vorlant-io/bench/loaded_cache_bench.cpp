// An HRRR-size field (1799 x 1059 points, Lambert conformal) served from the
// field loader's decoded cache, beside loading it again from its GRIB2 bytes
// (parse, unpack, coordinates, row order), in the same run. Both give the same field
// with values, latitudes and longitudes. The cache's files are hashed on a
// process's first hit only (while they stay unchanged): the hits timed are
// the later ones, of files that have settled as a warm cache's have; the
// first hit of a process, which hashes them, is timed beside them.
//
// The messages come from the GRIB2 decoder's make_bench_messages.py;
// scripts/bench-io writes them and runs this program with repetitions.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_io/field_loader.hpp"

namespace {

namespace fs = std::filesystem;
using vorlant_core::FieldSelector;

const vorlant_io::FieldWant kWant = vorlant_io::FieldWant::of(
    FieldSelector{vorlant_core::CanonicalField::Temperature, vorlant_core::VerticalSelector::height_above_ground(2), {}});
const vorlant_io::FetchRequest kRequest{{vorlant_core::ModelId::Hrrr, {"20240115", 12}, 6, "sfc"}, {}, std::nullopt,
                                        std::nullopt};

std::vector<std::uint8_t> message_bytes(const std::string& packing) {
    const char* dir = std::getenv("VORLANT_IO_BENCH_DATA");
    const fs::path path = fs::path(dir ? dir : ".") / ("hrrr_" + packing + ".grib2");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "missing %s (run scripts/bench-io)\n", path.c_str());
        std::exit(1);
    }
    return {std::istreambuf_iterator<char>(in), {}};
}

// The file's fetch as the cached fetch hands it over.
vorlant_io::cache::CachedFetchResult fetched(const std::vector<std::uint8_t>& bytes) {
    return {{"https://example.test/hrrr", bytes, vorlant_core::SourceId::Aws}, {}, {}, true};
}

vorlant_io::LoadedFile load(const vorlant_io::cache::CachedFetchResult& file, const vorlant_io::LoadOptions& options) {
    auto loaded = vorlant_io::load_fields<float>({&kRequest, &file}, {&kWant, 1}, options);
    if (!loaded || loaded->fields.size() != 1) {
        std::fprintf(stderr, "the field was not loaded\n");
        std::exit(1);
    }
    return *std::move(loaded);
}

void decode_again(benchmark::State& state, const std::string& packing) {
    const auto file = fetched(message_bytes(packing));
    for (auto _ : state) {
        auto loaded = load(file, {});
        benchmark::DoNotOptimize(loaded.fields[0].values.data());
    }
    state.SetItemsProcessed(state.iterations() * 1799 * 1059);
}

// Hits of a stored field. The later hits of a process find its files
// checked already; the first hit of a process takes their digests, which is
// timed by touching the files before each load.
void hits(benchmark::State& state, const std::string& packing, bool first_of_process) {
    const fs::path root = fs::temp_directory_path() / ("vorlant_io_bench_" + std::to_string(::getpid()));
    fs::remove_all(root);
    const auto file = fetched(message_bytes(packing));
    vorlant_io::LoadOptions options;
    options.cache_root = root;
    if (load(file, options).cache_misses != 1) state.SkipWithError("the field was not stored");
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) files.push_back(e.path());
    }
    if (!first_of_process) {
        // A file is remembered as checked once it is at least two seconds old.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        (void)load(file, options);
    }
    for (auto _ : state) {
        if (first_of_process) {
            state.PauseTiming();
            for (const fs::path& f : files) fs::last_write_time(f, fs::file_time_type::clock::now());
            state.ResumeTiming();
        }
        auto hit = load(file, options);
        if (hit.cache_hits != 1) state.SkipWithError("cache miss");
        benchmark::DoNotOptimize(hit.fields[0].values.data());
    }
    state.SetItemsProcessed(state.iterations() * 1799 * 1059);
    fs::remove_all(root);
}

void cache_hit(benchmark::State& state, const std::string& packing) { hits(state, packing, false); }
void first_hit(benchmark::State& state, const std::string& packing) { hits(state, packing, true); }

}  // namespace

BENCHMARK_CAPTURE(decode_again, 5.0, std::string("5.0"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(cache_hit, 5.0, std::string("5.0"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(decode_again, 5.3, std::string("5.3"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(cache_hit, 5.3, std::string("5.3"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(first_hit, 5.3, std::string("5.3"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(decode_again, 5.40, std::string("5.40"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(cache_hit, 5.40, std::string("5.40"))->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
