#pragma once
// Computing the windowed products of one model hour from the decoded hourly
// inputs, once on the full model grid, one product per worker thread.
//
// A product that cannot be made becomes a blocker with the reason text; the
// other products go on. Only a worker that throws fails the whole
// computation ("windowed worker panicked: {}").
//
// Point-wise rules: a sum is NaN where any hour is NaN; a maximum or minimum
// ignores NaN hours and is NaN where every hour is NaN (never an infinity
// that a map would draw as an extreme); a range is the maximum less the
// minimum, NaN where either is.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorlant_base/env.hpp"
#include "vorlant_core/grid.hpp"
#include "vorlant_products/common/error.hpp"
#include "vorlant_products/windowed/catalogue.hpp"
#include "vorlant_products/windowed/hourly_records.hpp"
#include "vorlant_render/request.hpp"

namespace vorlant_products::windowed {

// How a product's field was made.
struct HrrrWindowedProductMetadata {
    std::string strategy;
    std::vector<std::uint16_t> contributing_forecast_hours;  // ascending
    std::optional<std::uint16_t> window_hours;              // absent for run totals and run maxima

    friend bool operator==(const HrrrWindowedProductMetadata&, const HrrrWindowedProductMetadata&) = default;
};

}  // namespace vorlant_products::windowed

namespace vorlant_products::windowed_decoder {

using vorlant_base::Result;
using vorlant_render::request::ColorScale;
using vorlant_render::request::DiscreteColorScale;

// One computed product.
struct ComputedWindowedField {
    ColorScale color_scale;
    vorlant_core::Field2D field;  // named by the product's slug; 32-bit values on the batch grid
    std::string title;  // the catalogue's; the map names `identity` beside it
    windowed::HrrrWindowedProductMetadata metadata;
    std::optional<vorlant_core::FieldIdentity> identity;
};

// The one-hour windows of the hours, borrowed from the decodes, in the order
// of `hours`; or the first failing hour's text: "missing native UH fetch for
// F{:03}" (no entry), the hour's own failure text, "native UH F{:03} missing
// 1-hour max field"; likewise "missing native 10 m wind max fetch for
// F{:03}", "native 10 m wind F{:03} missing 1-hour max field". (APCP windows
// are any windows: common/accumulation.hpp makes their amounts.)
[[nodiscard]] Result<std::vector<std::span<const double>>, std::string> collect_uh_windows(
    const DecodedHours<HrrrUhDecode>& decodes, std::span<const std::uint16_t> hours);
[[nodiscard]] Result<std::vector<std::span<const double>>, std::string> collect_wind10m_windows(
    const DecodedHours<HrrrWind10mMaxDecode>& decodes, std::span<const std::uint16_t> hours);

// The point-wise minimum of nx * ny values over the fields, NaN values
// ignored and NaN where every field is NaN; "min window requires at least
// one input field", "window_field length mismatch: expected {}, got {}".
[[nodiscard]] Result<std::vector<double>, std::string> min_window_fields(
    std::size_t nx, std::size_t ny, std::span<const std::span<const double>> fields);

// Vapour-pressure deficit in hPa from 2 m temperature (K) and relative
// humidity (%): es(T) * (1 - clamp(RH / 100, 0, 1)), and from temperature
// and dewpoint (K): max(es(T) - es(Td), 0), with es the saturation vapour
// pressure of Bolton (1980, eq. 10). NaN in, NaN out. Spans of equal length.
void vpd_from_rh_hpa(std::span<const double> t2_k, std::span<const double> rh_pct, std::span<double> out);
void vpd_from_dewpoint_hpa(std::span<const double> t2_k, std::span<const double> td2_k, std::span<double> out);

// Levels 0 to 40.5 by 0.5, 81 colours between nine stops, extend Max, no
// mask: the scale of the 2 m temperature and dewpoint ranges.
[[nodiscard]] DiscreteColorScale temp2m_range_scale();

}  // namespace vorlant_products::windowed_decoder

namespace vorlant_products::windowed {

using common::ProductsError;
using vorlant_base::Result;
using windowed_decoder::ComputedWindowedField;
using windowed_decoder::DecodedHours;
using windowed_decoder::HrrrApcpDecode;
using windowed_decoder::HrrrSurfaceSnapshotDecode;
using windowed_decoder::HrrrUhDecode;
using windowed_decoder::HrrrWind10mMaxDecode;

// The decoded hours of the four input kinds, borrowed.
struct WindowedDecodes {
    const DecodedHours<HrrrApcpDecode>& apcp;
    const DecodedHours<HrrrUhDecode>& uh;
    const DecodedHours<HrrrWind10mMaxDecode>& wind;
    const DecodedHours<HrrrSurfaceSnapshotDecode>& snapshot;
};

struct PreparedWindowedProduct {
    ComputedWindowedField computed;
    HrrrWindowedProduct product;
    // The fields read for it that their files list twice, by hour ascending
    // (common::duplicate_note).
    std::vector<std::string> notes = {};
};

// What one compute worker returns: the field, or the reason the product is
// not made.
struct WindowedComputeOutcome {
    std::size_t job_index = 0;
    HrrrWindowedProduct product;
    Result<ComputedWindowedField, std::string> result;
};

struct ComputedWindowedProducts {
    std::vector<PreparedWindowedProduct> products;  // in the order of the products asked for
    std::vector<HrrrWindowedBlocker> blockers;      // likewise
};

// One product at forecast hour F on the grid (the worker's body).
[[nodiscard]] Result<ComputedWindowedField, std::string> compute_windowed_product(
    HrrrWindowedProduct product, std::uint16_t forecast_hour, const vorlant_core::LatLonGrid& grid,
    const WindowedDecodes& decodes);

// Every product on worker threads, at most windowed_parallelism(products)
// at a time; the error of a worker that threw.
[[nodiscard]] Result<ComputedWindowedProducts, ProductsError> compute_prepared_windowed_products(
    std::span<const HrrrWindowedProduct> products, std::uint16_t forecast_hour,
    const vorlant_core::LatLonGrid& grid, const WindowedDecodes& decodes);
// The same with the worker count read from `env` and `processors`.
[[nodiscard]] Result<ComputedWindowedProducts, ProductsError> compute_prepared_windowed_products(
    std::span<const HrrrWindowedProduct> products, std::uint16_t forecast_hour,
    const vorlant_core::LatLonGrid& grid, const WindowedDecodes& decodes, const vorlant_base::Environment& env,
    std::optional<std::size_t> processors);

// The number of windowed workers for `jobs` products: min(max(jobs, 1), N)
// with N the value of VORLANT_RENDER_THREADS when it is an unsigned decimal
// (an optional leading "+", digits only, within 64 bits) above 0, else half
// the processors the process may run on when that is above 1, else 1. A
// processor count that cannot be read (absent) or is 0 gives 1 whatever the
// variable says. Unlike the direct and derived pools, no jobs still count as
// one worker.
[[nodiscard]] std::size_t windowed_parallelism(std::size_t jobs, const vorlant_base::Environment& env,
                                               std::optional<std::size_t> processors);
// The same with this process's environment and processor count.
[[nodiscard]] std::size_t windowed_parallelism(std::size_t jobs);

// The text of a thrown value: a `const char*` or `std::string` itself, a
// std::exception's what(), else "unknown panic".
[[nodiscard]] std::string panic_message(std::exception_ptr payload);

}  // namespace vorlant_products::windowed
