// vorlant_io_helper: the other processes of the cross-process cache tests.
//
//   vorlant_io_helper fetch CACHE_ROOT OUT PATTERN...
//       fetches HRRR 2024-01-15 12 UTC f001 "sfc" from source aws (its base
//       address from VORLANT_HRRR_AWS_BASE_URL) through the fetch cache, and
//       writes "hit=0|1 bytes=<SHA-256>" to OUT
//   vorlant_io_helper store CACHE_ROOT MEBIBYTES READY
//       creates READY, then stores an entry of that many MiB in the fetch
//       cache (the test kills it somewhere in the middle)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_io/cached_fetch.hpp"

namespace {

vorlant_io::FetchRequest hrrr_request(std::vector<std::string> patterns) {
    return {{vorlant_core::ModelId::Hrrr, {"20240115", 12}, 1, "sfc"}, std::move(patterns), std::nullopt,
            vorlant_core::SourceId::Aws};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string mode = argv[1];
    const std::filesystem::path root = argv[2];
    if (mode == "fetch") {
        const auto result = vorlant_io::fetch_bytes_with_cache(
            hrrr_request(std::vector<std::string>(argv + 4, argv + argc)), root, true);
        if (!result) {
            std::fprintf(stderr, "%s\n", result.error().message().c_str());
            return 1;
        }
        std::ofstream(argv[3]) << "hit=" << result->cache_hit << " bytes=" << vorlant_io::cache::sha256_hex(result->result.bytes);
        return 0;
    }
    if (mode == "store" && argc == 5) {
        std::vector<std::uint8_t> bytes(std::strtoull(argv[3], nullptr, 10) << 20);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
        const vorlant_io::FetchResult result{"https://example.test/x.grib2", std::move(bytes), vorlant_core::SourceId::Aws};
        std::ofstream(argv[4]) << "ready";
        return vorlant_io::cache::store_cached_fetch(root, hrrr_request({}), result) ? 0 : 1;
    }
    return 2;
}
