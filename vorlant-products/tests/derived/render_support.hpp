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
#include <vector>

#include <gtest/gtest.h>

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

// A fresh directory under the test binary's temporary root.
inline std::filesystem::path fresh_dir(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("vorlant_derived21_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace derived_test
