// The benchmarks of the HDF5 reader, each beside its peer:
// - undoing shuffle + deflate on a 226 x 226 int16 chunk (GOES ABI layout)
//   through the filter pipeline, next to zlib inflating the same stream
//   alone into a buffer of the right size;
// - listing a group of 2000 links in dense storage (the h5py peer, list(g),
//   is timed by scripts/bench-heddle in the same run);
// - reading the GOES-like full disk (5424 x 5424 int16, 226 x 226 chunks,
//   shuffle + deflate) whole and as a 500 x 500 window, cold (the file
//   opened afresh with 64 MiB / 521-slot caches) and warm (read again
//   through the same handle); and whole by 1, 2 and 4 threads at once, each
//   opening its own copy (h5py's reads are timed by scripts/bench-heddle).
// HEDDLE_BENCH_DATA names the directory bench/make_bench_data.py wrote.

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>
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

heddle::OpenOptions reader_options() {
    heddle::OpenOptions options;
    options.chunk_cache_bytes = 64u << 20;
    options.chunk_cache_slots = 521;
    return options;
}

heddle::dataset::Dataset open_rad(const std::string& name) {
    auto file = heddle::Hdf5File::open_with_options(data_path(name.c_str()), reader_options());
    if (!file) throw std::runtime_error(file.error().message());
    auto d = file->dataset("/Rad");
    if (!d) throw std::runtime_error(d.error().message());
    return std::move(*d);
}

const heddle::dataset::Selection kWindow = {heddle::dataset::Slice{2000, 2500, 1}, heddle::dataset::Slice{2000, 2500, 1}};

// Reads and checks the shape; a failed read ends the benchmark.
template <class F>
bool read_ok(benchmark::State& state, F&& read, std::size_t want) {
    auto r = read();
    if (!r) {
        state.SkipWithError(r.error().message().c_str());
        return false;
    }
    if (r->size() != want) {
        state.SkipWithError("wrong size");
        return false;
    }
    benchmark::DoNotOptimize(r->data());
    return true;
}

constexpr std::size_t kDisk = 5424 * 5424;

void heddle_goes_whole_cold(benchmark::State& state) {
    for (auto _ : state) {
        const auto d = open_rad("goes_like.h5");
        if (!read_ok(state, [&] { return d.read_array<std::int16_t>(); }, kDisk)) return;
    }
}

void heddle_goes_whole_warm(benchmark::State& state) {
    const auto d = open_rad("goes_like.h5");
    if (!read_ok(state, [&] { return d.read_array<std::int16_t>(); }, kDisk)) return;
    for (auto _ : state) {
        if (!read_ok(state, [&] { return d.read_array<std::int16_t>(); }, kDisk)) return;
    }
}

void heddle_goes_window_cold(benchmark::State& state) {
    for (auto _ : state) {
        const auto d = open_rad("goes_like.h5");
        if (!read_ok(state, [&] { return d.read_slice<std::int16_t>(kWindow); }, 500 * 500)) return;
    }
}

void heddle_goes_window_warm(benchmark::State& state) {
    const auto d = open_rad("goes_like.h5");
    if (!read_ok(state, [&] { return d.read_slice<std::int16_t>(kWindow); }, 500 * 500)) return;
    for (auto _ : state) {
        if (!read_ok(state, [&] { return d.read_slice<std::int16_t>(kWindow); }, 500 * 500)) return;
    }
}

// N threads, each opening its own copy of the disk and reading it whole.
void heddle_goes_whole_threads(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<std::string> names = {"goes_like.h5", "goes_like_copy1.h5", "goes_like_copy2.h5",
                                            "goes_like_copy3.h5"};
    for (auto _ : state) {
        std::vector<std::thread> threads;
        std::atomic<int> failed{0};
        for (int t = 0; t < n; ++t) {
            threads.emplace_back([&, t] {
                try {
                    const auto d = open_rad(names[static_cast<std::size_t>(t)]);
                    const auto r = d.read_array<std::int16_t>();
                    if (!r || r->size() != kDisk) ++failed;
                } catch (const std::exception&) {
                    ++failed;
                }
            });
        }
        for (auto& th : threads) th.join();
        if (failed != 0) {
            state.SkipWithError("a thread's read failed");
            return;
        }
    }
}

}  // namespace

BENCHMARK(heddle_goes_whole_cold)->Name("read/heddle_goes_whole_cold")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(heddle_goes_whole_warm)->Name("read/heddle_goes_whole_warm")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(heddle_goes_window_cold)->Name("read/heddle_goes_window_cold")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(heddle_goes_window_warm)->Name("read/heddle_goes_window_warm")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(heddle_goes_whole_threads)
    ->Name("read/heddle_goes_whole_threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(heddle_unfilter)->Name("unfilter/heddle_shuffle_deflate")->Unit(benchmark::kMicrosecond);
BENCHMARK(zlib_inflate)->Name("unfilter/zlib_inflate")->Unit(benchmark::kMicrosecond);
BENCHMARK(heddle_list_dense_2000)->Name("list/heddle_dense_2000")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
