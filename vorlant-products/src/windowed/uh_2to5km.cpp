// uh_2to5km_1h_max, uh_2to5km_3h_max, uh_2to5km_run_max: the largest of the
// model's own hourly maxima of 2-5 km updraft helicity over the hour F, the
// three hours ending at F, or the run so far; m2 s-2.

#include <fmt/format.h>

#include "products.hpp"
#include "vorlant_calc/windowed.hpp"

namespace vorlant_products::windowed::detail {

namespace {

using vorlant_base::fail;
using vorlant_render::weather::WeatherPreset;

}  // namespace

// Picks the list of contributing hours per product, then gets one UH field per hour from the
// decoded set. A failed step returns its error at once, so the caller never receives a half-filled
// result.
ProductResult compute_uh_2to5km(HrrrWindowedProduct product, std::uint16_t forecast_hour, std::size_t nx,
                                std::size_t ny, const DecodedHours<HrrrUhDecode>& uh) {
    ProductValues out;
    std::vector<std::uint16_t> hours;
    switch (product) {
        case HrrrWindowedProduct::Uh25km1h: {
            hours = {forecast_hour};
            const auto windows = VORLANT_TRY(windowed_decoder::collect_uh_windows(uh, hours));
            // A single hour needs no reduction; its field is copied because windows ends with this
            // case block.
            out.values.assign(windows.front().begin(), windows.front().end());
            out.metadata.strategy = "direct native 1-hour UH max";
            out.metadata.window_hours = 1;
            break;
        }
        case HrrrWindowedProduct::Uh25km3h:
            if (forecast_hour >= 2) hours = hour_range(forecast_hour - 2u, forecast_hour);
            out.metadata.strategy = "max of native hourly UH maxima across trailing 3 hours";
            out.metadata.window_hours = 3;
            break;
        // Any product without its own case lands here and is computed as a run max: at hour 5,
        // hours 1 to 5. window_hours is not set, since the length grows with the forecast hour.
        default:
            hours = hour_range(1, forecast_hour);
            out.metadata.strategy = "run max of native hourly UH maxima";
            break;
    }
    // The 1-hour case has already filled out.values; the others are reduced here, point by point.
    if (product != HrrrWindowedProduct::Uh25km1h) {
        const auto windows = VORLANT_TRY(windowed_decoder::collect_uh_windows(uh, hours));
        auto max = vorlant_calc::windowed::max_window_fields(nx, ny, windows);
        if (!max) return fail(max.error().message());
        out.values = *std::move(max);
    }
    // Must come before the next line, which moves hours away.
    out.identity = VORLANT_TRY(maxima_identity(uh, hours));
    out.metadata.contributing_forecast_hours = std::move(hours);
    out.units = "m^2/s^2";
    out.color_scale = WeatherPreset(WeatherPreset::Uh);
    return out;
}

}  // namespace vorlant_products::windowed::detail
