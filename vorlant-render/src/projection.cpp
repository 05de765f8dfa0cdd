/*
 * Turns latitudes and longitudes into plane coordinates for several map projections, and reports
 * how north and east lie on the plane at a point. A ProjectionSpec holds the parameters as
 * requested, and build_projector turns them into a ProjectionProjector with its constants worked
 * out, filling missing values from the grid's own coordinates where a projection needs them. If no
 * projection was requested, infer_from_latlon_grid picks a spec from the extent of the grid. The
 * projector's methods dispatch over one variant, and project, north_angle and local_axes must
 * agree: the last two are derivatives of the first, so a changed formula has to be changed in all
 * three.
 */
#include "vorlant_render/projection.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "robinson_table.hpp"
#include "vorlant_base/overload.hpp"

namespace vorlant_render::projection {

namespace {

using vorlant_base::Overload;

constexpr double kPi = std::numbers::pi;
constexpr double kQuarterPi = kPi / 4.0;
constexpr double kDegToRad = kPi / 180.0;
constexpr double kR = kEarthRadiusM;
constexpr double kSin10 = 0.17364817766693033;

// Standard parallels and true latitudes: within ±85°, and never within 1° of
// the equator, where the cone formulas degenerate.
double fix_latitude(double deg) {
    double v = std::clamp(deg, -85.0, 85.0);
    // The sign picks the hemisphere, so -0.5 becomes -10 while 0 counts as northern and becomes
    // 10. NaN fails both comparisons and passes through.
    if (std::abs(v) < 1.0) v = v < 0.0 ? -10.0 : 10.0;
    return v;
}

// Projected latitudes stay off the poles so that no formula reaches infinity.
double clamp_latitude(double deg) { return std::clamp(deg, -89.999, 89.999); }

constexpr double kRobinsonXScale = 0.8487 * kR;
constexpr double kRobinsonYScale = 1.3523 * kR;


// The difference is normalized, not the two inputs: 170 and -170 lie 20° apart on the globe but
// subtract to 340.
double delta_lon_radians(double lon, double central_longitude) {
    return normalize_longitude(lon - central_longitude) * kDegToRad;
}

// The table is entered with the absolute latitude in degrees, so the hemisphere is put back
// through the sign of y. NaN is answered before the lookup and never reaches the table.
std::pair<double, double> robinson(double lat, double lon, double central_longitude) {
    const double phi = clamp_latitude(lat);
    if (std::isnan(phi) || std::isnan(lon)) return {NAN, NAN};
    const detail::RobinsonPoint r = detail::robinson_point(std::min(std::abs(phi), 90.0));
    return {kRobinsonXScale * r.x * delta_lon_radians(lon, central_longitude),
            std::copysign(1.0, phi) * kRobinsonYScale * r.y};
}

// The least and greatest finite latitude, (inf, -inf) without one. The
// blocks of a large grid are scanned side by side; minima and maxima joined
// in order are those of one pass.
std::pair<double, double> finite_latitude_range(std::span<const float> lats) {
    using Range = std::pair<double, double>;
    // The identity (inf, -inf) loses against every finite value, so blocks holding only NaN do not
    // affect the join. Grids of up to 65536 values are not split.
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, lats.size(), 65536), Range{INFINITY, -INFINITY},
        [&](const tbb::blocked_range<std::size_t>& r, Range range) {
            // TBB may hand in a range that already holds the result of an earlier block, so it is
            // extended here and must not be reset.
            for (std::size_t i = r.begin(); i < r.end(); ++i) {
                const float f = lats[i];
                if (!std::isfinite(f)) continue;
                range.first = std::min(range.first, double(f));
                range.second = std::max(range.second, double(f));
            }
            return range;
        },
        [](Range a, const Range& b) {
            return Range{std::min(a.first, b.first), std::max(a.second, b.second)};
        });
}

}  // namespace

// Adds up unit vectors and takes the direction of the sum, because longitudes wrap: 350 and 20
// average to 185 as plain numbers, while their vectors point to 5°. Non-finite values are skipped,
// and without a finite one the result is empty.
std::optional<double> circular_mean_longitude(std::span<const float> lons) noexcept {
    double s = 0.0;
    double c = 0.0;
    bool any = false;
    for (float f : lons) {
        const double v = f;
        if (!std::isfinite(v)) continue;
        any = true;
        s += std::sin(v * kDegToRad);
        c += std::cos(v * kDegToRad);
    }
    if (!any) return std::nullopt;
    // Vectors that cancel, such as 0° and 180°, leave only rounding noise, whose direction means
    // nothing, so 0 is returned. The tolerance applies to the sums, not to a mean per point.
    if (std::abs(s) < 1e-9 && std::abs(c) < 1e-9) return 0.0;
    return normalize_longitude(std::atan2(s, c) / kDegToRad);
}

// Computes once what project needs for each point: the cone constant n, the scale constant, and
// rho0, the radius of the reference latitude. All three latitudes go through fix_latitude first,
// so a reference of 0 puts the origin of y at 10°.
LambertConformal LambertConformal::make(double true_latitude_1, double true_latitude_2, double central_longitude,
                                        double reference_latitude) {
    const double phi1 = fix_latitude(true_latitude_1) * kDegToRad;
    const double phi2 = fix_latitude(true_latitude_2) * kDegToRad;
    const double phi0 = fix_latitude(reference_latitude) * kDegToRad;
    double n;
    // Two parallels that coincide once fixed (0.2 and 0.5 both become 10°)
    // are a tangent cone too: the secant formula would divide 0 by 0.
    if (std::abs(true_latitude_1 - true_latitude_2) < 1e-10 || std::abs(phi1 - phi2) < 1e-10 * kDegToRad) {
        n = std::sin(phi1);
    } else {
        // This n gives the cone true scale on both parallels; 30 and 60 yield about 0.549 / 0.768
        // = 0.716. Swapping the parallels flips the sign of both differences and leaves n
        // unchanged.
        n = (std::log(std::cos(phi1)) - std::log(std::cos(phi2))) /
            (std::log(std::tan(kQuarterPi + phi2 / 2.0)) - std::log(std::tan(kQuarterPi + phi1 / 2.0)));
    }
    // Parallels such as 30 and -30 give n = 0, by which the scale constant below would be divided.
    // The reference latitude then decides the cone: 20° gives n = sin 20° = 0.342.
    if (std::abs(n) < 1e-8) {
        // Parallels symmetric about the equator.
        if (std::abs(phi0) >= 1e-8) n = std::sin(phi0);
        else if (std::abs(phi1) >= 1e-8) n = std::sin(phi1);
        else n = kSin10;
    }
    LambertConformal l;
    l.cone_constant = n;
    // A southern cone has a negative n, which makes this constant, rho0 and the rho in project
    // negative too. The angle theta changes sign with them, so x still grows eastward.
    l.scale_constant = std::cos(phi1) * std::pow(std::tan(kQuarterPi + phi1 / 2.0), n) / n;
    // The same radius formula as in project, taken at the reference latitude, so that this
    // latitude falls on y = 0 at the central meridian. Changing one without the other shifts the
    // map vertically.
    l.rho0 = l.scale_constant * kR / std::pow(std::tan(kQuarterPi + phi0 / 2.0), n);
    l.central_longitude_radians = central_longitude * kDegToRad;
    // The latitudes are stored as passed in, not as fixed: 0.2 stays 0.2 although the constants
    // were computed from 10°. Recomputing the constants from these fields needs fix_latitude
    // again.
    l.true_latitude_1 = true_latitude_1;
    l.true_latitude_2 = true_latitude_2;
    l.central_longitude = central_longitude;
    l.reference_latitude = reference_latitude;
    return l;
}

std::pair<double, double> ProjectionProjector::project(double lat, double lon) const noexcept {
    return std::visit(
        Overload{
            [&](const Geographic& p) -> std::pair<double, double> {
                // Geographic coordinates stay in degrees, whereas the other projections scale by
                // the earth radius.
                return {normalize_longitude(lon - p.central_longitude), clamp_latitude(lat)};
            },
            [&](const Robinson& p) { return robinson(lat, lon, p.central_longitude); },
            [&](const AlbersEqualArea& p) -> std::pair<double, double> {
                const double phi = clamp_latitude(lat) * kDegToRad;
                const double n = p.cone_constant;
                const double theta = n * delta_lon_radians(lon, p.central_longitude);
                // The floor at zero keeps the square root real; a point that hits it lands on the
                // apex of the cone with rho = 0.
                const double rho = kR * std::sqrt(std::max(p.albers_constant - 2.0 * n * std::sin(phi), 0.0)) / n;
                return {rho * std::sin(theta), p.rho0 - rho * std::cos(theta)};
            },
            [&](const LambertConformal& p) -> std::pair<double, double> {
                const double phi = clamp_latitude(lat) * kDegToRad;
                const double n = p.cone_constant;
                const double theta = n * delta_lon_radians(lon, p.central_longitude);
                // This is t to the power -n with t = tan(π/4 + φ/2). The clamped latitude keeps t
                // above zero, so the logarithm stays finite near the south pole.
                const double rho = p.scale_constant * kR * std::exp(-n * std::log(std::tan(kQuarterPi + phi / 2.0)));
                return {rho * std::sin(theta), p.rho0 - rho * std::cos(theta)};
            },
            [&](const PolarStereographic& p) -> std::pair<double, double> {
                const double phi = clamp_latitude(lat) * kDegToRad;
                const double dl = delta_lon_radians(lon, p.central_longitude);
                const double k2r = 2.0 * kR * p.scale_factor;
                // The origin is the pole. The central meridian runs up from the south pole and
                // down from the north pole, so eastward is clockwise on the southern plane and
                // counterclockwise on the northern one.
                if (p.south_pole) {
                    const double rho = k2r * std::tan(kQuarterPi + phi / 2.0);
                    return {rho * std::sin(dl), rho * std::cos(dl)};
                }
                const double rho = k2r * std::tan(kQuarterPi - phi / 2.0);
                return {rho * std::sin(dl), -rho * std::cos(dl)};
            },
            [&](const Mercator& p) -> std::pair<double, double> {
                const double phi = clamp_latitude(lat) * kDegToRad;
                const double sr = p.scale * kR;
                return {sr * delta_lon_radians(lon, p.central_longitude),
                        sr * std::log(std::tan(kQuarterPi + phi / 2.0))};
            },
        },
        value);
}

// The angle is in radians, measured from +y and positive towards +x: it is atan2(x, y) of the
// north vector in local_axes. NaN has to be caught before the visit, since Geographic and Mercator
// return 0 without looking at the position.
double ProjectionProjector::north_angle(double lat, double lon) const noexcept {
    // The direction of +φ on each plane: the cones and polar planes are
    // conformal, so it is the meridian's; Robinson's follows its table.
    if (std::isnan(lat) || std::isnan(lon)) return NAN;
    return std::visit(
        Overload{
            [](const Geographic&) { return 0.0; },
            [](const Mercator&) { return 0.0; },
            [&](const Robinson& p) {
                const double phi = clamp_latitude(lat);
                const detail::RobinsonPoint r = detail::robinson_point(std::min(std::abs(phi), 90.0));
                // d/dφ of x = X(|φ|)·Δλ and y = sign(φ)·Y(|φ|).
                const double dx =
                    std::copysign(1.0, phi) * kRobinsonXScale * r.dx * delta_lon_radians(lon, p.central_longitude);
                // The table's slopes are per degree. They stay unconverted here because atan2
                // depends only on their ratio, while local_axes needs true lengths and converts
                // both.
                const double dy = kRobinsonYScale * r.dy;
                return std::atan2(dx, dy);
            },
            [&](const AlbersEqualArea& p) { return -p.cone_constant * delta_lon_radians(lon, p.central_longitude); },
            [&](const LambertConformal& p) { return -p.cone_constant * delta_lon_radians(lon, p.central_longitude); },
            [&](const PolarStereographic& p) {
                const double dl = delta_lon_radians(lon, p.central_longitude);
                return p.south_pole ? dl : -dl;
            },
        },
        value);
}

// Gives the plane vectors for a step east and a step north on the globe, so their lengths show the
// local stretching. The clamped latitude keeps cos φ above zero, which the divisions below rely
// on.
std::optional<ProjectionProjector::LocalAxes> ProjectionProjector::local_axes(double lat, double lon) const noexcept {
    if (std::isnan(lat) || std::isnan(lon)) return std::nullopt;
    const double phi = clamp_latitude(lat) * kDegToRad;
    const double cos_phi = std::cos(phi);
    constexpr double kDegreesPerRadian = 1.0 / kDegToRad;
    // east = d(x, y)/dλ / cos φ, north = d(x, y)/dφ, per radian of arc.
    const LocalAxes axes = std::visit(
        Overload{
            [&](const Geographic&) {
                // At 60° the east vector is 57.3 / 0.5 = 114.6 long and the north vector 57.3, so
                // shapes there are stretched twofold sideways.
                return LocalAxes{{kDegreesPerRadian / cos_phi, 0.0}, {0.0, kDegreesPerRadian}};
            },
            [&](const Mercator& p) {
                const double k = p.scale * kR / cos_phi;
                return LocalAxes{{k, 0.0}, {0.0, k}};
            },
            [&](const Robinson& p) {
                const double a = std::min(std::abs(phi) * kDegreesPerRadian, 90.0);
                const detail::RobinsonPoint r = detail::robinson_point(a);
                const double dl = delta_lon_radians(lon, p.central_longitude);
                // Parallels are horizontal, so east has no y part, but north leans further the
                // larger the distance from the central meridian. The two axes are therefore not
                // perpendicular in general.
                return LocalAxes{{kRobinsonXScale * r.x / cos_phi, 0.0},
                                 {std::copysign(1.0, phi) * kRobinsonXScale * r.dx * kDegreesPerRadian * dl,
                                  kRobinsonYScale * r.dy * kDegreesPerRadian}};
            },
            [&](const LambertConformal& p) {
                // ρ = F·R·t^−n with t = tan(π/4 + φ/2): dρ/dφ = −n·ρ/cos φ.
                const double n = p.cone_constant;
                const double theta = n * delta_lon_radians(lon, p.central_longitude);
                const double rho = p.scale_constant * kR * std::exp(-n * std::log(std::tan(kQuarterPi + phi / 2.0)));
                // n and rho share their sign, so k is positive in both hemispheres. One k serves
                // both axes because the projection is conformal.
                const double k = n * rho / cos_phi;
                return LocalAxes{{k * std::cos(theta), k * std::sin(theta)}, {-k * std::sin(theta), k * std::cos(theta)}};
            },
            [&](const AlbersEqualArea& p) {
                // n·ρ = R·q with q = √(C − 2n sin φ): dρ/dφ = −R·cos φ / q.
                const double n = p.cone_constant;
                const double theta = n * delta_lon_radians(lon, p.central_longitude);
                const double q = std::sqrt(std::max(p.albers_constant - 2.0 * n * std::sin(phi), 0.0));
                const double east = kR * q / cos_phi;
                // The product of east and north is R² whatever q is, which is the equal-area
                // property. With q = 0 this becomes infinite and the finite check at the end
                // rejects the point.
                const double north = kR * cos_phi / q;
                return LocalAxes{{east * std::cos(theta), east * std::sin(theta)},
                                 {-north * std::sin(theta), north * std::cos(theta)}};
            },
            [&](const PolarStereographic& p) {
                // ρ / cos φ = k·R / cos²(π/4 ∓ φ/2), finite at the pole.
                const double dl = delta_lon_radians(lon, p.central_longitude);
                const double c = std::cos(p.south_pole ? kQuarterPi + phi / 2.0 : kQuarterPi - phi / 2.0);
                const double k = p.scale_factor * kR / (c * c);
                if (p.south_pole) {
                    return LocalAxes{{k * std::cos(dl), -k * std::sin(dl)}, {k * std::sin(dl), k * std::cos(dl)}};
                }
                return LocalAxes{{k * std::cos(dl), k * std::sin(dl)}, {-k * std::sin(dl), k * std::cos(dl)}};
            },
        },
        value);
    // One infinite or NaN component makes the whole sum non-finite, and opposite infinities add up
    // to NaN, so a single test covers all four.
    const double sum = axes.east.first + axes.east.second + axes.north.first + axes.north.second;
    if (!std::isfinite(sum)) return std::nullopt;
    return axes;
}

bool ProjectionProjector::right_angled_graticule() const noexcept { return !std::holds_alternative<Robinson>(value); }

bool ProjectionProjector::north_is_up() const noexcept {
    return std::holds_alternative<Geographic>(value) || std::holds_alternative<Mercator>(value);
}

// Compares only the fields that north_angle reads, so two Lambert cones with different rho0 can
// still match. The comparison is exact: central longitudes of 0 and 360 count as different, so
// false does not prove that the directions differ.
bool ProjectionProjector::same_north(const ProjectionProjector& other) const noexcept {
    if (north_is_up() && other.north_is_up()) return true;
    // The std::get calls below depend on this check: on a mismatch they would throw, and inside a
    // noexcept function that ends the program.
    if (value.index() != other.value.index()) return false;
    // Geographic and Mercator never reach the catch-all arm, because two equal indexes of either
    // kind have already returned true above.
    return std::visit(
        Overload{
            [&](const Robinson& p) { return p.central_longitude == std::get<Robinson>(other.value).central_longitude; },
            [&](const AlbersEqualArea& p) {
                const auto& q = std::get<AlbersEqualArea>(other.value);
                return p.cone_constant == q.cone_constant && p.central_longitude == q.central_longitude;
            },
            [&](const LambertConformal& p) {
                const auto& q = std::get<LambertConformal>(other.value);
                return p.cone_constant == q.cone_constant && p.central_longitude == q.central_longitude;
            },
            [&](const PolarStereographic& p) {
                const auto& q = std::get<PolarStereographic>(other.value);
                return p.south_pole == q.south_pole && p.central_longitude == q.central_longitude;
            },
            [](const auto&) { return false; },
        },
        value);
}

// The optional arguments win over the grid: only Geographic looks at the central longitude and
// lons, and only Lambert at the reference latitude and lats. The remaining projections are built
// from the spec alone.
vorlant_base::Result<ProjectionProjector, std::string_view> ProjectionSpec::build_projector(
    std::optional<double> reference_latitude, std::optional<double> central_longitude, std::span<const float> lats,
    std::span<const float> lons) const {
    using R = vorlant_base::Result<ProjectionProjector, std::string_view>;
    return std::visit(
        Overload{
            [&](const Geographic&) -> R {
                // A given centre returns before lons is read, so this path also works for an empty
                // grid.
                if (central_longitude) return ProjectionProjector::Geographic{normalize_longitude(*central_longitude)};
                const auto mean = circular_mean_longitude(lons);
                if (!mean) return vorlant_base::fail(std::string_view("projection requires at least one finite longitude"));
                return ProjectionProjector::Geographic{*mean};
            },
            [&](const Robinson& s) -> R { return ProjectionProjector::Robinson{s.central_longitude}; },
            [&](const AlbersEqualArea& s) -> R {
                const double phi1 = fix_latitude(s.standard_parallel_1) * kDegToRad;
                const double phi2 = fix_latitude(s.standard_parallel_2) * kDegToRad;
                // The reference is only clamped, not moved off the equator, since sin 0 = 0 is
                // harmless in the rho0 formula.
                const double phi0 = clamp_latitude(s.reference_latitude) * kDegToRad;
                double n = (std::sin(phi1) + std::sin(phi2)) / 2.0;
                // Parallels of 30 and -30 cancel to n = 0, and rho0 divides by n. The first
                // parallel then decides, here with n = 0.5, so their order chooses the hemisphere
                // the cone opens to.
                if (std::abs(n) < 1e-8) n = std::sin(phi1);
                if (std::abs(n) < 1e-8) n = kSin10;
                const double c = std::cos(phi1) * std::cos(phi1) + 2.0 * n * std::sin(phi1);
                const double rho0 = kR * std::sqrt(std::max(c - 2.0 * n * std::sin(phi0), 0.0)) / n;
                return ProjectionProjector::AlbersEqualArea{n, c, rho0, s.central_longitude};
            },
            [&](const LambertConformal& s) -> R {
                double reference;
                if (reference_latitude) {
                    reference = *reference_latitude;
                } else {
                    const auto [lo, hi] = finite_latitude_range(lats);
                    // Latitudes from 20 to 50 give a reference of 35. Without a finite latitude lo
                    // is inf and hi is -inf, the test fails, and the midpoint of the true
                    // latitudes is used.
                    reference = lo <= hi ? (lo + hi) / 2.0 : (s.true_latitude_1 + s.true_latitude_2) / 2.0;
                }
                reference = fix_latitude(reference);
                return projection::LambertConformal::make(s.true_latitude_1, s.true_latitude_2, s.central_longitude,
                                                          reference);
            },
            [&](const PolarStereographic& s) -> R {
                const double k = (1.0 + std::sin(fix_latitude(s.true_scale_latitude) * kDegToRad)) / 2.0;
                return ProjectionProjector::PolarStereographic{s.central_longitude, k, s.south_pole};
            },
            [&](const Mercator& s) -> R {
                // A true scale latitude of 60 gives 0.5, which cancels the 1 / cos φ stretching of
                // Mercator at exactly that latitude.
                const double scale = std::max(std::cos(fix_latitude(s.true_scale_latitude) * kDegToRad), 1e-6);
                return ProjectionProjector::Mercator{s.central_longitude, scale};
            },
            [&](const UnsupportedTemplate&) -> R {
                return vorlant_base::fail(std::string_view("projection template is not supported by vorlant-render"));
            },
        },
        value);
}

// Near-global grids get Geographic, others a Lambert cone fitted to their latitudes. The result is
// empty unless there is at least one finite latitude and one finite longitude.
std::optional<ProjectionSpec> ProjectionSpec::infer_from_latlon_grid(std::span<const float> lats,
                                                                     std::span<const float> lons) {
    const auto [lat_min, lat_max] = finite_latitude_range(lats);
    if (!(lat_min <= lat_max)) return std::nullopt;
    const auto central = circular_mean_longitude(lons);
    if (!central) return std::nullopt;

    // How much of the circle the longitudes cover: 360° less the widest gap
    // between neighbours (the wrap-around gap included).
    std::vector<double> wrapped;
    wrapped.reserve(lons.size());
    for (float f : lons) {
        if (!std::isfinite(f)) continue;
        // fmod keeps the sign of its argument, so -10 stays -10 and needs the added turn to become
        // 350.
        double v = std::fmod(double(f), 360.0);
        if (v < 0.0) v += 360.0;
        wrapped.push_back(v);
    }
    std::sort(wrapped.begin(), wrapped.end());
    std::vector<double> distinct;
    for (double v : wrapped) {
        // Sorted order makes the last kept value the only one to compare with. A grid repeats its
        // longitudes row after row, and the copies collapse here.
        if (distinct.empty() || v - distinct.back() >= 1e-9) distinct.push_back(v);
    }
    double coverage = 0.0;
    if (distinct.size() >= 2) {
        // For 350, 0 and 10 the wrap-around gap is 0 + 360 - 350 = 10 and the widest gap is 340,
        // so the coverage is 20, where greatest minus least would give 350.
        double gap = distinct.front() + 360.0 - distinct.back();
        for (std::size_t i = 1; i < distinct.size(); ++i) gap = std::max(gap, distinct[i] - distinct[i - 1]);
        coverage = std::clamp(360.0 - gap, 0.0, 360.0);
    }
    // A 1° global grid from 0 to 359 has a widest gap of 1 and covers 359. Coarse grids lose more:
    // a 60° spacing just reaches 300, a 90° spacing gives 270 and fails.
    if (distinct.size() >= 2 && std::abs(lat_max - lat_min) >= 100.0 && coverage >= 300.0) {
        // The mean longitude is not carried along; build_projector finds the centre again unless
        // it is given one.
        return ProjectionSpec(Geographic{});
    }

    const auto fixed = [](double v) { return fix_latitude(std::clamp(v, -85.0, 85.0)); };
    double tl1;
    double tl2;
    if (lat_max > 0.0 && lat_min < 0.0) {
        const double o = lat_max >= std::abs(lat_min) ? lat_max : lat_min;
        const double p = std::max(0.75 * o, 5.0 * std::copysign(1.0, o));
        tl1 = tl2 = fixed(p);
    } else if (lat_max - lat_min < 6.0) {
        // A band narrower than 6° gets one tangent parallel in its middle: 40 to 44 gives 42.
        tl1 = tl2 = fixed((lat_min + lat_max) / 2.0);
    } else {
        // The parallels sit a sixth of the span inside the edges: 20 to 50 gives 25 and 45. With
        // at least 6° of span, an inset of 2 still leaves them 2° apart.
        const double o = std::clamp((lat_max - lat_min) / 6.0, 2.0, 12.0);
        tl1 = fixed(lat_min + o);
        tl2 = fixed(lat_max - o);
        // Fixing can push the parallels together near the 85° limit: 82.9 to 89 gives 84.9 and 85,
        // and both become 84.9. Equal values lead LambertConformal::make to its tangent formula.
        if (std::abs(tl1 - tl2) < 0.25) tl2 = tl1;
    }
    // This spec has no reference latitude, so build_projector takes it from its argument or from
    // the grid.
    return ProjectionSpec(LambertConformal{tl1, tl2, *central});
}

}  // namespace vorlant_render::projection
