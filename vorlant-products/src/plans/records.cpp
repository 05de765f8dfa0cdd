/*
 * Builds the core library's latitude/longitude grid from a surface record's coordinates, refusing
 * sizes that do not match them.
 */
#include "vorlant_products/plans/records.hpp"

namespace vorlant_products::gridded {

Result<vorlant_core::LatLonGrid, vorlant_core::VorlantError> SurfaceFields::core_grid() const {
    const auto shape_error = [&] {
        return vorlant_base::fail(vorlant_core::VorlantError(vorlant_core::VorlantError::InvalidGridShape{
            static_cast<std::size_t>(nx), static_cast<std::size_t>(ny)}));
    };
    // The zero tests come first because the division needs a nonzero ny; the division then rejects
    // sizes whose product would wrap and could falsely match the vector lengths.
    if (nx == 0 || ny == 0 || nx > SIZE_MAX / ny) return shape_error();
    const std::size_t points = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    if (lat.size() != points || lon.size() != points) return shape_error();
    return vorlant_core::LatLonGrid::make(static_cast<std::size_t>(nx), static_cast<std::size_t>(ny),
                                          std::vector<float>(lat.begin(), lat.end()),
                                          std::vector<float>(lon.begin(), lon.end()));
}

}  // namespace vorlant_products::gridded
