#pragma once
// The product families of the windowed computation, one file each: the
// values, units, colour scale and metadata of one product, before they
// become a field on the batch grid.

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vorlant_products/common/accumulation.hpp"
#include "vorlant_products/windowed/computation.hpp"

namespace vorlant_products::windowed::detail {

struct ProductValues {
    std::vector<double> values;
    std::string units;
    vorlant_render::request::ColorScale color_scale{vorlant_render::request::DiscreteColorScale{}};
    HrrrWindowedProductMetadata metadata;
    // What the amount was made of, and over which hours (the QPF products).
    std::optional<vorlant_core::FieldIdentity> identity;
};

using ProductResult = Result<ProductValues, std::string>;

// The window a QPF product wants at hour F: its trailing hours (never
// before the run's start), or the hours since the start.
[[nodiscard]] common::AccumulationWindow qpf_window(HrrrWindowedProduct product, std::uint16_t forecast_hour);

// The APCP windows the decoded hours hold (hour h's window of n hours runs
// from h - n to h), each with its values and hour, hour by hour.
struct HeldApcp {
    std::vector<common::AccumulationWindow> windows;
    std::vector<std::span<const double>> values;
    std::vector<std::uint16_t> hours;
    std::vector<windowed_decoder::ReadProduct> read;
};
[[nodiscard]] HeldApcp held_apcp(const DecodedHours<HrrrApcpDecode>& decodes);

// qpf_1h, qpf_6h, qpf_12h, qpf_24h, qpf_total (qpf.cpp).
[[nodiscard]] ProductResult compute_qpf(HrrrWindowedProduct product, std::uint16_t forecast_hour, std::size_t nx,
                                        std::size_t ny, const DecodedHours<HrrrApcpDecode>& apcp);
// uh_2to5km_1h_max, uh_2to5km_3h_max, uh_2to5km_run_max (uh_2to5km.cpp).
[[nodiscard]] ProductResult compute_uh_2to5km(HrrrWindowedProduct product, std::uint16_t forecast_hour,
                                              std::size_t nx, std::size_t ny, const DecodedHours<HrrrUhDecode>& uh);
// The five 10m_wind_* products (10m_wind.cpp).
[[nodiscard]] ProductResult compute_10m_wind(HrrrWindowedProduct product, std::uint16_t forecast_hour,
                                             std::size_t nx, std::size_t ny,
                                             const DecodedHours<HrrrWind10mMaxDecode>& wind);
// The 36 2m_* snapshot products (2m_snapshot.cpp).
[[nodiscard]] ProductResult compute_2m_snapshot(HrrrWindowedProduct product, std::size_t nx, std::size_t ny,
                                                const DecodedHours<HrrrSurfaceSnapshotDecode>& snapshot);

// Levels start, start + step, ... while at most `stop`, each rounded to three
// decimals (halves away from zero).
[[nodiscard]] std::vector<double> rounded_levels(double start, double stop, double step);

// What a map of the one-hour maxima of `hours` is (the products' own
// hours, read before by collect_*_windows): a maximum over those hours of
// the one product their windows were read as, or the two hours read as
// different products.
template <class Decode>
Result<vorlant_core::FieldIdentity, std::string> maxima_identity(const DecodedHours<Decode>& decodes,
                                                                 std::span<const std::uint16_t> hours) {
    std::optional<std::pair<std::uint16_t, windowed_decoder::ReadProduct>> first;
    for (const std::uint16_t hour : hours) {
        const auto found = decodes.find(hour);
        if (found == decodes.end() || !found->second) continue;
        for (const windowed_decoder::WindowedFieldRecord& w : found->second->windows) {
            if (w.window_hours != 1) continue;
            if (!first) first.emplace(hour, w.read);
            else if (w.read != first->second) {
                return vorlant_base::fail(fmt::format("hourly maxima of F{:03} and F{:03} were read as different products",
                                                      first->first, hour));
            }
            break;
        }
    }
    vorlant_core::FieldIdentity identity;
    if (!hours.empty()) {
        identity.start_seconds = (std::int64_t{hours.front()} - 1) * 3600;
        identity.end_seconds = std::int64_t{hours.back()} * 3600;
    }
    identity.statistic = 2;  // code table 4.10: maximum
    if (first) first->second.name_in(identity);
    return identity;
}

// Hours first..last (none when last < first).
[[nodiscard]] std::vector<std::uint16_t> hour_range(std::uint32_t first, std::uint32_t last);

}  // namespace vorlant_products::windowed::detail
