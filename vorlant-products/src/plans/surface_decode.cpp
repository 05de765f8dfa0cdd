#include "vorlant_products/plans/surface_decode.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "decode_internal.hpp"
#include "tarnwell/grib2/unpack.hpp"
#include "vorlant_base/memory.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_io/earth2_archive/archive.hpp"
#include "vorlant_io/extract.hpp"
#include "vorlant_products/plans/decode_cache.hpp"

namespace vorlant_products::gridded {

namespace fs = std::filesystem;
using vorlant_base::fail;
using Values = std::vector<double>;

namespace {

// m2/s2 of geopotential to geopotential metres: 1 / g0 with the standard
// gravity 9.80665 m/s2 (WMO No. 8).
constexpr double kInverseGravity = 0.10197162129779283;

ProductsError missing_message() { return ProductsError::message("missing GRIB message for requested candidates"); }
// The same naming the field, so that the blockers of the maps that needed it say which.
ProductsError missing_message(std::string_view field) {
    return ProductsError::message(fmt::format("missing GRIB message for requested candidates: {}", field));
}

bool matches(const Grib2Message& m, const MessageCandidate& c) {
    return m.discipline == c.discipline && m.product.parameter_category == c.category &&
           m.product.parameter_number == c.number && m.product.first_surface_type == c.level_type &&
           (!c.level || levels_match(m.product.first_surface_value, *c.level));
}

const Grib2Message* first_match(std::span<const Grib2Message> messages, const MessageCandidate& c) {
    for (const Grib2Message& m : messages) {
        if (matches(m, c)) return &m;
    }
    return nullptr;
}

// The candidate at its level, else at any level.
const Grib2Message* first_match_any_level(std::span<const Grib2Message> messages, MessageCandidate c) {
    if (const Grib2Message* m = first_match(messages, c)) return m;
    c.level.reset();
    return first_match(messages, c);
}

constexpr MessageCandidate kSurfacePressure{0, 3, 0, 1, 0.0};
constexpr MessageCandidate kTerrainHeight{0, 3, 5, 1, 0.0};
constexpr MessageCandidate kSurfaceGeopotential{0, 3, 4, 1, 0.0};
constexpr MessageCandidate kTemperature2m{0, 0, 0, 103, 2.0};
constexpr MessageCandidate kSpecificHumidity2m{0, 1, 0, 103, 2.0};
constexpr MessageCandidate kDewPoint2m{0, 0, 6, 103, 2.0};
constexpr MessageCandidate kRelativeHumidity2m{0, 1, 1, 103, 2.0};
constexpr MessageCandidate kUWind10m{0, 2, 2, 103, 10.0};
constexpr MessageCandidate kVWind10m{0, 2, 3, 103, 10.0};
// CAPE of the surface parcel, and of the 90-0 and 255-0 hPa layers above
// ground (type 108, values in Pa).
constexpr MessageCandidate kNativeCape[] = {{0, 7, 6, 1, 0.0}, {0, 7, 6, 108, 9000.0}, {0, 7, 6, 108, 25500.0}};

// 2 m mixing ratio from vapour pressure: e (hPa) is kept between 0 and p - 1,
// r = 0.622 e / (p - e) (epsilon = Rd/Rv), at least 1e-10. Written with the
// value first in max/min so that a missing (NaN) input stays missing.
double mixing_ratio_from_vapour_pressure(double e_hpa, double p_hpa) {
    const double e = std::min(std::max(e_hpa, 0.0), std::max(p_hpa - 1.0, 0.0));
    return std::max(0.622 * e / std::max(p_hpa - e, 1e-6), 1e-10);
}

// Saturation vapour pressure over water in hPa: Bolton (1980), eq. 10.
double saturation_vapour_pressure_hpa(double t_celsius) {
    return 6.112 * std::exp(17.67 * t_celsius / (t_celsius + 243.5));
}

Result<Values, ProductsError> unpack_candidate(const Grib2Message* message, std::string_view field,
                                               detail::DecodeContext& ctx) {
    if (!message) return fail(missing_message(field));
    return detail::unpack_in(*message, ctx);
}

Result<Values, ProductsError> orography_in(std::span<const Grib2Message> messages, detail::DecodeContext& ctx) {
    if (const Grib2Message* m = first_match_any_level(messages, kTerrainHeight)) return detail::unpack_in(*m, ctx);
    if (const Grib2Message* m = first_match_any_level(messages, kSurfaceGeopotential)) {
        Values v = VORLANT_TRY(detail::unpack_in(*m, ctx));
        for (double& x : v) x *= kInverseGravity;
        return v;
    }
    return fail(ProductsError::message("missing surface orography/geopotential-height field"));
}

Result<Values, ProductsError> mixing_ratio_in(std::span<const Grib2Message> messages, std::span<const double> psfc,
                                              std::span<const double> t2, detail::DecodeContext& ctx) {
    if (const Grib2Message* m = first_match(messages, kSpecificHumidity2m)) {
        Values q = VORLANT_TRY(detail::unpack_in(*m, ctx));
        for (double& x : q) x = std::max(x / std::max(1.0 - x, 1e-12), 1e-10);
        return q;
    }
    if (const Grib2Message* m = first_match(messages, kDewPoint2m)) {
        const Values td = VORLANT_TRY(detail::unpack_in(*m, ctx));
        Values r(std::min(td.size(), psfc.size()));
        for (std::size_t i = 0; i < r.size(); ++i) {
            const double p = psfc[i] / 100.0;
            r[i] = mixing_ratio_from_vapour_pressure(saturation_vapour_pressure_hpa(td[i] - 273.15), p);
        }
        return r;
    }
    if (const Grib2Message* m = first_match(messages, kRelativeHumidity2m)) {
        const Values rh = VORLANT_TRY(detail::unpack_in(*m, ctx));
        Values r(std::min({rh.size(), psfc.size(), t2.size()}));
        for (std::size_t i = 0; i < r.size(); ++i) {
            // Supersaturation is capped at 150 %.
            const double f = std::min(std::max(rh[i] / 100.0, 0.0), 1.5);
            const double e = saturation_vapour_pressure_hpa(t2[i] - 273.15) * f;
            r[i] = mixing_ratio_from_vapour_pressure(e, psfc[i] / 100.0);
        }
        return r;
    }
    return fail(ProductsError::message("missing 2m specific humidity/dewpoint/RH field for surface thermodynamics"));
}

Result<std::optional<Values>, ProductsError> optional_in(const Grib2Message* message, detail::DecodeContext& ctx) {
    if (!message) return std::optional<Values>();
    return std::optional<Values>(VORLANT_TRY(detail::unpack_in(*message, ctx)));
}

const Grib2Message* native_pblh_message(std::span<const Grib2Message> messages) {
    for (const std::uint8_t number : {std::uint8_t{18}, std::uint8_t{196}}) {
        if (const Grib2Message* m = first_match_any_level(messages, {0, 3, number, 1, 0.0})) return m;
    }
    return nullptr;
}

SurfaceGrid grid_in(const Grib2Message& sample, detail::DecodeContext& ctx) {
    const detail::GridOrder& order = ctx.orders.of(sample.grid, true);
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

Result<const Grib2Message*, ProductsError> find_message(std::span<const Grib2Message> messages,
                                                         const MessageCandidate& candidate) {
    if (const Grib2Message* m = first_match(messages, candidate)) return m;
    return fail(missing_message());
}

Result<Values, ProductsError> unpack_message_normalized(const Grib2Message& message) {
    detail::DecodeContext ctx;
    return detail::unpack_in(message, ctx);
}

SurfaceGrid decode_surface_grid_from_sample(const Grib2Message& message) {
    detail::DecodeContext ctx;
    return grid_in(message, ctx);
}

Result<SurfaceGrid, ProductsError> decode_surface_grid(std::span<const std::uint8_t> bytes) {
    const auto messages = VORLANT_TRY(detail::parse_messages(bytes));
    if (messages.empty()) return fail(ProductsError::message("surface family GRIB had no messages"));
    return decode_surface_grid_from_sample(messages.front());
}

Result<Values, ProductsError> decode_orography(std::span<const Grib2Message> messages) {
    detail::DecodeContext ctx;
    return orography_in(messages, ctx);
}

Result<Values, ProductsError> decode_surface_mixing_ratio(std::span<const Grib2Message> messages,
                                                          std::span<const double> psfc_pa,
                                                          std::span<const double> t2_k) {
    detail::DecodeContext ctx;
    return mixing_ratio_in(messages, psfc_pa, t2_k, ctx);
}

Result<std::optional<Values>, ProductsError> decode_optional_native_cape(std::span<const Grib2Message> messages,
                                                                         int kind) {
    if (kind < 0 || kind > 2) return std::optional<Values>();
    detail::DecodeContext ctx;
    return optional_in(first_match(messages, kNativeCape[kind]), ctx);
}

Result<std::optional<Values>, ProductsError> decode_optional_native_pblh(std::span<const Grib2Message> messages) {
    detail::DecodeContext ctx;
    return optional_in(native_pblh_message(messages), ctx);
}

Result<CachedDecode<SurfaceFields>, ProductsError> load_or_decode_surface(const fs::path& cache_path,
                                                                          std::span<const std::uint8_t> bytes,
                                                                          bool use_cache) {
    if (use_cache) {
        if (auto hit = VORLANT_TRY(cache::load_tamsel<SurfaceFields>(cache_path))) {
            return CachedDecode<SurfaceFields>{*std::move(hit), cache_path, true};
        }
    }
    SurfaceFields record;
    if (vorlant_io::earth2_archive::looks_like_earth2_archive(bytes)) {
        record = detail::surface_from_archive(
            VORLANT_TRY(vorlant_io::earth2_archive::decode_surface_from_bytes(bytes)));
    } else {
        const auto messages = VORLANT_TRY(detail::parse_messages(bytes));
        detail::DecodeContext ctx;
        record = VORLANT_TRY(detail::decode_surface_messages(messages, ctx));
    }
    if (use_cache) detail::store_decode(cache_path, record);
    return CachedDecode<SurfaceFields>{std::move(record), cache_path, false};
}

fs::path decode_cache_path(const fs::path& cache_root, const vorlant_io::FetchRequest& request, std::string_view name) {
    return vorlant_io::cache::artifact_cache_dir_with_forecast_component(
               cache_root, request, vorlant_io::cache::forecast_hour_component(request.request.forecast_hour)) /
           "decoded" / fmt::format("{}.bin", name);
}

namespace detail {

namespace {
std::atomic<std::uint64_t> g_parse_count{0};
}  // namespace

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
    record.q2_kgkg = std::move(archive.q2_kgkg);
    record.u10_ms = std::move(archive.u10_ms);
    record.v10_ms = std::move(archive.v10_ms);
    return record;
}

std::uint64_t grib_parse_count() noexcept { return g_parse_count.load(std::memory_order_relaxed); }

namespace {

// The messages of a buffer parsed side by side, one range per task: parsing
// copies every data section, which for an hour's isobaric file is hundreds
// of MiB of fresh memory. Nothing when a header or a message fails (or
// anything throws): the caller then parses the whole buffer in one go, which
// gives that failure's own text.
std::optional<std::vector<Grib2Message>> parse_side_by_side(std::span<const std::uint8_t> bytes) {
    using tarnwell::grib2::parser::Grib2File;
    auto ranges = Grib2File::message_ranges(bytes);
    if (!ranges || ranges->size() < 2) return std::nullopt;
    std::vector<std::vector<Grib2Message>> parts(ranges->size());
    std::atomic<bool> failed{false};
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ranges->size()), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end() && !failed.load(std::memory_order_relaxed); ++i) {
            try {
                auto file = Grib2File::from_bytes((*ranges)[i]);
                if (file) parts[i] = std::move(file->messages);
                else failed.store(true, std::memory_order_relaxed);
            } catch (...) {
                failed.store(true, std::memory_order_relaxed);
            }
        }
    });
    if (failed) return std::nullopt;
    std::size_t count = 0;
    for (const auto& p : parts) count += p.size();
    std::vector<Grib2Message> out;
    out.reserve(count);
    for (auto& p : parts) std::move(p.begin(), p.end(), std::back_inserter(out));
    return out;
}

// Below this a buffer is parsed on the calling thread.
constexpr std::size_t kSideBySideParseBytes = std::size_t{16} << 20;

}  // namespace

Result<std::vector<Grib2Message>, ProductsError> parse_messages(std::span<const std::uint8_t> bytes) {
    g_parse_count.fetch_add(1, std::memory_order_relaxed);
    if (bytes.size() >= kSideBySideParseBytes) {
        if (auto messages = parse_side_by_side(bytes)) return *std::move(messages);
    }
    auto file = tarnwell::grib2::parser::Grib2File::from_bytes(bytes);
    if (!file) return fail(ProductsError(std::move(file).error()));
    return std::move(file->messages);
}

Result<Values, ProductsError> unpack_in(const Grib2Message& message, DecodeContext& ctx) {
    auto values = tarnwell::grib2::unpack::unpack_message(message);
    if (!values) return fail(ProductsError(std::move(values).error()));
    const GridOrder& order = ctx.orders.of(message.grid);
    if (!ctx.window) {
        order.apply(*values);
        return std::move(*values);
    }
    if (values->size() != order.points() || order.points() == 0) return crop_2d_values(*values, message.grid.nx, *ctx.window);
    Values out;
    out.reserve(ctx.window->width() * ctx.window->height());
    order.gather(*values, *ctx.window, out, Same{});
    return out;
}

Result<void, ProductsError> check_window(const GridWindow& w, std::size_t nx, std::size_t ny) {
    if (w.x0 <= w.x1 && w.x1 <= nx && w.y0 <= w.y1 && w.y1 <= ny) return {};
    return fail(ProductsError::message(
        fmt::format("grid window x {}..{}, y {}..{} does not fit the {}x{} grid", w.x0, w.x1, w.y0, w.y1, nx, ny)));
}

Result<SurfaceFields, ProductsError> decode_surface_messages(std::span<const Grib2Message> messages,
                                                             DecodeContext& ctx) {
    if (messages.empty()) return fail(ProductsError::message("surface family GRIB had no messages"));
    if (ctx.window) VORLANT_TRY(check_window(*ctx.window, messages.front().grid.nx, messages.front().grid.ny));
    SurfaceGrid grid = grid_in(messages.front(), ctx);
    SurfaceFields r;
    r.lat = std::move(grid.lat);
    r.lon = std::move(grid.lon);
    r.nx = grid.nx;
    r.ny = grid.ny;
    r.native_projection = grid.native_projection;
    r.psfc_pa = VORLANT_TRY(unpack_candidate(first_match_any_level(messages, kSurfacePressure), "surface pressure", ctx));
    if (auto terrain = orography_in(messages, ctx)) {
        r.orography_m = *std::move(terrain);
        r.orography_missing = false;
    } else {
        r.orography_m.assign(static_cast<std::size_t>(r.nx * r.ny), 0.0);
        r.orography_missing = true;
    }
    r.t2_k = VORLANT_TRY(unpack_candidate(first_match(messages, kTemperature2m), "2 m temperature", ctx));
    r.q2_kgkg = VORLANT_TRY(mixing_ratio_in(messages, r.psfc_pa, r.t2_k, ctx));
    r.u10_ms = VORLANT_TRY(unpack_candidate(first_match(messages, kUWind10m), "10 m u wind", ctx));
    r.v10_ms = VORLANT_TRY(unpack_candidate(first_match(messages, kVWind10m), "10 m v wind", ctx));
    r.native_sbcape_jkg = VORLANT_TRY(optional_in(first_match(messages, kNativeCape[0]), ctx));
    r.native_mlcape_jkg = VORLANT_TRY(optional_in(first_match(messages, kNativeCape[1]), ctx));
    r.native_mucape_jkg = VORLANT_TRY(optional_in(first_match(messages, kNativeCape[2]), ctx));
    r.native_pblh_m = VORLANT_TRY(optional_in(native_pblh_message(messages), ctx));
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

void store_decode(const fs::path& path, const SurfaceFields& record) {
    if (surface_store_estimate(record) > kDecodeCacheStoreLimitBytes) return;
    if (auto stored = cache::store_tamsel(path, record); !stored) warn_store_failed(path, stored.error());
}

void store_decode(const fs::path& path, const PressureFields& record) {
    if (pressure_store_estimate(record) > kDecodeCacheStoreLimitBytes) return;
    if (auto stored = cache::store_tamsel(path, record); !stored) warn_store_failed(path, stored.error());
}

}  // namespace detail

}  // namespace vorlant_products::gridded
