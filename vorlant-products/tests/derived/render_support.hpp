#pragma once
// Helpers of the derived render tests: a small latitude/longitude grid, its
// projected map, computed fields with every member set, a request, and a
// recording PNG save that writes a 1 x 1 PNG instead of drawing.

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorlant_products/common/map_jobs.hpp"
#include "vorlant_products/derived/batch_runner.hpp"
#include "vorlant_products/derived/heavy_ecape.hpp"
#include "vorlant_products/derived/recipe_render.hpp"
#include "vorlant_products/derived/render_style.hpp"
#include "vorlant_render/png.hpp"

namespace derived_test {

using namespace vorlant_products;
using namespace vorlant_products::derived;

// nx x ny points from (lat0, lon0), rows north to south, `step` degrees apart.
inline vorlant_core::LatLonGrid latlon_grid(std::size_t nx, std::size_t ny, double lat0 = 40.0, double lon0 = -100.0,
                                            double step = 0.5) {
    vorlant_core::LatLonGrid g;
    g.nx = nx;
    g.ny = ny;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            g.lat.push_back(static_cast<float>(lat0 - step * static_cast<double>(j)));
            g.lon.push_back(static_cast<float>(lon0 + step * static_cast<double>(i)));
        }
    }
    return g;
}

// Every member of the fields a ramp 0, 1, 2, ... scaled by `scale`.
inline DerivedComputedFields full_fields(std::size_t n, double scale = 1.0) {
    DerivedComputedFields f;
    for (std::size_t m = 0; m < DerivedComputedFields::kMemberCount; ++m) {
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = scale * static_cast<double>(i);
        f.member(m) = std::move(v);
    }
    return f;
}

inline DerivedBatchRequest request_for(const std::filesystem::path& out, vorlant_core::ModelId model,
                                       std::array<double, 4> bounds = {-100.5, -90.5, 33.0, 40.5}) {
    DerivedBatchRequest r;
    r.model = model;
    r.date_yyyymmdd = "20240501";
    r.domain = shared_context::DomainSpec{"conus", bounds};
    r.out_dir = out;
    r.cache_root = out / "cache";
    r.use_cache = false;
    r.output_width = 800;
    r.output_height = 600;
    r.forecast_hour = 12;
    r.cycle_utc = 6;
    r.source = vorlant_core::SourceId::Aws;
    return r;
}

// The smallest valid PNG: one opaque black pixel.
inline const std::vector<std::uint8_t>& one_pixel_png() {
    static const std::vector<std::uint8_t> png = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53,
        0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x08, 0xd7, 0x63, 0x60, 0x60, 0x60, 0x00,
        0x00, 0x00, 0x04, 0x00, 0x01, 0x27, 0x34, 0x27, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e,
        0x44, 0xae, 0x42, 0x60, 0x82};
    return png;
}

// Records every request and path, writes the one-pixel PNG; `hook` may fail
// or throw for a chosen path.
struct RecordingSave {
    struct Call {
        vorlant_render::request::MapRenderRequest request;
        std::filesystem::path path;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    std::function<void(const std::filesystem::path&)> hook;  // may throw
    std::function<bool(const std::filesystem::path&)> fail;  // true: return an error

    DerivedRenderServices services() {
        return DerivedRenderServices{[this](const vorlant_render::request::MapRenderRequest& r,
                                            const std::filesystem::path& path, vorlant_render::PngEncodeOptions)
                                         -> vorlant_base::Result<vorlant_render::render::RenderPngTiming, ProductsError> {
            if (hook) hook(path);
            if (fail && fail(path)) {
                return vorlant_base::fail(ProductsError::message("fake save failed for " + path.filename().string()));
            }
            {
                std::lock_guard lock(mutex);
                calls.push_back({r, path});
            }
            std::FILE* f = std::fopen(path.c_str(), "wb");
            if (f == nullptr) return vorlant_base::fail(ProductsError::message("cannot write " + path.string()));
            std::fwrite(one_pixel_png().data(), 1, one_pixel_png().size(), f);
            std::fclose(f);
            return vorlant_render::render::RenderPngTiming{};
        }};
    }
};

// Workers the caller owns, as an hour's map workers are: one thread that
// runs every job handed in, whichever thread hands them in.
class OneThreadJobs final : public vorlant_products::common::MapJobs {
public:
    [[nodiscard]] std::size_t size() const noexcept override { return 1; }
    [[nodiscard]] std::vector<vorlant_products::common::MapJobOutcome> run(
        std::size_t n, const std::function<void(std::size_t)>& job) override {
        std::vector<vorlant_products::common::MapJobOutcome> out(n);
        std::jthread([&] {
            ran_on = std::this_thread::get_id();
            for (std::size_t i = 0; i < n; ++i) vorlant_products::common::run_map_job_caught(job, i, out[i]);
        }).join();
        return out;
    }
    std::thread::id ran_on;
};

// A fresh directory under the test binary's temporary root.
inline std::filesystem::path fresh_dir(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("vorlant_derived21_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace derived_test

namespace derived_test {

// A convective sounding on an nx x ny latitude/longitude grid (rows north to
// south from 40 N, columns east from 100 W, 0.5 degrees apart): warm moist
// air under a dry mid level, winds veering and strengthening with height;
// the warmth and moisture vary over the grid.
inline std::pair<gridded::SurfaceFields, gridded::PressureFields> sounding_pair(std::size_t nx, std::size_t ny) {
    gridded::SurfaceFields s;
    gridded::PressureFields p;
    s.nx = nx;
    s.ny = ny;
    const std::size_t n = nx * ny;
    const double levels[] = {1000, 925, 850, 700, 600, 500, 400, 300, 250, 200};
    const double gh[] = {110, 780, 1500, 3100, 4350, 5800, 7500, 9500, 10800, 12300};
    const double t[] = {27, 21, 16, 6, -2, -11, -23, -38, -47, -55};
    const double rh[] = {0.85, 0.8, 0.7, 0.45, 0.3, 0.25, 0.2, 0.15, 0.1, 0.1};
    p.levels_hpa.assign(std::begin(levels), std::end(levels));
    const std::size_t nz = p.levels_hpa.size();
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            s.lat.push_back(40.0 - 0.5 * static_cast<double>(j));
            s.lon.push_back(-100.0 + 0.5 * static_cast<double>(i));
        }
    }
    const auto warmth = [&](std::size_t k) {
        const double fi = static_cast<double>(k % nx) / static_cast<double>(std::max<std::size_t>(nx - 1, 1));
        const double fj = static_cast<double>(k / nx) / static_cast<double>(std::max<std::size_t>(ny - 1, 1));
        return 4.0 * fi - 2.0 * fj;
    };
    const auto qsat = [](double t_c, double p_hpa) {
        const double es = 6.112 * std::exp(17.67 * t_c / (t_c + 243.5));
        return 0.622 * es / (p_hpa - es);
    };
    for (std::size_t k = 0; k < n; ++k) {
        const double w = warmth(k);
        s.psfc_pa.push_back(100500);
        s.orography_m.push_back(60);
        s.t2_k.push_back(273.15 + 29 + w);
        s.q2_kgkg.push_back(0.9 * qsat(29 + w, 1005));
        s.u10_ms.push_back(2 + 0.1 * w);
        s.v10_ms.push_back(6);
    }
    for (std::size_t z = 0; z < nz; ++z) {
        for (std::size_t k = 0; k < n; ++k) {
            const double w = z < 3 ? warmth(k) : 0.0;
            const double tc = t[z] + w;
            p.gh_m_3d.push_back(gh[z]);
            p.temperature_c_3d.push_back(tc);
            p.qvapor_kgkg_3d.push_back(rh[z] * qsat(tc, levels[z]));
            // Veering: southerly at the ground, westerly aloft.
            const double speed = 8.0 + 3.0 * static_cast<double>(z);
            const double angle = 3.14159265358979 * (0.5 - 0.5 * static_cast<double>(z) / static_cast<double>(nz - 1));
            p.u_ms_3d.push_back(speed * std::cos(angle) + 2.0);
            p.v_ms_3d.push_back(speed * std::sin(angle));
        }
    }
    return {std::move(s), std::move(p)};
}

// Projected coordinates x = column, y = -row and an extent.
inline vorlant_render::projected_map::ProjectedMap index_map(std::size_t nx, std::size_t ny,
                                                             std::array<double, 4> extent) {
    vorlant_render::projected_map::ProjectedMap m;
    for (std::size_t k = 0; k < nx * ny; ++k) {
        m.x.push_back(static_cast<double>(k % nx));
        m.y.push_back(-static_cast<double>(k / nx));
    }
    m.x_min = extent[0];
    m.x_max = extent[1];
    m.y_min = extent[2];
    m.y_max = extent[3];
    return m;
}

}  // namespace derived_test
