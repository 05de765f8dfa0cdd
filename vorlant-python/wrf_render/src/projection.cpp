/*
 * Converts latitudes and longitudes to map coordinates in four projections: Lambert conformal,
 * polar stereographic and Mercator in metres, and plain latitude-longitude in degrees.
 * projector_from_spec checks the parameters and picks one alternative of a variant, on which the
 * other methods then branch. project holds the formulas for one point; project_many does four
 * points at a time where the processor can, and goes back to project for the rest. Other methods
 * give the same parameters to the renderer, to the caches as a bit key, and to the JSON documents.
 * map_proj and kind rely on the order of the variant's alternatives, so that order cannot change
 * alone.
 */
#include "vorlant_python/wrf_render/projection.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#if defined(__x86_64__) && defined(__GLIBC__)
#include <immintrin.h>
// Says only that the vector code can be built; have_vector_math decides at run time whether the
// processor can run it.
#define VORLANT_WRF_VECTOR_MATH 1
#endif

#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "vorlant_python/wrf_render/spec_json.hpp"

namespace vorlant_python::wrf_render::projection {

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kQuarterPi = 0.7853981633974483;
constexpr double kPi = 3.141592653589793;
// Twice the earth radius, the scale of the polar formula.
constexpr double kEarthDiameterM = 12740000.0;

// λ − λ0 in degrees, reduced into (−180, 180] (PROJ's adjlon).
double wrapped_longitude_difference(double lon, double lon0) noexcept {
    double d = lon - lon0;
    if (d > -180.0 && d <= 180.0) return d;  // most points: nothing to reduce
    // For example, 170 about −100 differs by 270, which becomes −90.
    d = std::remainder(d, 360.0);
    // remainder rounds a tie to the even quotient, so 540 comes out as −180; this moves it to the
    // end of the range that is included.
    if (d == -180.0) d = 180.0;
    return d;
}

// A longitude brought within 180° of `centre`; one already there is kept
// as it is (both ends included, so a grid from −180° to 180° about 0 stays
// whole).
double longitude_near(double lon, double centre) noexcept {
    const double d = lon - centre;
    if (d >= -180.0 && d <= 180.0) return lon;
    // Returns a longitude, not a difference: −170 near 170 has d = −340, which reduces to 20 and
    // gives 190, next to its neighbours beyond 180°.
    return centre + std::remainder(d, 360.0);
}

}  // namespace

// Works out what is the same for every point of a cone. The caller must first rule out true
// latitudes at a pole or mirrored about the equator, as projector_from_spec does; the logarithms
// and the division by n depend on it.
LambertProjector LambertProjector::make(double truelat1, double truelat2, double stand_lon, double cen_lat) {
    const double phi1 = truelat1 * kDegToRad;
    const double phi2 = truelat2 * kDegToRad;
    const double phi0 = cen_lat * kDegToRad;
    LambertProjector c;
    // Equal latitudes would make the quotient below 0 / 0. For 30 and 60 it is 0.5493 / 0.7677,
    // about 0.7156.
    if (std::abs(truelat1 - truelat2) < 1e-10) {
        c.n = std::sin(phi1);  // tangent cone
    } else {
        c.n = (std::log(std::cos(phi1)) - std::log(std::cos(phi2))) /
              (std::log(std::tan(kQuarterPi + phi2 / 2)) - std::log(std::tan(kQuarterPi + phi1 / 2)));
    }
    // For a southern cone n is negative, and so are f and every rho. In x the signs of rho and
    // theta cancel, so east still lies to the right.
    c.f = std::cos(phi1) * std::pow(std::tan(kQuarterPi + phi1 / 2), c.n) / c.n;
    // The distance from the apex to cen_lat, which puts y = 0 where that latitude meets the
    // central meridian.
    c.rho0 = c.f * kEarthRadiusM / std::pow(std::tan(kQuarterPi + phi0 / 2), c.n);
    c.lambda0 = stand_lon * kDegToRad;
    return c;
}

// Gives x and y for one point. This is the reference for project_four, so a formula changed here
// has to change there too.
std::pair<double, double> Projector::project(double lat_deg, double lon_deg) const noexcept {
    const double phi = lat_deg * kDegToRad;
    return std::visit(
        [&](const auto& p) -> std::pair<double, double> {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, Lambert>) {
                const LambertProjector& c = p.cone;
                const double rho = c.f * kEarthRadiusM / std::pow(std::tan(kQuarterPi + phi / 2), c.n);
                // The difference is reduced before the multiplication by n, because n is not a
                // whole number: with n = 0.7 an extra turn of 360° would swing the point by 252°
                // instead of bringing it back.
                const double theta = c.n * wrapped_longitude_difference(lon_deg, p.stand_lon) * kDegToRad;
                return {rho * std::sin(theta), c.rho0 - rho * std::cos(theta)};
            } else if constexpr (std::is_same_v<P, PolarStereographic>) {
                // The true latitude counts by its distance from the equator, so 60 and −60 give
                // the same scale, 0.933 of the diameter.
                const double k = (1 + std::sin(std::abs(p.truelat1) * kDegToRad)) / 2 * kEarthDiameterM;
                // No reduction is needed, since only the sine and cosine of d are used and they
                // repeat after a full turn.
                const double d = (lon_deg - p.stand_lon) * kDegToRad;
                if (p.north) {
                    const double rho = k * std::tan(kQuarterPi - phi / 2);
                    // The pole is the origin, and the meridian stand_lon runs straight down from
                    // it: d = 0 gives (0, −rho). In the south it runs straight up.
                    return {rho * std::sin(d), -rho * std::cos(d)};
                }
                const double rho = k * std::tan(kQuarterPi + phi / 2);
                return {rho * std::sin(d), rho * std::cos(d)};
            } else if constexpr (std::is_same_v<P, Mercator>) {
                // Shrinks the map so that its scale is true at truelat1: at 60 the factor is one
                // half.
                const double m = kEarthRadiusM * std::cos(p.truelat1 * kDegToRad);
                return {m * wrapped_longitude_difference(lon_deg, p.cen_lon) * kDegToRad,
                        m * std::log(std::tan(kQuarterPi + phi / 2))};
            } else {
                // Degrees pass through unscaled; only the longitude may move by whole turns.
                return {longitude_near(lon_deg, p.central_lon), lat_deg};
            }
        },
        value_);
}

// The width of one full turn of the map in its own units, or nothing where x does not repeat.
// project_line_layers and project_polygon_layers draw their copies of the basemap at this spacing.
std::optional<double> Projector::x_period() const noexcept {
    if (const auto* m = std::get_if<Mercator>(&value_)) return kEarthRadiusM * std::cos(m->truelat1 * kDegToRad) * 2 * kPi;
    if (std::holds_alternative<LatLon>(value_)) return 360.0;
    return std::nullopt;
}

// Like project, but on the cylinders x keeps growing with the longitude instead of jumping at the
// seam. Lines and rings of the basemap need this to stay in one piece.
std::pair<double, double> Projector::project_unreduced(double lat_deg, double lon_deg) const noexcept {
    auto xy = project(lat_deg, lon_deg);
    const auto period = x_period();
    if (!period) return xy;
    // The whole turns `project` took off the longitude, given back.
    double reduced_by;
    if (const auto* p = std::get_if<LatLon>(&value_)) {
        // About 170, a longitude of −170 was moved to 190, so this is −360 and x goes back one
        // turn to −170.
        reduced_by = lon_deg - longitude_near(lon_deg, p->central_lon);
    } else {
        const double cen_lon = std::get<Mercator>(value_).cen_lon;
        // The same in differences: −170 about 170 is −340, reduced to 20, which leaves −360.
        reduced_by = lon_deg - cen_lon - wrapped_longitude_difference(lon_deg, cen_lon);
    }
    // Rounded to whole turns, so that the error of the subtraction above does not get into x.
    if (reduced_by != 0) xy.first += std::round(reduced_by / 360.0) * *period;
    return xy;
}

// The renderer must land on the same coordinates as project, so it gets the constants already
// worked out here or the same expressions.
vorlant_render::projection::ProjectionProjector Projector::renderer_projector() const {
    namespace rp = vorlant_render::projection;
    return std::visit(
        [](const auto& p) -> rp::ProjectionProjector {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, Lambert>) {
                // The cone's own constants: its apex and opening are those of
                // the coordinates made here.
                return rp::LambertConformal{.cone_constant = p.cone.n,
                                            .scale_constant = p.cone.f,
                                            .rho0 = p.cone.rho0,
                                            .central_longitude_radians = p.cone.lambda0,
                                            .true_latitude_1 = p.truelat1,
                                            .true_latitude_2 = p.truelat2,
                                            .central_longitude = p.stand_lon,
                                            .reference_latitude = p.cen_lat};
            } else if constexpr (std::is_same_v<P, PolarStereographic>) {
                // The scale is passed without the earth's diameter, and the last value is true for
                // the south, the reverse of north.
                return rp::ProjectionProjector::PolarStereographic{
                    p.stand_lon, (1 + std::sin(std::abs(p.truelat1) * kDegToRad)) / 2, !p.north};
            } else if constexpr (std::is_same_v<P, Mercator>) {
                return rp::ProjectionProjector::Mercator{p.cen_lon, std::cos(p.truelat1 * kDegToRad)};
            } else {
                // latitude_longitude_centre can return 185 for a grid from 170 to 200, so the
                // centre is normalised here.
                return rp::ProjectionProjector::Geographic{rp::normalize_longitude(p.central_lon)};
            }
        },
        value_);
}

// Finds the middle longitude of a grid stored row by row, also when its numbering breaks at the
// date line. Values that are not finite are skipped, and a grid without a finite one gives 0.
double latitude_longitude_centre(std::span<const double> lon, std::size_t rows, std::size_t cols) {
    const std::size_t n = std::min(lon.size(), rows * cols);
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    // Set when two neighbours differ by more than 180°, which means the numbering wraps somewhere
    // inside the grid.
    bool jumps = false;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = lon[i];
        if (!std::isfinite(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        // Neighbours along the row and down the column (NaN compares false).
        const std::size_t c = i % cols;
        // The column test keeps the last point of a row from being compared with the first of the
        // next, which would look like a jump on a wide grid.
        if (c + 1 < cols && i + 1 < n && std::abs(lon[i + 1] - v) > 180.0) jumps = true;
        if (i + cols < n && std::abs(lon[i + cols] - v) > 180.0) jumps = true;
    }
    if (!(lo <= hi)) return 0.0;
    // Without a break the plain middle will do, and it may lie beyond 180: 170 to 200 gives 185.
    if (!jumps && hi - lo <= 360.0) return (lo + hi) / 2;
    // The widest gap between the longitudes around the circle; the arc they
    // cover is the rest, and its middle the centre.
    std::vector<double> around;
    around.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Brought onto one circle from 0 to 360, so −170 becomes 190.
        if (std::isfinite(lon[i])) around.push_back(lon[i] - 360.0 * std::floor(lon[i] / 360.0));
    }
    std::sort(around.begin(), around.end());
    // Begins with the gap that runs across 0°. For 170, 175, 185 and 190 it is 170 + 360 − 190 =
    // 340, the widest, and the centre is 170 + 20 / 2 = 180.
    double gap = around.front() + 360.0 - around.back();
    double start = around.front();
    for (std::size_t i = 1; i < around.size(); ++i) {
        if (around[i] - around[i - 1] > gap) {
            gap = around[i] - around[i - 1];
            // The covered arc begins just after the gap. For 5, 10, 350 and 355 the widest gap is
            // 340, before 350, so the centre is 350 + 10 = 360, the same meridian as 0.
            start = around[i];
        }
    }
    return vorlant_render::projection::normalize_longitude(start + (360.0 - gap) / 2);
}

#ifdef VORLANT_WRF_VECTOR_MATH

// glibc's vector mathematics (libmvec), four doubles in an AVX2 register,
// within 4 units in the last place.
extern "C" {
// These may only be called once have_vector_math has returned true, because they take and return
// AVX2 registers.
__m256d _ZGVdN4v_sin(__m256d);
__m256d _ZGVdN4v_cos(__m256d);
__m256d _ZGVdN4v_tan(__m256d);
__m256d _ZGVdN4v_log(__m256d);
__m256d _ZGVdN4vv_pow(__m256d, __m256d);
}

namespace {

// Both features are asked for, since the functions marked with this target may use either. The
// answer is kept after the first call.
bool have_vector_math() {
    static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return have;
}

// Every longitude difference in (−180, 180].
__attribute__((target("avx2,fma"))) bool in_range(__m256d d) {
    const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(d, _mm256_set1_pd(-180.0), _CMP_GT_OQ),
                                     _mm256_cmp_pd(d, _mm256_set1_pd(180.0), _CMP_LE_OQ));
    // One sign bit for each of the four comparisons: 0xF means that all hold. They are ordered
    // comparisons, so a NaN fails.
    return _mm256_movemask_pd(ok) == 0xF;
}

// Four points at once; false (nothing written) when a point must take the
// scalar formulas: not finite, within 0.01° of a pole, or a longitude
// difference to reduce.
__attribute__((target("avx2,fma"))) bool project_four(const Projector::Variant& v, const double* lat,
                                                       const double* lon, double* x, double* y) {
    const __m256d la = _mm256_loadu_pd(lat);
    const __m256d lo = _mm256_loadu_pd(lon);
    // Clearing the sign bit gives the absolute value.
    const __m256d abs_lat = _mm256_andnot_pd(_mm256_set1_pd(-0.0), la);
    // NaN compares false: such a block goes the scalar way.
    if (_mm256_movemask_pd(_mm256_cmp_pd(abs_lat, _mm256_set1_pd(89.99), _CMP_LT_OQ)) != 0xF) return false;
    const __m256d k = _mm256_set1_pd(kDegToRad);
    const __m256d half_phi = _mm256_mul_pd(la, _mm256_set1_pd(kDegToRad / 2));
    if (const auto* p = std::get_if<Projector::Lambert>(&v)) {
        const LambertProjector& c = p->cone;
        const __m256d d = _mm256_sub_pd(lo, _mm256_set1_pd(p->stand_lon));
        // Tested before the first store, which keeps the promise that a refused block leaves x and
        // y untouched.
        if (!in_range(d)) return false;
        const __m256d t = _ZGVdN4v_tan(_mm256_add_pd(_mm256_set1_pd(kQuarterPi), half_phi));
        const __m256d rho = _mm256_div_pd(_mm256_set1_pd(c.f * kEarthRadiusM), _ZGVdN4vv_pow(t, _mm256_set1_pd(c.n)));
        // The factors are multiplied in another order than in project, so the two roads can differ
        // in the last bits. That is why project_grid cuts its pieces at multiples of four.
        const __m256d theta = _mm256_mul_pd(_mm256_mul_pd(d, k), _mm256_set1_pd(c.n));
        _mm256_storeu_pd(x, _mm256_mul_pd(rho, _ZGVdN4v_sin(theta)));
        _mm256_storeu_pd(y, _mm256_sub_pd(_mm256_set1_pd(c.rho0), _mm256_mul_pd(rho, _ZGVdN4v_cos(theta))));
        return true;
    }
    if (const auto* p = std::get_if<Projector::PolarStereographic>(&v)) {
        const double scale = (1 + std::sin(std::abs(p->truelat1) * kDegToRad)) / 2 * kEarthDiameterM;
        // As in project, the difference needs no reduction here, so there is no range test.
        const __m256d d = _mm256_mul_pd(_mm256_sub_pd(lo, _mm256_set1_pd(p->stand_lon)), k);
        const __m256d arg = p->north ? _mm256_sub_pd(_mm256_set1_pd(kQuarterPi), half_phi)
                                     : _mm256_add_pd(_mm256_set1_pd(kQuarterPi), half_phi);
        const __m256d rho = _mm256_mul_pd(_mm256_set1_pd(scale), _ZGVdN4v_tan(arg));
        const __m256d across = _mm256_mul_pd(rho, _ZGVdN4v_sin(d));
        const __m256d along = _mm256_mul_pd(rho, _ZGVdN4v_cos(d));
        _mm256_storeu_pd(x, across);
        // Zero minus the value turns the northern map the same way up as in project.
        _mm256_storeu_pd(y, p->north ? _mm256_sub_pd(_mm256_setzero_pd(), along) : along);
        return true;
    }
    if (const auto* p = std::get_if<Projector::Mercator>(&v)) {
        const __m256d d = _mm256_sub_pd(lo, _mm256_set1_pd(p->cen_lon));
        if (!in_range(d)) return false;
        const __m256d m = _mm256_set1_pd(kEarthRadiusM * std::cos(p->truelat1 * kDegToRad));
        const __m256d t = _ZGVdN4v_tan(_mm256_add_pd(_mm256_set1_pd(kQuarterPi), half_phi));
        _mm256_storeu_pd(x, _mm256_mul_pd(m, _mm256_mul_pd(d, k)));
        _mm256_storeu_pd(y, _mm256_mul_pd(m, _ZGVdN4v_log(t)));
        return true;
    }
    // Latitude-longitude has no vector formula; project_many does not send it here.
    return false;
}

}  // namespace

#endif

// x and y must have room for n values. Blocks of four are counted from the start of the arrays
// passed in, so where a caller splits a grid decides which points share a block.
void Projector::project_many(const double* lat, const double* lon, std::size_t n, double* x,
                             double* y) const noexcept {
    std::size_t i = 0;
#ifdef VORLANT_WRF_VECTOR_MATH
    if (!std::holds_alternative<LatLon>(value_) && have_vector_math()) {
        for (; i + 4 <= n; i += 4) {
            if (project_four(value_, lat + i, lon + i, x + i, y + i)) continue;
            // One unsuitable point sends all four through the scalar formulas.
            for (std::size_t j = i; j < i + 4; ++j) std::tie(x[j], y[j]) = project(lat[j], lon[j]);
        }
    }
#endif
    // Takes what is left after the blocks, such as points 8 and 9 of 10, or every point when the
    // vector road is closed.
    for (; i < n; ++i) std::tie(x[i], y[i]) = project(lat[i], lon[i]);
}

// The grid cache and the basemap cut caches compare this key instead of the projector. Any new
// number that affects project must be added, or they would hand out points of another projection.
std::vector<std::uint64_t> Projector::key_bits() const {
    // The index comes first, so that two projections with the same numbers still get different
    // keys.
    std::vector<std::uint64_t> bits{value_.index()};
    const auto add = [&bits](double v) { bits.push_back(std::bit_cast<std::uint64_t>(v)); };
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, Lambert>) {
                // The cone's constants are included beside the latitudes they come from, because
                // project reads the constants themselves.
                for (const double v : {p.truelat1, p.truelat2, p.stand_lon, p.cen_lat, p.cone.n, p.cone.f,
                                       p.cone.rho0, p.cone.lambda0}) {
                    add(v);
                }
            } else if constexpr (std::is_same_v<P, PolarStereographic>) {
                bits.push_back(p.north ? 1 : 0);
                add(p.truelat1);
                add(p.stand_lon);
            } else if constexpr (std::is_same_v<P, Mercator>) {
                add(p.truelat1);
                add(p.cen_lon);
            } else {
                add(p.central_lon);
            }
        },
        value_);
    return bits;
}

// Describes the projection under PROJ's parameter names, as pairs of a name and a number or word.
ProjParameters Projector::projection_info() const {
    ProjParameters out;
    const auto number = [&](std::string key, double v) {
        // A number that is not finite is left out rather than reported.
        if (std::isfinite(v)) out.emplace_back(std::move(key), v);
    };
    const auto word = [&](std::string key, std::string v) { out.emplace_back(std::move(key), std::move(v)); };
    // Equal axes describe a sphere, which is what the formulas above assume.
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
                // The origin is the pole itself, and truelat1 appears only as the latitude of true
                // scale.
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
    // Ordered by name whatever the order above: a cone gives a, b, lat_0, lat_1, lat_2, lon_0,
    // proj, units.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

int Projector::map_proj() const noexcept {
    // Indexed by the variant's alternative, the reverse of the switch in projector_from_spec;
    // latitude-longitude is 6, not 4.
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

// Only the parameters that the chosen projection uses are required, and the first missing one
// decides the error.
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
            // The cone exists only for true latitudes off the poles and not
            // mirrored about the equator (PROJ refuses the same): else its
            // constant is 0 or not a number, and no point projects.
            for (const auto& [value, name] : {std::pair{t1, "TRUELAT1"}, std::pair{t2, "TRUELAT2"}}) {
                // Written as a negation so that NaN is refused along with 90 and beyond.
                if (!(std::abs(value) < 90.0)) {
                    return std::unexpected(PyErrorValue::value_error(
                        fmt::format("Invalid Lambert conformal cone: |{}| must be below 90, got {}", name, value)));
                }
            }
            // 30 and −30 are refused, and so are 0 and 0, whose tangent cone would have the
            // constant sin 0 = 0 and divide by it.
            if (!(std::abs(t1 + t2) > 1e-10)) {
                return std::unexpected(PyErrorValue::value_error(
                    fmt::format("Invalid Lambert conformal cone: TRUELAT1 {} and TRUELAT2 {} mirror each other about "
                                "the equator (|TRUELAT1 + TRUELAT2| must be above 0)",
                                t1, t2)));
            }
            return Projector(Projector::Lambert{t1, t2, lon0, lat0, LambertProjector::make(t1, t2, lon0, lat0)});
        }
        case 2: {
            const double t1 = VORLANT_TRY(need(spec.truelat1, "TRUELAT1"));
            const double lon0 = VORLANT_TRY(need(spec.stand_lon, "STAND_LON"));
            const double lat0 = VORLANT_TRY(need(spec.cen_lat, "CEN_LAT"));
            // The sign of the centre latitude picks the pole, not that of truelat1; a centre on
            // the equator counts as north.
            return Projector(Projector::PolarStereographic{lat0 >= 0, t1, lon0});
        }
        case 3: {
            const double t1 = VORLANT_TRY(need(spec.truelat1, "TRUELAT1"));
            const double lon0 = VORLANT_TRY(need(spec.cen_lon, "CEN_LON"));
            return Projector(Projector::Mercator{t1, lon0});
        }
        case 6:
            // There is no grid here to take a centre from; prepare_projected_surface_with_aspect
            // puts in a projector centred on the grid's longitudes.
            return Projector(Projector::LatLon{});
        default:
            return std::unexpected(PyErrorValue::value_error(
                fmt::format("Unsupported MAP_PROJ value {}; expected one of 1, 2, 3, 6", spec.map_proj)));
    }
}

// Keeps the spec beside the projector, because the document repeats the parameters as they were
// given.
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

// Number, kind and projected_crs come from the projector that is really used, while parameters
// repeats the spec.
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

// The PROJ parameters appear twice, as projection_info and again as projected_crs inside
// projection, both from the same projector.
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
