// Decoding of HRRR-size messages (1799 x 1059 points, 16 bits) by tarnwell
// and by ecCodes' codes_get_values, side by side on the same bytes. Both
// sides parse the message and produce a fresh array of doubles each time.
//
// The messages come from make_bench_messages.py; scripts/bench-tarnwell
// writes them and runs this program with repetitions.

#include <eccodes.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tarnwell/grib2/parser.hpp"
#include "tarnwell/grib2/unpack.hpp"

namespace {

std::vector<std::uint8_t> message_bytes(const std::string& packing) {
    const char* dir = std::getenv("TARNWELL_BENCH_DATA");
    const std::filesystem::path path = std::filesystem::path(dir ? dir : ".") / ("hrrr_" + packing + ".grib2");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "missing %s (run make_bench_messages.py)\n", path.c_str());
        std::exit(1);
    }
    return {std::istreambuf_iterator<char>(in), {}};
}

void tarnwell_decode(benchmark::State& state, const std::string& packing) {
    const auto bytes = message_bytes(packing);
    for (auto _ : state) {
        auto file = tarnwell::grib2::parser::Grib2File::from_bytes(bytes);
        auto values = tarnwell::grib2::unpack::unpack_message(file->messages.front());
        if (!values || values->size() != 1799u * 1059u) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(values->data());
    }
    state.SetItemsProcessed(state.iterations() * 1799 * 1059);
}

void eccodes_decode(benchmark::State& state, const std::string& packing) {
    const auto bytes = message_bytes(packing);
    for (auto _ : state) {
        codes_handle* h = codes_handle_new_from_message(nullptr, bytes.data(), bytes.size());
        size_t n = 0;
        codes_get_size(h, "values", &n);
        std::vector<double> values(n);
        if (codes_get_double_array(h, "values", values.data(), &n) != 0 || n != 1799u * 1059u) {
            state.SkipWithError("decode failed");
        }
        benchmark::DoNotOptimize(values.data());
        codes_handle_delete(h);
    }
    state.SetItemsProcessed(state.iterations() * 1799 * 1059);
}

}  // namespace

// Each packing: tarnwell, then ecCodes, so that the two run back to back.
BENCHMARK_CAPTURE(tarnwell_decode, simple_5_0, std::string("5.0"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(eccodes_decode, simple_5_0, std::string("5.0"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tarnwell_decode, spatial_5_3, std::string("5.3"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(eccodes_decode, spatial_5_3, std::string("5.3"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tarnwell_decode, jpeg2000_5_40, std::string("5.40"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(eccodes_decode, jpeg2000_5_40, std::string("5.40"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tarnwell_decode, ccsds_5_42, std::string("5.42"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(eccodes_decode, ccsds_5_42, std::string("5.42"))->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
