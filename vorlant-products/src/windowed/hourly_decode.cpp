// The hourly decoders of the windowed products and their decode caches.

#include "vorlant_products/windowed/hourly_decode.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "../plans/decode_internal.hpp"
#include "vorlant_products/plans/decode_cache.hpp"

namespace vorlant_products::windowed_decoder {

namespace fs = std::filesystem;
using tarnwell::grib2::parser::Grib2Message;
using vorlant_base::fail;

namespace {

// Code table 4.4: hour.
constexpr std::uint8_t kHourUnit = 1;

bool level_is(const Grib2Message& m, double value) {
    return gridded::levels_match(m.product.first_surface_value, value);
}

// The statistical-processing time range in hours, when the message gives
// one in hours that fits 16 bits.
std::optional<std::uint16_t> window_length_hours(const Grib2Message& m) {
    const auto& p = m.product;
    if (!p.range_length || !p.range_time_unit || *p.range_time_unit != kHourUnit) return std::nullopt;
    if (*p.range_length > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    return static_cast<std::uint16_t>(*p.range_length);
}

bool is_apcp(const Grib2Message& m) {
    return m.discipline == 0 && m.product.parameter_category == 1 && m.product.parameter_number == 8 &&
           m.product.first_surface_type == 1;
}
bool is_uh_2to5km(const Grib2Message& m) {
    const auto& p = m.product;
    return p.parameter_category == 7 && (p.parameter_number == 15 || p.parameter_number == 199) &&
           (p.first_surface_type == 103 || p.first_surface_type == 118) && level_is(m, 5000.0);
}
bool is_wind_10m(const Grib2Message& m) {
    return m.discipline == 0 && m.product.parameter_category == 2 && m.product.parameter_number == 1 &&
           m.product.first_surface_type == 103 && level_is(m, 10.0);
}

// Keeps the first record of each window length (file order) and sorts the
// kept ones by length; a stable sort, though lengths are distinct by then.
void keep_window(std::vector<WindowedFieldRecord>& kept, std::uint16_t length, std::vector<double> values) {
    for (const WindowedFieldRecord& r : kept) {
        if (r.window_hours == length) return;
    }
    kept.push_back({length, std::move(values)});
}
void sort_windows(std::vector<WindowedFieldRecord>& kept) {
    std::stable_sort(kept.begin(), kept.end(),
                     [](const WindowedFieldRecord& a, const WindowedFieldRecord& b) {
                         return a.window_hours < b.window_hours;
                     });
}

bool has_window(const std::vector<WindowedFieldRecord>& kept, std::uint16_t length) {
    return std::any_of(kept.begin(), kept.end(),
                       [&](const WindowedFieldRecord& r) { return r.window_hours == length; });
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto now = std::chrono::steady_clock::now();
    if (now < start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

Result<HrrrApcpDecode, ProductsError> decode_hour(std::span<const std::uint8_t> bytes, std::uint16_t hour,
                                                  const HrrrApcpDecode*) {
    return decode_apcp_hour(bytes, hour);
}
Result<HrrrUhDecode, ProductsError> decode_hour(std::span<const std::uint8_t> bytes, std::uint16_t,
                                                const HrrrUhDecode*) {
    return decode_uh_hour(bytes);
}
Result<HrrrWind10mMaxDecode, ProductsError> decode_hour(std::span<const std::uint8_t> bytes, std::uint16_t,
                                                        const HrrrWind10mMaxDecode*) {
    return decode_wind10m_hour(bytes);
}
Result<HrrrSurfaceSnapshotDecode, ProductsError> decode_hour(std::span<const std::uint8_t> bytes, std::uint16_t,
                                                             const HrrrSurfaceSnapshotDecode*) {
    return decode_surface_snapshot_hour(bytes);
}

}  // namespace

Result<HrrrApcpDecode, ProductsError> decode_apcp_hour(std::span<const std::uint8_t> bytes,
                                                       std::uint16_t forecast_hour) {
    const auto messages = VORLANT_TRY(gridded::detail::parse_messages(bytes));
    gridded::detail::DecodeContext ctx;
    HrrrApcpDecode out;
    for (const Grib2Message& m : messages) {
        if (!is_apcp(m)) continue;
        // Without a usable time range the field is read as accumulated from
        // the start of the run.
        const std::uint16_t length = window_length_hours(m).value_or(forecast_hour);
        if (has_window(out.windows, length)) continue;
        keep_window(out.windows, length, VORLANT_TRY(gridded::detail::unpack_in(m, ctx)));
    }
    if (out.windows.empty()) {
        return fail(ProductsError::message("no APCP surface accumulation fields were found in subset"));
    }
    sort_windows(out.windows);
    return out;
}

Result<HrrrUhDecode, ProductsError> decode_uh_hour(std::span<const std::uint8_t> bytes) {
    const auto messages = VORLANT_TRY(gridded::detail::parse_messages(bytes));
    gridded::detail::DecodeContext ctx;
    HrrrUhDecode out;
    for (const Grib2Message& m : messages) {
        if (!is_uh_2to5km(m)) continue;
        const auto length = window_length_hours(m);
        if (!length) return fail(ProductsError::message("native UH message missing hourly max-window metadata"));
        if (has_window(out.windows, *length)) continue;
        keep_window(out.windows, *length, VORLANT_TRY(gridded::detail::unpack_in(m, ctx)));
    }
    if (out.windows.empty()) return fail(ProductsError::message("no native 2-5 km UH max fields were found in subset"));
    sort_windows(out.windows);
    return out;
}

Result<HrrrWind10mMaxDecode, ProductsError> decode_wind10m_hour(std::span<const std::uint8_t> bytes) {
    const auto messages = VORLANT_TRY(gridded::detail::parse_messages(bytes));
    gridded::detail::DecodeContext ctx;
    HrrrWind10mMaxDecode out;
    for (const Grib2Message& m : messages) {
        if (!is_wind_10m(m)) continue;
        // An instantaneous wind speed is not a maximum over a window.
        const auto length = window_length_hours(m);
        if (!length || has_window(out.windows, *length)) continue;
        keep_window(out.windows, *length, VORLANT_TRY(gridded::detail::unpack_in(m, ctx)));
    }
    if (out.windows.empty()) {
        return fail(ProductsError::message("no native 10 m wind max fields were found in subset"));
    }
    sort_windows(out.windows);
    return out;
}

Result<HrrrSurfaceSnapshotDecode, ProductsError> decode_surface_snapshot_hour(std::span<const std::uint8_t> bytes) {
    const auto messages = VORLANT_TRY(gridded::detail::parse_messages(bytes));
    // The last message of each quantity wins: remember which, unpack once.
    const Grib2Message* t = nullptr;
    const Grib2Message* rh = nullptr;
    const Grib2Message* td = nullptr;
    for (const Grib2Message& m : messages) {
        if (m.discipline != 0 || m.product.first_surface_type != 103 || !level_is(m, 2.0)) continue;
        const auto c = m.product.parameter_category;
        const auto n = m.product.parameter_number;
        if (c == 0 && n == 0) t = &m;
        if (c == 1 && n == 1) rh = &m;
        if (c == 0 && n == 6) td = &m;
    }
    if (!t && !rh && !td) {
        return fail(ProductsError::message("no native 2 m temperature/RH/dewpoint fields were found in subset"));
    }
    gridded::detail::DecodeContext ctx;
    HrrrSurfaceSnapshotDecode out;
    if (t) out.t2_k = VORLANT_TRY(gridded::detail::unpack_in(*t, ctx));
    if (rh) out.rh2_pct = VORLANT_TRY(gridded::detail::unpack_in(*rh, ctx));
    if (td) out.td2_k = VORLANT_TRY(gridded::detail::unpack_in(*td, ctx));
    return out;
}

template <class T>
HourDecode<T> load_or_decode_hour(const cache::DecodeCacheFile& cache_file, std::span<const std::uint8_t> bytes,
                                  std::uint16_t forecast_hour, bool use_cache) {
    const fs::path& cache_path = cache_file.path;
    const auto start = std::chrono::steady_clock::now();
    const auto finish = [&](HourEntry<T> entry, bool from_cache) {
        return HourDecode<T>{std::move(entry), from_cache, elapsed_ms(start)};
    };
    if (use_cache) {
        auto cached = cache::load_tamsel<T>(cache_path, cache_file.source);
        if (!cached) return finish(vorlant_base::fail(cached.error().message()), false);
        if (*cached) return finish(**std::move(cached), true);
    }
    auto decoded = decode_hour(bytes, forecast_hour, static_cast<const T*>(nullptr));
    if (!decoded) return finish(vorlant_base::fail(decoded.error().message()), false);
    if (use_cache) {
        // The decode is good whatever happens to its cache file: a store that
        // fails costs the next run a decode, never this hour's data.
        if (auto stored = cache::store_tamsel(cache_path, *decoded, cache_file.source); !stored) {
            fmt::print(stderr, "vorlant: windowed decode cache {} was not written: {}\n", cache_path.string(),
                       stored.error().message());
        }
    }
    return finish(*std::move(decoded), false);
}

template HourDecode<HrrrApcpDecode> load_or_decode_hour<HrrrApcpDecode>(const cache::DecodeCacheFile&,
                                                                       std::span<const std::uint8_t>,
                                                                       std::uint16_t, bool);
template HourDecode<HrrrUhDecode> load_or_decode_hour<HrrrUhDecode>(const cache::DecodeCacheFile&, std::span<const std::uint8_t>,
                                                                   std::uint16_t, bool);
template HourDecode<HrrrWind10mMaxDecode> load_or_decode_hour<HrrrWind10mMaxDecode>(const cache::DecodeCacheFile&,
                                                                                   std::span<const std::uint8_t>,
                                                                                   std::uint16_t, bool);
template HourDecode<HrrrSurfaceSnapshotDecode> load_or_decode_hour<HrrrSurfaceSnapshotDecode>(
    const cache::DecodeCacheFile&, std::span<const std::uint8_t>, std::uint16_t, bool);

}  // namespace vorlant_products::windowed_decoder
