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
    double sr_u = 0.0, sr_v = 0.0;  // the layer's plain mean wind minus the storm's motion (HodographData)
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
    // The storm of the storm-relative layers, the critical angle and the
    // temperature advection: the supercell mover of the station's hemisphere
    // (kelvane_math::composite::supercell_storm), as on the rest of the page:
    // the right mover, the left one south of the equator.
    bool left_mover = false;
    double critical_angle = 0.0;  // degrees, to that storm's motion
    // Degrees the wind turns from the ground to 3 km, positive clockwise
    // (veering). Warm advection turns the wind clockwise with height in the
    // north and counter-clockwise in the south.
    double veering_0_3km = 0.0;
};

// The temperature advection of a hodograph's label: "WAA", "CAA" or
// "NEUTRAL" by the turning of its 0-3 km wind and its hemisphere.
[[nodiscard]] std::string_view temperature_advection(const HodographData& data);

// The speed (kt) of the hodograph's outer ring: 80 kt, or more as a profile's
// winds, storm motions and storm-relative arrows need; its rings lie at a
// quarter, half and three quarters of it.
[[nodiscard]] double outer_ring_kt(const HodographData& data);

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
