// Map requests of ABI bands and RGB composites: the band's smooth colour
// ramp or the composite's pixel colours on the scene's navigated grid, a
// Lambert conformal frame of the asked bounds, and the titles.

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "vorlant_base/longitude.hpp"
#include "vorlant_products/lightning/glm.hpp"
#include "vorlant_products/lightning/map.hpp"
#include "vorlant_products/satellite/abi.hpp"
#include "vorlant_products/satellite/render.hpp"
#include "vorlant_products/satellite/rgb.hpp"
#include "vorlant_render/layout.hpp"
#include "vorlant_render/projected_map.hpp"

namespace vorlant_products::satellite::render {
namespace {

using vorlant_render::color::Rgba;
using vorlant_render::request::ChromeScale;
using vorlant_render::request::DiscreteColorScale;
using vorlant_render::request::MapRenderRequest;

double round_half_away(double v) { return std::round(v); }  // std::round rounds halves away from zero

// Clamped before the cast, because converting a double outside the byte's range is undefined.
std::uint8_t channel_byte(double v) { return static_cast<std::uint8_t>(std::clamp(round_half_away(v), 0.0, 255.0)); }

// Each channel, alpha included, is blended on its own and may fall as well as rise: from 200 to
// 100 at t = 0.25 gives 175.
Rgba lerp(const Rgba& a, const Rgba& b, double t) {
    return {channel_byte(a.r + (b.r - a.r) * t), channel_byte(a.g + (b.g - a.g) * t),
            channel_byte(a.b + (b.b - a.b) * t), channel_byte(a.a + (b.a - a.a) * t)};
}

// Levels run from min to max by step, and the stops colour the bins between them. The stops must
// ascend by value, because the search in smooth_scale takes the first one that is not below the
// bin.
struct BandRow {
    double min, max, step;
    std::vector<BandColorStop> stops;
};

BandColorStop s(double v, std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {v, {r, g, b, 255}}; }

// Bands 1 to 6 share row 0, band 7 takes row 1 and band 16 takes row 10, the last. The index is
// not checked, so the band must already be within 1 to 16.
const BandRow& band_row(std::uint8_t band) {
    static const std::array<BandRow, 11> rows{{
        {0, 1, 0.0125,
         {s(0, 3, 5, 8), s(0.18, 24, 29, 35), s(0.36, 61, 69, 78), s(0.56, 118, 128, 138), s(0.76, 190, 197, 204),
          s(1.0, 252, 253, 254)}},
        {240, 430, 2,
         {s(240, 5, 9, 18), s(270, 28, 44, 78), s(295, 58, 85, 103), s(315, 98, 104, 88), s(335, 156, 130, 58),
          s(355, 219, 135, 34), s(375, 224, 61, 31), s(395, 196, 28, 72), s(415, 255, 236, 180),
          s(430, 255, 255, 255)}},
        {184, 268, 1,
         {s(184, 252, 253, 255), s(196, 200, 229, 242), s(210, 66, 129, 195), s(226, 68, 80, 151),
          s(240, 112, 78, 128), s(254, 151, 113, 82), s(260, 90, 80, 65), s(268, 38, 38, 36)}},
        {188, 276, 1,
         {s(188, 252, 253, 255), s(200, 200, 229, 242), s(214, 78, 145, 198), s(230, 68, 80, 151),
          s(244, 112, 78, 128), s(258, 151, 113, 82), s(268, 90, 80, 65), s(276, 38, 38, 36)}},
        {196, 286, 1,
         {s(196, 252, 252, 255), s(208, 194, 224, 239), s(222, 97, 158, 205), s(236, 70, 91, 160),
          s(250, 116, 79, 135), s(264, 159, 117, 84), s(276, 98, 85, 68), s(286, 43, 42, 39)}},
        {188, 325, 1.5,
         {s(188, 255, 255, 255), s(202, 207, 234, 252), s(216, 122, 191, 231), s(230, 76, 124, 190),
          s(244, 84, 78, 139), s(258, 103, 93, 111), s(274, 95, 95, 95), s(292, 61, 61, 61), s(310, 31, 31, 31),
          s(325, 8, 8, 8)}},
        {190, 320, 1.5,
         {s(190, 252, 251, 255), s(205, 201, 223, 245), s(220, 129, 169, 218), s(235, 94, 104, 174),
          s(250, 119, 82, 139), s(265, 153, 112, 91), s(282, 107, 100, 91), s(300, 59, 59, 59),
          s(320, 12, 12, 12)}},
        {188, 328, 1.5,
         {s(188, 255, 255, 255), s(202, 218, 239, 254), s(216, 143, 204, 235), s(230, 83, 146, 202),
          s(244, 67, 91, 154), s(258, 87, 76, 122), s(272, 99, 95, 102), s(288, 72, 72, 72), s(306, 36, 36, 36),
          s(328, 4, 4, 4)}},
        {188, 330, 1.5,
         {s(188, 255, 255, 255), s(204, 225, 238, 250), s(220, 157, 196, 222), s(236, 91, 137, 185),
          s(252, 86, 85, 132), s(268, 102, 96, 101), s(286, 76, 76, 76), s(306, 37, 37, 37), s(330, 5, 5, 5)}},
        {188, 330, 1.5,
         {s(188, 255, 255, 255), s(204, 224, 237, 248), s(220, 158, 193, 216), s(236, 104, 137, 178),
          s(252, 96, 86, 132), s(268, 117, 97, 94), s(286, 83, 78, 72), s(306, 39, 39, 37), s(330, 5, 5, 5)}},
        {188, 315, 1.5,
         {s(188, 255, 255, 255), s(202, 218, 232, 253), s(216, 148, 188, 231), s(230, 91, 120, 194),
          s(244, 95, 80, 151), s(258, 125, 89, 124), s(274, 96, 91, 88), s(294, 48, 48, 48), s(315, 7, 7, 7)}},
    }};
    // Rows: reflectance (1-6), then bands 7 to 16.
    return rows[band <= 6 ? 0 : band - 6];
}

}  // namespace

// The chrome setting the maps are drawn with; their frame's aspect is
// computed with the same one, so that the padded bounds fill the frame.
const vorlant_render::request::ChromeScale kRenderChrome = ChromeScale::Auto{1500, 1300, 1.0f, 2.3f};
// Satellite maps are drawn twice their size and scaled down.
constexpr std::uint32_t kSupersample = 2;

// Seconds are cut off, not rounded: a scan starting at 18:01:59 is labelled 18:01Z.
std::string scan_minute(UtcTime t) {
    return fmt::format("{:%Y-%m-%d %H:%M}Z", std::chrono::floor<std::chrono::minutes>(t));
}

// Returns nothing when the size can be drawn and the refusal's text when it cannot. The pixels are
// counted with the supersampling the maps really use, and a count that comes back empty is refused
// like one that is too large.
std::optional<std::string> frame_size_refusal(std::uint32_t width, std::uint32_t height) {
    using vorlant_render::request::kMaxCanvasPixels;
    const auto pixels = vorlant_render::request::drawn_canvas_pixels(width, height, kSupersample);
    if (width != 0 && height != 0 && pixels && *pixels <= kMaxCanvasPixels) return std::nullopt;
    return vorlant_render::error::VorlantRenderError(
               vorlant_render::error::VorlantRenderError::InvalidCanvasSize{width, height, kSupersample, kMaxCanvasPixels})
        .message();
}

namespace {

netcdf::SatelliteError render_error(const vorlant_render::error::VorlantRenderError& e) {
    return {netcdf::SatelliteError::Kind::Render, e.message()};
}

}  // namespace

namespace {

// Describes the map's projection and crop for the asked bounds. South and north may come in either
// order, while west and east are passed on as given. The colorbar flag must match the request's
// own, since it enters the frame's aspect.
vorlant_render::projected_map::ProjectedMapOptions lambert_options(const Bounds& bounds, double central_lon,
                                                                   bool colorbar, std::uint32_t width,
                                                                   std::uint32_t height) {
    // Visual mode, chrome and supersampling repeat what apply_satellite_frame sets on the request.
    // If one side changes alone, the aspect no longer fits the frame that is drawn.
    const auto aspect = vorlant_render::render::map_frame_aspect_ratio_for_canvas(
        vorlant_render::presentation::ProductVisualMode::OverlayAnalysis, width, height, colorbar, true, true,
        kRenderChrome, kSupersample);
    const auto [west, east, south, north] = bounds;
    vorlant_render::projected_map::ProjectedMapOptions options;
    options.reference_latitude = (south + north) / 2.0;
    options.crop_bounds = vorlant_render::projected_map::GeographicBounds{west, east, std::min(south, north),
                                                                          std::max(south, north)};
    // The lightning dots of the RGB composites are projected with the same 30 and 60 degree
    // parallels and the same central longitude, so these numbers must change in both places
    // together.
    options.projection = vorlant_render::projection::ProjectionSpec::LambertConformal{30.0, 60.0, central_lon};
    options.target_aspect = aspect;
    options.pad_fraction = 0.02;
    options.polygon_margin = 0.5;
    options.line_margin = 0.1;
    return options;
}

// A strictly monotone axis of finite scan angles, inverted piecewise
// linearly: the fractional index of an angle between two of its values,
// continued with the end steps beyond its ends.
struct ScanAxis {
    std::vector<double> v;
    // The mean step, with its sign: negative on an axis that descends.
    double step = 0;
    // The largest distance, in cells, of a value from evenly spaced ones
    // (a file's packed angles may step unevenly).
    double uneven = 0;

    // The first pair sets the direction and each later pair must keep it. Equal neighbours are
    // refused too, so neither the mean step nor the width of a cell can be zero when index divides
    // by them.
    [[nodiscard]] static std::optional<ScanAxis> of(const std::vector<double>& values) {
        const std::size_t n = values.size();
        if (n < 2) return std::nullopt;
        const bool ascending = values[1] > values[0];
        for (std::size_t i = 0; i + 1 < n; ++i) {
            if (!std::isfinite(values[i]) || !std::isfinite(values[i + 1])) return std::nullopt;
            if (ascending ? !(values[i + 1] > values[i]) : !(values[i + 1] < values[i])) return std::nullopt;
        }
        const double step = (values[n - 1] - values[0]) / double(n - 1);
        double uneven = 0;
        // For the values 0, 1, 2.2, 3 the mean step is 1, and the third value lies 0.2 from its
        // even place 2, so uneven is 0.2.
        for (std::size_t i = 0; i < n; ++i) {
            uneven = std::max(uneven, std::abs(values[i] - (values[0] + double(i) * step)) / std::abs(step));
        }
        return ScanAxis{values, step, uneven};
    }

    // Guesses the cell from the mean step, then walks to the one that really holds the angle. On
    // the axis 0, 1, 2.2, 3 the angle 2.1 is guessed into cell 2, steps back to cell 1 and gives 1
    // + 1.1 / 1.2, about 1.92.
    [[nodiscard]] double index(double t) const noexcept {
        const std::size_t last = v.size() - 2;  // the last cell
        const double f = (t - v[0]) / step;
        // Must come before the cast below, as a NaN or an infinity has no integer value. locate
        // turns the NaN into no location.
        if (!std::isfinite(f)) return NAN;
        std::size_t i = f <= 0.0 ? 0 : std::min(static_cast<std::size_t>(f), last);
        // Past the nearly even spacing's guess by a value or two.
        const auto before = [&](std::size_t k) { return step > 0 ? t < v[k] : t > v[k]; };
        while (i > 0 && before(i)) --i;
        while (i < last && !before(i + 1)) ++i;
        // Not clamped: an angle before the first value gives a negative index, and one past the
        // last value gives more than the last index.
        return double(i) + (t - v[i]) / (v[i + 1] - v[i]);
    }
};

// Lets the renderer go from a canvas pixel's latitude and longitude back to a place on the scan
// grid, so that the grid's points need not all be projected. The navigation gives the scan angles,
// the two axes turn them into a fractional column and row, and the optional colour function
// answers for single points.
class FixedGrid final : public vorlant_render::request::LocatedGrid {
public:
    // cell_ is computed from the members, not from the parameters, which have been moved from by
    // then. Members are initialized in the order of their declaration, so x_ and y_ must stay
    // declared before cell_.
    FixedGrid(const abi::GoesAbiScene& scene, ScanAxis x, ScanAxis y, PointColors colors)
        : nav_(scene),
          x_(std::move(x)),
          y_(std::move(y)),
          cell_(std::min(std::abs(x_.step), std::abs(y_.step))),
          colors_(std::move(colors)) {}

    [[nodiscard]] std::size_t nx() const noexcept override { return x_.v.size(); }
    [[nodiscard]] std::size_t ny() const noexcept override { return y_.v.size(); }

    [[nodiscard]] std::optional<vorlant_render::request::GridLocation> locate(double lat,
                                                                             double lon) const noexcept override {
        // No line of sight means no place on the grid for this latitude and longitude.
        const auto los = nav_.line_of_sight(lat, lon);
        if (!los) return std::nullopt;
        // Cells between the line of sight and the limb. Towards the limb a
        // cell's ground grows without bound: the chord of a cell n cells
        // from the limb strays about 1/(16·n) of a cell from its curve.
        const double cells = los->inside_limb / cell_;
        double reach;
        if (los->visible) {
            // Ten cells inside the limb the reach is 0.05 of a cell. It grows towards the limb
            // until it is capped at 3, which happens within a sixth of a cell of it. The small
            // floor keeps a point exactly on the limb from dividing by zero.
            reach = std::min(kLimbReach, 0.5 / std::max(cells, 1e-9));
        } else if (cells < kLimbReach) {
            // Just behind the limb: the chords of the last cells may still
            // cover it.
            reach = kLimbReach;
        } else {
            return std::nullopt;
        }
        // Uneven steps bend the place between the angles: a place
        // interpolated between places may stray by twice their unevenness.
        reach += 2.0 * (x_.uneven + y_.uneven);
        // The x angle runs along the columns and the y angle along the rows, each through its own
        // axis.
        const double column = x_.index(los->x);
        const double row = y_.index(los->y);
        if (!std::isfinite(column) || !std::isfinite(row)) return std::nullopt;
        return vorlant_render::request::GridLocation{column, row, reach};
    }

    [[nodiscard]] std::optional<std::pair<float, float>> point(std::size_t column,
                                                               std::size_t row) const noexcept override {
        return nav_.point(column, row);
    }

    // Without a colour function the grid says it has no colours, and color answers a default value
    // instead of calling an empty function.
    [[nodiscard]] bool colored() const noexcept override { return static_cast<bool>(colors_); }
    [[nodiscard]] vorlant_render::color::Rgba color(std::size_t column, std::size_t row) const noexcept override {
        return colors_ ? colors_(column, row) : vorlant_render::color::Rgba{};
    }

private:
    // Cells searched around a line of sight at the limb.
    static constexpr double kLimbReach = 3.0;

    abi::GridNavigation nav_;
    ScanAxis x_;
    ScanAxis y_;
    double cell_;  // radians of scan angle per cell, the finer axis's
    PointColors colors_;
};

}  // namespace

// Builds the projected map for the given points within the frame of the bounds, and reports a
// failure as a satellite error of the Render kind.
SatResult<vorlant_render::projected_map::ProjectedMap> lambert_map(std::span<const float> lat,
                                                                   std::span<const float> lon, const Bounds& bounds,
                                                                   double central_lon, bool colorbar,
                                                                   std::uint32_t width, std::uint32_t height) {
    auto map = vorlant_render::projected_map::build_projected_map_with_options(
        lat, lon, lambert_options(bounds, central_lon, colorbar, width, height));
    if (!map) return vorlant_base::fail(netcdf::SatelliteError{netcdf::SatelliteError::Kind::Render, map.error().text});
    return std::move(*map);
}

// Returns null when either axis is too short, not finite or not strictly monotone, or when the
// navigation is unusable. That is no error: apply_located_map answers false to a null grid, and
// the map is then built from every point.
std::shared_ptr<const vorlant_render::request::LocatedGrid> fixed_grid(const abi::GoesAbiScene& scene,
                                                                       PointColors colors) {
    auto x = ScanAxis::of(scene.x);
    auto y = ScanAxis::of(scene.y);
    if (!x || !y || !abi::GridNavigation(scene).usable()) return nullptr;
    return std::make_shared<const FixedGrid>(scene, std::move(*x), std::move(*y), std::move(colors));
}

// The request's width, height and supersampling must be set before this is asked. For 3,740,000
// drawn pixels it takes more than 14,960,000 points to answer true. An unknown pixel count answers
// false unless the caller insists through always.
bool locates_pixels(std::size_t points, const MapRenderRequest& request, bool always) {
    // Points per canvas pixel above which taking pixels back is the cheaper
    // way (a full disk at 2 km on an 1100 x 850 map has about eight).
    constexpr std::uint64_t kPointsPerPixel = 4;
    if (always) return true;
    const auto pixels = vorlant_render::request::drawn_canvas_pixels(request.width, request.height, request.supersample);
    return pixels && points > kPointsPerPixel * *pixels;
}

// True means the request has its frame and owns the grid. False leaves the request untouched, and
// the caller must project every point itself. An error means that building the map failed.
SatResult<bool> apply_located_map(vorlant_render::request::MapRenderRequest& request,
                                  std::shared_ptr<const vorlant_render::request::LocatedGrid> grid,
                                  const abi::GoesAbiScene& scene, const Bounds& bounds, double central_lon,
                                  bool colorbar, std::uint32_t width, std::uint32_t height) {
    // The frame comes from the bounds; the grid's points only tell whether
    // any lies within them (and frame a map whose bounds project nowhere,
    // which a map of the southern pole's latitude alone does).
    const auto [west, east, south, north] = bounds;
    // Written as a negated comparison so that a NaN latitude is turned away as well.
    if (!grid || !(std::max(south, north) > -90.0)) return false;
    const abi::GridNavigation nav(scene);
    const std::size_t nx = grid->nx(), ny = grid->ny();
    const auto picks = [](std::size_t n) {
        std::vector<std::size_t> out;
        // Thins an axis to a sample that keeps both ends. For 5424 points the step is 84, giving
        // 0, 84 and so on to 5376, and then 5423 is added. Axes shorter than 128 are taken whole.
        // The axis must not be empty, which holds because a ScanAxis has at least two values.
        const std::size_t step = std::max<std::size_t>(n / 64, 1);
        for (std::size_t i = 0; i < n; i += step) out.push_back(i);
        if (out.back() != n - 1) out.push_back(n - 1);
        return out;
    };
    const vorlant_render::projected_map::GeographicBounds crop{west, east, std::min(south, north), std::max(south, north)};
    std::vector<float> lat, lon;
    bool inside = false;
    for (const std::size_t r : picks(ny)) {
        for (const std::size_t c : picks(nx)) {
            // Points that the navigation cannot place are left out of the sample.
            const auto p = nav.point(c, r);
            if (!p) continue;
            lat.push_back(p->first);
            lon.push_back(p->second);
            inside = inside || crop.contains(p->first, p->second);
        }
    }
    // Bounds small enough to slip between the sampled points end here as well, and the caller then
    // takes the full way.
    if (!inside) return false;
    auto map = lambert_map(lat, lon, bounds, central_lon, colorbar, width, height);
    if (!map) return vorlant_base::fail(std::move(map.error()));
    // These are the coordinates of the sample, not of the grid's nx * ny points, so they must not
    // reach the request as if they were the grid's.
    map->x.clear();
    map->y.clear();
    vorlant_render::request::apply_projected_map(request, *map);
    request.located_grid = std::move(grid);
    return true;
}

// Takes the map by value, so callers hand it over with a move. On return the request owns the
// coordinates.
void apply_map_moving_coordinates(MapRenderRequest& out, vorlant_render::projected_map::ProjectedMap map) {
    // A full disk has tens of millions of grid points: their projected
    // coordinates move into the request instead of being copied.
    std::vector<double> x = std::move(map.x);
    std::vector<double> y = std::move(map.y);
    // Runs with the coordinates already taken out, and before the two lines below, which put them
    // into the request's projected domain.
    vorlant_render::request::apply_projected_map(out, map);
    out.projected_domain->x = std::move(x);
    out.projected_domain->y = std::move(y);
}

// Sets what the satellite maps have in common. It must run before locates_pixels, which reads the
// size and supersampling from the request.
void apply_satellite_frame(MapRenderRequest& out, std::uint32_t width, std::uint32_t height) {
    out.width = width;
    out.height = height;
    out.supersample = kSupersample;
    out.visual_mode = vorlant_render::presentation::ProductVisualMode::OverlayAnalysis;
    out.domain_frame = vorlant_render::request::DomainFrame{5, {0, 0, 0, 255}, 3, true, true, true};
    out.chrome_scale = kRenderChrome;
}

// Cuts the range into bins and gives each the ramp's colour at its midpoint, so there is one
// colour fewer than there are levels. The step must be positive, or the loop would not reach the
// maximum. A range that is empty or reversed leaves one level and no colours.
DiscreteColorScale smooth_scale(const std::vector<BandColorStop>& stops, double minimum, double maximum, double step) {
    std::vector<double> levels;
    if (minimum < maximum) {
        double v = minimum;
        do {
            // Only the stored level is rounded to thousandths, while v keeps the running sum, so
            // the rounding does not pile up: a step of 0.0125 gives 0, 0.013, 0.025.
            levels.push_back(round_half_away(v * 1000.0) / 1000.0);
            v += step;
        } while (v < maximum);
    }
    // The maximum closes the scale even when the step does not divide the range. From 188 to 325
    // by 1.5 the last stepped level is 324.5, and the last bin is only 0.5 wide.
    levels.push_back(maximum);
    std::vector<Rgba> colors;
    if (levels.size() > 1) colors.reserve(levels.size() - 1);
    for (std::size_t j = 0; j + 1 < levels.size(); ++j) {
        const double m = (levels[j] + levels[j + 1]) * 0.5;
        // Without stops the bins still get a default colour each, which keeps the counts of
        // colours and levels in step.
        if (stops.empty()) {
            colors.push_back({});
            continue;
        }
        // Bins at or below the first stop take its colour, so the search below can start at the
        // second stop and look back one.
        if (m <= stops.front().value) {
            colors.push_back(stops.front().color);
            continue;
        }
        std::optional<Rgba> c;
        // For band 7 a midpoint of 255 lies halfway between the stops at 240 and 270, so (5, 9,
        // 18) and (28, 44, 78) blend to (17, 27, 48).
        for (std::size_t k = 1; k < stops.size(); ++k) {
            if (m <= stops[k].value) {
                const double span = stops[k].value - stops[k - 1].value;
                // Two stops at the same value have no span, and t = 0 then avoids dividing by it.
                const double t = span <= 0.0 ? 0.0 : std::clamp((m - stops[k - 1].value) / span, 0.0, 1.0);
                c = lerp(stops[k - 1].color, stops[k].color, t);
                break;
            }
        }
        // No stop at or above the midpoint means the bin lies past the ramp's end, and it takes
        // the last colour.
        colors.push_back(c.value_or(stops.back().color));
    }
    return DiscreteColorScale{std::move(levels), std::move(colors), vorlant_render::request::ExtendMode::Both,
                              std::nullopt};
}

DiscreteColorScale band_scale(std::uint8_t band) {
    const BandRow& row = band_row(band);
    DiscreteColorScale out = smooth_scale(row.stops, row.min, row.max, row.step);
    // Reflectance factor (0 to 1) for the reflective bands, brightness
    // temperature for the emissive ones.
    out.units = band <= 6 ? "reflectance" : "K";
    return out;
}

// Gives the middle meridian going eastwards from west to east. From -130 to -60 the sides become
// 230 and 300, their middle 265, which is 95 degrees west.
double band_center_lon(double west, double east) {
    auto wrap = [](double v) {
        double r = std::fmod(v, 360.0);
        return r < 0.0 ? r + 360.0 : r;
    };
    // fmod keeps the sign of its argument, so wrap adds 360 to a negative remainder and both sides
    // land between 0 and 360.
    const double w = wrap(west);
    const double e = wrap(east);
    // Two different sides naming one meridian are the whole circle, centred
    // on 0 as the composites centre it.
    if (west != east && w == e) return 0.0;
    // An east side smaller than the west one has passed the zero meridian and needs another turn.
    // From -10 to 10 the sides are 350 and 10, and the middle is 360, or 0. Without the added turn
    // it would be 180, the far side of the globe.
    const double sum = w + e + (e < w ? 360.0 : 0.0);
    return vorlant_base::half_turn_longitude(sum * 0.5);
}

// Reads the band's field, dresses the request with scale, titles and frame, and then places it on
// the map. Large grids are first tried with pixels taken back to the grid. If that is not chosen
// or not possible, every point is navigated and projected.
SatResult<MapRenderRequest> build_goes_abi_band_render_request(const GoesAbiBandMapRequest& request) {
    using vorlant_render::error::VorlantRenderError;
    const std::uint8_t band = request.band;
    // Must come before band_scale, whose table lookup does not check the band.
    if (band < 1 || band > 16) {
        return vorlant_base::fail(netcdf::SatelliteError{netcdf::SatelliteError::Kind::InvalidData,
                                                         fmt::format("GOES ABI channel out of range: {}", band)});
    }
    const std::string name = fmt::format("goes_abi_band_{:02}", band);
    const std::string title = fmt::format("Band {}", band);
    DiscreteColorScale scale = band_scale(band);

    auto field = abi::read_goes_abi_field(request.path, request.variable);
    if (!field) return vorlant_base::fail(std::move(field.error()));
    // A reference into field, which has to stay alive to the end. Moving the values out below
    // leaves the scene intact.
    const abi::GoesAbiScene& scene = field->scene;
    const std::size_t nx = scene.x.size();
    const std::size_t ny = scene.y.size();
    // Guards the later steps, which take the values as exactly one per pair of row and column.
    if (nx == 0 || ny == 0 || field->values.size() != nx * ny) {
        return vorlant_base::fail(render_error(VorlantRenderError::InvalidGridShape{nx, ny}));
    }
    // The units of the band's scale: reflectance factor (0 to 1) for the
    // reflective bands, brightness temperature in K for the emissive ones.
    const std::string_view units = band <= 6 ? "reflectance" : "K";
    // The grid's coordinates are filled in below only when the map needs
    // every point's position.
    vorlant_render::request::Field2D f2d{name, std::string(units), vorlant_render::request::LatLonGrid{{}, {}, nx, ny},
                                         std::move(field->values)};

    MapRenderRequest out = MapRenderRequest::contour_only(std::move(f2d));
    // Counted before the scale is moved into the request, since the density settings below still
    // need the number.
    const std::size_t levels = scale.levels.size();
    out.scale = std::move(scale);
    out.colorbar = true;
    out.title = title;
    out.subtitle_left = fmt::format("{} | {}", request.domain_label, scan_minute(scene.start));
    out.subtitle_center.reset();
    out.subtitle_right = fmt::format("{} {}", scene.satellite.as_str(), scene.product);
    render::apply_satellite_frame(out, request.width, request.height);
    // Smooth fills: each bin split four ways once the scale has six levels,
    // sixteen palette steps between neighbouring colours, a continuous bar.
    out.fill_density = 4;
    out.fill_density_min_levels = levels >= 6 ? 6 : MapRenderRequest::kNoLevelLimit;
    out.palette_density = 16;
    out.bar_density = 1;
    out.bar_density_min_levels = MapRenderRequest::kNoLevelLimit;
    out.continuous_colorbar = true;

    const auto [west, east, south, north] = request.bounds;
    const double lon0 = band_center_lon(west, east);
    if (locates_pixels(nx * ny, out, request.always_locate)) {
        auto located = apply_located_map(out, fixed_grid(scene), scene, request.bounds, lon0, true, request.width,
                                         request.height);
        if (!located) return vorlant_base::fail(std::move(located.error()));
        // The request is complete here without latitudes and longitudes, because the located grid
        // answers for positions.
        if (*located) return out;
    }
    // Every scan pixel navigated and projected.
    auto mesh = scene.lat_lon_mesh();
    // Latitudes, longitudes and values are matched by index, so a mesh of another size cannot be
    // used.
    if (mesh.latitudes.size() != nx * ny || mesh.longitudes.size() != mesh.latitudes.size()) {
        return vorlant_base::fail(render_error(VorlantRenderError::InvalidGridShape{nx, ny}));
    }
    // The map reads the mesh's coordinates, so it must be built before they are moved into the
    // request.
    auto map = lambert_map(mesh.latitudes, mesh.longitudes, request.bounds, lon0, true, request.width, request.height);
    if (!map) return vorlant_base::fail(std::move(map.error()));
    out.field.grid.lat = std::move(mesh.latitudes);
    out.field.grid.lon = std::move(mesh.longitudes);
    apply_map_moving_coordinates(out, std::move(*map));
    return out;
}

}  // namespace vorlant_products::satellite::render

namespace vorlant_products::satellite::rgb {

using vorlant_render::request::ChromeScale;
using vorlant_render::request::DiscreteColorScale;
using vorlant_render::request::MapRenderRequest;

// One bin from 0 to 1 in a fully transparent colour. The composite's field holds only zeros, so
// its fill shows nothing and the colours come from the grid's points.
DiscreteColorScale transparent_scale() {
    return DiscreteColorScale{{0.0, 1.0}, {vorlant_render::color::Rgba{0, 0, 0, 0}},
                              vorlant_render::request::ExtendMode::Neither, std::nullopt};
}

// Reads the channels the style asks for, brings them onto the reference channel's grid and mixes
// each point's colour once. The map is then placed in the same two ways as a band map, and
// lightning dots are added when a GLM directory is given. The first failure ends the work and is
// returned.
netcdf::SatResult<MapRenderRequest> build_goes_abi_rgb_composite_render_request(const GoesAbiRgbCompositeRequest& request) {
    using netcdf::SatelliteError;
    using vorlant_render::error::VorlantRenderError;
    auto invalid = [](std::string t) { return SatelliteError{SatelliteError::Kind::InvalidData, std::move(t)}; };
    auto render_error = [](const VorlantRenderError& e) { return SatelliteError{SatelliteError::Kind::Render, e.message()}; };
    const GoesAbiRgbCompositeStyle style = request.style;
    const std::string slug(product_slug(style));
    // A channel without a path fails with an error naming it and the composite, for example C07.
    auto path_of = [&](std::uint8_t ch) -> netcdf::SatResult<std::filesystem::path> {
        const auto it = request.channel_paths.find(ch);
        if (it == request.channel_paths.end()) {
            return vorlant_base::fail(invalid(fmt::format("missing GOES ABI channel C{:02} path for {}", ch, slug)));
        }
        return it->second;
    };

    const std::uint8_t ref_ch = reference_channel(style);
    auto ref_path = path_of(ref_ch);
    if (!ref_path) return vorlant_base::fail(std::move(ref_path.error()));
    // The reference channel's scene supplies the grid, the navigation, the scan time and the
    // subtitles for the whole composite.
    auto reference = abi::read_goes_abi_field(*ref_path, "CMI");
    if (!reference) return vorlant_base::fail(std::move(reference.error()));
    const abi::GoesAbiScene& scene = reference->scene;
    const std::size_t nx = scene.x.size();
    const std::size_t ny = scene.y.size();
    if (nx == 0 || ny == 0) return vorlant_base::fail(render_error(VorlantRenderError::InvalidGridShape{nx, ny}));

    // Checked before the values are moved into the reference channel below.
    if (reference->values.size() != nx * ny) {
        return vorlant_base::fail(render_error(VorlantRenderError::InvalidGridShape{nx, ny}));
    }
    // Each channel as read on the reference grid, point by point.
    std::vector<std::pair<std::uint8_t, std::shared_ptr<const ChannelOnReference>>> read;
    // The reference channel goes through the same type, with its own axes as both source and
    // target, so the loop over the pixels need not treat it apart.
    read.emplace_back(ref_ch, std::make_shared<const ChannelOnReference>(scene.x, scene.y, scene.x, scene.y,
                                                                         std::move(reference->values)));
    for (const std::uint8_t ch : channels(style)) {
        // It was already read above and would otherwise be loaded and stored twice.
        if (ch == ref_ch) continue;
        auto path = path_of(ch);
        if (!path) return vorlant_base::fail(std::move(path.error()));
        auto field = abi::read_goes_abi_field(*path, "CMI");
        if (!field) return vorlant_base::fail(std::move(field.error()));
        // The channel's own axes go along with its values, as its grid need not be the reference
        // one.
        read.emplace_back(ch, std::make_shared<const ChannelOnReference>(scene.x, scene.y, field->scene.x,
                                                                         field->scene.y, std::move(field->values)));
    }
    // Every grid point coloured once: the map reads each point's colour
    // several times (a pixel's three corners, the cells around an edge).
    auto colors = std::make_shared<std::vector<vorlant_render::color::Rgba>>(nx * ny);
    for (std::size_t row = 0; row < ny; ++row) {
        for (std::size_t column = 0; column < nx; ++column) {
            // Indexed by the channel number itself: c[13] is channel 13 and slot 0 stays unused.
            // Channels the style does not read remain 0.
            std::array<float, 17> c{};
            for (const auto& [ch, channel] : read) c[ch] = channel->at(row, column);
            const Rgba p = compose_rgb_pixel(style, c);
            (*colors)[row * nx + column] = vorlant_render::color::Rgba{p[0], p[1], p[2], p[3]};
        }
    }
    // Drops the channels' values, which are no longer needed once the colours are mixed, before
    // the map takes up memory of its own.
    read.clear();
    // Holds a share of the colours, so they live as long as a grid that uses the function. It is
    // asked by column and row, while the storage runs row by row.
    const auto color_at = [colors, nx](std::size_t column, std::size_t row) { return (*colors)[row * nx + column]; };

    const auto [west, east, south, north] = request.bounds;
    const double lon0 = bounds_center_lon(west, east);
    const double ref_lat = (south + north) / 2.0;
    // The field carries zeros because the drawn colours are not taken from its values.
    MapRenderRequest out = MapRenderRequest::contour_only(vorlant_render::request::Field2D{
        slug, "rgba", vorlant_render::request::LatLonGrid{{}, {}, nx, ny}, std::vector<float>(nx * ny, 0.0f)});
    out.scale = transparent_scale();
    out.colorbar = false;
    render::apply_satellite_frame(out, request.width, request.height);
    out.title = std::string(title(style));
    out.subtitle_left = fmt::format("{} | {}", request.label, render::scan_minute(scene.start));
    out.subtitle_center.reset();
    out.subtitle_right = fmt::format("{} {}", scene.satellite.as_str(), scene.product);
    // The grid's points coloured where the map takes them back, or every
    // point navigated, projected and coloured.
    bool located = false;
    // Needs the size set by apply_satellite_frame above.
    if (render::locates_pixels(nx * ny, out, request.always_locate)) {
        auto applied = render::apply_located_map(out, render::fixed_grid(scene, color_at), scene, request.bounds,
                                                 lon0, false, request.width, request.height);
        if (!applied) return vorlant_base::fail(std::move(applied.error()));
        located = *applied;
    }
    if (!located) {
        auto mesh = scene.lat_lon_mesh();
        auto grid =
            vorlant_render::request::LatLonGrid::make(nx, ny, std::move(mesh.latitudes), std::move(mesh.longitudes));
        if (!grid) return vorlant_base::fail(render_error(grid.error()));
        // Empties the shared colours. That is allowed only here, where no located grid was kept
        // that would still read them through color_at.
        auto rgba = vorlant_render::request::RgbaGridField::make(*grid, std::move(*colors));
        if (!rgba) return vorlant_base::fail(render_error(rgba.error()));
        // The grid's coordinates are read here for the last time before the grid moves into the
        // request.
        auto map = render::lambert_map(grid->lat, grid->lon, request.bounds, lon0, false, request.width, request.height);
        if (!map) return vorlant_base::fail(std::move(map.error()));
        out.field.grid = std::move(*grid);
        render::apply_map_moving_coordinates(out, std::move(*map));
        out.set_rgba_grid(std::move(*rgba));
    }

    if (request.glm_dir) {
        auto collected = lightning::collect_glm_lightning_flashes(*request.glm_dir);
        if (!collected) return vorlant_base::fail(std::move(collected.error()));
        std::optional<UtcTime> latest;
        // Looks for the newest flash among all those collected, before the bounds drop some. It
        // becomes the time from which the dots' ages are judged, and the scan's start stands in
        // when there is no flash. The flashes are moved away right after, so this must come first.
        for (const auto& f : collected->flashes) {
            if (!latest || f.time_utc > *latest) latest = f.time_utc;
        }
        const auto kept = lightning::keep_flashes_in_bounds(std::move(collected->flashes), west, east, south, north);
        // Built with the parallels, central longitude and middle latitude given to the map in
        // lambert_options, so that the dots fall on the right places of the drawn frame.
        const auto projection = vorlant_render::projection::LambertConformal::make(30.0, 60.0, lon0, ref_lat);
        const auto dots =
            lightning::lightning_point_overlays(kept, latest.value_or(scene.start), projection, request.glm_max_age_min);
        out.point_markers.clear();
        // Room for the largest possible number, as dots that are not visible are skipped below.
        out.point_markers.reserve(dots.size());
        for (const auto& d : dots) {
            if (d.visible) out.point_markers.push_back(lightning::lightning_dot_marker(d));
        }
        out.subtitle_right = fmt::format("{} {} | GLM {} flashes <= {:.0f} min", scene.satellite.as_str(), scene.product,
                                         kept.size(), request.glm_max_age_min);
    }
    return out;
}

}  // namespace vorlant_products::satellite::rgb
