/*
 * Checks a cross-section request, fills in its defaults and works out the length and bearing of
 * its path. Normalization goes in a fixed order: points, product keys, sample count, axis, then
 * image size, and the first failed check is the one reported. The result holds the completed
 * request with its metrics, ready to be written as JSON text.
 */
#include "vorlant_python/wrf_render/cross_section.hpp"

#include <cmath>

#include <fmt/format.h>

#include "vorlant_base/text.hpp"
#include "vorlant_python/wrf_render/spec_json.hpp"

namespace vorlant_python::wrf_render::cross_section {

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kEarthRadiusKm = 6370.0;  // WRF's sphere

PyErrorValue check_failed(std::string text) { return PyErrorValue::value_error(std::move(text)); }

}  // namespace

// Both limits are inclusive, so the poles and the 180 degree meridian are accepted.
PyResult<void> validate_lat_lon_point(std::string_view name, double lat, double lon) {
    // Written so that NaN fails too.
    if (!(std::abs(lat) <= 90)) return std::unexpected(check_failed(fmt::format("{}.lat must be between -90 and 90 degrees", name)));
    if (!(std::abs(lon) <= 180)) {
        return std::unexpected(check_failed(fmt::format("{}.lon must be between -180 and 180 degrees", name)));
    }
    return {};
}

// A value of white space alone counts as empty.
PyResult<void> ensure_non_empty(std::string_view value, std::string_view name) {
    if (vorlant_base::trim_white_space(value).empty()) {
        return std::unexpected(check_failed(fmt::format("{} must not be empty", name)));
    }
    return {};
}

// Great-circle distance by the haversine formula, with inputs in degrees. One degree of longitude
// along the equator gives 6370 * 0.0174533, about 111.18 km.
double haversine_distance_km(double lat1, double lon1, double lat2, double lon2) {
    const double phi1 = lat1 * kDegToRad;
    const double phi2 = lat2 * kDegToRad;
    const double dphi = (lat2 - lat1) * kDegToRad;
    const double dlambda = (lon2 - lon1) * kDegToRad;
    const double a = std::pow(std::sin(dphi / 2), 2) + std::cos(phi1) * std::cos(phi2) * std::pow(std::sin(dlambda / 2), 2);
    return kEarthRadiusKm * 2 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

// Bearing at the first point, clockwise from north. atan2 yields -180 to 180 degrees, so negative
// angles are moved up by a full turn: from (0, 0) due west to (0, -1) gives -90, returned as 270.
double initial_bearing_deg(double lat1, double lon1, double lat2, double lon2) {
    const double phi1 = lat1 * kDegToRad;
    const double phi2 = lat2 * kDegToRad;
    const double dlambda = (lon2 - lon1) * kDegToRad;
    const double theta = std::atan2(std::sin(dlambda) * std::cos(phi2),
                                    std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dlambda));
    double deg = std::fmod(theta * kRadToDeg, 360.0);
    if (deg < 0) deg += 360.0;
    return deg;
}

PyResult<spec::NormalizedCrossSectionRequest> normalize_cross_section_request_impl(spec::CrossSectionRequestSpec r) {
    using spec::CrossSectionCoordinate;
    // These refer into `r`, so they must not be used once `r` is moved into the result.
    const auto& start = r.path.start;
    const auto& end = r.path.end;
    VORLANT_TRY(validate_lat_lon_point("path.start", start.lat, start.lon));
    VORLANT_TRY(validate_lat_lon_point("path.end", end.lat, end.lon));
    // Points count as the same only when both coordinates agree to within 1e-9 degrees; a path
    // along one parallel or meridian passes.
    if (std::abs(start.lat - end.lat) < 1e-9 && std::abs(start.lon - end.lon) < 1e-9) {
        return std::unexpected(check_failed("path.start and path.end must describe two distinct points"));
    }
    VORLANT_TRY(ensure_non_empty(r.field.product_key, "field.product_key"));
    for (std::size_t i = 0; i < r.contours.size(); ++i) {
        VORLANT_TRY(ensure_non_empty(r.contours[i].product_key, fmt::format("contours[{}].product_key", i)));
        if (r.contours[i].levels.empty()) {
            return std::unexpected(check_failed(fmt::format("contours[{}].levels must not be empty", i)));
        }
    }
    if (r.overlay) VORLANT_TRY(ensure_non_empty(r.overlay->product_key, "overlay.product_key"));
    if (r.wind) {
        VORLANT_TRY(ensure_non_empty(r.wind->u_product_key, "wind.u_product_key"));
        VORLANT_TRY(ensure_non_empty(r.wind->v_product_key, "wind.v_product_key"));
    }
    // The default is stored back into the request, so the report shows the count in use. Two is
    // the least that covers both ends of a path.
    const std::uint64_t samples = r.path.sample_count.value_or(200);
    if (samples < 2) return std::unexpected(check_failed("path.sample_count must be at least 2"));
    r.path.sample_count = samples;

    spec::CrossSectionAxisSpec& axis = r.axis;
    const bool pressure = axis.coordinate == CrossSectionCoordinate::Pressure;
    // Defaults go in before the order checks, so a lone bound is compared with the default of the
    // other: a height axis given just bottom 15000 gets top 12000 and is refused.
    if (!axis.bottom) axis.bottom = pressure ? 1000.0 : 0.0;
    if (!axis.top) axis.top = pressure ? 100.0 : 12000.0;
    if (!axis.units) axis.units = pressure ? "hPa" : "m";
    // The negated comparison refuses NaN along with zero and negative scales.
    if (axis.vertical_scale && !(*axis.vertical_scale > 0)) {
        return std::unexpected(check_failed("axis.vertical_scale must be greater than zero"));
    }
    if (!axis.vertical_scale) axis.vertical_scale = 1.0;
    // Pressure falls with height, so the top must be the smaller number, as in 100 over 1000 hPa;
    // the other coordinates need the reverse. Equal bounds fail in both cases.
    if (pressure && !(*axis.top < *axis.bottom)) {
        return std::unexpected(check_failed("pressure cross-sections require axis.top < axis.bottom"));
    }
    if (!pressure && !(*axis.top > *axis.bottom)) {
        return std::unexpected(check_failed("height/altitude cross-sections require axis.top > axis.bottom"));
    }
    if (!r.render.width) r.render.width = 1400;
    if (!r.render.height) r.render.height = 900;

    // Computed before the move below, while `start` and `end` still refer to a live request.
    const spec::CrossSectionPathMetrics metrics{samples, haversine_distance_km(start.lat, start.lon, end.lat, end.lon),
                                               initial_bearing_deg(start.lat, start.lon, end.lat, end.lon)};
    return spec::NormalizedCrossSectionRequest{std::move(r), metrics};
}

std::string normalized_request_text(const spec::NormalizedCrossSectionRequest& normalized) {
    return vorlant_base::json::to_pretty_text(normalized);
}

}  // namespace vorlant_python::wrf_render::cross_section
