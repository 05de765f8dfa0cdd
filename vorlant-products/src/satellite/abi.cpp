// ABI scenes and fixed-grid navigation.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "talvex/talvex.hpp"
#include "vorlant_base/longitude.hpp"
#include "vorlant_products/satellite/abi.hpp"

namespace vorlant_products::satellite::geostationary {

// Only a "y", in either case and with surrounding white space ignored, selects Y. Empty, blank or
// unknown text selects X.
SweepAngleAxis parse_sweep_angle_axis(std::string_view text) {
    std::string t;
    // The cast to unsigned char is required, since passing a negative char to tolower is
    // undefined.
    for (const char c : text) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    const auto first = t.find_first_not_of(" \t\r\n\f\v");
    const auto last = t.find_last_not_of(" \t\r\n\f\v");
    // Blank text must leave here, because substr would throw if given npos as its start.
    if (first == std::string::npos) return SweepAngleAxis::X;
    return t.substr(first, last - first + 1) == "y" ? SweepAngleAxis::Y : SweepAngleAxis::X;
}

}  // namespace vorlant_products::satellite::geostationary

namespace vorlant_products::satellite::abi {
namespace {

// Stands for "no position on the earth". The navigation returns it for latitude and longitude
// together, so callers need to test just one of the two.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

SatelliteError invalid(std::string text) { return {SatelliteError::Kind::InvalidData, std::move(text)}; }

// Meets a line of sight from the satellite with the earth's ellipsoid. Scan angles are in radians
// and results in degrees, and the two semi-axes and the perspective height must share one unit of
// length.
struct Navigator {
    double a = 0, b = 0, h = 0, lon0 = 0, a2b2 = 0;
    bool usable = false;
    bool sweep_y = false;

    Navigator() = default;
    explicit Navigator(const GoesAbiScene& s) {
        a = s.semi_major_axis;
        b = s.semi_minor_axis;
        // The file's height is above the ellipsoid, while the equations measure from the earth's
        // centre. A height of 35786023 m and a semi-major axis of 6378137 m give 42164160 m.
        h = s.perspective_point_height + a;
        lon0 = s.longitude_of_projection_origin * kDegToRad;
        // Finiteness is tested first because std::min gives no reliable answer with a NaN. Once
        // this is false the other members may be infinite or NaN, and from_angles does not look at
        // the flag, so its callers must.
        usable = std::isfinite(s.perspective_point_height) && std::isfinite(a) && std::isfinite(b) &&
                 std::isfinite(s.longitude_of_projection_origin) && std::min({b, a, h}) > 0.0;
        a2b2 = (a * a) / (b * b);
        sweep_y = s.sweep_angle_axis == SweepAngleAxis::Y;
    }

    [[nodiscard]] std::pair<double, double> operator()(double x, double y) const {
        if (!usable || !std::isfinite(x) || !std::isfinite(y)) return {kNan, kNan};
        return from_angles(std::cos(x), std::sin(x), std::cos(y), std::sin(y));
    }

    // The same from the cosines and sines of the two scan angles (a mesh
    // takes them once per column and per row).
    [[nodiscard]] std::pair<double, double> from_angles(double cx, double snx, double cy, double sny) const {
        // Unit line of sight in satellite coordinates (towards the earth's
        // centre, east, north). Sweeping about x the instrument turns by x
        // first and then tilts by y; sweeping about y it tilts by y first.
        double dx, dy, dz;
        // Both orders give a vector of length one, and they agree when either angle is zero. They
        // differ off the axes, so the wrong sweep axis shifts points most towards the corners.
        if (!sweep_y) {
            dx = cx * cy;
            dy = -snx;
            dz = cx * sny;
        } else {
            dx = cx * cy;
            dy = -snx * cy;
            dz = sny;
        }
        // A point at range r lies on the ellipsoid when alpha·r² + beta·r + gamma = 0. Weighting z
        // by a²/b² turns the ellipsoid into a sphere of radius a.
        const double alpha = dx * dx + dy * dy + a2b2 * dz * dz;
        const double beta = -2.0 * h * dx;
        const double gamma = h * h - a * a;
        const double disc = beta * beta - 4.0 * alpha * gamma;
        // With no real root the line of sight passes the earth by, as for pixels that look into
        // space.
        if (disc < 0.0) return {kNan, kNan};
        // The smaller root is the near side of the earth, and the other sign would give the far
        // side. Looking straight down, alpha is 1, beta is -2h and disc is 4a², so r is h - a, the
        // height above the equator.
        const double r = (-beta - std::sqrt(disc)) / (2.0 * alpha);
        // A NaN discriminant passes the comparison above and is caught here. Roots at or behind
        // the satellite are refused too.
        if (!std::isfinite(r) || !(r > 0.0)) return {kNan, kNan};
        const double sx = r * dx, sy = r * dy, sz = r * dz;
        // hypot gives the distance from the polar axis, and the factor a²/b² changes the
        // geocentric slope into geodetic latitude.
        const double lat = std::atan(a2b2 * sz / std::hypot(h - sx, sy)) * kRadToDeg;
        double lon = (lon0 - std::atan(sy / (h - sx))) * kRadToDeg;
        // The subtraction can run past the antimeridian: an origin at -137 and a point 50 degrees
        // to its west give -187, which needs folding.
        lon = vorlant_base::half_turn_longitude(lon);
        if (!std::isfinite(lat) || !std::isfinite(lon)) return {kNan, kNan};
        return {lat, lon};
    }
};

// Spreads indexes evenly from the first to the last. With n of 10 and 4 samples the step is 2,
// giving 0, 2, 4, 6, 8 and then 9, so there can be more than were asked for. samples must not be
// zero; n of zero gives an empty list.
std::vector<std::size_t> sample_indices(std::size_t n, std::size_t samples) {
    const std::size_t step = std::max<std::size_t>(n / samples, 1);
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < n; i += step) out.push_back(i);
    // The step may jump over the last index, and the edge matters most when the samples are used
    // for bounds.
    if (n > 0 && out.back() != n - 1) out.push_back(n - 1);
    return out;
}

std::string shape_text(const std::vector<std::size_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Accepts one flat dimension or rows by columns, in that order. A grid 5 wide and 3 high takes 15
// values shaped [15] or [3, 5]; [5, 3] is refused even though its length fits.
vorlant_base::Result<void, SatelliteError> check_shape(const std::string& name, const ScaledVariable& v,
                                                       std::size_t w, std::size_t h, std::string_view what) {
    std::size_t cells = 0;
    // An overflowing product becomes the largest size instead of wrapping to a small one, which a
    // short vector could match by chance.
    if (__builtin_mul_overflow(w, h, &cells)) cells = std::numeric_limits<std::size_t>::max();
    if (v.values.size() != cells) {
        return vorlant_base::fail(invalid(fmt::format("GOES ABI variable {} {}length {} does not match grid {}x{}", name,
                                                      what, v.values.size(), w, h)));
    }
    const bool flat = v.shape.size() == 1 && v.shape[0] == cells;
    const bool rows = v.shape.size() == 2 && v.shape[0] == h && v.shape[1] == w;
    if (!flat && !rows) {
        return vorlant_base::fail(invalid(
            fmt::format("GOES ABI variable {} {}shape {} does not match grid {}x{}", name, what, shape_text(v.shape), w, h)));
    }
    return {};
}

}  // namespace

// Sets up the geometry anew for a single point. For many points of one scene, GridNavigation
// avoids repeating that work and the trigonometry of the scan angles.
std::pair<double, double> navigate(const GoesAbiScene& scene, double x, double y) { return Navigator(scene)(x, y); }

// Copies the geometry and precomputes a cosine and sine per column and per row, so the scene need
// not outlive this object and later changes to it are not seen. A grid of 1000 by 500 needs 1500
// pairs instead of one for both angles at each of its 500000 points.
GridNavigation::GridNavigation(const GoesAbiScene& scene) {
    const Navigator nav(scene);
    a_ = nav.a;
    b_ = nav.b;
    h_ = nav.h;
    // Kept in degrees beside the radians, as line_of_sight subtracts in degrees before converting.
    lon0_deg_ = scene.longitude_of_projection_origin;
    lon0_ = nav.lon0;
    a2b2_ = nav.a2b2;
    usable_ = nav.usable;
    sweep_y_ = nav.sweep_y;
    const auto angles = [](const std::vector<double>& v, std::vector<double>& c, std::vector<double>& s,
                           std::vector<bool>& finite) {
        c.resize(v.size());
        s.resize(v.size());
        finite.resize(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            c[i] = std::cos(v[i]);
            s[i] = std::sin(v[i]);
            // The angles themselves are not kept, so point() relies on these flags to reject a bad
            // axis value.
            finite[i] = std::isfinite(v[i]);
        }
    };
    angles(scene.x, cos_x_, sin_x_, finite_x_);
    angles(scene.y, cos_y_, sin_y_, finite_y_);
}

bool GridNavigation::usable() const noexcept { return usable_; }

std::optional<std::pair<float, float>> GridNavigation::point(std::size_t column, std::size_t row) const noexcept {
    // The range tests must precede the finite flags, which are indexed without a check of their
    // own.
    if (!usable_ || column >= cos_x_.size() || row >= cos_y_.size() || !finite_x_[column] || !finite_y_[row]) {
        return std::nullopt;
    }
    // Rebuilt from the stored members so that the mesh and single-point navigation share one
    // solution. A member added to Navigator and used by from_angles must be copied here as well.
    Navigator nav;
    nav.a = a_;
    nav.b = b_;
    nav.h = h_;
    nav.lon0 = lon0_;
    nav.a2b2 = a2b2_;
    nav.usable = usable_;
    nav.sweep_y = sweep_y_;
    const auto [lat, lon] = nav.from_angles(cos_x_[column], sin_x_[column], cos_y_[row], sin_y_[row]);
    if (std::isnan(lat)) return std::nullopt;
    return std::pair{static_cast<float>(lat), static_cast<float>(lon)};
}

// The reverse of point(): from geodetic degrees to scan angles in radians. A place hidden behind
// the earth still gets angles, with visible set to false; nothing is returned for unusable
// geometry or non-finite input.
std::optional<LineOfSight> GridNavigation::line_of_sight(double lat, double lon) const noexcept {
    if (!usable_ || !std::isfinite(lat) || !std::isfinite(lon)) return std::nullopt;
    const double r = b_ * b_ / (a_ * a_), e2 = 1.0 - r;
    // Turns geodetic latitude into geocentric, which the radius below needs. For the earth's axes
    // 45 degrees becomes about 44.81.
    const double phi_c = std::atan(r * std::tan(lat * kDegToRad));
    // Distance from the earth's centre to the surface at that latitude: it equals a at the equator
    // and b at the poles.
    const double rc = b_ / std::sqrt(1.0 - e2 * std::cos(phi_c) * std::cos(phi_c));
    // The difference needs no folding, because it is used just through its sine and cosine: 350
    // and -10 degrees give the same result.
    const double dl = (lon - lon0_deg_) * kDegToRad;
    const double sx = h_ - rc * std::cos(phi_c) * std::cos(dl);
    const double sy = -rc * std::cos(phi_c) * std::sin(dl);
    const double sz = rc * std::sin(phi_c);
    const double n = std::sqrt(sx * sx + sy * sy + sz * sz);
    // The negated comparison also catches NaN. A point with sx at or below zero is level with or
    // behind the satellite, where the ratios below lose their meaning.
    if (!(n > 0.0) || !std::isfinite(n) || sx <= 0.0) return std::nullopt;
    LineOfSight out;
    // Points on the far side of the earth also give finite angles: the
    // satellite sees only those in front of its limb.
    out.visible = !(h_ * (h_ - sx) < sy * sy + (a_ * a_) / (b_ * b_) * sz * sz);
    // The sweep axis decides which angle is measured first: about y the
    // east-west angle is the plain ratio and the north-south one the sine
    // (PROJ's geos with sweep=y).
    out.x = std::asin(-sy / n);
    // These two invert the x-sweep vector of from_angles, where dy is -sin x and dz/dx is tan y. A
    // change to either side must be matched in the other.
    out.y = std::atan(sz / sx);
    if (sweep_y_) {
        out.x = std::atan(-sy / sx);
        out.y = std::asin(sz / n);
    }
    if (!std::isfinite(out.x) || !std::isfinite(out.y)) return std::nullopt;
    // The discriminant of the line of sight's meeting with the ellipsoid
    // (as the navigation solves it) vanishes at the limb and grows as
    // 8·H²·sin θ·cos θ per radian inside it, θ the limb's angle from the
    // centre of the disk.
    const double dx = sx / n, dy = sy / n, dz = sz / n;
    const double alpha = dx * dx + dy * dy + a2b2_ * dz * dz;
    const double beta = -2.0 * h_ * dx;
    const double disc = beta * beta - 4.0 * alpha * (h_ * h_ - a_ * a_);
    const double s = a_ / h_;
    // A first-order estimate in radians, close near the limb and negative outside it. At the
    // centre of the disk it gives about 0.077 where the true angle is about 0.152, so use it to
    // judge nearness to the limb, not as an exact angle. The max keeps the root real when a
    // exceeds h.
    out.inside_limb = disc / (8.0 * h_ * h_ * s * std::sqrt(std::max(1.0 - s * s, 0.0)));
    return out;
}

LatLonMesh GoesAbiScene::lat_lon_mesh() const {
    const GridNavigation nav(*this);
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    LatLonMesh mesh;
    // Filled with NaN beforehand, so that skipped points and unusable geometry still leave a mesh
    // of full size. Storage is row by row: with nx of 5, column 2 of row 1 is at index 7.
    mesh.latitudes.assign(nx * ny, nanf);
    mesh.longitudes.assign(nx * ny, nanf);
    if (!nav.usable()) return mesh;
    for (std::size_t r = 0; r < ny; ++r) {
        for (std::size_t c = 0; c < nx; ++c) {
            const auto p = nav.point(c, r);
            if (!p) continue;
            mesh.latitudes[r * nx + c] = p->first;
            mesh.longitudes[r * nx + c] = p->second;
        }
    }
    return mesh;
}

// Returns west, east, south and north of the sampled points that hit the earth, or nothing if none
// did. Extremes between samples are missed, hence approximate. nx and ny must equal the lengths of
// x and y, which are indexed unchecked.
std::optional<Bounds> GoesAbiScene::approximate_lat_lon_bounds(std::size_t samples_per_axis) const {
    const Navigator nav(*this);
    if (!nav.usable || nx == 0 || ny == 0) return std::nullopt;
    // At least two samples per axis, which also keeps sample_indices from dividing by zero.
    const std::size_t s = std::max<std::size_t>(samples_per_axis, 2);
    const auto rows = sample_indices(ny, s);
    const auto cols = sample_indices(nx, s);
    bool any = false;
    Bounds b{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (const auto r : rows) {
        for (const auto c : cols) {
            const auto [lat, lon] = nav(x[c], y[r]);
            if (std::isnan(lat)) continue;
            // Rounded through float so that the bounds agree with the positions stored in the
            // mesh.
            const double flat = static_cast<float>(lat), flon = static_cast<float>(lon);
            any = true;
            b[0] = std::min(b[0], flon);
            b[1] = std::max(b[1], flon);
            b[2] = std::min(b[2], flat);
            b[3] = std::max(b[3], flat);
        }
    }
    // Without a single hit the bounds would still hold their starting infinities.
    if (!any) return std::nullopt;
    return b;
}

AbiSector sector_from_product(std::string_view product) {
    std::string up;
    for (const char c : product) up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    // The numbered sectors are tested before the last letter: a product ending in "M1" ends in a
    // digit and would otherwise fall through to Other.
    if (up.size() >= 2 && up.ends_with("M1")) return {AbiSector::Kind::Meso1, {}};
    if (up.size() >= 2 && up.ends_with("M2")) return {AbiSector::Kind::Meso2, {}};
    if (!up.empty()) {
        switch (up.back()) {
            case 'C': return {AbiSector::Kind::Conus, {}};
            case 'F': return {AbiSector::Kind::FullDisk, {}};
            case 'M': return {AbiSector::Kind::Mesoscale, {}};
            default: break;
        }
    }
    // Keeps the product's original spelling, not the uppercase copy.
    return {AbiSector::Kind::Other, std::string(product)};
}

vorlant_base::Result<void, SatelliteError> validate_field_shape(const GoesAbiScene& scene, const ScaledVariable& v) {
    return check_shape(v.name, v, scene.nx, scene.ny, "");
}

vorlant_base::Result<void, SatelliteError> validate_window_shape(const std::string& name, const ScaledVariable& v,
                                                                 std::size_t width, std::size_t height) {
    return check_shape(name, v, width, height, "window ");
}

// The file name supplies the product, satellite, channel and times, and the file supplies the axes
// and projection. A name that cannot be parsed fails before the file is opened.
SatResult<GoesAbiScene> read_goes_abi_scene(const std::filesystem::path& path) {
    auto name = goes::parse_goes_abi_filename(path.string());
    if (!name) return vorlant_base::fail(invalid(name.error().message));
    const std::string p = path.string();
    auto file = netcdf::open_goes_netcdf_lossy(p);
    if (!file) return vorlant_base::fail(std::move(file.error()));
    auto x = netcdf::read_scaled_f32(*file, "x");
    if (!x) return vorlant_base::fail(std::move(x.error()));
    auto y = netcdf::read_scaled_f32(*file, "y");
    if (!y) return vorlant_base::fail(std::move(y.error()));
    // Refusing empty axes here means that a scene from this reader has at least one row and one
    // column.
    if (x->values.empty() || y->values.empty()) {
        return vorlant_base::fail(invalid(fmt::format("GOES ABI file has empty fixed grid axes: {}", p)));
    }
    const auto proj = file->variable("goes_imager_projection");
    if (!proj) return vorlant_base::fail(invalid("variable not found: goes_imager_projection"));
    GoesAbiScene scene;
    scene.path = path;
    scene.product = name->product;
    scene.x.assign(x->values.begin(), x->values.end());
    scene.y.assign(y->values.begin(), y->values.end());
    scene.nx = scene.x.size();
    scene.ny = scene.y.size();
    scene.satellite = name->satellite;
    scene.sector = sector_from_product(name->product);
    // Pairs a member to fill with its attribute name. One missing or non-numeric attribute fails
    // the read; whether the numbers are usable is decided later by the navigation.
    for (auto [field, attr] : {std::pair{&scene.perspective_point_height, "perspective_point_height"},
                               std::pair{&scene.semi_major_axis, "semi_major_axis"},
                               std::pair{&scene.semi_minor_axis, "semi_minor_axis"},
                               std::pair{&scene.longitude_of_projection_origin, "longitude_of_projection_origin"}}) {
        const auto* a = proj->attribute(attr);
        const auto value = a == nullptr ? std::nullopt : a->value.as_f64();
        if (!value) return vorlant_base::fail(invalid(fmt::format("missing numeric projection attribute: {}", attr)));
        *field = *value;
    }
    // Optional, unlike the four numbers above: if it is absent or not text, the scene keeps its
    // default axis.
    if (const auto* sweep = proj->attribute("sweep_angle_axis")) {
        if (const auto text = sweep->as_string()) scene.sweep_angle_axis = geostationary::parse_sweep_angle_axis(*text);
    }
    scene.start = name->start;
    scene.end = name->end;
    scene.channel = name->channel;
    return scene;
}

SatResult<GoesAbiField> read_goes_abi_field(const std::filesystem::path& path, const std::string& variable) {
    auto scene = read_goes_abi_scene(path);
    if (!scene) return vorlant_base::fail(std::move(scene.error()));
    // Opened a second time because the scene keeps the path and not the open file.
    auto file = netcdf::open_goes_netcdf_lossy(path.string());
    if (!file) return vorlant_base::fail(std::move(file.error()));
    auto values = netcdf::read_scaled_f32(*file, variable);
    if (!values) return vorlant_base::fail(std::move(values.error()));
    // Checked before anything is moved into the result, so that a value's index matches the same
    // index in the scene's mesh.
    if (auto ok = validate_field_shape(*scene, *values); !ok) return vorlant_base::fail(std::move(ok.error()));
    return GoesAbiField{std::move(*scene), variable, std::move(values->values), std::move(values->units)};
}

}  // namespace vorlant_products::satellite::abi
