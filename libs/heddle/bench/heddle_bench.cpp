// The two benchmarks of the HDF5 reader, each beside its peer:
// - undoing shuffle + deflate on a 226 x 226 int16 chunk (GOES ABI layout)
//   through the filter pipeline, next to zlib inflating the same stream
//   alone into a buffer of the right size;
// - listing a group of 2000 links in dense storage (the h5py peer, list(g),
//   is timed by scripts/bench-heddle in the same run).
// HEDDLE_BENCH_DATA names the directory bench/make_bench_data.py wrote.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "heddle/heddle.hpp"

namespace {

std::string data_path(const char* name) {
    const char* dir = std::getenv("HEDDLE_BENCH_DATA");
    return std::string(dir != nullptr ? dir : ".") + "/" + name;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr std::size_t kChunkBytes = 226 * 226 * 2;

void heddle_unfilter(benchmark::State& state) {
    const auto stored = read_file(data_path("goes_chunk.bin"));
    const auto expected = read_file(data_path("goes_chunk_decoded.bin"));
    const std::vector<heddle::filters::FilterDescription> pipeline = {{2, std::nullopt, {2}}, {1, std::nullopt, {1}}};
    const heddle::filters::FilterRegistry registry;
    auto check = heddle::filters::apply_pipeline(stored, pipeline, 0, 2, &registry, kChunkBytes);
    if (!check || *check != expected) {
        state.SkipWithError("the pipeline does not give the chunk h5py wrote");
        return;
    }
    for (auto _ : state) {
        auto out = heddle::filters::apply_pipeline(stored, pipeline, 0, 2, &registry, kChunkBytes);
        benchmark::DoNotOptimize(out->data());
    }
}

void zlib_inflate(benchmark::State& state) {
    const auto stored = read_file(data_path("goes_chunk.bin"));
    for (auto _ : state) {
        std::vector<std::uint8_t> out(kChunkBytes);
        uLongf n = out.size();
        if (uncompress(out.data(), &n, stored.data(), stored.size()) != Z_OK) state.SkipWithError("zlib failed");
        benchmark::DoNotOptimize(out.data());
    }
}

void heddle_list_dense_2000(benchmark::State& state) {
    auto file = heddle::Hdf5File::open_with_options(data_path("dense2000.h5"), {});
    if (!file) {
        state.SkipWithError(file.error().message().c_str());
        return;
    }
    const auto group = file->root_group()->group("big");
    if (!group || group->members()->size() != 2000) {
        state.SkipWithError("no 2000-link group");
        return;
    }
    for (auto _ : state) {
        auto members = group->members();
        benchmark::DoNotOptimize(members->data());
    }
}

}  // namespace

BENCHMARK(heddle_unfilter)->Name("unfilter/heddle_shuffle_deflate")->Unit(benchmark::kMicrosecond);
BENCHMARK(zlib_inflate)->Name("unfilter/zlib_inflate")->Unit(benchmark::kMicrosecond);
BENCHMARK(heddle_list_dense_2000)->Name("list/heddle_dense_2000")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
