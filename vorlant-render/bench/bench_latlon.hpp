#pragma once
// The latitude/longitude file the benchmark scripts write beside their peer
// (float32 latitudes, then float32 longitudes), named by VORLANT_BENCH_LATLON;
// read once, empty when the variable is unset or the file unreadable.

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vorlant_render::bench {

struct LatLonPoints {
    std::vector<float> lats;
    std::vector<float> lons;
};

inline const LatLonPoints& bench_latlon_points() {
    static const LatLonPoints p = [] {
        LatLonPoints out;
        const char* path = std::getenv("VORLANT_BENCH_LATLON");
        if (path == nullptr) return out;
        std::FILE* f = std::fopen(path, "rb");
        if (f == nullptr) return out;
        std::fseek(f, 0, SEEK_END);
        const long bytes = std::ftell(f);
        std::fseek(f, 0, SEEK_SET);
        const std::size_t n = static_cast<std::size_t>(bytes) / 8;
        out.lats.resize(n);
        out.lons.resize(n);
        const bool ok = std::fread(out.lats.data(), 4, n, f) == n && std::fread(out.lons.data(), 4, n, f) == n;
        std::fclose(f);
        if (!ok) out = {};
        return out;
    }();
    return p;
}

}  // namespace vorlant_render::bench
