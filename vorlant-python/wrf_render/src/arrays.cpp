/*
 * Copies the caller's 2-D arrays into owned row-major storage and checks that the grids fit
 * together. Each array is passed by value, so its buffer is given back as soon as its copy is
 * done. The first failure ends the extraction, and its error names the array concerned.
 */
#include "vorlant_python/wrf_render/arrays.hpp"

#include <fmt/format.h>

namespace vorlant_python::wrf_render::projection {

// Refuses an array with zero rows or columns, so code that receives an Array2Data from here can
// count on at least one value.
PyResult<Array2Data> extract_array(std::string_view name, ArrayArg array) {
    Array2Data out;
    out.rows = array.rows();
    out.cols = array.cols();
    if (out.rows == 0 || out.cols == 0) {
        return std::unexpected(PyErrorValue::value_error(fmt::format("{} must be a non-empty 2-D array", name)));
    }
    out.values.resize(out.rows * out.cols);
    // Row r starts at r * cols: in a 3 by 4 array, row 2 fills values 8 to 11.
    for (std::size_t r = 0; r < out.rows; ++r) array.copy_row(r, out.values.data() + r * out.cols);
    return out;  // `array` gives its buffer and reference back here
}

PyResult<std::pair<Array2Data, Array2Data>> extract_lat_lon_arrays(ArrayArg lat, ArrayArg lon) {
    Array2Data lat_data = VORLANT_TRY(extract_array("lat", std::move(lat)));
    Array2Data lon_data = VORLANT_TRY(extract_array("lon", std::move(lon)));
    VORLANT_TRY(ensure_same_shape(lat_data, lon_data, "lon"));
    return std::pair{std::move(lat_data), std::move(lon_data)};
}

namespace {

PyResult<std::optional<Array2Data>> extract_optional(std::string_view name, ArrayArg array) {
    // An array that was not passed is no error and gives an empty optional; one that was passed
    // must still be non-empty.
    if (!array.held()) return std::optional<Array2Data>{};
    return std::optional<Array2Data>(VORLANT_TRY(extract_array(name, std::move(array))));
}

}  // namespace

PyResult<ProjectedRenderArrays> extract_projected_render_arrays(ArrayArg lat, ArrayArg lon, ArrayArg field,
                                                                ArrayArg contour_field, ArrayArg overlay_field,
                                                                ArrayArg wind_u, ArrayArg wind_v) {
    auto [lat_data, lon_data] = VORLANT_TRY(extract_lat_lon_arrays(std::move(lat), std::move(lon)));
    ProjectedRenderArrays out{std::move(lat_data), std::move(lon_data), {}, {}, {}, {}, {}};
    out.field = VORLANT_TRY(extract_array("field", std::move(field)));
    // Comparing with lat alone is enough, since lon has already been matched to it.
    VORLANT_TRY(ensure_same_shape(out.lat, out.field, "field"));
    out.contour_field = VORLANT_TRY(extract_optional("contour_field", std::move(contour_field)));
    out.overlay_field = VORLANT_TRY(extract_optional("overlay_field", std::move(overlay_field)));
    out.wind_u = VORLANT_TRY(extract_optional("wind_u", std::move(wind_u)));
    out.wind_v = VORLANT_TRY(extract_optional("wind_v", std::move(wind_v)));
    return out;
}

}  // namespace vorlant_python::wrf_render::projection
