#include "vorlant_products/plans/surface_decode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "decode_internal.hpp"
#include "vorlant_io/wind_assembly.hpp"
#include "vorlant_base/memory.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_io/earth2_archive/archive.hpp"
#include "vorlant_io/extract.hpp"
#include "vorlant_products/plans/decode_cache.hpp"
#include "vorlant_products/plans/presentation.hpp"

namespace vorlant_products::gridded {

namespace fs = std::filesystem;
using vorlant_base::fail;
using Values = std::vector<double>;

namespace {

using kelvane_math::thermo::kInverseGravity;

using vorlant_io::Read;
using vorlant_io::ReadAt;
using vorlant_io::wants_of;
using Grid = tarnwell::grib2::parser::GridDefinition;
using Pick = vorlant_io::WantsChoice;

// The message of one quantity, by the one chooser, on `grid` when given.
Pick pick(std::span<const Grib2Message> messages, Read quantity, const ReadAt& at, const Grid* grid) {
    return vorlant_io::choose_first(messages, wants_of(quantity), at, grid);
}

// What every field of the record is combined with, point by point.
constexpr std::initializer_list<Read> kRecordQuantities = {
    Read::SurfacePressure, Read::TerrainHeight, Read::SurfaceGeopotential, Read::Temperature2m,
    Read::SpecificHumidity2m, Read::DewPoint2m, Read::RelativeHumidity2m, Read::UWind10m, Read::VWind10m};

// "missing GRIB message for requested candidates: {field}", with why a
// message of it was set aside when one was; the text of a message on
// another grid than the record's names both grids.
ProductsError missing_message(std::string_view field, const Pick& p, const Grid* grid) {
    if (p.set_aside != nullptr && p.why == vorlant_io::SetAside::OtherGrid && grid != nullptr) {
        return ProductsError::message(fmt::format("{} lies on another grid than the surface record's: {}, not {}",
                                                  field, vorlant_io::grid_text(p.set_aside->grid),
                                                  vorlant_io::grid_text(*grid)));
    }
    if (p.why_text) {
        return ProductsError::message(
            fmt::format("missing GRIB message for requested candidates: {}; one was set aside: {}", field, *p.why_text));
    }
    return ProductsError::message(fmt::format("missing GRIB message for requested candidates: {}", field));
}

// The chosen message's values in the record's order, in the quantity's unit.
Result<Values, ProductsError> unpack_in(const Pick& p, detail::DecodeContext& ctx) {
    Values v = VORLANT_TRY(vorlant_io::unpack_normalized(*p.message, ctx));
    if (const double to_unit = p.want->to_unit(*p.message); to_unit != 1.0) {
        for (double& x : v) x *= to_unit;
    }
    return v;
}

Result<Values, ProductsError> orography_in(std::span<const Grib2Message> messages, const ReadAt& at, const Grid* grid,
                                           detail::DecodeContext& ctx) {
    if (const Pick p = pick(messages, Read::TerrainHeight, at, grid); p.message) return unpack_in(p, ctx);
    if (const Pick p = pick(messages, Read::SurfaceGeopotential, at, grid); p.message) {
        Values v = VORLANT_TRY(unpack_in(p, ctx));
        for (double& x : v) x *= kInverseGravity;
        return v;
    }
    return fail(ProductsError::message("missing surface orography/geopotential-height field"));
}

Result<Values, ProductsError> mixing_ratio_in(std::span<const Grib2Message> messages, std::span<const double> psfc,
                                              std::span<const double> t2, const ReadAt& at, const Grid* grid,
                                              detail::DecodeContext& ctx) {
    if (const Pick p = pick(messages, Read::SpecificHumidity2m, at, grid); p.message) {
        Values q = VORLANT_TRY(unpack_in(p, ctx));
        for (double& x : q) x = mixing_ratio_from_specific_humidity(x);
        return q;
    }
    if (const Pick p = pick(messages, Read::DewPoint2m, at, grid); p.message) {
        const Values td = VORLANT_TRY(unpack_in(p, ctx));
        Values r(std::min(td.size(), psfc.size()));
        for (std::size_t i = 0; i < r.size(); ++i) r[i] = detail::mixing_from_dew_point(td[i], psfc[i]);
        return r;
    }
    if (const Pick p = pick(messages, Read::RelativeHumidity2m, at, grid); p.message) {
        const Values rh = VORLANT_TRY(unpack_in(p, ctx));
        Values r(std::min({rh.size(), psfc.size(), t2.size()}));
        for (std::size_t i = 0; i < r.size(); ++i) r[i] = detail::mixing_from_relative(rh[i], t2[i] - 273.15, psfc[i]);
        return r;
    }
    return fail(ProductsError::message("missing 2m specific humidity/dewpoint/RH field for surface thermodynamics"));
}

// An optional field: absent when no message serves (one set aside, on
// another grid, say, is no field of this record).
Result<std::optional<Values>, ProductsError> optional_in(std::span<const Grib2Message> messages, Read quantity,
                                                         const ReadAt& at, const Grid* grid,
                                                         detail::DecodeContext& ctx) {
    const Pick p = pick(messages, quantity, at, grid);
    if (!p.message) return std::optional<Values>();
    return std::optional<Values>(VORLANT_TRY(unpack_in(p, ctx)));
}

SurfaceGrid grid_in(const Grib2Message& sample, detail::DecodeContext& ctx) {
    const vorlant_io::GridOrder& order = ctx.orders.of(sample.grid, true);
    const auto copy = [](const Values& from) {
        Values out;
        vorlant_base::reserve_large(out, from.size());
        out.insert(out.end(), from.begin(), from.end());
        return out;
    };
    SurfaceGrid grid{copy(order.lat()), copy(order.lon()), sample.grid.nx, sample.grid.ny,
                     vorlant_io::native_projection(sample.grid)};
    if (ctx.window) {
        grid.lat = crop_2d_values(grid.lat, grid.nx, *ctx.window);
        grid.lon = crop_2d_values(grid.lon, grid.nx, *ctx.window);
        grid.nx = ctx.window->width();
        grid.ny = ctx.window->height();
    }
    return grid;
}

}  // namespace

bool levels_match(double a, double b) noexcept { return std::fabs(a - b) < 0.25; }

Result<Values, ProductsError> unpack_message_normalized(const Grib2Message& message) {
    detail::DecodeContext ctx;
    return VORLANT_TRY(vorlant_io::unpack_normalized(message, ctx));
}

SurfaceGrid decode_surface_grid_from_sample(const Grib2Message& message) {
    detail::DecodeContext ctx;
    return grid_in(message, ctx);
}

Result<SurfaceGrid, ProductsError> decode_surface_grid(std::span<const std::uint8_t> bytes) {
    const auto messages = VORLANT_TRY(vorlant_io::parse_grib2_messages(bytes));
    if (messages.empty()) return fail(ProductsError::message("surface family GRIB had no messages"));
    return decode_surface_grid_from_sample(messages.front());
}

Result<SurfaceGrid, ProductsError> decode_surface_grid(std::span<const std::uint8_t> bytes, const ReadAt& at) {
    const auto messages = VORLANT_TRY(vorlant_io::parse_grib2_messages(bytes));
    if (messages.empty()) return fail(ProductsError::message("surface family GRIB had no messages"));
    if (const Grid* grid = vorlant_io::combined_grid(messages, kRecordQuantities, at)) {
        for (const Grib2Message& m : messages) {
            if (&m.grid == grid) return decode_surface_grid_from_sample(m);
        }
    }
    return decode_surface_grid_from_sample(messages.front());
}

Result<Values, ProductsError> decode_orography(std::span<const Grib2Message> messages, const ReadAt& at) {
    detail::DecodeContext ctx;
    return orography_in(messages, at, nullptr, ctx);
}

Result<Values, ProductsError> decode_surface_mixing_ratio(std::span<const Grib2Message> messages,
                                                          std::span<const double> psfc_pa,
                                                          std::span<const double> t2_k, const ReadAt& at) {
    detail::DecodeContext ctx;
    return mixing_ratio_in(messages, psfc_pa, t2_k, at, nullptr, ctx);
}

Result<std::optional<Values>, ProductsError> decode_optional_native_pblh(std::span<const Grib2Message> messages,
                                                                         const ReadAt& at) {
    detail::DecodeContext ctx;
    return optional_in(messages, Read::BoundaryLayerHeight, at, nullptr, ctx);
}

Result<CachedDecode<SurfaceFields>, ProductsError> load_or_decode_surface(const cache::DecodeCacheFile& cache_file,
                                                                          std::span<const std::uint8_t> bytes,
                                                                          bool use_cache, const ReadAt& at) {
    const fs::path& cache_path = cache_file.path;
    if (use_cache) {
        if (auto hit = VORLANT_TRY(cache::load_tamsel<SurfaceFields>(cache_path, cache_file.source))) {
            return CachedDecode<SurfaceFields>{*std::move(hit), cache_path, true};
        }
    }
    SurfaceFields record;
    if (vorlant_io::earth2_archive::looks_like_earth2_archive(bytes)) {
        record = detail::surface_from_archive(
            VORLANT_TRY(vorlant_io::earth2_archive::decode_surface_from_bytes(bytes)));
    } else {
        const auto messages = VORLANT_TRY(vorlant_io::parse_grib2_messages(bytes));
        detail::DecodeContext ctx;
        record = VORLANT_TRY(detail::decode_surface_messages(messages, at, ctx));
    }
    if (use_cache) detail::store_decode(cache_file, record);
    return CachedDecode<SurfaceFields>{std::move(record), cache_path, false};
}

fs::path decode_cache_path(const fs::path& cache_root, const vorlant_io::FetchRequest& request, std::string_view name) {
    return vorlant_io::cache::artifact_cache_dir_with_forecast_component(
               cache_root, request, vorlant_io::cache::forecast_hour_component(request.request.forecast_hour)) /
           "decoded" / fmt::format("{}.bin", name);
}

namespace detail {


SurfaceFields surface_from_archive(vorlant_io::earth2_archive::Earth2SurfaceDecode archive) {
    SurfaceFields record;
    record.lat = std::move(archive.lat);
    record.lon = std::move(archive.lon);
    record.nx = archive.nx;
    record.ny = archive.ny;
    record.native_projection = vorlant_core::NativeGridProjection{vorlant_core::NativeGridProjection::Geographic{}};
    record.psfc_pa = std::move(archive.psfc_pa);
    record.orography_m = std::move(archive.orography_m);
    record.orography_missing = true;
    record.t2_k = std::move(archive.t2_k);
    // The archive's 2 m humidity is a specific humidity; the record's a mixing ratio.
    record.q2_kgkg = vorlant_core::to_mixing_ratio(std::move(archive.q2)).kgkg;
    record.u10_ms = std::move(archive.u10_ms);
    record.v10_ms = std::move(archive.v10_ms);
    record.identity = std::move(archive.identity);
    return record;
}

vorlant_core::NativeGridProjection finish_decoded_wind(const vorlant_io::WindMessages& wind, std::span<const double> lat,
                                                       std::span<const double> lon, std::span<double> u,
                                                       std::span<double> v) {
    using P = vorlant_core::NativeGridProjection;
    P frame = vorlant_io::finish_wind<double>(wind, lat, lon, u, v);
    const bool along_axes =
        wind.speed_and_direction() &&
        (wind.speed->grid.resolution_flags & tarnwell::grib2::parser::kUvRelativeToGrid) != 0 &&
        (std::holds_alternative<P::LambertConformal>(frame.value) ||
         std::holds_alternative<P::PolarStereographic>(frame.value));
    if (along_axes) {
        direct::winds_along_grid_axes(frame, lat, lon, u, v);
        frame.uv_relative_to_grid = true;
    }
    return frame;
}

vorlant_core::NativeGridProjection decoded_wind_frame(const vorlant_io::WindMessages& wind) {
    // With no points nothing is turned: only the frame is worked out.
    return finish_decoded_wind(wind, {}, {}, {}, {});
}

bool decoded_wind_turns(const vorlant_io::WindMessages& wind) {
    return wind.speed_and_direction() || (wind.u != nullptr && vorlant_io::has_rotated_axes(wind.u->grid));
}

void winds_into_frame(const vorlant_core::NativeGridProjection& from, bool to_grid_axes, std::span<const double> lat,
                      std::span<const double> lon, std::span<double> u, std::span<double> v) {
    if (from.uv_relative_to_grid == to_grid_axes) return;
    if (to_grid_axes) {
        direct::winds_along_grid_axes(from, lat, lon, u, v);
        return;
    }
    const auto earth = direct::EarthRelativeWinds::of(from);
    const std::size_t n = std::min({lat.size(), lon.size(), u.size(), v.size()});
    for (std::size_t i = 0; i < n; ++i) {
        const auto turned = earth ? (*earth)(lat[i], lon[i], u[i], v[i]) : std::nullopt;
        u[i] = turned ? turned->first : std::numeric_limits<double>::quiet_NaN();
        v[i] = turned ? turned->second : std::numeric_limits<double>::quiet_NaN();
    }
}

Result<void, ProductsError> check_window(const GridWindow& w, std::size_t nx, std::size_t ny) {
    if (w.x0 <= w.x1 && w.x1 <= nx && w.y0 <= w.y1 && w.y1 <= ny) return {};
    return fail(ProductsError::message(
        fmt::format("grid window x {}..{}, y {}..{} does not fit the {}x{} grid", w.x0, w.x1, w.y0, w.y1, nx, ny)));
}

Result<SurfaceFields, ProductsError> decode_surface_messages(std::span<const Grib2Message> messages, const ReadAt& at,
                                                             DecodeContext& ctx) {
    if (messages.empty()) return fail(ProductsError::message("surface family GRIB had no messages"));
    // Every field lies on one grid, the one most of the record's messages lie
    // on: fields combined point by point must share their points, and a
    // stray message elsewhere (of any shape) is set aside.
    const Grid* grid = vorlant_io::combined_grid(messages, kRecordQuantities, at);
    const Pick psfc = pick(messages, Read::SurfacePressure, at, grid);
    if (!psfc.message) return fail(missing_message("surface pressure", psfc, grid));
    if (ctx.window) VORLANT_TRY(check_window(*ctx.window, grid->nx, grid->ny));
    const auto required = [&](Read quantity, std::string_view field) -> Result<Values, ProductsError> {
        const Pick p = pick(messages, quantity, at, grid);
        if (!p.message) return fail(missing_message(field, p, grid));
        return unpack_in(p, ctx);
    };
    SurfaceGrid g = grid_in(*psfc.message, ctx);
    SurfaceFields r;
    r.lat = std::move(g.lat);
    r.lon = std::move(g.lon);
    r.nx = g.nx;
    r.ny = g.ny;
    r.psfc_pa = VORLANT_TRY(unpack_in(psfc, ctx));
    if (auto terrain = orography_in(messages, at, grid, ctx)) {
        r.orography_m = *std::move(terrain);
        r.orography_missing = false;
    } else {
        r.orography_m.assign(static_cast<std::size_t>(r.nx * r.ny), 0.0);
        r.orography_missing = true;
    }
    const Pick t2 = pick(messages, Read::Temperature2m, at, grid);
    if (!t2.message) return fail(missing_message("2 m temperature", t2, grid));
    r.t2_k = VORLANT_TRY(unpack_in(t2, ctx));
    r.identity = vorlant_io::identity_of(*t2.message);
    r.q2_kgkg = VORLANT_TRY(mixing_ratio_in(messages, r.psfc_pa, r.t2_k, at, grid, ctx));
    const vorlant_io::WindMessages wind =
        vorlant_io::choose_wind(messages, wants_of(Read::UWind10m), wants_of(Read::VWind10m), at, grid);
    if (!wind.found()) {
        const Pick u10 = pick(messages, Read::UWind10m, at, grid);
        if (!u10.message) return fail(missing_message("10 m u wind", u10, grid));
        return fail(missing_message("10 m v wind", pick(messages, Read::VWind10m, at, grid), grid));
    }
    r.u10_ms = VORLANT_TRY(vorlant_io::unpack_normalized(*wind.first(), ctx));
    r.v10_ms = VORLANT_TRY(vorlant_io::unpack_normalized(*wind.second(), ctx));
    // The grid is surface pressure's; the frame of the winds is the wind's
    // own messages' to say.
    r.native_projection = finish_decoded_wind(wind, r.lat, r.lon, r.u10_ms, r.v10_ms);
    r.native_sbcape_jkg = VORLANT_TRY(optional_in(messages, Read::SurfaceBasedCape, at, grid, ctx));
    r.native_mlcape_jkg = VORLANT_TRY(optional_in(messages, Read::MixedLayerCape, at, grid, ctx));
    r.native_mucape_jkg = VORLANT_TRY(optional_in(messages, Read::MostUnstableCape, at, grid, ctx));
    r.native_pblh_m = VORLANT_TRY(optional_in(messages, Read::BoundaryLayerHeight, at, grid, ctx));
    return r;
}

std::uint64_t surface_store_estimate(const SurfaceFields& r) noexcept {
    const std::uint64_t n = r.lat.size();
    std::uint64_t lists = 8;
    for (const auto* v : {&r.native_sbcape_jkg, &r.native_mlcape_jkg, &r.native_mucape_jkg, &r.native_pblh_m}) {
        lists += v->has_value() ? 1 : 0;
    }
    return 8 * n * lists + 1;
}

std::uint64_t pressure_store_estimate(const PressureFields& r) noexcept {
    std::uint64_t values = r.levels_hpa.size() + 5 * std::uint64_t{r.temperature_c_3d.size()};
    for (const auto* v : {&r.omega_pa_s_3d, &r.absolute_vorticity_s_3d, &r.cloud_liquid_kgkg_3d, &r.cloud_ice_kgkg_3d,
                          &r.rain_kgkg_3d, &r.snow_kgkg_3d, &r.graupel_kgkg_3d}) {
        if (*v) values += (*v)->size();
    }
    return 8 * values;
}

void warn_store_failed(const fs::path& path, const ProductsError& error) {
    fmt::print(stderr, "vorlant: decode cache {} was not written: {}\n", path.string(), error.message());
}

void store_decode(const cache::DecodeCacheFile& file, const SurfaceFields& record) {
    if (surface_store_estimate(record) > kDecodeCacheStoreLimitBytes) return;
    if (auto stored = cache::store_tamsel(file.path, record, file.source); !stored) {
        warn_store_failed(file.path, stored.error());
    }
}

void store_decode(const cache::DecodeCacheFile& file, const PressureFields& record) {
    if (pressure_store_estimate(record) > kDecodeCacheStoreLimitBytes) return;
    if (auto stored = cache::store_tamsel(file.path, record, file.source); !stored) {
        warn_store_failed(file.path, stored.error());
    }
}

}  // namespace detail

}  // namespace vorlant_products::gridded
