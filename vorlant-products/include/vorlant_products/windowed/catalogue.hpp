#pragma once
// The windowed products: maps made from several forecast hours of one run
// (precipitation totals, run maxima of the native hourly updraft-helicity
// and 10 m wind maxima, day extremes of the 2 m snapshot quantities). A
// constant table of 49 rows in a fixed order: the order of the enumeration,
// of the slug and title tables and of every lookup by product.
//
// Forecast hours are unsigned 16-bit; forecast hour 0 is never part of a
// window (the native hourly windows of a run start at 0-1 h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_core/ids.hpp"

namespace vorlant_products::windowed {

enum class HrrrWindowedProduct : std::uint8_t {
    Qpf1h,
    Qpf6h,
    Qpf12h,
    Qpf24h,
    QpfTotal,
    Uh25km1h,
    Uh25km3h,
    Uh25kmRunMax,
    Wind10m1hMax,
    Wind10mRunMax,
    Wind10m0to24hMax,
    Wind10m24to48hMax,
    Wind10m0to48hMax,
    Temp2m0to24hMax,
    Temp2m24to48hMax,
    Temp2m0to48hMax,
    Temp2m0to24hMin,
    Temp2m24to48hMin,
    Temp2m0to48hMin,
    Temp2m0to24hRange,
    Temp2m24to48hRange,
    Temp2m0to48hRange,
    Rh2m0to24hMax,
    Rh2m24to48hMax,
    Rh2m0to48hMax,
    Rh2m0to24hMin,
    Rh2m24to48hMin,
    Rh2m0to48hMin,
    Rh2m0to24hRange,
    Rh2m24to48hRange,
    Rh2m0to48hRange,
    Dewpoint2m0to24hMax,
    Dewpoint2m24to48hMax,
    Dewpoint2m0to48hMax,
    Dewpoint2m0to24hMin,
    Dewpoint2m24to48hMin,
    Dewpoint2m0to48hMin,
    Dewpoint2m0to24hRange,
    Dewpoint2m24to48hRange,
    Dewpoint2m0to48hRange,
    Vpd2m0to24hMax,
    Vpd2m24to48hMax,
    Vpd2m0to48hMax,
    Vpd2m0to24hMin,
    Vpd2m24to48hMin,
    Vpd2m0to48hMin,
    Vpd2m0to24hRange,
    Vpd2m24to48hRange,
    Vpd2m0to48hRange,
};

inline constexpr std::size_t kWindowedProductCount = 49;

// The hourly decode a product reads: surface precipitation accumulations,
// native hourly maxima of 2-5 km updraft helicity, native hourly maxima of
// 10 m wind speed, or the 2 m temperature, relative humidity and dewpoint of
// each hour.
enum class WindowedInputKind : std::uint8_t { Apcp, Uh, Wind, Snapshot };

// The 36 snapshot products: variable x statistic x day window, the window
// varying fastest.
enum class SnapshotVariable : std::uint8_t { Temperature, RelativeHumidity, Dewpoint, VapourPressureDeficit };
enum class SnapshotStatistic : std::uint8_t { Max, Min, Range };
enum class DayWindow : std::uint8_t { Hours0to24, Hours24to48, Hours0to48 };

struct SnapshotProductParts {
    SnapshotVariable variable;
    SnapshotStatistic statistic;
    DayWindow window;
};

// Every product in table order.
[[nodiscard]] std::span<const HrrrWindowedProduct> all_windowed_products() noexcept;
[[nodiscard]] std::size_t product_index(HrrrWindowedProduct product) noexcept;

// The lower-case name of requests and file names ("qpf_6h").
[[nodiscard]] std::string_view slug(HrrrWindowedProduct product) noexcept;
// The name written in JSON records ("Qpf6h").
[[nodiscard]] std::string_view json_name(HrrrWindowedProduct product) noexcept;
// The map title ("6-h QPF").
[[nodiscard]] std::string_view title(HrrrWindowedProduct product) noexcept;
[[nodiscard]] WindowedInputKind input_kind(HrrrWindowedProduct product) noexcept;
// The smallest forecast hour at which the product can be made.
[[nodiscard]] std::uint16_t minimum_forecast_hour(HrrrWindowedProduct product) noexcept;

// The product whose slug is exactly `text`. Case, separators and aliases
// are the request layer's business.
[[nodiscard]] std::optional<HrrrWindowedProduct> windowed_product_from_slug(std::string_view text) noexcept;
// The product whose JSON name is exactly `text`.
[[nodiscard]] std::optional<HrrrWindowedProduct> windowed_product_from_json_name(std::string_view text) noexcept;

// The parts of a snapshot product; none for the others.
[[nodiscard]] std::optional<SnapshotProductParts> snapshot_parts(HrrrWindowedProduct product) noexcept;
// First and last hour of a day window: 1..24, 25..48, 1..48.
[[nodiscard]] std::pair<std::uint16_t, std::uint16_t> day_window_bounds(DayWindow window) noexcept;

// The forecast hours whose data form the product at forecast hour H,
// ascending: H; H-5..H, H-11..H, H-23..H (QPF), H-2..H (UH); 1..H (run
// products); 1..24, 25..48, 1..48 whatever H is (day windows). Hours below 1
// are left out (they only arise below the minimum forecast hour).
[[nodiscard]] std::vector<std::uint16_t> window_hours(HrrrWindowedProduct product, std::uint16_t forecast_hour);

// The text reported when H is below the product's minimum forecast hour;
// none otherwise.
[[nodiscard]] std::optional<std::string> blocker_reason(HrrrWindowedProduct product, std::uint16_t forecast_hour);

// Whether the model makes the product: as its catalogue row says (hrrr
// every product; hrrr-ak, gfs, gdas, gefs, aigfs, aigefs, rap, nam, hiresw,
// sref, nbm and rrfs-a qpf_total only; the other models none).
[[nodiscard]] bool model_supports_windowed_product(vorlant_core::ModelId model, HrrrWindowedProduct product) noexcept;

// A product that was requested but is not made, and why.
struct HrrrWindowedBlocker {
    std::string reason;
    HrrrWindowedProduct product;

    friend bool operator==(const HrrrWindowedBlocker&, const HrrrWindowedBlocker&) = default;
};

}  // namespace vorlant_products::windowed
