// The 36 2m_* products: the maximum, minimum or range of one 2 m quantity
// (temperature, relative humidity, dewpoint, vapour-pressure deficit) over
// the hourly snapshots of a day window (F001-F024, F025-F048, F001-F048).
//
// Every hour of the window is checked first, in hour order, so that the
// first hour that cannot be used names the reason. The hourly fields are
// then converted a few hours at a time and folded into the running extremes
// with vorlant-calc's maximum and this component's minimum: the extremes are
// exact whatever the grouping, and a 48-hour window never holds 48
// converted copies of the grid.

#include <algorithm>

#include <fmt/format.h>

#include "products.hpp"
#include "vorlant_calc/windowed.hpp"

namespace vorlant_products::windowed::detail {

namespace {

using vorlant_base::fail;
using vorlant_render::request::DiscreteColorScale;
using vorlant_render::request::ExtendMode;
using Variable = SnapshotVariable;
using Statistic = SnapshotStatistic;

constexpr double kZeroCelsiusK = 273.15;
// Hours converted before they are folded into the running extremes.
constexpr std::size_t kFoldChunkHours = 8;

// The reason an hour cannot give the variable's field, if any.
std::optional<std::string> hour_problem(Variable variable, std::uint16_t hour, const HrrrSurfaceSnapshotDecode& r) {
    // hourly_field dereferences the optional fields without testing them, so each case here has to
    // check exactly what that function reads. Lengths are compared only for the vapour-pressure
    // deficit, which combines two fields point by point.
    switch (variable) {
        case Variable::Temperature:
            if (!r.t2_k) return fmt::format("native F{:03} missing 2 m temperature field", hour);
            return std::nullopt;
        case Variable::RelativeHumidity:
            if (!r.rh2_pct) return fmt::format("native F{:03} missing 2 m relative humidity field", hour);
            return std::nullopt;
        case Variable::Dewpoint:
            if (!r.td2_k) return fmt::format("native F{:03} missing 2 m dewpoint field", hour);
            return std::nullopt;
        case Variable::VapourPressureDeficit:
            if (!r.t2_k) return fmt::format("native F{:03} missing 2 m temperature field for VPD", hour);
            // Relative humidity is preferred whenever it is present.
            if (r.rh2_pct) {
                // A humidity field of the wrong length fails the hour even if a usable dewpoint is
                // there; the dewpoint is considered only when the humidity is absent.
                if (r.rh2_pct->size() != r.t2_k->size()) {
                    return fmt::format("native F{:03} VPD length mismatch: temperature has {}, RH has {}", hour,
                                       r.t2_k->size(), r.rh2_pct->size());
                }
                return std::nullopt;
            }
            if (!r.td2_k) return fmt::format("native F{:03} missing 2 m RH/dewpoint field for VPD", hour);
            if (r.td2_k->size() != r.t2_k->size()) {
                return fmt::format("native F{:03} VPD length mismatch: temperature has {}, dewpoint has {}", hour,
                                   r.t2_k->size(), r.td2_k->size());
            }
            return std::nullopt;
    }
    return std::nullopt;
}

// The hour's field of the variable (degC, %, degC, hPa) into `out`.
void hourly_field(Variable variable, const HrrrSurfaceSnapshotDecode& r, std::vector<double>& out) {
    // resize keeps the capacity a buffer already has, so a buffer used for an earlier hour of the
    // same grid is filled again without a new allocation.
    const auto shift = [&](const std::vector<double>& kelvin) {
        out.resize(kelvin.size());
        for (std::size_t i = 0; i < kelvin.size(); ++i) out[i] = kelvin[i] - kZeroCelsiusK;
    };
    switch (variable) {
        case Variable::Temperature: shift(*r.t2_k); return;
        case Variable::Dewpoint: shift(*r.td2_k); return;
        case Variable::RelativeHumidity:
            out.resize(r.rh2_pct->size());
            for (std::size_t i = 0; i < out.size(); ++i) {
                // Both comparisons fail for NaN, which stays NaN.
                const double v = (*r.rh2_pct)[i];
                // Limits the humidity to 0-100 %: 100.4 becomes 100 and -0.2 becomes 0. The range
                // product therefore stays within 0-100 too.
                out[i] = v < 0.0 ? 0.0 : (v > 100.0 ? 100.0 : v);
            }
            return;
        case Variable::VapourPressureDeficit:
            out.resize(r.t2_k->size());
            // The same preference as in hour_problem, which checked only the pair chosen there;
            // changing the order in one place alone could read a field that was never checked.
            if (r.rh2_pct) {
                windowed_decoder::vpd_from_rh_hpa(*r.t2_k, *r.rh2_pct, out);
            } else {
                windowed_decoder::vpd_from_dewpoint_hpa(*r.t2_k, *r.td2_k, out);
            }
            return;
    }
}

// The word goes into the strategy text of the metadata, as in "pointwise max-min range of hourly 2
// m dewpoint snapshots across F001-F048".
std::string_view statistic_word(Statistic s) {
    switch (s) {
        case Statistic::Max: return "max";
        case Statistic::Min: return "min";
        case Statistic::Range: return "max-min range";
    }
    return "max";
}

std::string_view variable_words(Variable v) {
    switch (v) {
        case Variable::Temperature: return "2 m temperature";
        case Variable::RelativeHumidity: return "2 m relative humidity";
        case Variable::Dewpoint: return "2 m dewpoint";
        case Variable::VapourPressureDeficit: return "2 m vapor pressure deficit";
    }
    return "2 m temperature";
}

// Used for the values' units and for those of the colour scale, so the two agree. A range in degC
// needs no unit of its own, since the 273.15 offset cancels in a difference.
std::string_view units(Variable v) {
    switch (v) {
        case Variable::Temperature:
        case Variable::Dewpoint: return "degC";
        case Variable::RelativeHumidity: return "%";
        case Variable::VapourPressureDeficit: return "hPa";
    }
    return "degC";
}

DiscreteColorScale scale(std::vector<double> levels, std::vector<vorlant_render::color::Rgba> colors,
                         ExtendMode extend) {
    DiscreteColorScale s;
    s.levels = std::move(levels);
    s.colors = std::move(colors);
    s.extend = extend;
    return s;
}

// One list serves both the extremes and the range of the deficit, whose levels end at different
// values.
std::vector<vorlant_render::color::Rgba> vpd_colors() {
    constexpr std::string_view kHex[] = {"185a91", "2781ac", "43a4b8", "6ebea8", "9ad38e", "c4e27e", "e5e87e", "f7db76",
                                         "f8c366", "f0a355", "e28248", "cf6441", "b84a3d", "9d353c", "80253f"};
    std::vector<vorlant_render::color::Rgba> out;
    for (const std::string_view hex : kHex) out.push_back(vorlant_render::color::Rgba::from_hex(hex));
    return out;
}

// The levels are in the units hourly_field writes, so a change of unit there has to be followed
// here. Temperature and dewpoint share one scale for their ranges.
DiscreteColorScale levels_and_colours(Variable variable, Statistic statistic) {
    using vorlant_render::weather::WeatherPalette;
    const bool range = statistic == Statistic::Range;
    switch (variable) {
        case Variable::Temperature:
            if (range) return windowed_decoder::temp2m_range_scale();
            return scale(rounded_levels(-50, 50.5, 0.5),
                         vorlant_render::weather::temperature_palette_cropped_f(std::pair{-40.0, 120.0}, 201),
                         ExtendMode::Both);
        case Variable::Dewpoint:
            if (range) return windowed_decoder::temp2m_range_scale();
            {
                std::vector<double> levels = rounded_levels(-40, 31, 1);
                // The palette is computed from the levels, so this has to happen before they are
                // moved into the scale on the next line.
                auto colors = vorlant_render::weather::dewpoint_palette_celsius_for_levels(levels);
                return scale(std::move(levels), std::move(colors), ExtendMode::Both);
            }
        case Variable::RelativeHumidity:
            // A range uses the same levels but is extended only at the top, since a maximum minus
            // a minimum does not fall below zero.
            return vorlant_render::weather::palette_scale(WeatherPalette::Rh, rounded_levels(0, 101, 1),
                                                          range ? ExtendMode::Max : ExtendMode::Both, std::nullopt);
        case Variable::VapourPressureDeficit:
            return scale(range ? rounded_levels(0, 32, 2) : rounded_levels(0, 42, 2), vpd_colors(), ExtendMode::Max);
    }
    return windowed_decoder::temp2m_range_scale();
}

// The scale of a variable and statistic, in the variable's units (a range
// in those of the variable too).
DiscreteColorScale snapshot_scale(Variable variable, Statistic statistic) {
    DiscreteColorScale out = levels_and_colours(variable, statistic);
    // Set here for every branch, including the scales that come ready-made from other functions.
    out.units = std::string(units(variable));
    return out;
}

}  // namespace

ProductResult compute_2m_snapshot(HrrrWindowedProduct product, std::size_t nx, std::size_t ny,
                                  const DecodedHours<HrrrSurfaceSnapshotDecode>& snapshot) {
    // Dereferenced without a test: the product must be one of the 2 m snapshot products, for which
    // snapshot_parts has a value.
    const SnapshotProductParts parts = *snapshot_parts(product);
    // Both bounds belong to the window, for example 25 and 48 for the second day.
    const auto [first, last] = day_window_bounds(parts.window);
    std::vector<std::uint16_t> hours = hour_range(first, last);

    // Pointers into the caller's `snapshot`, in hour order, so no decoded grid is copied. They
    // hold only as long as that map is left unchanged, which its const reference ensures within
    // this function.
    std::vector<const HrrrSurfaceSnapshotDecode*> records;
    records.reserve(hours.size());
    for (const std::uint16_t hour : hours) {
        const auto found = snapshot.find(hour);
        // An hour that is absent from the map and an hour whose entry holds an error are told
        // apart: the second passes on its own error.
        if (found == snapshot.end()) return fail(fmt::format("missing native surface snapshot fetch for F{:03}", hour));
        if (!found->second) return fail(found->second.error());
        if (auto problem = hour_problem(parts.variable, hour, *found->second)) return fail(*std::move(problem));
        records.push_back(&*found->second);
    }

    // A range satisfies both conditions and so keeps both extremes; the other two statistics keep
    // one.
    const bool want_max = parts.statistic != Statistic::Min;
    const bool want_min = parts.statistic != Statistic::Max;
    std::optional<std::vector<double>> max, min;
    // These buffers are reused by every group of hours, which limits the converted copies to
    // eight.
    std::vector<std::vector<double>> chunk(std::min(kFoldChunkHours, records.size()));
    // A 48-hour window takes six passes, starting at records 0, 8, 16, 24, 32 and 40, and a
    // 24-hour window three. `count` would shorten a last group that is not full.
    for (std::size_t start = 0; start < records.size(); start += kFoldChunkHours) {
        const std::size_t count = std::min(kFoldChunkHours, records.size() - start);
        for (std::size_t j = 0; j < count; ++j) hourly_field(parts.variable, *records[start + j], chunk[j]);
        // Puts the running extreme in front of the group's fields, so the first pass folds eight
        // fields and later ones nine. The spans only view `running` and `chunk`; the running
        // extreme may be replaced only after the fold over them has returned.
        const auto fold = [&](const std::optional<std::vector<double>>& running) {
            std::vector<std::span<const double>> fields;
            if (running) fields.emplace_back(*running);
            for (std::size_t j = 0; j < count; ++j) fields.emplace_back(chunk[j]);
            return fields;
        };
        // The maximum first, so that a range fails with the maximum's text.
        if (want_max) {
            auto folded = vorlant_calc::windowed::max_window_fields(nx, ny, fold(max));
            if (!folded) return fail(folded.error().message());
            max = *std::move(folded);
        }
        if (want_min) {
            auto folded = windowed_decoder::min_window_fields(nx, ny, fold(min));
            if (!folded) return fail(folded.error());
            min = *std::move(folded);
        }
    }

    ProductValues out;
    // The extremes are dereferenced without a test, which relies on the loop above having run at
    // least once, that is, on a window with at least one hour.
    switch (parts.statistic) {
        case Statistic::Max: out.values = *std::move(max); break;
        case Statistic::Min: out.values = *std::move(min); break;
        case Statistic::Range:
            out.values = *std::move(max);
            // Cut to the shorter of the two, so that the subtraction stays inside both.
            out.values.resize(std::min(out.values.size(), min->size()));
            // The two extremes of a grid point may come from different hours: a maximum of 31.5
            // and a minimum of 18 give 13.5.
            for (std::size_t i = 0; i < out.values.size(); ++i) out.values[i] -= (*min)[i];
            break;
    }
    const std::string label = fmt::format("F{:03}-F{:03}", first, last);
    out.metadata.strategy = fmt::format("pointwise {} of hourly {} snapshots across {}", statistic_word(parts.statistic),
                                        variable_words(parts.variable), label);
    // `hours` is empty of meaning after this move; the window's length below is taken from the
    // bounds instead.
    out.metadata.contributing_forecast_hours = std::move(hours);
    // Both ends count: 48 - 25 + 1 = 24.
    out.metadata.window_hours = static_cast<std::uint16_t>(last - first + 1);
    out.units = std::string(units(parts.variable));
    out.color_scale = snapshot_scale(parts.variable, parts.statistic);
    return out;
}

}  // namespace vorlant_products::windowed::detail
