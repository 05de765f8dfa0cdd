// The hodograph panel and the storm-motion trace.

#include "pellorin/render/hodograph.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelvane_math/composite.hpp"
#include "pixels.hpp"
#include "text_place.hpp"

namespace pellorin::render::hodograph {

namespace {

using canvas::Canvas;
using canvas::Color;
using canvas::rgba;
using namespace render::detail;

// Gives the trace segments and the shafts of the storm-relative arrows the same stroke, so a
// change here alters both.
void three_lines(Canvas& c, double x0, double y0, double x1, double y1, Color color) {
    offset_lines(c, x0, y0, x1, y1, 1, color);
}

// Degrees per radian, 180 / pi.
constexpr double kDeg = 57.29577951308232;

// (direction the motion comes from, speed), calm below 0.01 kt.
std::pair<double, double> dir_spd(double u, double v) {
    // NaN components give a NaN speed, which fails the calm test below and comes out as NaN
    // direction and speed.
    const double speed = std::hypot(u, v);
    // A vector this short has no meaningful direction, so calm comes back as plain zeros and
    // prints as "000/0".
    if (speed < 0.01) return {0.0, 0.0};
    // atan2(u, v) is the compass bearing the wind blows toward, and the half turn makes it the
    // bearing it comes from. For u = 10, v = 0 that is 90 + 180 = 270, a west wind. For u = 0, v =
    // -10 it is 180 + 180 = 360, which the next line folds to 0.
    double d = std::atan2(u, v) * kDeg + 180.0;
    if (d >= 360.0) d -= 360.0;
    if (d < 0.0) d += 360.0;
    return {d, speed};
}

// A height band's legend text together with the colour its stretch of the trace is drawn in.
struct Band {
    const char* label;
    Color color;
};
// The order matters twice: band_color picks entries by index, and the legend loops in
// draw_hodograph walk the six entries by position. Adding or moving a band means changing both.
constexpr Band kBands[] = {{"0-1 KM", rgba(255, 30, 30)},  {"1-3 KM", rgba(255, 165, 0)},
                           {"3-6 KM", rgba(255, 255, 0)},  {"6-9 KM", rgba(0, 230, 0)},
                           {"9-12 KM", rgba(50, 130, 255)}, {"12+ KM", rgba(200, 80, 255)}};

// Takes metres above ground. The limits are exclusive at the top, so exactly 1000 m already
// belongs to "1-3 KM".
Color band_color(double h) {
    if (h < 1000) return kBands[0].color;
    if (h < 3000) return kBands[1].color;
    if (h < 6000) return kBands[2].color;
    if (h < 9000) return kBands[3].color;
    if (h < 12000) return kBands[4].color;
    return kBands[5].color;
}

// Both ranges include their end pixel, so a caller holding a box with exclusive right and bottom
// edges has to pass them less one, as on_box does. Only x is clamped here; y goes to blend_px as
// given.
void darken(Canvas& c, std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1) {
    x0 = std::max<std::int64_t>(x0, 0);
    x1 = std::min<std::int64_t>(x1, std::int64_t{c.width} - 1);
    for (std::int64_t y = y0; y <= y1; ++y) {
        for (std::int64_t x = x0; x <= x1; ++x) blend_px(c, x, y, rgba(10, 10, 22, 180));
    }
}

// Kept in one place because the full panel and the no-data panel both measure and draw it.
constexpr std::string_view kHodographTitle = "Hodograph (kts)";

// The panel's ground and frame.
void draw_panel_ground(Canvas& c, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    // The column bounds are worked out in 64 bits, so x + w cannot overflow for a panel placed far
    // off the canvas.
    const std::int64_t W = c.width;
    for (std::int64_t yy = y; yy < std::int64_t{y} + h; ++yy) {
        for (std::int64_t xx = std::max<std::int64_t>(x, 0); xx <= std::min<std::int64_t>(std::int64_t{x} + w - 1, W - 1); ++xx) {
            set_px(c, xx, yy, rgba(18, 18, 32));
        }
    }
    c.draw_rect(x, y, w, h, rgba(50, 50, 70));
}

}  // namespace

// Three zero-padded digits of direction, then whole knots: u = -5, v = -8.66 comes from 30 degrees
// at 10 kt and reads "030/10".
std::string direction_speed_text(double u, double v) {
    const auto [d, s] = dir_spd(u, v);
    return fmt::format("{:03.0f}/{:.0f}", d, s);
}

// Samples the wind for the trace, then derives the storm motions, and only then the values that
// depend on the chosen storm: the critical angle and the storm-relative layers. A failure in the
// Bunkers, Corfidi or mean-wind step returns that error and drops the whole result, while a
// missing critical angle or layer is tolerated.
winds::WindResult<HodographData> hodograph_data_from_profile(const profile::Profile& prof) {
    HodographData out;
    const double hs = prof.hght[prof.sfc];
    // Takes metres above ground and adds the surface height, since the profile looks pressures up
    // by its own height values. Every height in this function goes through here before it reaches
    // a wind routine, because those take pressures.
    const auto p_at = [&](double h) { return prof.pres_at_height(hs + h); };
    // Samples from 0 to 14000 m in steps of 100 m, at most 141 points.
    for (int k = 0; k <= 140; ++k) {
        const double h = 100.0 * k;
        const double p = p_at(h);
        // A height with no pressure or no wind is skipped, not filled in. The trace can therefore
        // have gaps, start above the ground or be empty, and readers must use the stored height,
        // never the index.
        if (!std::isfinite(p)) continue;
        const auto [u, v] = prof.interp_wind(p);
        if (std::isfinite(u) && std::isfinite(v)) out.trace.push_back({h, u, v});
    }
    auto bunkers = winds::non_parcel_bunkers_motion(prof);
    if (!bunkers) return std::unexpected(std::move(bunkers).error());
    // The order of the pair matters: right mover first, left mover second.
    std::tie(out.right_motion, out.left_motion) = *bunkers;
    out.right_label = direction_speed_text(out.right_motion.first, out.right_motion.second) + " RM";
    out.left_label = direction_speed_text(out.left_motion.first, out.left_motion.second) + " LM";
    auto corfidi = winds::corfidi_mcs_motion(prof);
    if (!corfidi) return std::unexpected(std::move(corfidi).error());
    std::tie(out.up_motion, out.down_motion) = *corfidi;
    out.up_label = "UP=" + direction_speed_text(out.up_motion.first, out.up_motion.second);
    out.down_label = "DN=" + direction_speed_text(out.down_motion.first, out.down_motion.second);
    // The layer runs from the surface to 6 km. The two closing zeros are the storm motion, so this
    // mean is relative to the ground, unlike the layer means further down.
    auto mean = winds::mean_wind_npw(prof, prof.pres[prof.sfc], p_at(6000.0), -1.0, 0.0, 0.0);
    if (!mean) return std::unexpected(std::move(mean).error());
    out.mean_motion = *mean;
    out.mean_label = "MW=" + direction_speed_text(out.mean_motion.first, out.mean_motion.second);

    // The storm of the station's hemisphere: in the south the left mover,
    // whose inflow a mirrored northern column's right mover becomes.
    out.left_mover = kelvane_math::composite::supercell_storm(prof.station.lat).left_mover;
    // This one choice feeds both the critical angle and the storm-relative layers. The drawing
    // code repeats it from left_mover, so the arrows start at the storm their winds were computed
    // against.
    const auto [stu, stv] = out.left_mover ? out.left_motion : out.right_motion;
    // On failure the field keeps its initial value and the rest of the panel is still built.
    if (auto ca = winds::critical_angle(prof, stu, stv)) out.critical_angle = *ca;

    // These point into out.trace, which must not grow while they are in use.
    const std::array<double, 3>* ground = nullptr;
    const std::array<double, 3>* at3 = nullptr;
    // The ground point is the first sample below 100 m and then stays fixed, while a later sample
    // within 200 m of 3 km replaces an earlier one.
    for (const auto& pt : out.trace) {
        if (!ground && pt[0] < 100.0) ground = &pt;
        if (std::fabs(pt[0] - 3000.0) < 200.0) at3 = &pt;
    }
    if (ground && at3) {
        // Directions wrap at north, so the raw difference is brought back to within half a turn.
        // From 350 at the ground to 20 aloft gives 20 - 350 = -330, and adding 360 makes it 30
        // degrees of veering, clockwise.
        double d = dir_spd((*at3)[1], (*at3)[2]).first - dir_spd((*ground)[1], (*ground)[2]).first;
        if (d > 180.0) d -= 360.0;
        if (d < -180.0) d += 360.0;
        out.veering_0_3km = d;
    }

    // Bottom and top of each layer in metres above ground.
    const std::tuple<double, double, const char*> layers[] = {
        {0.0, 2000.0, "0-2 KM SR"}, {4000.0, 6000.0, "4-6 KM SR"}, {8000.0, 10000.0, "8-10 KM SR"}};
    for (const auto& [a, b, label] : layers) {
        const double pa = p_at(a), pb = p_at(b);
        // A sounding that ends below a layer's top simply lacks that layer, so sr_layers holds
        // between none and three entries.
        if (!std::isfinite(pa) || !std::isfinite(pb)) continue;
        // Passing the storm's motion makes the mean storm-relative: the result is an offset from
        // the storm, not a wind to plot from the centre.
        if (auto r = winds::mean_wind_npw(prof, pa, pb, -1.0, stu, stv)) {
            out.sr_layers.push_back({label, r->first, r->second});
        }
    }
    return out;
}

// Judges by the turning of the wind between the ground and 3 km alone. With a left mover the sign
// is flipped, so a turn of -20 degrees counts as +20 and gives "WAA".
std::string_view temperature_advection(const HodographData& d) {
    // Turning toward warm advection: clockwise in the north, counter-clockwise in the south.
    const double warm_turning = d.left_mover ? -d.veering_0_3km : d.veering_0_3km;
    // Turning of up to half a degree either way, both limits included, counts as neutral.
    if (warm_turning > 0.5) return "WAA";
    if (warm_turning < -0.5) return "CAA";
    return "NEUTRAL";
}

// Finds the speed at the outer ring, and so the scale of the whole plot. Whatever is drawn by wind
// speed has to be considered here, or it could land outside the rings.
double outer_ring_kt(const HodographData& d) {
    double fastest = 0.0;
    const auto take = [&](double u, double v) {
        const double speed = std::hypot(u, v);
        // Non-finite speeds are passed over, so one bad motion cannot spoil the scale.
        if (std::isfinite(speed)) fastest = std::max(fastest, speed);
    };
    for (const auto& pt : d.trace) take(pt[1], pt[2]);
    for (const Wind& m : {d.right_motion, d.left_motion, d.mean_motion, d.up_motion, d.down_motion}) {
        take(m.first, m.second);
    }
    // The storm-relative arrows start at the storm's marker and reach 0.6 of
    // the way to their layer's mean wind.
    const Wind storm = d.left_mover ? d.left_motion : d.right_motion;
    // The 0.6 has to match the factor draw_hodograph uses for the arrow tips. With the storm at
    // (30, 10) and a layer at (20, 0), the tip counted here is (42, 10).
    for (const SRWindLayer& l : d.sr_layers) take(storm.first + 0.6 * l.sr_u, storm.second + 0.6 * l.sr_v);
    // Rings every 20 kt to 80 kt hold most soundings; a faster profile gets
    // four rings 10 kt apart times whatever keeps its fastest wind inside
    // (a jet of 161 to 200 kt: rings every 50 kt to 200 kt).
    if (fastest <= 80.0) return 80.0;
    // Rounding up to a multiple of 40 keeps the four ring speeds at whole tens: 95 kt gives
    // ceil(2.375) = 3, so 120 kt with rings every 30.
    return 4.0 * 10.0 * std::ceil(fastest / 40.0);
}

// Pulls a wanted label position back into the plot area, 12 px in from the sides and at least 44
// px below the panel's top. Ring labels stop 8 px higher at the bottom than others: with h = 200
// the lowest y is y + 160 for a ring and y + 168 otherwise.
std::pair<std::int32_t, std::int32_t> place_label(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                                                  std::int32_t tw, std::int64_t lx, std::int64_t ly, bool ring) {
    const std::int64_t plot_h = h - 38 > 90 ? h - 38 : 90;
    // The upper limits are never allowed below the lower ones, because std::clamp is undefined for
    // a reversed range. Text too wide for the panel is pinned to the left limit instead.
    const std::int64_t xmax = std::max<std::int64_t>(std::int64_t{x} + 12, std::int64_t{x} + w - 12 - tw);
    const std::int64_t ymax = std::max<std::int64_t>(std::int64_t{y} + 44, std::int64_t{y} + plot_h + (ring ? -2 : 6));
    return {static_cast<std::int32_t>(std::clamp<std::int64_t>(lx, std::int64_t{x} + 12, xmax)),
            static_cast<std::int32_t>(std::clamp<std::int64_t>(ly, std::int64_t{y} + 44, ymax))};
}

void draw_text_with_bg(Canvas& c, std::string_view text, std::int32_t x, std::int32_t y, Color color) {
    const std::int32_t tw = Canvas::text_width_scaled(text, 1);
    // Darkened before the text is drawn, so the backing dims what lies beneath and not the
    // letters.
    darken(c, std::int64_t{x} - 2, std::int64_t{x} + tw + 1, std::int64_t{y} - 2, std::int64_t{y} + 15);
    c.draw_text_scaled(text, x, y, color, 1);
}

namespace {

// Positions around a mark at (px, py) for a text whose ink box at (0, 0) is
// `ink`, nearest first: at `gap` pixels from the mark beside it (right,
// left), above, below, on the diagonals and between them, then further out.
std::vector<TextAt> around(std::int64_t px, std::int64_t py, const TextBox& ink, std::int64_t gap) {
    // Directions in sixteenths of a turn, x to the right, y downward.
    static constexpr int kOrder[] = {0, 8, 12, 4, 14, 2, 10, 6, 15, 1, 9, 7, 13, 3, 11, 5};
    std::vector<TextAt> out;
    const double w = double(ink.right - ink.left), h = double(ink.bottom - ink.top);
    // Tries sixteen directions at 21 distances, 6 px apart, before going further out. The order of
    // the result is the order of preference, 336 positions in all.
    for (std::int64_t d = gap; d <= gap + 120; d += 6) {
        for (const int k : kOrder) {
            const double a = k * std::numbers::pi / 8.0;
            // The box's centre, so that the box keeps d pixels off the mark.
            const double cx = double(px) + std::cos(a) * (double(d) + w / 2.0);
            // The offset grows with half the box's size, so on an axis the gap is exact: with d =
            // 9 and a box 40 px wide, the centre sits 29 px to the right of the mark and the left
            // edge 9 px.
            const double cy = double(py) + std::sin(a) * (double(d) + h / 2.0);
            // Turns the box's corner back into a text origin. The ink does not have to start at
            // the origin, so its offset is taken off.
            out.push_back({to_int(std::round(cx - w / 2.0)) - static_cast<std::int32_t>(ink.left),
                           to_int(std::round(cy - h / 2.0)) - static_cast<std::int32_t>(ink.top)});
        }
    }
    return out;
}

// A text along with the origin the placer granted it, kept until the drawing phase.
struct Placed {
    std::string text;
    TextAt at;
};

}  // namespace

void draw_hodograph_no_data(Canvas& c, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    const vorlant_render::text::TextPanel panel("hodograph", {x, y, std::int64_t{x} + w, std::int64_t{y} + h});
    draw_panel_ground(c, x, y, w, h);
    c.draw_text_scaled(kHodographTitle, x + (w - Canvas::text_width_scaled(kHodographTitle, 2)) / 2, y + 3,
                       rgba(100, 190, 255), 2);
    c.draw_text_scaled("No Data", x + w / 2 - 24, y + h / 2, rgba(140, 140, 150), 1);
}

// Works in two phases: first every text gets its place, then the panel is painted. They cannot be
// merged, because texts claim room by importance while painting goes from back to front. Boxes
// reserved in the first phase must match the shapes painted in the second.
void draw_hodograph(Canvas& c, const HodographData& d, std::int32_t x, std::int32_t y, std::int32_t w,
                    std::int32_t h) {
    const std::int64_t W = c.width;
    const vorlant_render::text::TextPanel panel("hodograph", {x, y, std::int64_t{x} + w, std::int64_t{y} + h});
    const std::int32_t plot_h = h - 38 > 90 ? h - 38 : 90;
    // The centre sits 32 px below the middle of the plot height, which keeps the rings clear of
    // the title. For h = 438 and a wide enough panel, the outer ring runs from y + 40 to y + 424.
    const std::int32_t cx = x + w / 2, cy = y + plot_h / 2 + 32;
    // The lower limit of 38 leaves the outer ring a radius of at least 30 px in a tiny panel.
    const std::int32_t R = std::max(std::min(plot_h, w - 16) / 2, 38);
    // The outer ring holds the fastest wind drawn (it stayed at 80 kt, and a
    // 200 kt jet ran off the panel with its motions and their labels).
    const double outer = outer_ring_kt(d);
    const double ring_step = outer / 4.0;
    // Pixels per knot. With R = 200 and an 80 kt outer ring this is 192 / 80 = 2.4, so 20 kt lies
    // 48 px from the centre.
    const double s = (R - 8) / outer;
    // v is subtracted because a northward wind points up while y grows downward.
    const auto px_of = [&](double u, double v) { return std::pair<double, double>{cx + s * u, cy - s * v}; };
    const auto ink_at_origin = [](std::string_view t, std::int32_t scale) {
        return Canvas::text_ink_box(t, 0, 0, scale);
    };

    // Where every text goes, by importance: title, legend, the two lines
    // below the plot, the heights on the trace, the motions, the
    // storm-relative layers, the rings' speeds. None covers another; a label
    // that finds no room is left out.
    TextPlacer texts({x, y, std::int64_t{x} + w, std::int64_t{y} + h});
    // Offers the placer a single position: the text goes exactly there or, if that room is taken,
    // nowhere.
    const auto fixed = [&](const std::string& t, std::int32_t scale, std::int32_t tx, std::int32_t ty,
                           std::int64_t margin = 1) {
        const TextAt at{tx, ty};
        return texts.place(t, scale, std::span(&at, 1), margin);
    };
    const std::string title(kHodographTitle);
    const auto title_at = fixed(title, 2, x + (w - Canvas::text_width_scaled(title, 2)) / 2, y + 3);

    struct LegendEntry {
        std::int64_t x, y;
        std::optional<TextAt> at;
    };
    std::vector<LegendEntry> legend;
    // Two columns of three rows, filled downward: entry 4 is column 1, row 1. The last row starts
    // 26 px above the panel's bottom.
    for (int i = 0; i < 6; ++i) {
        const int col = i / 3, row = i % 3;
        const std::int64_t lx = std::int64_t{cx} + 10 + ((std::max(w / 2, 100) - 20) * std::int64_t{col}) / 2;
        const std::int64_t ly = std::int64_t{y} + h - 62 + 18 * row;
        // The swatch's own pixels, with exclusive right and bottom edges. It is reserved whether
        // or not its label finds room, since it is drawn either way.
        texts.reserve({lx, ly + 3, lx + 12, ly + 13});
        legend.push_back({lx, ly, fixed(kBands[i].label, 1, to_int(double(lx + 16)), to_int(double(ly)))});
    }

    // The critical angle over the temperature advection, both inside the
    // panel's bottom edge.
    const double ca = d.critical_angle;
    const std::string angle_text = fmt::format("Critical Angle = {:.0f} deg", ca);
    // The highlight tests the unrounded angle, with 80 and 120 both included.
    const Color angle_colour = (ca >= 80.0 && ca <= 120.0) ? rgba(255, 210, 80) : rgba(240, 240, 240);
    std::string advection = "Temp Adv: NEUTRAL";
    Color advection_colour = rgba(150, 150, 165);
    if (const std::string_view a = temperature_advection(d); a == "WAA") {
        advection = "Temp Adv: WAA (WARM)";
        advection_colour = rgba(255, 210, 80);
    } else if (a == "CAA") {
        advection = "Temp Adv: CAA (COLD)";
        advection_colour = rgba(100, 160, 255);
    }
    const TextBox advection_ink = ink_at_origin(advection, 2);
    // The two lines are stacked from the bottom up using their real ink, not a font height. This
    // one's ink ends 4 px above the panel's edge, and the angle's ink ends 4 px above the top of
    // this one.
    const std::int64_t advection_y = std::int64_t{y} + h - 4 - advection_ink.bottom;
    const auto advection_at = fixed(advection, 2, x + 6, static_cast<std::int32_t>(advection_y));
    const std::int64_t angle_y = advection_y + advection_ink.top - 4 - ink_at_origin(angle_text, 2).bottom;
    const auto angle_at = fixed(angle_text, 2, x + 6, static_cast<std::int32_t>(angle_y));

    // The trace's kilometre marks; the major ones carry their height.
    struct Mark {
        // Centre and radius in pixels; the height picks the colour of the outline.
        std::int32_t x, y, r;
        double height;
        std::optional<Placed> label;
    };
    std::vector<Mark> marks;
    if (d.trace.size() >= 2 && d.trace.back()[0] >= 0.0) {
        const double top = d.trace.back()[0];
        // One mark per whole kilometre up to the highest sample: a trace ending at 5400 m gets
        // marks 0 to 5.
        for (int k = 0; 1000.0 * k <= top; ++k) {
            const double t = 1000.0 * k;
            std::optional<std::pair<double, double>> wind;
            for (std::size_t i = 0; i + 1 < d.trace.size() && !wind; ++i) {
                const auto &a = d.trace[i], &b = d.trace[i + 1];
                // Accepts a segment in either height order and stops at the first that contains t.
                if (!((a[0] <= t && t <= b[0]) || (a[0] >= t && t >= b[0]))) continue;
                // Two samples less than a metre apart in height would make the division below blow
                // up, so the first one's wind is used as it is.
                if (std::fabs(b[0] - a[0]) >= 1.0) {
                    // If the 1000 m sample is missing, the segment from 900 to 1100 gives f = 0.5,
                    // halfway between the two winds.
                    const double f = (t - a[0]) / (b[0] - a[0]);
                    wind = {a[1] + f * (b[1] - a[1]), a[2] + f * (b[2] - a[2])};
                } else {
                    wind = {a[1], a[2]};
                }
            }
            // No segment contains t, for example when the trace starts above the ground. The
            // nearest sample stands in if it is within 200 m: a trace starting at 150 m still gets
            // its 0 mark, one starting at 300 m does not.
            if (!wind) {
                const std::array<double, 3>* best = nullptr;
                for (const auto& pt : d.trace) {
                    if (!best || std::fabs(pt[0] - t) < std::fabs((*best)[0] - t)) best = &pt;
                }
                if (best && std::fabs((*best)[0] - t) <= 200.0) wind = {(*best)[1], (*best)[2]};
            }
            if (!wind) continue;
            const auto [fx, fy] = px_of(wind->first, wind->second);
            // The ground and the heights where the colour bands change get the larger, numbered
            // discs.
            const bool major = k == 0 || k == 1 || k == 3 || k == 6 || k == 9 || k == 12;
            marks.push_back({to_int(fx), to_int(fy), major ? 7 : 4, t, std::nullopt});
            if (major) {
                const std::string label = fmt::format("{}", k);
                // The number is centred on its own disc and takes no margin, so that it fits
                // inside.
                if (auto at = fixed(label, 1, marks.back().x - Canvas::text_width_scaled(label, 1) / 2,
                                    marks.back().y - 7, 0)) {
                    marks.back().label = Placed{label, *at};
                }
            }
        }
    }
    // Reserved only once the numbers are placed. A disc reserved earlier would block the number
    // meant to sit on it.
    for (const Mark& m : marks) texts.reserve({m.x - m.r, m.y - m.r, m.x + m.r + 1, m.y + m.r + 1});

    // The motions: their marks, then their labels beside them.
    const auto marker = [&](const Wind& m) {
        const auto [fx, fy] = px_of(m.first, m.second);
        return std::pair<std::int32_t, std::int32_t>{to_int(fx), to_int(fy)};
    };
    const auto [rx, ry] = marker(d.right_motion);
    const auto [lx, ly] = marker(d.left_motion);
    const auto [mx, my] = marker(d.mean_motion);
    const auto [ux, uy] = marker(d.up_motion);
    const auto [dx, dy] = marker(d.down_motion);
    // The five boxes follow the shapes drawn further down, with one added on the right and bottom
    // because those edges are exclusive. They are claimed before any motion label is placed, so no
    // label can settle on another motion's mark.
    texts.reserve({rx - 6, ry - 6, rx + 7, ry + 7});
    texts.reserve({lx - 7, ly - 8, lx + 8, ly + 8});
    texts.reserve({mx - 5, my - 5, mx + 6, my + 6});
    texts.reserve({ux - 5, uy - 5, ux + 6, uy + 6});
    texts.reserve({dx - 5, dy - 5, dx + 6, dy + 6});
    constexpr std::int64_t kBoxMargin = 2;
    // A label beside its mark, tied to it by a thin line when it had to move
    // away from it.
    struct Tag {
        // px and py are the mark the label belongs to, and gap is the distance first tried. The
        // leader line is judged against both.
        Placed label;
        std::int32_t px, py;
        std::int64_t gap;
        Color color;
    };
    std::vector<Tag> tags;
    // A label without room is dropped here and never reaches the drawing loops; its mark is drawn
    // all the same.
    const auto tag = [&](const std::string& label, std::int32_t px, std::int32_t py, std::int64_t gap, Color col) {
        if (auto at = texts.place(label, 1, around(px, py, ink_at_origin(label, 1), gap), kBoxMargin)) {
            tags.push_back({{label, *at}, px, py, gap, col});
        }
    };
    // The order of these calls is the priority for room. The gaps exceed each mark's reach by 2 or
    // 3 px, which leaves space for the 2 px box margin.
    tag(d.right_label, rx, ry, 9, rgba(255, 50, 50));
    tag(d.left_label, lx, ly, 10, rgba(60, 130, 255));
    tag(d.mean_label, mx, my, 8, rgba(210, 210, 210));
    tag(d.up_label, ux, uy, 7, rgba(255, 180, 60));
    tag(d.down_label, dx, dy, 7, rgba(60, 220, 255));

    // The storm-relative arrows start at the hemisphere's storm.
    const std::int32_t sx = d.left_mover ? lx : rx, sy = d.left_mover ? ly : ry;
    const Color layer_colour = rgba(180, 255, 180, 200);
    std::vector<std::pair<double, double>> arrow_tips;
    for (const SRWindLayer& layer : d.sr_layers) {
        // Pixels from the storm's marker, not from the centre, since the layer's wind is
        // storm-relative. At 2.4 px per knot, sr_u = 20 puts the tip 28.8 px to the right.
        const double tx = sx + s * layer.sr_u * 0.6, ty = sy - s * layer.sr_v * 0.6;
        arrow_tips.push_back({tx, ty});
        std::string label = layer.label;
        // Shortens "0-2 KM SR" to "0-2" by cutting the six characters of the suffix.
        for (std::size_t pos; (pos = label.find(" KM SR")) != std::string::npos;) label.erase(pos, 6);
        tag(label, to_int(tx), to_int(ty), 4, layer_colour);
    }

    // Each ring's speed just outside it: on the axis to the right, else to
    // the left, below or above.
    std::vector<std::optional<Placed>> ring_labels;
    for (int i = 1; i <= 4; ++i) {
        const double r = ring_step * i;
        const std::string label = fmt::format("{:.0f}", r);
        const TextBox ink = ink_at_origin(label, 2);
        const std::int64_t rr = to_int(s * r), iw = ink.right - ink.left, ih = ink.bottom - ink.top;
        // Takes the wanted top left corner of the ink and returns the text origin that puts it
        // there.
        const auto at = [&](std::int64_t left, std::int64_t top) {
            return TextAt{static_cast<std::int32_t>(left - ink.left), static_cast<std::int32_t>(top - ink.top)};
        };
        // Tried in this order; the last two repeat the right and left positions just below the
        // horizontal axis.
        const TextAt candidates[] = {at(cx + rr + 4, cy - ih - 2),      at(cx - rr - 4 - iw, cy - ih - 2),
                                     at(cx + 4, cy + rr + 4),           at(cx + 4, cy - rr - 4 - ih),
                                     at(cx + rr + 4, cy + 2),           at(cx - rr - 4 - iw, cy + 2)};
        const auto placed = texts.place(label, 2, candidates, kBoxMargin + 1);
        // An empty entry is stored when there is no room, because the drawing loop finds a ring's
        // label by the ring's index.
        ring_labels.push_back(placed ? std::optional<Placed>{Placed{label, *placed}} : std::nullopt);
    }

    // Drawing, layer by layer.
    const auto on_box = [&](const Placed& l, std::int32_t scale, Color col, std::int64_t margin) {
        // The backing grows by the margin the text was placed with, so it should stay within the
        // room claimed for it.
        const TextBox box = Canvas::text_ink_box(l.text, l.at.first, l.at.second, scale).grown(margin);
        darken(c, box.left, box.right - 1, box.top, box.bottom - 1);
        c.draw_text_scaled(l.text, l.at.first, l.at.second, col, scale);
    };
    // Has to come first, because it paints over the whole panel.
    draw_panel_ground(c, x, y, w, h);
    if (title_at) c.draw_text_scaled(title, title_at->first, title_at->second, rgba(100, 190, 255), 2);

    for (std::size_t i = 0; i < 4; ++i) {
        // Rings and their labels go down before the trace, so the wind data stays on top where
        // they meet.
        c.draw_circle(cx, cy, to_int(s * ring_step * double(i + 1)), rgba(40, 40, 52));
        if (ring_labels[i]) on_box(*ring_labels[i], 2, rgba(130, 130, 155), kBoxMargin + 1);
    }
    // outer * s is R - 8 again, so the axes end at the outer ring.
    const std::int32_t ext = to_int(outer * s);
    for (std::int64_t xx = cx - ext; xx <= cx + ext; ++xx) set_px(c, xx, cy, rgba(55, 55, 70));
    for (std::int64_t yy = cy - ext; yy <= cy + ext; ++yy) set_px(c, cx, yy, rgba(55, 55, 70));

    if (d.trace.size() >= 2) {
        for (std::size_t i = 0; i + 1 < d.trace.size(); ++i) {
            const auto [x0, y0] = px_of(d.trace[i][1], d.trace[i][2]);
            const auto [x1, y1] = px_of(d.trace[i + 1][1], d.trace[i + 1][2]);
            // A segment takes the colour of its later sample. Where skipped samples leave a long
            // segment across a band limit, the whole of it gets that one colour.
            three_lines(c, x0, y0, x1, y1, band_color(d.trace[i + 1][0]));
        }
    }
    for (const Mark& m : marks) {
        c.fill_circle(m.x, m.y, m.r, rgba(255, 255, 255));
        c.draw_circle(m.x, m.y, m.r, band_color(m.height));
        if (m.label) c.draw_text_scaled(m.label->text, m.label->at.first, m.label->at.second, rgba(10, 10, 22), 1);
    }

    c.fill_circle(rx, ry, 6, rgba(255, 50, 50));
    c.draw_circle(rx, ry, 6, rgba(255, 255, 255, 200));
    c.fill_triangle(lx, ly - 8, lx - 7, ly + 7, lx + 7, ly + 7, rgba(60, 130, 255));
    c.draw_circle(lx, ly, 7, rgba(255, 255, 255, 140));
    c.draw_circle(mx, my, 5, rgba(210, 210, 210));
    // The upwind motion is a diagonal cross, both strokes running from -5 to +5 px; the downwind
    // one below is an upright cross of the same reach.
    for (int i = 0; i <= 10; ++i) {
        set_px(c, std::int64_t{ux} - 5 + i, std::int64_t{uy} - 5 + i, rgba(255, 180, 60));
        set_px(c, std::int64_t{ux} - 5 + i, std::int64_t{uy} + 5 - i, rgba(255, 180, 60));
    }
    for (int i = -5; i <= 5; ++i) {
        set_px(c, std::int64_t{dx} + i, dy, rgba(60, 220, 255));
        set_px(c, dx, std::int64_t{dy} + i, rgba(60, 220, 255));
    }
    for (const auto& [tx, ty] : arrow_tips) {
        three_lines(c, sx, sy, tx, ty, layer_colour);
        const double len = std::hypot(tx - sx, ty - sy);
        // A shaft shorter than 2 px gives no usable direction, and at zero length the division
        // would fail, so it gets no head.
        if (len >= 2.0) {
            // Unit vector along the shaft and its normal. For an arrow pointing right these are
            // (1, 0) and (0, 1), so the two barbs end 8 px back and 4 px to either side of the
            // tip.
            const double ux_ = (tx - sx) / len, uy_ = (ty - sy) / len, nx = -uy_, ny = ux_;
            c.draw_line_aa(tx, ty, tx - 8 * ux_ + 4 * nx, ty - 8 * uy_ + 4 * ny, layer_colour);
            c.draw_line_aa(tx, ty, tx - 8 * ux_ - 4 * nx, ty - 8 * uy_ - 4 * ny, layer_colour);
        }
    }
    // The labels over everything they are drawn near.
    for (const Tag& t : tags) {
        const auto [tx, ty] = t.label.at;
        const TextBox box = Canvas::text_ink_box(t.label.text, tx, ty, 1).grown(kBoxMargin);
        // Clamping the mark into the box gives the box's nearest point; a mark inside the box
        // would give a distance of zero.
        const double nx = std::clamp<double>(t.px, double(box.left), double(box.right - 1));
        const double ny = std::clamp<double>(t.py, double(box.top), double(box.bottom - 1));
        // With a gap of 9 the limit is 17 px. Beside its mark a label's box is 7 px away at the
        // first distance tried, 13 at the second and 19 at the third, so the line appears from the
        // third on.
        if (std::hypot(nx - t.px, ny - t.py) > double(t.gap + 8)) {
            c.draw_line_aa(t.px, t.py, nx, ny, (t.color & 0x00FFFFFFu) | 0xA0000000u);
        }
    }
    // A second pass, so that no leader line crosses a label already drawn.
    for (const Tag& t : tags) on_box(t.label, 1, t.color, kBoxMargin);

    if (angle_at) c.draw_text_scaled(angle_text, angle_at->first, angle_at->second, angle_colour, 2);
    if (advection_at) c.draw_text_scaled(advection, advection_at->first, advection_at->second, advection_colour, 2);
    for (int i = 0; i < 6; ++i) {
        const auto& [lx_, ly_, at] = legend[static_cast<std::size_t>(i)];
        // These are the pixels reserved for the swatch in the first phase; change both together.
        for (std::int64_t yy = ly_ + 3; yy <= ly_ + 12; ++yy) {
            for (std::int64_t xx = std::max<std::int64_t>(lx_, 0); xx <= std::min<std::int64_t>(lx_ + 11, W - 1);
                 ++xx) {
                blend_px(c, xx, yy, kBands[i].color);
            }
        }
        if (at) c.draw_text_scaled(kBands[i].label, at->first, at->second, rgba(150, 150, 165), 1);
    }
}

}  // namespace pellorin::render::hodograph

namespace pellorin::render::panels {

// Draws the points, each a height followed by u and v, as a chain of discs around a centre, scaled
// to the fastest of them. The frame and title are drawn even when there are no points, and the
// angle is shown only if one is given.
void draw_storm_slinky(canvas::Canvas& c, const std::vector<std::array<double, 3>>& points,
                       std::optional<double> angle, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    using canvas::rgba;
    const std::int64_t W = c.width;
    const vorlant_render::text::TextPanel panel("storm slinky", {x, y, std::int64_t{x} + w, std::int64_t{y} + h});
    for (std::int64_t yy = y; yy < std::int64_t{y} + h; ++yy) {
        for (std::int64_t xx = std::max<std::int64_t>(x, 0); xx <= std::min<std::int64_t>(std::int64_t{x} + w - 1, W - 1); ++xx) {
            // The row is tested before the 64-bit coordinates are narrowed, so only positions on
            // the canvas are cast.
            if (yy >= 0 && yy < std::int64_t{c.height}) {
                c.put_pixel_blend(static_cast<std::int32_t>(xx), static_cast<std::int32_t>(yy), rgba(18, 18, 32));
            }
        }
    }
    c.draw_rect(x, y, w, h, rgba(60, 60, 85));
    c.draw_rect(x + 1, y + 1, w - 2, h - 2, rgba(40, 40, 60));
    const std::string title = "Storm Slinky";
    const std::int32_t title_x = x + (w - canvas::Canvas::text_width_scaled(title, 2)) / 2;
    c.draw_text_scaled(title, title_x, y + 5, rgba(0, 255, 255), 2);
    // The rule under the title, clear of its descenders.
    const std::int64_t rule = canvas::Canvas::text_ink_box(title, title_x, y + 5, 2).bottom + 2;
    for (std::int64_t xx = std::int64_t{x} + 2; xx <= std::int64_t{x} + w - 2; ++xx) {
        if (xx >= 0 && xx < W && rule >= 0 && rule < static_cast<std::int64_t>(c.height)) {
            c.put_pixel_blend(static_cast<std::int32_t>(xx), static_cast<std::int32_t>(rule), rgba(60, 60, 85));
        }
    }
    if (points.empty()) {
        c.draw_text_scaled("No Data", x + w / 2 - 24, y + h / 2, rgba(140, 140, 150), 1);
        return;
    }
    // The radius never stands for less than 4 kt. That keeps the division for k away from zero and
    // stops near-calm points from being spread over the whole plot.
    double m = 4.0;
    for (const auto& p : points) {
        const double mag = std::hypot(p[1], p[2]);
        if (mag > m) m = mag;
    }
    const std::int32_t side = std::min(h - 74, w - 56);
    const std::int32_t half = side / 2;
    const std::int32_t cx = x + w / 2, cy = y + 38 + half;
    for (std::int32_t xx = cx - half; xx <= cx + half; ++xx) c.put_pixel_blend(xx, cy, rgba(45, 45, 65));
    for (std::int32_t yy = y + 38; yy <= y + 38 + side; ++yy) c.put_pixel_blend(cx, yy, rgba(45, 45, 65));
    // Pixels per knot, holding back 8 px so that the 7 px disc of the fastest point stays inside
    // the square. With side = 300 and m = 40 this is 142 / 40 = 3.55.
    const double k = (side * 0.5 - 8.0) / m;
    for (double f : {0.33, 0.66}) {
        // m cancels out, so the guide circles depend on the panel's size alone: for side = 300
        // they have radii of 46 and 93 px. They mark thirds of the full radius, not round speeds.
        const auto r = static_cast<std::int32_t>(k * m * f);
        if (r > 4) c.draw_circle(cx, cy, r, rgba(40, 40, 60));
    }
    c.draw_text_scaled(fmt::format("{:.0f} kt radius", m), x + 12, y + 42, rgba(140, 140, 150), 2);
    const auto at = [&](const std::array<double, 3>& p) {
        // The clamp keeps the offset within the 32-bit range, since casting a larger double to an
        // integer is undefined.
        return std::pair<std::int32_t, std::int32_t>{cx + static_cast<std::int32_t>(std::clamp(k * p[1], -2e9, 2e9)),
                                                     cy - static_cast<std::int32_t>(std::clamp(k * p[2], -2e9, 2e9))};
    };
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const auto [x0, y0] = at(points[i]);
        const auto [x1, y1] = at(points[i + 1]);
        // Neighbouring points can fall on the same pixel; the minimum of 1 avoids dividing by
        // zero.
        const double len = std::max(std::hypot(double(x1 - x0), double(y1 - y0)), 1.0);
        const double nx = -(y1 - y0) / len, ny = (x1 - x0) / len;
        // Three parallel lines a pixel apart along the normal give the link an even thickness at
        // any slope.
        for (int o = -1; o <= 1; ++o) c.draw_line_aa(x0 + o * nx, y0 + o * ny, x1 + o * nx, y1 + o * ny, rgba(120, 120, 150, 200));
    }
    const auto height_color = [](double hgt) {
        // The limits and colours are repeated in the legend below, and the two have to be changed
        // together.
        return hgt < 3000 ? rgba(255, 80, 80) : hgt < 6000 ? rgba(80, 255, 80) : hgt < 9000 ? rgba(80, 160, 255) : rgba(200, 100, 255);
    };
    // Drawn after the links so the discs cover the joins. Where discs overlap, the later point
    // lies on top.
    for (const auto& p : points) {
        const auto [px, py] = at(p);
        c.fill_circle(px, py, 7, height_color(p[0]));
        c.draw_circle(px, py, 7, rgba(255, 255, 255));
    }
    if (angle) {
        const std::string t = fmt::format("{:.0f} deg", *angle);
        c.draw_text_scaled(t, x + w - canvas::Canvas::text_width_scaled(t, 2) - 12, y + 42, rgba(255, 255, 255), 2);
    }
    const std::pair<const char*, canvas::Color> legend[] = {{"0-3km", rgba(255, 80, 80)},
                                                            {"3-6km", rgba(80, 255, 80)},
                                                            {"6-9km", rgba(80, 160, 255)},
                                                            {"9+km", rgba(200, 100, 255)}};
    // Rows 24 px apart, the last disc centred 26 px above the panel's bottom.
    for (int i = 0; i < 4; ++i) {
        c.fill_circle(x + 14, y + h - 98 + 24 * i, 5, legend[i].second);
        c.draw_text_scaled(legend[i].first, x + 28, y + h - 104 + 24 * i, rgba(230, 230, 230), 1);
    }
}

}  // namespace pellorin::render::panels
