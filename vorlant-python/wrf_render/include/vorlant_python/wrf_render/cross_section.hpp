#pragma once
// Checks of a cross-section request: the path's two points, the product keys
// and levels, the sample count and the vertical axis, in a fixed order; the
// defaults filled in; and the path's great-circle length and initial bearing
// on WRF's sphere. Nothing is drawn.

#include <string>
#include <string_view>

#include "vorlant_python/py_error.hpp"
#include "vorlant_python/wrf_render/spec.hpp"

namespace vorlant_python::wrf_render::cross_section {

// "{name}.lat must be between -90 and 90 degrees", then the same for lon
// within ±180.
[[nodiscard]] PyResult<void> validate_lat_lon_point(std::string_view name, double lat, double lon);
// "{name} must not be empty" when only Unicode white space remains.
[[nodiscard]] PyResult<void> ensure_non_empty(std::string_view value, std::string_view name);

// Haversine distance on a sphere of 6370 km, in km.
[[nodiscard]] double haversine_distance_km(double lat1, double lon1, double lat2, double lon2);
// Initial bearing in [0, 360), clockwise from north.
[[nodiscard]] double initial_bearing_deg(double lat1, double lon1, double lat2, double lon2);

[[nodiscard]] PyResult<spec::NormalizedCrossSectionRequest> normalize_cross_section_request_impl(
    spec::CrossSectionRequestSpec request);

[[nodiscard]] std::string normalized_request_text(const spec::NormalizedCrossSectionRequest& normalized);

}  // namespace vorlant_python::wrf_render::cross_section
