// 10m_wind_1h_max, 10m_wind_run_max, 10m_wind_0_24h_max,
// 10m_wind_24_48h_max, 10m_wind_0_48h_max: the largest of the model's own
// hourly maxima of 10 m wind speed over the hour F, the run so far or a fixed
// day window; knots.

#include <fmt/format.h>

#include "products.hpp"
#include "vorlant_calc/windowed.hpp"

namespace vorlant_products::windowed::detail {

namespace {

using vorlant_base::fail;
using vorlant_render::request::DiscreteColorScale;
using vorlant_render::request::ExtendMode;

constexpr double kKnotsPerMetrePerSecond = 1.9438445;  // 3600 / 1852

// The levels are in knots, so the scale fits the values only after their conversion from m/s.
DiscreteColorScale wind_knots_scale() {
    DiscreteColorScale scale;
    scale.levels = rounded_levels(10, 70, 1);
    scale.colors = vorlant_render::weather::weather_palette(vorlant_render::weather::WeatherPalette::Winds);
    scale.extend = ExtendMode::Both;
    scale.units = "kt";
    return scale;
}

}  // namespace

// Each case picks the hours to read; all but the 1-hour product then share the maximum after the
// switch. The run maximum is the one case that sets no window_hours.
ProductResult compute_10m_wind(HrrrWindowedProduct product, std::uint16_t forecast_hour, std::size_t nx,
                               std::size_t ny, const DecodedHours<HrrrWind10mMaxDecode>& wind) {
    ProductValues out;
    std::vector<std::uint16_t> hours;
    switch (product) {
        case HrrrWindowedProduct::Wind10m1hMax: {
            hours = {forecast_hour};
            const auto windows = VORLANT_TRY(windowed_decoder::collect_wind10m_windows(wind, hours));
            // With one hour in the list, its window is the result and needs no folding.
            out.values.assign(windows.front().begin(), windows.front().end());
            out.metadata.strategy = "direct native 1-hour 10 m wind max";
            out.metadata.window_hours = 1;
            break;
        }
        case HrrrWindowedProduct::Wind10mRunMax:
            hours = hour_range(1, forecast_hour);
            out.metadata.strategy = "run max of native hourly 10 m wind maxima";
            break;
        case HrrrWindowedProduct::Wind10m0to24hMax:
            hours = hour_range(1, 24);
            out.metadata.strategy = "max of native hourly 10 m wind maxima across F001-F024";
            out.metadata.window_hours = 24;
            break;
        case HrrrWindowedProduct::Wind10m24to48hMax:
            // Starts at 25, so that F024 counts only in the first day's window.
            hours = hour_range(25, 48);
            out.metadata.strategy = "max of native hourly 10 m wind maxima across F025-F048";
            out.metadata.window_hours = 24;
            break;
        // Takes the 0-48 h product and also any other value passed in.
        default:
            hours = hour_range(1, 48);
            out.metadata.strategy = "max of native hourly 10 m wind maxima across F001-F048";
            out.metadata.window_hours = 48;
            break;
    }
    if (product != HrrrWindowedProduct::Wind10m1hMax) {
        const auto windows = VORLANT_TRY(windowed_decoder::collect_wind10m_windows(wind, hours));
        auto max = vorlant_calc::windowed::max_window_fields(nx, ny, windows);
        if (!max) return fail(max.error().message());
        out.values = *std::move(max);
    }
    // Converting once after the maximum is enough: a positive factor does not change which hour is
    // the largest.
    for (double& v : out.values) v *= kKnotsPerMetrePerSecond;
    // Must stay ahead of the next line, which moves `hours` away.
    out.identity = VORLANT_TRY(maxima_identity(wind, hours));
    out.metadata.contributing_forecast_hours = std::move(hours);
    out.units = "kt";
    out.color_scale = wind_knots_scale();
    return out;
}

}  // namespace vorlant_products::windowed::detail
