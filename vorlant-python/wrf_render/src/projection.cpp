#include "vorlant_python/wrf_render/projection.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "vorlant_python/wrf_render/spec_json.hpp"

namespace vorlant_python::wrf_render::projection {

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kQuarterPi = 0.7853981633974483;
// Twice the earth radius, the scale of the polar formula.
constexpr double kEarthDiameterM = 12740000.0;

// λ − λ0 in degrees, reduced into (−180, 180] (PROJ's adjlon).
double wrapped_longitude_difference(double lon, double lon0) noexcept {
    double d = lon - lon0;
    if (d > -180.0 && d <= 180.0) return d;  // most points: nothing to reduce
    d = std::remainder(d, 360.0);
    if (d == -180.0) d = 180.0;
    return d;
}

}  // namespace

LambertProjector LambertProjector::make(double truelat1, double truelat2, double stand_lon, double cen_lat) {
    const double phi1 = truelat1 * kDegToRad;
    const double phi2 = truelat2 * kDegToRad;
    const double phi0 = cen_lat * kDegToRad;
    LambertProjector c;
    if (std::abs(truelat1 - truelat2) < 1e-10) {
        c.n = std::sin(phi1);  // tangent cone
    } else {
        c.n = (std::log(std::cos(phi1)) - std::log(std::cos(phi2))) /
              (std::log(std::tan(kQuarterPi + phi2 / 2)) - std::log(std::tan(kQuarterPi + phi1 / 2)));
    }
    c.f = std::cos(phi1) * std::pow(std::tan(kQuarterPi + phi1 / 2), c.n) / c.n;
    c.rho0 = c.f * kEarthRadiusM / std::pow(std::tan(kQuarterPi + phi0 / 2), c.n);
    c.lambda0 = stand_lon * kDegToRad;
    return c;
}

std::pair<double, double> Projector::project(double lat_deg, double lon_deg) const noexcept {
    const double phi = lat_deg * kDegToRad;
    return std::visit(
        [&](const auto& p) -> std::pair<double, double> {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, Lambert>) {
                const LambertProjector& c = p.cone;
                const double rho = c.f * kEarthRadiusM / std::pow(std::tan(kQuarterPi + phi / 2), c.n);
                const double theta = c.n * wrapped_longitude_difference(lon_deg, p.stand_lon) * kDegToRad;
                return {rho * std::sin(theta), c.rho0 - rho * std::cos(theta)};
            } else if constexpr (std::is_same_v<P, PolarStereographic>) {
                const double k = (1 + std::sin(std::abs(p.truelat1) * kDegToRad)) / 2 * kEarthDiameterM;
                const double d = (lon_deg - p.stand_lon) * kDegToRad;
                if (p.north) {
                    const double rho = k * std::tan(kQuarterPi - phi / 2);
                    return {rho * std::sin(d), -rho * std::cos(d)};
                }
                const double rho = k * std::tan(kQuarterPi + phi / 2);
                return {rho * std::sin(d), rho * std::cos(d)};
            } else if constexpr (std::is_same_v<P, Mercator>) {
                const double m = kEarthRadiusM * std::cos(p.truelat1 * kDegToRad);
                return {m * wrapped_longitude_difference(lon_deg, p.cen_lon) * kDegToRad,
                        m * std::log(std::tan(kQuarterPi + phi / 2))};
            } else {
                return {lon_deg, lat_deg};
            }
        },
        value_);
}

ProjParameters Projector::projection_info() const {
    ProjParameters out;
    const auto number = [&](std::string key, double v) {
        if (std::isfinite(v)) out.emplace_back(std::move(key), v);
    };
    const auto word = [&](std::string key, std::string v) { out.emplace_back(std::move(key), std::move(v)); };
    number("a", kEarthRadiusM);
    number("b", kEarthRadiusM);
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, Lambert>) {
                word("proj", "lcc");
                number("lat_1", p.truelat1);
                number("lat_2", p.truelat2);
                number("lat_0", p.cen_lat);
                number("lon_0", p.stand_lon);
                word("units", "m");
            } else if constexpr (std::is_same_v<P, PolarStereographic>) {
                word("proj", "stere");
                number("lat_0", p.north ? 90.0 : -90.0);
                number("lat_ts", p.truelat1);
                number("lon_0", p.stand_lon);
                word("units", "m");
            } else if constexpr (std::is_same_v<P, Mercator>) {
                word("proj", "merc");
                number("lat_ts", p.truelat1);
                number("lon_0", p.cen_lon);
                word("units", "m");
            } else {
                word("proj", "longlat");
            }
        },
        value_);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

int Projector::map_proj() const noexcept {
    constexpr int kNumbers[] = {1, 2, 3, 6};
    return kNumbers[value_.index()];
}

std::string_view Projector::kind() const noexcept {
    switch (value_.index()) {
        case 0: return "lambert_conformal_conic";
        case 1: return std::get<PolarStereographic>(value_).north ? "polar_stereographic_north" : "polar_stereographic_south";
        case 2: return "mercator";
        default: return "latitude_longitude";
    }
}

PyResult<Projector> projector_from_spec(const ProjectionSpec& spec) {
    // The parameters a projection needs, in the order they are looked at.
    const auto need = [](const std::optional<double>& v, std::string_view name) -> PyResult<double> {
        if (!v) return std::unexpected(PyErrorValue::value_error(fmt::format("Missing projection parameter {}", name)));
        return *v;
    };
    switch (spec.map_proj) {
        case 1: {
            const double t1 = VORLANT_TRY(need(spec.truelat1, "TRUELAT1"));
            const double t2 = VORLANT_TRY(need(spec.truelat2, "TRUELAT2"));
            const double lon0 = VORLANT_TRY(need(spec.stand_lon, "STAND_LON"));
            const double lat0 = VORLANT_TRY(need(spec.cen_lat, "CEN_LAT"));
            return Projector(Projector::Lambert{t1, t2, lon0, lat0, LambertProjector::make(t1, t2, lon0, lat0)});
        }
        case 2: {
            const double t1 = VORLANT_TRY(need(spec.truelat1, "TRUELAT1"));
            const double lon0 = VORLANT_TRY(need(spec.stand_lon, "STAND_LON"));
            const double lat0 = VORLANT_TRY(need(spec.cen_lat, "CEN_LAT"));
            return Projector(Projector::PolarStereographic{lat0 >= 0, t1, lon0});
        }
        case 3: {
            const double t1 = VORLANT_TRY(need(spec.truelat1, "TRUELAT1"));
            const double lon0 = VORLANT_TRY(need(spec.cen_lon, "CEN_LON"));
            return Projector(Projector::Mercator{t1, lon0});
        }
        case 6:
            return Projector(Projector::LatLon{});
        default:
            return std::unexpected(PyErrorValue::value_error(
                fmt::format("Unsupported MAP_PROJ value {}; expected one of 1, 2, 3, 6", spec.map_proj)));
    }
}

PyResult<ProjectedProjectionDescription> projection_description(const ProjectionSpec& spec) {
    Projector projector = VORLANT_TRY(projector_from_spec(spec));
    return ProjectedProjectionDescription{spec, projector};
}

void write_proj_parameters(vorlant_base::json::Writer& w, const ProjParameters& parameters) {
    w.begin_object();
    for (const auto& [key, value] : parameters) {
        w.key(key);
        if (const auto* d = std::get_if<double>(&value)) w.f64(*d);
        else w.string(std::get<std::string>(value));
    }
    w.end_object();
}

void write_projection_metadata(vorlant_base::json::Writer& w, const ProjectionSpec& spec, const Projector& projector) {
    w.begin_object();
    w.key("map_proj").i64(projector.map_proj());
    w.key("kind").string(projector.kind());
    w.key("earth_radius_m").f64(kEarthRadiusM);
    w.key("parameters").write(spec);
    w.key("projected_crs");
    write_proj_parameters(w, projector.projection_info());
    w.end_object();
}

std::string projection_description_text(const ProjectedProjectionDescription& d) {
    vorlant_base::json::Writer w;
    w.begin_object();
    w.key("kind").string("projected_projection");
    w.key("schema_version").u64(1);
    w.key("projection_info");
    write_proj_parameters(w, d.projector.projection_info());
    w.key("projection");
    write_projection_metadata(w, d.spec, d.projector);
    w.end_object();
    return std::move(w).take();
}

}  // namespace vorlant_python::wrf_render::projection
