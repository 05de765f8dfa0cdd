#pragma once
// The hodograph panel of the sounding page (its content and drawing) and the
// storm-motion trace ("Storm Slinky"). Winds kt, heights m AGL, angles degrees.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellorin/profile.hpp"
#include "pellorin/render/canvas.hpp"
#include "pellorin/winds.hpp"

namespace pellorin::render::hodograph {

using Wind = std::pair<double, double>;

struct SRWindLayer {
    std::string label;  // "0-2 KM SR", "4-6 KM SR", "8-10 KM SR"
    double sr_u = 0.0, sr_v = 0.0;
};

struct HodographData {
    std::vector<std::array<double, 3>> trace;  // (m AGL, u, v)
    std::string right_label;
    Wind right_motion;
    std::string left_label;
    Wind left_motion;
    std::string mean_label;
    Wind mean_motion;
    std::string up_label;
    Wind up_motion;
    std::string down_label;
    Wind down_motion;
    std::vector<SRWindLayer> sr_layers;
    double critical_angle = 0.0;
    double veering_0_3km = 0.0;
};

// "045/32": the direction the motion comes from, zero-padded, and its speed.
[[nodiscard]] std::string direction_speed_text(double u, double v);

[[nodiscard]] winds::WindResult<HodographData> hodograph_data_from_profile(const profile::Profile& profile);

void draw_hodograph(canvas::Canvas& canvas, const HodographData& data, std::int32_t x, std::int32_t y,
                    std::int32_t w, std::int32_t h);

// The panel of a profile whose hodograph cannot be made (its storm motions
// fail, as they do for a calm or shallow profile): the frame and title of
// the hodograph with "No Data", as the storm-motion trace shows an empty list.
void draw_hodograph_no_data(canvas::Canvas& canvas, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);

// Where a label of width tw wanted at (lx, ly) goes inside the panel
// (x, y, w, h): clamped to [x + 12, x + w - 12 - tw] and to
// [y + 44, y + plot_h + 6] (plot_h + ring_offset for the ring labels, -2).
[[nodiscard]] std::pair<std::int32_t, std::int32_t> place_label(std::int32_t x, std::int32_t y, std::int32_t w,
                                                                std::int32_t h, std::int32_t tw, std::int64_t lx,
                                                                std::int64_t ly, bool ring);

// Scale-1 text on a darkened box.
void draw_text_with_bg(canvas::Canvas& canvas, std::string_view text, std::int32_t x, std::int32_t y,
                       canvas::Color color);

}  // namespace pellorin::render::hodograph

namespace pellorin::render::panels {

// Storm-relative winds along a height trace: points (m AGL, u, v) in kt.
void draw_storm_slinky(canvas::Canvas& canvas, const std::vector<std::array<double, 3>>& points,
                       std::optional<double> angle, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);

}  // namespace pellorin::render::panels
