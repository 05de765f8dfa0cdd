// Throughput on loopback, side by side with curl against the same server: a
// 200 MB whole-file download and 50 scattered ranges. Not a test; run it by
// hand (build/libs/kelvane-core/kelvane_download_bench) and compare ratios.
// The 200 MB file is generated in a temporary directory and removed after.
#include <benchmark/benchmark.h>

#include <random>
#include <thread>

#include "kelvane_core/download/client.hpp"
#include "support/loopback.hpp"

namespace client = kelvane_core::download::client;

namespace {

// Five benchmarks share one fixture, a generated file behind a local server, which the first call
// to setup() builds. The client cases make their client before the timed loop and check the size
// of what comes back, while the curl cases run a new process per iteration and judge it by its
// exit code. Each case then reports its total bytes, so the rates can be compared.
constexpr std::uint64_t kFileSize = 200ULL * 1000 * 1000;
constexpr std::uint64_t kRangeCount = 50;
constexpr std::uint64_t kRangeSize = 256 * 1024;

struct Setup {
    // Declared before the server so that it is destroyed after it: the directory outlives the
    // server that reads from it.
    kelvane_test::TempDir root;
    std::unique_ptr<kelvane_test::FixtureServer> server;
    std::string url;
    std::vector<client::ByteRange> ranges;

    Setup() {
        kelvane_test::write_pattern_file(root / "big.grib2", kFileSize);
        server = std::make_unique<kelvane_test::FixtureServer>(root.path());
        url = server->url("/big.grib2");
        // The fixed seed gives the same ranges on every run, so results stay comparable.
        std::mt19937_64 random(42);
        for (std::uint64_t i = 0; i < kRangeCount; ++i) {
            // Both ends are inclusive. The largest start is 199,737,855, which ends at
            // 199,999,998, still inside the file. Ranges are unsorted and may overlap.
            const std::uint64_t start = random() % (kFileSize - kRangeSize);
            ranges.emplace_back(start, start + kRangeSize - 1);
        }
    }
};

Setup& setup() {
    // Built once and kept until the program exits, so all cases use the same URL and ranges.
    static Setup s;
    return s;
}

client::DownloadClient make_client() {
    const auto config = client::DownloadConfig::make();
    return client::DownloadClient(client::build_agent(config.timeout, config.stall), config);
}

void BM_WholeFile_Vorlant_Parallel(benchmark::State& state) {
    const auto c = make_client();
    for (auto _ : state) {
        auto bytes = c.get_bytes_parallel_whole(setup().url);
        if (!bytes || bytes->size() != kFileSize) state.SkipWithError("download failed");
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_WholeFile_Vorlant_OneStream(benchmark::State& state) {
    const auto c = make_client();
    for (auto _ : state) {
        auto bytes = c.get_bytes(setup().url);
        if (!bytes || bytes->size() != kFileSize) state.SkipWithError("download failed");
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_WholeFile_Curl(benchmark::State& state) {
    for (auto _ : state) {
        // With -f curl exits non-zero on an HTTP error status, which this check depends on.
        if (kelvane_test::run_program({"curl", "-sf", "-o", "/dev/null", setup().url}) != 0)
            state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_Ranges_Vorlant(benchmark::State& state) {
    const auto c = make_client();
    for (auto _ : state) {
        auto bytes = c.get_ranges(setup().url, setup().ranges);
        // Every range counts in full even where two overlap: 50 * 262,144 = 13,107,200 bytes.
        if (!bytes || bytes->size() != kRangeCount * kRangeSize) state.SkipWithError("download failed");
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRangeCount * kRangeSize));
}

// curl with as many transfers at once as the data-parallel pool has threads.
void BM_Ranges_CurlParallel(benchmark::State& state) {
    std::vector<std::string> argv = {"curl", "--parallel", "--parallel-max", std::to_string(std::thread::hardware_concurrency())};
    for (std::size_t i = 0; i < setup().ranges.size(); ++i) {
        // --next starts a fresh set of per-transfer options, so -sf, -r and -o are repeated for
        // each range.
        if (i > 0) argv.emplace_back("--next");
        const auto [a, b] = setup().ranges[i];
        argv.insert(argv.end(), {"-sf", "-r", std::to_string(a) + "-" + std::to_string(b), "-o", "/dev/null", setup().url});
    }
    for (auto _ : state) {
        if (kelvane_test::run_program(argv) != 0) state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRangeCount * kRangeSize));
}

}  // namespace

// Wall time is what counts here, since CPU time of the benchmark thread would leave out work done
// in other threads or in the curl process.
BENCHMARK(BM_WholeFile_Vorlant_Parallel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_WholeFile_Vorlant_OneStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_WholeFile_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Ranges_Vorlant)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Ranges_CurlParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

BENCHMARK_MAIN();
