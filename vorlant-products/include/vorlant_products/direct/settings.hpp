#pragma once
// Environment settings of the direct and windowed map products, read at
// every use (an unset or unusable value gives the default), and the request
// settings every direct and windowed map carries.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "vorlant_base/env.hpp"
#include "vorlant_render/request.hpp"

namespace vorlant_products::direct {

using vorlant_base::Environment;

// VORLANT_DOMAIN_CROP_PAD_CELLS: grid cells kept around a domain's points
// when fields are cut to it; an optional "+" and digits, 0 allowed; 6 otherwise.
[[nodiscard]] std::size_t domain_crop_pad_cells(const Environment& env = Environment::process());
// VORLANT_GEOGRAPHIC_DOMAIN_CROP_PAD_DEG: the margin in degrees on
// latitude/longitude grids, a finite number above 0; otherwise 18 under the
// Lambert presentation variant, else 12.
[[nodiscard]] double geographic_domain_crop_pad_deg(bool lambert_variant,
                                                    const Environment& env = Environment::process());
// VORLANT_INVERSE_RASTER_CROP_PAD_CELLS: the margin of fields drawn by
// inverse raster, which needs source points well beyond the frame; as the
// pad cells but 0 counts as unusable; 1000 otherwise.
[[nodiscard]] std::size_t inverse_raster_crop_pad_cells(const Environment& env = Environment::process());

// VORLANT_BARB_DENSITY and VORLANT_STREAMLINE_DENSITY (trimmed, a finite
// number above 0, else 1.0), held within 0.25 .. 4.0.
[[nodiscard]] double barb_density(const Environment& env = Environment::process());
[[nodiscard]] double streamline_density(const Environment& env = Environment::process());
// VORLANT_BARB_WIDTH (trimmed, an unsigned 32-bit number with an optional
// "+"; 1 when empty, unusable or 0), at most 8 pixels.
[[nodiscard]] std::uint32_t barb_width(const Environment& env = Environment::process());
// VORLANT_BARB_LENGTH_PX (trimmed, a finite number above 0, else 17.0),
// held within 6.0 .. 48.0.
[[nodiscard]] double barb_length_px(const Environment& env = Environment::process());
// VORLANT_WIND_STREAMLINES, trimmed and lower-cased: "1", "on", "yes",
// "true", "force" force streamlines on, "0", "no", "off", "false" off; any
// other value (or none) leaves the choice to the grid.
[[nodiscard]] std::optional<bool> wind_streamlines_switch(const Environment& env = Environment::process());

// The domain frame of every product map: inset 5, opaque black, 3 pixels,
// clipping, colour bar and titles following it; a near-global map keeps the
// frame's layout (the aspect every product map is built for) but draws no
// frame rectangle (a negative inset).
[[nodiscard]] vorlant_render::request::DomainFrame product_domain_frame(bool near_global);

// The colour-map and frame settings of a direct or windowed map.
struct MapRequestSettings {
    bool near_global = false;    // at least 100 degrees of latitude and 300 of longitude
    bool contour_only = false;   // the field is drawn as contours without a fill
    bool dewpoint_style = false; // the smooth colour bar is off for dewpoint maps
};
// Fill levels split in 4 from 2 levels (8 from 5 on near-global filled
// maps), 4 palette steps (8), colour-bar levels never split, a smooth colour
// bar except for dewpoint maps, and the product frame (product_domain_frame).
void apply_map_request_settings(vorlant_render::request::MapRenderRequest& request, const MapRequestSettings& settings);

}  // namespace vorlant_products::direct
