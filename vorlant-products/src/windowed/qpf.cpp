// qpf_1h, qpf_6h, qpf_12h, qpf_24h, qpf_total: precipitation over the N
// hours ending at forecast hour F (N = F for the run total), taken from F's
// own N-hour accumulation when the file carries one, else summed from the
// one-hour increments; inches.

#include <fmt/format.h>

#include "products.hpp"
#include "vorlant_calc/windowed.hpp"
#include "vorlant_products/plans/plot_design.hpp"

namespace vorlant_products::windowed::detail {

namespace {

using vorlant_base::fail;

constexpr double kMillimetresPerInch = 25.4;  // kg m-2 of water is 1 mm

// The fixed window length, or none for the run total.
std::optional<std::uint16_t> fixed_window(HrrrWindowedProduct product) {
    switch (product) {
        case HrrrWindowedProduct::Qpf1h: return 1;
        case HrrrWindowedProduct::Qpf6h: return 6;
        case HrrrWindowedProduct::Qpf12h: return 12;
        case HrrrWindowedProduct::Qpf24h: return 24;
        default: return std::nullopt;
    }
}

}  // namespace

ProductResult compute_qpf(HrrrWindowedProduct product, std::uint16_t forecast_hour, std::size_t nx, std::size_t ny,
                          const DecodedHours<HrrrApcpDecode>& apcp) {
    const std::optional<std::uint16_t> fixed = fixed_window(product);
    const std::uint16_t n = fixed.value_or(forecast_hour);

    const auto hour = apcp.find(forecast_hour);
    if (hour == apcp.end()) return fail(fmt::format("missing APCP fetch for F{:03}", forecast_hour));
    if (!hour->second) return fail(hour->second.error());

    ProductValues out;
    const windowed_decoder::WindowedFieldRecord* direct = nullptr;
    for (const windowed_decoder::WindowedFieldRecord& w : hour->second->windows) {
        if (w.window_hours == n) {
            direct = &w;
            break;
        }
    }
    if (direct) {
        out.values = direct->values;
        out.metadata.strategy = fmt::format("direct APCP {}h accumulation", n);
        out.metadata.contributing_forecast_hours = {forecast_hour};
    } else {
        // Hours F-N+1..F (none when F < N-1), or 1..F for the run total.
        std::vector<std::uint16_t> hours;
        if (fixed) {
            if (forecast_hour + 1u >= n) hours = hour_range(forecast_hour + 1u - n, forecast_hour);
            out.metadata.strategy = fmt::format("sum of {} hourly APCP increments", n);
        } else {
            hours = hour_range(1, forecast_hour);
            out.metadata.strategy = "sum of all available hourly APCP increments";
        }
        const auto windows = VORLANT_TRY(windowed_decoder::collect_apcp_windows(apcp, hours));
        auto sum = vorlant_calc::windowed::sum_window_fields(nx, ny, windows);
        if (!sum) return fail(sum.error().message());
        out.values = *std::move(sum);
        out.metadata.contributing_forecast_hours = std::move(hours);
    }
    for (double& v : out.values) v /= kMillimetresPerInch;
    out.units = "in";
    out.metadata.window_hours = fixed;
    out.color_scale = qpf::qpf_inches_scale();
    return out;
}

}  // namespace vorlant_products::windowed::detail
