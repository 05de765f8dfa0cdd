#pragma once
// The product families of the windowed computation, one file each: the
// values, units, colour scale and metadata of one product, before they
// become a field on the batch grid.

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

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

// Hours first..last (none when last < first).
[[nodiscard]] std::vector<std::uint16_t> hour_range(std::uint32_t first, std::uint32_t last);

}  // namespace vorlant_products::windowed::detail
