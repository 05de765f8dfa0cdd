// The windowed product table. Rows 0-12 are written out; the 36 snapshot
// rows are written out too (their regularity is checked by the golden table
// test, not relied on here), so that every text can be read off one line.

#include "vorlant_products/windowed/catalogue.hpp"

#include "vorlant_models/catalog.hpp"

#include <array>

#include <fmt/format.h>

namespace vorlant_products::windowed {

namespace {

using P = HrrrWindowedProduct;
using K = WindowedInputKind;

// How the window follows the requested forecast hour H.
enum class Shape : std::uint8_t {
    Trailing,  // the `length` hours ending at H (1: H alone)
    Run,       // 1..H
    Fixed,     // first..last whatever H is
};

// One product's texts and window rule. The row's position is its key: row() indexes kRows by the
// enum value, and snapshot_parts() derives its answer from the position too, so the rows must stay
// in enumerator order. The texts are views of string literals, so a view handed out by slug() or
// title() stays valid for the whole run.
struct Row {
    std::string_view slug;
    std::string_view json_name;
    std::string_view title;
    K input;
    Shape shape;
    // Run rows hold 0 here, and window_hours() does not read it for them.
    std::uint16_t length_or_first;  // Trailing: length; Fixed: first hour
    std::uint16_t last;             // Fixed: last hour
    // The earliest forecast hour at which the whole window exists: the length for Trailing rows, 1
    // for Run rows, the last hour for Fixed rows. It is written out and not derived, so it has to
    // be changed together with the two columns before it.
    std::uint16_t minimum_hour;
    // An empty text makes blocker_reason() build the message from snapshot_parts(), which has a
    // value only from kFirstSnapshotRow on. A row before that one therefore needs its own text.
    std::string_view blocker;  // rows 0-12; empty for the snapshot rows
};

// clang-format off
constexpr std::array<Row, kWindowedProductCount> kRows{{
    {"qpf_1h", "Qpf1h", "1-h QPF", K::Apcp, Shape::Trailing, 1, 0, 1,
     "1-h QPF requires forecast hour >= 1 because HRRR APCP windows start at 0-1 h"},
    {"qpf_6h", "Qpf6h", "6-h QPF", K::Apcp, Shape::Trailing, 6, 0, 6, "6-h QPF requires forecast hour >= 6"},
    {"qpf_12h", "Qpf12h", "12-h QPF", K::Apcp, Shape::Trailing, 12, 0, 12, "12-h QPF requires forecast hour >= 12"},
    {"qpf_24h", "Qpf24h", "24-h QPF", K::Apcp, Shape::Trailing, 24, 0, 24, "24-h QPF requires forecast hour >= 24"},
    {"qpf_total", "QpfTotal", "Total QPF", K::Apcp, Shape::Run, 0, 0, 1, "total QPF requires forecast hour >= 1"},
    {"uh_2to5km_1h_max", "Uh25km1h", "Updraft Helicity: 2-5 km AGL (1 h max)", K::Uh, Shape::Trailing, 1, 0, 1,
     "1-h UH max requires forecast hour >= 1 because native UH windows start at 0-1 h"},
    {"uh_2to5km_3h_max", "Uh25km3h", "Updraft Helicity: 2-5 km AGL (3 h max)", K::Uh, Shape::Trailing, 3, 0, 3,
     "3-h UH max requires forecast hour >= 3"},
    {"uh_2to5km_run_max", "Uh25kmRunMax", "Updraft Helicity: 2-5 km AGL (run max)", K::Uh, Shape::Run, 0, 0, 1,
     "run-max UH requires forecast hour >= 1"},
    {"10m_wind_1h_max", "Wind10m1hMax", "10 m Wind Speed (1 h max)", K::Wind, Shape::Trailing, 1, 0, 1,
     "1-h 10 m wind max requires forecast hour >= 1 because native wind max windows start at 0-1 h"},
    {"10m_wind_run_max", "Wind10mRunMax", "10 m Wind Speed (run max)", K::Wind, Shape::Run, 0, 0, 1,
     "run-max 10 m wind requires forecast hour >= 1"},
    {"10m_wind_0_24h_max", "Wind10m0to24hMax", "10 m Wind Speed (0-24 h max)", K::Wind, Shape::Fixed, 1, 24, 24,
     "0-24 h 10 m wind max requires forecast hour >= 24"},
    {"10m_wind_24_48h_max", "Wind10m24to48hMax", "10 m Wind Speed (24-48 h max)", K::Wind, Shape::Fixed, 25, 48, 48,
     "24-48 h 10 m wind max requires forecast hour >= 48"},
    {"10m_wind_0_48h_max", "Wind10m0to48hMax", "10 m Wind Speed (0-48 h max)", K::Wind, Shape::Fixed, 1, 48, 48,
     "0-48 h 10 m wind max requires forecast hour >= 48"},
    {"2m_temp_0_24h_max", "Temp2m0to24hMax", "2 m Temperature (0-24 h max)", K::Snapshot, Shape::Fixed, 1, 24, 24, ""},
    {"2m_temp_24_48h_max", "Temp2m24to48hMax", "2 m Temperature (24-48 h max)", K::Snapshot, Shape::Fixed, 25, 48, 48, ""},
    {"2m_temp_0_48h_max", "Temp2m0to48hMax", "2 m Temperature (0-48 h max)", K::Snapshot, Shape::Fixed, 1, 48, 48, ""},
    {"2m_temp_0_24h_min", "Temp2m0to24hMin", "2 m Temperature (0-24 h min)", K::Snapshot, Shape::Fixed, 1, 24, 24, ""},
    {"2m_temp_24_48h_min", "Temp2m24to48hMin", "2 m Temperature (24-48 h min)", K::Snapshot, Shape::Fixed, 25, 48, 48, ""},
    {"2m_temp_0_48h_min", "Temp2m0to48hMin", "2 m Temperature (0-48 h min)", K::Snapshot, Shape::Fixed, 1, 48, 48, ""},
    {"2m_temp_0_24h_range", "Temp2m0to24hRange", "2 m Temperature Range (0-24 h)", K::Snapshot, Shape::Fixed, 1, 24, 24, ""},
    {"2m_temp_24_48h_range", "Temp2m24to48hRange", "2 m Temperature Range (24-48 h)", K::Snapshot, Shape::Fixed, 25, 48, 48, ""},
    {"2m_temp_0_48h_range", "Temp2m0to48hRange", "2 m Temperature Range (0-48 h)", K::Snapshot, Shape::Fixed, 1, 48, 48, ""},
    {"2m_rh_0_24h_max", "Rh2m0to24hMax", "2 m Relative Humidity (0-24 h max)", K::Snapshot, Shape::Fixed, 1, 24, 24, ""},
    {"2m_rh_24_48h_max", "Rh2m24to48hMax", "2 m Relative Humidity (24-48 h max)", K::Snapshot, Shape::Fixed, 25, 48, 48, ""},
    {"2m_rh_0_48h_max", "Rh2m0to48hMax", "2 m Relative Humidity (0-48 h max)", K::Snapshot, Shape::Fixed, 1, 48, 48, ""},
    {"2m_rh_0_24h_min", "Rh2m0to24hMin", "2 m Relative Humidity (0-24 h min)", K::Snapshot, Shape::Fixed, 1, 24, 24, ""},
    {"2m_rh_24_48h_min", "Rh2m24to48hMin", "2 m Relative Humidity (24-48 h min)", K::Snapshot, Shape::Fixed, 25, 48, 48, ""},
    {"2m_rh_0_48h_min", "Rh2m0to48hMin", "2 m Relative Humidity (0-48 h min)", K::Snapshot, Shape::Fixed, 1, 48, 48, ""},
    {"2m_rh_0_24h_range", "Rh2m0to24hRange", "2 m Relative Humidity Range (0-24 h)", K::Snapshot, Shape::Fixed, 1, 24, 24, ""},
    {"2m_rh_24_48h_range", "Rh2m24to48hRange", "2 m Relative Humidity Range (24-48 h)", K::Snapshot, Shape::Fixed, 25, 48, 48, ""},
    {"2m_rh_0_48h_range", "Rh2m0to48hRange", "2 m Relative Humidity Range (0-48 h)", K::Snapshot, Shape::Fixed, 1, 48, 48, ""},
    {"2m_dewpoint_0_24h_max", "Dewpoint2m0to24hMax", "2 m Dewpoint (0-24 h max)", K::Snapshot, Shape::Fixed, 1, 24, 24, ""},
    {"2m_dewpoint_24_48h_max", "Dewpoint2m24to48hMax", "2 m Dewpoint (24-48 h max)", K::Snapshot, Shape::Fixed, 25, 48, 48, ""},
    {"2m_dewpoint_0_48h_max", "Dewpoint2m0to48hMax", "2 m Dewpoint (0-48 h max)", K::Snapshot, Shape::Fixed, 1, 48, 48, ""},
    {"2m_dewpoint_0_24h_min", "Dewpoint2m0to24hMin", "2 m Dewpoint (0-24 h min)", K::Snapshot, Shape::Fixed, 1, 24, 24, ""},
    {"2m_dewpoint_24_48h_min", "Dewpoint2m24to48hMin", "2 m Dewpoint (24-48 h min)", K::Snapshot, Shape::Fixed, 25, 48, 48, ""},
    {"2m_dewpoint_0_48h_min", "Dewpoint2m0to48hMin", "2 m Dewpoint (0-48 h min)", K::Snapshot, Shape::Fixed, 1, 48, 48, ""},
    {"2m_dewpoint_0_24h_range", "Dewpoint2m0to24hRange", "2 m Dewpoint Range (0-24 h)", K::Snapshot, Shape::Fixed, 1, 24, 24, ""},
    {"2m_dewpoint_24_48h_range", "Dewpoint2m24to48hRange", "2 m Dewpoint Range (24-48 h)", K::Snapshot, Shape::Fixed, 25, 48, 48, ""},
    {"2m_dewpoint_0_48h_range", "Dewpoint2m0to48hRange", "2 m Dewpoint Range (0-48 h)", K::Snapshot, Shape::Fixed, 1, 48, 48, ""},
    {"2m_vpd_0_24h_max", "Vpd2m0to24hMax", "2 m Vapor Pressure Deficit (0-24 h max)", K::Snapshot, Shape::Fixed, 1, 24, 24, ""},
    {"2m_vpd_24_48h_max", "Vpd2m24to48hMax", "2 m Vapor Pressure Deficit (24-48 h max)", K::Snapshot, Shape::Fixed, 25, 48, 48, ""},
    {"2m_vpd_0_48h_max", "Vpd2m0to48hMax", "2 m Vapor Pressure Deficit (0-48 h max)", K::Snapshot, Shape::Fixed, 1, 48, 48, ""},
    {"2m_vpd_0_24h_min", "Vpd2m0to24hMin", "2 m Vapor Pressure Deficit (0-24 h min)", K::Snapshot, Shape::Fixed, 1, 24, 24, ""},
    {"2m_vpd_24_48h_min", "Vpd2m24to48hMin", "2 m Vapor Pressure Deficit (24-48 h min)", K::Snapshot, Shape::Fixed, 25, 48, 48, ""},
    {"2m_vpd_0_48h_min", "Vpd2m0to48hMin", "2 m Vapor Pressure Deficit (0-48 h min)", K::Snapshot, Shape::Fixed, 1, 48, 48, ""},
    {"2m_vpd_0_24h_range", "Vpd2m0to24hRange", "2 m Vapor Pressure Deficit Range (0-24 h)", K::Snapshot, Shape::Fixed, 1, 24, 24, ""},
    {"2m_vpd_24_48h_range", "Vpd2m24to48hRange", "2 m Vapor Pressure Deficit Range (24-48 h)", K::Snapshot, Shape::Fixed, 25, 48, 48, ""},
    {"2m_vpd_0_48h_range", "Vpd2m0to48hRange", "2 m Vapor Pressure Deficit Range (0-48 h)", K::Snapshot, Shape::Fixed, 1, 48, 48, ""},
}};
// clang-format on

constexpr std::size_t kFirstSnapshotRow = 13;

// Puts the enumerator with value i at position i, at compile time. This assumes the enumerators
// run from 0 without gaps.
constexpr std::array<HrrrWindowedProduct, kWindowedProductCount> make_all() {
    std::array<HrrrWindowedProduct, kWindowedProductCount> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<HrrrWindowedProduct>(i);
    return out;
}
// Position i names the same product as kRows[i], which lets the two text lookups below turn a row
// number back into a product.
constexpr auto kAll = make_all();

// The index goes through product_index(), so the table is never read past its end, whatever value
// the enum holds.
const Row& row(HrrrWindowedProduct product) noexcept { return kRows[product_index(product)]; }

}  // namespace

// The span views a constant of static storage, so callers may keep it. Its order is the table's
// order.
std::span<const HrrrWindowedProduct> all_windowed_products() noexcept { return kAll; }

// The enum value serves as the row number. A value outside the table is held to the last row, so
// the noexcept accessors built on this return that row's data and do not read out of bounds.
std::size_t product_index(HrrrWindowedProduct product) noexcept {
    const auto i = static_cast<std::size_t>(product);
    return i < kWindowedProductCount ? i : kWindowedProductCount - 1;
}

std::string_view slug(HrrrWindowedProduct product) noexcept { return row(product).slug; }
std::string_view json_name(HrrrWindowedProduct product) noexcept { return row(product).json_name; }
std::string_view title(HrrrWindowedProduct product) noexcept { return row(product).title; }
WindowedInputKind input_kind(HrrrWindowedProduct product) noexcept { return row(product).input; }
std::uint16_t minimum_forecast_hour(HrrrWindowedProduct product) noexcept { return row(product).minimum_hour; }

// A linear search for an exact, case-sensitive match; a text that no row carries gives nullopt.
// Should two rows share a slug, the earlier one would win.
std::optional<HrrrWindowedProduct> windowed_product_from_slug(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        if (kRows[i].slug == text) return kAll[i];
    }
    return std::nullopt;
}

// The same search as by slug, over the other name column. The two spellings are not
// interchangeable: "qpf_1h" is found only by slug and "Qpf1h" only here.
std::optional<HrrrWindowedProduct> windowed_product_from_json_name(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        if (kRows[i].json_name == text) return kAll[i];
    }
    return std::nullopt;
}

// Reads variable, statistic and window out of the row number alone, not out of the row's texts.
// The snapshot rows must therefore keep their nesting: nine rows for each variable, within them
// three for each statistic, within those the three day windows.
std::optional<SnapshotProductParts> snapshot_parts(HrrrWindowedProduct product) noexcept {
    const std::size_t i = product_index(product);
    // Rows before the first snapshot row have no such parts. Callers must test the result unless
    // they already know the row is a snapshot row.
    if (i < kFirstSnapshotRow) return std::nullopt;
    const std::size_t k = i - kFirstSnapshotRow;
    // For example 2m_rh_24_48h_min is row 26, so k is 13: 13 / 9 = 1 is the second variable, (13 /
    // 3) % 3 = 1 the second statistic (min), and 13 % 3 = 1 the second window (24-48 h). The casts
    // need the enumerators of all three types to be numbered in the table's order.
    return SnapshotProductParts{static_cast<SnapshotVariable>(k / 9), static_cast<SnapshotStatistic>((k / 3) % 3),
                                static_cast<DayWindow>(k % 3)};
}

// First and last hour, both included. The day windows start at hour 1, and the second starts at
// 25, so that hour 24 belongs to the first day alone and the two together make up 1 to 48. The
// Fixed columns of the snapshot rows repeat these numbers and must agree with them.
std::pair<std::uint16_t, std::uint16_t> day_window_bounds(DayWindow window) noexcept {
    switch (window) {
        case DayWindow::Hours0to24: return {1, 24};
        case DayWindow::Hours24to48: return {25, 48};
        case DayWindow::Hours0to48: return {1, 48};
    }
    // Reached only by a value that is none of the enumerators; it gets the full two days.
    return {1, 48};
}

// Lists the hours a product draws on, ascending and with both ends included. It does not check
// minimum_hour: a Fixed row returns its full window even when the forecast hour is too early, and
// a Trailing row a shortened one. Whether the window is complete is for blocker_reason() to say.
std::vector<std::uint16_t> window_hours(HrrrWindowedProduct product, std::uint16_t forecast_hour) {
    const Row& r = row(product);
    // Kept in 32 bits so that the loop below can step past an hour of 65535 and end; a 16-bit
    // counter would wrap to 0 there.
    std::uint32_t first = 1;
    std::uint32_t last = forecast_hour;
    switch (r.shape) {
        // The comparison comes before the subtraction because the arithmetic is unsigned and would
        // wrap. For qpf_6h at hour 18, 19 > 6 gives 19 - 6 = 13, so hours 13 to 18. At hour 3, 4 >
        // 6 fails and the window is cut to hours 1 to 3.
        case Shape::Trailing:
            // H - length + 1 .. H, never below hour 1.
            first = forecast_hour + 1u > r.length_or_first ? forecast_hour + 1u - r.length_or_first : 1u;
            break;
        // The starting values already describe 1..H.
        case Shape::Run: break;
        case Shape::Fixed:
            first = r.length_or_first;
            last = r.last;
            break;
    }
    std::vector<std::uint16_t> hours;
    // At forecast hour 0 a Trailing or Run window has first 1 and last 0, so the loop does not run
    // and the list is empty.
    for (std::uint32_t h = std::max<std::uint32_t>(first, 1); h <= last; ++h) {
        hours.push_back(static_cast<std::uint16_t>(h));
    }
    return hours;
}

// Gives nullopt when the product can be made at this hour, otherwise the text to show. Only the
// forecast hour is judged here, not whether the model offers the product or its data is present.
std::optional<std::string> blocker_reason(HrrrWindowedProduct product, std::uint16_t forecast_hour) {
    const Row& r = row(product);
    if (forecast_hour >= r.minimum_hour) return std::nullopt;
    if (!r.blocker.empty()) return std::string(r.blocker);
    constexpr std::string_view kLabels[] = {"0-24 h 2 m surface snapshot window", "24-48 h 2 m surface snapshot window",
                                            "0-48 h 2 m surface snapshot window"};
    // Dereferenced without a test: only snapshot rows have an empty blocker, and snapshot_parts()
    // has a value for each of them.
    const DayWindow window = snapshot_parts(product)->window;
    // The window's number picks the label, so kLabels must follow the order of DayWindow. For
    // 2m_temp_24_48h_max at hour 30, 30 < 48 leads here, and the text names the 24-48 h window and
    // hour 48, the second bound, which equals the row's minimum_hour.
    return fmt::format("{} requires forecast hour >= {}; use a HRRR extended cycle for 24-48 h products",
                       kLabels[static_cast<std::size_t>(window)], day_window_bounds(window).second);
}

// The answer comes from the model's catalog entry, not from the table above, and does not depend
// on the forecast hour.
bool model_supports_windowed_product(vorlant_core::ModelId model, HrrrWindowedProduct product) noexcept {
    using W = vorlant_models::WindowedProducts;
    switch (vorlant_models::catalog_entry(model).windowed) {
        case W::All: return true;
        // Of all the products such a model gets just the run total; the other QPF windows are
        // refused as well.
        case W::RunTotalPrecipitation: return product == P::QpfTotal;
        case W::None: return false;
    }
    return false;
}

}  // namespace vorlant_products::windowed
