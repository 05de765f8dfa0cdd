#pragma once
// Taking the caller's NumPy arrays: each is checked for emptiness, copied once
// into row-major order, and given back (its buffer and reference released)
// whatever happens.

#include <string_view>

#include "vorlant_python/interp.hpp"
#include "vorlant_python/py_error.hpp"
#include "vorlant_python/wrf_render/geometry.hpp"

namespace vorlant_python::wrf_render::projection {

// "{name} must be a non-empty 2-D array" for a zero dimension.
[[nodiscard]] PyResult<Array2Data> extract_array(std::string_view name, ArrayArg array);

// `lat` and `lon` taken in this order; `lon` must have the shape of `lat`.
[[nodiscard]] PyResult<std::pair<Array2Data, Array2Data>> extract_lat_lon_arrays(ArrayArg lat, ArrayArg lon);

// lat, lon and field (of the latitude shape), then each optional array that
// is held, checked only for emptiness; the first failure stops, and every
// array not yet taken is released.
[[nodiscard]] PyResult<ProjectedRenderArrays> extract_projected_render_arrays(ArrayArg lat, ArrayArg lon, ArrayArg field,
                                                                              ArrayArg contour_field,
                                                                              ArrayArg overlay_field, ArrayArg wind_u,
                                                                              ArrayArg wind_v);

}  // namespace vorlant_python::wrf_render::projection
