#pragma once
// What one domain's windowed maps are made of besides the prepared fields:
// the cut of the grid for the domain, the file names, the lead labels, the
// near-global rule.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlant_base/env.hpp"
#include "vorlant_products/direct/domain_cut.hpp"
#include "vorlant_products/windowed/batch.hpp"

namespace vorlant_products::windowed {

// How a domain's windowed maps cut the prepared grid: by the rule every
// lane cuts by (direct::domain_crop_window, the settings read from `env`)
// for the frame of a filled map on a width × height canvas, so that a
// periodic grid is cut across the antimeridian as the direct maps cut it.
struct WindowedGridCut {
    std::optional<direct::DirectCropWindow> window;  // none: the grid whole
    direct::CropFrame frame;  // the frame's bounds: a periodic cut runs round their centre
    bool periodic = false;
};
[[nodiscard]] WindowedGridCut windowed_grid_cut(const vorlant_core::LatLonGrid& grid,
                                                const std::optional<vorlant_core::NativeGridProjection>& native,
                                                const DomainSpec& domain, std::uint32_t width, std::uint32_t height,
                                                const vorlant_base::Environment& env = vorlant_base::Environment::process());

// "vorlant_{model with - as _}_{date}_{cycle}z_f{hour:03}_{domain}_{product}.png".
[[nodiscard]] std::string windowed_output_file_name(vorlant_core::ModelId model, std::string_view date_yyyymmdd,
                                                    std::uint8_t cycle_utc, std::uint16_t forecast_hour,
                                                    std::string_view domain_slug, HrrrWindowedProduct product);

// The lead of the map's subtitle: the day window of a 2 m product
// ("F001-F024"); the run's window of its total precipitation
// ("F000-F{F}"); else from the contributing hours: one hour with a window
// of w > 1 hours "F{F+1-w}-F{F}", one hour "F{h}", several "F{first}-F{last}",
// none "F{F}".
[[nodiscard]] std::string windowed_lead_label(HrrrWindowedProduct product, std::uint16_t forecast_hour,
                                              const HrrrWindowedProductMetadata& metadata);

}  // namespace vorlant_products::windowed
