#include "vorlant_products/plans/crop.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "decode_internal.hpp"
#include "vorlant_products/plans/decode_cache.hpp"

namespace vorlant_products::gridded {

namespace fs = std::filesystem;
using vorlant_base::fail;
using Values = std::vector<double>;

namespace {

template <class T>
std::vector<T> crop_rows(std::span<const T> values, std::size_t nx, const GridWindow& w) {
    return vorlant_io::cut_rows(values, nx, w);
}

}  // namespace

Values crop_2d_values(std::span<const double> values, std::size_t nx, const GridWindow& window) {
    return crop_rows(values, nx, window);
}

std::vector<float> crop_values_f32(std::span<const float> values, std::size_t nx, const GridWindow& window) {
    return crop_rows(values, nx, window);
}

Values crop_3d_values(std::span<const double> values, std::size_t nx, std::size_t ny, std::size_t nz,
                      const GridWindow& window) {
    Values out;
    const std::size_t plane = nx * ny;
    if (plane == 0) return out;
    nz = std::min(nz, values.size() / plane);
    out.reserve(nz * window.width() * window.height());
    for (std::size_t k = 0; k < nz; ++k) {
        const Values level = crop_rows(values.subspan(k * plane, plane), nx, window);
        out.insert(out.end(), level.begin(), level.end());
    }
    return out;
}

Result<vorlant_core::LatLonGrid, vorlant_core::VorlantError> crop_latlon_grid(const vorlant_core::LatLonGrid& grid,
                                                                               const GridWindow& window) {
    if (window.x0 >= window.x1 || window.y0 >= window.y1) {
        return fail(vorlant_core::VorlantError(
            vorlant_core::VorlantError::InvalidGridShape{window.x1 - std::min(window.x0, window.x1),
                                                         window.y1 - std::min(window.y0, window.y1)}));
    }
    return vorlant_core::LatLonGrid::make(window.width(), window.height(), crop_values_f32(grid.lat, grid.nx, window),
                                          crop_values_f32(grid.lon, grid.nx, window));
}

Result<ProjectedGridIntersection, ProductsError> classify_projected_grid_intersection(
    std::size_t nx, std::size_t ny, std::span<const double> xs, std::span<const double> ys,
    const ProjectedExtent& extent, std::size_t pad) {
    if (xs.size() != nx * ny || ys.size() != nx * ny) {
        return fail(ProductsError::message("projected crop inputs did not match surface grid size"));
    }
    if (nx == 0 || ny == 0) return ProjectedGridIntersection{ProjectedGridIntersection::Outside{}};
    const auto [x_min, x_max, y_min, y_max] = extent;
    std::size_t cmin = std::numeric_limits<std::size_t>::max(), cmax = 0;
    std::size_t rmin = std::numeric_limits<std::size_t>::max(), rmax = 0;
    bool any = false;
    for (std::size_t r = 0; r < ny; ++r) {
        for (std::size_t c = 0; c < nx; ++c) {
            const double x = xs[r * nx + c], y = ys[r * nx + c];
            // Comparisons with NaN are false: a NaN point is never inside.
            if (!(x >= x_min && x <= x_max && y >= y_min && y <= y_max)) continue;
            any = true;
            cmin = std::min(cmin, c);
            cmax = std::max(cmax, c);
            rmin = std::min(rmin, r);
            rmax = std::max(rmax, r);
        }
    }
    if (!any) return ProjectedGridIntersection{ProjectedGridIntersection::Outside{}};
    if (rmin <= pad && cmin <= pad && rmax + pad + 1 >= ny && cmax + pad + 1 >= nx) {
        return ProjectedGridIntersection{ProjectedGridIntersection::Full{}};
    }
    return ProjectedGridIntersection{GridWindow{cmin < pad ? 0 : cmin - pad, std::min(nx, cmax + pad + 1),
                                                rmin < pad ? 0 : rmin - pad, std::min(ny, rmax + pad + 1)}};
}

Result<std::optional<CroppedHeavyDomain>, ProductsError> crop_heavy_domain_for_projected_extent(
    const SurfaceFields& surface, const PressureFields& pressure, std::span<const double> xs,
    std::span<const double> ys, const ProjectedExtent& extent, std::size_t pad) {
    const auto nx = static_cast<std::size_t>(surface.nx), ny = static_cast<std::size_t>(surface.ny);
    const auto intersection = VORLANT_TRY(classify_projected_grid_intersection(nx, ny, xs, ys, extent, pad));
    if (std::holds_alternative<ProjectedGridIntersection::Outside>(intersection.value)) {
        return fail(ProductsError::message("requested projected crop produced an empty heavy-compute domain"));
    }
    if (std::holds_alternative<ProjectedGridIntersection::Full>(intersection.value)) {
        return std::optional<CroppedHeavyDomain>();
    }
    const GridWindow w = std::get<GridWindow>(intersection.value);

    SurfaceFields s;
    const auto cut = [&](const Values& v) { return crop_2d_values(v, nx, w); };
    const auto cut_optional = [&](const std::optional<Values>& v) {
        return v ? std::optional<Values>(cut(*v)) : std::nullopt;
    };
    s.lat = cut(surface.lat);
    s.lon = cut(surface.lon);
    s.nx = w.width();
    s.ny = w.height();
    s.native_projection = surface.native_projection;
    s.psfc_pa = cut(surface.psfc_pa);
    s.orography_m = cut(surface.orography_m);
    s.orography_missing = surface.orography_missing;
    s.t2_k = cut(surface.t2_k);
    s.q2_kgkg = cut(surface.q2_kgkg);
    s.u10_ms = cut(surface.u10_ms);
    s.v10_ms = cut(surface.v10_ms);
    s.native_sbcape_jkg = cut_optional(surface.native_sbcape_jkg);
    s.native_mlcape_jkg = cut_optional(surface.native_mlcape_jkg);
    s.native_mucape_jkg = cut_optional(surface.native_mucape_jkg);
    s.native_pblh_m = cut_optional(surface.native_pblh_m);

    const std::size_t nz = pressure.levels_hpa.size();
    std::size_t volume = 0;
    if (__builtin_mul_overflow(nx, ny, &volume) || __builtin_mul_overflow(volume, nz, &volume)) {
        return fail(ProductsError::message("pressure crop expected length overflowed"));
    }
    if (pressure.pressure_3d_pa && pressure.pressure_3d_pa->size() != volume) {
        return fail(ProductsError::message(
            fmt::format("pressure field pressure_3d_pa length {} did not match expected source volume length {}",
                        pressure.pressure_3d_pa->size(), volume)));
    }
    const std::pair<const char*, const Values*> required[] = {{"temperature_c_3d", &pressure.temperature_c_3d},
                                                              {"qvapor_kgkg_3d", &pressure.qvapor_kgkg_3d},
                                                              {"u_ms_3d", &pressure.u_ms_3d},
                                                              {"v_ms_3d", &pressure.v_ms_3d},
                                                              {"gh_m_3d", &pressure.gh_m_3d}};
    const std::pair<const char*, const std::optional<Values>*> optional[] = {
        {"omega_pa_s_3d", &pressure.omega_pa_s_3d},
        {"absolute_vorticity_s_3d", &pressure.absolute_vorticity_s_3d},
        {"cloud_liquid_kgkg_3d", &pressure.cloud_liquid_kgkg_3d},
        {"cloud_ice_kgkg_3d", &pressure.cloud_ice_kgkg_3d},
        {"rain_kgkg_3d", &pressure.rain_kgkg_3d},
        {"snow_kgkg_3d", &pressure.snow_kgkg_3d},
        {"graupel_kgkg_3d", &pressure.graupel_kgkg_3d}};
    const auto length_error = [&](const char* name, std::size_t length) {
        return fail(ProductsError::message(fmt::format(
            "pressure field {} length {} did not match expected source volume length {}", name, length, volume)));
    };
    for (const auto& [name, v] : required) {
        if (v->size() != volume) return length_error(name, v->size());
    }
    for (const auto& [name, v] : optional) {
        if (*v && (*v)->size() != volume) return length_error(name, (*v)->size());
    }
    PressureFields p;
    const auto cut3 = [&](const Values& v) { return crop_3d_values(v, nx, ny, nz, w); };
    const auto cut3_optional = [&](const std::optional<Values>& v) {
        return v ? std::optional<Values>(cut3(*v)) : std::nullopt;
    };
    p.levels_hpa = pressure.levels_hpa;
    p.pressure_3d_pa = cut3_optional(pressure.pressure_3d_pa);
    p.temperature_c_3d = cut3(pressure.temperature_c_3d);
    p.qvapor_kgkg_3d = cut3(pressure.qvapor_kgkg_3d);
    p.u_ms_3d = cut3(pressure.u_ms_3d);
    p.v_ms_3d = cut3(pressure.v_ms_3d);
    p.gh_m_3d = cut3(pressure.gh_m_3d);
    p.omega_pa_s_3d = cut3_optional(pressure.omega_pa_s_3d);
    p.absolute_vorticity_s_3d = cut3_optional(pressure.absolute_vorticity_s_3d);
    p.cloud_liquid_kgkg_3d = cut3_optional(pressure.cloud_liquid_kgkg_3d);
    p.cloud_ice_kgkg_3d = cut3_optional(pressure.cloud_ice_kgkg_3d);
    p.rain_kgkg_3d = cut3_optional(pressure.rain_kgkg_3d);
    p.snow_kgkg_3d = cut3_optional(pressure.snow_kgkg_3d);
    p.graupel_kgkg_3d = cut3_optional(pressure.graupel_kgkg_3d);

    auto grid = VORLANT_TRY(s.core_grid());
    return std::optional<CroppedHeavyDomain>(CroppedHeavyDomain{std::move(s), std::move(p), std::move(grid)});
}

Result<CachedDecode<SurfaceFields>, ProductsError> load_or_decode_surface_cropped(
    const cache::DecodeCacheFile& cache_file, std::span<const std::uint8_t> bytes, bool use_cache,
    const GridWindow& window, const vorlant_io::ReadAt& at) {
    const fs::path& cache_path = cache_file.path;
    if (use_cache) {
        if (auto hit = VORLANT_TRY(cache::load_tamsel<SurfaceFields>(cache_path, cache_file.source))) {
            return CachedDecode<SurfaceFields>{*std::move(hit), cache_path, true};
        }
    }
    const auto messages = VORLANT_TRY(vorlant_io::parse_grib2_messages(bytes));
    detail::DecodeContext ctx;
    ctx.window = window;
    SurfaceFields record = VORLANT_TRY(detail::decode_surface_messages(messages, at, ctx));
    if (use_cache) detail::store_decode(cache_file, record);
    return CachedDecode<SurfaceFields>{std::move(record), cache_path, false};
}

Result<std::pair<CachedDecode<PressureFields>, std::optional<GridShape>>, ProductsError>
load_or_decode_pressure_cropped_with_shape(const cache::DecodeCacheFile& cache_file,
                                           std::span<const std::uint8_t> bytes, bool use_cache,
                                           const GridWindow& window, const vorlant_io::ReadAt& at) {
    using Out = std::pair<CachedDecode<PressureFields>, std::optional<GridShape>>;
    const fs::path& cache_path = cache_file.path;
    if (use_cache) {
        if (auto hit = VORLANT_TRY(cache::load_tamsel<PressureFields>(cache_path, cache_file.source))) {
            return Out{CachedDecode<PressureFields>{*std::move(hit), cache_path, true}, std::nullopt};
        }
    }
    const auto messages = VORLANT_TRY(vorlant_io::parse_grib2_messages(bytes));
    detail::DecodeContext ctx;
    ctx.window = window;
    auto [record, shape] =
        VORLANT_TRY(detail::decode_pressure_messages(messages, at, ctx, vorlant_base::Environment::process()));
    if (use_cache) detail::store_decode(cache_file, record);
    return Out{CachedDecode<PressureFields>{std::move(record), cache_path, false}, shape};
}

}  // namespace vorlant_products::gridded
