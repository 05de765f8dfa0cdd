// qpf_1h, qpf_6h, qpf_12h, qpf_24h, qpf_total: precipitation over the N
// hours ending at forecast hour F (N = F for the run total), made by the
// accumulation algebra from whatever windows the decoded hours hold; inches.

#include <algorithm>

#include <fmt/format.h>

#include "products.hpp"
#include "vorlant_products/common/units.hpp"
#include "vorlant_products/plans/plot_design.hpp"

namespace vorlant_products::windowed::detail {

namespace {

using vorlant_base::fail;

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

// How the amount was made, as the report has said it: one window as held,
// a sum of one-hour windows, else the windows added and taken away.
std::string strategy_text(const common::AccumulationPlan& plan, const HeldApcp& held,
                          std::optional<std::uint16_t> fixed) {
    const auto length = [&](const common::AccumulationTerm& t) {
        return held.windows[t.held].end_hour - held.windows[t.held].start_hour;
    };
    if (plan.terms.size() == 1 && !plan.subtracts()) {
        return fmt::format("direct APCP {}h accumulation", length(plan.terms.front()));
    }
    if (!plan.subtracts() &&
        std::all_of(plan.terms.begin(), plan.terms.end(), [&](const auto& t) { return length(t) == 1; })) {
        return fixed ? fmt::format("sum of {} hourly APCP increments", *fixed)
                     : std::string("sum of all available hourly APCP increments");
    }
    return fmt::format("APCP {}", plan.text(held.windows));
}

}  // namespace

common::AccumulationWindow qpf_window(HrrrWindowedProduct product, std::uint16_t forecast_hour) {
    const std::uint32_t n = fixed_window(product).value_or(forecast_hour);
    return {forecast_hour >= n ? forecast_hour - n : 0u, forecast_hour};
}

HeldApcp held_apcp(const DecodedHours<HrrrApcpDecode>& decodes) {
    HeldApcp out;
    for (const auto& [hour, entry] : decodes) {
        if (!entry) continue;
        for (const windowed_decoder::WindowedFieldRecord& w : entry->windows) {
            if (w.window_hours > hour) continue;
            out.windows.push_back({static_cast<std::uint32_t>(hour - w.window_hours), hour});
            out.values.emplace_back(w.values);
            out.hours.push_back(hour);
            out.read.push_back(w.read);
        }
    }
    return out;
}

ProductResult compute_qpf(HrrrWindowedProduct product, std::uint16_t forecast_hour, std::size_t nx, std::size_t ny,
                          const DecodedHours<HrrrApcpDecode>& apcp) {
    const auto hour = apcp.find(forecast_hour);
    if (hour == apcp.end()) return fail(fmt::format("missing APCP fetch for F{:03}", forecast_hour));
    if (!hour->second) return fail(hour->second.error());

    const HeldApcp held = held_apcp(apcp);
    common::MissingWindow missing;
    const auto plan = common::plan_accumulation(qpf_window(product, forecast_hour), held.windows, &missing);
    if (!plan) {
        // The hour that would have closed the gap, when its file failed.
        const auto failed = apcp.find(static_cast<std::uint16_t>(missing.missing.end_hour));
        if (failed != apcp.end() && !failed->second) return fail(fmt::format("{} ({})", missing.text(), failed->second.error()));
        return fail(missing.text());
    }
    for (const common::AccumulationTerm& t : plan->terms) {
        if (held.values[t.held].size() != nx * ny) {
            return fail(fmt::format("window_field length mismatch: expected {}, got {}", nx * ny,
                                    held.values[t.held].size()));
        }
    }
    // One amount is made of one product: a member's window is never added
    // to, or taken from, a mean's.
    const windowed_decoder::ReadProduct read = held.read[plan->terms.front().held];
    for (const common::AccumulationTerm& t : plan->terms) {
        if (held.read[t.held] != read) {
            return fail(fmt::format("APCP windows of F{:03} and F{:03} were read as different products",
                                    held.hours[plan->terms.front().held], held.hours[t.held]));
        }
    }
    ProductValues out;
    out.values = common::accumulated_field(*plan, held.values);
    const common::AccumulationWindow wanted = qpf_window(product, forecast_hour);
    vorlant_core::FieldIdentity identity;
    identity.discipline = 0;
    identity.category = 1;
    identity.number = 8;
    identity.level_type = 1;
    identity.start_seconds = std::int64_t{wanted.start_hour} * 3600;
    identity.end_seconds = std::int64_t{wanted.end_hour} * 3600;
    identity.statistic = 1;  // code table 4.10: accumulation
    read.name_in(identity);
    out.identity = identity;
    const std::optional<std::uint16_t> fixed = fixed_window(product);
    out.metadata.strategy = strategy_text(*plan, held, fixed);
    for (const common::AccumulationTerm& t : plan->terms) out.metadata.contributing_forecast_hours.push_back(held.hours[t.held]);
    std::sort(out.metadata.contributing_forecast_hours.begin(), out.metadata.contributing_forecast_hours.end());
    // Inches of the amount as a float, as the direct maps hold and convert
    // theirs; kept in double, the value is that float.
    for (double& v : out.values) v = common::inches_from_millimetres(static_cast<float>(v));
    out.units = "in";
    out.metadata.window_hours = fixed;
    out.color_scale = qpf::qpf_inches_scale();
    return out;
}

}  // namespace vorlant_products::windowed::detail
