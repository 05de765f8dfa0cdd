#pragma once
// What one domain's windowed maps are made of besides the prepared fields:
// the crop window of the domain, the file names, the lead labels, the
// near-global rule.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlant_base/env.hpp"
#include "vorlant_products/plans/crop.hpp"
#include "vorlant_products/windowed/batch.hpp"

namespace vorlant_products::windowed {

// VORLANT_DOMAIN_CROP_PAD_CELLS as an unsigned decimal (an optional leading
// "+"); 6 when unset or not a number. 0 is allowed.
[[nodiscard]] std::size_t windowed_crop_pad_cells(const vorlant_base::Environment& env);

// The columns and rows of the grid the bounds (west, east, south, north;
// across the antimeridian when west > east) need: the points inside them
// and every cell that meets them (gridded::frame_cells_in_box), padded by
// `pad` cells and clipped to the grid; none when nothing meets them or the
// padded box covers the whole grid. The windowed maps pass the bounds their
// frame shows (direct::frame_geographic_bounds).
[[nodiscard]] std::optional<gridded::GridWindow> windowed_crop_window(const vorlant_core::LatLonGrid& grid,
                                                                      const std::array<double, 4>& bounds,
                                                                      std::size_t pad);

// "vorlant_{model with - as _}_{date}_{cycle}z_f{hour:03}_{domain}_{product}.png".
[[nodiscard]] std::string windowed_output_file_name(vorlant_core::ModelId model, std::string_view date_yyyymmdd,
                                                    std::uint8_t cycle_utc, std::uint16_t forecast_hour,
                                                    std::string_view domain_slug, HrrrWindowedProduct product);

// The lead of the map's subtitle: the day window of a 2 m product
// ("F001-F024"); else from the contributing hours: one hour with a window
// of w > 1 hours "F{F+1-w}-F{F}", one hour "F{h}", several "F{first}-F{last}",
// none "F{F}".
[[nodiscard]] std::string windowed_lead_label(HrrrWindowedProduct product, std::uint16_t forecast_hour,
                                              const HrrrWindowedProductMetadata& metadata);

// At least 100 degrees of latitude and 300 of longitude.
[[nodiscard]] bool windowed_domain_is_near_global(const DomainSpec& domain);

}  // namespace vorlant_products::windowed
