// Collecting the hourly windows of a product and the reductions over them
// that vorlant-calc does not provide (the minimum, the vapour-pressure
// deficit).

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kelvane_math/thermo.hpp"
#include "vorlant_calc/windowed.hpp"
#include "vorlant_products/windowed/computation.hpp"
#include "vorlant_render/color.hpp"

namespace vorlant_products::windowed_decoder {

namespace {

using vorlant_base::fail;
using Windows = std::vector<std::span<const double>>;

struct CollectTexts {
    const char* missing;  // no entry for the hour
    const char* no_window;  // the hour has no window of one hour
};

template <class Record>
Result<Windows, std::string> collect_one_hour_windows(const DecodedHours<Record>& decodes,
                                                      std::span<const std::uint16_t> hours,
                                                      const CollectTexts& texts) {
    Windows out;
    out.reserve(hours.size());
    for (const std::uint16_t hour : hours) {
        const auto found = decodes.find(hour);
        if (found == decodes.end()) return fail(fmt::format(fmt::runtime(texts.missing), hour));
        if (!found->second) return fail(found->second.error());
        const WindowedFieldRecord* one_hour = nullptr;
        for (const WindowedFieldRecord& w : found->second->windows) {
            if (w.window_hours == 1) {
                one_hour = &w;
                break;
            }
        }
        if (!one_hour) return fail(fmt::format(fmt::runtime(texts.no_window), hour, 1));
        out.emplace_back(one_hour->values);
    }
    return out;
}

// Saturation vapour pressure over water in hPa, t in degrees Celsius.
using kelvane_math::thermo::bolton_vapor_pressure_hpa;

constexpr double kZeroCelsiusK = 273.15;

}  // namespace

Result<Windows, std::string> collect_uh_windows(const DecodedHours<HrrrUhDecode>& decodes,
                                                std::span<const std::uint16_t> hours) {
    return collect_one_hour_windows(decodes, hours,
                                    {"missing native UH fetch for F{:03}", "native UH F{:03} missing {}-hour max field"});
}

Result<Windows, std::string> collect_wind10m_windows(const DecodedHours<HrrrWind10mMaxDecode>& decodes,
                                                     std::span<const std::uint16_t> hours) {
    return collect_one_hour_windows(
        decodes, hours,
        {"missing native 10 m wind max fetch for F{:03}", "native 10 m wind F{:03} missing {}-hour max field"});
}

Result<std::vector<double>, std::string> min_window_fields(std::size_t nx, std::size_t ny,
                                                           std::span<const std::span<const double>> fields) {
    if (fields.empty()) return fail(std::string("min window requires at least one input field"));
    const std::size_t n = nx * ny;
    for (const auto& f : fields) {
        if (f.size() != n) return fail(fmt::format("window_field length mismatch: expected {}, got {}", n, f.size()));
    }
    // The landed kernel beside the maximum; the checks above give this
    // component's texts, so its own never fail here.
    auto out = vorlant_calc::windowed::min_window_fields(nx, ny, fields);
    if (!out) return fail(out.error().message());
    return std::move(*out);
}

void vpd_from_rh_hpa(std::span<const double> t2_k, std::span<const double> rh_pct, std::span<double> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The clamp keeps NaN: both comparisons fail for it.
        double f = rh_pct[i] / 100.0;
        f = f < 0.0 ? 0.0 : (f > 1.0 ? 1.0 : f);
        out[i] = bolton_vapor_pressure_hpa(t2_k[i] - kZeroCelsiusK) * (1.0 - f);
    }
}

void vpd_from_dewpoint_hpa(std::span<const double> t2_k, std::span<const double> td2_k, std::span<double> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double d =
            bolton_vapor_pressure_hpa(t2_k[i] - kZeroCelsiusK) - bolton_vapor_pressure_hpa(td2_k[i] - kZeroCelsiusK);
        // A dewpoint above the temperature is no deficit; a missing input
        // stays missing (never a deficit of 0 that a minimum would pick).
        out[i] = d < 0.0 ? 0.0 : d;
    }
}

DiscreteColorScale temp2m_range_scale() {
    constexpr std::string_view kStops[] = {"#0f5575", "#6d8c77", "#f8eea2", "#aa714d", "#5f0000",
                                           "#852c40", "#b28f85", "#e7e0da", "#959391"};
    DiscreteColorScale scale;
    for (int i = 0; i <= 81; ++i) scale.levels.push_back(std::round(i * 0.5 * 1000.0) / 1000.0);
    scale.colors = vorlant_render::color::lerp_hex(kStops, 81);
    scale.extend = vorlant_render::request::ExtendMode::Max;
    return scale;
}

}  // namespace vorlant_products::windowed_decoder
