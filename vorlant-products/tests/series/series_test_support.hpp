#pragma once
// Shared by the point-series tests: the model files the fixture script wrote
// (VORLANT_POINT_FIXTURES), and a loopback archive serving them where the
// catalogue looks for them.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/loopback.hpp"
#include "vorlant_core/grid.hpp"
#include "vorlant_io/fetch.hpp"
#include "vorlant_models/settings.hpp"

namespace series_test {

namespace fs = std::filesystem;

// A grid of nx x ny points from (lat0, lon0), rows going south by `dlat`
// and columns east by `dlon`, longitudes as given (not wrapped).
inline vorlant_core::LatLonGrid regular_grid(double lat0, double lon0, std::size_t nx, std::size_t ny, double dlat,
                                             double dlon) {
    vorlant_core::LatLonGrid g;
    g.nx = nx;
    g.ny = ny;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            g.lat.push_back(static_cast<float>(lat0 - dlat * j));
            g.lon.push_back(static_cast<float>(lon0 + dlon * i));
        }
    }
    return g;
}

inline fs::path fixtures() {
    const char* dir = std::getenv("VORLANT_POINT_FIXTURES");
    return dir ? fs::path(dir) : fs::path();
}

inline fs::path hrrr_file(int hour) { return fixtures() / "hrrr" / fmt::format("hrrr.t12z.wrfsfcf{:02}.grib2", hour); }
inline fs::path gfs_file(int hour) { return fixtures() / "gfs" / fmt::format("gfs.t12z.pgrb2.0p25.f{:03}", hour); }
inline fs::path nam_file(int hour) { return fixtures() / "nam" / fmt::format("nam.t12z.awip3d{:02}.tm00.grib2", hour); }
inline fs::path nbm_file(int hour) { return fixtures() / "nbm" / fmt::format("blend.t12z.core.f{:03}.co.grib2", hour); }

// HRRR 20240501 12z and GFS 20110110 12z at the archives' paths.
inline std::string hrrr_path(int hour) {
    return fmt::format("hrrr.20240501/conus/hrrr.t12z.wrfsfcf{:02}.grib2", hour);
}
inline std::string gfs_path(int hour) {
    return fmt::format("gfs.20110110/12/atmos/gfs.t12z.pgrb2.0p25.f{:03}", hour);
}
// NAM and NBM 20240501 12z at the AWS archive's paths.
inline std::string nam_path(int hour) { return fmt::format("nam.20240501/nam.t12z.awip3d{:02}.tm00.grib2", hour); }
inline std::string nbm_path(int hour) {
    return fmt::format("blend.20240501/12/core/blend.t12z.core.f{:03}.co.grib2", hour);
}

class LoopbackArchive {
public:
    LoopbackArchive() : server_(std::make_unique<kelvane_test::FixtureServer>(root_.path())) {
        settings_ = vorlant_models::ArchiveSettings::defaults();
        for (std::string& base : settings_.bases) base = server_->url("");
        context_.archives = &settings_;
    }

    // Serves `file` and its inventory at `path`.
    void serve(const fs::path& file, const std::string& path) const {
        const fs::path target = root_.path() / path;
        fs::create_directories(target.parent_path());
        fs::copy_file(file, target, fs::copy_options::overwrite_existing);
        const fs::path idx = file.string() + ".idx";
        if (fs::exists(idx)) fs::copy_file(idx, target.string() + ".idx", fs::copy_options::overwrite_existing);
    }
    void serve_hrrr(int hour) const { serve(hrrr_file(hour), hrrr_path(hour)); }
    void serve_gfs(int hour) const { serve(gfs_file(hour), gfs_path(hour)); }
    void serve_nam(int hour) const { serve(nam_file(hour), nam_path(hour)); }
    void serve_nbm(int hour) const { serve(nbm_file(hour), nbm_path(hour)); }
    // Writes bytes at a path (a damaged file).
    void serve_bytes(const std::string& bytes, const std::string& path) const {
        const fs::path target = root_.path() / path;
        fs::create_directories(target.parent_path());
        kelvane_test::write_file(target, bytes);
    }

    [[nodiscard]] const vorlant_io::FetchContext& context() const { return context_; }
    [[nodiscard]] kelvane_test::FixtureServer& server() const { return *server_; }
    [[nodiscard]] fs::path cache() const { return cache_.path(); }

private:
    kelvane_test::TempDir root_;
    kelvane_test::TempDir cache_;
    std::unique_ptr<kelvane_test::FixtureServer> server_;
    vorlant_models::ArchiveSettings settings_;
    vorlant_io::FetchContext context_;
};

#define REQUIRE_POINT_FIXTURES()                                                             \
    do {                                                                                     \
        if (series_test::fixtures().empty()) GTEST_SKIP() << "VORLANT_POINT_FIXTURES unset"; \
    } while (false)

}  // namespace series_test
